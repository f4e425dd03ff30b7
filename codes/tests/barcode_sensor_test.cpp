// The "One-D Barcode" tool: its records, learning and reading codes at any position and angle in
// a rectangle, a line region, the match string, and the failures of a scene without a code or a
// region it cannot sample; under the identity and a scale-and-rotation calibration.
#include "codes/linear/bc_sensor.h"
#include "codes/linear/composite_1d.h"
#include "codes/linear/rss/rss_reader.h"
#include "codes/tests/pdf417_symbols.h"
#include "codes/tests/symbol_scene.h"
#include "comms/image/plot_data.h"
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/geometry/line_math.h"
#include "imaging/profile/sample_image.h"
#include "imaging/shape/straight_shapes.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/threshold/thr_params.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

class BarcodeBench : public ToolBench {
public:
    explicit BarcodeBench(bool scaled) : ToolBench(640, 480, scaled) { RegisterBarcodeSensorModules(); }

    // Reads are checked here, not their CPU time: a sanitizer build on a busy machine may pass the
    // tool's default limit on the larger scenes. A test of the limit sets its own.
    CBCSensor* AddTool() {
        auto* s = static_cast<CBCSensor*>(Add(kBarcodeSensorType));
        EXPECT_NE(nullptr, s);
        if (s)
            s->m_timeLimit1 = s->m_timeLimit2 = 120000;
        return s;
    }
    CBCSensor* AddRect(const CIntRect& box) {
        CBCSensor* s = AddTool();
        EXPECT_EQ(0, s->m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(box);
        return s;
    }
    CBCSensor* AddLine(CShapePoint a, CShapePoint b) {
        CBCSensor* s = AddTool();
        EXPECT_EQ(0, s->m_region.Create(3));
        auto& seg = static_cast<CShapeOPPpointsLS&>(*s->GetRegion()->shape);
        seg.point1 = a;
        seg.point2 = b;
        seg.UpdateBoundingBox();
        return s;
    }
    // Draws the symbol; the peer reads it drawn level (it reads rows and only slightly skewed
    // codes), so what it confirms is the generator's symbol at this module width.
    std::string Show(const char* zintArgs, const SymbolPlacement& place) {
        const std::vector<int> modules = ZintModules(zintArgs);
        EXPECT_GT(modules.size(), 30u) << zintArgs;
        SymbolPlacement level = place;
        level.angleDeg = 0;
        level.cx = (modules.size() + 30) * place.module / 2;
        level.cy = place.height / 2 + 10;
        const SymbolScene flat(modules, level);
        const std::string peer = PeerRead(static_cast<int>((modules.size() + 30) * place.module),
                                          static_cast<int>(place.height + 20), flat);
        const SymbolScene scene(modules, place);
        Fill([&](int x, int y) { return scene(x, y); });
        return peer;
    }
    int RunBits(CSensor* s, uint32_t& setBits) {
        uint32_t bits[2] = {0, 0};
        const int r = RunSensor(&draw, s, 0, bits, &product, nullptr, 0);
        setBits = bits[0];
        return r;
    }
    static std::string Text(CSensor* s) {
        CResultValue v;
        EXPECT_TRUE(s->GetOutput(0, 0)->GetResult(v, 128, -1));
        return std::string(static_cast<const char*>(v.string));
    }
    static int Status(CSensor* s) { return s->GetOutputStatus(0, 0); }
};

class BarcodeTool : public testing::TestWithParam<bool> {};

TEST_P(BarcodeTool, LearnsThenReadsAndMatches) {
    BarcodeBench b(GetParam());
    SymbolPlacement place;
    place.angleDeg = 30;
    ASSERT_EQ("ABC-123", b.Show("-b 20 -d 'ABC-123'", place));
    CBCSensor* s = b.AddRect(CIntRect(100, 60, 540, 420));
    ASSERT_EQ(1, s->learnPending);
    uint32_t bits = 0;
    b.RunBits(s, bits);
    ASSERT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("ABC-123", BarcodeBench::Text(s));
    // Learned: symbology, angle and size; the next runs search around them.
    EXPECT_EQ(0, s->learnPending);
    EXPECT_EQ(BC_CODE128, s->m_desc.symbology);
    EXPECT_NEAR(30, s->m_desc.angle, 4);
    EXPECT_GT(s->m_desc.length, 250);
    // The bars traced towards their ends (the 60 pixels of the label, less the few the tracer keeps
    // back from a corner): more than the scans that read it span (47 here).
    EXPECT_GE(s->m_desc.height, 52);
    EXPECT_LE(s->m_desc.height, 61);
    EXPECT_EQ(s->m_desc.height - s->m_desc.height * 10 / 100, s->m_desc.minHeight);

    b.RunBits(s, bits);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("ABC-123", BarcodeBench::Text(s));
    EXPECT_EQ(0u, bits & 0x1000);
    // The frame: on the code's axis near its centre (320, 240), along the code (30 degrees either
    // way); the world frame is the pixel frame through the calibration.
    const CShapeOffset* pixel = ToolBench::Pose(s, 1700);
    const CShapeOffset* world = ToolBench::Pose(s, 1710);
    ASSERT_TRUE(pixel && world);
    const double axis =
        (pixel->origin.x - 320) * std::sin(M_PI / 6) + (pixel->origin.y - 240) * std::cos(M_PI / 6);
    EXPECT_NEAR(0, axis, 31); // within the bars' height
    EXPECT_NEAR(320, pixel->origin.x, 40);
    EXPECT_NEAR(0.5, std::fabs(pixel->direction.y), 0.05);
    CShapeOffset mapped;
    b.Transform().PixelToWorldPose(*pixel, mapped);
    EXPECT_NEAR(mapped.origin.x, world->origin.x, 1e-3);
    EXPECT_NEAR(mapped.origin.y, world->origin.y, 1e-3);
    EXPECT_NEAR(mapped.direction.x, world->direction.x, 1e-4);
    EXPECT_NEAR(mapped.direction.y, world->direction.y, 1e-4);
    // Another match string fails the run and raises the mismatch flag.
    ASSERT_TRUE(s->SetMatchString("ABC-124"));
    b.RunBits(s, bits);
    EXPECT_EQ(-3, BarcodeBench::Status(s));
    EXPECT_EQ(0x1000u, bits & 0x1000);
    EXPECT_TRUE(s->SetMatchString("ABC-123"));
    b.RunBits(s, bits);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_FALSE(s->SetMatchString(nullptr));

    // A scene without a code never passes: -11, or -70 when the scans outlast the time limit.
    b.Fill([](int x, int y) { return (x / 7 + y / 5) % 2 ? 200 : 190; });
    b.RunBits(s, bits);
    EXPECT_EQ(-11, BarcodeBench::Status(s));
    EXPECT_EQ("", BarcodeBench::Text(s));
    // Lines of too little contrast are failed without being read, so the whole pattern may end
    // within a millisecond: the limit is shown on lines of full contrast, each read.
    b.Fill([](int x, int y) { return (x / 7 + y / 5) % 2 ? 230 : 30; });
    s->m_timeLimit1 = 1;
    b.RunBits(s, bits);
    EXPECT_EQ(-70, BarcodeBench::Status(s));
}

TEST_P(BarcodeTool, LineRegionReadsCode93) {
    BarcodeBench b(GetParam());
    SymbolPlacement place;
    place.angleDeg = -20;
    ASSERT_EQ("CODE93 TEST", b.Show("-b 25 -d 'CODE93 TEST'", place));
    // Across the code through its centre, along its reading direction.
    const double r = -20 * M_PI / 180;
    const CShapePoint a(float(320 - 250 * std::cos(r)), float(240 + 250 * std::sin(r)));
    const CShapePoint e(float(320 + 250 * std::cos(r)), float(240 - 250 * std::sin(r)));
    CBCSensor* s = b.AddLine(a, e);
    EXPECT_EQ(0, b.Run(s));
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("CODE93 TEST", BarcodeBench::Text(s));
    EXPECT_EQ(BC_CODE93, s->m_desc.symbology);
    // The single read: the scan's text is the result, nothing read is -11.
    s->singleRead = 1;
    b.Run(s);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("CODE93 TEST", BarcodeBench::Text(s));
    s->m_desc.symbology = BC_CODE128;
    b.Run(s);
    EXPECT_EQ(-11, BarcodeBench::Status(s));
    EXPECT_EQ("", BarcodeBench::Text(s));
    s->singleRead = 0;
    b.Run(s);
    EXPECT_EQ(-11, BarcodeBench::Status(s));
    // The stacked codes sample nothing on a line: no read, never a pass.
    s->m_desc.symbology = BC_PDF417;
    b.Run(s);
    EXPECT_EQ(-11, BarcodeBench::Status(s));
}

INSTANTIATE_TEST_SUITE_P(Calibrations, BarcodeTool, testing::Values(false, true));

struct Pose {
    double angle, module, cx, cy;
};

class BarcodeAngles : public testing::TestWithParam<Pose> {};

// Reading only (learning off): accepted once four scan lines with different ends agree.
TEST_P(BarcodeAngles, ReadsAtAnyPositionAndAngle) {
    const Pose& pose = GetParam();
    BarcodeBench b(false);
    SymbolPlacement place;
    place.angleDeg = pose.angle;
    place.module = pose.module;
    place.cx = pose.cx;
    place.cy = pose.cy;
    place.height = 50;
    ASSERT_EQ("Morvantis-42", b.Show("-b 20 -d 'Morvantis-42'", place));
    CBCSensor* s = b.AddRect(CIntRect(5, 5, 634, 474));
    s->learnPending = 0;
    b.Run(s);
    ASSERT_EQ(0, BarcodeBench::Status(s)) << pose.angle;
    EXPECT_EQ("Morvantis-42", BarcodeBench::Text(s));
    auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
    // Four agreeing scans accept at once; three do when their ends already span bar lines of
    // at least 5 pixels.
    const CBCDescription& w = out->leaders[BC_CODE128];
    EXPECT_EQ(BC_CODE128, out->winnerIndex);
    if (w.votes == 3) {
        EXPECT_GE(
            std::hypot(w.segment1.first.x - w.segment2.first.x, w.segment1.first.y - w.segment2.first.y), 5);
    } else {
        EXPECT_EQ(4, w.votes);
    }
}

INSTANTIATE_TEST_SUITE_P(Poses, BarcodeAngles,
                         testing::Values(Pose{0, 2, 320, 240}, Pose{17, 3, 250, 200}, Pose{75, 2, 320, 240},
                                         Pose{90, 2.5, 400, 240}, Pose{135, 3, 330, 250},
                                         Pose{200, 4, 320, 260}, Pose{290, 2.5, 300, 240},
                                         Pose{-45, 2, 200, 150}));

TEST(BarcodeToolGs1, IdentifierFlagsGiveFnc1Prefix) {
    BarcodeBench b(false);
    SymbolPlacement place;
    place.angleDeg = 10;
    ASSERT_EQ("0112345678901231", b.Show("-b 16 --gs1 -d '[01]12345678901231'", place));
    CBCSensor* s = b.AddRect(CIntRect(40, 40, 600, 440));
    s->options &= ~0x10u;
    s->readerFlags[0] = 1;
    s->readerFlags[1] = 0;
    s->readerFlags[2] = 0;
    b.Run(s);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("]C10112345678901231", BarcodeBench::Text(s));
}

TEST(BarcodeToolRegion, RegionItCannotSampleFails) {
    BarcodeBench b(false);
    SymbolPlacement place;
    b.Show("-b 20 -d 'ABC-123'", place);
    auto* s = static_cast<CBCSensor*>(b.Add(kBarcodeSensorType));
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(0, s->m_region.Create(9)); // a parallelogram
    auto& para = static_cast<CShapeOPPpointsPARA&>(*s->GetRegion()->shape);
    para.corners[0] = CShapePoint(100, 100);
    para.corners[1] = CShapePoint(500, 100);
    para.corners[2] = CShapePoint(500, 400);
    para.UpdateBoundingBox();
    b.Run(s);
    EXPECT_EQ(-12, BarcodeBench::Status(s));
}

std::string Record(CBCSensor& s, int tag) {
    std::vector<char> block(4096);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(0, s.Save(out, tag));
    return std::string(block.data(), static_cast<size_t>(out.GetLength()));
}

int LoadTag(CBCSensor& s, const std::string& record, int tag) {
    CZorRawInStream in(record.data(), static_cast<int>(record.size()));
    return s.Load(in, tag);
}

TEST(BarcodeRecords, LoadingForgetsWhatIsRelearnedAndRoundTrips) {
    BarcodeBench b(false);
    CBCSensor* s = b.AddRect(CIntRect(10, 10, 100, 100));
    // Heights 20 and 40 give a description height of 30.
    s->m_desc.minHeight = 20;
    s->m_desc.maxHeight = 40;
    ASSERT_EQ(0, LoadTag(*s, Record(*s, 2), 2));
    EXPECT_EQ(30, s->m_desc.height);
    // Tag 3 with learn pending and mask 351 forgets what is learned again.
    s->m_desc.symbology = BC_CODE93;
    s->m_desc.angle = 12;
    s->m_desc.direction = 2;
    s->learnPending = 1;
    ASSERT_EQ(0, LoadTag(*s, Record(*s, 3), 3));
    EXPECT_EQ(BC_AUTO, s->m_desc.symbology);
    EXPECT_EQ(kBCNoAngle, s->m_desc.angle);
    EXPECT_EQ(kBCNone, s->m_desc.height);
    EXPECT_EQ(kBCNone, s->m_desc.minHeight);
    EXPECT_EQ(kBCNone, s->m_desc.maxHeight);
    EXPECT_EQ(0, s->m_desc.direction);
    // A learned height of 50 with tolerance 10 gives the limits 45 and 55.
    CBCDescription winner;
    winner.learned = 1;
    winner.height = 50;
    winner.length = 300;
    winner.symbology = BC_CODE128;
    auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
    CInspectionContext ctx;
    ASSERT_EQ(0, s->ApplyLearned(winner, true, *out, ctx, s->learnMask & ~0x040u));
    EXPECT_EQ(45, s->m_desc.minHeight);
    EXPECT_EQ(55, s->m_desc.maxHeight);
    EXPECT_EQ(BC_CODE128, s->m_desc.symbology);

    // Every record written is read back the same; a cut record is refused.
    s->matchString = "A \"quoted\", text";
    s->learnPending = 0;
    s->gradingFlags[2] = 0;
    const std::string saved = SavedRecord(*s);
    ASSERT_FALSE(saved.empty());
    CBCSensor* copy = b.AddRect(CIntRect(0, 0, 5, 5));
    ASSERT_EQ(0, LoadRecord(*copy, saved));
    EXPECT_EQ(saved, SavedRecord(*copy));
    EXPECT_STREQ("A \"quoted\", text", static_cast<const char*>(copy->matchString));
    CPieceTableStream cut;
    cut.Write(saved.data(), static_cast<int>(saved.size()) - 3);
    int16_t module = 0;
    cut.ReadShort(&module);
    EXPECT_EQ(-79, copy->LoadAll(cut));
}

} // namespace

namespace {

TEST(BarcodeLocator, FindsTheAngleAndTheBand) {
    for (double angle : {30.0, -60.0, 0.0, 90.0, 135.0}) {
        BarcodeBench b(false);
        SymbolPlacement place;
        place.angleDeg = angle;
        place.height = 60;
        b.Show("-b 20 -d 'ABC-123'", place);
        CBCSensor* s = b.AddRect(CIntRect(40, 20, 600, 460));
        b.Run(s); // places the region and makes the output
        auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
        CInspectionContext ctx;
        ctx.imageManager = &b.draw;
        ctx.pixelRegion.reset(s->GetRegion()->shape->Clone());
        double lines[6];
        ASSERT_EQ(0, s->LocateCode(ctx, *out, lines)) << angle;
        double expected = std::fmod(angle + 90.0, 180.0) - 90.0;
        if (expected < -90)
            expected += 180;
        double diff = std::fmod(std::fabs(out->angle - expected), 180.0);
        EXPECT_LE(std::min(diff, 180 - diff), 2) << angle << " located " << out->angle;
        // The band: inside the label's 60 pixels across its bars (edges sampled every second pixel,
        // cells above half the peak), about its centre (320, 240).
        const double centre = (320 * lines[0] + 240 * lines[1]) / 10000;
        EXPECT_GE((lines[5] - lines[2]) / 10000, 45) << angle;
        EXPECT_LE((lines[5] - lines[2]) / 10000, 64) << angle;
        EXPECT_NEAR(centre, (lines[2] + lines[5]) / 20000, 5) << angle;
    }
}

} // namespace

namespace {

// A captured input that requests training replaces the match string by what the image reads.
TEST(BarcodeTraining, InputReplacesTheMatchString) {
    BarcodeBench b(false);
    SymbolPlacement place;
    place.angleDeg = -15;
    ASSERT_EQ("ABC-123", b.Show("-b 20 -d 'ABC-123'", place));
    CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
    s->trainingInput = 3;
    ASSERT_TRUE(s->SetMatchString("OTHER"));
    b.image.m_slotIndex = 0;
    SetImageSlotInputFlags(0, uint64_t{1} << 3);
    uint32_t bits = 0;
    b.RunBits(s, bits);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_STREQ("ABC-123", static_cast<const char*>(s->matchString));
    EXPECT_EQ(0u, bits & 0x1000);
    // Without the input the new match string holds.
    SetImageSlotInputFlags(0, 0);
    b.RunBits(s, bits);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    ASSERT_TRUE(s->SetMatchString("OTHER"));
    b.RunBits(s, bits);
    EXPECT_EQ(-3, BarcodeBench::Status(s));
}

} // namespace

namespace {

// The profile of the scan that read, and its histogram, as plot records; grading records are
// not offered.
TEST(BarcodeSendData, ProfileAndHistogramRecords) {
    BarcodeBench b(false);
    SymbolPlacement place;
    b.Show("-b 20 -d 'ABC-123'", place);
    CBCSensor* s = b.AddLine(CShapePoint(100, 240), CShapePoint(540, 240));
    b.Run(s);
    ASSERT_EQ(0, BarcodeBench::Status(s));
    FramePort port;
    CMsgStream* stream = MsgStreamCreate(2048, 2);
    ASSERT_NE(nullptr, stream);
    TMState session;
    session.reply = stream;
    session.port = &port;
    auto* out = s->GetOutput(0, 0);
    const int samples = static_cast<CBCOutput*>(out)->antialiased.GetSize();
    ASSERT_EQ(441, samples); // one a pixel along the line's major axis
    ASSERT_EQ(0, s->SendData(&b.draw, out, 0, &session, &port));
    const auto frames = port.Frames();
    ASSERT_EQ(size_t(2 + (samples + 19) / 20), frames.size());
    EXPECT_EQ(PLOT_RECORD_HEADER, uint8_t(frames.front()[0]));
    EXPECT_EQ(PLOT_RECORD_TRAILER, uint8_t(frames.back()[0]));
    port.bytes.clear();
    ASSERT_EQ(0, s->SendData(&b.draw, out, 1, &session, &port));
    EXPECT_EQ(2u + 13u, port.Frames().size());
    EXPECT_EQ(0, s->SendData(&b.draw, out, 5, &session, &port)); // no grading: nothing to send
    EXPECT_EQ(-75, s->SendData(&b.draw, out, 4, &session, &port));
    MsgStreamDelete(stream);
}

} // namespace

namespace {

TEST(BarcodeThresholdLearning, ElevenLevelsAndTheLearnedAverage) {
    const int grey[11] = {12, 15, 17, 20, 22, 25, 30, 35, 40, 45, 51};
    const int percent[11] = {5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 20};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(grey[i], CBCSensor::LearningPassLevel(i)) << i;
        EXPECT_EQ(percent[i], static_cast<int>(grey[i] * 100 / 255.0 + 0.5)) << i;
    }
    // Learning the threshold: on this clean label every level finds the same crossings, so after
    // the first pass the auto reader takes each profile as unchanged and only the first level
    // (12 grey, 4 percent) votes: its mean is the learned level, at which the next runs read.
    BarcodeBench b(false);
    SymbolPlacement place;
    place.angleDeg = 12;
    b.Show("-b 25 -d 'LEVELS 93'", place);
    CBCSensor* s = b.AddRect(CIntRect(40, 40, 600, 440));
    s->learnMask |= 0x040;
    b.Run(s);
    ASSERT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("LEVELS 93", BarcodeBench::Text(s));
    EXPECT_EQ(4, s->m_desc.learnedThreshold);
    b.Run(s);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ(s->m_desc.learnedThreshold, static_cast<CBCOutput*>(s->GetOutput(0, 0))->learnedThreshold);
}

// The scene of a placed symbol with its print missing across the bars where v (along the bars,
// from the symbol's middle) lies in [from, to).
std::function<int(int, int)> WithGap(const SymbolScene& scene, const SymbolPlacement& p, double from,
                                     double to) {
    const double r = p.angleDeg * M_PI / 180.0, ux = std::cos(r), uy = -std::sin(r);
    return [=, &scene](int x, int y) {
        const double v = -(x + 0.5 - p.cx) * uy + (y + 0.5 - p.cy) * ux;
        return v >= from && v < to ? p.light : scene(x, y);
    };
}

// Outside learning, bars that fail the learned height limits are sought beyond their ends: past a
// gap across the print the rest of the bars is found and the height passes; bars cut by the
// region stay cut (the search keeps to the region) and fail, their measured height reported.
TEST(BarcodeBarExtent, BarsBeyondAGapAreFoundWhileTheRegionBoundsTheSearch) {
    struct Case {
        double angle;
        double gapFrom, gapTo; // along the bars, the symbol's height 60 spanning -30..30
    };
    // The bars upright and lying (the windows then lie in y or in x), the gap near either end.
    for (const Case c : {Case{4, 16, 23}, Case{-84, -23, -16}}) {
        SCOPED_TRACE(c.angle);
        BarcodeBench b(false);
        SymbolPlacement place;
        place.angleDeg = c.angle;
        const std::vector<int> modules = ZintModules("-b 20 -d 'ABC-123'");
        ASSERT_EQ("ABC-123", b.Show("-b 20 -d 'ABC-123'", place));
        CBCSensor* s = b.AddRect(CIntRect(100, 30, 540, 450));
        b.Run(s);
        ASSERT_EQ(0, BarcodeBench::Status(s));
        ASSERT_EQ(0, s->learnPending);
        ASSERT_GE(s->m_desc.minHeight, 45);
        // Graded reads measure the bars and check them against the limits (grading flag 4).
        s->gradingOn = 1;
        s->minGrade = -1;
        b.Run(s);
        ASSERT_EQ(0, BarcodeBench::Status(s));

        const SymbolScene scene(modules, place);
        b.Fill(WithGap(scene, place, c.gapFrom, c.gapTo));
        b.Run(s);
        EXPECT_EQ(0, BarcodeBench::Status(s));
        EXPECT_EQ("ABC-123", BarcodeBench::Text(s));
        const int actual = ToolBench::Integer(s, 900);
        EXPECT_GE(actual, s->m_desc.minHeight);
        EXPECT_LE(actual, s->m_desc.maxHeight);

        // The region's side through the bars (20 pixels past their middle): they stay cut there.
        b.Fill([&](int x, int y) { return scene(x, y); });
        const int side = c.angle > 0 ? 1 : 2; // bottom for upright bars, right for lying ones
        CIntRect cut(100, 60, 540, 420);
        (side == 1 ? cut.y1 : cut.x1) = static_cast<int16_t>((side == 1 ? place.cy : place.cx) + 20);
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(cut);
        b.Run(s);
        EXPECT_EQ(-15, BarcodeBench::Status(s));
        EXPECT_GE(ToolBench::Integer(s, 900), 40);
        EXPECT_LT(ToolBench::Integer(s, 900), s->m_desc.minHeight);
    }
}

// Marks of a search over a rectangle: crosses at its three defining corners (colours 2, 1 and 6),
// each read's first and last crossing (4), and diagonal crosses at both ends of the scan that
// decoded (4). Nothing is marked while the marking level is 0.
TEST(BarcodeMarks, AreaSearchMarksItsCornersTheReadsAndTheDecodingScan) {
    BarcodeBench b(false);
    SymbolPlacement place;
    place.angleDeg = 20;
    ASSERT_EQ("ABC-123", b.Show("-b 20 -d 'ABC-123'", place));
    CBCSensor* s = b.AddRect(CIntRect(100, 60, 540, 420));
    std::vector<uint8_t> overlay(640 * 480, 0);
    b.draw.SetColorOverlay(true);
    b.draw.SetOverlayBuffer(overlay.data());
    const auto at = [&](int x, int y) { return overlay[size_t(y * 640 + x)]; };
    b.Run(s);
    ASSERT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ(640u * 480u, size_t(std::count(overlay.begin(), overlay.end(), 0)));
    {
        struct Detail : CImageDraw::CMarkingSelector {
            using CMarkingSelector::CMarkingSelector;
            int GetMarkingLevel(CSensor*, int) override { return 1; }
        } detail(&b.draw);
        b.Run(s);
    }
    ASSERT_EQ(0, BarcodeBench::Status(s));
    for (int k : {-10, -4, 7, 10}) {
        EXPECT_EQ(2, at(100 + k, 60)) << k;
        EXPECT_EQ(2, at(100, 60 + k)) << k;
        EXPECT_EQ(1, at(540 + k, 60)) << k;
        EXPECT_EQ(6, at(540, 420 + k)) << k;
    }
    EXPECT_EQ(0, at(100, 420)); // the fourth corner defines nothing
    const auto* out = static_cast<const CBCOutput*>(s->GetOutput(0, 0));
    for (int end = 0; end < 2; ++end) {
        const int x = out->scanPoints[2 * end], y = out->scanPoints[2 * end + 1];
        for (int k : {-6, -2, 3, 6})
            for (int side : {-1, 1})
                if (x + k >= 0 && x + k < 640 && y + side * k >= 0 && y + side * k < 480) {
                    EXPECT_EQ(4, at(x + k, y + side * k)) << end << " " << k << " " << side;
                }
    }
    ASSERT_TRUE(out->readEndsFound);
    EXPECT_EQ(4, at(out->readEnds.first.x, out->readEnds.first.y));
    EXPECT_EQ(4, at(out->readEnds.second.x, out->readEnds.second.y));
    // Nothing else: the corner crosses, the diagonal crosses and the reads' ends in colour 4.
    for (size_t i = 0; i < overlay.size(); ++i)
        ASSERT_TRUE(overlay[i] == 0 || overlay[i] == 1 || overlay[i] == 2 || overlay[i] == 4 ||
                    overlay[i] == 6)
            << i;
    b.draw.SetOverlayBuffer(nullptr);
}

// Crossings marked by level along a sampled line: 2 where the profile falls below the level, 4
// where it rises to it, 255 through the rest of a dark run and 10 through a light one, each at its
// sample's pixel; nothing beside the line.
TEST(BarcodeMarks, CrossingsByLevelFollowTheProfile) {
    BarcodeBench b(false);
    const int row[] = {210, 205, 40, 35, 30, 200, 220, 60, 215, 215, 90, 20, 200};
    b.Fill([&](int x, int y) { return y == 100 && x >= 50 && x < 63 ? row[x - 50] : 0; });
    CAntialiasLine profile;
    ASSERT_TRUE(profile.SampleLineWith(CLine(CPackedPoint(50, 100), CPackedPoint(62, 100)),
                                       MakeSampleImage(b.image), nullptr));
    ASSERT_EQ(13, profile.GetSize());
    std::vector<uint8_t> overlay(640 * 480, 0);
    b.draw.SetColorOverlay(true);
    b.draw.SetOverlayBuffer(overlay.data());
    b.draw.SetMarkingLevel(1);
    CCrossPtList::MarkByLevel(profile, 128, b.draw);
    const uint8_t want[] = {10, 10, 2, 255, 255, 4, 10, 2, 4, 10, 2, 255, 4};
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(want[i], overlay[size_t(100 * 640 + 50 + i)]) << i;
    EXPECT_EQ(13, 640 * 480 - std::count(overlay.begin(), overlay.end(), 0));
    b.draw.SetMarkingLevel(0);
    std::fill(overlay.begin(), overlay.end(), 0);
    CCrossPtList::MarkByLevel(profile, 128, b.draw);
    EXPECT_EQ(640 * 480, std::count(overlay.begin(), overlay.end(), 0));
    b.draw.SetOverlayBuffer(nullptr);
}

// An alarm list that expires from its n-th query on.
struct ExpiresAtQuery : CAlarmList {
    explicit ExpiresAtQuery(int n) : at(n) {}
    bool IsExpired() override { return ++queries >= at; }
    int at, queries = 0;
};

// The search beyond the bars ends when the run is cancelled: -70.
TEST(BarcodeBarExtent, SearchBeyondTheBarsIsCancelled) {
    BarcodeBench b(false);
    SymbolPlacement place;
    const std::vector<int> modules = ZintModules("-b 20 -d 'ABC-123'");
    ASSERT_EQ("ABC-123", b.Show("-b 20 -d 'ABC-123'", place));
    const SymbolScene scene(modules, place);
    b.Fill(WithGap(scene, place, -5, 5));
    CBCSensor* s = b.AddRect(CIntRect(100, 60, 540, 420));
    b.Run(s);
    s->learnPending = 0;
    s->m_desc.minHeight = 54;
    s->m_desc.maxHeight = 66;
    // Bar lines on the first and last bar above the gap: they trace to only half the bars' height.
    const int half = static_cast<int>(modules.size() * place.module / 2);
    CBCDescription d;
    d.symbology = BC_CODE128;
    d.string = "ABC-123";
    d.segment1 = {CPackedPoint(320 - half + 1, 218), CPackedPoint(320 + half - 2, 218)};
    d.segment2 = {CPackedPoint(320 - half + 1, 228), CPackedPoint(320 + half - 2, 228)};
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    ctx.pixelRegion.reset(s->GetRegion()->shape->Clone());
    auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
    CAlarmList* kept = out->m_deadlines[0];
    ExpiresAtQuery alarm(2);
    out->m_deadlines[0] = &alarm;
    EXPECT_EQ(-70, s->MeasureBarExtent(ctx, *out, d, false));
    out->m_deadlines[0] = kept;
    EXPECT_EQ(-15, CBCSensor::CheckBarHeight(d, 54, 66, nullptr));
}

} // namespace

namespace {

// The stacked DataBar both further-row tests read: 2.5 px modules, a five-pixel top row, the
// separator, a seven-pixel bottom row, no noise.
void BuildStackedDataBar(StackedScene& scene) {
    const auto dumped = ZintRows("-b DBAR_STK -d 2001234567890");
    ASSERT_EQ(3u, dumped.size());
    scene.module = 2.5;
    scene.rowHeight = 1;
    scene.noise = 0;
    for (size_t i = 0; i < dumped.size(); ++i)
        for (int k = 0; k < (i == 0 ? 5 : i == 2 ? 7 : 1); ++k)
            scene.rows.push_back(dumped[i]);
}

// A stacked DataBar in light that falls off over its right end: the tool's search by edges of a
// fixed amplitude reads each row, and the lines its reader samples for the other row search their
// crossings the same way, or that row is lost to the shadow.
TEST(BarcodeStacked, ShadowedStackedDataBarReads) {
    StackedScene scene;
    ASSERT_NO_FATAL_FAILURE(BuildStackedDataBar(scene));
    BarcodeBench b(false);
    b.Fill([&](int x, int y) {
        const double light = std::clamp(1.0 - (x - 250) / 180.0, 0.3, 1.0);
        return static_cast<int>(std::lround(scene(x, y) * light));
    });
    CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
    s->learnPending = 0;
    b.Run(s);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("]e00120012345678909", BarcodeBench::Text(s));
}

// A stacked DataBar on a dim ground between two glints as high as the symbol, read by a tool whose
// threshold is automatic (bimodal): the lines the reader samples for the other row find their
// crossings at the level that threshold computes over them; halfway up to the glint the whole
// ground would lie below the level.
TEST(BarcodeStacked, FurtherRowsThresholdedByTheToolsAutomaticLevel) {
    StackedScene scene;
    scene.light = 130;
    ASSERT_NO_FATAL_FAILURE(BuildStackedDataBar(scene));
    // The symbol spans x 257..383, y 224..256.
    const auto glint = [](int x, int y) {
        return ((x >= 200 && x < 215) || (x >= 425 && x < 440)) && y >= 200 && y < 280;
    };
    BarcodeBench b(false);
    b.Fill([&](int x, int y) { return glint(x, y) ? 255 : scene(x, y); });
    CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
    ASSERT_EQ(0, s->m_threshold.SetType(THR_TYPE_AUTOBIMODAL));
    s->learnPending = 0;
    b.Run(s);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("]e00120012345678909", BarcodeBench::Text(s));
}

// Composites drawn from zint's rows (the component's rows, the separator, the linear row) in the
// middle of the image; wiped, the component's rows are left blank.
void DrawComposite(BarcodeBench& b, const char* args, int componentRows, int linearHeight, double angle,
                   bool wiped = false) {
    auto dumped = ZintRows(args);
    ASSERT_GE(dumped.size(), 3u) << args;
    StackedScene scene;
    scene.module = 2.5;
    scene.rowHeight = 1;
    scene.angleDeg = angle;
    for (size_t i = 0; i + 2 < dumped.size(); ++i)
        for (int k = 0; k < componentRows; ++k)
            scene.rows.push_back(wiped ? std::vector<int>(dumped[i].size(), 0) : dumped[i]);
    scene.rows.push_back(dumped[dumped.size() - 2]);
    for (int k = 0; k < linearHeight; ++k)
        scene.rows.push_back(dumped.back());
    b.Fill([&](int x, int y) { return scene(x, y); });
}

// The tool reads a composite's linear symbol by its votes and then its component once, along the
// symbol's axis: the result is the linear text followed by the component's, under the composite's
// code; without its component a composite fails (-75), except a UPC/EAN symbol found by
// auto-discrimination, which then is plain UPC/EAN.
TEST(BarcodeComposite, ComponentJoinsTheLinearTextOrTheReadFails) {
    const char* ean = "-b EANX_CC --mode=2 --primary=331234567890 -d [99]1234-abcd";
    const char* gs1 =
        "-b GS1_128_CC --mode=3 --primary=[01]03312345678903 -d [10]ABCD123456[410]3123456789019";
    struct Case {
        const char* args;
        int componentRows, height;
        double angle;
        bool wiped;
        int symbology;
        uint32_t enabled;
        uint32_t options;
        int status, code;
        const char* text;
    } cases[] = {
        {gs1, 3, 40, 172, false, BC_AUTO, 16670831, 21, 0, 23,
         "0103312345678903"
         "10ABCD123456\x1d"
         "4103123456789019"},
        {gs1, 3, 40, 10, true, BC_AUTO, 16670831, 21, -75, -1, ""},
        {ean, 2, 60, -12, false, BC_AUTO, 16670831, 21, 0, 22, "]E03312345678903]e0991234-abcd"},
        // Options bit 4 clear: the tool's own flags, the identifier among them.
        {ean, 2, 60, 8, false, BC_AUTO, 16670831, 5, 0, 22, "]E03312345678903]e0991234-abcd"},
        {ean, 2, 60, 8, true, BC_AUTO, 16670831, 21, 0, 3, "3312345678903"},
        {ean, 2, 60, 8, true, BC_AUTO, 16670831, 5, 0, 3, "]E03312345678903"},
        // The composite not enabled: plain UPC/EAN, its component not looked for.
        {ean, 2, 60, 8, false, BC_AUTO, 16670831 & ~(1u << 22), 21, 0, 3, "3312345678903"},
        {ean, 2, 60, 8, true, BC_UPCEAN_COMPOSITE, 16670831, 21, -75, -1, ""},
        {ean, 2, 60, 8, false, BC_UPCEAN, 16670831, 5, 0, 3, "]E03312345678903"},
    };
    for (const Case& c : cases) {
        BarcodeBench b(false);
        DrawComposite(b, c.args, c.componentRows, c.height, c.angle, c.wiped);
        CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
        s->learnPending = 0;
        s->m_desc.symbology = c.symbology;
        s->enabledSymbologies = c.enabled;
        s->options = c.options;
        s->readerFlags[0] = 1;
        s->readerFlags[1] = 0;
        s->readerFlags[2] = 0;
        uint32_t bits = 0;
        b.RunBits(s, bits);
        const std::string what = std::string(c.args) + " symbology " + std::to_string(c.symbology) +
                                 " options " + std::to_string(c.options) + (c.wiped ? " wiped" : "");
        EXPECT_EQ(c.status, BarcodeBench::Status(s)) << what;
        EXPECT_EQ(c.text, BarcodeBench::Text(s)) << what;
        if (c.code >= 0) {
            EXPECT_EQ(c.code, static_cast<CBCOutput*>(s->GetOutput(0, 0))->symbology) << what;
        }
    }
    // A match string is held against the whole composite text, the component's part included.
    {
        BarcodeBench b(false);
        DrawComposite(b, ean, 2, 60, 8);
        CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
        s->learnPending = 0;
        ASSERT_TRUE(s->SetMatchString("]E03312345678903]e0991234-abcd"));
        b.Run(s);
        EXPECT_EQ(0, BarcodeBench::Status(s));
        ASSERT_TRUE(s->SetMatchString("]E03312345678903]e0"));
        b.Run(s);
        EXPECT_EQ(-3, BarcodeBench::Status(s));
    }
    // On a line region no component can be sought: a UPC/EAN symbol read there is plain UPC/EAN.
    BarcodeBench b(false);
    SymbolPlacement place;
    ASSERT_EQ("3312345678903", b.Show("-b 13 -d 331234567890", place));
    CBCSensor* s = b.AddLine(CShapePoint(100, 240), CShapePoint(540, 240));
    s->learnPending = 0;
    b.Run(s);
    EXPECT_EQ(0, BarcodeBench::Status(s));
    EXPECT_EQ("3312345678903", BarcodeBench::Text(s));
    EXPECT_EQ(BC_UPCEAN, static_cast<CBCOutput*>(s->GetOutput(0, 0))->symbology);
}

// Once a linked symbol has been read, a winner that is no composite fails the run (-75): a tool set
// to the linear symbology alone, or another symbol that gathers its votes first, would otherwise
// pass a label whose component was never read. The plain symbols themselves still read.
TEST(BarcodeComposite, PlainWinnerAfterALinkedReadFails) {
    const char* omn = "-b DBAR_OMN_CC --mode=2 --primary=2001234567890 -d [10]ABC123[17]261231";
    const char* gs1 = "-b GS1_128_CC --mode=2 --primary=[01]03312345678903 -d [10]ABCD123456";
    struct Case {
        const char* args;
        int height, symbology, status;
        const char* text;
    } alone[] = {
        {omn, 33, BC_RSS14, -75, ""},
        {omn, 33, 19, 0,
         "]e0012001234567890910ABC123\x1d"
         "17261231"},
        {gs1, 40, BC_CODE128, -75, ""},
        {gs1, 40, BC_CODE128_COMPOSITE, 0, "]e0010331234567890310ABCD123456"},
        {"-b DBAR_OMN -d 2001234567890", 33, BC_RSS14, 0, "]e00120012345678909"},
        {"-b 16 -d [01]03312345678903", 40, BC_CODE128, 0, "0103312345678903"},
    };
    for (const Case& c : alone) {
        BarcodeBench b(false);
        if (std::string(c.args).find("_CC") != std::string::npos) {
            DrawComposite(b, c.args, 2, c.height, 3);
        } else {
            SymbolPlacement place;
            place.module = 2.5;
            place.height = c.height * 2.5;
            place.angleDeg = 3;
            b.Fill([scene = SymbolScene(ZintModules(c.args), place)](int x, int y) { return scene(x, y); });
        }
        CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
        s->learnPending = 0;
        s->m_desc.symbology = c.symbology; // each symbology's own reader flags (options bit 4)
        b.Run(s);
        EXPECT_EQ(c.status, BarcodeBench::Status(s)) << c.args << " symbology " << c.symbology;
        EXPECT_EQ(c.text, BarcodeBench::Text(s)) << c.args << " symbology " << c.symbology;
    }

    // Auto: a short DataBar Limited composite and a Code 39 label, one above the other. The
    // horizontal lines sweep down first: the label on top is read first, and the Code 39's
    // taller bars win the vote either way.
    for (const bool compositeOnTop : {true, false}) {
        auto dumped = ZintRows("-b DBAR_LTD_CC --mode=1 --primary=1501234567890 -d [21]SERIAL7");
        StackedScene composite;
        composite.module = 2.5;
        composite.rowHeight = 1;
        composite.cy = compositeOnTop ? 130 : 350;
        for (size_t i = 0; i + 1 < dumped.size(); ++i)
            composite.rows.insert(composite.rows.end(), i + 2 < dumped.size() ? 2 : 1, dumped[i]);
        composite.rows.insert(composite.rows.end(), 10, dumped.back());
        SymbolPlacement place;
        place.cy = compositeOnTop ? 330 : 110;
        place.height = 80;
        const SymbolScene code39(ZintModules("-b 8 -d ABC-123"), place);
        BarcodeBench b(false);
        b.Fill([&](int x, int y) { return std::min(composite(x, y), code39(x, y)); });
        CBCSensor* s = b.AddRect(CIntRect(60, 40, 580, 440));
        s->learnPending = 0;
        b.Run(s);
        EXPECT_EQ(compositeOnTop ? -75 : 0, BarcodeBench::Status(s)) << compositeOnTop;
        EXPECT_EQ(compositeOnTop ? "" : "ABC-123", BarcodeBench::Text(s)) << compositeOnTop;
    }
}

} // namespace

namespace {

// The composite link leaves its placement in the output: the linear type code that chose the
// component's reader, a first line lying in the region, and the step direction pointing from the
// linear symbol to its component, whichever way up the label lies.
TEST(BarcodeComposite, PlacementOfTheComponentIsReported) {
    struct Case {
        const char* args;
        int componentRows, height;
        double angle;
        int code, kind;
        double sideY; // the component above (-1) or below (+1) the linear symbol
    } cases[] = {
        {"-b EANX_CC --mode=2 --primary=331234567890 -d [99]1234-abcd", 2, 60, 8, 22, 7, -1},
        {"-b EANX_CC --mode=1 --primary=1234567 -d [99]1234-abcd", 2, 50, 185, 22, 8, 1},
        {"-b UPCE_CC --mode=2 --primary=0123456 -d [15]021231", 2, 50, -6, 22, 9, -1},
        {"-b GS1_128_CC --mode=3 --primary=[01]03312345678903 -d [10]ABCD123456[410]3123456789019", 3, 40,
         172, 23, 11, 1},
        {"-b GS1_128_CC --mode=2 --primary=[01]03312345678903 -d [10]ABCD123456", 2, 40, 3, 23, 10, -1},
        {"-b DBAR_OMN_CC --mode=2 --primary=2001234567890 -d [10]ABC123[17]261231", 2, 33, 5, 19, 1, -1},
        {"-b DBAR_LTD_CC --mode=2 --primary=1501234567890 -d [21]SERIAL7", 2, 12, 176, 20, 6, 1},
        {"-b DBAR_EXP_CC --mode=2 --primary=[01]98898765432106[15]991231 -d [10]LOT42", 2, 34, -4, 21, 4, -1},
    };
    const CIntRect region(30, 30, 610, 450);
    for (const Case& c : cases) {
        BarcodeBench b(false);
        DrawComposite(b, c.args, c.componentRows, c.height, c.angle);
        CBCSensor* s = b.AddRect(region);
        s->learnPending = 0;
        b.Run(s);
        const auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
        ASSERT_EQ(0, BarcodeBench::Status(s)) << c.args;
        EXPECT_EQ(c.code, out->symbology) << c.args;
        EXPECT_EQ(1, out->compositeSeen) << c.args;
        EXPECT_EQ(c.kind, out->compositeKind) << c.args;
        EXPECT_NEAR(1.0, std::hypot(out->compositeSide[0], out->compositeSide[1]), 1e-9) << c.args;
        EXPECT_GT(c.sideY * out->compositeSide[1], 0.9) << c.args;
        EXPECT_GT(out->compositeModule, 2.0f) << c.args;
        EXPECT_LT(out->compositeModule, 3.0f) << c.args;
        for (CPackedPoint p : {out->compositeLine.first, out->compositeLine.second})
            EXPECT_TRUE(IsPackedPointInRect(p, CIntRect(0, 0, 639, 479))) << c.args;
        EXPECT_EQ(-1, out->compositeReserved.first.x) << c.args;
        EXPECT_EQ(-1, out->compositeReserved.second.y) << c.args;
    }
}

} // namespace

namespace {

// The component is read by lines placed above the linear symbol, each a scan in stacked mode: its
// reads vote into the PDF417 entry (CC-C, the kind 5) or the MicroPDF417 one (CC-A and CC-B, their
// column count as the kind), and the entry with more votes gives the text that follows the linear
// one (options bit 4: each symbology's own flags, its identifier among them).
TEST(BarcodeComposite, ComponentLinesVoteUnderTheStackedKind) {
    struct Case {
        const char* args;
        int componentRows, height;
        double angle;
        int code, entry, kind;
        const char* text;
    } cases[] = {
        {"-b GS1_128_CC --mode=3 --primary=[01]03312345678903 -d [10]ABCD123456[410]3123456789019", 3, 40, 4,
         23, BC_PDF417, 5,
         "0103312345678903"
         "10ABCD123456\x1d"
         "4103123456789019"},
        {"-b EANX_CC --mode=1 --primary=1234567 -d [99]1234-abcd", 2, 50, -5, 22, BC_MICROPDF, 3,
         "]E412345670]e0991234-abcd"},
        {"-b DBAR_LTD_CC --mode=2 --primary=1501234567890 -d [21]SERIAL7", 2, 12, 176, 20, BC_MICROPDF, 3,
         "]e00115012345678907"
         "21SERIAL7"},
        {"-b EANX_CC --mode=2 --primary=331234567890 -d [99]1234-abcd", 2, 60, 8, 22, BC_MICROPDF, 4,
         "]E03312345678903]e0991234-abcd"},
        {"-b UPCE_CC --mode=1 --primary=0123456 -d [15]021231", 2, 50, -6, 22, BC_MICROPDF, 2,
         "]E001234565]e015021231"},
    };
    for (const Case& c : cases) {
        BarcodeBench b(false);
        DrawComposite(b, c.args, c.componentRows, c.height, c.angle);
        CBCSensor* s = b.AddRect(CIntRect(30, 30, 610, 450));
        s->learnPending = 0;
        s->options = 21;
        s->readerFlags[0] = 0;
        s->readerFlags[1] = 1;
        s->readerFlags[2] = 0;
        b.Run(s);
        const auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
        ASSERT_EQ(0, BarcodeBench::Status(s)) << c.args;
        EXPECT_EQ(c.code, out->symbology) << c.args;
        EXPECT_EQ(c.text, BarcodeBench::Text(s)) << c.args;
        EXPECT_EQ(c.kind, out->pdfKind) << c.args;
        const int other = c.entry == BC_PDF417 ? BC_MICROPDF : BC_PDF417;
        EXPECT_GE(out->leaders[c.entry].votes, 1) << c.args;
        EXPECT_EQ(0, out->leaders[other].votes) << c.args;
        EXPECT_EQ(0, out->stackedMode) << c.args;
    }
}

} // namespace

namespace {

// Edges a scan line across modules meets: one at the start of a dark first module, one at every
// change and one at the end.
size_t EdgeCount(const std::vector<int>& modules) {
    size_t edges = modules.front() + 1;
    for (size_t i = 1; i < modules.size(); ++i)
        edges += modules[i] != modules[i - 1];
    return edges;
}

// Configured from a tool run's record, the stacked reader samples the run's image and thresholds
// its lines with the tool's threshold object, in the record's fraction bits; a region that is no
// rectangle leaves it no lines of its own.
// The lines the tool samples along a composite's axis for its component find their crossings as
// its own scans do: at the level its threshold object gives for each line (by edges of that
// amplitude for the default fixed-low object). On a dim ground (130) beside a glint (255) the
// middle of a line's range lies above the whole ground, and only the glint's edges would be found.
TEST(BarcodeComposite, ComponentLinesThresholdedAsTheToolsScans) {
    BarcodeBench b(false);
    const std::vector<int> modules = ZintModules("-b DBAR_OMN -d 2001234567890");
    ASSERT_GT(modules.size(), 90u);
    SymbolPlacement place;
    place.height = 100;
    place.light = 130;
    const SymbolScene scene(modules, place);
    b.Fill([&](int x, int y) { return x >= 100 && x < 115 ? 255 : scene(x, y); });
    const size_t edges = EdgeCount(modules);
    CBCSensor* s = b.AddRect(CIntRect(20, 20, 620, 460));
    s->learnPending = 0;
    b.Run(s);
    ASSERT_EQ(0, BarcodeBench::Status(s));
    auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
    ASSERT_EQ(THR_TYPE_FIXED_LOW, out->GetThresholdMgr()->GetType());
    CAntialiasLine axis, line;
    ASSERT_TRUE(
        axis.SampleLine(CLine(CPackedPoint(25, 240), CPackedPoint(615, 240)), MakeSampleImage(b.image)));
    CPdfScan scan;
    scan.image = MakeSampleImage(b.image);
    scan.view = CIntRect(20, 20, 620, 460);
    scan.profile = &axis;
    CCrossPtList list;
    // 6 pixels across the axis: still on the symbol's bars.
    ASSERT_EQ(0, RssSampleParallel(scan, 6, line, list));
    EXPECT_EQ(2, list.m_count) << "the middle of the range finds the glint alone";
    scan.draw = &b.draw;
    scan.threshold = out->GetThresholdMgr();
    ASSERT_EQ(0, RssSampleParallel(scan, 6, line, list));
    // The tool's own crossing search over the same profile: the glint's edges and the symbol's.
    CCrossPtList own;
    ASSERT_EQ(0, own.Reserve(1000));
    ASSERT_EQ(0, own.FindByEdges(line.GetData(), line.GetSize(),
                                 std::max(out->GetThresholdMgr()->GetThreshold(), 3), 4));
    EXPECT_GE(own.m_count, static_cast<int>(edges));
    ASSERT_EQ(own.m_count, list.m_count);
    for (int i = 0; i < own.m_count; ++i)
        EXPECT_EQ(own.GetPositionF(i), list.GetPositionF(i)) << i;
}

TEST(BarcodeComposite, StackedReaderSamplesTheRunImage) {
    BarcodeBench b(false);
    const std::vector<int> modules = ZintModules("-b DBAR_OMN -d 2001234567890");
    ASSERT_GT(modules.size(), 90u);
    SymbolPlacement place;
    place.module = 3;
    place.height = 100;
    const SymbolScene scene(modules, place);
    b.Fill([&](int x, int y) { return scene(x, y); });
    const size_t edges = EdgeCount(modules);
    const double left = 320 - modules.size() * 3 / 2.0;
    const size_t firstBar = std::find(modules.begin(), modules.end(), 1) - modules.begin();

    // A tool's output, its threshold object set up by a run.
    CBCSensor* s = b.AddRect(CIntRect(20, 20, 620, 460));
    s->learnPending = 0;
    b.Run(s);
    ASSERT_EQ(0, BarcodeBench::Status(s));
    auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
    ASSERT_TRUE(out->GetThresholdMgr()->IsReady());
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    for (int bits : {4, 0}) {
        CReaderContext record;
        record.context = &ctx;
        record.output = out;
        record.fractionBits = bits;
        CComposite1D reader;
        ASSERT_EQ(0, reader.Configure(record));
        reader.Reset(nullptr);
        const CPackedPoint a(static_cast<int>(left) - 20, 250),
            z(static_cast<int>(left + modules.size() * 3) + 20, 250);
        ASSERT_EQ(0, reader.SampleLine(a, z)) << bits;
        ASSERT_EQ(static_cast<int>(edges), reader.m_crossings.m_count) << bits;
        EXPECT_EQ(bits, reader.m_crossings.m_fractionBits);
        // The first crossing lies on the first bar's leading edge.
        EXPECT_NEAR(left + firstBar * 3, a.x + reader.m_crossings.GetPositionF(0), 1.0) << bits;
        EXPECT_EQ(-18, reader.SampleLine(CPackedPoint(-3, 250), z));
        record.notRectangle = 1;
        ASSERT_EQ(0, reader.Configure(record));
        EXPECT_EQ(-18, reader.SampleLine(a, z));
    }

    // While the run's image view marks, the ends of each sampled line and of a re-centred line
    // are marked on its overlay; at marking level 0 nothing is.
    std::vector<uint8_t> overlay(size_t(b.width) * b.height, 0);
    b.draw.SetOverlayBuffer(overlay.data());
    const auto at = [&](CPackedPoint p) { return overlay[size_t(p.y) * b.width + p.x]; };
    const CPackedPoint a(static_cast<int>(left) - 20, 230),
        z(static_cast<int>(left + modules.size() * 3) + 20, 230);
    for (int level : {1, 0}) {
        std::fill(overlay.begin(), overlay.end(), 0);
        b.draw.SetMarkingLevel(level);
        CReaderContext record;
        record.context = &ctx;
        record.output = out;
        CComposite1D reader;
        ASSERT_EQ(0, reader.Configure(record));
        reader.Reset(nullptr);
        ASSERT_EQ(0, reader.SampleLine(a, z));
        reader.m_typeCode = 1;
        reader.m_polarity = 2;
        reader.m_firstIndex = 0;
        reader.m_lastIndex = reader.m_crossings.m_count - 1;
        reader.m_moduleWidth = 3;
        _POINTPAIR line{a, z};
        ASSERT_EQ(0, reader.CentreLine(line, reader.m_crossings));
        ASSERT_TRUE(reader.m_recentred);
        ASSERT_NE(a.y, line.first.y); // moved onto the middle of the bars (y 250)
        const std::ptrdiff_t marked =
            std::count_if(overlay.begin(), overlay.end(), [](uint8_t v) { return v; });
        if (level == 0) {
            EXPECT_EQ(0, marked);
            continue;
        }
        EXPECT_EQ(4, marked);
        for (CPackedPoint p : {a, z, line.first, line.second})
            EXPECT_EQ(GetDrawColors().Green, at(p)) << p.x << "," << p.y;
    }
    b.draw.SetOverlayBuffer(nullptr);
}

} // namespace

namespace {

// An area search over a scene without a code, most of it flat, fails most lines from the image's
// block ranges unsampled under a fixed level; whichever line the search ends with, the tool is
// left with the profile and grey range of that line sampled in full, as under a percent-of-
// contrast level, where every line is sampled (the lines, all unread, are the same).
TEST(BarcodeUnsampledLines, SearchLeavesTheLastLinesProfileAsIfAllWereSampled) {
    struct Case {
        CIntRect region, clutter;
        uint32_t seed;
        // Columns of two greys this far apart instead: every block holds both, an upright line
        // (the last ones the search makes) only one; sampled, it fails the contrast.
        int columns = 0;
    };
    const Case cases[] = {
        {CIntRect(60, 40, 580, 440), CIntRect(280, 200, 360, 260), 5u},
        {CIntRect(2, 2, 637, 477), CIntRect(20, 420, 70, 470), 17u},
        {CIntRect(100, 80, 400, 300), CIntRect(380, 90, 398, 290), 29u},
        {CIntRect(10, 10, 300, 470), CIntRect(0, 0, -1, -1), 41u},
        {CIntRect(60, 40, 580, 440), CIntRect(0, 0, -1, -1), 53u, 40},
    };
    for (const Case& c : cases) {
        uint32_t seed = c.seed;
        const auto next = [&seed] {
            seed = seed * 1664525u + 1013904223u;
            return seed >> 8;
        };
        BarcodeBench b(false);
        b.Fill([&](int x, int y) {
            if (c.columns)
                return 100 + (x % 2) * c.columns;
            const bool inClutter =
                x >= c.clutter.x0 && x <= c.clutter.x1 && y >= c.clutter.y0 && y <= c.clutter.y1;
            return inClutter ? int(next() % 2 ? 30 + next() % 20 : 200 + next() % 40)
                             : 120 + x / 64 + int(next() % 8);
        });
        struct Left {
            int status;
            std::vector<uint8_t> profile;
            int16_t ends[4];
            int minimum, maximum, range;
        };
        const auto run = [&](int type) {
            CBCSensor* s = b.AddRect(c.region);
            EXPECT_EQ(0, s->m_threshold.SetType(type));
            s->learnPending = 0;
            b.Run(s);
            const auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
            const CAntialiasLine& p = out->antialiased;
            const CChannelStatistics& st = out->GetStatistics();
            return Left{BarcodeBench::Status(s),
                        std::vector<uint8_t>(p.GetData(), p.GetData() + p.GetSize()),
                        {p.sx0, p.sy0, p.sx1, p.sy1},
                        st.minimum,
                        st.maximum,
                        st.range};
        };
        const Left fixed = run(THR_TYPE_FIXED_LOW);
        const Left percent = run(THR_TYPE_PERCENT_CONTRAST);
        const std::string what = "case seed " + std::to_string(c.seed);
        EXPECT_NE(0, fixed.status) << what;
        EXPECT_EQ(percent.status, fixed.status) << what;
        ASSERT_GT(fixed.profile.size(), 1u) << what;
        EXPECT_EQ(percent.profile, fixed.profile) << what;
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(percent.ends[i], fixed.ends[i]) << what;
        EXPECT_EQ(percent.minimum, fixed.minimum) << what;
        EXPECT_EQ(percent.maximum, fixed.maximum) << what;
        EXPECT_EQ(percent.range, fixed.range) << what;
        const auto [lo, hi] = std::minmax_element(fixed.profile.begin(), fixed.profile.end());
        EXPECT_EQ(*hi - *lo, fixed.range) << what;
    }
}

// Lines sampled under a fixed level whose samples fall short of the minimum contrast are failed
// before they are thresholded: a code whose contrast is the least the minimum passes reads, one a
// grey level fainter does not, and the tool is left as when every line is thresholded (asking for
// the mean as well takes the search off that path). Random poses, levels and minima.
TEST(BarcodeUnsampledLines, FaintCodesAtTheMinimumContrastReadAsWhenEveryLineIsThresholded) {
    uint32_t seed = 99u;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int k = 0; k < 6; ++k) {
        BarcodeBench b(false);
        const int minContrast = 800 + int(next() % 1200);
        // The least range that passes: (range * 10000 + 127) / 255 >= minContrast.
        int least = 0;
        while ((least * 10000 + 127) / 255 < minContrast)
            ++least;
        const bool passes = k % 2 == 0;
        SymbolPlacement place;
        place.angleDeg = double(next() % 360);
        place.module = 3;
        place.cx = 260 + int(next() % 120);
        place.cy = 200 + int(next() % 80);
        place.height = 60;
        place.noise = 0;
        place.dark = 60 + int(next() % 100);
        place.light = place.dark + (passes ? least : least - 1);
        const std::vector<int> modules = ZintModules("-b 20 -d 'Faint-7'");
        const SymbolScene scene(modules, place);
        b.Fill([&](int x, int y) { return scene(x, y); });
        struct Left {
            int status;
            std::string text;
            std::vector<uint8_t> profile;
            int minimum, maximum, range;
        };
        const auto run = [&](uint32_t flags) {
            CBCSensor* s = b.AddRect(CIntRect(5, 5, 634, 474));
            s->learnPending = 0;
            s->minContrast = static_cast<int16_t>(minContrast);
            s->m_threshold.SetLevel(5);
            s->m_threshold.SetFlags(flags);
            b.Run(s);
            const auto* out = static_cast<CBCOutput*>(s->GetOutput(0, 0));
            const CAntialiasLine& p = out->antialiased;
            const CChannelStatistics& st = out->GetStatistics();
            const int status = BarcodeBench::Status(s);
            return Left{status,
                        status == 0 ? BarcodeBench::Text(s) : std::string(),
                        std::vector<uint8_t>(p.GetData(), p.GetData() + p.GetSize()),
                        st.minimum,
                        st.maximum,
                        st.range};
        };
        const Left fast = run(THR_STAT_RANGE);
        const Left plain = run(THR_STAT_RANGE | THR_STAT_MEAN);
        const std::string what = "case " + std::to_string(k) + " contrast " + std::to_string(minContrast);
        EXPECT_EQ(passes ? 0 : -11, plain.status) << what;
        EXPECT_EQ(plain.status, fast.status) << what;
        EXPECT_EQ(plain.text, fast.text) << what;
        EXPECT_EQ(plain.profile, fast.profile) << what;
        EXPECT_EQ(plain.minimum, fast.minimum) << what;
        EXPECT_EQ(plain.maximum, fast.maximum) << what;
        EXPECT_EQ(plain.range, fast.range) << what;
    }
}

} // namespace
