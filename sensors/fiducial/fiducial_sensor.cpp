/*
 * Each run turns the tool's shape into two run tables, one by rows and one by columns, picks a
 * grey threshold over the rows, and has FindExtremePoints scan inwards from the chosen sides for
 * the first object pixels. Those give a box and position, which in orientation mode are replaced
 * by those of a fitted rectangle. Inspect then derives world sizes and offsets and ends with the
 * limit checks. All results go into one CFiducialSensorOutput, which GetResult, Save, SendData and
 * DrawResults read afterwards, so Inspect has to run first. The parameters are streamed in tagged
 * groups that Load and Save must lay out identically.
 */
#include "sensors/fiducial/fiducial_sensor.h"
#include "sensors/sensor_modules.h"

#include "foundation/os/ks_os.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/map_point_to_world.h"
#include "sensors/common/region_histogram.h"
#include "vision/threshold/threshold_mgr.h"

#include <cmath>
#include <numbers>

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// This order is also the stream layout: SaveAll and LoadAll walk the array, and groups 2 to 5
// carry no marker of their own. Reordering it makes stored parameters unreadable.
const uint8_t kOwnTags[] = {0, 2, 3, 4, 5};

// The third column is the id that CFiducialSensorOutput::GetResult switches on. Ids 1700 to 1703,
// 1720 and 1750 have no case there and fall through to the base class, so a new row needs a case
// unless the base answers it.
const CResultDesc kFiducialResults[] = {
    {"Contrast", "D", 20, -1, -1},
    {"EnclosingBox.CornerPoints.X", "[D", 1951, -1, -1},
    {"EnclosingBox.CornerPoints.Y", "[D", 1952, -1, -1},
    {"EnclosingBox.Height", "D", 1950, -1, -1},
    {"EnclosingBox.Width", "D", 1949, -1, -1},
    {"Frame", "L$Frame;", 1700, -1, -1},
    {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},
    {"Frame.Y", "D", 1702, -1, -1},
    {"Line", "L$Line;", 1750, -1, -1},
    {"MaxIntensity", "I", 17, -1, -1},
    {"MinIntensity", "I", 16, -1, -1},
    {"Offsets.MaxOffset.X", "D", 1944, -1, -1},
    {"Offsets.MaxOffset.Y", "D", 1945, -1, -1},
    {"Offsets.MinOffset.X", "D", 1942, -1, -1},
    {"Offsets.MinOffset.Y", "D", 1943, -1, -1},
    {"Point", "L$CShapePoint;", 1720, -1, -1},
    {"PositionInImage.X", "D", 1947, -1, -1},
    {"PositionInImage.Y", "D", 1948, -1, -1},
    {"Threshold", "I", 21, -1, -1},
};

class CFiducialSensorModule : public CSensorModule {
public:
    CFiducialSensorModule() : CSensorModule(CFiducialSensor::kType, 1, "Fiducial", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CFiducialSensor(this); }
};


// An output without a first deadline never expires.
bool Expired(CSensorOutput* output) {
    return output->m_deadlines[0] && output->m_deadlines[0]->IsExpired();
}

// The run of a row (or column) table entry that holds position v; null when none does.
const CRun* RunHolding(const CRunRegion& region, int entry, int v) {
    // In a row table the entries count from y0 and the runs hold x; in a column table the entries
    // count from x0 and the runs' x0 and x1 hold y values.
    const int first = region.byRows ? region.bounds.y0 : region.bounds.x0;
    const int k = entry - first;
    if (!region.rows || k < 0 || k >= region.RowCount())
        return nullptr;
    const CRunRow& row = region.rows[k];
    for (int i = 0; i < row.count; ++i)
        if (v >= row.runs[i].x0 && v <= row.runs[i].x1)
            return &row.runs[i];
    return nullptr;
}

void ReadOffset(CZorIStream& s, float& v) {
    // Limits are stored as doubles but kept as floats. Starting from v means that a read which
    // stores nothing leaves the old limit in place.
    double d = v;
    s.ReadDouble(&d);
    v = static_cast<float>(d);
}

// Halving that truncates toward zero.
int Half(int sum) {
    return sum / 2;
}

} // namespace


// ---- limits ----

int CFiducialLimits::Check(const CFiducialSensorOutput& o, float angle) const {
    // The checks run in a fixed order and a later failure overwrites an earlier one, so contrast
    // has the last word: a mark that is both too far left (-2) and too faint (-1) reports -1.
    // Within one axis the minimum is tested first and hides a failing maximum.
    int result = 0;
    // An offset limit at or below -0.1 is switched off, which is why the defaults are -1. A limit
    // of 0 is active.
    if (minOffsetX > -0.1f && o.minOffset.x < minOffsetX)
        result = -2;
    else if (maxOffsetX > -0.1f && o.maxOffset.x > maxOffsetX)
        result = -3;
    if (minOffsetY > -0.1f && o.minOffset.y < minOffsetY)
        result = -4;
    else if (maxOffsetY > -0.1f && o.maxOffset.y > maxOffsetY)
        result = -5;
    // For angles the off value is -100 degrees or lower, since small negative angles are ordinary
    // limits.
    if (minAngle > -100.0f && angle < minAngle)
        result = -6;
    else if (maxAngle > -100.0f && angle > maxAngle)
        result = -7;
    // Both sides are in hundredths of a percent, so the default of 1500 means 15 %. A negative
    // minimum disables the check.
    if (minContrast >= 0 && o.contrast < minContrast)
        result = -1;
    return result;
}

// ---- output ----

CFiducialSensorOutput::CFiducialSensorOutput() {
    ResetResults();
    m_frameValid = 1;
}

// Inspect calls this before anything that can fail. With found cleared and the regions freed, a
// run that stops early leaves no mark for DrawResults to draw.
void CFiducialSensorOutput::ResetResults() {
    rowRegion.Free();
    columnRegion.Free();
    for (float& v : sideOffsets)
        v = 0.0f;
    minOffset.SetZero();
    maxOffset.SetZero();
    boxWidth = boxHeight = 0.0;
    found = false;
    contrast = 0;
    minIntensity = maxIntensity = 0;
    threshold = 0;
    for (CShapePoint& p : extremePoints)
        p.SetZero();
}

void CFiducialSensorOutput::Clear() {
    rowRegion.Free();
    columnRegion.Free();
    CSensorOutput::Clear();
}

int CFiducialSensorOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    // The flag tells a reader whether the position and four offsets follow; without a mark they
    // are left out and contrast comes next.
    s.WriteBool(found);
    if (found) {
        positionInImage.Write(s);
        s.WriteFloat(minOffset.x);
        s.WriteFloat(maxOffset.x);
        s.WriteFloat(minOffset.y);
        s.WriteFloat(maxOffset.y);
    }
    s.WriteInt(contrast);
    s.WriteInt(static_cast<int32_t>(maxIntensity));
    s.WriteInt(static_cast<int32_t>(minIntensity));
    s.WriteInt(threshold);
    return 0;
}

bool CFiducialSensorOutput::GetResult(CResultValue& v, int resultId, int index) {
    switch (static_cast<int16_t>(resultId)) {
    case 16:
        v.number.i32 = static_cast<int32_t>(minIntensity);
        return true;
    case 17:
        v.number.i32 = static_cast<int32_t>(maxIntensity);
        return true;
    case 21:
        v.number.i32 = threshold;
        return true;
    case 20:
        // Contrast is held as an integer in hundredths of a percent and handed out in percent:
        // 2000 becomes 20.0.
        v.number.d = contrast / 100.0;
        return true;
    case 1942:
        v.number.d = minOffset.x;
        return true;
    case 1943:
        v.number.d = minOffset.y;
        return true;
    case 1944:
        v.number.d = maxOffset.x;
        return true;
    case 1945:
        v.number.d = maxOffset.y;
        return true;
    case 1947:
        v.number.d = positionInImage.x;
        return true;
    case 1948:
        v.number.d = positionInImage.y;
        return true;
    case 1949:
        v.number.d = boxWidth;
        return true;
    case 1950:
        v.number.d = boxHeight;
        return true;
    case 1951:
    case 1952: {
        // For the two corner arrays, index picks one of the four corners of the enclosing box;
        // outside 0 to 3 the value is 0 and the call reports failure.
        const int i = static_cast<int16_t>(index);
        if (i < 0 || i >= 4) {
            v.number.d = 0.0;
            return false;
        }
        const CShapePoint& c = enclosingBox.rect.corners[i];
        v.number.d = resultId == 1951 ? c.x : c.y;
        return true;
    }
    default:
        return CSensorOutput::GetResult(v, resultId, index);
    }
}

// ---- sensor ----

CFiducialSensor::CFiducialSensor(CSensorModule* module) : CSensor(module) {
    m_threshold.SetFlags(2);
    m_threshold.SetDefaultType(3);
}

CSensorOutput* CFiducialSensor::CreateOutput() {
    return new (std::nothrow) CFiducialSensorOutput;
}

// Reads one parameter group. Each case must take the same fields, widths and order as the matching
// case in Save; tags not handled here belong to the base class.
int CFiducialSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case 0:
        return CSensor::Load(s, 0);
    case 2:
        s.ReadUChar(&sideMask);
        break;
    case 3:
        s.ReadUShort(&minRunLength);
        s.ReadUChar(&polarity);
        break;
    case 4: {
        // Any non-zero byte is normalised to 1, so what Save writes back is 0 or 1.
        uint8_t show = showThresholdPixels;
        s.ReadUChar(&angleMode);
        s.ReadUChar(&show);
        showThresholdPixels = show != 0 ? 1 : 0;
        break;
    }
    case 5:
        s.ReadInt(&limits.minContrast);
        ReadOffset(s, limits.minOffsetX);
        ReadOffset(s, limits.maxOffsetX);
        ReadOffset(s, limits.minOffsetY);
        ReadOffset(s, limits.maxOffsetY);
        ReadOffset(s, limits.minAngle);
        ReadOffset(s, limits.maxAngle);
        break;
    default:
        return CSensor::Load(s, tag);
    }
    // The single reads are not checked; the stream is asked once after the whole group.
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CFiducialSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 0:
        return CSensor::Save(s, 0);
    case 2:
        s.WriteUChar(sideMask);
        break;
    case 3:
        s.WriteUShort(minRunLength);
        s.WriteUChar(polarity);
        break;
    case 4:
        s.WriteUChar(angleMode);
        s.WriteUChar(showThresholdPixels);
        break;
    case 5:
        s.WriteInt(limits.minContrast);
        // Widened to double because ReadOffset reads eight-byte values back.
        s.WriteDouble(limits.minOffsetX);
        s.WriteDouble(limits.maxOffsetX);
        s.WriteDouble(limits.minOffsetY);
        s.WriteDouble(limits.maxOffsetY);
        s.WriteDouble(limits.minAngle);
        s.WriteDouble(limits.maxAngle);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CFiducialSensor::LoadAll(CZorIStream& s) {
    // The base part comes first in the stream, so it must be consumed before the groups of this
    // class. The first error stops the loading.
    if (const int r = CSensor::LoadAll(s); r != 0)
        return r;
    for (uint8_t tag : kOwnTags)
        if (const int r = Load(s, tag); r != 0)
            return r;
    return 0;
}

int CFiducialSensor::SaveAll(CZorOStream& s) {
    CSensor::SaveAll(s);
    for (uint8_t tag : kOwnTags)
        Save(s, tag);
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CFiducialSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    // sizeof gives the number of tags here only because the elements are single bytes.
    return SendTags(session, kOwnTags, static_cast<int>(sizeof kOwnTags));
}

void CFiducialSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kFiducialResults, static_cast<int>(std::size(kFiducialResults)));
}

// Scans top, bottom, left and right in that order, each only if its bit in sideMask is set (1 top,
// 2 left, 4 bottom, 8 right). A side counts as found at the first object pixel that starts
// minRunLength object pixels in a row, pointing into the region; this rejects specks thinner than
// that.
int CFiducialSensor::FindExtremePoints(CFiducialSensorOutput& o, const CGreyAccess& image,
                                       CAlarm* deadline) const {
    const CRunRegion& rows = o.rowRegion;
    const CRunRegion& cols = o.columnRegion;
    const int x0 = rows.bounds.x0, y0 = rows.bounds.y0, x1 = rows.bounds.x1, y1 = rows.bounds.y1;
    const int n = minRunLength;
    // A side that is not scanned, or finds nothing, keeps the region's edge, because the scans
    // write it only on success.
    int top = y0, bottom = y1, left = x0, right = x1;
    bool found = true;
    for (CShapePoint& p : o.extremePoints)
        p.Set(x0, y0);
    const auto expired = [deadline] { return deadline && deadline->IsExpired(); };
    const auto obj = [&image](int x, int y) { return image.IsObject(x, y); };

    // Top and bottom scan rows, pixels of each row's runs by increasing x.
    const auto scanRows = [&](bool down, int from, int to, int& side, CShapePoint& extreme) {
        for (int y = from; down ? y <= to : y >= to; y += down ? 1 : -1) {
            // The table index is relative to the region's top row, while y itself is an absolute
            // image coordinate.
            const CRunRow& row = rows.rows[y - y0];
            for (int r = 0; r < row.count; ++r) {
                for (int x = row.runs[r].x0; x <= row.runs[r].x1; ++x) {
                    if (!obj(x, y))
                        continue;
                    if (n > 1) {
                        const CRun* run = RunHolding(cols, x, y);
                        // The walk goes along rows, but the depth test runs down the column, so
                        // the column table tells whether all n pixels still lie in the region.
                        // With n = 3 and y = 20 going down, the run must reach 22; going up from
                        // 50, it must begin at 48 or above it in the image.
                        if (!run || (down ? run->x1 < y + n - 1 : run->x0 > y - n + 1))
                            continue;
                        bool all = true;
                        // Starts at 1 because pixel 0 was tested before the run lookup.
                        for (int k = 1; k < n && all; ++k)
                            all = obj(x, down ? y + k : y - k);
                        if (!all)
                            continue;
                    }
                    side = y;
                    extreme.Set(x, y);
                    return true;
                }
            }
        }
        return false;
    };
    // Left and right scan columns, pixels of each column's runs by increasing y.
    const auto scanCols = [&](bool rightwards, int from, int to, int& side, CShapePoint& extreme) {
        for (int x = from; rightwards ? x <= to : x >= to; x += rightwards ? 1 : -1) {
            // Indexes the column table with the row table's x0, so both tables must come from the
            // same shape.
            const CRunRow& col = cols.rows[x - x0];
            for (int r = 0; r < col.count; ++r) {
                for (int y = col.runs[r].x0; y <= col.runs[r].x1; ++y) {
                    if (!obj(x, y))
                        continue;
                    if (n > 1) {
                        // The mirror of scanRows: the walk goes along columns and the depth test
                        // looks along row y for position x.
                        const CRun* run = RunHolding(rows, y, x);
                        if (!run || (rightwards ? run->x1 < x + n - 1 : run->x0 > x - n + 1))
                            continue;
                        bool all = true;
                        for (int k = 1; k < n && all; ++k)
                            all = obj(rightwards ? x + k : x - k, y);
                        if (!all)
                            continue;
                    }
                    side = x;
                    extreme.Set(x, y);
                    return true;
                }
            }
        }
        return false;
    };

    // Stops n - 1 rows short of the bottom edge, since no run of n pixels could fit below. For
    // rows 10 to 50 and n = 3, the last row tried is 48. A miss does not return, so the other
    // sides are still scanned.
    if ((sideMask & 1) && !scanRows(true, top, y1 - n + 1, top, o.extremePoints[0]))
        found = false;
    if (expired())
        return -70;
    // Relies on the top scan having run first: with top at 20 and n = 3 the search upwards ends at
    // row 22, where a run of three just reaches the top edge.
    if ((sideMask & 4) && !scanRows(false, bottom, top + n - 1, bottom, o.extremePoints[2]))
        found = false;
    if (expired())
        return -70;
    // extremePoints goes clockwise from the top, so left is entry 3 and right is entry 1, unlike
    // the bit order in sideMask.
    if ((sideMask & 2) && !scanCols(true, left, x1 - n + 1, left, o.extremePoints[3]))
        found = false;
    if (expired())
        return -70;
    if ((sideMask & 8) && !scanCols(false, right, left + n - 1, right, o.extremePoints[1]))
        found = false;
    if (expired())
        return -70;

    // With just one side of an axis scanned, the position sits on that edge. With both or neither
    // it is the middle: top 20 and bottom 41 give 30.
    const int vertical = sideMask & 5, horizontal = sideMask & 10;
    const int y = vertical == 1 ? top : vertical == 4 ? bottom : Half(top + bottom);
    const int x = horizontal == 2 ? left : horizontal == 8 ? right : Half(left + right);
    o.positionInImage.Set(x, y);
    o.extremeBox[0] = static_cast<int16_t>(left);
    o.extremeBox[1] = static_cast<int16_t>(top);
    o.extremeBox[2] = static_cast<int16_t>(right);
    o.extremeBox[3] = static_cast<int16_t>(bottom);
    // All four are pixel distances from the region's left or top edge, also for the right and
    // bottom sides.
    o.sideOffsets[0] = static_cast<float>(left - x0);
    o.sideOffsets[1] = static_cast<float>(right - x0);
    o.sideOffsets[2] = static_cast<float>(top - y0);
    o.sideOffsets[3] = static_cast<float>(bottom - y0);
    // Box and position are filled in even on failure, so callers have to go by found or the return
    // value.
    o.found = found;
    return found ? 0 : -9;
}

// Returns 0 for a mark within its limits, the code from CFiducialLimits::Check for one outside
// them, or the error of the step that stopped the run. The deadline is tested between the costly
// stages.
int CFiducialSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CFiducialSensor::Inspect");
    const uint64_t started = KSGetThreadRunTime();
    // The destructor books the elapsed thread time on every way out, including the many early
    // error returns below.
    struct Timing {
        uint64_t started;
        ~Timing() { AddTimingSample(statistic, static_cast<int32_t>(KSGetThreadRunTime() - started)); }
    } timing{started};

    if (ctx.imageManager)
        ctx.imageManager->SetMarkingLevel(1);
    // The cast is unchecked, so base must be an output made by this class's CreateOutput.
    auto* o = static_cast<CFiducialSensorOutput*>(base);
    if (!o || !ctx.transform || !ctx.imageManager)
        return SENSOR_ERR_STREAM;
    const CTransform& transform = *ctx.transform;
    o->ResetResults();

    const CShapeOPPpoints* shape = ctx.pixelRegion.get();
    if (!shape)
        return SENSOR_ERR_SECOND_REGION;
    // The same shape is stored both ways because FindExtremePoints walks along one table and looks
    // up crossing runs in the other.
    if (const int r = shape->BuildRegion(o->rowRegion, 1, 0); r < 0)
        return r;
    if (const int r = shape->BuildRegion(o->columnRegion, 0, 0); r < 0)
        return r;
    if (o->rowRegion.IsEmpty() || o->columnRegion.IsEmpty())
        return SENSOR_ERR_SECOND_REGION;
    if (Expired(o))
        return SENSOR_ERR_TIMEOUT;

    CAlarm* deadline = o->m_deadlines[0];
    CThresholdMgr manager;
    // A timeout is passed on as it is, -7 becomes -64, and other failures are reported as -75.
    if (const int r = manager.Configure(m_threshold, this, ctx.runKind == RUN_TEST ? 1 : 0, deadline); r != 0)
        return r == -70 ? -70 : r == -7 ? -64 : -75;
    const CIntRect& b = o->rowRegion.bounds;
    if (const int r = manager.ComputeThresholdOverRegion(*ctx.imageManager, o->rowRegion, CPackedPoint(b.x0, b.y0),
                                                         CPackedPoint(b.x1, b.y1), 10000, 10000);
        r != 0)
        return r == -70 ? -70 : -75;
    if (Expired(o))
        return SENSOR_ERR_TIMEOUT;

    CChannelStatistics stats;
    manager.GetStatistics(stats);
    // Scales a grey range of 0 to 255 to 0 to 10000, rounded. A range of 51 gives 2000; the
    // default limit of 1500 first passes at a range of 39, which gives 1529.
    o->contrast = (stats.range * 10000 + 127) / 255;
    o->threshold = manager.GetThreshold();
    o->minIntensity = stats.minimum;
    o->maxIntensity = stats.maximum;

    CGreyAccess image;
    image.rows = ctx.imageManager->GetRowTable();
    const _POINTPAIR w = ctx.imageManager->GetWindow();
    image.x0 = w.first.x;
    image.y0 = w.first.y;
    image.x1 = w.second.x;
    image.y1 = w.second.y;
    image.threshold = o->threshold;
    // Polarity counts as bright when it leaves 1 on division by 3, so 1 and 4 do and the default
    // of 2 does not.
    image.bright = IsBright();
    // A mark that is not found ends the run here with -9, before the enclosing box, offsets, sizes
    // and limits are worked out.
    if (const int r = FindExtremePoints(*o, image, deadline); r != 0)
        return r;
    if (Expired(o))
        return SENSOR_ERR_TIMEOUT;

    o->enclosingBox.SetFromBox(o->extremeBox[0], o->extremeBox[1], o->extremeBox[2], o->extremeBox[3]);
    // The frame is kept in pixels; the run maps it to world.
    o->m_frameValid = 1;
    // Orientation needs all four sides: an angleMode with any side masked out lands in this
    // branch.
    if (!IsOrientationMode()) {
        o->m_frame.origin = o->positionInImage;
    } else {
        CFiducialOutline outline;
        // The fit starts from the four touched pixels and the scanned box, so it depends on
        // FindExtremePoints having succeeded.
        CPackedPoint extremes[4];
        for (int i = 0; i < 4; ++i)
            extremes[i] = o->extremePoints[i].ToPacked();
        outline.Build(o->extremeBox, extremes, o->threshold, IsBright(), minRunLength);
        if (const int r = outline.Fit(image, deadline); r != 0)
            return r;
        // The fitted rectangle replaces the box and its centre becomes the position, but
        // extremeBox keeps the scanned edges, which the offsets below still use.
        o->enclosingBox = outline.GetRect();
        const CIntRect fb = o->enclosingBox.rect.bounds;
        o->positionInImage.Set(Half(fb.x0 + fb.x1), Half(fb.y0 + fb.y1));
        const CShapePoint* c = o->enclosingBox.rect.corners;
        // Corners 1 and 3 are both neighbours of corner 0, so these three points span the two
        // sides that are compared. On a tie the side to corner 3 is taken.
        const CShapePoint w0 = MapPointToWorld(transform, c[0]);
        const CShapePoint w1 = MapPointToWorld(transform, c[1]);
        const CShapePoint w3 = MapPointToWorld(transform, c[3]);
        // The longer side gives the direction, measured in world units, and folded there.
        const CShapePoint d =
            w3.Distance(w0) < w1.Distance(w0) ? w1.Difference(w0).Normalized() : w3.Difference(w0).Normalized();
        double h = std::atan2(double(d.y), double(d.x));
        const double pi = std::numbers::pi;
        // A side can be read in either direction, so the raw angle is ambiguous by half a turn.
        // Mode 1 folds by quarter turns into -45 to 45 degrees: 120 becomes 30.
        if (angleMode == 1) {
            while (h > pi / 4)
                h -= pi / 2;
            while (h < -pi / 4)
                h += pi / 2;
        } else if (angleMode == 2) {
            // Mode 2 gives 0 to 180 degrees: -30 becomes 150.
            if (h < 0)
                h += pi;
        } else if (angleMode == 3) {
            // Mode 3 gives -90 to 90 degrees: 120 becomes -60. With any other mode the angle stays
            // as atan2 gave it.
            if (h > pi / 2)
                h -= pi;
            else if (h < -pi / 2)
                h += pi;
        }
        // The folded angle holds in world units while the frame is in pixels, so a world pose is
        // mapped back and only its direction kept. It is normalised since DrawResults multiplies
        // it by a length in pixels.
        CShapeOffset world(MapPointToWorld(transform, o->positionInImage), CShapePoint());
        world.direction.SetFromAngle(static_cast<float>(h));
        CShapeOffset pixel;
        transform.WorldToPixelPose(world, pixel);
        o->m_frame.origin = o->positionInImage;
        o->m_frame.direction = pixel.direction.Normalized();
    }
    if (Expired(o))
        return SENSOR_ERR_TIMEOUT;

    const CShapePoint r0 = MapPointToWorld(transform, CShapePoint(float(b.x0), float(b.y0)));
    // Both offsets are world vectors from the region's top-left corner, one to the left and top
    // edges and one to the right and bottom edges of the scanned box.
    o->minOffset = MapPointToWorld(transform, CShapePoint(o->extremeBox[0], o->extremeBox[1])).Difference(r0);
    o->maxOffset = MapPointToWorld(transform, CShapePoint(o->extremeBox[2], o->extremeBox[3])).Difference(r0);
    const CShapePoint* c = o->enclosingBox.rect.corners;
    const CShapePoint c0 = MapPointToWorld(transform, c[0]);
    o->boxHeight = MapPointToWorld(transform, c[3]).Distance(c0);
    o->boxWidth = MapPointToWorld(transform, c[1]).Distance(c0);

    CShapeOffset worldFrame;
    transform.PixelToWorldPose(o->m_frame, worldFrame);
    // The limits are in degrees of the world frame, so the pixel frame is converted just for this
    // check. A failed limit leaves found set, and the mark is still drawn.
    const float angle = static_cast<float>(worldFrame.direction.Angle() * kDegreesPerRadian);
    return limits.Check(*o, angle);
}

int CFiducialSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session,
                              CPort* port) {
    auto* out = static_cast<CFiducialSensorOutput*>(base);
    if (kind != 1 || !out || !image || out->rowRegion.IsEmpty() || out->columnRegion.IsEmpty())
        return SENSOR_ERR_INVALID;
    uint8_t* const* rows = image->GetRowTable();
    if (!rows)
        return SENSOR_ERR_MEMORY;
    // The grey levels the run looked at, with its threshold as marker.
    uint32_t bins[256] = {};
    const CRunRegion& region = out->rowRegion;
    for (int k = 0; k < region.RowCount(); ++k) {
        const CRunRow& row = region.rows[k];
        // Rows are looked up by absolute y and pixels by absolute x. The counts come from the
        // image passed in, so they match the run only while it still holds the inspected picture.
        const uint8_t* pixels = rows[region.bounds.y0 + k];
        for (int i = 0; i < row.count; ++i)
            for (int x = row.runs[i].x0; x <= row.runs[i].x1; ++x)
                ++bins[pixels[x]];
    }
    return SendToolHistogram(*this, *image, *out, session, port, bins, out->threshold, 1);
}

int CFiducialSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CFiducialSensorOutput*>(base);
    CImageDraw* draw = ctx.imageManager;
    if (!o || !draw || o->rowRegion.IsEmpty() || o->columnRegion.IsEmpty())
        return SENSOR_ERR_MEMORY;
    if (showThresholdPixels) {
        uint8_t lut[256];
        const int t = o->threshold;
        // Four bands around the threshold show how close pixels are to switching. With t = 100,
        // levels up to 89 map to 10, 90 to 100 to 64, 101 to 110 to 192, and the rest to 255.
        for (int v = 0; v < 256; ++v)
            lut[v] = v <= t - 11 ? 10 : v <= t ? 64 : v <= t + 10 ? 192 : 255;
        draw->PaintRegionFromLut(o->rowRegion, 10000, 10000, lut);
    }
    // The threshold painting above stays visible even when no mark was found, which helps in
    // seeing why.
    if (!o->found)
        return 0;
    const uint8_t green = GetDrawColors().Green, blue = GetDrawColors().Blue;
    const auto marker = [&](float x, float y, const CShapePoint* d) {
        draw->DrawCircle(x, y, 7.0, blue);
        // Adding 0.5 before the cut rounds to the nearest pixel for coordinates that are not
        // negative.
        const int cx = static_cast<int>(x + 0.5f), cy = static_cast<int>(y + 0.5f);
        draw->DrawCross(cx, cy, 7, 0, blue);
        if (d)
            draw->DrawLine(cx, cy, static_cast<int>(x + 20 * d->x + 0.5f), static_cast<int>(y + 20 * d->y + 0.5f),
                           0, blue);
    };
    if (IsOrientationMode()) {
        const CShapePoint* c = o->enclosingBox.rect.corners;
        // Draws the closing side; the loop adds the other three.
        draw->DrawLinePacked(c[0].ToPacked(), c[3].ToPacked(), 0, green);
        for (int i = 0; i < 3; ++i)
            draw->DrawLinePacked(c[i].ToPacked(), c[i + 1].ToPacked(), 0, green);
        marker(o->m_frame.origin.x, o->m_frame.origin.y, &o->m_frame.direction);
    } else {
        draw->DrawPackedRect(CPackedPoint(o->extremeBox[0], o->extremeBox[1]),
                             CPackedPoint(o->extremeBox[2], o->extremeBox[3]), 0, green);
        marker(o->positionInImage.x, o->positionInImage.y, nullptr);
    }
    return 0;
}

void RegisterFiducialSensorModule() {
    // The local static is built on the first call and lives until the program ends; further calls
    // do nothing.
    static CFiducialSensorModule module;
}
