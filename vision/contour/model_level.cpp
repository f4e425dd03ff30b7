// The record side of a model level: clearing, the level stream, point collection and regions.
#include "vision/contour/model_level.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/shape/shape_holder.h"

#include <algorithm>

namespace {

// Upper bounds a stored level record may give; beyond them the record is damaged.
constexpr int32_t kMaxStoredContours = 1 << 20;
constexpr int32_t kMaxStoredLength = 1 << 24;

} // namespace

// Settings such as keep, minLength and edgeThreshold stay, and so does the region, so the level
// can be filled again without being set up anew.
void CModelLevel::Clear() {
    edgePointCount = 0;
    cancel = nullptr;
    cachedAngle = 9999;
    edgeImage.FreeBuffers();
    edgeImage.FreeLabel();
    directionImage.FreeBuffers();
    directionImage.FreeLabel();
    rankOrder.Free();
    qualityOrder.Free();
    selectedContours.Free();
    directionCodes.clear();
    contours.Clear();
    workingPoints.Free();
    for (int i = 0; i < kSampleSets; ++i) {
        sampleX[i].Free();
        sampleY[i].Free();
        sampleCounts[i] = 0;
    }
}

// The results are OR-ed, so a failure anywhere gives a nonzero answer while the later values are
// still attempted.
int CModelLevel::WriteHeader(CZorOStream& out) const {
    int r = out.WriteInt(edgePointCount);
    r |= out.WriteDouble(centreX);
    r |= out.WriteDouble(centreY);
    return r;
}

int CModelLevel::ReadHeader(CZorIStream& in) {
    int r = in.ReadInt(&edgePointCount);
    r |= in.ReadDouble(&centreX);
    r |= in.ReadDouble(&centreY);
    return r;
}

int CModelLevel::Write(CZorOStream& out) const {
    int r = WriteHeader(out);
    // The image stream form is written by a non-const member; it changes nothing.
    r |= const_cast<CImageBuffer&>(edgeImage).Write(out);
    r |= const_cast<CImageBuffer&>(directionImage).Write(out);
    // The flag is not part of the level record: the reader must be given the same value
    // beforehand, or it stops at the wrong place and the stream falls out of step.
    if (keep) {
        r |= out.WriteInt(contours.count);
        for (int32_t i = 0; i < contours.count; ++i) {
            const CModelContour* c = contours.Get(i);
            r |= out.WriteInt(c->length);
            // The reader expects exactly c->length weights, so a short array is made up with
            // zeros: length 12 with 9 weights gives 9 bytes, then 3 zero bytes.
            const int32_t stored = std::min(c->length, c->pointWeights.GetCount());
            if (stored > 0)
                r |= out.Write(c->pointWeights.Data(), stored);
            for (int32_t k = stored; k < c->length; ++k)
                r |= out.WriteUChar(0);
        }
    }
    return r;
}

int CModelLevel::Read(CZorIStream& in) {
    contoursBuilt = false;
    if (ReadHeader(in) != 0 || edgeImage.Read(in) != 0 || directionImage.Read(in) != 0)
        return -75;
    if (!keep)
        return 0;
    // The weights below are matched to contours by list index and to points by position, so the
    // contours must exist first and come out in the order they were written in.
    RebuildContours(0);
    int32_t stored = 0;
    if (in.ReadInt(&stored) != 0 || stored < 0 || stored > kMaxStoredContours)
        return -75;
    uint8_t dropped[256];
    for (int32_t i = 0; i < stored; ++i) {
        int32_t length = 0;
        if (in.ReadInt(&length) != 0 || length < 0 || length > kMaxStoredLength)
            return -75;
        // Weights beyond a rebuilt contour (or of a contour not rebuilt) are read and dropped.
        CModelContour* c = contours.Get(i);
        const int32_t kept = c ? std::min(length, c->pointWeights.GetCount()) : 0;
        if (kept > 0 && in.Read(c->pointWeights.Data(), kept) != 0)
            return -75;
        // The surplus must be consumed because the next contour's length follows directly. With
        // length 700 and kept 100, the 600 left go in reads of 256, 256 and 88 bytes.
        for (int32_t rest = length - kept; rest > 0;) {
            const int32_t n = std::min(rest, int32_t(sizeof dropped));
            if (in.Read(dropped, n) != 0)
                return -75;
            rest -= n;
        }
    }
    return 0;
}

bool CModelLevel::CollectContourPoints(int32_t index) {
    const CModelContour* c = contours.Get(index);
    // Refuses the contour before adding a point. Comparing with the room left avoids overflow in a
    // sum: at 16777200 working points, 16 more fit and a contour of 17 is refused.
    if (!c || c->points.GetCount() > kMaxWorkingPoints - workingPoints.GetCount())
        return false;
    for (int32_t k = 0; k < c->points.GetCount(); ++k) {
        CModelPoint* p = workingPoints.Append();
        if (!p)
            return false;
        p->x = c->points[k].x;
        p->y = c->points[k].y;
        p->direction = c->points[k].direction;
    }
    return true;
}

// The old region is freed first, so it cannot outlive a failed build. Levels above 0 build at full
// size and then reduce; an empty result counts as a failure.
bool CModelLevel::BuildRegionFromShape(const CShapeHolder& shape) {
    region.Free();
    if (levelIndex <= 0)
        return shape.BuildRegion(region, 1, 0) == 0 && !region.IsEmpty();
    CRunRegion full;
    if (shape.BuildRegion(full, 1, 0) != 0)
        return false;
    region.AssignReduced(full, levelIndex);
    return !region.IsEmpty();
}

int CModelLevel::DrawFeaturePoints(CImageDraw* draw, int32_t index) const {
    return contours.DrawFeaturePoints(draw, index);
}
