// Label Inspection: learning over the weight reference's number of images, then the streak rule
// on displaced labels, under the identity and a scale-and-rotation calibration.
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/position/label_checker_sensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

class LabelModule : public CSensorModule {
public:
    LabelModule() : CSensorModule(972, 1, "Label", 0) {}
    ~LabelModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new CLabelCheckerSensor(this); }
};

// A label: a bright card with a dark bar and a dark ring printed on it, its centre at (cx, cy),
// rendered at 16 x 16 samples per pixel.
void RenderLabel(CImage& image, double cx, double cy, bool blot = false) {
    uint8_t** rows = image.GetRows();
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            int bright = 0;
            for (int sy = 0; sy < 16; ++sy)
                for (int sx = 0; sx < 16; ++sx) {
                    const double u = x - 0.5 + (sx + 0.5) / 16 - cx, v = y - 0.5 + (sy + 0.5) / 16 - cy;
                    const bool card = std::fabs(u) < 70 && std::fabs(v) < 45;
                    const bool bar = u > -55 && u < 5 && v > 15 && v < 27;
                    const double r2 = (u - 35) * (u - 35) + (v + 12) * (v + 12);
                    const bool ring = r2 < 20 * 20 && r2 > 12 * 12;
                    const bool spot = blot && (u + 30) * (u + 30) + (v + 15) * (v + 15) < 12 * 12;
                    bright += card && !bar && !ring && !spot;
                }
            rows[y][x] = uint8_t((210 * bright + 30 * (256 - bright) + 128) / 256);
        }
}

int16_t ScaleRotation() {
    CTransformList& list = GetTransformList();
    CTransform* t = list.GetAt(list.AddNew());
    t->calibrated = true;
    t->transformLevel = 3;
    t->distortionOn = false;
    t->perspectiveOn = false;
    t->scaleActive = true;
    t->scaleRatio = 0.5;
    t->worldOffsetOn = true;
    t->worldAngle = 0.3;
    t->worldOffset[0] = 10;
    t->worldOffset[1] = -5;
    return t->id;
}

class LabelInspection : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        InstallFakeCamera(kWidth, kHeight, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
        draw.AttachImage(&image, false);
        product.m_transformId = GetParam() ? ScaleRotation() : int16_t(-1);
        tool = static_cast<CLabelCheckerSensor*>(CreateSensor(972));
        ASSERT_NE(nullptr, tool);
        AddSensorToProduct(&product, tool);
        ASSERT_EQ(0, tool->m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*tool->GetRegion()->shape).SetFromRect(CIntRect(75, 65, 245, 175));
        ASSERT_TRUE(tool->m_secondRegion.Create(kShapeRect));
        static_cast<CShapeOPPpointsRECT&>(*tool->m_secondRegion.GetShape()).SetFromRect(CIntRect(5, 5, 314, 234));
    }
    void TearDown() override { RegisterImageServices(ImageServices{}); }

    // One inspection of the label at (cx, cy) in the image of the given pool slot.
    int Run(double cx, double cy, int slot, bool blot = false) {
        RenderLabel(image, cx, cy, blot);
        image.m_slotIndex = slot;
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, tool, 0, bits, &product, nullptr, 0);
    }
    CPositionAreaOutput::CObjLocOutput* Result() {
        return static_cast<CPositionAreaOutput::CObjLocOutput*>(
            static_cast<CPositionAreaOutput*>(tool->GetOutput(0, 0))->GetNested());
    }

    LabelModule module;
    CProduct product{false};
    CImage image;
    CImageDraw draw;
    CLabelCheckerSensor* tool = nullptr;
};

TEST_P(LabelInspection, LearnsTenImagesThenFailsAStreakOfDisplacedLabels) {
    EXPECT_EQ(CPositionAreaSensor::kModeContour, tool->m_mode);
    EXPECT_EQ(1000, tool->m_timeLimit1);
    EXPECT_EQ(10, tool->m_locator.model.weightReference);

    // The inspection that trains is the first learned image; all learning images pass.
    ASSERT_EQ(0, Run(160, 120, 1));
    ASSERT_NE(nullptr, Result());
    EXPECT_EQ(1, Result()->count);
    EXPECT_EQ(9, Result()->labelStatus);
    // The same image again is learned once.
    ASSERT_EQ(0, Run(160, 120, 1));
    EXPECT_EQ(9, Result()->labelStatus);
    for (int slot = 2; slot <= 10; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_EQ(0, Run(160, 120, slot));
        EXPECT_EQ(10 - slot, Result()->labelStatus);
    }
    // Identical learning images: the tolerances are the world size of two pixels, the angle one degree.
    const double w = GetParam() ? 1.0 : 2.0;
    EXPECT_NEAR(-w, tool->m_locator.field35[0], 1e-3);
    EXPECT_NEAR(w, tool->m_locator.field35[3], 1e-3);
    EXPECT_NEAR(-1.0, tool->m_locator.field35[2], 1e-3);
    EXPECT_NEAR(0.0, Result()->deltaX, 0.05);
    EXPECT_NEAR(0.0, Result()->deltaAngle, 0.2);

    // The streak rule: a label 5 px off passes twice and fails the third time in a row.
    tool->m_locator.field47 = true;
    tool->m_locator.field46 = 3;
    EXPECT_EQ(0, Run(165, 120, 11));
    // The label is located on the model's working level 1, at half resolution.
    EXPECT_NEAR(GetParam() ? 2.5 * std::cos(0.3) : 5.0, Result()->deltaX, GetParam() ? 0.25 : 0.5);
    EXPECT_NEAR(GetParam() ? 2.5 * std::sin(0.3) : 0.0, Result()->deltaY, GetParam() ? 0.25 : 0.5);
    EXPECT_EQ(0, Run(165, 120, 12));
    EXPECT_EQ(CLabelCheckerSensor::kErrStreakX, Run(165, 120, 13));
    // One label in place ends the streak.
    EXPECT_EQ(0, Run(160, 120, 14));
    EXPECT_EQ(0, tool->m_streakX);
    EXPECT_EQ(0, Run(165, 120, 15));

    // Without the rule displacement alone never fails.
    tool->m_locator.field47 = false;
    for (int slot = 16; slot < 20; ++slot)
        EXPECT_EQ(0, Run(165, 120, slot));
}

TEST_P(LabelInspection, MissedContourRunsCountAsDefects) {
    for (int slot = 1; slot <= 10; ++slot)
        ASSERT_EQ(0, Run(160, 120, slot));
    ASSERT_EQ(0, Result()->labelStatus);
    ASSERT_EQ(0, Run(160, 120, 11));
    const int cleanCount = Result()->defectCount, cleanSize = Result()->totalDefectSize;
    // A blot printed on the label: its live contour has no model contour to fall on, a run of
    // missed points counted only when the missed runs are marked.
    tool->m_locator.field23 = 0;
    ASSERT_EQ(0, Run(160, 120, 12, true));
    const int searchOnly = Result()->totalDefectSize;
    tool->m_locator.field23 = 1;
    ASSERT_EQ(0, Run(160, 120, 13, true));
    EXPECT_GT(Result()->defectCount, cleanCount);
    EXPECT_GT(Result()->totalDefectSize, searchOnly + 10) << "a blot of radius 12, 6 at half resolution";
    EXPECT_GE(Result()->totalDefectSize, cleanSize);
    // The size limit applies to the marked runs too.
    tool->m_locator.field36 = Result()->totalDefectSize - 1;
    EXPECT_EQ(CLabelCheckerSensor::kErrDefects, Run(160, 120, 14, true));
}

// A display re-runs the tool on its own image while the inspection goes on: the search state is
// the tool's one set, so each run must keep to its own image's result.
TEST_P(LabelInspection, RerunOnAnotherImageWhileInspectingKeepsEachResult) {
    for (int slot = 1; slot <= 10; ++slot)
        ASSERT_EQ(0, Run(160, 120, slot));
    ASSERT_EQ(0, Result()->labelStatus);
    const double shiftX = GetParam() ? 2.5 * std::cos(0.3) : 5.0, tolerance = GetParam() ? 0.25 : 0.5;

    CImage shown;
    shown.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
    RenderLabel(shown, 165, 120);
    shown.m_slotIndex = 40;
    CImageDraw display;
    display.AttachImage(&shown, false);
    display.m_sensorTiming = RUN_RERUN;

    std::atomic<bool> inspecting{true};
    std::atomic<int> liveWrong{0};
    std::thread live([&] {
        for (int slot = 11; slot < 19; ++slot)
            if (Run(160, 120, slot) != 0 || std::fabs(Result()->deltaX) > tolerance)
                ++liveWrong;
        inspecting = false;
    });
    int rerunWrong = 0;
    do {
        CInspectionContext ctx;
        ctx.imageManager = &display;
        ctx.transformId = product.m_transformId;
        ctx.runKind = RUN_RERUN;
        ctx.outputBuffer = 1;
        const int status = tool->RunInspection(ctx, 0);
        const auto* shownResult = static_cast<CPositionAreaOutput::CObjLocOutput*>(
            static_cast<CPositionAreaOutput*>(tool->GetOutput(1, 0))->GetNested());
        if (status != 0 || !shownResult || shownResult->count != 1 ||
            std::fabs(shownResult->deltaX - shiftX) > tolerance)
            ++rerunWrong;
        tool->ResetOutputs(1);
    } while (inspecting);
    live.join();
    EXPECT_EQ(0, liveWrong.load());
    EXPECT_EQ(0, rerunWrong);
}

INSTANTIATE_TEST_SUITE_P(Label, LabelInspection, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ScaleRotation" : "Identity"; });

} // namespace
