// The Defect Detection tool: the first image learned, defects on rendered parts counted and sized
// as OpenCV labels the same difference, learning passes, limits, the part followed through a
// position reference, and its records; under both calibrations.
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "sensors/compute/datum_sensor.h"
#include "sensors/flaw/defect_detect_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr int kW = 200, kH = 150;
const CIntRect kRegion(30, 25, 169, 124);

struct Spot {
    double x, y, r;
    int value;
};

// A smooth part: a bright disc with a soft edge on a gentle gradient, turned by `angle` about
// (100, 75) and moved by (dx, dy); spots are drawn in the part's own frame.
int Part(int x, int y, double dx, double dy, double angle, const std::vector<Spot>& spots) {
    const double ca = std::cos(angle), sa = std::sin(angle);
    const double px = x - 100 - dx, py = y - 75 - dy;
    const double u = ca * px + sa * py + 100, v = -sa * px + ca * py + 75;
    for (const Spot& s : spots)
        if (std::hypot(u - s.x, v - s.y) <= s.r)
            return s.value;
    const double d = std::hypot(u - 100, v - 75);
    const double disc = 1.0 / (1.0 + std::exp((d - 40.0) / 6.0));
    return static_cast<int>(std::lround(60 + 0.2 * u + 120 * disc));
}

void Paint(ToolBench& b, double dx, double dy, double angle, const std::vector<Spot>& spots) {
    b.Fill([&](int x, int y) { return Part(x, y, dx, dy, angle, spots); });
    ++b.image.m_timeStamps.stamps[0].clock; // a new image from the camera
}

std::vector<uint8_t> Bytes(const CZORImage& im, const CIntRect& r) {
    std::vector<uint8_t> v;
    uint8_t** rows = im.GetPlaneRows(PLANE_GREY);
    for (int y = r.y0; y <= r.y1; ++y)
        v.insert(v.end(), rows[y] + r.x0, rows[y] + r.x1 + 1);
    return v;
}

// OpenCV's defect count and total area: |live - model| less the mask, above the threshold, in
// 8-connected components of at least the minimum area; the model placed (dx, dy) further on.
std::vector<double> OpenCvDefects(ToolBench& b, CDefectDetectSensor* s, int dx, int dy) {
    const CZORImage& model = *s->Model().reference;
    const CIntRect m(model.x0, model.y0, model.x1, model.y1);
    const CIntRect all(0, 0, b.width - 1, b.height - 1);
    std::string script = "import cv2\n";
    script += "W, H, MW, MH = " + std::to_string(b.width) + ", " + std::to_string(b.height) + ", " +
              std::to_string(m.x1 - m.x0 + 1) + ", " + std::to_string(m.y1 - m.y0 + 1) + "\n";
    script += "live = np.fromfile(files[0], dtype=np.uint8).reshape(H, W).astype(int)\n";
    script += "model = np.fromfile(files[1], dtype=np.uint8).reshape(MH, MW).astype(int)\n";
    script += "mask = np.fromfile(files[2], dtype=np.uint8).reshape(MH, MW).astype(int)\n";
    script += "x0, y0 = " + std::to_string(m.x0 + dx) + ", " + std::to_string(m.y0 + dy) + "\n";
    script += "rx0, ry0, rx1, ry1 = " + std::to_string(kRegion.x0 + dx) + ", " +
              std::to_string(kRegion.y0 + dy) + ", " + std::to_string(kRegion.x1 + dx) + ", " +
              std::to_string(kRegion.y1 + dy) + "\n";
    script += "L = live[y0:y0 + MH, x0:x0 + MW]\n";
    script += "d = np.clip(np.abs(L - model) - mask, 0, 255)\n";
    script += "keep = np.zeros_like(d); keep[ry0 - y0:ry1 - y0 + 1, rx0 - x0:rx1 - x0 + 1] = 1\n";
    script += "bw = ((d > " + std::to_string(s->DefectThreshold) + ") & (keep > 0)).astype(np.uint8)\n";
    script += "n, lab, st, c = cv2.connectedComponentsWithStats(bw, connectivity=8)\n";
    script += "a = [st[i, cv2.CC_STAT_AREA] for i in range(1, n) if st[i, cv2.CC_STAT_AREA] >= " +
              std::to_string(s->DefectBlobParams.minimumArea) + "]\n";
    script += "print(len(a), sum(a))\n";
    return RunPython(script, {Bytes(b.image, all), Bytes(model, m), Bytes(*s->Model().tolerance, m)});
}

CDefectDetectSensor* AddTool(ToolBench& b) {
    auto* s = static_cast<CDefectDetectSensor*>(b.Add(CDefectDetectSensor::kType));
    EXPECT_NE(nullptr, s);
    if (s)
        ColorBench::SetRect(s, kRegion);
    return s;
}

class DefectDetectTest : public testing::TestWithParam<bool> {};

TEST_P(DefectDetectTest, LearnsTheFirstPartThenCountsDefectsAsOpenCvDoes) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    ToolBench b(kW, kH, GetParam());
    CDefectDetectSensor* s = AddTool(b);
    Paint(b, 0, 0, 0, {});
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(0, ToolBench::Integer(s, 35));
    ASSERT_FALSE(s->Model().IsEmpty());
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(0, ToolBench::Integer(s, 35));

    // A dark spot (about 200 pixels), a bright one, and one too small to count.
    const std::vector<Spot> spots = {{70, 60, 8, 10}, {130, 95, 6.5, 250}, {100, 110, 3, 0}};
    Paint(b, 0, 0, 0, spots);
    EXPECT_EQ(-3, b.Run(s));
    const std::vector<double> cv = OpenCvDefects(b, s, 0, 0);
    ASSERT_EQ(2u, cv.size());
    EXPECT_EQ(2, cv[0]);
    EXPECT_EQ(cv[0], ToolBench::Integer(s, 35));
    EXPECT_EQ(cv[1], ToolBench::Integer(s, 539));

    // Limits pass at equality.
    s->MaxDefectCount = 2;
    EXPECT_EQ(0, b.Run(s));
    s->CheckDefectArea = 1;
    s->MaxDefectArea = static_cast<int32_t>(cv[1]);
    EXPECT_EQ(0, b.Run(s));
    s->MaxDefectArea = static_cast<int32_t>(cv[1]) - 1;
    EXPECT_EQ(-2, b.Run(s));

    // Brighter-only differences see the bright spot alone.
    s->MaxDefectCount = 0;
    s->CheckDefectArea = 0;
    s->DifferenceMode = 1;
    EXPECT_EQ(-3, b.Run(s));
    EXPECT_EQ(1, ToolBench::Integer(s, 35));
    // A mode no client should send compares absolutely.
    s->DifferenceMode = 7;
    EXPECT_EQ(-3, b.Run(s));
    EXPECT_EQ(cv[0], ToolBench::Integer(s, 35));
}

TEST_P(DefectDetectTest, LearningPassWidensTheMaskSoLearnedPartsShowNoDefects) {
    ToolBench b(kW, kH, GetParam());
    CDefectDetectSensor* s = AddTool(b);
    s->LearnImageCount = 3;
    Paint(b, 0, 0, 0, {});
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(2, s->RemainingLearnImages());
    // A variant of the good part: each learned image reports nothing, and the same image is
    // learned once only.
    const std::vector<Spot> variant = {{70, 60, 8, 10}};
    Paint(b, 0, 0, 0, variant);
    EXPECT_EQ(0, b.Run(s));
    EXPECT_EQ(0, ToolBench::Integer(s, 35));
    EXPECT_EQ(1, s->RemainingLearnImages());
    EXPECT_EQ(0, b.Run(s));
    EXPECT_EQ(1, s->RemainingLearnImages());
    Paint(b, 0, 0, 0, {});
    EXPECT_EQ(0, b.Run(s));
    EXPECT_EQ(0, s->RemainingLearnImages());
    // Learned: the variant now passes; a new defect elsewhere does not.
    Paint(b, 0, 0, 0, variant);
    EXPECT_EQ(0, b.Run(s));
    Paint(b, 0, 0, 0, {{130, 95, 7, 250}});
    EXPECT_EQ(-3, b.Run(s));
}

// The part and the datum that locates it moved together: the model follows. Pixel and world
// frames coincide here: a reference tool's frame is read as a pixel pose by the datum and as a
// world pose by the region's placement, so only the identity moves both alike.
TEST(DefectDetect, ModelFollowsThePartThroughItsPositionReference) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    ToolBench b(kW, kH, false);
    auto* datum = static_cast<CDatumSensor*>(b.Add(62));
    ASSERT_NE(nullptr, datum);
    ASSERT_EQ(0, datum->m_region.Create(2));
    auto& pt = static_cast<CShapeOPPpointsPT&>(*datum->GetRegion()->shape);
    const auto place = [&](double dx, double dy, double angle) {
        pt.position = CShapePoint(static_cast<float>(100 + dx), static_cast<float>(75 + dy));
        pt.direction = CShapePoint(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
        pt.UpdateBoundingBox();
    };
    place(0, 0, 0);
    ASSERT_EQ(0, b.Run(datum));
    CDefectDetectSensor* s = AddTool(b);
    CPolymorph* region = s->GetRegion();
    region->referenceId = static_cast<int16_t>(datum->m_id);
    region->mode = CPolymorph::kModeRelative;
    region->followRotation = 1;
    const CShapeOffset* taught = ToolBench::Pose(datum, 1700);
    ASSERT_NE(nullptr, taught);
    region->taughtPose = *taught;
    const std::vector<Spot> spot = {{80, 60, 8, 10}};

    Paint(b, 0, 0, 0, {});
    ASSERT_EQ(0, b.Run(s));
    Paint(b, 0, 0, 0, spot);
    ASSERT_EQ(-3, b.Run(s));
    const int area = ToolBench::Integer(s, 539);
    ASSERT_GT(area, 150);

    // Shifted, and turned by less than the rotation the tool notices: compared as shifted, exactly
    // as OpenCV compares the model moved by the same offset.
    for (double angle : {0.0, 0.0008}) {
        place(7, -5, angle);
        ASSERT_EQ(0, b.Run(datum));
        Paint(b, 7, -5, angle, {});
        EXPECT_EQ(0, b.Run(s)) << angle;
        EXPECT_EQ(0, ToolBench::Integer(s, 35));
        Paint(b, 7, -5, angle, spot);
        EXPECT_EQ(-3, b.Run(s));
        const std::vector<double> cv = OpenCvDefects(b, s, 7, -5);
        ASSERT_EQ(2u, cv.size());
        EXPECT_EQ(1, cv[0]);
        EXPECT_EQ(cv[0], ToolBench::Integer(s, 35));
        EXPECT_EQ(cv[1], ToolBench::Integer(s, 539));
    }
    // Turned by 12 degrees: model and mask are rotated into place; the good part passes and the
    // spot is found with about its area.
    place(-4, 6, 0.21);
    ASSERT_EQ(0, b.Run(datum));
    Paint(b, -4, 6, 0.21, {});
    EXPECT_EQ(0, b.Run(s));
    Paint(b, -4, 6, 0.21, spot);
    EXPECT_EQ(-3, b.Run(s));
    EXPECT_EQ(1, ToolBench::Integer(s, 35));
    EXPECT_NEAR(area, ToolBench::Integer(s, 539), area * 0.1);
}

TEST_P(DefectDetectTest, RecordsRoundTripAndALoadedModelInspects) {
    ToolBench b(kW, kH, GetParam());
    CDefectDetectSensor* s = AddTool(b);
    s->DefectThreshold = 40;
    s->MaxDefectArea = 321;
    s->RelearnInputBit = 5;
    s->DifferenceMode = 2;
    s->LearnImageCount = 2;
    Paint(b, 0, 0, 0, {});
    ASSERT_EQ(0, b.Run(s));
    const std::string record = SavedRecord(*s);
    ASSERT_FALSE(record.empty());

    CProduct other(false);
    auto* copy = static_cast<CDefectDetectSensor*>(CreateSensor(CDefectDetectSensor::kType));
    ASSERT_NE(nullptr, copy);
    AddSensorToProduct(&other, copy);
    ASSERT_EQ(0, LoadRecord(*copy, record));
    EXPECT_EQ(40, copy->DefectThreshold);
    EXPECT_EQ(321, copy->MaxDefectArea);
    EXPECT_EQ(5, copy->RelearnInputBit);
    EXPECT_EQ(2, copy->DifferenceMode);
    ASSERT_FALSE(copy->Model().IsEmpty());
    ASSERT_NE(nullptr, copy->GetRegion());
    EXPECT_EQ(SavedRecord(*copy), record);
    // No learning is pending after a load: the loaded model judges at once.
    EXPECT_EQ(0, copy->RemainingLearnImages());
    // The tool itself, reloaded with the record, judges with the stored model at once.
    s->Model().Reset();
    ASSERT_EQ(0, LoadRecord(*s, record));
    Paint(b, 0, 0, 0, {{70, 60, 8, 10}});
    EXPECT_EQ(-3, b.Run(s));
    EXPECT_EQ(0, s->RemainingLearnImages());
    // Records cut short are refused, never read as defaults.
    for (size_t cut : {record.size() - 1, record.size() / 2, size_t(40)}) {
        auto* partial = static_cast<CDefectDetectSensor*>(CreateSensor(CDefectDetectSensor::kType));
        AddSensorToProduct(&other, partial);
        EXPECT_NE(0, LoadRecord(*partial, record.substr(0, cut))) << cut;
    }
}

// The mask edits of a client: erode and dilate by one step, rebuild from the model; a new
// learning pass discards the model and the next image starts a new one.
TEST_P(DefectDetectTest, MaskEditsAndNewLearningPass) {
    ToolBench b(kW, kH, GetParam());
    CDefectDetectSensor* s = AddTool(b);
    Paint(b, 0, 0, 0, {});
    ASSERT_EQ(0, b.Run(s));
    const auto sum = [&] {
        const CZORImage& m = *s->Model().tolerance;
        long total = 0;
        for (uint8_t v : Bytes(m, CIntRect(m.x0, m.y0, m.x1, m.y1)))
            total += v;
        return total;
    };
    const long built = sum();
    ASSERT_EQ(0, SendLetter(s, 12)); // erode: the local maximum
    const long eroded = sum();
    EXPECT_GT(eroded, built);
    ASSERT_EQ(0, SendLetter(s, 22)); // dilate: the local minimum
    EXPECT_LT(sum(), eroded);
    ASSERT_EQ(0, SendLetter(s, 23));
    EXPECT_EQ(built, sum());
    // An empty pair is made only when there is no model.
    ASSERT_EQ(0, SendLetter(s, 13, [](CZorOStream& o) { o.WriteUChar(0); }));
    EXPECT_EQ(built, sum());

    ASSERT_EQ(0, SendLetter(s, 10, [](CZorOStream& o) {
                  o.WriteInt(0);
                  o.WriteUChar(1);
                  o.WriteInt(2);
              }));
    EXPECT_TRUE(s->Model().IsEmpty());
    EXPECT_EQ(2, s->LearnImageCount);
    // The next part becomes the model: a spot on it is then no defect.
    Paint(b, 0, 0, 0, {{70, 60, 8, 10}});
    EXPECT_EQ(0, b.Run(s));
    EXPECT_EQ(1, s->RemainingLearnImages());
    ASSERT_EQ(0, SendLetter(s, 11));
    EXPECT_EQ(1, s->RemainingLearnImages());
    // A record that ends early is refused.
    EXPECT_EQ(-78, SendLetter(s, 10, [](CZorOStream& o) { o.WriteInt(0); }));
}

// A re-inspection keeps the chosen view; the difference image is published as result 800 and
// its histogram over the defect box is kept for the client.
TEST_P(DefectDetectTest, ReinspectionKeepsTheDifferenceView) {
    ToolBench b(kW, kH, GetParam());
    CDefectDetectSensor* s = AddTool(b);
    Paint(b, 0, 0, 0, {});
    ASSERT_EQ(0, b.Run(s));
    s->DisplayImage = 3;
    Paint(b, 0, 0, 0, {{70, 60, 8, 10}});
    // A re-inspection as the background terminal runs one: into output buffer 1.
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    ctx.transformId = b.product.m_transformId;
    ctx.runKind = RUN_RERUN;
    ctx.outputBuffer = 1;
    b.draw.m_sensorTiming = RUN_RERUN;
    EXPECT_EQ(-3, s->RunInspection(ctx, 0));
    auto* out = static_cast<CDefectDetectOutput*>(s->GetOutput(1, 0));
    ASSERT_NE(nullptr, out);
    ASSERT_NE(nullptr, out->display);
    CResultValue v;
    ASSERT_TRUE(out->GetResult(v, 800, -1));
    const auto* difference = static_cast<const CZORImage*>(v.data);
    EXPECT_EQ(Bytes(*difference, kRegion), Bytes(*out->display, kRegion));
    EXPECT_GT(difference->GetRows()[60][70], s->DefectThreshold);
    EXPECT_EQ(0, difference->GetRows()[100][150]);
    long total = 0;
    for (uint32_t n : out->histogram)
        total += n;
    EXPECT_EQ(total, long(kRegion.x1 - kRegion.x0 + 1) * (kRegion.y1 - kRegion.y0 + 1));
    // A counted run keeps no view.
    EXPECT_EQ(-3, b.Run(s));
    EXPECT_EQ(nullptr, static_cast<CDefectDetectOutput*>(s->GetOutput(0, 0))->display);
}

INSTANTIATE_TEST_SUITE_P(Calibrations, DefectDetectTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ScaleRotation" : "Identity"; });

} // namespace
