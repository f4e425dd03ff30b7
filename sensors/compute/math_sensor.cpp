/*
 * Combines two results of other tools, points, lines or frames, into a distance, an angle, a point
 * or a line. Inspect fetches both operands, computes in the space operand A is given in, and
 * stores the numbers together with a frame and drawing points converted to pixels. It also copies
 * the operation into the output, and saving and drawing go by that copy, so they fit the run they
 * belong to. DrawResults and DrawRoi choose whether and in which colour to draw, and share Draw
 * for the geometry.
 */
#include "sensors/compute/math_sensor.h"
#include "sensors/sensor_modules.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/compute/compute_common.h"

#include <cmath>
#include <new>

namespace {

using namespace compute;

class CCMathSensorModule95 : public CSensorModule {
public:
    CCMathSensorModule95() : CSensorModule(5, 1, "Math", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CMathSensor(this); }
};

constexpr uint8_t kParamTags[] = {1, 2};

const CResultDesc kDistanceResults[] = {
    {"Distance", "D", 112, -1, -1},
    {"OutputScaleRatio", "F", 1921, -1, -1},
};
const CResultDesc kVectorResults[] = {
    {"DistVector.X", "D", 1970, -1, -1},
    {"DistVector.Y", "D", 1971, -1, -1},
};
const CResultDesc kAngleResults[] = {
    {"Angle", "D", 1770, -1, -1},
};

// An operand as the operation sees it: a point, or a line through a point with a unit direction.
struct Operand {
    // When this is false the operations use the origin alone and ignore the direction.
    bool line = false;
    Vec origin;
    Vec direction{1, 0};
};

enum class Space { Pixel, World };

bool IsLineId(int id) {
    return id == 1750 || id == 1751;
}

bool IsPointId(int id) {
    return id == 1720 || id == 1721;
}

bool IsFrameId(int id) {
    return id == 214 || id == 1700 || id == 1710;
}

// 214 is a pose of the position tools' object list, which they keep in world units.
Space SpaceOf(int id) {
    return id == 214 || id == 1710 || id == 1721 || id == 1751 ? Space::World : Space::Pixel;
}

// -75 for an id the operation does not take, -66 when the result cannot be read.
int FetchOperand(CSensor& sensor, const CResultRef& ref, bool linesOnly, int runKind, Operand& out) {
    const int id = ref.resultId;
    // The id is tested before the sensor number, so an unsuitable id answers SENSOR_ERR_INVALID
    // even if no tool has been chosen yet.
    if (linesOnly ? !IsLineId(id) : !(IsLineId(id) || IsPointId(id) || IsFrameId(id)))
        return SENSOR_ERR_INVALID;
    // 0xFFFF marks a reference that is not set.
    if (ref.sensorId == 0xFFFF)
        return -66;
    CResultValue value;
    if (sensor.GetRefResult(ref, value, -1, runKind) != 0 || !value.data)
        return -66;
    // The id decides which type the data pointer is cast to: CShapePoint for point ids,
    // CShapeOffset for lines and frames. A new id must be put in the right group, or the cast
    // reads the wrong type.
    if (IsPointId(id)) {
        const auto& p = *static_cast<const CShapePoint*>(value.data);
        out.line = false;
        out.origin = {p.x, p.y};
        return 0;
    }
    const auto& pose = *static_cast<const CShapeOffset*>(value.data);
    // A frame is accepted as an operand but counts as a point at its origin.
    out.line = IsLineId(id);
    out.origin = {pose.origin.x, pose.origin.y};
    // Foot, DistanceToLine and Parallel depend on a direction of length 1.
    out.direction = Unit({pose.direction.x, pose.direction.y});
    return 0;
}

// The foot of p on the line.
Vec Foot(const Vec& p, const Operand& line) {
    // Projects p onto the direction: for the line through (0, 0) along (1, 0) and p = (3, 4), the
    // dot product is 3 and the foot is (3, 0).
    return line.origin + line.direction * Dot(p - line.origin, line.direction);
}

double DistanceToLine(const Vec& p, const Operand& line) {
    // With a unit direction the cross product is the distance itself: the same line and p = (3, 4)
    // give |3 * 0 - 4 * 1| = 4. The sign, which tells the side, is dropped.
    return std::fabs(Cross(p - line.origin, line.direction));
}

bool Parallel(const Operand& a, const Operand& b) {
    // Equal and opposite directions alike: the lines never meet.
    return std::fabs(Cross(b.direction, a.direction)) < 1e-6;
}

Vec Intersection(const Operand& a, const Operand& b) {
    // Divides by the cross product that Parallel tests, so callers must rule out parallel lines
    // first. For a through (0, 0) along (1, 0) and b through (4, -3) along (0, 1), t = -4 / -1 = 4
    // and the point is (4, 0).
    const double t = Cross(b.direction, b.origin - a.origin) / Cross(b.direction, a.direction);
    return a.origin + a.direction * t;
}

double ApplyAngleRange(double d, int range) {
    // Expects the -180 to 180 degrees of atan2, in radians, so one correction is enough. Range 0
    // folds to 0..90 (-120 gives 60), range 1 to 0..180 (-30 gives 150), range 2 to 0..360 (-30
    // gives 330) and range 3 to -90..90 (120 gives -60). Other values leave the angle as it is.
    switch (range) {
    case 0:
        d = std::fabs(d);
        return d > kPi / 2 ? kPi - d : d;
    case 1:
        return d < 0 ? d + kPi : d;
    case 2:
        return d < 0 ? d + 2 * kPi : d;
    case 3:
        if (d > kPi / 2)
            return d - kPi;
        return d < -kPi / 2 ? d + kPi : d;
    default:
        return d;
    }
}

int AngleLimits(double angle, float g, float f) {
    const float off = CMathSensor::kLimitOff;
    if (g == off && f == off)
        return 0;
    if (f == off)
        return angle < g ? -1 : 0;
    // A minimum of 20 and a maximum of 40 form a plain interval. With minimum 350 and maximum 10
    // the code goes on below: 5 passes, 100 lies nearer the maximum and gives -2, 300 lies nearer
    // the minimum and gives -1.
    if (f >= g) {
        if (angle < g)
            return -1;
        return angle > f ? -2 : 0;
    }
    // A range that wraps through zero: the gap between the maximum and the minimum fails.
    if (angle > f && angle < g)
        return angle < (f + g) / 2 ? -2 : -1;
    return 0;
}

} // namespace

// ---- output ----

int CMathSensor::CMathOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    // The operation goes first because it decides which fields follow; a reader needs it to know
    // the layout.
    s.WriteUChar(m_operation);
    switch (m_operation) {
    case OP_DISTANCE:
        s.WriteDouble(m_distance);
        s.WriteDouble(m_vectorX);
        s.WriteDouble(m_vectorY);
        // A distance between two lines has no frame, so the flag tells whether one follows. The
        // line operations below write their frame without a flag.
        s.WriteUChar(m_frameValid);
        if (m_frameValid)
            m_frame.Write(s);
        break;
    case OP_ANGLE:
        s.WriteDouble(m_angle);
        break;
    case OP_INTERSECTION:
    case OP_MIDPOINT:
        s.WriteDouble(m_x);
        s.WriteDouble(m_y);
        break;
    case OP_MIDDLE_LINE:
    case OP_PERPENDICULAR:
    case OP_LINE_THROUGH:
    case OP_LINE_THROUGH_2:
        m_frame.Write(s);
        break;
    default:
        break;
    }
    return 0;
}

bool CMathSensor::CMathOutput::GetResult(CResultValue& v, int resultId, int secondId) {
    // These numbers are answered whatever the operation was. Inspect zeroes them at the start of a
    // run, so one that the operation does not compute reads as 0.
    switch (resultId) {
    case 112:
        v.number.d = m_distance;
        return true;
    case 113:
    case 1770:
        v.number.d = m_angle;
        return true;
    case 1970:
        v.number.d = m_vectorX;
        return true;
    case 1971:
        v.number.d = m_vectorY;
        return true;
    default:
        // Other ids, such as those of the frame, go to the base, but only if the run had a real
        // operation.
        if (m_operation < OP_DISTANCE || m_operation > OP_LINE_THROUGH_2)
            return false;
        return CSensorOutput::GetResult(v, resultId, secondId);
    }
}

// ---- parameters ----

CSensorOutput* CMathSensor::CreateOutput() {
    return new (std::nothrow) CMathOutput;
}

int CMathSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case 1:
        s.ReadUChar(&m_operation);
        m_operandA.Load(s);
        m_operandB.Load(s);
        // The angle range is in the record only for the angle operation, so the operation has to
        // be read before it. For the others m_angleRange keeps its earlier value.
        if (m_operation == OP_ANGLE)
            s.ReadUChar(&m_angleRange);
        return s.HasFailed() ? int(SENSOR_ERR_INVALID) : 0;
    case 2:
        s.ReadFloat(&m_minimum);
        s.ReadFloat(&m_maximum);
        s.ReadUChar(&m_vectorMask);
        // The four limits are stored only when the mask has a bit set; Save uses the same
        // condition, and the two must change together.
        if (m_vectorMask != 0)
            for (float& limit : m_vectorLimits)
                s.ReadFloat(&limit);
        return s.HasFailed() ? int(SENSOR_ERR_INVALID) : 0;
    default:
        return CSensor::Load(s, tag);
    }
}

int CMathSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 1:
        s.WriteUChar(m_operation);
        m_operandA.Save(s);
        m_operandB.Save(s);
        if (m_operation == OP_ANGLE)
            s.WriteUChar(m_angleRange);
        return 0;
    case 2:
        s.WriteFloat(m_minimum);
        s.WriteFloat(m_maximum);
        s.WriteUChar(m_vectorMask);
        if (m_vectorMask != 0)
            for (float limit : m_vectorLimits)
                s.WriteFloat(limit);
        return 0;
    default:
        return CSensor::Save(s, tag);
    }
}

int CMathSensor::LoadAll(CZorIStream& s) {
    // Tag 0 falls through to the base in Load and Save. The list must equal the one in SaveAll,
    // since no tag byte in the record could reveal a different order.
    return LoadTagsAfterBase(*this, s, {0, 1, 2});
}

int CMathSensor::SaveAll(CZorOStream& s) {
    return SaveTagsAfterBase(*this, s, {0, 1, 2});
}

int CMathSensor::SendParams(TMState* session) {
    const int r = CSensor::SendParams(session);
    // sizeof gives the number of tags only because a tag is one byte.
    return r != 0 ? r : SendTags(session, kParamTags, static_cast<int>(sizeof kParamTags));
}

bool CMathSensor::CollectReferences(CSensorIdList& list) {
    bool ok = CSensor::CollectReferences(list);
    // Add stands before ok in the condition so that operand B is still added after an earlier
    // failure.
    for (const CResultRef* ref : {&m_operandA, &m_operandB})
        if (ref->sensorId != 0xFFFF)
            ok = list.Add(ref->sensorId) && ok;
    return ok;
}

void CMathSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    switch (m_operation) {
    case OP_DISTANCE:
        list.AddTable(kDistanceResults, 2);
        // Two lines produce neither a frame nor a vector, so these entries are listed only when an
        // operand id is a point.
        if (IsPointId(m_operandA.resultId) || IsPointId(m_operandB.resultId)) {
            list.AddTable(kFrameLineResults, kFrameLineResultCount);
            list.AddTable(kVectorResults, 2);
        }
        break;
    case OP_ANGLE:
        list.AddTable(kAngleResults, 1);
        break;
    case OP_INTERSECTION:
    case OP_MIDPOINT:
        list.AddTable(kFramePointResults, kFramePointResultCount);
        break;
    case OP_MIDDLE_LINE:
    case OP_PERPENDICULAR:
    case OP_LINE_THROUGH:
    case OP_LINE_THROUGH_2:
        list.AddTable(kFrameLineResults, kFrameLineResultCount);
        break;
    default:
        break;
    }
}

// ---- inspection ----

int CMathSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    auto& out = *static_cast<CMathOutput*>(output);
    out.m_operation = m_operation;
    // Everything is cleared before the first return, so a run that stops early does not show
    // values of an earlier one.
    out.m_distance = out.m_vectorX = out.m_vectorY = out.m_angle = 0;
    out.m_x = out.m_y = 0;
    out.m_segmentCount = 0;
    out.m_angleDrawn = false;
    out.m_frame.Reset();
    // For a distance the frame becomes valid only when setFrame is called, which the case of two
    // lines does not do.
    out.m_frameValid = m_operation == OP_DISTANCE ? 0 : 1;
    if (m_operation == OP_DISTANCE)
        out.m_scaleAPresent = out.m_scaleBPresent = 1;
    if (m_operation == OP_NONE || m_operation > OP_LINE_THROUGH_2)
        return 0;

    const bool linesOnly = m_operation == OP_ANGLE || m_operation == OP_INTERSECTION;
    Operand a, b;
    // B is fetched only after A succeeded, so A's code is the one reported when both would fail.
    int r = FetchOperand(*this, m_operandA, linesOnly, ctx.runKind, a);
    if (r == 0)
        r = FetchOperand(*this, m_operandB, linesOnly, ctx.runKind, b);
    if (r != 0)
        return r;
    // Operand A's space decides whether frames and drawing points need converting to pixels.
    const Space space = SpaceOf(m_operandA.resultId);
    if (m_operation != OP_INTERSECTION && space != SpaceOf(m_operandB.resultId))
        return -66;
    const CTransform* transform = ctx.transform;

    // Results are computed in the operands' space; the base keeps the frame in pixels.
    auto toPixel = [&](const Vec& p) {
        if (space == Space::Pixel || !transform)
            return p;
        CShapePoint in(static_cast<float>(p.x), static_cast<float>(p.y)), px;
        transform->WorldToPixelPoint(in, px);
        return Vec{px.x, px.y};
    };
    // Stores the pose twice: m_frame in pixels, m_x and m_y in the operands' own space. For world
    // operands the two therefore differ.
    auto setFrame = [&](const Vec& origin, const Vec& direction) {
        CShapeOffset pose(CShapePoint(static_cast<float>(origin.x), static_cast<float>(origin.y)),
                          CShapePoint(static_cast<float>(direction.x), static_cast<float>(direction.y)));
        if (space == Space::World && transform)
            transform->WorldToPixelPose(pose, out.m_frame);
        else
            out.m_frame = pose;
        out.m_frameValid = 1;
        out.m_x = origin.x;
        out.m_y = origin.y;
    };
    // The angle is taken from the direction before any conversion to pixels, in degrees from -180
    // to 180.
    auto setLine = [&](const Vec& origin, const Vec& direction) {
        setFrame(origin, direction);
        out.m_angle = static_cast<float>(std::atan2(direction.y, direction.x) * kDegreesPerRadian);
    };
    // There is no bounds check here; the distance operation adds at most two segments in a run,
    // and m_segments must have room for them.
    auto addSegment = [&](const Vec& p, const Vec& q) {
        out.m_segments[out.m_segmentCount][0] = ToShapePoint(toPixel(p));
        out.m_segments[out.m_segmentCount][1] = ToShapePoint(toPixel(q));
        ++out.m_segmentCount;
    };

    switch (m_operation) {
    case OP_DISTANCE: {
        double distance = 0;
        Vec vector;
        // The vector runs from A to B. For (10, 10) and (13, 14) it is (3, 4), the distance is 5
        // and the frame sits at (11.5, 12) along (0.6, 0.8). Coinciding points give distance 0 and
        // direction (1, 0).
        if (!a.line && !b.line) {
            vector = b.origin - a.origin;
            distance = Length(vector);
            setFrame((a.origin + b.origin) * 0.5, Unit(vector));
            addSegment(a.origin, b.origin);
        } else if (!a.line) {
            const Vec foot = Foot(a.origin, b);
            vector = foot - a.origin;
            distance = Length(vector);
            setFrame((a.origin + foot) * 0.5, Unit(vector));
            addSegment(a.origin, foot);
        } else if (!b.line) {
            // Here the foot lies on A, so it is the start of the vector and the A to B sense is
            // kept.
            const Vec foot = Foot(b.origin, a);
            vector = b.origin - foot;
            distance = Length(vector);
            setFrame((foot + b.origin) * 0.5, Unit(vector));
            addSegment(foot, b.origin);
        } else {
            // Lines that are not quite parallel have no single distance, so each origin is
            // measured to the other line and the mean is taken: 4 and 6 give 5. The result depends
            // on where the origins lie.
            distance = (DistanceToLine(a.origin, b) + DistanceToLine(b.origin, a)) / 2;
            addSegment(a.origin, Foot(a.origin, b));
            addSegment(b.origin, Foot(b.origin, a));
        }
        // The ratio must see the measured distance before the factor is applied.
        ApplyOutputRatio(*this, out, distance);
        const double scale = ApplyOutputScale(*this, out, ctx.runKind);
        distance *= scale;
        if (a.line && b.line)
            vector = Vec{};
        else
            vector = vector * scale;
        // Rounded to float before the limits are tested, so the value judged is the value
        // reported, in the precision of the limits.
        out.m_distance = static_cast<float>(distance);
        out.m_vectorX = static_cast<float>(vector.x);
        out.m_vectorY = static_cast<float>(vector.y);

        int status = 0;
        const double limits[4] = {m_vectorLimits[0], m_vectorLimits[1], m_vectorLimits[2], m_vectorLimits[3]};
        // Mask bits 1, 2, 4 and 8 switch on lowest x, highest x, lowest y and highest y. The first
        // limit broken in that order sets the status.
        if ((m_vectorMask & 1) && limits[0] > out.m_vectorX)
            status = -3;
        else if ((m_vectorMask & 2) && out.m_vectorX > limits[1])
            status = -4;
        else if ((m_vectorMask & 4) && limits[2] > out.m_vectorY)
            status = -5;
        else if ((m_vectorMask & 8) && out.m_vectorY > limits[3])
            status = -6;
        // Tested last and allowed to overwrite, so a broken distance limit (-1 or -2) hides a
        // broken vector limit (-3 to -6).
        if (m_minimum != kLimitOff && out.m_distance < m_minimum)
            status = -1;
        else if (m_maximum != kLimitOff && out.m_distance > m_maximum)
            status = -2;
        return status;
    }
    case OP_ANGLE: {
        // B's direction relative to A's: the product of B with A's conjugate.
        const Vec rel{b.direction.x * a.direction.x + b.direction.y * a.direction.y,
                      b.direction.y * a.direction.x - b.direction.x * a.direction.y};
        // Keeps the rotation from A to B as the frame's direction: A at 30 degrees and B at 75
        // give a direction at 45.
        out.m_frame.direction = ToShapePoint(rel);
        const double d = ApplyAngleRange(std::atan2(rel.y, rel.x), m_angleRange);
        out.m_angle = static_cast<float>(d * kDegreesPerRadian);
        // Parallel lines still have an angle but no vertex, so only the drawing data is left out.
        if (!Parallel(a, b)) {
            out.m_angleDrawn = true;
            out.m_vertex = ToShapePoint(toPixel(Intersection(a, b)));
            out.m_legs[0] = ToShapePoint(toPixel(a.origin));
            out.m_legs[1] = ToShapePoint(toPixel(b.origin));
        }
        return AngleLimits(out.m_angle, m_minimum, m_maximum);
    }
    case OP_INTERSECTION: {
        if (Parallel(a, b))
            return -66;
        setFrame(Intersection(a, b), Vec{1, 0});
        return 0;
    }
    case OP_MIDPOINT: {
        if (a.line && b.line)
            return SENSOR_ERR_INVALID;
        if (!a.line && !b.line) {
            setFrame((a.origin + b.origin) * 0.5, Vec{1, 0});
        } else {
            // Sorts the operands into point and line, so one formula serves both orders. The point
            // (0, 4) and the x axis give (0, 2).
            const Operand& p = a.line ? b : a;
            const Operand& l = a.line ? a : b;
            setFrame((p.origin + Foot(p.origin, l)) * 0.5, Vec{1, 0});
        }
        return 0;
    }
    case OP_MIDDLE_LINE: {
        if (!a.line && !b.line) {
            // The perpendicular bisector: (0, 0) and (4, 0) give the line through (2, 0) along (0,
            // 1).
            setLine((a.origin + b.origin) * 0.5, Perpendicular(Unit(b.origin - a.origin)));
        } else if (!a.line) {
            // With one point and one line, the result runs parallel to the line, halfway between
            // it and the point.
            setLine((a.origin + Foot(a.origin, b)) * 0.5, b.direction);
        } else if (!b.line) {
            setLine((b.origin + Foot(b.origin, a)) * 0.5, a.direction);
        } else {
            if (Parallel(a, b))
                return -66;
            const float angleA = std::atan2(static_cast<float>(a.direction.y), static_cast<float>(a.direction.x));
            float angleB = std::atan2(static_cast<float>(b.direction.y), static_cast<float>(b.direction.x));
            // Makes the mean lie on the turn from A up to B. With A at 170 degrees and B at -170,
            // B becomes 190 and the middle is 180; the plain mean would be 0, pointing the
            // opposite way.
            if (angleB < angleA)
                angleB += 6.2831855f;
            const double mid = (double(angleA) + double(angleB)) / 2;
            setLine(Intersection(a, b), Vec{std::cos(mid), std::sin(mid)});
        }
        return 0;
    }
    case OP_PERPENDICULAR: {
        if (a.line && b.line)
            return SENSOR_ERR_INVALID;
        // Two points give the same bisector as the middle line. With a line, the result passes
        // through the point at a right angle to it.
        if (!a.line && !b.line)
            setLine((a.origin + b.origin) * 0.5, Perpendicular(Unit(b.origin - a.origin)));
        else if (!a.line)
            setLine(a.origin, Perpendicular(b.direction));
        else
            setLine(b.origin, Perpendicular(a.direction));
        return 0;
    }
    // Both line-through operations end here and are treated alike; values outside the known
    // operations were turned away at the start.
    default: { // line through
        if (a.line && b.line)
            return SENSOR_ERR_INVALID;
        if (!a.line && !b.line)
            setLine((a.origin + b.origin) * 0.5, Unit(b.origin - a.origin));
        else if (!a.line)
            setLine(a.origin, b.direction);
        else
            setLine(b.origin, a.direction);
        return 0;
    }
    }
}

// ---- drawing ----

int CMathSensor::Draw(CInspectionContext& ctx, CMathOutput& out, uint8_t colour) {
    CImageDraw* im = ctx.imageManager;
    if (!im)
        return 0;
    auto line = [&](const CShapePoint& p, const CShapePoint& q) {
        im->DrawLine(RoundHalfUp(p.x), RoundHalfUp(p.y), RoundHalfUp(q.x), RoundHalfUp(q.y), 0, colour);
    };
    switch (out.m_operation) {
    case OP_DISTANCE:
        for (int i = 0; i < out.m_segmentCount; ++i)
            line(out.m_segments[i][0], out.m_segments[i][1]);
        break;
    case OP_ANGLE: {
        if (!out.m_angleDrawn)
            break;
        const Vec v{out.m_vertex.x, out.m_vertex.y};
        double angles[2];
        for (int i = 0; i < 2; ++i) {
            Vec leg = Vec{out.m_legs[i].x, out.m_legs[i].y} - v;
            // Short legs are stretched to 30 pixels so they reach past the arc of radius 15. A leg
            // of (6, 8) has length 10 and becomes (18, 24); a leg of length 0 becomes (30, 0).
            if (Length(leg) < 30)
                leg = Unit(leg.x == 0 && leg.y == 0 ? Vec{1, 0} : leg) * 30;
            line(out.m_vertex, ToShapePoint(v + leg));
            angles[i] = std::atan2(leg.y, leg.x);
        }
        // Brings the sweep to the shorter way round: from 170 to -170 degrees the difference is
        // -340, which becomes 20.
        double sweep = angles[1] - angles[0];
        if (sweep > kPi)
            sweep -= 2 * kPi;
        if (sweep < -kPi)
            sweep += 2 * kPi;
        // At most half a circle of radius 15 is drawn, about 47 pixels long, so 48 steps leave no
        // more than about one pixel between points.
        for (int k = 0; k <= 48; ++k) {
            const double t = angles[0] + sweep * k / 48;
            im->SetPixel(RoundHalfUp(v.x + 15 * std::cos(t)), RoundHalfUp(v.y + 15 * std::sin(t)), colour);
        }
        break;
    }
    case OP_INTERSECTION:
    case OP_MIDPOINT:
        im->DrawCross(RoundHalfUp(out.m_frame.origin.x), RoundHalfUp(out.m_frame.origin.y), 1, 0, colour);
        break;
    // The line results are drawn as a 10 pixel stroke from the frame's origin along its direction,
    // with a small cross marking the origin.
    default: {
        const CShapePoint& o = out.m_frame.origin;
        const CShapePoint& d = out.m_frame.direction;
        line(o, CShapePoint(o.x + 10 * d.x, o.y + 10 * d.y));
        im->DrawCross(RoundHalfUp(o.x), RoundHalfUp(o.y), 2, 0, colour);
        break;
    }
    }
    return 0;
}

int CMathSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* output) {
    // The limit codes of Inspect, -1 to -6, lie above this bound and are still drawn; a failure
    // such as -66 has no geometry worth showing.
    if (!output || output->m_status < -50 || !ctx.imageManager || ctx.imageManager->GetMarkingLevel() != 1)
        return 0;
    return Draw(ctx, *static_cast<CMathOutput*>(output), kOverlayYellow);
}

int CMathSensor::DrawRoi(CInspectionContext& ctx, CSensorOutput* output) {
    if (!output || output->m_status < -50 || !ctx.imageManager)
        return 0;
    const int status = output->m_status;
    // Colour 0 stands for drawing nothing. Level 2 draws any status that passed the test above,
    // level 3 only status 0, and level 4 only negative ones; level 1 is left to DrawResults.
    uint8_t colour = 0;
    switch (ctx.imageManager->GetMarkingLevel()) {
    case 2:
        colour = status == 0 ? kOverlayGreen : status > 0 ? kOverlayYellow : kOverlayRed;
        break;
    case 3:
        colour = status == 0 ? kOverlayGreen : 0;
        break;
    case 4:
        colour = status < 0 ? kOverlayRed : 0;
        break;
    default:
        break;
    }
    return colour ? Draw(ctx, *static_cast<CMathOutput*>(output), colour) : 0;
}

void RegisterMathSensorModule() {
    // Built once, on the first call, and kept until the program ends.
    static CCMathSensorModule95 module;
}
