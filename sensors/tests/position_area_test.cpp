// The 2D Position and 2D Counting tools run through the real sensor run on rendered scenes with
// known truth, under the identity calibration and a scale-and-rotation one; their records round
// trip; the client records that could write out of bounds are refused.
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/piece_table_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/compute/replication_sensor.h"
#include "sensors/position/counting_area_sensor.h"
#include "sensors/tests/sensor_modules_test_util.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

class TestModule : public CSensorModule {
public:
    explicit TestModule(bool counting) : CSensorModule(counting ? 951 : 942, 1, "Test", 0), m_counting(counting) {}
    ~TestModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override {
        if (m_counting)
            return new CCountingAreaSensor(this);
        return new CPositionAreaSensor(this, 0);
    }
    bool m_counting;
};

// Grey scene; shapes are rendered at 16 x 16 samples per pixel and box-averaged, pixel (i, j)
// covering [i - 0.5, i + 0.5] x [j - 0.5, j + 0.5].
struct Scene {
    explicit Scene(uint8_t background = 200) : px(size_t(kWidth) * kHeight, background) {}
    void Disc(double cx, double cy, double r, uint8_t ink, uint8_t background = 200) {
        for (int y = int(cy - r - 2); y <= int(cy + r + 2); ++y)
            for (int x = int(cx - r - 2); x <= int(cx + r + 2); ++x) {
                int inside = 0;
                for (int sy = 0; sy < 16; ++sy)
                    for (int sx = 0; sx < 16; ++sx) {
                        const double u = x - 0.5 + (sx + 0.5) / 16 - cx, v = y - 0.5 + (sy + 0.5) / 16 - cy;
                        inside += u * u + v * v <= r * r;
                    }
                At(x, y) = uint8_t((ink * inside + background * (256 - inside) + 128) / 256);
            }
    }
    uint8_t& At(int x, int y) { return px[size_t(y) * kWidth + x]; }
    std::vector<uint8_t> px;
};

// A scale-and-rotation calibration: world = R(0.3) * 0.5 * pixel + (10, -5).
int16_t ScaleRotationTransform() {
    CTransformList& list = GetTransformList();
    const int index = list.AddNew();
    CTransform* t = list.GetAt(index);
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

void ExpectedWorld(int16_t transformId, double x, double y, double& wx, double& wy) {
    if (transformId == -1) {
        wx = x;
        wy = y;
        return;
    }
    const double c = std::cos(0.3), s = std::sin(0.3);
    wx = 0.5 * (x * c - y * s) + 10;
    wy = 0.5 * (x * s + y * c) - 5;
}

struct Bench {
    explicit Bench(int16_t transformId = -1) {
        InstallFakeCamera(kWidth, kHeight, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(kWidth - 1, kHeight - 1), 1);
        draw.AttachImage(&image, false);
        product.m_transformId = transformId;
    }
    ~Bench() { RegisterImageServices(ImageServices{}); }

    CPositionAreaSensor* Add(bool counting, const CIntRect& model, const CIntRect& search) {
        auto* s = static_cast<CPositionAreaSensor*>(CreateSensor(counting ? 951 : 942));
        EXPECT_NE(nullptr, s);
        AddSensorToProduct(&product, s);
        EXPECT_EQ(0, s->m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(model);
        EXPECT_TRUE(s->m_secondRegion.Create(kShapeRect));
        static_cast<CShapeOPPpointsRECT&>(*s->m_secondRegion.GetShape()).SetFromRect(search);
        return s;
    }
    void Show(const Scene& scene) {
        uint8_t** rows = image.GetRows();
        for (int y = 0; y < kHeight; ++y)
            std::copy_n(&scene.px[size_t(y) * kWidth], kWidth, rows[y]);
    }
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, 0, bits, &product, nullptr, 0);
    }
    static double Number(CSensor* s, int id, int index = -1) {
        CResultValue v;
        s->GetOutput(0, 0)->GetResult(v, id, index);
        return id == 35 || id == 210 || id == 512 || id == 1824 || (id >= 220 && id <= 238) ? v.number.i32
                                                                                            : v.number.d;
    }

    TestModule position{false};
    TestModule counting{true};
    CProduct product{false};
    CImage image;
    CImageDraw draw;
};

class Calibrations : public ::testing::TestWithParam<bool> {
protected:
    int16_t Transform() { return GetParam() ? ScaleRotationTransform() : int16_t(-1); }
};

TEST_P(Calibrations, BlobModeFindsADarkDisc) {
    const int16_t tid = Transform();
    Bench b(tid);
    Scene scene;
    scene.Disc(300, 200, 30, 40);
    b.Show(scene);
    CPositionAreaSensor* s = b.Add(false, CIntRect(250, 150, 350, 250), CIntRect(100, 50, 540, 430));
    EXPECT_EQ(CPositionAreaSensor::kModeBlob, s->m_mode);

    // Untrained, the learned area is 0: the model cannot score.
    EXPECT_EQ(-7, b.Run(s));
    s->m_blobParams.trainRequest = true;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_NEAR(300.0, Bench::Number(s, 1701), 0.05);
    EXPECT_NEAR(200.0, Bench::Number(s, 1702), 0.05);
    EXPECT_EQ(100, Bench::Number(s, 210));
    double wx, wy;
    ExpectedWorld(tid, 300, 200, wx, wy);
    CResultValue v;
    ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(v, 1710, -1));
    const auto* world = static_cast<const CShapeOffset*>(v.data);
    EXPECT_NEAR(wx, world->origin.x, 0.05);
    EXPECT_NEAR(wy, world->origin.y, 0.05);
    // The pick point is in world units.
    EXPECT_NEAR(wx, Bench::Number(s, 211), 0.05);
    EXPECT_NEAR(wy, Bench::Number(s, 212), 0.05);
    EXPECT_EQ(1, Bench::Number(s, 1824));
    EXPECT_NEAR(b.Number(s, 512), M_PI * 900, 60);

    // The disc moves: found again with the learned model.
    Scene moved;
    moved.Disc(400.5, 310.25, 30, 40);
    b.Show(moved);
    ASSERT_EQ(0, b.Run(s));
    EXPECT_NEAR(400.5, Bench::Number(s, 1701), 0.1);
    EXPECT_NEAR(310.25, Bench::Number(s, 1702), 0.1);

    // A much smaller disc scores below the minimum.
    Scene small;
    small.Disc(300, 200, 8, 40);
    b.Show(small);
    EXPECT_EQ(-5, b.Run(s));
    // A flat image has no contrast.
    b.Show(Scene());
    EXPECT_EQ(-2, b.Run(s));
}

TEST_P(Calibrations, CountingSevenDiscsAgainstTheLimits) {
    const int16_t tid = Transform();
    Bench b(tid);
    Scene scene;
    const double xs[] = {80, 160, 240, 320, 400, 480, 560};
    for (double x : xs)
        scene.Disc(x, 240, 25, 30);
    b.Show(scene);
    CPositionAreaSensor* s = b.Add(true, CIntRect(50, 210, 110, 270), CIntRect(20, 100, 620, 380));
    s->m_blobParams.trainRequest = true;
    s->m_blobParams.maxCount = 6;
    EXPECT_EQ(-12, b.Run(s));
    EXPECT_EQ(7, Bench::Number(s, 35));
    s->m_blobParams.maxCount = 7;
    s->m_blobParams.minCount = 7;
    EXPECT_EQ(0, b.Run(s));
    s->m_blobParams.minCount = 8;
    EXPECT_EQ(-11, b.Run(s));
    // Objects in the sort order of the labels: every centre is a disc's, in world units.
    for (int i = 0; i < 7; ++i) {
        const double px = Bench::Number(s, 211, i), py = Bench::Number(s, 212, i);
        bool matched = false;
        for (double x : xs) {
            double wx, wy;
            ExpectedWorld(tid, x, 240, wx, wy);
            matched |= std::fabs(px - wx) < 0.05 && std::fabs(py - wy) < 0.05;
        }
        EXPECT_TRUE(matched) << i;
    }
    // The frame of a counting tool is its first object, in pixels.
    const double fx = Bench::Number(s, 1701), fy = Bench::Number(s, 1702);
    EXPECT_NEAR(240.0, fy, 0.05);
    EXPECT_NEAR(0.0, std::fmod(fx, 80.0), 0.05);
}

// An L-shaped plate with a hole, turned by a degrees about (cx, cy).
void Plate(Scene& scene, double cx, double cy, double degrees) {
    const double c = std::cos(degrees * M_PI / 180), s = std::sin(degrees * M_PI / 180);
    for (int y = int(cy) - 90; y <= int(cy) + 90; ++y)
        for (int x = int(cx) - 90; x <= int(cx) + 90; ++x) {
            int inside = 0;
            for (int sy = 0; sy < 16; ++sy)
                for (int sx = 0; sx < 16; ++sx) {
                    const double px = x - 0.5 + (sx + 0.5) / 16 - cx, py = y - 0.5 + (sy + 0.5) / 16 - cy;
                    const double u = c * px + s * py, v = -s * px + c * py;
                    const bool plate = u > -60 && u < 60 && v > -40 && v < 40 && !(u > 10 && v > 0);
                    const bool hole = (u + 30) * (u + 30) + (v + 10) * (v + 10) < 144;
                    inside += plate && !hole;
                }
            scene.At(x, y) = uint8_t((200 * inside + 40 * (256 - inside) + 128) / 256);
        }
}

TEST_P(Calibrations, ContourModeTrainsThenFindsARotatedCopy) {
    const int16_t tid = Transform();
    Bench b(tid);
    Scene scene(40);
    Plate(scene, 300, 200, 0);
    b.Show(scene);
    CPositionAreaSensor* s = b.Add(false, CIntRect(220, 140, 380, 260), CIntRect(20, 20, 620, 460));
    s->m_mode = CPositionAreaSensor::kModeContour;
    // The first run trains the model in the model region and finds the plate where it was taught.
    ASSERT_EQ(0, b.Run(s));
    EXPECT_TRUE(s->m_locator.model.IsTrained());
    EXPECT_EQ(1, Bench::Number(s, 35));
    EXPECT_NEAR(0.0, Bench::Number(s, 1703), 0.5);
    const double tx = Bench::Number(s, 1701), ty = Bench::Number(s, 1702);
    EXPECT_GE(Bench::Number(s, 210), 90);

    // The copy turned by 15 degrees about another centre.
    Scene turned(40);
    Plate(turned, 330, 250, 15);
    b.Show(turned);
    ASSERT_EQ(0, b.Run(s));
    EXPECT_NEAR(15.0, Bench::Number(s, 1703), 0.5);
    const double a = 15 * M_PI / 180;
    const double ex = 330 + std::cos(a) * (tx - 300) - std::sin(a) * (ty - 200);
    const double ey = 250 + std::sin(a) * (tx - 300) + std::cos(a) * (ty - 200);
    EXPECT_NEAR(ex, Bench::Number(s, 1701), 1.0);
    EXPECT_NEAR(ey, Bench::Number(s, 1702), 1.0);
    // The world frame is the pixel frame through the calibration.
    double wx, wy;
    ExpectedWorld(tid, Bench::Number(s, 1701), Bench::Number(s, 1702), wx, wy);
    CResultValue v;
    ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(v, 1710, -1));
    const auto* world = static_cast<const CShapeOffset*>(v.data);
    EXPECT_NEAR(wx, world->origin.x, 0.01);
    EXPECT_NEAR(wy, world->origin.y, 0.01);
    const double worldAngle = std::atan2(world->direction.y, world->direction.x) * 180 / M_PI;
    EXPECT_NEAR(15.0 + (tid == -1 ? 0.0 : 0.3 * 180 / M_PI), worldAngle, 0.5);

    // The x and angle tallies to a client (empty here: the bench's image has no pool slot): in
    // contour mode the span reaches 5 past the counts and the taught centre (the nominal angle 0
    // sits at index 180), which the header carries.
    FramePort port;
    TMState session;
    session.reply = MsgStreamCreate(2048, 2);
    const auto be32 = [](const std::string& f, size_t at) {
        return int32_t(uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 |
                       uint32_t(uint8_t(f[at + 2])) << 8 | uint32_t(uint8_t(f[at + 3])));
    };
    for (int kind : {19, 21}) {
        port.bytes.clear();
        ASSERT_EQ(0, s->SendData(&b.draw, s->GetOutput(0, 0), kind, &session, &port));
        const std::vector<std::string> frames = port.Frames();
        ASSERT_GE(frames.size(), 3u);
        const std::string& h = frames[0];
        ASSERT_EQ(h[13], kind);
        const std::vector<int>& tally = s->Tally(kind - 19);
        const int size = int(tally.size());
        int first = 0, last = size - 1;
        while (first < size && tally[size_t(first)] == 0)
            ++first;
        while (last >= 0 && tally[size_t(last)] == 0)
            --last;
        const int nominal = kind == 19 ? (s->m_locator.field56[6] + 50) / 100 : 0;
        const int shift = kind == 19 ? 0 : 180;
        const int start = std::max(std::min(first, nominal + shift) - 5, 0);
        const int end = std::min(std::max(last, nominal + shift) + 5, size - 1);
        EXPECT_EQ(be32(h, 19), start) << kind;
        EXPECT_EQ(be32(h, 23), end) << kind;
        EXPECT_EQ(be32(h, 27), nominal) << "low limit";
        EXPECT_EQ(be32(h, 31), nominal) << "high limit";
        EXPECT_EQ(be32(h, int(h.size()) - 4), nominal);
        std::vector<int> sent;
        for (size_t f = 1; f + 1 < frames.size(); ++f)
            for (size_t at = 1; at + 4 <= frames[f].size(); at += 4)
                sent.push_back(be32(frames[f], at));
        EXPECT_EQ(sent, std::vector<int>(tally.begin() + start, tally.begin() + end + 1)) << kind;
    }
    EXPECT_EQ(-71, s->SendData(&b.draw, s->GetOutput(0, 0), 22, &session, &port));
    MsgStreamDelete(session.reply);

    // The drawing paints the model where it was found, far beyond the pick point's marker; without
    // the show-matched-contours setting nothing is drawn.
    for (const bool show : {true, false}) {
        s->m_locator.field41 = show;
        std::vector<uint8_t> overlay(size_t(kWidth) * kHeight, 0);
        b.draw.SetOverlayBuffer(overlay.data());
        b.draw.SetMarkingLevel(1);
        const std::vector<uint8_t> blank = overlay;
        CInspectionContext drawing;
        drawing.imageManager = &b.draw;
        drawing.transform = &GetTransformList().FindById(tid);
        ASSERT_EQ(0, s->DrawResults(drawing, s->GetOutput(0, 0)));
        b.draw.SetOverlayBuffer(nullptr);
        CResultValue pick;
        ASSERT_TRUE(s->GetOutput(0, 0)->GetResult(pick, 214, 0));
        const CShapeOffset p =
            GetTransformList().FindById(tid).TransformPose(*static_cast<const CShapeOffset*>(pick.data));
        int far = 0, near = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const size_t at = size_t(y) * kWidth + x;
                const bool painted = overlay[at] != blank[at];
                (std::hypot(x - p.origin.x, y - p.origin.y) > 30 ? far : near) += painted;
            }
        if (show) {
            EXPECT_GT(far, 100) << "model points painted";
            EXPECT_GT(near, 0) << "the pick point's marker";
        } else {
            EXPECT_EQ(far + near, 0);
        }
    }
    s->m_locator.field41 = true;

    // The contours found in the image: traced chains of neighbouring pixels; the L-shaped plate's
    // inner corner turns the curvature's sign, a junction with turnings of opposite signs.
    const int contours = int(Bench::Number(s, 220));
    ASSERT_GE(contours, 1);
    int junctions = 0;
    for (int c = 0; c < contours; ++c) {
        const int n = int(Bench::Number(s, 221, c));
        ASSERT_GT(n, 0) << c;
        for (int i = 1; i < n; ++i) {
            EXPECT_LE(std::abs(Bench::Number(s, 222, i) - Bench::Number(s, 222, i - 1)), 1) << c << " " << i;
            EXPECT_LE(std::abs(Bench::Number(s, 223, i) - Bench::Number(s, 223, i - 1)), 1) << c << " " << i;
        }
        EXPECT_EQ(0, Bench::Number(s, 222, n)) << "past the last pixel";
        const int k = int(Bench::Number(s, 233, c));
        EXPECT_EQ(k, int(Bench::Number(s, 227, c)));
        for (int i = 0; i < k; ++i) {
            const int before = int(Bench::Number(s, 237, i)), after = int(Bench::Number(s, 238, i));
            EXPECT_TRUE((before < 0) != (after < 0)) << before << " " << after;
            EXPECT_EQ(int(Bench::Number(s, 232, i)), std::abs(int(Bench::Number(s, 231, i)) / 100));
        }
        junctions += k;
    }
    EXPECT_GT(junctions, 0);
    // A contour index outside the list leaves nothing to read.
    EXPECT_EQ(0, Bench::Number(s, 221, contours));
    EXPECT_EQ(0, Bench::Number(s, 222, 0));

    // Nothing like the plate: no match, fewer than the minimum count of one.
    b.Show(Scene(40));
    EXPECT_EQ(-11, b.Run(s));
}

INSTANTIATE_TEST_SUITE_P(PositionArea, Calibrations, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ScaleRotation" : "Identity"; });

// Runs a Python script on an image written to a file and returns the numbers it prints.
std::vector<double> RunPython(const std::vector<uint8_t>& px, int w, int h, const char* body) {
    char data[] = "/tmp/pos2d_image_XXXXXX";
    const int fd = mkstemp(data);
    if (fd < 0 || write(fd, px.data(), px.size()) != ssize_t(px.size()))
        return {};
    close(fd);
    const std::string script = std::string("import sys\nimport numpy as np\nimport cv2\n"
                                           "img = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(") +
                               std::to_string(h) + ", " + std::to_string(w) + ")\n" + body;
    char path[] = "/tmp/pos2d_script_XXXXXX";
    const int sfd = mkstemp(path);
    FILE* f = fdopen(sfd, "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::vector<double> out;
    if (FILE* pipe = popen((std::string("/usr/bin/python3 ") + path + " " + data).c_str(), "r")) {
        double v;
        while (std::fscanf(pipe, "%lf", &v) == 1)
            out.push_back(v);
        pclose(pipe);
    }
    unlink(data);
    unlink(path);
    return out;
}

TEST(PositionArea, TemplatePickPointMatchesOpenCv) {
    REQUIRE_PEER(std::system("/usr/bin/python3 -c 'import cv2' >/dev/null 2>&1") == 0,
                 "python3-opencv missing");
    for (bool calibrated : {false, true}) {
        SCOPED_TRACE(calibrated ? "scale and rotation" : "identity");
        Bench b(calibrated ? ScaleRotationTransform() : int16_t(-1));
        std::mt19937 rng(44);
        std::uniform_int_distribution<int> noise(60, 190);
        Scene train;
        for (uint8_t& p : train.px)
            p = uint8_t(noise(rng));
        // A textured patch: the template, taught from the model region.
        const CIntRect model(100, 120, 147, 155);
        b.Show(train);
        CPositionAreaSensor* s = b.Add(false, model, CIntRect(0, 0, kWidth - 1, kHeight - 1));
        s->m_mode = CPositionAreaSensor::kModeTemplate;
        ASSERT_EQ(0, b.Run(s));
        EXPECT_EQ(48, s->TemplateWidth());
        EXPECT_EQ(36, s->TemplateHeight());
        EXPECT_NEAR(100 + 24, Bench::Number(s, 1701), 1.0);

        // Another noise field with the patch pasted at a known place.
        Scene live;
        for (uint8_t& p : live.px)
            p = uint8_t(noise(rng));
        for (int y = 0; y < 36; ++y)
            for (int x = 0; x < 48; ++x)
                live.At(411 + x, 263 + y) = train.At(model.x0 + x, model.y0 + y);
        b.Show(live);
        ASSERT_EQ(0, b.Run(s));
        // The oracle gets the live image above the training image and cuts the template itself.
        std::vector<uint8_t> both = live.px;
        both.insert(both.end(), train.px.begin(), train.px.end());
        const std::vector<double> oracle =
            RunPython(both, kWidth, 2 * kHeight,
                      "live, train = img[:480], img[480:]\n"
                      "t = train[120:156, 100:148]\n"
                      "r = cv2.matchTemplate(live, t, cv2.TM_CCOEFF_NORMED)\n"
                      "y, x = np.unravel_index(np.argmax(r), r.shape)\n"
                      "print(x + 48 // 2, y + 36 // 2)\n");
        ASSERT_EQ(2u, oracle.size());
        EXPECT_EQ(411 + 24, oracle[0]);
        EXPECT_NEAR(oracle[0], Bench::Number(s, 1701), 1.0);
        EXPECT_NEAR(oracle[1], Bench::Number(s, 1702), 1.0);
        EXPECT_GT(Bench::Number(s, 210), 95);
    }
}

} // namespace

// A Replication tool takes its positions from the objects a 2D Counting tool found and runs its
// member once at each.
TEST(PositionArea, ReplicationRunsItsMemberAtEveryCountedObject) {
    Bench b;
    Scene scene;
    for (double x : {120.0, 300.0, 480.0})
        scene.Disc(x, 240, 25, 30);
    b.Show(scene);
    CPositionAreaSensor* counting = b.Add(true, CIntRect(90, 210, 150, 270), CIntRect(20, 100, 620, 380));
    counting->m_blobParams.trainRequest = true;
    ASSERT_EQ(0, b.Run(counting));
    ASSERT_EQ(3, Bench::Number(counting, 35));

    RegisterSensorsLayerModules();
    auto* replication = static_cast<CReplicationSensor*>(CreateSensor(83));
    ASSERT_NE(nullptr, replication);
    AddSensorToProduct(&b.product, replication);
    ASSERT_EQ(0, replication->m_region.Create(2));
    auto& point = static_cast<CShapeOPPpointsPT&>(*replication->GetRegion()->shape);
    point.position = CShapePoint(300, 240);
    point.UpdateBoundingBox();
    replication->m_referenceId = static_cast<int16_t>(counting->m_id);
    CSensor* member = CreateSensor(62); // a Datum without a region always passes
    ASSERT_NE(nullptr, member);
    AddSensorToProduct(&b.product, member);
    member->m_replicationGroup = static_cast<int16_t>(replication->m_id);
    ASSERT_TRUE(replication->AddMember(member));

    ASSERT_EQ(0, b.Run(replication));
    auto number = [&](int id, int index = -1) {
        CResultValue v;
        replication->GetOutput(0, 0)->GetResult(v, id, index);
        return v;
    };
    EXPECT_EQ(3, number(1940).number.i32); // TotalPositions
    EXPECT_EQ(3, number(1933).number.i32); // NumInspected
    EXPECT_EQ(3, number(1934).number.i32); // NumPassed
    EXPECT_EQ(3, member->GetOutputCount(0));
    // The object nearest the tool's point, (300, 240), is the first position.
    EXPECT_NEAR(300, number(1937, 0).number.d, 0.05);
    EXPECT_NEAR(240, number(1938, 0).number.d, 0.05);
}
