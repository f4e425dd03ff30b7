/*
 * Runs one bead inspection from parameters to verdict. Inspect turns the parameters into pixel
 * terms, prepares the shared sampler, and walks the bead along the taught path or, before
 * teaching, along the region; Judge then turns the scans into statistics and a result code. A
 * teaching or relearning run goes to Learn instead, which stores the measured centre line as the
 * new path and judges against it. Each run leaves its scans, reference line and statistics in the
 * output object, from which GetResult, SendData and DrawResults read later. Parameters, sampler
 * and taught path belong to the sensor, so users take its shared hold and writers its exclusive
 * one.
 */
#include "sensors/bead/bead_sensor.h"

#include "comms/image/plot_data.h"
#include "foundation/alarm/alarm.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/fit/simplify_polyline.h"
#include "imaging/image/image.h"
#include "imaging/pixel/histogram.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/record_reader.h"
#include "sensors/sensor_modules.h"
#include "vision/profile/profile_edges.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kDataTimeoutMs = 2000;
// Tag 0 goes to the base class, 2 is the parameter record and 4 the taught path. LoadAll and
// SaveAll both go through this list, so its order is the order of the records in the file.
const uint8_t kFileTags[] = {0, 2, 4};
// The path tag is left out here; SendParams sends it separately, and only when the path has
// changed.
const uint8_t kSendTags[] = {0, 2};
const uint8_t kPathTag[] = {4};

// The ids must match the cases of CBeadTrackingOutput::GetResult. Entries typed "[D" have one
// value per scan and are picked by the index in the request; the others have one value per run.
const CResultDesc kBeadResults[] = {
    {"BeadInformation.FirstEdgePoint.X", "[D", 1791, -1, -1},
    {"BeadInformation.FirstEdgePoint.Y", "[D", 1792, -1, -1},
    {"BeadInformation.FirstEdgePointInImage.X", "[D", 1841, -1, -1},
    {"BeadInformation.FirstEdgePointInImage.Y", "[D", 1842, -1, -1},
    {"BeadInformation.SecondEdgePoint.X", "[D", 1801, -1, -1},
    {"BeadInformation.SecondEdgePoint.Y", "[D", 1802, -1, -1},
    {"BeadInformation.SecondEdgePointInImage.X", "[D", 1843, -1, -1},
    {"BeadInformation.SecondEdgePointInImage.Y", "[D", 1844, -1, -1},
    {"BeadInformation.Width", "[D", 1908, -1, -1},
    {"BeadStatistics.AccumulativeGapLength", "D", 1906, -1, -1},
    {"BeadStatistics.AverageWidth", "D", 1901, -1, -1},
    {"BeadStatistics.FailPercentage", "D", 1907, -1, -1},
    {"BeadStatistics.MaxGapLength", "D", 1905, -1, -1},
    {"BeadStatistics.MaxPositionOffset", "D", 1904, -1, -1},
    {"BeadStatistics.MaxWidth", "D", 1903, -1, -1},
    {"BeadStatistics.MinWidth", "D", 1902, -1, -1},
    {"NumScans", "I", 32, -1, -1},
};
static_assert(std::size(kBeadResults) == 17);

// A null deadline means no time limit.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

// A double of the record held as a float; a value that is no number is refused.
bool ReadFloat(CZorIStream& s, float& out) {
    // Two tests are needed: the first refuses NaN and infinity in the record, the second a finite
    // double such as 1e300 that does not fit a float. In the second case out has already been
    // overwritten, which is why ReadParams reads into a copy.
    double v = 0.0;
    if (s.ReadDouble(&v) != 0 || !std::isfinite(v))
        return false;
    out = static_cast<float>(v);
    return std::isfinite(out);
}

int Round(float v) {
    return static_cast<int>(std::lround(v));
}

// An explicitly given port wins, then the session's peer, and the session's own port is the last
// choice.
CPort* ReplyPort(TMState* s, CPort* port) {
    if (port)
        return port;
    return s->peer ? s->peer : s->port;
}

// The points of a point-list shape; empty for any other kind.
std::vector<CShapePoint> PointsOf(const CShapeOPPpoints* shape) {
    // The points are copied, so the result stays valid when the shape is moved or freed. A null
    // shape, a missing array or a negative count gives an empty list.
    std::vector<CShapePoint> points;
    if (shape && shape->GetType() == kShapePointList) {
        const auto& pl = static_cast<const CShapeOPPpointsPL&>(*shape);
        if (pl.points)
            points.assign(pl.points.get(), pl.points.get() + std::max(0, pl.count));
    }
    return points;
}

// The two hold types release the sensor's lock in their destructors, so the many early returns
// below need no unlock of their own.
struct SharedHold {
    CSensor* s;
    explicit SharedHold(CSensor* sensor) : s(sensor) { s->LockShared(-1); }
    ~SharedHold() { s->Unlock(); }
};
struct ExclusiveHold {
    CSensor* s;
    explicit ExclusiveHold(CSensor* sensor) : s(sensor) { s->LockExclusive(-1); }
    ~ExclusiveHold() { s->Unlock(); }
};

class CCBeadTrackingSensorModule74 : public CSensorModule {
public:
    CCBeadTrackingSensorModule74() : CSensorModule(CBeadTrackingSensor::kType, 1, "Bead Inspection", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CBeadTrackingSensor(this); }
};

} // namespace

// ---- output ----

CBeadTrackingOutput::CBeadTrackingOutput() {
    Reset();
    m_frameValid = 1;
}

// Empties the vectors but keeps the reference's memory for the next run, while Clear swaps it away
// to give the memory back. The statistics stay as they are until Judge resets them.
void CBeadTrackingOutput::Reset() {
    runPath.ClearScans();
    reference.clear();
    CThresholdingSensorOutput::Reset();
}

void CBeadTrackingOutput::Clear() {
    runPath.ClearScans();
    std::vector<CShapePoint>().swap(reference);
    CThresholdingSensorOutput::Clear();
}

int CBeadTrackingOutput::Save(CZorOStream& s) {
    CThresholdingSensorOutput::Save(s);
    const BeadStatistics& st = runPath.statistics;
    // The order of the values is the record's format. Write errors are not tested one by one; the
    // stream's state tells of them at the end.
    for (float v : {st.minWidth, st.maxWidth, st.averageWidth, st.maxOffset, st.maxGap, st.accumulatedGap,
                    st.failPercentage})
        s.WriteDouble(v);
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

bool CBeadTrackingOutput::GetResult(CResultValue& v, int resultId, int request) {
    // Only the low 16 bits of the id count.
    const int id = static_cast<int16_t>(resultId);
    const BeadStatistics& st = runPath.statistics;
    switch (id) {
    case 32:
        v.number.i32 = static_cast<int32_t>(runPath.scans.size());
        return true;
    case 1901:
        v.number.d = st.averageWidth;
        return true;
    case 1902:
        v.number.d = st.minWidth;
        return true;
    case 1903:
        v.number.d = st.maxWidth;
        return true;
    case 1904:
        v.number.d = st.maxOffset;
        return true;
    case 1905:
        v.number.d = st.maxGap;
        return true;
    case 1906:
        v.number.d = st.accumulatedGap;
        return true;
    case 1907:
        v.number.d = st.failPercentage;
        return true;
    case 1791:
    case 1792:
    case 1841:
    case 1842:
    case 1801:
    case 1802:
    case 1843:
    case 1844:
    case 1908: {
        // Bit 0x8000 of the request selects the first scan; otherwise the low 16 bits are the scan
        // index, so 0x10005 means scan 5. An index past the last scan gives 0.0 and false.
        const int i = (request & 0x8000) != 0 ? 0 : (request & 0xFFFF);
        if (i >= static_cast<int>(runPath.scans.size())) {
            v.number.d = 0.0;
            return false;
        }
        const BeadScan& s = runPath.scans[size_t(i)];
        // Maps the id to one of the scan's four edge points; 1908 is the id left over, and the
        // null pointer then selects the width.
        const CShapePoint* p = id == 1791 || id == 1792   ? &s.firstEdgeWorld
                               : id == 1841 || id == 1842 ? &s.firstEdge
                               : id == 1801 || id == 1802 ? &s.secondEdgeWorld
                               : id == 1843 || id == 1844 ? &s.secondEdge
                                                          : nullptr;
        // The X ids are the odd ones.
        v.number.d = !p ? s.width : id % 2 == 1 ? p->x : p->y;
        return true;
    }
    default:
        return CThresholdingSensorOutput::GetResult(v, resultId, request);
    }
}

// ---- sensor ----

CBeadTrackingSensor::CBeadTrackingSensor(CSensorModule* module) : CSensor(module) {
    m_threshold.SetDefaultType(1);
    m_threshold.SetFlags(2);
    // If the shape cannot be created the sensor still exists with a null taught.shape, so code
    // that uses the shape has to test it first.
    CPolymorphHolder holder;
    if (holder.Create(6) == 0)
        taught.shape = std::move(holder.polymorph);
    // These are only starting values. No pattern table is built here; the first Inspect finds
    // HasTable false and builds it.
    sampler.radius = 1000;
    sampler.sampleWidth = 1;
    sampler.arc = 5;
}

CSensorOutput* CBeadTrackingSensor::CreateOutput() {
    auto* out = new (std::nothrow) CBeadTrackingOutput();
    // Inspect cannot run without a threshold manager, so an output that failed to get one is
    // dropped and reported like a failed allocation.
    if (out && !out->HasThresholdMgr()) {
        delete out;
        return nullptr;
    }
    return out;
}

// Reads the record in the field order that Save writes for tag 2; a change to one needs the same
// change in the other. Values go into a copy that replaces params only after the last field was
// read, so a broken record leaves the old settings whole. Fields not in the record, such as
// RelearnRequest, keep their present values. The caller holds the exclusive lock.
int CBeadTrackingSensor::ReadParams(CZorIStream& s) {
    CRecordReader r(s);
    BeadParams p = params;
    int8_t bit = 0;
    uint8_t polarity = 0;
    r(bit)(p.SampleWidth)(p.ScanLength);
    if (!r.Ok() || !ReadFloat(s, p.ScanStep) || !ReadFloat(s, p.ExpectedWidth))
        return SENSOR_ERR_STREAM;
    r(polarity)(p.EdgeWidth)(p.MinContrast);
    if (!r.Ok() || !ReadFloat(s, p.MaxOffset) || !ReadFloat(s, p.MinWidthTolerance) ||
        !ReadFloat(s, p.MaxWidthTolerance) || !ReadFloat(s, p.MaxGap) || !ReadFloat(s, p.MaxTotalGap))
        return SENSOR_ERR_STREAM;
    r(p.MaxFailPercent)(p.DrawSamples)(p.DrawEdges)(p.DrawAllScans);
    if (!r.Ok())
        return SENSOR_ERR_STREAM;
    // The bit is stored signed, so a negative value becomes 128 or more here (-1 becomes 255),
    // which Inspect takes as no teach bit.
    p.BeadTeachBit = static_cast<uint8_t>(bit);
    // The limits keep later arithmetic in range whatever the record holds: at least one sample
    // across, a scan of 5 to 1000, and a polarity of at most 2.
    p.SampleWidth = std::clamp<int32_t>(p.SampleWidth, 1, 100);
    p.ScanLength = std::clamp<uint16_t>(p.ScanLength, 5, 1000);
    p.EdgePolarity = std::min<uint8_t>(polarity, 2);
    params = p;
    return 0;
}

// The new shape is read and checked in a temporary holder, so a failed read or a wrong kind of
// shape leaves the present path untouched. SetPath then makes the scans and sets the flags that
// make Inspect use the path and the next SendParams upload it. The caller holds the exclusive
// lock.
int CBeadTrackingSensor::ReadTaughtPath(CZorIStream& s) {
    uint8_t kind = 0;
    if (s.ReadUChar(&kind) != 0)
        return SENSOR_ERR_STREAM;
    CPolymorphHolder holder;
    if (const int r = holder.Create(kind); r != 0)
        return r;
    if (const int r = holder.Get()->ReadLocal(s, m_product); r != 0)
        return r;
    // The taught path is a point list; another shape cannot be walked.
    const CShapeOPPpoints* shape = holder.Get()->shape.get();
    if (!shape || shape->GetType() != kShapePointList)
        return SENSOR_ERR_INVALID;
    const std::vector<CShapePoint> points = PointsOf(shape);
    taught.shape = std::move(holder.polymorph);
    const CTransform& t = GetTransformList().FindById(static_cast<int16_t>(GetProductTransformId(m_product)));
    return taught.SetPath(points.data(), static_cast<int>(points.size()), &t);
}

int CBeadTrackingSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case 2: {
        ExclusiveHold hold(this);
        return ReadParams(s);
    }
    case 3: {
        ExclusiveHold hold(this);
        // This tag has no data to read. The request makes the next Inspect learn, whatever its run
        // kind, and stays set until a Learn succeeds.
        params.RelearnRequest = true;
        return 0;
    }
    case 4: {
        ExclusiveHold hold(this);
        return ReadTaughtPath(s);
    }
    default:
        return CSensor::Load(s, tag);
    }
}

int CBeadTrackingSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 2: {
        SharedHold hold(this);
        const BeadParams& p = params;
        s.WriteChar(static_cast<char>(p.BeadTeachBit));
        s.WriteInt(p.SampleWidth);
        s.WriteUShort(p.ScanLength);
        s.WriteDouble(p.ScanStep);
        s.WriteDouble(p.ExpectedWidth);
        s.WriteUChar(p.EdgePolarity);
        s.WriteUShort(p.EdgeWidth);
        s.WriteUChar(p.MinContrast);
        for (float v : {p.MaxOffset, p.MinWidthTolerance, p.MaxWidthTolerance, p.MaxGap, p.MaxTotalGap})
            s.WriteDouble(v);
        s.WriteShort(p.MaxFailPercent);
        s.WriteBool(p.DrawSamples);
        s.WriteBool(p.DrawEdges);
        s.WriteBool(p.DrawAllScans);
        break;
    }
    case 4: {
        // A shared hold is enough, since writing the path only reads it, and it keeps a Learn from
        // replacing the shape meanwhile.
        SharedHold hold(this);
        if (!taught.shape)
            return SENSOR_ERR_MEMORY;
        if (const int r = taught.shape->WriteLocal(s, m_product); r != 0)
            return r;
        break;
    }
    default:
        return CSensor::Save(s, tag);
    }
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

// A record that cannot be read fails the load, so a damaged tool never loads as an empty one.
int CBeadTrackingSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    // The loop stops at the first record that fails, because the position of the following ones in
    // the stream is then unknown.
    for (size_t i = 0; r == 0 && i < std::size(kFileTags); ++i)
        r = Load(s, kFileTags[i]);
    return r;
}

int CBeadTrackingSensor::SaveAll(CZorOStream& s) {
    int r = CSensor::SaveAll(s);
    for (size_t i = 0; r == 0 && i < std::size(kFileTags); ++i)
        r = Save(s, kFileTags[i]);
    return r != 0 ? r : s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

int CBeadTrackingSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    if (const int r = SendTags(session, kSendTags, static_cast<int>(std::size(kSendTags))); r != 0)
        return r;
    SharedHold hold(this);
    int r = 0;
    // One upload carries a new taught path; the flag is taken so that two uploads do not both send.
    if (taught.pathChanged.exchange(0) != 0)
        r = SendTags(session, kPathTag, 1);
    return r;
}

void CBeadTrackingSensor::OnTransformChanged(const CTransform* newTransform, const CTransform* oldTransform) {
    CSensor::OnTransformChanged(newTransform, oldTransform);
    const CPolymorph* region = GetRegion();
    // The taught path can only be converted when both transforms, the region's shape and the
    // taught shape exist; otherwise it stays as it is.
    if (!newTransform || !oldTransform || !region || !region->shape || !taught.shape || !taught.shape->shape)
        return;
    const CShapeOffset pose = oldTransform->MapPose(region->shape->GetPose());
    ExclusiveHold hold(this);
    taught.shape->ChangeTransform(*newTransform, *oldTransform, pose);
}

void CBeadTrackingSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    if (GetRegion())
        list.AddTable(kBeadResults, static_cast<int>(std::size(kBeadResults)));
}

// Returns 0 for a good bead, -1 when the region has fewer than two points, -2 to -7 from Judge, or
// an error code from the walk, the memory or the deadline. A nonzero walk result is returned
// unjudged.
int CBeadTrackingSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* out = static_cast<CBeadTrackingOutput*>(base);
    if (!out || !ctx.imageManager || !out->GetThresholdMgr())
        return SENSOR_ERR_STREAM;
    const std::vector<CShapePoint> region = PointsOf(ctx.pixelRegion.get());
    if (region.size() < 2)
        return -1;
    const CTransform& identity = GetIdentityTransform();
    const CTransform* t = ctx.transform ? ctx.transform : &identity;

    float ps = 1.0f;
    int teachBit = 255;
    bool relearn = false;
    {
        // The pixel size is taken at the centre of the path's bounding box, one value for the
        // whole run. The midpoint is computed in double so that two large floats cannot overflow,
        // and cut to whole pixels: 3 and 8 give 5.
        float left = region[0].x, right = left, top = region[0].y, bottom = top;
        for (const CShapePoint& p : region) {
            left = std::min(left, p.x), right = std::max(right, p.x);
            top = std::min(top, p.y), bottom = std::max(bottom, p.y);
        }
        const auto half = [](float a, float b) {
            const double v = (double(a) + b) / 2.0;
            return std::isfinite(v) ? std::trunc(v) : 0.0;
        };
        ps = t->GetLocalPixelSize(CShapePoint(float(half(left, right)), float(half(top, bottom))));
        // The size is a divisor and a lower clamp limit below, so zero, negative or non-finite
        // values have to be replaced first.
        if (!std::isfinite(ps) || ps <= 0.0f)
            ps = 1.0f;
    }
    {
        // The parameters a run writes back and the sampler change under the exclusive hold.
        ExclusiveHold hold(this);
        // Learn gets the pixel size back from this field by dividing by 1000.
        params.PixelScale = 1000.0f * ps;
        // The scale cancels out, so the radius comes to 1000 pixels at ordinary pixel sizes.
        const int R = std::max(1, Round(1000.0f * ps / ps));
        // Converts the scan length, an arc length in pixels, to whole degrees. Adding 1 after the
        // cut keeps the arc from being shorter than asked: length 1000 at radius 1000 is 57.3
        // degrees and gives 58, and length 5 gives 1.
        params.ScanArc = static_cast<uint16_t>(1 + static_cast<int>(180.0 * params.ScanLength / (kPi * R)));
        // The table is rebuilt only for a new radius or sample width, or when there is none yet. A
        // new scan length alone just changes the arc set below.
        if (R != sampler.radius || params.SampleWidth != sampler.sampleWidth || !sampler.HasTable()) {
            if (const int r = sampler.Build(R, params.SampleWidth, params.ScanArc); r != 0)
                return r;
        }
        sampler.arc = params.ScanArc;
        sampler.worldRadius = R * double(ps);
        // Step and expected width are kept between 1 and 1000 pixels in world units. With a pixel
        // size of 0.05 the range is 0.05 to 50, and a step of 0.32 gives 6 pixels. Only the
        // expected width is written back to the parameters.
        const float s = std::clamp(params.ScanStep, ps, 1000.0f * ps);
        params.ExpectedWidth = std::clamp(params.ExpectedWidth, ps, 1000.0f * ps);
        BeadWalkSettings& w = out->runPath.settings;
        w.stepWorld = s;
        w.stepPixels = std::max(1, Round(s / ps));
        w.thresholdType = m_threshold.GetType();
        w.edgePolarity = params.EdgePolarity;
        w.edgeWidth = params.EdgeWidth;
        w.minContrast = params.MinContrast;
        w.transform = t;
        // Both values are copied out so that the choice to learn is made after this hold ends;
        // Learn takes an exclusive hold of its own.
        teachBit = params.BeadTeachBit;
        relearn = params.RelearnRequest;
    }
    // The teach bit counts only in live runs and only below 128. A relearn request has neither
    // condition.
    const bool teach =
        ctx.runKind == RUN_LIVE && teachBit < 128 && IsTrainingRequested(ctx.imageManager, teachBit);
    // The product is marked before the walk, so also when the learning then fails. A relearn
    // request alone does not mark it.
    if (teach)
        SetProductModified(1);
    if (Expired(out->m_deadlines[0]))
        return SENSOR_ERR_TIMEOUT;
    if (teach || relearn)
        return Learn(ctx, *out);

    int r = 0;
    {
        // One shared hold spans the walk and the judging, so both see the same parameters, sampler
        // and taught path.
        SharedHold hold(this);
        // A taught path is placed into this image by the transform and the position offset;
        // without one, the region's own points are the reference. Judge later measures offsets
        // against the same line the walk was given.
        if (taught.pathTaught) {
            std::unique_ptr<CShapeOPPpoints> placed;
            if (taught.shape)
                taught.shape->MakePixelShape(&ctx.positionOffset, t, &placed, nullptr);
            if (placed)
                out->reference = PointsOf(placed.get());
        } else {
            out->reference = region;
        }
        if (Expired(out->m_deadlines[0]))
            return SENSOR_ERR_TIMEOUT;
        r = FollowBead(out->runPath, params.ExpectedWidth, ps, *ctx.imageManager, sampler,
                       *out->GetThresholdMgr(), out->reference.data(),
                       static_cast<int>(out->reference.size()), taught.pathTaught != 0, out->m_deadlines[0]);
        if (r != 0)
            return r;
        if (Expired(out->m_deadlines[0]))
            return SENSOR_ERR_TIMEOUT;
        r = Judge(out->runPath, out->reference);
    }
    // A deadline that passed during judging overrides the verdict.
    return Expired(out->m_deadlines[0]) ? int(SENSOR_ERR_TIMEOUT) : r;
}

// A teaching run: walks the region path and keeps the bead's centre line as the taught path.
int CBeadTrackingSensor::Learn(CInspectionContext& ctx, CBeadTrackingOutput& out) {
    const CTransform* t = out.runPath.settings.transform;
    // Learning has its own deadline when one is set; otherwise the run's deadline applies.
    CAlarm* deadline = out.m_deadlines[1] ? static_cast<CAlarm*>(out.m_deadlines[1]) : out.m_deadlines[0];
    const float ps = params.PixelScale / 1000.0f;
    {
        // The walk needs only reading, but the path and parameters are replaced at its end, so the
        // exclusive hold covers the whole step.
        ExclusiveHold hold(this);
        out.reference = PointsOf(ctx.pixelRegion.get());
        int r = FollowBead(out.runPath, params.ExpectedWidth, ps, *ctx.imageManager, sampler,
                           *out.GetThresholdMgr(), out.reference.data(),
                           static_cast<int>(out.reference.size()), taught.pathTaught != 0, deadline);
        if (r != 0)
            return r;
        if (Expired(deadline))
            return SENSOR_ERR_TIMEOUT;
        // The reference changes from the region's path to the measured centres. Scans without a
        // bead are left out: widths 4, -1 and 5 give two points and a mean width of 4.5.
        out.reference.clear();
        double sum = 0.0;
        for (const BeadScan& s : out.runPath.scans)
            if (s.width > 0.0f) {
                out.reference.push_back(s.centre);
                sum += s.width;
            }
        // The count is taken from the full centre line, because the mean width is over the scans
        // found and not over the fewer points left after simplifying.
        const double foundCount = static_cast<double>(out.reference.size());
        // A walk that saw less than two points of the bead has no path to learn: nothing taught,
        // the relearn request stays, and the run fails rather than pass on an empty reference.
        if (out.reference.size() < 2)
            return -1;
        CZorArray<CShapePoint> reduced;
        if (!SimplifyPolyline(out.reference.data(), static_cast<int>(out.reference.size()), 10, reduced,
                              INT_MAX))
            return SENSOR_ERR_MEMORY;
        CShapeOPPpointsPL line;
        if (!line.AllocatePoints(reduced.GetSize()))
            return SENSOR_ERR_MEMORY;
        for (int k = 0; k < reduced.GetSize(); ++k)
            line.points[k] = reduced[k];
        // The box depends on the points, so it is updated only after they are all filled in.
        line.UpdateBoundingBox();
        if (!taught.shape)
            return SENSOR_ERR_MEMORY;
        // The shape is stored with the same transform and position offset that Inspect uses to
        // place a taught path, so later runs can move it with the part.
        if (const int e = taught.shape->SetShape(*t, &line, static_cast<int16_t>(m_id), &ctx.positionOffset);
            e != 0)
            return e;
        // This empties the scans of the taught path, not those of the output, which Judge still
        // needs below.
        if (const int e = taught.SetPath(reduced.GetData(), reduced.GetSize(), t); e != 0)
            return e;
        if (Expired(deadline))
            return SENSOR_ERR_TIMEOUT;
        // Reached only when everything before it succeeded. An earlier exit keeps the old expected
        // width and a pending relearn request, so the next run learns again.
        params.ExpectedWidth = static_cast<float>(sum / foundCount);
        params.RelearnRequest = false;
    }
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    // The exclusive hold has ended with the block above, and judging needs only the shared one.
    // The reference is still the full centre line, so the scans found are compared with their own
    // centres.
    SharedHold hold(this);
    return Judge(out.runPath, out.reference);
}

// Fills the statistics and marks each scan as failed or in a gap. A scan sets -2 for offset, -3
// for too narrow or -4 for too wide, and a later failing scan replaces the code of an earlier one.
// The limits for the whole bead come last and go first: -7 for the share of failed scans, then -6
// for total gap, then -5 for the longest gap. A negative limit switches its check off.
int CBeadTrackingSensor::Judge(BeadPath& run, const std::vector<CShapePoint>& P) {
    if (P.size() < 2)
        return 0;
    BeadStatistics& st = run.statistics;
    st.Reset();
    const float x = params.ExpectedWidth;
    // The narrow check also needs a tolerance no larger than the expected width. With width 5, a
    // tolerance of 1.5 makes c 3.5, while 6 turns the check off and leaves c at 0, so that only
    // missing scans open a gap.
    const bool minCheck = params.MinWidthTolerance >= 0.0f && x - params.MinWidthTolerance >= 0.0f;
    const float c = minCheck ? x - params.MinWidthTolerance : 0.0f;
    const float sw = run.settings.stepWorld;
    const int N = static_cast<int>(run.scans.size());
    const int pn = static_cast<int>(P.size());
    int answer = 0, failedCount = 0, segment = 0, gapStart = 0, found = 0;
    bool gapOpen = false;
    float firstGap = 0.0f;
    double widthSum = 0.0, maxOffset2 = 0.0;
    // The scan at the given index is the first one after the gap and is not counted: a gap over
    // scans 4 to 6 closes at 7 and is three steps long. A gap that began at scan 0 is remembered,
    // since on a closed path it may continue the last one.
    const auto closeGap = [&](int at) {
        const float length = static_cast<float>(at - gapStart) * sw;
        st.accumulatedGap += length;
        st.maxGap = std::max(st.maxGap, length);
        if (gapStart == 0)
            firstGap = length;
        gapOpen = false;
    };
    for (int i = 0; i < N; ++i) {
        BeadScan& s = run.scans[size_t(i)];
        s.failed = false;
        s.inGap = false;
        double d = 0.0;
        // The search starts at the segment of the previous scan and never goes back, so a path
        // that passes close to an earlier part is not matched to it. It runs for missing scans
        // too, and d is a squared distance.
        segment = NearestSegment(s.centre, P.data(), pn, segment, nullptr, &d);
        const float w = s.width;
        // A bead that is seen but too narrow counts as part of a gap, just like a missing one.
        if (minCheck && w < c) {
            s.failed = true;
            answer = -3;
            if (!gapOpen)
                gapOpen = true, gapStart = i;
            s.inGap = true;
        }
        if (gapOpen && w >= c) {
            s.inGap = false;
            closeGap(i);
        }
        // A missing bead sets the minimum width to 0, which no later width can undercut, and is
        // left out of the average, the offset and the maximum. Without a narrow check it sets no
        // code by itself; the gap and percentage limits then decide.
        if (w < 0.0f) {
            if (!gapOpen)
                gapOpen = true, gapStart = i;
            st.minWidth = 0.0f;
            s.failed = true;
            s.inGap = true;
            ++failedCount;
            continue;
        }
        if (w > 0.0f)
            ++found;
        widthSum += w;
        if (d > maxOffset2) {
            maxOffset2 = d;
            st.maxOffsetIndex = i;
        }
        // Both sides are squared to save the root: with a limit of 3, a centre 2 across and 3
        // along from the path gives 13 against 9 and fails. Such a scan skips the width extremes
        // and the check for too wide, and is counted here because the count below is not reached.
        if (params.MaxOffset >= 0.0f && double(params.MaxOffset) * params.MaxOffset < d && !s.failed) {
            s.failed = true;
            answer = -2;
            ++failedCount;
            continue;
        }
        // The minimum starts at -1, which means no width yet.
        if (w < st.minWidth || st.minWidth < 0.0f) {
            st.minWidth = w;
            st.minWidthIndex = i;
        }
        if (w > st.maxWidth) {
            st.maxWidth = w;
            st.maxWidthIndex = i;
        }
        if (params.MaxWidthTolerance >= 0.0f && x + params.MaxWidthTolerance < w) {
            s.failed = true;
            answer = -4;
        }
        // The earlier branches that count a failure leave the loop at once, so a scan is counted
        // once even if it broke several rules.
        if (s.failed)
            ++failedCount;
        s.inGap = gapOpen;
    }
    // A gap that reaches the last scan is closed here. When the path's ends lie less than 1 apart
    // it is a loop, and the first and last gaps are one: with 100 scans of step 0.5, gaps over 0
    // to 3 and 96 to 99 give a longest gap of 4. The total already holds both parts, so only the
    // maximum uses the joined length. A gap open since scan 0 is not joined to itself.
    if (gapOpen) {
        float length = static_cast<float>(N - gapStart) * sw;
        st.accumulatedGap += length;
        const double dx = double(P.front().x) - P.back().x, dy = double(P.front().y) - P.back().y;
        if (dx * dx + dy * dy < 1.0 && gapStart > 0)
            length += firstGap;
        st.maxGap = std::max(st.maxGap, length);
    }
    // No scans at all: nothing of the bead was seen.
    st.failPercentage = N > 0 ? static_cast<float>(failedCount) * 100.0f / static_cast<float>(N) : 100.0f;
    st.maxOffset = static_cast<float>(std::sqrt(maxOffset2));
    run.found = found;
    st.averageWidth = found > 0 ? static_cast<float>(widthSum / found) : 0.0f;
    // Still -1 when no scan came as far as the width extremes.
    if (st.minWidth < 0.0f)
        st.minWidth = 0.0f;
    if (params.MaxFailPercent >= 0 && params.MaxFailPercent < st.failPercentage)
        return -7;
    if (params.MaxTotalGap >= 0.0f && params.MaxTotalGap < st.accumulatedGap)
        return -6;
    if (params.MaxGap >= 0.0f && params.MaxGap < st.maxGap)
        return -5;
    return answer;
}

// Sends data of the first scan only: kind 0 its grey profile, 1 the histogram of that profile, 2
// its gradient, 16 the expected width. An output without scans or samples gives 0 and sends
// nothing, before the kind is even checked.
int CBeadTrackingSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session,
                                  CPort* port) {
    auto* out = static_cast<CBeadTrackingOutput*>(base);
    if (!out || out->runPath.scans.empty() || out->runPath.scans[0].profile.GetSize() == 0)
        return 0;
    if (kind != 0 && kind != 1 && kind != 2 && kind != 16)
        return SENSOR_ERR_INVALID;
    if (!session || !session->reply)
        return SENSOR_ERR_STREAM;
    SharedHold hold(this);
    const BeadScan& scan = out->runPath.scans[0];
    CPort* to = ReplyPort(session, port);
    const int16_t handle = static_cast<int16_t>(GetProductHandle(m_product));
    PlotSeries series;
    series.slot = image ? image->GetImageIndex() : -1;
    series.productHandle = handle;
    series.sensorId = static_cast<int16_t>(m_id);
    series.selector = out->m_outputNumber;
    series.stream = session->reply;
    series.port = to;
    const int n = scan.profile.GetSize();
    switch (kind) {
    case 0:
        series.axis[0] = scan.level;
        series.axis[1] = scan.contrast;
        series.axis[2] = scan.statistics[0];
        series.axis[3] = scan.statistics[1];
        return SendByteSeries(series, scan.profile.GetData(), n) < 0 ? int(SENSOR_ERR_STREAM) : 0;
    case 1: {
        int32_t bins[256] = {};
        HistogramOfBytes(bins, scan.profile.GetData(), n);
        uint32_t values[256];
        for (int i = 0; i < 256; ++i)
            values[i] = static_cast<uint32_t>(bins[i]);
        series.axis[0] = scan.level;
        return SendHistogram(series, 1, values) < 0 ? int(SENSOR_ERR_STREAM) : 0;
    }
    case 2: {
        CZorArray<int16_t> g;
        // The scan does not keep its gradient, so it is computed again from the stored profile
        // with the edge width now set.
        if (!ComputeGradientProfile(scan.profile, g, params.EdgeWidth))
            return SENSOR_ERR_MEMORY;
        series.axis[0] = scan.level;
        series.axis[1] = scan.contrast;
        series.axis[2] = scan.statistics[0];
        series.axis[3] = scan.statistics[1];
        return SendShortSeries(series, g.GetData(), g.GetSize()) < 0 ? int(SENSOR_ERR_STREAM) : 0;
    }
    // Only kind 16 gets here, after the check above. It sends three messages in a row through one
    // stream: a header, the expected width, and a closing one with the image number, or -1 without
    // a source image. The first send that fails ends the sequence.
    default: {
        CMsgStream* msg = session->reply;
        const CImage* source = image ? image->GetSourceImage() : nullptr;
        MsgStreamReset(msg);
        msg->WriteUChar(32);
        msg->WriteInt(series.slot);
        msg->WriteShort(handle);
        msg->WriteShort(static_cast<int16_t>(m_id));
        msg->WriteInt(out->m_outputNumber);
        msg->WriteChar(16);
        if (MsgStreamSendAsync(msg, to, kDataTimeoutMs) < 0)
            return SENSOR_ERR_STREAM;
        msg->WriteUChar(34);
        msg->WriteNibble(0);
        msg->WriteDouble(params.ExpectedWidth);
        if (MsgStreamSendAsync(msg, to, kDataTimeoutMs) < 0)
            return SENSOR_ERR_STREAM;
        msg->WriteUChar(33);
        msg->WriteInt(source ? source->m_imageNumber : -1);
        msg->WriteShort(handle);
        msg->WriteShort(static_cast<int16_t>(m_id));
        msg->WriteChar(16);
        return MsgStreamSendAsync(msg, to, kDataTimeoutMs) < 0 ? int(SENSOR_ERR_STREAM) : 0;
    }
    }
}

int CBeadTrackingSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* out = static_cast<CBeadTrackingOutput*>(base);
    CImageDraw* im = ctx.imageManager;
    const CShapeOPPpoints* shape = out ? out->m_regionShape.GetShape() : nullptr;
    if (!im || !shape || shape->GetType() != kShapePointList)
        return 0;
    SharedHold hold(this);
    CDrawColors& colours = GetDrawColors();
    const auto at = [](double v) { return static_cast<int>(std::trunc(v + 0.5)); };
    const auto line = [&](double x0, double y0, double x1, double y1, uint8_t colour) {
        // Converting a non-finite or huge value to int is undefined, so such lines are skipped
        // before they are rounded.
        if (std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1) &&
            std::fabs(x0) < 1e6 && std::fabs(y0) < 1e6 && std::fabs(x1) < 1e6 && std::fabs(y1) < 1e6)
            im->DrawLine(at(x0), at(y0), at(x1), at(y1), 0, colour);
    };
    const std::vector<CShapePoint>& P = out->reference;
    for (size_t k = 1; k < P.size(); ++k)
        line(P[k - 1].x, P[k - 1].y, P[k].x, P[k].y, colours.Red);
    const BeadPath& run = out->runPath;
    const BeadStatistics& st = run.statistics;
    const bool gradient = run.settings.Gradient();
    bool widthMarked = false;
    for (size_t i = 0; i < run.scans.size(); ++i) {
        const BeadScan& s = run.scans[i];
        const int index = static_cast<int>(i);
        // The first match wins: a gap hides the narrowest mark, which hides the widest, which
        // hides a plain failure. An extreme that was not found has index -1 and matches no scan.
        const uint8_t colour = s.inGap                     ? colours.DarkRed
                               : index == st.minWidthIndex ? colours.Magenta
                               : index == st.maxWidthIndex ? colours.Cyan
                               : s.failed                  ? colours.Red
                                                           : colours.Green;
        const int n = s.profile.GetSize();
        if (s.width > 0.0f) {
            if (params.DrawEdges && n > 0) {
                // Edge positions are fractions of a sample and may round past the profile's end,
                // so they are clamped to a valid index.
                MarkProfileEdge(params.EdgePolarity, s.level, std::clamp(Round(s.firstPos), 0, n - 1), *im,
                                s.profile, static_cast<int>(s.firstStrength), gradient, 2);
                MarkProfileEdge(params.EdgePolarity, s.level, std::clamp(Round(s.secondPos), 0, n - 1), *im,
                                s.profile, static_cast<int>(s.secondStrength), gradient, 2);
            }
            // Good scans are drawn only when all scans are asked for; the narrowest, widest,
            // failed and gap ones are always drawn.
            if (colour != colours.Green || params.DrawAllScans)
                line(s.firstEdge.x, s.firstEdge.y, s.corrected.x, s.corrected.y, colour);
            // A scan with a bead shows its samples only on request. One without a bead has no
            // edges to draw, so its samples are plotted in any case to show where the walk looked.
            if (!params.DrawSamples)
                continue;
        }
        for (int k = 0; k < n; ++k) {
            CPackedPoint p;
            if (s.profile.GetSamplePoint(k, p))
                im->SetPixelPacked(p, colour);
        }
        // Shows the sampling width once, at the first scan that gets this far. Positions count
        // 2048 per pixel; two neighbouring samples give the unit direction along the scan, and the
        // bar is drawn at right angles to it. Half the width is a whole-number division, so width
        // 5 gives 2 pixels to each side. Each end gets a tick 10 pixels long along the scan.
        if (!widthMarked && n > 1 && sampler.sampleWidth > 1) {
            widthMarked = true;
            const double x0 = s.profile.positions[0].x / 2048.0, y0 = s.profile.positions[0].y / 2048.0;
            double ux = s.profile.positions[1].x / 2048.0 - x0, uy = s.profile.positions[1].y / 2048.0 - y0;
            const double len = std::sqrt(ux * ux + uy * uy);
            if (len > 0.0) {
                ux /= len, uy /= len;
                const double h = sampler.sampleWidth / 2;
                const double ax = x0 - uy * h, ay = y0 + ux * h, bx = x0 + uy * h, by = y0 - ux * h;
                line(ax, ay, bx, by, colours.Red);
                for (const auto& [ex, ey] :
                     {std::pair{double(at(ax)), double(at(ay))}, std::pair{double(at(bx)), double(at(by))}})
                    line(ex - 5 * ux, ey - 5 * uy, ex + 5 * ux, ey + 5 * uy, colours.Red);
            }
        }
    }
    return 0;
}

void RegisterBeadSensorModule() {
    // Built on the first call and kept until the program ends; further calls do nothing.
    static CCBeadTrackingSensorModule74 module;
}
