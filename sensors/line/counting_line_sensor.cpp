/*
 * Samples the image along a line, arc or point path into a one-dimensional profile and counts
 * edges, pattern matches or features on it, depending on mode. Inspect fills a CCountingOutput in
 * a fixed order: profile, threshold and statistics, contrast check, the counting routine for the
 * mode, world poses, count limits. GetResult, DrawResults and SendData work from that output, so
 * they show what the last run left in it. Settings travel as records tagged 0, 2, 3 and 10; record
 * 2 carries the mode that decides whether record 10 is read, so it has to be loaded first.
 */
#include "sensors/line/counting_line_sensor.h"
#include "sensors/sensor_modules.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/profile/sample_image.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/profile_plot.h"
#include "sensors/line/line_pattern.h"

#include <cmath>

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// The number in each row is the result id given to CCountingOutput::GetResult; an id without a
// case there goes on to the base class. DescribeResults passes the row count of these tables as a
// literal 3, so a row added here needs that number changed too.
const CResultDesc kEdgeResults[] = {
    {"EdgePoints.X", "[D", 1791, -1, -1}, {"EdgePoints.Y", "[D", 1792, -1, -1}, {"EdgePoints.length", "I", 1793, -1, -1}};
const CResultDesc kPatternResults[] = {
    {"MatchPoints.Score", "[F", 70, -1, -1}, {"MatchPoints.X", "[D", 1791, -1, -1}, {"MatchPoints.Y", "[D", 1792, -1, -1}};
const CResultDesc kFeatureResults[] = {{"Features.Position.X", "[D", 1791, -1, -1},
                                       {"Features.Position.Y", "[D", 1792, -1, -1},
                                       {"Features.Size", "[F", 1911, -1, -1}};
const CResultDesc kCommonResults[] = {
    {"Contrast", "D", 20, -1, -1}, {"Count", "I", 32, -1, -1}, {"Positions", "L$FrameArray;", 1932, -1, -1}};

class CCountingLineSensorModule : public CSensorModule {
public:
    CCountingLineSensorModule() : CSensorModule(CCountingLineSensor::kType, 1, "Counting Line", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CCountingLineSensor(this); }
};

// Tests the first deadline only; a null deadline means the run has no time limit.
bool Expired(const CSensorOutput& out) {
    return out.m_deadlines[0] && out.m_deadlines[0]->IsExpired();
}

// The stream holds doubles while the setting is a float. The temporary starts from the current
// value, so a read that leaves it untouched keeps the setting.
void ReadDoubleAsFloat(CZorIStream& s, float& v) {
    double d = v;
    s.ReadDouble(&d);
    v = static_cast<float>(d);
}

} // namespace

// ---- output ----

CCountingOutput::CCountingOutput() {
    Reset();
}

// Puts back the defaults as well as dropping the data of a run, unlike Clear, which leaves mode,
// count and the taught limits as they are.
void CCountingOutput::Reset() {
    mode = 1;
    count = 0;
    taughtMin = 5.0;
    taughtMax = 1000.0;
    limitsUpdated = 0;
    arc = 0;
    pixelPositions.clear();
    worldPoses.Release();
    itemScores.clear();
    scores.Release();
    gradient.Release();
    indices.clear();
    features.clear();
    profile.Clear();
    colourProfile.Clear();
    ResetThreshold();
}

// The count survives this call although the arrays behind it are emptied, which is why GetResult
// tests the array sizes as well as the count.
void CCountingOutput::Clear() {
    pixelPositions.clear();
    worldPoses.Release();
    itemScores.clear();
    scores.Release();
    gradient.Release();
    indices.clear();
    features.clear();
    profile.Clear();
    colourProfile.Clear();
    CThresholdingSensorOutput::Clear();
}

int CCountingOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    s.WriteUShort(mode);
    s.WriteInt(m_statistics.minimum);
    s.WriteInt(m_statistics.maximum);
    s.WriteInt(m_statistics.range);
    s.WriteInt(m_thresholdLevel);
    s.WriteInt(count);
    // The size limits follow only in mode 3, so a reader has to take the mode from the start of
    // the record to know its length.
    if (mode == 3) {
        s.WriteDouble(taughtMin);
        s.WriteDouble(taughtMax);
        s.WriteBool(limitsUpdated != 0);
    }
    return 0;
}

bool CCountingOutput::GetResult(CResultValue& v, int id, int index) {
    // An index with bit 15 set selects the first item: -1 has that bit set and so reads item 0, as
    // does 32768.
    if (index & 0x8000)
        index = 0;
    const bool inRange = index >= 0 && index < count;
    switch (id) {
    case 0:
        return false;
    case 16:
        v.number.i32 = m_statistics.minimum;
        return true;
    case 17:
        v.number.i32 = m_statistics.maximum;
        return true;
    case 20:
        // Contrast as a percentage of the full grey range: a range of 51 gives 5100 / 255.0 =
        // 20.0. The double divisor keeps the fraction.
        v.number.d = m_statistics.range * 100 / 255.0;
        return true;
    case 21:
        v.number.i32 = m_thresholdLevel;
        return true;
    case 32:
        v.number.i32 = count;
        return true;
    case 70:
        if (!inRange || index >= static_cast<int>(itemScores.size())) {
            v.number.f = 0.0f;
            return false;
        }
        v.number.f = itemScores[index];
        return true;
    case 113:
        // Angle of the frame's direction in degrees, from -180 to 180; a direction of (0, 1) gives
        // 90.
        v.number.d = std::atan2(double(m_frame.direction.y), double(m_frame.direction.x)) * kDegreesPerRadian;
        return true;
    case 1791:
    case 1792:
        if (!inRange || index >= worldPoses.GetSize()) {
            v.number.d = 0.0;
            return false;
        }
        v.number.d = id == 1791 ? worldPoses[index].origin.x : worldPoses[index].origin.y;
        return true;
    case 1911:
        if (!inRange || index >= static_cast<int>(features.size())) {
            v.number.f = 0.0f;
            return false;
        }
        v.number.f = features[index].size;
        return true;
    case 1932:
        // Hands out a pointer to the output's own array, not a copy, so it is good only while this
        // output lives and its poses are not released or refilled.
        v.number.i32 = worldPoses.GetSize();
        v.data = &worldPoses;
        return true;
    default:
        return CThresholdingSensorOutput::GetResult(v, id, index);
    }
}

// ---- sensor ----

CCountingLineSensor::CCountingLineSensor(CSensorModule* module) : CSensor(module) {
    // The contrast check and the grey results read the profile's range.
    m_threshold.SetFlags(2);
    m_threshold.SetDefaultType(1);
}

CSensorOutput* CCountingLineSensor::CreateOutput() {
    auto* out = new (std::nothrow) CCountingOutput;
    // Inspect uses the threshold manager without testing it, so an output that lacks a valid one
    // is deleted here and reported as null, just like a failed allocation.
    if (out && (!out->HasThresholdMgr() || !out->GetThresholdMgr()->IsValid())) {
        delete out;
        return nullptr;
    }
    return out;
}

int CCountingLineSensor::ReadModeRecord(CZorIStream& s) {
    uint16_t newMode = mode;
    s.ReadChar(reinterpret_cast<char*>(&teachInputBit));
    s.ReadUShort(&newMode);
    // A mode outside 1 to 3 is ignored, and the rest of the record is then read in the layout of
    // the mode already set.
    if (newMode >= 1 && newMode <= 3)
        mode = newMode;
    // Checked before the switch so that a broken stream does not go on to change the settings of
    // the mode; the fields read above may already have changed.
    if (s.HasFailed())
        return SENSOR_ERR_STREAM;
    switch (mode) {
    case 1:
        s.ReadUCharInRange(&edgePolarity, 0, 2);
        if (!GetRegion())
            return SENSOR_ERR_STREAM;
        s.ReadUShort(&edgeWidth);
        break;
    case 2: {
        const uint16_t oldMethod = correlationMethod;
        s.ReadUShort(&correlationMethod);
        s.ReadUShortInRange(&minScore, 0, 100);
        s.ReadUShort(&extraSpacing);
        // Read through a temporary so that the setting ends up as a plain 0 or 1 whatever non-zero
        // byte arrives.
        uint8_t colour = colourMatching;
        s.ReadUChar(&colour);
        colourMatching = colour != 0;
        if (correlationMethod != oldMethod) {
            // A new method keeps the taught template.
            CSmoothLine kept;
            // The samples are copied aside before Init sets the pattern up for the new method, and
            // put back after it. PrepareTemplate, needed for method 0 only, works on the restored
            // samples and so has to come last.
            kept.Assign(pattern.GreyTemplate());
            pattern.Init(static_cast<int16_t>(correlationMethod));
            pattern.GreyTemplate().Assign(kept);
            if (correlationMethod == 0)
                pattern.PrepareTemplate();
        }
        break;
    }
    default: {
        uint8_t next = teachOnNextRun;
        s.ReadUChar(&featureKind);
        s.ReadDouble(&minSize);
        s.ReadDouble(&maxSize);
        s.ReadDouble(&maxGap);
        s.ReadUChar(&next);
        teachOnNextRun = next != 0;
        break;
    }
    }
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

// Field order and widths mirror ReadModeRecord for each mode; a change to one has to be made in
// the other, or every later field shifts.
int CCountingLineSensor::WriteModeRecord(CZorOStream& s) {
    s.WriteChar(teachInputBit);
    s.WriteUShort(mode);
    switch (mode) {
    case 1:
        s.WriteUChar(edgePolarity);
        if (!GetRegion())
            return SENSOR_ERR_STREAM;
        s.WriteUShort(edgeWidth);
        break;
    case 2:
        s.WriteUShort(correlationMethod);
        s.WriteUShort(minScore);
        s.WriteUShort(extraSpacing);
        s.WriteBool(colourMatching != 0);
        break;
    default:
        s.WriteUChar(featureKind);
        s.WriteDouble(minSize);
        s.WriteDouble(maxSize);
        s.WriteDouble(maxGap);
        s.WriteBool(teachOnNextRun != 0);
        break;
    }
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CCountingLineSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case 0:
        if (const int r = CSensor::Load(s, 0); r != 0)
            return r;
        ReadDoubleAsFloat(s, templateStart);
        ReadDoubleAsFloat(s, templateEnd);
        break;
    case 2:
        return ReadModeRecord(s);
    case 3:
        s.ReadInt(&minContrast);
        s.ReadShort(&minCount);
        s.ReadShort(&maxCount);
        break;
    case 10: {
        // Outside mode 2 nothing is read and the call succeeds. That matches Save, which writes
        // nothing for this tag in the other modes, so the stream stays in step.
        if (mode != 2)
            return 0;
        if (const int r = ReadPatternRecord(s, pattern, correlationMethod); r != 0)
            return r;
        break;
    }
    // A command rather than a record: it takes no data from the stream and only raises the reteach
    // flag.
    case 45:
        reteach = 1;
        return 0;
    default:
        return CSensor::Load(s, tag);
    }
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CCountingLineSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 0:
        if (const int r = CSensor::Save(s, 0); r != 0)
            return r;
        // Both are float settings written as doubles, the form ReadDoubleAsFloat expects in Load.
        s.WriteDouble(templateStart);
        s.WriteDouble(templateEnd);
        break;
    case 2:
        return WriteModeRecord(s);
    case 3:
        s.WriteInt(minContrast);
        s.WriteShort(minCount);
        s.WriteShort(maxCount);
        break;
    case 10:
        if (mode == 2)
            WritePatternRecord(s, pattern);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CCountingLineSensor::LoadAll(CZorIStream& s) {
    if (const int r = CSensor::LoadAll(s); r != 0)
        return r;
    // A region the tool cannot read fails the load; the own records' results are not reported,
    // but a stream that failed on them is.
    if (const int r = Load(s, 0); r != 0)
        return r;
    // Has to come before record 10, whose reading depends on the mode and the correlation method
    // set here.
    Load(s, 2);
    limitsUpdated = 1;
    // Record 2 may just have set this flag in mode 3; clearing it afterwards keeps a full load
    // from starting a teach on the next run.
    teachOnNextRun = 0;
    Load(s, 3);
    Load(s, 10);
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CCountingLineSensor::SaveAll(CZorOStream& s) {
    CSensor::SaveAll(s);
    // The same tag order as LoadAll. The records are read back by position, so the order is part
    // of the format.
    for (int tag : {0, 2, 3, 10})
        Save(s, tag);
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CCountingLineSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    // The template goes out as a message of its own ahead of the other records, and is left out
    // when it is empty or while teaching is set.
    if (mode == 2 && pattern.GreyTemplate().GetSize() > 0 && !teaching.load()) {
        const uint8_t tag = 10;
        if (const int r = SendTags(session, &tag, 1); r != 0)
            return r;
    }
    const uint8_t tags[] = {0, 2, 3};
    return SendTags(session, tags, 3);
}

void CCountingLineSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    // Without a region only the base results are listed.
    if (!GetRegion())
        return;
    if (mode == 1)
        list.AddTable(kEdgeResults, 3);
    else if (mode == 2)
        list.AddTable(kPatternResults, 3);
    else
        list.AddTable(kFeatureResults, 3);
    list.AddTable(kCommonResults, 3);
}

int CCountingLineSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CCountingLineSensor::Inspect");
    // The destructor adds the sample, so each return path below is timed. It counts the thread's
    // run time, not elapsed time. The statistic must stay a static local, since a local struct
    // cannot use an automatic variable of its function.
    struct Timing {
        uint64_t started = KSGetThreadRunTime();
        ~Timing() { AddTimingSample(statistic, static_cast<int32_t>(KSGetThreadRunTime() - started)); }
    } timing;

    auto* out = static_cast<CCountingOutput*>(base);
    if (!out || !ctx.imageManager || !ctx.imageManager->GetCurrentImage())
        return -78;
    out->mode = mode;
    const CZORImage* image = ctx.imageManager->GetCurrentImage();
    if (!image->IsColor() || mode != 2)
        colourMatching = 0;
    const CShapeOPPpoints* shape = ctx.pixelRegion.get();
    const CPolymorph* region = GetRegion();
    if (!shape || !region)
        return -78;
    const int width = RegionProfileWidth(*region);
    const CSampleImage view = MakeSampleImage(*image);
    bool closed = false;
    switch (shape->GetType()) {
    case kShapeLine: {
        const auto& seg = static_cast<const CShapeOPPpointsLS&>(*shape);
        out->arc = 0;
        if (colourMatching)
            out->colourProfile.SampleSegmentColor(seg, view, width);
        out->profile.SampleSegment(seg, view, width);
        break;
    }
    case kShapeArc: {
        const auto& arc = static_cast<const CShapeOPPpointsEA&>(*shape);
        out->arc = 1;
        // The ends are compared per axis with a small tolerance, as computed float coordinates
        // seldom match exactly. The result is passed to the counting routines, which have to know
        // whether the path closes on itself.
        closed = std::fabs(arc.start.x - arc.end.x) <= 0.0001f && std::fabs(arc.start.y - arc.end.y) <= 0.0001f;
        if (mode == 2) {
            if (colourMatching) {
                out->colourProfile.SampleArc(arc, view, width, out->m_deadlines[0], 0.0f, 1.0f, true);
                // Sampling an arc can take long, so the deadline is tested between the colour pass
                // and the grey pass instead of only after both.
                if (Expired(*out))
                    return -70;
            }
            out->profile.SampleArc(arc, view, width, out->m_deadlines[0], 0.0f, 1.0f, false);
        } else {
            // Applies to edge and feature counting only. A closed arc is exempt, since its ends
            // coincide whatever its size.
            if (!closed && arc.IsTinyArc())
                return -75;
            if (!out->profile.SampleArcChain(arc, view, width))
                return -76;
        }
        break;
    }
    case kShapePointList: {
        const auto& path = static_cast<const CShapeOPPpointsPL&>(*shape);
        out->arc = 0;
        out->profile.SamplePolyline(path, view, width, out->m_deadlines[0]);
        // Comparing first and last needs two points; a shorter path counts as open.
        if (path.count >= 2) {
            const CShapePoint& a = path.points[0];
            const CShapePoint& b = path.points[path.count - 1];
            closed = std::fabs(a.x - b.x) <= 0.0001f && std::fabs(a.y - b.y) <= 0.0001f;
        }
        break;
    }
    default:
        return -78;
    }
    // The arc and polyline samplers are handed the deadline but their outcome is not looked at
    // there, so expiry is caught here before a threshold is computed from the profile.
    if (Expired(*out))
        return -70;
    if (out->GetThresholdMgr()->ComputeThresholdOverProfile(*ctx.imageManager, out->profile) != 0)
        return -78;
    // Refreshes the statistics whose range the contrast check reads next, so it cannot move below
    // that check.
    out->UpdateStatistics();

    // Contrast in hundredths of a percent, with 127 added to round to the nearest: a range of 51
    // gives 510127 / 255 = 2000, or 20.00 %. A limit of 2000 passes and 2001 does not; -1 turns
    // the check off.
    if (minContrast != -1 && (out->m_statistics.range * 10000 + 127) / 255 < minContrast) {
        // Too little contrast counts as nothing found, not as an error of its own: the run fails
        // with -2 if at least one item is required and passes otherwise. The counting routines are
        // skipped.
        out->count = 0;
        return minCount > 0 ? -2 : 0;
    }
    int r;
    if (mode == 1)
        r = CountEdges(ctx, *out, closed);
    else if (mode == 2)
        r = CountPatterns(ctx, *out, closed);
    else if (mode == 3)
        r = CountFeatures(ctx, *out, closed);
    else
        r = -78;
    if (r != 0)
        return r;

    // World poses; directions from the region: outward from an arc's centre, else along it.
    if (!out->worldPoses.SetSize(out->count, true))
        return -64;
    CShapeOffset regionWorld;
    if (ctx.transform)
        ctx.transform->PixelToWorldPose(shape->GetPose(), regionWorld);
    // Bounded by both the count and the stored positions, so a count larger than the list cannot
    // read past its end.
    for (int i = 0; i < out->count && i < static_cast<int>(out->pixelPositions.size()); ++i) {
        CShapeOffset& pose = out->worldPoses[i];
        // Without a calibration transform the pixel position is reported unchanged as the world
        // position.
        if (ctx.transform)
            ctx.transform->PixelToWorldPoint(out->pixelPositions[i], pose.origin);
        else
            pose.origin = out->pixelPositions[i];
        // On an arc the unit vector points from the centre to the item: centre (10, 10) and item
        // (13, 14) give (0.6, 0.8). On other paths each item takes the region's own direction.
        pose.direction = out->arc ? pose.origin.Difference(regionWorld.origin).Normalized()
                                  : regionWorld.direction;
    }
    // A negative limit is switched off. The limits are tested after the poses are filled, so the
    // positions can still be read when the count fails. With a minimum of 3, a count of 2 returns
    // -2; exceeding the maximum returns -3.
    if (minCount >= 0 && out->count < minCount)
        return -2;
    if (maxCount >= 0 && out->count > maxCount)
        return -3;
    return 0;
}

int CCountingLineSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* out = static_cast<CCountingOutput*>(base);
    CImageDraw* draw = ctx.imageManager;
    if (!out || !draw)
        return 0;
    const uint8_t red = GetDrawColors().Red, green = GetDrawColors().Green;
    const int t = out->m_thresholdLevel;
    const int n = out->profile.GetSampleCount();
    // Wraps the index into the profile, because an item on a closed path may run past the last
    // sample or start before the first. With 100 samples, 105 becomes 5 and -3 becomes 97; the
    // second modulo handles the negative case. An empty profile draws nothing.
    const auto cross = [&](int index, uint8_t colour) {
        if (n <= 0)
            return;
        CPackedPoint p;
        out->profile.GetSamplePoint(((index % n) + n) % n, p);
        draw->DrawCrossAt(p, 10, 0, colour);
    };
    if (mode == 1) {
        const bool gradient = UsesGradient();
        if (!gradient)
            out->profile.MarkSamplesByLevel(t, *draw);
        else if (out->gradient.GetSize() > 0)
            out->profile.MarkStrongSamples(t, *draw, out->gradient);
        for (int k : out->indices) {
            // A single polarity has a fixed colour, green for 1 and red for 2. For 0 the colour is
            // worked out per edge below.
            uint8_t colour = edgePolarity == 1 ? green : red;
            if (edgePolarity == 0 && n > 0) {
                const int i = ((k % n) + n) % n;
                // Green marks a rising edge: the gradient is not negative there or, without
                // gradients, the sample has reached the threshold. An index beyond the gradient
                // array is drawn red.
                const bool rising = gradient ? (i < out->gradient.GetSize() && out->gradient[i] >= 0)
                                             : out->profile[i] >= t;
                colour = rising ? green : red;
            }
            cross(k, colour);
        }
    } else if (mode == 2) {
        for (int i = 0; i < out->scores.GetSize() && i < n; ++i) {
            CPackedPoint p;
            out->profile.GetSamplePoint(i, p);
            // Scores are scaled from 30000 to a pixel value of 255, with negative ones drawn as 0;
            // a score of 15000 gives 127.
            draw->SetPixelPacked(p, static_cast<uint8_t>(std::max(0, int(out->scores[i])) * 255 / 30000));
        }
        for (int k : out->indices) {
            cross(k, red);
            // The last sample the template covers: a match at 40 with 20 template samples ends at
            // 59. The sum can pass the end of the profile, which the wrap in cross takes care of.
            cross(k + pattern.GreyTemplate().GetSize() - 1, green);
        }
    } else {
        out->profile.MarkSamplesByLevel(t, *draw);
        for (const CCountingFeature& f : out->features) {
            cross(f.first, red);
            cross(f.last, green);
        }
    }
    // Uses the shape stored with the output, not the sensor's current region, so the width mark
    // belongs to the run being drawn. If there is no shape, or it is of another type, the call
    // returns -78 after the marks above are drawn.
    const CShapeOPPpoints* shape = out->m_regionShape.GetShape();
    const int kind = shape ? shape->GetType() : 0;
    if (kind == kShapeLine)
        out->profile.DrawWidthMarkOnSegment(static_cast<const CShapeOPPpointsLS&>(*shape), *draw);
    else if (kind == kShapeArc)
        out->profile.DrawWidthMarkOnArc(static_cast<const CShapeOPPpointsEA&>(*shape), *draw);
    else if (kind == kShapePointList)
        out->profile.DrawWidthMarkOnPath(static_cast<const CShapeOPPpointsPL&>(*shape), *draw);
    else
        return -78;
    return 0;
}

void RegisterCountingLineSensorModule() {
    // Built on the first call; the static makes further calls do nothing.
    static CCountingLineSensorModule module;
}

// The taught size limits as three records of their own (header, values, trailer).
int CCountingLineSensor::SendSizeLimits(const PlotSeries& series) {
    CMsgStream* out = series.stream;
    if (!out || !series.port)
        return SENSOR_ERR_STREAM;
    constexpr int kTimeoutMs = 2000;
    MsgStreamReset(out);
    StreamWriteUChar(out, PLOT_RECORD_HEADER);
    StreamWriteInt(out, series.slot);
    StreamWriteShort(out, series.productHandle);
    StreamWriteShort(out, series.sensorId);
    StreamWriteInt(out, series.selector);
    StreamWriteChar(out, 17);
    int r = MsgStreamSendAsync(out, series.port, kTimeoutMs);
    StreamWriteUChar(out, PLOT_RECORD_DATA);
    StreamWriteNibble(out, 0);
    // Tells the receiver whether the limits are new. LoadAll raises the flag, and it returns to 0
    // after the trailer has been handed over.
    StreamWriteUChar(out, limitsUpdated);
    StreamWriteDouble(out, minSize);
    StreamWriteDouble(out, maxSize);
    // The smallest result is kept, so a negative code from an earlier record is not hidden by a
    // later success: 0, -5, 0 ends as -5. The remaining records are sent even after a failure.
    r = std::min(r, MsgStreamSendAsync(out, series.port, kTimeoutMs));
    StreamWriteUChar(out, PLOT_RECORD_TRAILER);
    // A negative slot means there is no stored image to look up, and -1 is sent as its id.
    StreamWriteInt(out, series.slot >= 0 ? GetImageSlotImageId(series.slot) : -1);
    StreamWriteShort(out, series.productHandle);
    StreamWriteShort(out, series.sensorId);
    StreamWriteChar(out, 17);
    r = std::min(r, MsgStreamSendAsync(out, series.port, kTimeoutMs));
    limitsUpdated = 0;
    return r < 0 ? int(SENSOR_ERR_STREAM) : 0;
}

int CCountingLineSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session,
                                  CPort* port) {
    auto* out = static_cast<CCountingOutput*>(base);
    // Without samples there is nothing to plot, which counts as success.
    if (!out || !image || out->profile.GetSize() == 0)
        return 0;
    PlotSeries series = ToolPlotSeries(*this, *image, *out, session, port);
    switch (kind) {
    case 0:
        return SendProfileBytes(series, *out, out->profile);
    case 1:
        return SendProfileHistogram(series, *out, out->profile);
    case 2: {
        // Worked out again from the profile with the current edge width, so this plot does not
        // depend on the run having filled the output's own gradient.
        CZorArray<int16_t> gradient;
        if (!BuildGradientProfile(out->profile, gradient, edgeWidth))
            return SENSOR_ERR_MEMORY;
        return SendProfileGradient(series, *out, gradient);
    }
    case 7:
        return SendProfileScores(series, out->scores, minScore);
    case 17:
        return SendSizeLimits(series);
    case 23:
        // Success with nothing sent: colour matching is off, or the colour profile holds fewer
        // than 3 entries.
        if (!colourMatching || out->colourProfile.GetSize() < 3)
            return 0;
        return SendColourProfile(series, out->colourProfile);
    case 24: {
        if (!series.stream || !series.port)
            return SENSOR_ERR_STREAM;
        CZorArray<PlotPoint> points;
        const int n = static_cast<int>(out->features.size());
        // With no features the array stays empty and the profile is still sent, with zero points.
        if (n > 0 && !points.SetSize(n, false))
            return SENSOR_ERR_MEMORY;
        for (int i = 0; i < n; ++i)
            points[i] = PlotPoint{out->features[size_t(i)].first, out->features[size_t(i)].last,
                                  out->features[size_t(i)].size};
        // Sets up the axis in the series, so it has to precede the send.
        SetProfileAxis(series, *out);
        return SendBlobSeries(series, out->profile.GetData(), out->profile.GetSize(), points.GetData(), n) < 0
                   ? int(SENSOR_ERR_STREAM)
                   : 0;
    }
    default:
        return SENSOR_ERR_INVALID;
    }
}
