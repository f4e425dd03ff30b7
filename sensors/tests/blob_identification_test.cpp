// Blob identification: blob areas and centroids against OpenCV's connected components, learning a
// blob into a shared model on a client's request, scores by the mean-similarity rule, the tie and
// minimum-score rules, and the refused learn request, under both calibrations.
#include "comms/tests/frame_port.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_store.h"
#include "sensors/ident/blob_ident_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace {

using CBlobFeatures = CBlobFeatureExtractor::CBlobFeatures;
using CBlobModelSet = CGlobalDataModel<CBlobFeatures>;
constexpr int kW = 200, kH = 150;
const CIntRect kRegion(5, 5, 194, 144);

// A shape as a test on pixel centres, in its own frame.
using Shape = std::function<bool(double, double)>;

Shape Disc(double r) {
    return [r](double u, double v) { return u * u + v * v <= r * r; };
}
Shape Rect(double w, double h) {
    return [w, h](double u, double v) { return std::abs(u) <= w / 2 && std::abs(v) <= h / 2; };
}
Shape Ell(double side, double bar) {
    return [side, bar](double u, double v) {
        const bool box = std::abs(u) <= side / 2 && std::abs(v) <= side / 2;
        return box && (u <= -side / 2 + bar || v >= side / 2 - bar);
    };
}

struct Placed {
    Shape shape;
    double cx, cy, degrees;
};

void Paint(ToolBench& b, const std::vector<Placed>& shapes) {
    b.Fill([&](int x, int y) {
        for (const Placed& p : shapes) {
            const double a = p.degrees * M_PI / 180.0, dx = x - p.cx, dy = y - p.cy;
            if (p.shape(std::cos(a) * dx + std::sin(a) * dy, -std::sin(a) * dx + std::cos(a) * dy))
                return 220;
        }
        return 30;
    });
}

std::vector<uint8_t> Pixels(ToolBench& b) {
    std::vector<uint8_t> v;
    uint8_t** rows = b.image.GetRows();
    for (int y = 0; y < b.height; ++y)
        v.insert(v.end(), rows[y], rows[y] + b.width);
    return v;
}

int RunOnSecondBuffer(ToolBench& b, CSensor* s) {
    CInspectionContext ctx;
    ctx.transformId = b.product.m_transformId;
    ctx.outputBuffer = 1;
    ctx.runKind = RUN_RERUN;
    b.draw.m_sensorTiming = RUN_RERUN;
    ctx.imageManager = &b.draw;
    return s->RunInspection(ctx, 0);
}

int SendLearn(CSensor* s, uint16_t position, const char* name) {
    return SendLetter(s, CIdentificationSensor::kLearnTag, [&](CZorOStream& o) {
        o.WriteUShort(position);
        const std::string q = std::string("\"") + name + "\"";
        o.Write(q.data(), static_cast<int>(q.size()));
    });
}

CBlobModelSet* Model(const char* name) {
    return dynamic_cast<CBlobModelSet*>(SharedBlobModels().FindByName(name));
}

class BlobIdentificationTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        RegisterBlobModelFactory();
        SharedBlobModels().DeleteAll();
    }
    void TearDown() override { SharedBlobModels().DeleteAll(); }

    CIdentificationSensor* AddTool(ToolBench& b) {
        auto* s = static_cast<CIdentificationSensor*>(b.Add(CIdentificationSensor::kType));
        EXPECT_NE(nullptr, s);
        ColorBench::SetRect(s, kRegion);
        s->BlobParams.polarity = 1; // bright parts on a dark belt
        return s;
    }
};

} // namespace

TEST_P(BlobIdentificationTest, BlobsMatchOpenCvAndLearnedModelsIdentifyTurnedParts) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    ToolBench b(kW, kH, GetParam());
    CIdentificationSensor* s = AddTool(b);
    const std::vector<Placed> scene = {{Disc(12), 40, 40, 0},
                                       {Rect(40, 14), 120, 35, 20},
                                       {Ell(36, 10), 60, 105, 0},
                                       {Rect(40, 14), 150, 110, -35}};
    Paint(b, scene);
    // Without models every blob scores 0 and the run fails.
    s->Params.FeatureMask = 0x1 | 0x2;
    EXPECT_EQ(-5, b.Run(s));
    ASSERT_EQ(4, ToolBench::Integer(s, 1824));
    EXPECT_EQ(0, ToolBench::Integer(s, 1931));

    // Areas and centroids in label order against OpenCV's components of the binarised image.
    const std::vector<double> cv = RunPython(
        "import cv2\n"
        "img = np.fromfile(files[0], np.uint8).reshape(" +
            std::to_string(kH) + ", " + std::to_string(kW) +
            ")\n"
            "n, lab, st, c = cv2.connectedComponentsWithStats((img > 128).astype(np.uint8), connectivity=8)\n"
            "order = sorted(range(1, n), key=lambda k: (st[k, 1], st[k, 0]))\n"
            "for k in order:\n"
            "    ys, xs = np.nonzero(lab == k)\n"
            "    m = cv2.moments((lab == k).astype(np.uint8), True)\n"
            "    print(st[k, 4], c[k, 0], c[k, 1], m['m10'] / m['m00'], ys.min())\n",
        {Pixels(b)});
    ASSERT_EQ(cv.size(), 20u);
    std::vector<std::array<double, 3>> expected;
    for (size_t k = 0; k < 4; ++k)
        expected.push_back({cv[5 * k], cv[5 * k + 1], cv[5 * k + 2]});
    for (int i = 0; i < 4; ++i) {
        // Labels follow the raster order of the blobs' first pixels, as OpenCV's sorted components do.
        EXPECT_EQ(ToolBench::Integer(s, 512, i), expected[size_t(i)][0]) << i;
        EXPECT_NEAR(ToolBench::Number(s, 1831, i), expected[size_t(i)][1], 1e-6) << i;
        EXPECT_NEAR(ToolBench::Number(s, 1832, i), expected[size_t(i)][2], 1e-6) << i;
    }

    // A client asks to learn the first bar (560 pixels) into a model nobody has.
    int bar = 0;
    while (bar < 4 && !(expected[size_t(bar)][0] > 500 && expected[size_t(bar)][0] < 600))
        ++bar;
    ASSERT_LT(bar, 4);
    ASSERT_EQ(0, SendLearn(s, static_cast<uint16_t>(bar), "Bars"));
    ASSERT_EQ(0, RunOnSecondBuffer(b, s));
    ASSERT_NE(nullptr, Model("Model_1"));
    ASSERT_EQ(1, s->Params.ModelNames.GetSize());
    EXPECT_STREQ("Model_1", s->Params.ModelNames[0]);
    EXPECT_FALSE(s->Params.LearnRequest);
    const CBlobFeatures::CValues taught = Model("Model_1")->Elements().GetHead()->value->values;
    EXPECT_EQ(taught.area, expected[size_t(bar)][0]);

    // The next image: both bars turned elsewhere; each blob scores by the mean similarity of area
    // and perimeter, the lower label winning the tie between the equal bars.
    s->Params.MinScore = 90;
    Paint(b, {{Disc(12), 40, 40, 0}, {Rect(40, 14), 60, 100, 70}, {Rect(40, 14), 150, 100, 70}});
    ASSERT_EQ(0, b.Run(s));
    ASSERT_EQ(3, ToolBench::Integer(s, 1824));
    int identified = 0;
    for (int i = 0; i < 3; ++i) {
        const double area = ToolBench::Integer(s, 512, i), perimeter = ToolBench::Number(s, 519, i);
        const double mean = (std::min(area, taught.area) / std::max(area, taught.area) +
                             std::min(perimeter, taught.perimeter) / std::max(perimeter, taught.perimeter)) /
                            2;
        const int score = static_cast<int>(std::lround(mean * 100));
        EXPECT_EQ(score * 100, ToolBench::Integer(s, 1823, i)) << i;
        identified += score >= 90;
    }
    EXPECT_EQ(2, identified);
    EXPECT_EQ(2, ToolBench::Integer(s, 35));
    EXPECT_EQ(2, ToolBench::Integer(s, 1931)); // the first bar, report position 2 (1-based)
    EXPECT_EQ("Model_1", ColorBench::String(s, 128));
    // The pick points lie on the bars' centres, pointing along +x without an angle kind.
    const CShapePoint first = b.World(CShapePoint(60, 100)), second = b.World(CShapePoint(150, 100));
    EXPECT_NEAR(ToolBench::Number(s, 211, 0), first.x, 0.05);
    EXPECT_NEAR(ToolBench::Number(s, 212, 0), first.y, 0.05);
    EXPECT_NEAR(ToolBench::Number(s, 211, 1), second.x, 0.05);
    EXPECT_EQ(1, ToolBench::Integer(s, 1825, 0)); // blob number 1
    EXPECT_FALSE(ColorBench::Has(s, 211, 2));

    // With the principal angle the pick points follow the bars.
    s->Params.FeatureLevel = 0;
    ASSERT_EQ(0, b.Run(s));
    const CShapeOffset* frame = ToolBench::Pose(s, 1700);
    ASSERT_NE(nullptr, frame);
    EXPECT_NEAR(std::fmod(std::atan2(frame->direction.y, frame->direction.x) * 180 / M_PI + 360, 180), 70,
                1.5);

    // A second tool sharing the model by name finds the same bars.
    const std::string saved = SavedRecord(*s);
    CIdentificationSensor* other = AddTool(b);
    ASSERT_EQ(0, LoadRecord(*other, saved));
    EXPECT_EQ(saved, SavedRecord(*other));
    ASSERT_EQ(0, b.Run(other));
    EXPECT_EQ(2, ToolBench::Integer(other, 35));
}

TEST_P(BlobIdentificationTest, LearnRequestsAndScoringEdges) {
    ToolBench b(kW, kH, GetParam());
    CIdentificationSensor* s = AddTool(b);
    Paint(b, {{Disc(10), 50, 50, 0}, {Disc(20), 130, 80, 0}});
    // The grey camera drops the colour feature from the stored mask.
    s->Params.FeatureMask = 0x801;
    // A learn request naming no report position is refused and forgotten.
    for (uint16_t position : {uint16_t(2), uint16_t(0xFFFF)}) {
        ASSERT_EQ(0, SendLearn(s, position, "Nowhere"));
        EXPECT_EQ(SENSOR_ERR_INVALID, RunOnSecondBuffer(b, s)) << position;
        EXPECT_FALSE(s->Params.LearnRequest);
        EXPECT_EQ(0, SharedBlobModels().GetCount());
    }
    EXPECT_EQ(0x1, s->Params.FeatureMask);
    // A request on output buffer 0 stays pending.
    ASSERT_EQ(0, SendLearn(s, 1, "Big"));
    EXPECT_EQ(-5, b.Run(s));
    EXPECT_TRUE(s->Params.LearnRequest);
    ASSERT_EQ(0, RunOnSecondBuffer(b, s));
    ASSERT_NE(nullptr, Model("Model_1"));
    // A request naming the existing model adds a sample and does not extend the list.
    ASSERT_EQ(0, SendLearn(s, 1, "Model_1"));
    ASSERT_EQ(0, RunOnSecondBuffer(b, s));
    EXPECT_EQ(2, Model("Model_1")->Elements().GetCount());
    EXPECT_EQ(1, s->Params.ModelNames.GetSize());

    // MinScore 0 identifies every blob, also one no model scored above 0.
    s->Params.MinScore = 0;
    s->Params.FeatureMask = 0x0200; // no scoring feature: the comparison fails
    EXPECT_EQ(-4, b.Run(s));
    s->Params.FeatureMask = 0x1;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(2, ToolBench::Integer(s, 35));
    // With no model named, every blob scores 0: identified, yet none is the best.
    const CModelNameList names = s->Params.ModelNames;
    s->Params.ModelNames.Resize(0, true);
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(2, ToolBench::Integer(s, 35));
    EXPECT_EQ(0, ToolBench::Integer(s, 1931));
    EXPECT_EQ("", ColorBench::String(s, 226, 0));
    s->Params.ModelNames = names;
    // Without blobs: -3; a learned blob below 10 pixels of area: -7.
    Paint(b, {});
    EXPECT_EQ(-2, b.Run(s)); // a flat region has no contrast
    s->BlobParams.minimumContrast = 0;
    EXPECT_EQ(-3, b.Run(s));
    s->BlobParams.minimumArea = 1;
    Paint(b, {{Rect(2, 2), 50, 50, 0}, {Disc(20), 130, 80, 0}});
    ASSERT_EQ(0, SendLearn(s, 0, "Tiny"));
    EXPECT_EQ(-7, RunOnSecondBuffer(b, s));
    EXPECT_FALSE(s->Params.LearnRequest);
}

TEST_P(BlobIdentificationTest, BlobTableUpload) {
    ToolBench b(kW, kH, GetParam());
    CIdentificationSensor* s = AddTool(b);
    Paint(b, {{Disc(10), 50, 50, 0}, {Rect(30, 20), 130, 90, 0}});
    s->Params.SortFeature = 0; // largest first
    ASSERT_EQ(0, SendLearn(s, 0, "Boxes"));
    ASSERT_EQ(0, RunOnSecondBuffer(b, s));
    s->Params.MinScore = 95;
    ASSERT_EQ(0, b.Run(s));
    CMsgStream* stream = MsgStreamCreate(2048, 2);
    TMState session;
    session.reply = stream;
    FramePort port;
    EXPECT_EQ(-71, s->SendData(&b.draw, s->GetOutput(0, 0), 2, &session, &port));
    ASSERT_EQ(0, s->SendData(&b.draw, s->GetOutput(0, 0), 3, &session, &port));
    MsgStreamDelete(stream);
    const std::vector<std::string> frames = port.Frames();
    // Header, count, columns, one record per blob in report order, trailer.
    ASSERT_EQ(6u, frames.size());
    const auto byte = [](const std::string& f, size_t at) { return static_cast<uint8_t>(f[at]); };
    const auto be32 = [&](const std::string& f, size_t at) {
        return static_cast<int32_t>(uint32_t(byte(f, at)) << 24 | uint32_t(byte(f, at + 1)) << 16 |
                                    uint32_t(byte(f, at + 2)) << 8 | byte(f, at + 3));
    };
    EXPECT_EQ(32, byte(frames[0], 0));
    EXPECT_EQ(3, byte(frames[0], frames[0].size() - 1));
    EXPECT_EQ(34, byte(frames[1], 0));
    EXPECT_EQ(2, be32(frames[1], 2));
    EXPECT_EQ(33, byte(frames[5], 0));
    // The bar (31 x 21 pixels) first: identified, then the disc: not.
    const int areas[2] = {31 * 21, ToolBench::Integer(s, 512, 1)};
    for (int p = 0; p < 2; ++p) {
        const std::string& f = frames[size_t(3 + p)];
        EXPECT_EQ(34, byte(f, 0));
        EXPECT_EQ(p, byte(f, 2) << 8 | byte(f, 3));
        EXPECT_EQ(p == 0 ? 0 : 1, byte(f, 4)) << p;
        EXPECT_EQ(areas[p], be32(f, 5)) << p;
        // Both scored above 0 against the model, so both name it.
        EXPECT_NE(std::string::npos, f.find("\"Model_1\"")) << p;
    }

    // Sorting by a feature the scoring does not select still sorts; keys without a sort keep the
    // label order (the disc first, above the bar).
    s->Params.FeatureMask = 0x1;
    s->Params.SortFeature = 1; // perimeter, largest first: the bar
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(31 * 21, ToolBench::Integer(s, 512, 0));
    s->Params.SortFeature = 7;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(31 * 21, ToolBench::Integer(s, 512, 1));
    s->Params.SortFeature = 0;
    ASSERT_EQ(0, b.Run(s));

    // The drawing: identified blob green, the other grey 192, the blue marker on the best blob.
    std::vector<uint8_t> overlay(size_t(kW * kH), 0);
    b.draw.SetColorOverlay(true);
    b.draw.SetOverlayBuffer(overlay.data());
    b.draw.SetMarkingLevel(1);
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    ASSERT_EQ(0, s->DrawResults(ctx, s->GetOutput(0, 0)));
    const auto at = [&](int x, int y) { return overlay[size_t(y * kW + x)]; };
    EXPECT_EQ(4, at(116, 81)); // a corner of the bar
    EXPECT_EQ(4, at(144, 99));
    EXPECT_EQ(192, at(50, 50)); // the disc's centre
    EXPECT_EQ(1, at(130, 90));  // the cross on the bar's centre
    EXPECT_EQ(0, at(10, 10));   // background stays unmarked
    b.draw.SetOverlayBuffer(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Calibrations, BlobIdentificationTest, testing::Values(false, true));

// A product is saved under the global lock while an inspection holds the tool and then asks for
// the global lock itself (as a learn does for the shared models): the save must not wait for the
// tool, or neither ever goes on.
TEST(BlobIdentificationThreads, SaveUnderTheGlobalLockWhileAnInspectionHoldsTheTool) {
    ToolBench b(kW, kH, false);
    auto* s = static_cast<CIdentificationSensor*>(b.Add(CIdentificationSensor::kType));
    ASSERT_NE(nullptr, s);
    s->Params.FeatureMask = 0x801;
    std::atomic<int> step{0};
    std::thread inspection([&] {
        s->LockExclusive(-1);
        step = 1;
        while (step.load() < 2)
            std::this_thread::yield();
        {
            CGlobalLockGuard lock;
            s->Params.FeatureMask = 0x1;
        }
        s->Unlock();
    });
    while (step.load() < 1)
        std::this_thread::yield();
    std::promise<std::string> saved;
    std::future<std::string> record = saved.get_future();
    std::thread saver([&] {
        CGlobalLockGuard lock;
        step = 2;
        saved.set_value(SavedRecord(*s));
    });
    if (record.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the save waits for the tool while holding the global lock\n");
        std::_Exit(1); // both threads are stuck for good
    }
    EXPECT_FALSE(record.get().empty());
    saver.join();
    inspection.join();
    EXPECT_EQ(0x1, s->Params.FeatureMask);
}
