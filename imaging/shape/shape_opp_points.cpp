/*
 * Supplies the defaults of the shape base class and the point helpers that the concrete kinds
 * share. The helpers reduce float points to a pixel box, map them in fixed point, and carry points
 * and poses through streams as doubles.
 */
#include "imaging/shape/shape_opp_points.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/geometry/line_math.h"
#include "imaging/geometry/run_region.h"
#include "imaging/geometry/similarity_pose.h"
#include "imaging/image/base_image_data.h"

bool CShapeOPPpoints::IsInsideImage(const CBaseImageData& image) const {
    const _POINTPAIR w = image.GetWindow();
    // Two opposite corners suffice, because box and window are both parallel to the axes. The
    // cached bounds is used, so moves made without update need UpdateBoundingBox first.
    const CIntRect window(w.first.x, w.first.y, w.second.x, w.second.y);
    return IsPackedPointInRect(CPackedPoint(bounds.x0, bounds.y0), window) &&
           IsPackedPointInRect(CPackedPoint(bounds.x1, bounds.y1), window);
}

int CShapeOPPpoints::BuildRegion(CRunRegion& region, int, int) const {
    // Adds nothing to region and judges it as it came: an empty one gives kShapeErrNoMemory.
    return region.IsEmpty() ? kShapeErrNoMemory : 0;
}

int CShapeOPPpoints::ToChainCode(CZorArray<int>&, CPackedPoint&, int) const {
    return kShapeErrUnsupported;
}

bool CShapeOPPpoints::MapBySimilarity(const CSimilarityPose&, CShapeOPPpoints&) const {
    return false;
}

namespace shape_detail {

CIntRect PointBounds(const CShapePoint* points, int count) {
    if (count <= 0 || !points)
        return CIntRect();
    float x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (int i = 1; i < count; ++i) {
        x0 = points[i].x < x0 ? points[i].x : x0;
        x1 = points[i].x > x1 ? points[i].x : x1;
        y0 = points[i].y < y0 ? points[i].y : y0;
        y1 = points[i].y > y1 ? points[i].y : y1;
    }
    // Rounding comes last, so the comparisons above work on exact coordinates.
    return CIntRect(RoundToInt16(x0), RoundToInt16(y0), RoundToInt16(x1), RoundToInt16(y1));
}

// Truncation toward zero; values beyond the int32 range (garbage coordinates) saturate.
static int TruncToInt(float v) {
    // The negated test also lets NaN in, which compares false with everything and becomes 0.
    if (!(v > -2147483648.0f))
        return v != v ? 0 : INT32_MIN;
    // Casting a float outside the int range is undefined, hence the check before the cast.
    if (v >= 2147483648.0f)
        return INT32_MAX;
    return static_cast<int>(v);
}

CShapePoint MapFixed(const CSimilarityPose& pose, const CShapePoint& p) {
    int ox = 0, oy = 0;
    // 1.5 goes in as 24576 and comes back as 1.5 if left unmoved. Coordinates saturate from 131072
    // pixels on.
    pose.MapFixedPoint(TruncToInt(p.x * 16384.0f), TruncToInt(p.y * 16384.0f), &ox, &oy);
    return CShapePoint(ox * 0.00006103515625f, oy * 0.00006103515625f);
}

CShapePoint ScalePoint(const CShapePoint& p, float k, const CShapePoint& c) {
    return CShapePoint(c.x + k * (p.x - c.x), c.y + k * (p.y - c.y));
}

int ReadPoint(CZorIStream& in, CShapePoint& p) {
    double x = 0.0, y = 0.0;
    if (in.ReadDouble(&x) != 0 || in.ReadDouble(&y) != 0)
        return kShapeErrStream;
    // The point changes only after both coordinates have arrived.
    p.Set(static_cast<float>(x), static_cast<float>(y));
    return 0;
}

int WritePoint(CZorOStream& out, const CShapePoint& p) {
    return out.WriteDouble(p.x) != 0 || out.WriteDouble(p.y) != 0 ? kShapeErrStream : 0;
}

int ReadPose(CZorIStream& in, CShapeOffset& pose) {
    return ReadPoint(in, pose.origin) != 0 || ReadPoint(in, pose.direction) != 0 ? kShapeErrStream : 0;
}

int WritePose(CZorOStream& out, const CShapeOffset& pose) {
    return WritePoint(out, pose.origin) != 0 || WritePoint(out, pose.direction) != 0 ? kShapeErrStream : 0;
}

} // namespace shape_detail
