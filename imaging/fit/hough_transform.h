#pragma once
// Line and circle Hough transforms over a rectangular region, voting real points. They give
// the robust fits a start estimate that stray points cannot pull away.

#include "foundation/base/zor_array.h"
#include "imaging/geometry/packed_point.h"

#include <cstdint>
#include <memory>

using FPOINT = CDoublePoint;

// A line found by a transform: a segment across the region and its votes.
struct CHoughLine {
    FPOINT p1;
    FPOINT p2;
    int votes = 0;
};

// A circle found by a transform.
struct CHoughCircle {
    FPOINT centre;
    double radius = 0.0;
};

class CHoughTransform {
public:
    // A normalised region is treated as 16384 by 16384 whatever its pixel size.
    CHoughTransform(CPackedPoint corner0, CPackedPoint corner1, int normalise);
    virtual ~CHoughTransform() = default;
    // Takes the points relative to the region centre (scaled when normalised); false on no memory.
    bool SetPoints(const CZorArray<FPOINT>& points);
    virtual bool Vote() = 0;

protected:
    // Region-relative coordinates back to image coordinates.
    FPOINT ToImage(double u, double v) const { return {u / scale + centreX, v / scale + centreY}; }

    double centreX = 0.0, centreY = 0.0;
    double halfWidth = 0.0, halfHeight = 0.0; // in scaled units
    double scale = 1.0;
    std::unique_ptr<FPOINT[]> relative;
    int pointCount = 0;
};

class CHoughTransformLine : public CHoughTransform {
public:
    // Steps of 0 or below become 2; the angle step is in degrees.
    CHoughTransformLine(CPackedPoint corner0, CPackedPoint corner1, int normalise, int distanceStep,
                        int angleStep);
    bool Vote() override;
    // The peak's line across the region and its distance tolerance; -1 when there is none.
    float FindStrongestLine(CHoughLine& line) const;
    // Appends local maxima holding at least percent % of the points, strongest first, at most
    // maxCount of them.
    CZorArray<CHoughLine>& FindStrongLines(CZorArray<CHoughLine>& lines, int percent, int maxCount) const;

private:
    CHoughLine CellLine(int angleCell, int distanceCell, double* extent) const;
    int Votes(int a, int d) const { return accumulator[static_cast<size_t>(a) * distanceCells + d]; }

    double distanceStep;
    int angleStep;
    int angleCells;
    int distanceCells = 0; // 2 * half + 1, centred on distance 0
    int halfCells = 0;
    std::unique_ptr<int32_t[]> accumulator;
    size_t cellCount = 0;
};

class CHoughTransformCircle : public CHoughTransform {
public:
    // Steps of 0 or below become 2.
    CHoughTransformCircle(CPackedPoint corner0, CPackedPoint corner1, int normalise, int centreStep,
                          int radiusStep);
    bool Vote() override;
    // The accumulator peak and the tolerance (radius step + 2 centre steps) in pixels; -1 when
    // there is no circle.
    float GetStrongestCircle(CHoughCircle& circle) const;

private:
    double centreStep;
    double radiusStep;
    int columns = 0, rowsOfCells = 0, radii = 0;
    std::unique_ptr<int32_t[]> accumulator;
    size_t cellCount = 0;
};
