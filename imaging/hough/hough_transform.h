#pragma once
// Base of the Hough transforms: the points in a frame centred on the region (scaled to about
// ±8192 when normalised), the region itself, and the clipping of a found line to the region.
// Each object serves one search on one thread.

#include "foundation/base/zor_array.h"
#include "imaging/geometry/packed_point.h"
#include "imaging/geometry/shape_point.h"

#include <cstdint>

using FPOINT = CDoublePoint;

class CShapeOPPpointsLS;

template <class P, class S> class CHoughTransform {
public:
    // A normalised transform works in the fixed region (-8192, -8192) - (8192, 8192).
    CHoughTransform(CPackedPoint corner1, CPackedPoint corner2, bool normalised);
    virtual ~CHoughTransform() = default;
    virtual bool Vote() = 0;

    // False for an empty list (the previous points stay) or on no memory (no points left).
    bool SetPoints(const CZorArray<P>& input);
    // The part of a·x + b·y + c = 0 (origin-relative, scaled) inside the region, as a segment in
    // image coordinates; false when fewer than two region edges are crossed strictly inside.
    bool ClipLineToRegion(CShapeOPPpointsLS& segment, double a, double b, double c) const;

    int GetPointCount() const { return points.GetSize(); }
    const CZorArray<P>& GetPoints() const { return points; }
    const CShapePoint& GetOrigin() const { return origin; }
    S GetScale() const { return scale; }
    // 1 after pair voting, 0 after point or direction voting.
    int GetVotingMode() const { return votingMode; }

protected:
    CZorArray<P> points;
    int16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    CShapePoint origin;
    S scale = 1;
    int votingMode = 0;
    bool normalised = false;
};

extern template class CHoughTransform<FPOINT, float>;
extern template class CHoughTransform<_IPOINT, int>;
