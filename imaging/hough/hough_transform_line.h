#pragma once
// Angle × distance accumulator for lines x·cos θ + y·sin θ = ρ in the transform's frame: votes
// from single points, from point pairs or from edge directions, and the lines read back from it.

#include "imaging/hough/hough_transform.h"
#include "imaging/shape/straight_shapes.h"

#include <memory>

template <class P, class S> class CHoughTransformLine : public CHoughTransform<P, S> {
public:
    // Steps of 0 or below become 2; the angle step is in whole degrees. A normalised transform
    // counts distances in 1/64 of its scaled units.
    CHoughTransformLine(CPackedPoint corner1, CPackedPoint corner2, bool normalised, int distanceStep,
                        int angleStep);
    // Pairs vote when there are few points for the angle count, single points otherwise. Votes
    // add up over calls; false when the accumulator cannot be sized.
    bool Vote() override;
    // Each point adds its weight in the angle cell of its edge direction (whole degrees, >= 0).
    bool VoteWithDirections(CZorArray<int> weights, CZorArray<int> directions);
    // The peak's line clipped to the region and its band width; -1 when it misses the region.
    float FindStrongestLine(CShapeOPPpointsLS& segment) const;
    // Local maxima above percent of the points (pair votes) or of the angle cells (point votes),
    // in scan order, at most maxCount of them.
    CZorArray<CShapeOPPpointsLS>& FindStrongLines(CZorArray<CShapeOPPpointsLS>& lines, int percent,
                                                  int maxCount) const;
    // The angle in degrees shared by most parallel lines; -angle step when nothing voted.
    float FindDominantAngle() const;
    // The first cell holding the highest count: angle row and distance column.
    void FindAccumulatorPeak(int& angleCell, int& distanceColumn) const;

    int GetDistanceStep() const { return distanceStep; }
    int GetAngleStep() const { return angleStep; }
    int GetHalfDistanceCells() const { return nd; }
    int GetAngleCells() const { return na; }
    // Count of angle row i at distance cell k (-nd .. nd).
    int GetCount(int i, int k) const { return Count(i, k + nd); }

private:
    using Base = CHoughTransform<P, S>;
    int Count(int row, int column) const { return accumulator[static_cast<size_t>(row) * Columns() + column]; }
    int Columns() const { return 2 * nd + 1; }
    bool PrepareAccumulator();
    void AddVote(int row, int k, int weight);
    void VotePoints();
    void VotePairs();
    bool LineOfCell(int row, int column, CShapeOPPpointsLS& segment, float* band) const;

    int distanceStep;
    int angleStep;
    int nd = 0;
    int na = 0;
    std::unique_ptr<int[]> accumulator;
    int rows = 0;
};

extern template class CHoughTransformLine<FPOINT, float>;
extern template class CHoughTransformLine<_IPOINT, int>;
