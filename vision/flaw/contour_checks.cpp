// The contour checks of the flaw engine, on the distance measure that located the part: model
// points without a live edge (missing edges), and live contour points that no model edge explains
// (extra contours), found against maps built from the model's own edges.

#include "foundation/alarm/alarm.h"
#include "foundation/version/model_identity.h"
#include "imaging/geometry/run_region.h"
#include "vision/contour/model_level.h"
#include "vision/flaw/displacement_local.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A model point counts as matched by the checks within this many fifths of a pixel.
constexpr int kCheckThreshold = 7;
// Point weight (percentage of learned images) below which a point is not examined once learning
// has ended.
constexpr int kMinFoundPercent = 90;
// Distance-map value written outside the region and on model edges.
constexpr uint8_t kOnEdge = 0;
// Marks a pixel on which more than one edge point fell. Values from here up switch off the
// direction test in FindExtraContours.
constexpr uint8_t kAnyDirection = 254;
constexpr uint8_t kNoDirection = 255;
// Lies above kCheckThreshold, so an excluded point can't pass for a matched one when weights are
// learned.
constexpr uint8_t kExcluded = 255;
constexpr int32_t kSquaredSizeBit = 0x1000;

int Direction180(int d) {
    // The second modulo brings negative codes into 0..179: -10 becomes 170, and 190 becomes 10.
    return ((d % 180) + 180) % 180;
}

bool SquaredSizes() {
    return (GetModelIdentity().modelCode & kSquaredSizeBit) != 0;
}

int16_t FieldValue(const CImageBuffer& field, int fx, int fy) {
    int16_t v;
    std::memcpy(&v, field.GetRows()[fy] + fx * 2, 2);
    return v;
}

bool FieldHoldsPixels(const CImageBuffer& field) {
    return field.valid && field.bytesPerPixel == 2 && field.GetRows() && field.x1 >= field.x0 &&
           field.y1 >= field.y0;
}

// Collects one run of points into a segment: count, strength sum and the box of the positions.
struct CPointRun {
    int first = -1, length = 0;
    int64_t strength = 0;
    // The box starts inverted, so the first point added sets all four sides.
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;

    // Only the first index and a count are kept, so the caller must close the run at every gap;
    // otherwise last in Segment would be wrong.
    void Add(int index, int x, int y, int s) {
        if (length == 0)
            first = index;
        ++length;
        strength += s;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
    }
    void Reset() { *this = CPointRun(); }
    // Needs at least one point, because the mean divides by length. The value is the mean strength
    // as a percentage of 255: a sum of 510 over 4 points gives 127, then 49.
    FfdSegment Segment(int kind, int contour, int level) const {
        FfdSegment s{};
        s.size = SquaredSizes() ? length * length : length;
        s.value = static_cast<int32_t>(strength / length * 100 / 255);
        s.kind = kind;
        s.first = first;
        s.last = first + length - 1;
        s.contour = contour;
        // Scales the box to full resolution with a margin of one pixel. At level 1, columns 10..12
        // cover pixels 20..25 and give 19..26.
        s.x0 = static_cast<int16_t>((x0 << level) - 1);
        s.y0 = static_cast<int16_t>((y0 << level) - 1);
        s.x1 = static_cast<int16_t>((x1 + 1) << level);
        s.y1 = static_cast<int16_t>((y1 + 1) << level);
        return s;
    }
};

// First point-table record of contour k: the contours' points follow one another.
int ContourStart(const CModelLevel& level, int k) {
    int start = 0;
    for (int i = 0; i < k && i < level.contours.GetCount(); ++i)
        start += level.contours.Get(i)->length;
    return start;
}

} // namespace

// Reads the point table left by MeasureDisplacement, whose records follow the contours in order.
// With learnFlag it only raises the weights of matched points and returns 0; otherwise it gathers
// neighbouring unmatched points into segments. Since segments is shared with FindExtraContours,
// the result must be used before that method runs.
int CDisplacementLocal::FindMissingEdges(CModelLevel& level, int minStrength, bool learningFlag,
                                         bool learnFlag, const CRunRegion* region) {
    SelectLevel(level.levelIndex);
    segmentCount = 0;
    segmentTotal = 0;
    segments.Free();
    SetMatchThreshold(kCheckThreshold);
    modelLevel = &level;
    const int total = pointTable.GetCount();
    const int L = level.levelIndex;
    int index = 0;
    for (int k = 0; k < level.contours.GetCount(); ++k) {
        CModelContour* contour = level.contours.Get(k);
        const int length = contour->length;
        // A table that does not cover the contour (measured on another model) is not read past.
        if (length <= 0 || index + length > total)
            break;
        // Weights that don't cover the whole contour are ignored: nothing is learned, and no point
        // is skipped for a low weight.
        uint8_t* weights =
            contour->pointWeights.GetCount() >= length ? contour->pointWeights.Data() : nullptr;
        if (learnFlag) {
            // The count stops at 255; one more step would wrap the byte to 0 and make a
            // well-proven point look unseen.
            for (int i = 0; weights && i < length; ++i)
                if (pointTable[index + i].distance <= kCheckThreshold && weights[i] < 255)
                    ++weights[i];
            index += length;
            continue;
        }
        CPointRun run;
        auto close = [&] {
            // The test for a non-empty run protects the division in Segment even when minRun is 0.
            // Shorter runs are dropped without a trace.
            if (run.length > 0 && run.length >= minRun) {
                FfdSegment* s = segments.Append();
                if (s) {
                    *s = run.Segment(2, k, L);
                    ++segmentCount;
                    segmentTotal += s->size;
                }
            }
            run.Reset();
        };
        for (int i = 0; i < length; ++i) {
            FfdPointRecord& p = pointTable[index + i];
            // A point with weight 89 is excluded and also splits the run around it; one with
            // weight 90 is examined.
            if (!learningFlag && weights && weights[i] < kMinFoundPercent) {
                p.distance = kExcluded;
                close();
                continue;
            }
            const bool inside = !region || region->Contains(p.mx, p.my);
            // The strength is that of the model point, copied into the table, not the live one.
            // Distances are fifths of a pixel: 7 (1.4 pixels) still counts as matched, 8 as
            // missing.
            if (inside && p.strength >= minStrength && p.distance > kCheckThreshold)
                run.Add(index + i, p.mx, p.my, p.strength);
            else
                close();
        }
        // Closing at the end of the contour keeps a run from spilling into the next one, whose
        // records follow directly.
        close();
        index += length;
    }
    return segmentCount;
}

// Turns model points into zero-distance pixels of the selected map: pose first, then the local
// displacement if both fields hold pixels. The maps must already have their window and fill
// values, as EstimateDisplacement arranges.
bool CDisplacementLocal::ProjectModelPoints(const CModelPoint* modelPoints, int count,
                                            const CSimilarityPose& pose, const CImageBuffer& fieldX,
                                            const CImageBuffer& fieldY) {
    if (count <= 0 || !modelPoints) {
        locatedPoints.Free();
        return true;
    }
    if (!locatedPoints.SetCountZeroed(count))
        return false;
    CImageBuffer* map = GetSelectedMap();
    CImageBuffer* dirs = GetSelectedDirections();
    if (!map || !dirs || !map->GetRows() || !dirs->GetRows())
        return false;
    const int level = std::max(0, GetSelectedLevel());
    const CPoseMatrix m = MakePoseMatrix(pose, 1 << level);
    // Direction codes step by 2 degrees, so a pose turned by 20 degrees shifts a code by 10: 5
    // becomes -5 and wraps to 175.
    const int halfAngle = pose.angle == kNoAngle ? 0 : (pose.angle / 16384) / 2;
    const bool fields = FieldHoldsPixels(fieldX) && FieldHoldsPixels(fieldY);
    const int s = fieldX.level;
    for (int i = 0; i < count; ++i) {
        const CModelPoint& p = modelPoints[i];
        const uint8_t code = static_cast<uint8_t>(Direction180(p.direction - halfAngle));
        int64_t X = int64_t(m.m00) * p.x + int64_t(m.m01) * p.y + m.tx;
        int64_t Y = int64_t(m.m10) * p.x + int64_t(m.m11) * p.y + m.ty;
        if (fields) {
            // Cell indices come from the shift and window of fieldX and serve fieldY as well, so
            // the two must match, as BuildDisplacementField makes them.
            const int fx = std::clamp<int>(static_cast<int>(X >> 14) >> s, fieldX.x0, fieldX.x1);
            const int fy = std::clamp<int>(static_cast<int>(Y >> 14) >> s, fieldX.y0, fieldX.y1);
            // Converts 1/256 pixel to 1/16384: 256 << 6 = 16384, one pixel.
            X += int64_t(FieldValue(fieldX, fx, fy)) << 6;
            Y += int64_t(FieldValue(fieldY, fx, fy)) << 6;
        }
        const int x = static_cast<int>(X >> 14), y = static_cast<int>(Y >> 14);
        if (map->ContainsPoint(x, y) && dirs->ContainsPoint(x, y)) {
            uint8_t& d = map->GetRows()[y][x];
            // The first point on a pixel stores its direction; a second one replaces it with
            // kAnyDirection. Pixels outside the region are 0 from the start, so they get
            // kAnyDirection at once.
            if (d != kOnEdge) {
                d = kOnEdge;
                dirs->GetRows()[y][x] = code;
            } else {
                dirs->GetRows()[y][x] = kAnyDirection;
            }
        }
        locatedPoints[i] = FfdLocatedPoint{x, y};
    }
    return true;
}

// Rebuilds the level's distance and direction maps from the model instead of the live image, so
// that FindExtraContours can ask how far a live point is from a model edge. The maps made by
// PrepareLevel for this level are overwritten.
bool CDisplacementLocal::EstimateDisplacement(const FfdPointRecord* table, const CRunRegion& region,
                                              const int16_t box[4], int pointCount,
                                              const CModelPoint* modelPoints, int modelPointCount,
                                              const CSimilarityPose& pose, int level,
                                              const CImageBuffer& fieldX, const CImageBuffer& fieldY) {
    if (!SelectLevel(level))
        return false;
    CImageBuffer* map = GetDistanceMap(level);
    CImageBuffer* dirs = GetDirectionImage(level);
    if (!map || !dirs || region.IsEmpty())
        return false;
    const int margin = GetMargin();
    const CIntRect& r = region.bounds;
    // The window is the union of the region's bounds and the measured box widened by the search
    // margin; the box side is held at 0 or above.
    const int left = std::min<int>(std::max(0, box[0] - margin), r.x0);
    const int top = std::min<int>(std::max(0, box[1] - margin), r.y0);
    const int right = std::max<int>(r.x1, box[2] + margin);
    const int bottom = std::max<int>(r.y1, box[3] + margin);
    if (!map->SetWindow(CPackedPoint(left, top), CPackedPoint(right, bottom), 1) ||
        !dirs->SetWindow(CPackedPoint(left, top), CPackedPoint(right, bottom), 1))
        return false;
    // Nothing outside the region can be an extra contour.
    map->Fill(kChamferFar);
    map->FillOutsideRegion(region, kOnEdge);
    dirs->Fill(kNoDirection);
    // CacheLiveRows refuses maps that aren't marked valid, and it must run after SetWindow to take
    // the row pointers of the new window.
    map->valid = 1;
    dirs->valid = 1;
    if (!CacheLiveRows() || Expired())
        return false;
    if (!ProjectModelPoints(modelPoints, modelPointCount, pose, fieldX, fieldY) || Expired())
        return false;
    SetMatchThreshold(kCheckThreshold);
    uint8_t** d = map->GetRows();
    uint8_t** a = dirs->GetRows();
    for (int i = 0; table && i < pointCount; ++i) {
        const FfdPointRecord& p = table[i];
        // Points on the border of the window are left out; FindExtraContours tests strictly inside
        // as well.
        if (p.mx <= left || p.mx >= right || p.my <= top || p.my >= bottom)
            continue;
        if (d[p.my][p.mx] != kOnEdge) {
            d[p.my][p.mx] = kOnEdge;
            a[p.my][p.mx] = p.direction;
        } else {
            a[p.my][p.mx] = kAnyDirection;
        }
    }
    // With no points to project there is nothing to spread: the map keeps kChamferFar throughout
    // the region.
    if (modelPointCount <= 0 && pointCount <= 0)
        return true;
    return ChamferTransform(*map) && FillHoles(*dirs);
}

// Returns 1 once the search has run and 0 when the maps are missing; the number found is in
// segmentCount. With learnFlag the points of each long enough run go to learnList and no segments
// are made.
int CDisplacementLocal::FindExtraContours(CModelContourList& live, int minStrength, int minLength,
                                          bool learnFlag, const CRunRegion* region,
                                          CGrowArray<CModelPoint>* learnList) {
    CImageBuffer* map = GetSelectedMap();
    CImageBuffer* dirs = GetSelectedDirections();
    if (!map || !dirs || !map->GetRows() || !dirs->GetRows())
        return 0;
    segments.Free();
    segmentCount = 0;
    segmentTotal = 0;
    const int threshold = GetTolerance();
    const int L = std::max(0, GetSelectedLevel());
    const int left = std::max<int>(map->x0, dirs->x0), top = std::max<int>(map->y0, dirs->y0);
    const int right = std::min<int>(map->x1, dirs->x1), bottom = std::min<int>(map->y1, dirs->y1);
    uint8_t** d = map->GetRows();
    uint8_t** a = dirs->GetRows();
    for (int k = 0; k < live.GetCount(); ++k) {
        const CModelContour* contour = live.Get(k);
        if (contour->length < minLength)
            continue;
        const int length = std::min<int>(contour->length, contour->points.GetCount());
        CPointRun run;
        auto close = [&] {
            if (run.length > 0 && run.length >= minRun) {
                if (learnFlag) {
                    for (int i = run.first; learnList && i < run.first + run.length; ++i) {
                        const CContourPoint& p = contour->points[i];
                        if (region && !region->Contains(p.x, p.y))
                            continue;
                        if (CModelPoint* q = learnList->Append())
                            *q = CModelPoint{p.x, p.y, static_cast<int16_t>(Direction180(p.direction))};
                    }
                } else if (FfdSegment* s = segments.Append()) {
                    *s = run.Segment(3, k, L);
                    ++segmentCount;
                    segmentTotal += s->size;
                }
            }
            run.Reset();
        };
        for (int i = 0; i < length; ++i) {
            const CContourPoint& p = contour->points[i];
            bool joins = false;
            // The strict window test comes first because it also guards the map reads below.
            if (p.strength >= minStrength && p.x > left && p.x < right && p.y > top && p.y < bottom) {
                const int direction = a[p.y][p.x];
                const int difference = std::abs(direction - Direction180(p.direction));
                // A live point is unexplained if no model edge is near, or if the nearby direction
                // is known and differs clearly: codes 10 and 60 differ by 50 and join the run.
                joins = d[p.y][p.x] > threshold ||
                        (direction < kAnyDirection && difference >= 41 && difference <= 119);
            }
            if (joins)
                run.Add(i, p.x, p.y, p.strength);
            else
                close();
        }
        close();
    }
    return 1;
}

// The index must refer to the list made by FindMissingEdges, whose first and last are point-table
// records. Subtracting the contour's start gives the weight index: after a contour of 100 points,
// record 120 is point 20.
void CDisplacementLocal::AcceptMissingSegment(int index) {
    if (index < 0 || index >= segments.GetCount())
        return;
    const FfdSegment& s = segments[index];
    const CModelContour* contour = modelLevel ? modelLevel->contours.Get(s.contour) : nullptr;
    const int start = contour ? ContourStart(*modelLevel, s.contour) : 0;
    for (int i = std::max(0, s.first); i <= s.last && i < pointTable.GetCount(); ++i) {
        pointTable[i].distance = kExcluded;
        // Weight 0: once learning has ended the point is never examined again.
        const int j = i - start;
        if (contour && j >= 0 && j < contour->length && j < contour->pointWeights.GetCount())
            const_cast<CModelContour*>(contour)->pointWeights[j] = 0;
    }
}

// Needs the same live list that FindExtraContours searched, since the segment stores contour and
// point indices into it. If Append fails midway, the points added so far stay in learnList.
bool CDisplacementLocal::AcceptExtraSegment(int index, const CModelContourList& live,
                                            CGrowArray<CModelPoint>* learnList) {
    if (index < 0 || index >= segments.GetCount() || !learnList)
        return false;
    const FfdSegment& s = segments[index];
    const CModelContour* contour = live.Get(s.contour);
    if (!contour || s.first < 0 || s.last >= contour->points.GetCount())
        return false;
    for (int i = s.first; i <= s.last; ++i) {
        const CContourPoint& p = contour->points[i];
        CModelPoint* q = learnList->Append();
        if (!q)
            return false;
        *q = CModelPoint{p.x, p.y, static_cast<int16_t>(Direction180(p.direction))};
    }
    return true;
}
