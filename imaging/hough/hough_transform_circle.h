#pragma once
// Centre x × centre y × radius counts: every point votes, for every centre cell, at its
// distance from that cell counted in centre cells. A point's votes depend only on its centre
// cell, so voting counts points per cell, and the counts of one centre column at a time are
// made when they are read: memory in centre cells, not centre cells times radii.

#include "imaging/hough/hough_transform.h"

#include <memory>

class CShapeOPPpointsEA;

class CHoughTransformCircle : public CHoughTransform<FPOINT, float> {
public:
    // Steps of 0 or below become 2; normalised steps count 1/128 of the scaled units.
    CHoughTransformCircle(CPackedPoint corner1, CPackedPoint corner2, bool normalised, int centreStep,
                          int radiusStep);
    // Votes add up over calls; false when an array cannot be sized.
    bool Vote() override;
    // The first strongest cell as a whole circle (axis ends (X + R, Y) and (X, Y + R)); returns
    // the band width radius step + 2 centre steps in image units.
    virtual float GetStrongestCircle(CShapeOPPpointsEA& arc) const;
    // The first cell (in i, j, k order) holding the highest count; its count.
    int FindPeak(int& i, int& j, int& k) const;

    int GetCentreCellsX() const { return nx; }
    int GetCentreCellsY() const { return ny; }
    int GetRadiusCells() const { return nr; }
    int GetCount(int i, int j, int k) const;

private:
    int centreStep;
    int radiusStep;
    int nx = 0, ny = 0, nr = 0;
    // Points per centre cell (nx × ny) and the distance in cells of every cell offset.
    std::unique_ptr<int[]> pointsPerCell;
    std::unique_ptr<int[]> distance;
    bool sized = false;
};
