/*
 * Runs the member tools at one pose after another of the same image and judges it by the counts of
 * passed and failed poses. Inspect lets PrepareForInspection fill the output's poses, RunMembers
 * goes through them and marks the ones it reaches, and the counts are then compared with the
 * limits. The output carries poses, verdicts and counts, which SendData, DrawResults and GetResult
 * read, so m_positions, m_results and m_positionCount have to stay in step. When no pose can be
 * run, OnInspectFailed still gives the members an output with a status.
 */
#include "sensors/compute/replication_sensor.h"
#include "sensors/sensor_modules.h"

#include "foundation/base/zor_array.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/thread/timing_utils.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/map_point_to_world.h"
#include "sensors/compute/compute_common.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace {

using namespace compute;

class CCReplicationSensorModule41 : public CSensorModule {
public:
    CCReplicationSensorModule41() : CSensorModule(83, 1, "Replication", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CReplicationSensor(this); }
};

// The blocks SendParams sends. LoadAll and SaveAll spell out the same list, so a new tag goes into
// all three. Tag 0 has no case in Load and Save and falls to the base class.
constexpr uint8_t kParamTags[] = {0, 2, 3, 4};
constexpr int kPositionsResult = 1932;
constexpr int kSendKind = 25;
constexpr int kSendTimeoutMs = 2000;

const CResultDesc kReplicationResults[] = {
    {"Frame", "L$Frame;", 1700, -1, -1},    {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},         {"Frame.Y", "D", 1702, -1, -1},
    {"NumFailed", "I", 1935, -1, -1},       {"NumInspected", "I", 1933, -1, -1},
    {"NumPassed", "I", 1934, -1, -1},       {"Positions.Angle", "[D", 1936, -1, -1},
    {"Positions.X", "[D", 1937, -1, -1},    {"Positions.Y", "[D", 1938, -1, -1},
    {"Results", "[I", 1939, -1, -1},        {"TotalPositions", "I", 1940, -1, -1},
};

CShapeOffset ToPixel(const CTransform* t, const CShapeOffset& world) {
    return t ? t->TransformPose(world) : world;
}

} // namespace

// ---- timer ----

void CReplicationTimer::Arm(int32_t ms) {
    // The thread run time counts microseconds, hence the factor: 10000 ms become 10000000. A
    // negative ms would wrap in the unsigned cast, so RunMembers leaves the timer unarmed for the
    // -1 that means no limit.
    m_deadline = KSGetThreadRunTime() + static_cast<uint64_t>(ms) * 1000;
    m_armed = true;
}

bool CReplicationTimer::IsDue() const {
    return m_armed && KSGetThreadRunTime() >= m_deadline;
}

int32_t CReplicationTimer::GetRemainingMs() {
    // Both times go to signed before the subtraction: once the deadline has passed the result is
    // negative, where an unsigned difference would be huge.
    return static_cast<int32_t>((static_cast<int64_t>(m_deadline) - static_cast<int64_t>(KSGetThreadRunTime())) /
                                1000);
}

// ---- output ----

int CReplicationSensorOutput::Save(CZorOStream& s) {
    s.WriteUInt(m_positionCount);
    s.WriteUInt(m_inspectedCount);
    s.WriteUInt(m_passedCount);
    s.WriteUInt(m_failedCount);
    return CSensorOutput::Save(s);
}

bool CReplicationSensorOutput::GetResult(CResultValue& v, int resultId, int index) {
    // Tested against the count as well as the vector: Reset zeroes the count but leaves the vector
    // filled, so the size alone would let poses of an earlier run through.
    const bool inPositions = index >= 0 && static_cast<size_t>(index) < m_positions.size() &&
                             static_cast<uint32_t>(index) < m_positionCount;
    auto real = [&v](bool ok, double d) {
        v.number.d = ok ? d : 0.0;
        return ok;
    };
    switch (resultId) {
    case 1935:
        v.number.i32 = static_cast<int32_t>(m_failedCount);
        return true;
    case 1933:
        // Equals m_inspectedCount, since RunMembers raises the counters together.
        v.number.i32 = static_cast<int32_t>(m_passedCount + m_failedCount);
        return true;
    case 1934:
        v.number.i32 = static_cast<int32_t>(m_passedCount);
        return true;
    case 1940:
        v.number.i32 = static_cast<int32_t>(m_positionCount);
        return true;
    case 1936:
        return real(inPositions, inPositions ? std::atan2(double(m_positions[index].direction.y),
                                                          double(m_positions[index].direction.x)) *
                                                   kDegreesPerRadian
                                             : 0);
    case 1937:
        return real(inPositions, inPositions ? m_positions[index].origin.x : 0);
    case 1938:
        return real(inPositions, inPositions ? m_positions[index].origin.y : 0);
    case 1939: {
        const bool ok = index >= 0 && static_cast<size_t>(index) < m_results.size();
        v.number.i32 = ok ? m_results[index] : 0;
        return ok;
    }
    default:
        return CSensorOutput::GetResult(v, resultId, index);
    }
}

void CReplicationSensorOutput::Clear() {
    CSensorOutput::Clear();
}

void CReplicationSensorOutput::Reset() {
    m_memberTime = 0;
    m_positionCount = m_inspectedCount = m_passedCount = m_failedCount = 0;
    CSensorOutput::Reset();
}

CShapeOffset* CReplicationSensorOutput::GetFrame(int n) {
    if (n >= 0 && static_cast<uint32_t>(n) < m_positionCount && static_cast<size_t>(n) < m_positions.size())
        return &m_positions[n];
    return &m_frame;
}

// ---- parameters ----

CSensorOutput* CReplicationSensor::CreateOutput() {
    return new (std::nothrow) CReplicationSensorOutput;
}

bool CReplicationSensor::AddMember(CSensor* sensor) {
    // A null member is skipped and still counts as success. Only the pointer is kept and nothing
    // here deletes it, so the sensor has to live until ResetMembers drops it. Members run in the
    // order they are added.
    if (!sensor)
        return true;
    m_members.push_back(sensor);
    return true;
}

int CReplicationSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case 2:
        s.ReadShort(&m_referenceId);
        break;
    case 3: {
        int32_t limit = kDefaultTimeLimit;
        s.ReadInt(&limit);
        // Values outside the range are pulled in: -5 becomes -1, which means no limit, and 20000
        // becomes 10000. A 0 stays and ends the loop after the first position.
        m_timeLimit = limit < -1 ? -1 : limit > kDefaultTimeLimit ? kDefaultTimeLimit : limit;
        break;
    }
    case 4:
        s.ReadUInt(&m_minPassed);
        s.ReadUInt(&m_maxFailed);
        s.ReadUInt(&m_passRule);
        break;
    default:
        return CSensor::Load(s, tag);
    }
    return s.HasFailed() ? int(SENSOR_ERR_INVALID) : 0;
}

int CReplicationSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 2:
        s.WriteShort(m_referenceId);
        break;
    case 3:
        s.WriteInt(m_timeLimit);
        break;
    case 4:
        s.WriteUInt(m_minPassed);
        s.WriteUInt(m_maxFailed);
        s.WriteUInt(m_passRule);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return s.HasFailed() ? int(SENSOR_ERR_INVALID) : 0;
}

int CReplicationSensor::LoadAll(CZorIStream& s) {
    return LoadTagsAfterBase(*this, s, {0, 2, 3, 4});
}

int CReplicationSensor::SaveAll(CZorOStream& s) {
    return SaveTagsAfterBase(*this, s, {0, 2, 3, 4});
}

int CReplicationSensor::SendParams(TMState* session) {
    const int r = CSensor::SendParams(session);
    return r != 0 ? r : SendTags(session, kParamTags, static_cast<int>(sizeof kParamTags));
}

bool CReplicationSensor::CollectReferences(CSensorIdList& list) {
    bool ok = CSensor::CollectReferences(list);
    if (m_referenceId != -1)
        ok = list.Add(static_cast<uint16_t>(m_referenceId)) && ok;
    if (m_groupingStatus == GROUPING_OK)
        for (CSensor* m : m_members)
            if (m->m_groupingStatus != GROUPING_CONFLICT)
                ok = m->CollectReferences(list) && ok;
    // Ids inside the group are no outside references.
    if (!ok)
        return false;
    // Tool 7 with members 8 and 9 and a gathered list of 3, 8 and 9 leaves only 3. The list is
    // replaced after the loop, so a refused Add leaves it unfiltered.
    CSensorIdList outside;
    for (int i = 0; i < list.GetCount(); ++i) {
        const uint16_t id = list[i];
        bool inside = id == m_id;
        for (CSensor* m : m_members)
            inside = inside || id == m->m_id;
        if (!inside && !outside.Add(id))
            return false;
    }
    list = outside;
    return true;
}

void CReplicationSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kReplicationResults, static_cast<int>(sizeof kReplicationResults / sizeof kReplicationResults[0]));
}

// ---- inspection ----

int CReplicationSensor::PrepareForInspection(CInspectionContext& ctx, CReplicationSensorOutput& out) {
    // Fills the output's poses in world coordinates from one of two sources: the region's own pose
    // list when m_referenceId is -1, otherwise the positions of another tool. The region must have
    // the shape type that goes with the source. The output stays unchanged until the poses are
    // complete.
    CShapeOPPpoints* shape = out.m_regionShape.GetShape();
    if (!shape)
        return SENSOR_ERR_SECOND_REGION;
    std::vector<CShapeOffset> poses;
    bool snap = false;
    if (m_referenceId == -1) {
        if (shape->GetType() != kShapePoseList)
            return SENSOR_ERR_INVALID;
        const auto& list = static_cast<const CShapeOPPpointsOL&>(*shape);
        for (int k = 0; k < list.count; ++k)
            poses.push_back(ctx.transform ? ctx.transform->MapPose(list.poses[k]) : list.poses[k]);
    } else {
        if (shape->GetType() != kShapePointDir)
            return SENSOR_ERR_INVALID;
        CResultValue value;
        if (GetRefResultPacked(m_referenceId, kPositionsResult, value, -1, ctx.runKind) != 0)
            return -66;
        // The frame array (world poses), with its count in the scalar slot.
        const auto* array = static_cast<const CZorArray<CShapeOffset>*>(value.data);
        const int count = value.number.i32;
        if (!array || count < 0 || count > array->GetSize())
            return -66;
        poses.assign(array->GetData(), array->GetData() + count);
        snap = true;
    }
    out.m_positions = std::move(poses);
    out.m_results.assign(out.m_positions.size(), 100);
    out.m_positionCount = static_cast<uint32_t>(out.m_positions.size());
    if (snap)
        SnapShape(ctx, out);
    return 0;
}

int CReplicationSensor::SnapShape(CInspectionContext& ctx, CReplicationSensorOutput& out) {
    // Picks the position nearest to the region's point, moves the point there and puts that
    // position first, so the members run on it before a time limit can end the loop. It also
    // becomes the output's frame.
    CShapeOPPpoints* shape = out.m_regionShape.GetShape();
    if (out.m_positions.empty() || !shape || shape->GetType() != kShapePointDir)
        return 0;
    auto& point = static_cast<CShapeOPPpointsPT&>(*shape);
    const CShapePoint p = ctx.transform ? MapPointToWorld(*ctx.transform, point.position) : point.position;
    size_t best = 0;
    double bestDistance = 0;
    for (size_t i = 0; i < out.m_positions.size(); ++i) {
        const CShapePoint& o = out.m_positions[i].origin;
        // Sum of the X and Y distances. With the point at (35,15), an origin at (10,10) is 30 away
        // and one at (40,12) is 8 away, so the second wins; at equal distance the earlier one
        // stays.
        const double d = std::fabs(double(o.x) - p.x) + std::fabs(double(o.y) - p.y);
        if (i == 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    const CShapeOffset pixel = ToPixel(ctx.transform, out.m_positions[best]);
    point.position = pixel.origin;
    point.direction = pixel.direction;
    point.UpdateBoundingBox();
    out.m_frame = out.m_positions[best];
    // m_results needs no matching swap, because its entries are all still 100 here.
    if (best != 0)
        std::swap(out.m_positions[0], out.m_positions[best]);
    return 0;
}

int CReplicationSensor::RunMembers(CInspectionContext& ctx, CReplicationSensorOutput& out) {
    if (m_members.empty())
        return 0;
    // The members run on a copy of the context, so the timer goes into the copy's deadline list
    // and not into the caller's.
    CInspectionContext local;
    ctx.CopyTo(local);
    CReplicationTimer timer;
    if (m_timeLimit != -1) {
        timer.Arm(m_timeLimit);
        local.deadlines1.Add(&timer);
    }
    const int buffer = local.outputBuffer == 1 ? 1 : 0;
    const bool liveOrTest = local.runKind == RUN_LIVE || local.runKind == RUN_TEST;
    for (size_t i = 0; i < out.m_positions.size(); ++i) {
        uint32_t pass = 0;
        uint32_t fail = ~0u;
        bool ran = false;
        for (CSensor* m : m_members) {
            // Once the caller's deadlines have passed, a live or test run hands the members a
            // timeout status. The tool's own time limit plays no part here; it is tested only
            // between positions.
            const int preset = ctx.deadlines1.IsExpired() && liveOrTest ? int(SENSOR_ERR_TIMEOUT) : 0;
            CSensorOutput* mo = nullptr;
            // The first position clears the members' old outputs and the later ones append, so
            // output n of a member belongs to position n.
            if (i == 0) {
                m->ResetOutputs(buffer);
                mo = m->GetOutput(buffer, 0);
            } else {
                mo = m->AppendOutput(buffer);
            }
            if (!mo) {
                // timer is destroyed before local, so it has to leave local's list before either
                // return.
                local.deadlines1.Remove(&timer);
                return SENSOR_ERR_MEMORY;
            }
            const int result = m->RunInspection(local, preset);
            ran = ran || preset == 0;
            out.m_memberTime += static_cast<int32_t>(mo->m_runTime);
            if (local.runKind == RUN_RERUN)
                mo->m_thirdPose = ToPixel(ctx.transform, out.m_positions[i]);
            // pass collects with OR from zero, fail with AND from all ones. With e 1 and f 0 a
            // passing member sets bit 0 in pass, and a failing one clears it in fail. A result
            // above 0 changes neither.
            const uint32_t e = m->m_passBits;
            const uint32_t f = m->m_failBits;
            if (result < 0) {
                pass |= f;
                fail &= ~e | f;
            } else if (result == 0) {
                pass |= e;
                fail &= ~f | e;
            }
            if (liveOrTest) {
                ctx.setBits |= local.setBits;
                ctx.secondSetBits |= local.secondSetBits;
            }
        }
        if (ran) {
            // Bit 0 of m_passRule picks the accumulator. If one of two members with e 1 and f 0
            // passes and the other fails, rule 0 passes the position, since one pass is enough,
            // and rule 1 fails it.
            const bool passed = (((m_passRule & fail) | (~m_passRule & pass)) & 1) != 0;
            out.m_results[i] = passed ? 0 : -1;
            ++(passed ? out.m_passedCount : out.m_failedCount);
            ++out.m_inspectedCount;
        }
        // Tested after the members, so the first position gets its turn however short the limit
        // is. The positions left over keep the result 100.
        if (timer.IsDue() || ctx.deadlines1.IsExpired())
            break;
    }
    local.deadlines1.Remove(&timer);
    // Only the caller's deadlines make this a timeout. When the tool's own limit ends the loop, 0
    // is returned and Inspect judges the counts so far.
    return ctx.deadlines1.IsExpired() ? int(SENSOR_ERR_TIMEOUT) : 0;
}

int CReplicationSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    auto& out = *static_cast<CReplicationSensorOutput*>(output);
    int r = PrepareForInspection(ctx, out);
    if (r != 0) {
        OnInspectFailed(ctx, r);
        return r;
    }
    if (out.m_positions.empty()) {
        OnInspectFailed(ctx, -66);
    } else {
        r = RunMembers(ctx, out);
        if (r != 0)
            return r;
    }
    r = 0;
    // The second test wins: with 2 passed, 2 failed, a minimum of 3 and a maximum of 1, the status
    // is -2.
    if (out.m_failedCount > m_maxFailed)
        r = -1;
    // Deliberately: with no positions the tool passes unless at least one pass is required.
    if (out.m_passedCount < m_minPassed)
        r = -2;
    return r;
}

void CReplicationSensor::OnInspectFailed(CInspectionContext& ctx, int status) {
    // Gives each member a fresh output with this status, so that no result of an earlier image
    // stays behind. RunMembers passes 0 for a real run, so a status of 0 is replaced here.
    if (status == 0)
        status = SENSOR_NOT_INSPECTED;
    for (CSensor* m : m_members) {
        CInspectionContext copy;
        ctx.CopyTo(copy);
        m->ResetOutputs(copy.outputBuffer == 1 ? 1 : 0);
        m->RunInspection(copy, status);
    }
}

// ---- drawing and client data ----

int CReplicationSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* output) {
    CImageDraw* im = ctx.imageManager;
    if (!im || !output || im->GetMarkingLevel() != 1)
        return 0;
    const auto& out = *static_cast<CReplicationSensorOutput*>(output);
    auto line = [im](const Vec& a, const Vec& b) {
        im->DrawLine(static_cast<int>(a.x + 0.5), static_cast<int>(a.y + 0.5), static_cast<int>(b.x + 0.5),
                     static_cast<int>(b.y + 0.5), 0, kOverlayYellow);
    };
    for (uint32_t i = 0; i < out.m_positionCount && i < out.m_positions.size(); ++i) {
        const CShapeOffset pose = ToPixel(ctx.transform, out.m_positions[i]);
        const Vec p{pose.origin.x, pose.origin.y};
        const Vec d = Unit({pose.direction.x, pose.direction.y});
        const Vec n = Perpendicular(d);
        // The arm along the direction is the longer one, which shows the angle. At (100,50) with
        // direction (1,0) it runs from x 94 to x 118.
        line(p - d * 6, p + d * 18);
        line(p - n * 6, p + n * 12);
    }
    return 0;
}

int CReplicationSensor::SendData(CImageDraw* imageManager, CSensorOutput* output, int kind, TMState* session,
                                 CPort*) {
    // Sends a head record 32, then a record 34 per position, then an end record 33, each as its
    // own reply. A failed send stops the sequence at once, without the end record.
    if (kind != kSendKind)
        return -71;
    if (!session || !session->reply || !output)
        return SENSOR_ERR_STREAM;
    const auto& out = *static_cast<CReplicationSensorOutput*>(output);
    CMsgStream* msg = session->reply;
    CPort* port = session->peer ? session->peer : session->port;
    const CImage* image = imageManager ? imageManager->GetSourceImage() : nullptr;
    const int16_t handle = static_cast<int16_t>(GetProductHandle(m_product));
    msg->WriteUChar(32);
    msg->WriteInt(image ? image->m_slotIndex : -1);
    msg->WriteShort(handle);
    msg->WriteShort(static_cast<int16_t>(m_id));
    msg->WriteInt(out.m_outputNumber);
    msg->WriteUChar(kSendKind);
    if (MsgStreamSendReply(msg, port, kSendTimeoutMs) < 0)
        return SENSOR_ERR_STREAM;
    // If the three sizes disagree, the positions are left out and only head and end go out, so
    // neither vector is read past its end.
    if (out.m_positionCount == out.m_positions.size() && out.m_positionCount == out.m_results.size()) {
        const CTransform* t =
            m_product ? &GetTransformList().FindById(GetProductTransformId(m_product)) : nullptr;
        for (uint32_t i = 0; i < out.m_positionCount; ++i) {
            msg->WriteUChar(34);
            msg->WriteNibble(0);
            ToPixel(t, out.m_positions[i]).Write(*msg);
            msg->WriteInt(out.m_results[i]);
            if (MsgStreamSendReply(msg, port, kSendTimeoutMs) < 0)
                return SENSOR_ERR_STREAM;
        }
    }
    msg->WriteUChar(33);
    msg->WriteInt(image ? image->m_imageNumber : -1);
    msg->WriteShort(handle);
    msg->WriteShort(static_cast<int16_t>(m_id));
    msg->WriteUChar(kSendKind);
    return MsgStreamSendReply(msg, port, kSendTimeoutMs) < 0 ? int(SENSOR_ERR_STREAM) : 0;
}

void RegisterReplicationSensorModule() {
    static CCReplicationSensorModule41 module;
}

void CReplicationSensor::AfterInspect(CInspectionContext&, uint64_t& start, int&, CSensorOutput* output) {
    // RunMembers summed the members' run times into m_memberTime. If 1000 there scales to 900,
    // start moves back by 100, and a run time taken from start comes out 100 longer.
    if (!IsClockCorrectionOn() || !output)
        return;
    const auto member = static_cast<uint32_t>(static_cast<CReplicationSensorOutput*>(output)->m_memberTime);
    start -= static_cast<uint32_t>(member - ScaleToNominalClock(member));
}
