// The Flexible Flaw Detection tool: training on a re-inspection run, the part found again at a new
// position and angle with its frame under both calibrations, a spot reported as one flaw that
// covers it, the limits, the expected pose from the movement since learning, and the client
// commands that must refuse what they cannot place.
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/users/access_list.h"
#include "imaging/calib/transform.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/sensor/inspection_context.h"
#include "sensors/flaw/flex_flaw_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/contour/model_shape_array.h"
#include "vision/tests/flaw_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr int kW = 320, kH = 240;
constexpr double kCx = 160.5, kCy = 120.25;

void Paint(ToolBench& b, double cx, double cy, double angle) {
    MatcherScene scene;
    scene.Render(kW, kH, cx, cy, angle, 1.0);
    b.Fill([&](int x, int y) { return scene.pixels[size_t(y) * kW + x]; });
    ++b.image.m_timeStamps.stamps[0].clock;
    ++b.image.m_slotIndex; // a new image from the camera
}

void Spot(ToolBench& b, int x, int y, int side) {
    for (int r = y; r < y + side; ++r)
        for (int c = x; c < x + side; ++c)
            b.image.GetRows()[r][c] = 0;
}

CFlexFlawDetectionSensor* AddTool(ToolBench& b) {
    auto* s = static_cast<CFlexFlawDetectionSensor*>(b.Add(CFlexFlawDetectionSensor::kType));
    EXPECT_NE(nullptr, s);
    if (s) {
        ColorBench::SetRect(s, CIntRect(90, 50, 231, 191));
        ColorBench::SetSecondRect(s, CIntRect(5, 5, kW - 6, kH - 6));
    }
    return s;
}

// A re-inspection run, as the program runs one on a held image (into output buffer 1).
int Rerun(ToolBench& b, CSensor* s) {
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    ctx.transformId = b.product.m_transformId;
    b.draw.m_sensorTiming = RUN_RERUN;
    ctx.runKind = RUN_RERUN;
    ctx.outputBuffer = 1;
    return s->RunInspection(ctx, 0);
}

// A client request on a session, handed to ReceiveParam.
template <class F> int Receive(CSensor* s, F&& write) {
    TMState session;
    session.request = MsgStreamCreate(CMsgStream::MAX_CAPACITY, 2);
    session.reply = MsgStreamCreate(CMsgStream::MAX_CAPACITY, 2);
    session.sessionNumber = 7;
    BeginTerminalSession(&session);
    session.rights = ALL_RIGHTS;
    write(*session.request);
    const int r = s->ReceiveParam(&session);
    EndTerminalSession(&session);
    MsgStreamDelete(session.request);
    MsgStreamDelete(session.reply);
    return r;
}

class FlexFlawTest : public testing::TestWithParam<bool> {};

TEST_P(FlexFlawTest, TrainsOnReinspectionLocatesTheMovedPartAndFindsTheSpot) {
    ScopedTempCwd cwd;
    ToolBench b(kW, kH, GetParam());
    CFlexFlawDetectionSensor* s = AddTool(b);
    ASSERT_NE(nullptr, s);
    Paint(b, kCx, kCy, 0);
    // Counted runs do not train a new tool.
    EXPECT_EQ(-12, b.Run(s));
    EXPECT_FALSE(s->Engine()->Model().IsTrained());
    ASSERT_EQ(0, Rerun(b, s));
    ASSERT_TRUE(s->Engine()->Model().IsTrained());
    // The trained part passes where it was learned.
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(0, ToolBench::Integer(s, 35));
    const CShapeOffset* at = ToolBench::Pose(s, 1700);
    ASSERT_NE(nullptr, at);
    const CShapeOffset learned = *at;

    // Moved and turned: the frame moves with the part's centre and turns by the angle.
    const double dx = 17, dy = -9, angle = 12;
    Paint(b, kCx + dx, kCy + dy, angle);
    ASSERT_EQ(0, b.Run(s));
    const CShapeOffset* moved = ToolBench::Pose(s, 1700);
    ASSERT_NE(nullptr, moved);
    const double a = angle * M_PI / 180, c = std::cos(a), sn = std::sin(a);
    const double ex = kCx + dx + c * (learned.origin.x - kCx) - sn * (learned.origin.y - kCy);
    const double ey = kCy + dy + sn * (learned.origin.x - kCx) + c * (learned.origin.y - kCy);
    EXPECT_NEAR(ex, moved->origin.x, 1.0);
    EXPECT_NEAR(ey, moved->origin.y, 1.0);
    const double turned = std::atan2(moved->direction.y, moved->direction.x) -
                          std::atan2(learned.direction.y, learned.direction.x);
    EXPECT_NEAR(a, turned, 1.5 * M_PI / 180);
    // The world frame is the pixel frame through the run's calibration.
    const CShapePoint world = b.World(moved->origin);
    const CShapeOffset* worldFrame = ToolBench::Pose(s, 1710);
    ASSERT_NE(nullptr, worldFrame);
    EXPECT_NEAR(world.x, worldFrame->origin.x, 1e-3);
    EXPECT_NEAR(world.y, worldFrame->origin.y, 1e-3);
    EXPECT_NEAR(moved->origin.x, ToolBench::Number(s, 1701), 1e-3);

    // A dark spot on the plate: one flaw whose box holds it.
    const int sx = static_cast<int>(kCx + dx) - 35, sy = static_cast<int>(kCy + dy) + 25;
    Paint(b, kCx + dx, kCy + dy, angle);
    Spot(b, sx, sy, 8);
    const int status = b.Run(s);
    EXPECT_TRUE(status == -2 || status == -3) << status;
    ASSERT_EQ(1, ToolBench::Integer(s, 35));
    EXPECT_LE(ToolBench::Integer(s, 1811, 0), sx);
    EXPECT_LE(ToolBench::Integer(s, 1813, 0), sy);
    EXPECT_GE(ToolBench::Integer(s, 1812, 0), sx + 7);
    EXPECT_GE(ToolBench::Integer(s, 1814, 0), sy + 7);
    EXPECT_EQ(ToolBench::Integer(s, 539), ToolBench::Integer(s, 512, 0));
    EXPECT_FALSE(ColorBench::Has(s, 512, 1));
    EXPECT_FALSE(ColorBench::Has(s, 512, 0x8000));

    // Limits pass at equality: -3 before -2, the area check wins when both fail.
    const int area = ToolBench::Integer(s, 539);
    s->FlawParams.maxFlawCount = 1;
    s->FlawParams.maxFlawArea = area;
    EXPECT_EQ(0, b.Run(s));
    s->FlawParams.maxFlawArea = area - 1;
    EXPECT_EQ(-2, b.Run(s));
    s->FlawParams.maxFlawCount = 0;
    EXPECT_EQ(-2, b.Run(s));
    s->FlawParams.maxFlawArea = area;
    EXPECT_EQ(-3, b.Run(s));

    // A re-inspection shows the model's region where the part was located, turned with it.
    Paint(b, kCx + dx, kCy + dy, angle);
    Rerun(b, s);
    const CShapeOPPpoints* placed = s->GetOutput(1, 0)->m_regionShape.GetShape();
    ASSERT_NE(nullptr, placed);
    ASSERT_EQ(kShapeRect, placed->GetType());
    const CShapePoint* k = static_cast<const CShapeOPPpointsRECT&>(*placed).corners;
    EXPECT_NEAR(a, std::atan2(k[1].y - k[0].y, k[1].x - k[0].x), 1.5 * M_PI / 180);
    // The model region's centre (160.5, 120.5) carried along with the part.
    const double rx = 160.5 - kCx, ry = 120.5 - kCy;
    EXPECT_NEAR(kCx + dx + c * rx - sn * ry, (k[0].x + k[2].x) / 2, 1.5);
    EXPECT_NEAR(kCy + dy + sn * rx + c * ry, (k[0].y + k[2].y) / 2, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Calibrations, FlexFlawTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "Scaled" : "Identity";
                         });

TEST(FlexFlaw, ExpectedPoseFromTheMovementSinceLearning) {
    const CShapeOffset learn(CShapePoint(100, 50), CShapePoint(1, 0));
    // A quarter turn about the learned point reaches the engine truncated, not rounded.
    const CShapeOffset turned(CShapePoint(100, 50), CShapePoint(0, 1));
    const CSimilarityPose p = CFlexFlawDetectionSensor::ExpectedPose(learn, turned);
    EXPECT_EQ(1474559, p.angle);
    EXPECT_EQ(16384, p.scale);
    EXPECT_EQ(100 * 16384, p.cx);
    EXPECT_EQ(50 * 16384, p.cy);
    EXPECT_EQ(0, p.tx);
    // A shift in a turned learn frame is rotated back into the image.
    const CShapeOffset learnTurned(CShapePoint(10, 20), CShapePoint(0, 1));
    const CShapeOffset shifted(CShapePoint(13, 20), CShapePoint(0, 1));
    const CSimilarityPose q = CFlexFlawDetectionSensor::ExpectedPose(learnTurned, shifted);
    EXPECT_EQ(3 * 16384, q.tx);
    EXPECT_EQ(0, q.ty);
    EXPECT_EQ(0, q.angle);
}

TEST(FlexFlaw, CommandsRefuseWhatTheyCannotPlace) {
    ScopedTempCwd cwd;
    ToolBench b(kW, kH, false);
    CFlexFlawDetectionSensor* s = AddTool(b);
    ASSERT_NE(nullptr, s);
    CModelShapeArray& model = s->Engine()->Model();
    // Command 28: a level outside 0..5 is refused before its header is read.
    EXPECT_EQ(-75, Receive(s, [](CMsgStream& m) {
        m.WriteUChar(28);
        m.WriteInt(6);
        m.WriteInt(77);
    }));
    EXPECT_EQ(-75, Receive(s, [](CMsgStream& m) {
        m.WriteUChar(28);
        m.WriteInt(-1);
    }));
    // Command 13: a list of 4, then a range past it is refused and writes nothing.
    EXPECT_EQ(0, Receive(s, [](CMsgStream& m) {
                  m.WriteUChar(13);
                  for (int v : {4, 0, 2})
                      m.WriteInt(v);
                  for (int16_t v : {90, 11, 12, 45, 21, 22})
                      m.WriteShort(v);
              }));
    CModelPointArray& points = model.GetCurrentLevel().workingPoints;
    ASSERT_EQ(4, points.GetCount());
    EXPECT_EQ(11, points[0].x);
    EXPECT_EQ(22, points[1].y);
    EXPECT_EQ(45, points[1].direction);
    // Count, start, number; a start of 0 with a bad range must not resize the list either.
    const int ranges[][3] = {{4, 3, 2}, {4, -1, 1}, {4, 1, -1}, {4, 5, 0}, {6, 0, 7}, {2, 0, 3}};
    for (const auto& range : ranges)
        EXPECT_EQ(-75, Receive(s,
                               [&](CMsgStream& m) {
                                   m.WriteUChar(13);
                                   for (int v : range)
                                       m.WriteInt(v);
                                   for (int i = 0; i < 6; ++i)
                                       m.WriteShort(99);
                               }))
            << range[0] << " " << range[1] << " " << range[2];
    ASSERT_EQ(4, points.GetCount());
    EXPECT_EQ(11, points[0].x);
    EXPECT_EQ(0, points[3].x);
    // An overlong list is refused before it is sized and the current list stays (such a list
    // made every save write millions of points).
    for (int32_t count : {CFlexFlawDetectionSensor::kMaxUploadedPoints + 1, 0x00FC0004})
        EXPECT_EQ(-75, Receive(s, [&](CMsgStream& m) {
            m.WriteUChar(13);
            for (int32_t v : {count, 0, 1})
                m.WriteInt(v);
            for (int16_t v : {90, 11, 12})
                m.WriteShort(v);
        })) << count;
    ASSERT_EQ(4, points.GetCount());
    EXPECT_EQ(11, points[0].x);
    // Flag counts larger than the request fail without allocating for them.
    for (int tag : {15, 18, 24})
        EXPECT_NE(0, Receive(s,
                             [&](CMsgStream& m) {
                                 m.WriteUChar(static_cast<uint8_t>(tag));
                                 m.WriteInt(0x7FFFFFF0);
                                 m.WriteChar(1);
                                 m.WriteChar(1);
                             }))
            << tag;
}

TEST(FlexFlaw, AcceptFlagsTakeFlawsIntoTheModelOnTheNextReinspectionOnly) {
    ScopedTempCwd cwd;
    ToolBench b(kW, kH, false);
    CFlexFlawDetectionSensor* s = AddTool(b);
    ASSERT_NE(nullptr, s);
    // Intensity checks only: one flaw per spot.
    ASSERT_EQ(0, SendLetter(s, 1, [](CZorOStream& o) {
                  o.WriteUChar(0);
                  o.WriteChar(-1);
              }));
    Paint(b, kCx, kCy, 0);
    ASSERT_EQ(0, Rerun(b, s));
    Paint(b, kCx, kCy, 0);
    Spot(b, 125, 150, 8);
    ASSERT_EQ(-2, b.Run(s));
    ASSERT_EQ(1, ToolBench::Integer(s, 35));
    const auto accept = [&] {
        return SendLetter(s, 24, [](CZorOStream& o) {
            o.WriteInt(1);
            o.WriteChar(1);
        });
    };
    ASSERT_EQ(0, accept());
    // A counted run leaves the flags pending; the re-inspection learns the flaw and drops them.
    EXPECT_EQ(-2, b.Run(s));
    EXPECT_EQ(0, Rerun(b, s));
    EXPECT_EQ(0, b.Run(s));
    EXPECT_EQ(0, ToolBench::Integer(s, 35));
    // A spot elsewhere is still a flaw, and a later re-inspection without new flags learns nothing.
    Spot(b, 170, 85, 8);
    EXPECT_EQ(-2, Rerun(b, s));
    EXPECT_EQ(-2, b.Run(s));
}

TEST(FlexFlaw, RecordsRoundTripThroughTheProductFile) {
    ScopedTempCwd cwd;
    ToolBench b(kW, kH, false);
    CFlexFlawDetectionSensor* s = AddTool(b);
    ASSERT_NE(nullptr, s);
    Paint(b, kCx, kCy, 0);
    ASSERT_EQ(0, Rerun(b, s));
    s->FlawParams.maxFlawArea = 55;
    s->Engine()->flawParams.Assign(s->FlawParams);
    s->TeachInputBit = 3;
    const std::string saved = SavedColourRecord(*s);
    ASSERT_FALSE(saved.empty());

    auto* t = static_cast<CFlexFlawDetectionSensor*>(b.Add(CFlexFlawDetectionSensor::kType));
    ASSERT_NE(nullptr, t);
    CZorRawInStream in(const_cast<char*>(saved.data()), static_cast<int>(saved.size()));
    ASSERT_EQ(0, t->LoadAll(in));
    EXPECT_EQ(3, t->TeachInputBit);
    EXPECT_EQ(55, t->FlawParams.maxFlawArea);
    EXPECT_TRUE(t->Engine()->Model().IsTrained());
    EXPECT_EQ(saved.size(), SavedColourRecord(*t).size());
    // The loaded tool inspects with its learned model.
    EXPECT_EQ(0, b.Run(t));
    Spot(b, 130, 150, 8);
    EXPECT_NE(0, b.Run(t));
    EXPECT_EQ(1, ToolBench::Integer(t, 35));
}

} // namespace
