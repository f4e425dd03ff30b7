// The record side of a contour model: construction, parameters, the stream form and the ROI.
#include "vision/contour/model_shape_array.h"

#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/geometry/similarity_pose.h"

#include <algorithm>
#include <memory>

bool IsFlawCameraModel() {
    const int32_t code = GetModelIdentity().modelCode;
    return code == 512 || code == 516;
}

CModelShapeArray::CModelShapeArray() {
    m_objectType = 5; // the shared model-shape kind of the global objects
}

CModelShapeArray::~CModelShapeArray() {
    ClearLevels();
    roiShape.Release();
}

// The level from which minimum lengths are halved. With minContourLength 80 and workingLevel 1,
// level 2 gets 40 on ordinary models but 20 where the base is 0.
int CModelShapeArray::BaseLevel() const {
    return IsFlawCameraModel() ? 0 : workingLevel;
}

// The levels hold copies, so a change to these parameters reaches them only when this runs again.
void CModelShapeArray::DeriveLevelParams() {
    const int base = BaseLevel();
    for (int i = 0; i < kLevels; ++i) {
        CModelLevel& level = levels[i];
        level.edgeThreshold = edgeThreshold;
        level.keep = keepPointWeights;
        level.minLength = minContourLength;
        if (multiLevel) {
            // A level below the base gets a shift count of 31 or so (taken modulo 32), hence 10.
            const int shift = static_cast<int>(static_cast<unsigned>(i - base) & 31u);
            // Halves the length per level above the base, but not below 10: 80 with base 0 gives
            // 80, 40, 20, 10, 10, 10. Without multiLevel that floor does not apply.
            level.minLength = std::max(10, minContourLength >> shift);
        }
    }
}

// Drops the trained data and its state; the parameters and the ROI shape stay.
void CModelShapeArray::ClearLevels() {
    trained = false;
    appliedDuplicateRadius = -1;
    cancel = nullptr;
    paramsChanged = false;
    levelSpan = 0;
    for (auto& level : levels)
        level.Clear();
}

// Values outside the table are clamped, so 9 becomes 5. Levels below the new one lose their data,
// and moving back down does not restore it.
void CModelShapeArray::SetWorkingLevel(int n) {
    workingLevel = static_cast<int8_t>(std::clamp(n, 0, kLevels - 1));
    paramsChanged = true;
    changedSinceSent = true;
    for (int i = 0; i < workingLevel; ++i)
        levels[i].Clear();
}

void CModelShapeArray::EnableClearanceMaps() {
    for (auto& level : levels)
        level.clearanceOn = true;
}

// A miss also forgets the cached id: with 7 cached, asking for 8 answers false, and so does asking
// for 7 afterwards. The id -1 stands for none and does not match.
bool CModelShapeArray::IsCachedFor(int32_t id) {
    if (cachedId != -1 && cachedId == id)
        return true;
    cachedId = -1;
    return false;
}

bool CModelShapeArray::IsTrained() const {
    return trained || GetCurrentLevel().edgeImage.valid;
}

bool CModelShapeArray::HasContours() const {
    return GetCurrentLevel().contours.count > 0;
}

// The corners are shifted by the working level itself, not by BaseLevel: at level 2, x from 100 to
// 205 becomes 25 to 51.
void CModelShapeArray::GetRoiBoxAtWorkingLevel(CIntRect& out) const {
    const CIntRect box = roiShape.BoundingBox();
    out = CIntRect(box.x0 >> workingLevel, box.y0 >> workingLevel, box.x1 >> workingLevel,
                   box.y1 >> workingLevel);
}

bool CModelShapeArray::SetRoiShape(const CShapeOPPpoints& shape) {
    roiShape.AssignShape(shape);
    changedSinceSent = true;
    return RebuildLevelRegions();
}

// Stops at the first level that fails: the levels before it have the new region, those after it
// still the old one.
bool CModelShapeArray::RebuildLevelRegions() {
    if (!roiShape.GetShape())
        return false;
    for (int i = 0; i <= std::min<int>(lastLevel, kLevels - 1); ++i) {
        if (!levels[i].BuildRegionFromShape(roiShape))
            return false;
    }
    return true;
}

// Maps a copy, so the stored ROI stays as it is. The copy is made first because the mapping needs
// a shape to write into. True means that a shape was mapped; the region may still be empty, and on
// false it is untouched.
bool CModelShapeArray::BuildRoiRegionAtPose(const CSimilarityPose& pose, CRunRegion& out) const {
    const CShapeOPPpoints* shape = roiShape.GetShape();
    if (!shape)
        return false;
    CShapeHolder mapped;
    mapped.AssignShape(*shape);
    if (!mapped.GetShape())
        return false;
    shape->MapBySimilarity(pose, *mapped.GetShape());
    out.Free();
    if (pose.level == 0) {
        mapped.BuildRegion(out, 1, 0);
        return true;
    }
    CRunRegion full;
    mapped.BuildRegion(full, 1, 0);
    out.AssignReduced(full, pose.level);
    return true;
}

int CModelShapeArray::WriteParams(CZorOStream& out) const {
    int r = out.WriteChar(static_cast<char>(workingLevel));
    r |= out.WriteInt(weightReference);
    r |= out.WriteInt(minContourLength);
    r |= out.WriteInt(edgeThreshold);
    r |= out.WriteBool(multiLevel);
    r |= out.WriteBool(keepPointWeights);
    r |= out.WriteInt(lastLevel);
    r |= out.WriteBool(paramsOnly);
    r |= out.WriteBool(spareFlag);
    // The shape closes this record, but ReadParams stops before it; Read fetches it with
    // ReadRoiShape.
    r |= roiShape.Write(out);
    return r;
}

int CModelShapeArray::ReadParams(CZorIStream& in) {
    ClearLevels();
    char level = 0;
    int r = in.ReadChar(&level);
    r |= in.ReadInt(&weightReference);
    r |= in.ReadInt(&minContourLength);
    r |= in.ReadInt(&edgeThreshold);
    r |= in.ReadBool(&multiLevel);
    r |= in.ReadBool(&keepPointWeights);
    // Held in a local, like the level, so a damaged record cannot change the level range. The
    // other parameters go straight into the members and may have changed even when -75 is
    // returned.
    int32_t last = 0;
    r |= in.ReadInt(&last);
    r |= in.ReadBool(&paramsOnly);
    r |= in.ReadBool(&spareFlag);
    // Levels index a six-entry table: a record naming others is damaged, and the model keeps the
    // levels it had (its writer walks them).
    if (r != 0 || level < 0 || level >= kLevels || last < 0 || last >= kLevels)
        return -75;
    workingLevel = static_cast<int8_t>(level);
    // Keeps the range from workingLevel to lastLevel non-empty: a working level of 3 with a stored
    // last level of 1 gives 3 and a span of 0.
    lastLevel = std::max<int32_t>(last, workingLevel);
    paramsChanged = true;
    changedSinceSent = true;
    levelSpan = lastLevel - workingLevel;
    DeriveLevelParams();
    return 0;
}

// The shorter record has no weightReference, multiLevel, keepPointWeights, lastLevel or ROI, so
// these keep their values. The levels are emptied even if the record is then rejected.
int CModelShapeArray::ReadShortParams(CZorIStream& in) {
    ClearLevels();
    char level = 0;
    int r = in.ReadChar(&level);
    r |= in.ReadInt(&minContourLength);
    r |= in.ReadInt(&edgeThreshold);
    r |= in.ReadBool(&paramsOnly);
    r |= in.ReadBool(&spareFlag);
    if (r != 0 || level < 0 || level >= kLevels)
        return -75;
    workingLevel = static_cast<int8_t>(level);
    paramsChanged = true;
    changedSinceSent = true;
    return 0;
}

bool CModelShapeArray::ReadRoiShape(CZorIStream& in) {
    unsigned char type = 0;
    if (in.ReadUChar(&type) != 0)
        return false;
    // Type 0 means no shape. The rebuild below then answers false, although the record was read
    // correctly.
    if (type == 0) {
        roiShape.Release();
    } else if (!roiShape.Create(type) || roiShape.GetShape()->Read(in) != 0) {
        roiShape.Release();
        return false;
    }
    return RebuildLevelRegions();
}

int CModelShapeArray::Write(CZorOStream& out) {
    int r = WriteParams(out);
    if (!paramsOnly) {
        for (int i = workingLevel; i <= lastLevel; ++i)
            r |= levels[i].Write(out);
    }
    // The points follow even in a parameters-only record, direction before x and y; Read relies on
    // both.
    const CModelPointArray& points = GetCurrentLevel().workingPoints;
    r |= out.WriteInt(points.GetCount());
    for (int32_t i = 0; i < points.GetCount(); ++i) {
        r |= out.WriteShort(points[i].direction);
        r |= out.WriteShort(points[i].x);
        r |= out.WriteShort(points[i].y);
    }
    return r;
}

int CModelShapeArray::Read(CZorIStream& in) {
    // Must come first: it sets paramsOnly, the level range and the keep flag of the levels, which
    // decide what is read next.
    if (ReadParams(in) != 0)
        return -75;
    // The result is ignored because a model without an ROI also gives false; the stream state
    // tells a real read failure apart.
    ReadRoiShape(in);
    if (in.HasFailed())
        return -75;
    if (!paramsOnly) {
        for (int i = workingLevel; i <= lastLevel; ++i) {
            if (levels[i].Read(in) != 0)
                return -75;
        }
    }
    int32_t n = 0;
    if (in.ReadInt(&n) != 0 || n > CModelLevel::kMaxWorkingPoints)
        return -75;
    CModelPointArray& points = GetCurrentLevel().workingPoints;
    if (n > 0 && points.SetCount(n)) {
        for (int32_t i = 0; i < n; ++i) {
            if (in.ReadShort(&points[i].direction) != 0 || in.ReadShort(&points[i].x) != 0 ||
                in.ReadShort(&points[i].y) != 0)
                return -75;
        }
    }
    // Reached only after the last read, and ReadParams cleared the flag, so a failed load does not
    // count as trained. A parameters-only model does, without an edge image.
    trained = true;
    changedSinceSent = true;
    return 0;
}
