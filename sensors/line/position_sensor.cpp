/*
 * Samples a profile along a segment or arc, finds an edge, an edge pair or a taught section in it,
 * and turns the position into a distance or angle that is checked against limits. The sensor holds
 * the settings and the output holds one run's data: CreateOutput makes the output, Inspect fills
 * it, and DrawResults, SendData and GetResult take their data from it afterwards. Settings travel
 * as tagged records, so Load and Save must agree on the layout of each tag. The caliper sensor
 * reuses this path and differs in its constructor settings and its result list.
 */
#include "sensors/line/position_sensor.h"
#include "sensors/sensor_modules.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/profile/sample_image.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/map_point_to_world.h"
#include "sensors/common/profile_plot.h"
#include "sensors/line/line_pattern.h"

#include <cmath>

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// Record order for files, walked alike by LoadAll and SaveAll so that the two stay in step. Tag 2
// has to come before 10: it sets mode and correlationMethod, and Load reads the pattern only when
// mode is 2.
const uint8_t kFileTags[] = {0, 2, 3, 4, 10};
// Leaves out the pattern, tag 10, because SendParams sends it on its own and under conditions.
const uint8_t kSendTags[] = {0, 2, 3, 4};

const CResultDesc kArcResults[] = {{"Angle", "D", 113, -1, -1}, {"Line", "L$Line;", 1750, -1, -1}};
const CResultDesc kSegmentResults[] = {
    {"Offset", "D", 112, -1, -1}, {"OutputScaleRatio", "F", 1921, -1, -1}, {"Point", "L$CShapePoint;", 1720, -1, -1}};
const CResultDesc kMatchResults[] = {
    {"MatchPoint", "L$CShapePoint;", 1730, -1, -1}, {"MatchPoint.X", "D", 1731, -1, -1},
    {"MatchPoint.Y", "D", 1732, -1, -1},           {"MatchPointInImage", "L$CShapePoint;", 1740, -1, -1},
    {"MatchPointInImage.X", "D", 1741, -1, -1},    {"MatchPointInImage.Y", "D", 1742, -1, -1},
    {"MatchScore", "I", 70, -1, -1},
};
// Same ids as kMatchResults under other names, so one case in GetResult serves both.
// DescribeResults adds one table or the other, not both.
const CResultDesc kEdgeResults[] = {
    {"EdgePoint", "L$CShapePoint;", 1730, -1, -1}, {"EdgePoint.X", "D", 1731, -1, -1},
    {"EdgePoint.Y", "D", 1732, -1, -1},           {"EdgePointInImage", "L$CShapePoint;", 1740, -1, -1},
    {"EdgePointInImage.X", "D", 1741, -1, -1},    {"EdgePointInImage.Y", "D", 1742, -1, -1},
};
const CResultDesc kCommonResults[] = {
    {"Contrast", "D", 20, -1, -1}, {"Frame", "L$Frame;", 1700, -1, -1}, {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1}, {"Frame.Y", "D", 1702, -1, -1},
};
const CResultDesc kCaliperResults[] = {
    {"Contrast", "D", 20, -1, -1}, {"Distance", "D", 112, -1, -1}, {"OutputScaleRatio", "F", 1921, -1, -1},
    {"Point", "L$CShapePoint;", 1720, -1, -1}};

class CPositionSensorModule : public CSensorModule {
public:
    CPositionSensorModule() : CSensorModule(CPositionSensor::kType, 1, "Position Line", 0) {}
    // With nothrow a failed allocation gives a null pointer, which the caller has to test.
    CSensor* CreateSensor() override { return new (std::nothrow) CPositionSensor(this); }
};
class CLineCaliperSensorModule : public CSensorModule {
public:
    CLineCaliperSensorModule() : CSensorModule(CLineCaliperSensor::kType, 1, "Caliper Line", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CLineCaliperSensor(this); }
};

// A new correlation method keeps the taught section.
void SetCorrelationMethod(CLineCorrelationAlgorithm& pattern, uint16_t method) {
    // The taught grey values are copied out before Init and put back after it, so they survive
    // whatever Init does to the template. PrepareTemplate comes last because it has to work on the
    // restored values.
    CSmoothLine kept;
    kept.Assign(pattern.GreyTemplate());
    pattern.Init(static_cast<int16_t>(method));
    pattern.GreyTemplate().Assign(kept);
    if (method == 0)
        pattern.PrepareTemplate();
}

bool Expired(const CSensorOutput& out) {
    // An output without a first deadline has no time limit; the null test gives false for it.
    return out.m_deadlines[0] && out.m_deadlines[0]->IsExpired();
}

// The stream holds doubles while the members are floats. Starting d from v means that a read which
// leaves d alone leaves the member unchanged too, as float to double and back is exact.
void ReadDoubleAsFloat(CZorIStream& s, float& v) {
    double d = v;
    s.ReadDouble(&d);
    v = static_cast<float>(d);
}

} // namespace

// ---- output ----

CPositionOutput::CPositionOutput() {
    // Inside a constructor a virtual call stops at the class being built, so the Reset below runs
    // even for an object of a derived class.
    Reset();
    m_frameValid = 1;
    m_scaleAPresent = 1;
    m_scaleBPresent = 1;
}

// Puts results back to their start values and drops the buffers. The caliper flag is left alone,
// because CreateOutput sets it once for the life of the output. Edge indexes return to 0, which
// DrawResults treats as no edge, since it skips indexes below 1.
void CPositionOutput::Reset() {
    worldPoint.SetZero();
    imagePoint.SetZero();
    firstPoint.SetZero();
    secondPoint.SetZero();
    score = 0;
    foundIndex = 0;
    measurement = 0;
    firstEdge = secondEdge = 0;
    mode = 1;
    scores.Release();
    gradient.Release();
    profile.Clear();
    colourProfile.Clear();
    ResetThreshold();
}

// Drops the buffers but, unlike Reset, keeps points, score and measurement readable.
void CPositionOutput::Clear() {
    scores.Release();
    gradient.Release();
    profile.Clear();
    colourProfile.Clear();
    CThresholdingSensorOutput::Clear();
}

int CPositionOutput::Save(CZorOStream& s) {
    // Goes straight to CSensorOutput, so the statistics and the threshold level have to be written
    // below.
    CSensorOutput::Save(s);
    s.WriteUShort(mode);
    s.WriteInt(m_statistics.minimum);
    s.WriteInt(m_statistics.maximum);
    s.WriteInt(m_statistics.range);
    s.WriteInt(m_thresholdLevel);
    worldPoint.Write(s);
    imagePoint.Write(s);
    s.WriteDouble(measurement);
    // The length of the record varies: the two points follow for a caliper and the score follows
    // in mode 2. Mode is in the record but the caliper flag is not, so a reader has to know the
    // sensor type.
    if (caliper) {
        firstPoint.Write(s);
        secondPoint.Write(s);
    }
    if (mode == 2)
        s.WriteFloat(score);
    return 0;
}

// Pointers handed out here point into this output, so they last only as long as it does and their
// contents change with the next run. Ids without a case, such as 1700, go on to the base class.
bool CPositionOutput::GetResult(CResultValue& v, int id, int index) {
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
        // Grey range as a percentage of 255: a range of 51 gives 20.0.
        v.number.d = m_statistics.range * 100 / 255.0;
        return true;
    case 21:
        v.number.i32 = m_thresholdLevel;
        return true;
    case 70:
        // Rounds a 0 to 1 score to whole percent: 0.876 becomes 88.1 with the half added and is
        // cut to 88.
        v.number.i32 = static_cast<int32_t>(score * 100 + 0.5);
        return true;
    // Both ids read one field; the region's shape decides whether Inspect put a distance or an
    // angle there.
    case 112:
    case 113:
        v.number.d = measurement;
        return true;
    case 1730:
        v.data = &worldPoint;
        return true;
    case 1731:
        v.number.d = worldPoint.x;
        return true;
    case 1732:
        v.number.d = worldPoint.y;
        return true;
    case 1740:
        v.data = &imagePoint;
        return true;
    case 1741:
        v.number.d = imagePoint.x;
        return true;
    case 1742:
        v.number.d = imagePoint.y;
        return true;
    default:
        return CThresholdingSensorOutput::GetResult(v, id, index);
    }
}

// ---- sensors ----

CPositionSensor::CPositionSensor(CSensorModule* module) : CSensor(module) {
    m_threshold.SetFlags(2);
    m_threshold.SetDefaultType(1);
}

CLineCaliperSensor::CLineCaliperSensor(CSensorModule* module) : CPositionSensor(module) {
    caliper = 1;
    fromCentre = 0;
    // Replaces the default type 1 that the base constructor has just set. 32 is 0x20, the bit that
    // UsesGradient tests.
    m_threshold.SetDefaultType(32);
}

// The caller owns the returned output. One without a valid threshold manager is deleted here and
// null returned, which is why Inspect can use the manager without a test.
CSensorOutput* CPositionSensor::CreateOutput() {
    auto* out = new (std::nothrow) CPositionOutput;
    if (!out)
        return nullptr;
    out->caliper = caliper;
    if (!out->HasThresholdMgr() || !out->GetThresholdMgr()->IsValid()) {
        delete out;
        return nullptr;
    }
    return out;
}

// Reads tag 2, whose layout depends on the mode inside it and, for edges, on the region's kind.
// WriteModeRecord must make the same choices in the same order, and in mode 1 the region has to be
// set before this record is read.
int CPositionSensor::ReadModeRecord(CZorIStream& s) {
    uint16_t newMode = mode;
    s.ReadChar(reinterpret_cast<char*>(&teachInputBit));
    s.ReadUShort(&newMode);
    // An unknown mode is ignored: the old one stays, and the rest of the record is read by the old
    // mode's layout.
    if (newMode == 1 || newMode == 2)
        mode = newMode;
    if (s.HasFailed())
        return SENSOR_ERR_STREAM;
    if (mode == 1) {
        const CPolymorph* region = GetRegion();
        if (!region)
            return SENSOR_ERR_STREAM;
        s.ReadUCharInRange(&edgePolarity, 0, 2);
        if (region->GetKind() == 3 || region->GetKind() == 4)
            s.ReadUShort(&edgeNumber);
        s.ReadUShort(&edgeWidth);
    } else {
        const uint16_t oldMethod = correlationMethod;
        s.ReadUShort(&correlationMethod);
        s.ReadUShortInRange(&minScore, 0, 100);
        s.ReadUCharInRange(&matchSelection, 0, 2);
        uint8_t colour = colourPattern;
        s.ReadUChar(&colour);
        colourPattern = colour != 0;
        // The pattern is set up again only on a real change of method, not on each load of the
        // record.
        if (correlationMethod != oldMethod)
            SetCorrelationMethod(pattern, correlationMethod);
    }
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CPositionSensor::WriteModeRecord(CZorOStream& s) {
    s.WriteChar(teachInputBit);
    s.WriteUShort(mode);
    if (mode == 1) {
        // The region's kind decides whether edgeNumber is written, so without a region an edge
        // record ends here with an error.
        const CPolymorph* region = GetRegion();
        if (!region)
            return SENSOR_ERR_STREAM;
        s.WriteUChar(edgePolarity);
        if (region->GetKind() == 3 || region->GetKind() == 4)
            s.WriteUShort(edgeNumber);
        s.WriteUShort(edgeWidth);
    } else {
        s.WriteUShort(correlationMethod);
        s.WriteUShort(minScore);
        s.WriteUChar(matchSelection);
        s.WriteBool(colourPattern != 0);
    }
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

// Values go directly into the live sensor as they are read, so a failure part way through leaves
// earlier fields already changed.
int CPositionSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case 0: {
        // Tested before the base record is read, so it tells whether the sensor had a region until
        // now; one without starts with polarity 0.
        if (!GetRegion())
            edgePolarity = 0;
        if (const int r = CSensor::Load(s, 0); r != 0)
            return r;
        ReadDoubleAsFloat(s, patternStart);
        ReadDoubleAsFloat(s, patternEnd);
        break;
    }
    case 2:
        return ReadModeRecord(s);
    case 3:
        s.ReadInt(&minContrast);
        ReadDoubleAsFloat(s, minLimit);
        ReadDoubleAsFloat(s, maxLimit);
        break;
    case 4: {
        uint8_t v = fromCentre;
        s.ReadUChar(&v);
        fromCentre = v != 0;
        break;
    }
    case 10: {
        // Outside mode 2 nothing is read, which matches Save: it writes no pattern for this tag
        // then.
        if (mode != 2)
            return 0;
        if (const int r = ReadPatternRecord(s, pattern, correlationMethod); r != 0)
            return r;
        patternChanged = 1;
        break;
    }
    // Carries no data; the tag alone raises the request. It stands in neither kFileTags nor
    // kSendTags.
    case 45:
        teachRequest = 1;
        return 0;
    default:
        return CSensor::Load(s, tag);
    }
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CPositionSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 0:
        if (const int r = CSensor::Save(s, 0); r != 0)
            return r;
        s.WriteDouble(patternStart);
        s.WriteDouble(patternEnd);
        break;
    case 2:
        return WriteModeRecord(s);
    case 3:
        s.WriteInt(minContrast);
        s.WriteDouble(minLimit);
        s.WriteDouble(maxLimit);
        break;
    case 4:
        s.WriteUChar(fromCentre);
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

// Stops at the first error, because later records would no longer start where they are expected.
int CPositionSensor::LoadAll(CZorIStream& s) {
    if (const int r = CSensor::LoadAll(s); r != 0)
        return r;
    for (uint8_t tag : kFileTags)
        if (const int r = Load(s, tag); r != 0)
            return r;
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CPositionSensor::SaveAll(CZorOStream& s) {
    CSensor::SaveAll(s);
    for (uint8_t tag : kFileTags)
        Save(s, tag);
    return s.HasFailed() ? int(SENSOR_ERR_STREAM) : 0;
}

int CPositionSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    // The pattern goes out ahead of the other tags, and only in mode 2 with a taught section and
    // no teaching in progress. patternChanged falls to 0 only after the send has succeeded, so a
    // failed send leaves the mark standing.
    if (mode == 2 && pattern.GreyTemplate().GetSize() > 0 && !teaching.load()) {
        const uint8_t tag = 10;
        if (const int r = SendTags(session, &tag, 1); r != 0)
            return r;
        patternChanged = 0;
    }
    return SendTags(session, kSendTags, static_cast<int>(sizeof kSendTags));
}

// The list follows the current region and mode, so it is out of date once either changes. Region
// kind 4 offers Angle, other nonzero kinds offer Offset, and kind 0 or no region offers neither.
void CPositionSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    if (const CPolymorph* region = GetRegion(); region && region->GetKind() != 0) {
        if (region->GetKind() == 4)
            list.AddTable(kArcResults, static_cast<int>(std::size(kArcResults)));
        else
            list.AddTable(kSegmentResults, static_cast<int>(std::size(kSegmentResults)));
    }
    if (mode == 2)
        list.AddTable(kMatchResults, static_cast<int>(std::size(kMatchResults)));
    else
        list.AddTable(kEdgeResults, static_cast<int>(std::size(kEdgeResults)));
    list.AddTable(kCommonResults, static_cast<int>(std::size(kCommonResults)));
}

void CLineCaliperSensor::DescribeResults(CResultDescList& list) {
    // Calls CSensor and not CPositionSensor, so the edge, match and frame tables are left out for
    // a caliper.
    CSensor::DescribeResults(list);
    list.AddTable(kCaliperResults, static_cast<int>(std::size(kCaliperResults)));
}

// Works in a fixed order: sample, threshold, search, contrast, measurement, scale, limits. It
// returns 0 for a pass, -1 for low contrast and -2 or -3 for a broken limit; an early return
// leaves the later values of the output as they were.
int CPositionSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* out = static_cast<CPositionOutput*>(base);
    if (!out || !ctx.imageManager || !ctx.imageManager->GetCurrentImage())
        return SENSOR_ERR_STREAM;
    out->mode = mode;
    const CZORImage* image = ctx.imageManager->GetCurrentImage();
    // Clears the sensor's own setting, not a copy, so colour also stays off in later runs until
    // something sets it again. Below, a nonzero colourPattern therefore implies a colour image and
    // mode 2.
    if (!image->IsColor() || mode != 2)
        colourPattern = 0;
    const CShapeOPPpoints* shape = ctx.pixelRegion.get();
    const CPolymorph* region = GetRegion();
    if (!shape || !region)
        return SENSOR_ERR_STREAM;
    const int width = RegionProfileWidth(*region);
    const CSampleImage view = MakeSampleImage(*image);
    const int kind = shape->GetType();
    bool closed = false;
    if (kind == kShapeLine) {
        const auto& seg = static_cast<const CShapeOPPpointsLS&>(*shape);
        // Colour is sampled in addition to grey, since the threshold and the drawing work on the
        // grey profile.
        if (colourPattern)
            out->colourProfile.SampleSegmentColor(seg, view, width);
        out->profile.SampleSegment(seg, view, width);
    } else if (kind == kShapeArc) {
        const auto& arc = static_cast<const CShapeOPPpointsEA&>(*shape);
        // Pattern matching uses SampleArc, which is given the deadline. Edge searches use the
        // chain sampler, which is not, so time is checked again after both.
        if (mode == 2) {
            if (colourPattern) {
                out->colourProfile.SampleArc(arc, view, width, out->m_deadlines[0], 0.0f, 1.0f, true);
                if (Expired(*out))
                    return SENSOR_ERR_TIMEOUT;
            }
            out->profile.SampleArc(arc, view, width, out->m_deadlines[0], 0.0f, 1.0f, false);
        } else {
            if (arc.IsTinyArc())
                return -8;
            if (!out->profile.SampleArcChain(arc, view, width))
                return -76;
        }
        // A full turn ends where it starts; the tolerance of 1e-5 absorbs float rounding. Segments
        // stay open.
        closed = std::fabs(arc.start.x - arc.end.x) <= 1e-5f && std::fabs(arc.start.y - arc.end.y) <= 1e-5f;
    } else {
        return SENSOR_ERR_STREAM;
    }
    if (Expired(*out))
        return SENSOR_ERR_TIMEOUT;
    // Has to follow the sampling and precede the searches, because the threshold is computed from
    // this run's profile.
    if (out->GetThresholdMgr()->ComputeThresholdOverProfile(*ctx.imageManager, out->profile) != 0)
        return SENSOR_ERR_STREAM;
    out->UpdateStatistics();

    // A nonzero result of the search ends the run before contrast, measurement and limits are
    // looked at.
    int r;
    if (mode == 1)
        r = caliper ? InspectCaliper(ctx, *out, closed) : InspectEdge(ctx, *out, closed);
    else if (mode == 2)
        r = InspectPattern(ctx, *out, closed);
    else
        r = SENSOR_ERR_INVALID;
    if (r != 0)
        return r;
    if (!ctx.transform)
        return SENSOR_ERR_STREAM;
    const CTransform& t = *ctx.transform;

    // The frame in pixels; the run maps it to world.
    out->m_frameValid = 1;
    if (!caliper) {
        out->worldPoint = MapPointToWorld(t, out->imagePoint);
        if (kind == kShapeLine) {
            out->m_frame.origin = out->imagePoint;
        } else {
            // The region's pose origin (the arc's centre) stays; the frame looks at the point.
            out->m_frame.origin = shape->GetCenter();
            out->m_frame.direction = out->imagePoint.Difference(out->m_frame.origin).Normalized();
        }
    } else {
        out->m_frame.origin = out->imagePoint;
    }

    // Hundredths of a percent, with 127 added to round to nearest: range 39 gives 390127 / 255 =
    // 1529 and passes the default 1500, range 38 gives 1490 and fails. A negative minContrast
    // turns the test off.
    const int contrast = (out->m_statistics.range * 10000 + 127) / 255;
    if (minContrast >= 0 && contrast < minContrast)
        return -1;

    if (kind == kShapeArc) {
        const auto& arc = static_cast<const CShapeOPPpointsEA&>(*shape);
        CShapeOffset worldFrame;
        // Mapped into a local frame, as m_frame itself has to stay in pixels.
        t.PixelToWorldPose(out->m_frame, worldFrame);
        const CShapePoint o = worldFrame.origin;
        const CShapePoint s = MapPointToWorld(t, arc.start);
        CShapePoint p1;
        // Sample 1 lies just past the start, so its angle shows which way the arc runs once mapped
        // to world.
        out->profile.GetSampleShapePoint(1, p1);
        p1 = MapPointToWorld(t, p1);
        const double pi = 3.14159265358979323846;
        const double a0 = std::atan2(double(s.y - o.y), double(s.x - o.x));
        double h = std::atan2(double(worldFrame.direction.y), double(worldFrame.direction.x)) - a0;
        const double a1 = std::atan2(double(p1.y - o.y), double(p1.x - o.x)) - a0;
        // A difference of two atan2 values beyond pi has wrapped, and its sign is then reversed.
        // With the start at 179 degrees and sample 1 at -179, a1 is -358: not above 0 but below
        // -pi, so the sweep is positive.
        const bool sweepPositive = (a1 > 0) != (a1 > pi || a1 < -pi);
        // Gives the angle from the start in the arc's own direction. For a positive sweep with the
        // start at 170 degrees and the point at -170, h is -340; its sign disagrees with the
        // sweep, so the result is 360 - 340 = 20.
        if ((h > 0) != sweepPositive)
            h = 2 * pi - std::fabs(h);
        else if (h <= 0)
            h = std::fabs(h);
        out->measurement = static_cast<float>(h * kDegreesPerRadian);
    } else {
        // A single point is measured from the segment's first point, in world units. For a caliper
        // the distance must already be in measurement when InspectCaliper returns.
        if (!caliper) {
            const auto& seg = static_cast<const CShapeOPPpointsLS&>(*shape);
            out->measurement = MapPointToWorld(t, seg.point1).Distance(out->worldPoint);
        }
        // The scale is known size over measured size, taken before m_scaleA is applied: 10 over 40
        // gives 0.25. A measurement of 0 is passed over, which avoids dividing by zero and keeps
        // the stored scale.
        if (m_scaleCalibration.enabled) {
            out->m_scaleB = m_scaleCalibration.scale;
            if (m_scaleCalibration.continuous) {
                if (out->measurement != 0)
                    out->m_scaleB.value = m_scaleCalibration.knownSize / out->measurement;
            } else if (m_scaleCalibration.calibrateNow) {
                // The request is used up even if the measurement is 0. Its result is stored in the
                // sensor for later runs, while the continuous case changes just the output.
                m_scaleCalibration.calibrateNow = 0;
                if (out->measurement != 0) {
                    m_scaleCalibration.scale.value = m_scaleCalibration.knownSize / out->measurement;
                    out->m_scaleB = m_scaleCalibration.scale;
                }
            }
        }
        if (m_scaleSource.enabled) {
            // Set first as the fallback: in mode 2 it is replaced only if the other sensor's
            // result can be read.
            out->m_scaleA = m_scaleSource.factor;
            if (m_scaleSource.mode == 2) {
                CResultValue v;
                if (GetRefResultPacked(m_scaleSource.sourceId, 1920, v, -1, ctx.runKind) == 0 && v.data) {
                    const auto* named = static_cast<const CNamedValue*>(v.data);
                    out->m_scaleA = *named;
                    m_scaleSource.factor.unit = named->unit;
                }
            }
            // The limits below are compared with the scaled value.
            out->measurement *= out->m_scaleA.value;
        }
    }

    const float m = out->measurement;
    // A limit of -1 counts as off, while 0 is a real limit.
    const bool minOn = minLimit > -0.1f, maxOn = maxLimit > -0.1f;
    // Angles wrap, so a maximum below the minimum describes a range across 0: with 350 and 10,
    // both 355 and 5 pass and 180 returns -2.
    if (kind == kShapeArc && minOn && maxOn && maxLimit < minLimit) {
        if (maxLimit < m && m < minLimit)
            return -2;
    } else if (minOn && m < minLimit) {
        return -2;
    } else if (maxOn && m > maxLimit) {
        return -3;
    }
    return 0;
}

// Takes the run's data from the output but mode, polarity and pattern length from the sensor, so
// settings changed since the run alter the picture.
int CPositionSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* out = static_cast<CPositionOutput*>(base);
    CImageDraw* draw = ctx.imageManager;
    if (!out || !draw)
        return 0;
    const uint8_t red = GetDrawColors().Red, green = GetDrawColors().Green;
    const int t = out->m_thresholdLevel;
    const bool gradient = UsesGradient();
    const auto edgeMark = [&](int index, bool flag) {
        if (index < 1 || index >= out->profile.GetSampleCount())
            return;
        uint8_t colour;
        if (edgePolarity == 1)
            colour = green;
        else if (edgePolarity == 2)
            colour = red;
        else {
            // With polarity 0 the colour comes from the data: up means a gradient of at least 0,
            // or a sample at or above t. For the single edge flag is false, so up is drawn red and
            // down green.
            const bool up = gradient ? (index < out->gradient.GetSize() && out->gradient[index] >= 0)
                                     : out->profile[index] >= t;
            colour = up == flag ? green : red;
        }
        CPackedPoint p;
        out->profile.GetSamplePoint(index, p);
        draw->DrawCrossAt(p, 10, 0, colour);
    };
    if (mode == 1) {
        if (!gradient)
            out->profile.MarkSamplesByLevel(t, *draw);
        else if (out->gradient.GetSize() > 0)
            out->profile.MarkStrongSamples(t, *draw, out->gradient);
        if (!gradient || out->gradient.GetSize() > 0) {
            if (caliper) {
                // The two flags are opposite, so edges of opposite direction share one colour.
                edgeMark(out->firstEdge, fromCentre != 0);
                edgeMark(out->secondEdge, fromCentre == 0);
            } else {
                edgeMark(out->foundIndex, false);
            }
        }
    } else if (mode == 2 && out->scores.GetSize() > 0 && out->m_status != -6) {
        const int n = out->profile.GetSampleCount();
        for (int i = 0; i < out->scores.GetSize() && i < n; ++i) {
            CPackedPoint p;
            out->profile.GetSamplePoint(i, p);
            // Maps scores of 0 to 30000 to grey 0 to 255, with negative ones as 0: 15000 gives
            // 127.
            const int v = std::max(0, int(out->scores[i])) * 255 / 30000;
            draw->SetPixelPacked(p, static_cast<uint8_t>(v));
        }
        CPackedPoint p;
        if (n > 0) {
            out->profile.GetSamplePoint(out->foundIndex % n, p);
            draw->DrawCrossAt(p, 10, 0, red);
            // The last sample of the match. The modulo carries it over the joint of a closed
            // profile: with 100 samples, start 95 and length 10, it is 104 % 100 = 4.
            out->profile.GetSamplePoint((out->foundIndex + pattern.GreyTemplate().GetSize() - 1) % n, p);
            draw->DrawCrossAt(p, 10, 0, green);
        }
    }
    const CShapeOPPpoints* shape = out->m_regionShape.GetShape();
    if (shape && shape->GetType() == kShapeLine)
        out->profile.DrawWidthMarkOnSegment(static_cast<const CShapeOPPpointsLS&>(*shape), *draw);
    else if (shape && shape->GetType() == kShapeArc)
        out->profile.DrawWidthMarkOnArc(static_cast<const CShapeOPPpointsEA&>(*shape), *draw);
    else
        return SENSOR_ERR_STREAM;
    return 0;
}

// The local static is built on the first call and lives until the program ends, so repeated calls
// create no second module.
void RegisterPositionLineSensorModule() {
    static CPositionSensorModule module;
}

void RegisterCaliperLineSensorModule() {
    static CLineCaliperSensorModule module;
}

int CPositionSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session,
                              CPort* port) {
    auto* out = static_cast<CPositionOutput*>(base);
    // Having no profile yet is not an error: nothing is sent and 0 is returned.
    if (!out || !image || out->profile.GetSize() == 0)
        return 0;
    const PlotSeries series = ToolPlotSeries(*this, *image, *out, session, port);
    switch (kind) {
    case 0:
        return SendProfileBytes(series, *out, out->profile);
    case 1:
        return SendProfileHistogram(series, *out, out->profile);
    case 2: {
        // Computed afresh into a local array, so this plot does not depend on out->gradient having
        // been filled by the run.
        CZorArray<int16_t> gradient;
        if (!ComputeGradient(out->profile, edgeWidth, gradient))
            return SENSOR_ERR_MEMORY;
        return SendProfileGradient(series, *out, gradient);
    }
    case 7:
        return SendProfileScores(series, out->scores, minScore);
    case 23:
        if (!colourPattern || out->colourProfile.GetSize() < 3)
            return 0;
        return SendColourProfile(series, out->colourProfile);
    default:
        return SENSOR_ERR_INVALID;
    }
}
