/*
 * Tests one transform: its pixel to world mapping and back, the radial distortion, its derived
 * values and check value, its record formats and its calibration entry points. Calibrated builds a
 * camera with known geometry, and most cases change a few of its fields, call UpdateScaledValues
 * to refresh what depends on them, and then map points or write and read a record. Expected
 * numbers come from round trips, hand calculation, a second computation of the check value, or
 * OpenCV run through Python. The model identity, image services, solvers and change hook are
 * process-wide, so the fixture resets them around each test.
 */
#include "imaging/calib/transform.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/image_services.h"
#include "imaging/tests/calib_test_port.h"
#include "imaging/tests/python_oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

// One call of the change hook, kept as plain numbers because the two transforms may be gone or
// changed by the time a test looks.
struct Notice {
    int id;
    double now;
    double former;
};
// Global so that the hook function, which has no state of its own, can reach it; SetUp empties it
// before each test.
std::vector<Notice> g_notices;

void RecordNotice(const CTransform& now, const CTransform& former) {
    g_notices.push_back({now.id, now.checkValue, former.checkValue});
}

class TransformTest : public ::testing::Test {
protected:
    void SetUp() override {
        GetModelIdentity() = ModelIdentity{};
        // No camera, whatever an earlier test of this program installed: the defaults follow it.
        RegisterImageServices(ImageServices{});
        SetCalibrationAvailable(true);
        g_notices.clear();
        RegisterTransformChangedHook(RecordNotice);
    }
    void TearDown() override {
        // The identity and the camera are process-wide: later tests of the program see an area
        // imager again.
        GetModelIdentity() = ModelIdentity{};
        RegisterImageServices(ImageServices{});
        // A hook or solver left registered would still run when later tests change or calibrate a
        // transform.
        RegisterTransformChangedHook(nullptr);
        RegisterImageCalibrationSolver(nullptr);
        RegisterPointCalibrationSolver(nullptr);
        SetCalibrationAvailable(true);
    }
};

// A camera about 0.35 m above the plane, slightly tilted, 7.4 um pixels, 16 mm lens.
CTransform Calibrated(int level, int mode, double k) {
    CTransform t;
    t.id = 5;
    t.calibrated = true;
    t.transformLevel = level;
    // Has to follow the level, from which it sets the stages: level 3 goes with perspective and
    // distortion, level 2 with distortion alone, level 1 with neither.
    t.ApplyTransformLevel();
    t.calibrationMode = mode;
    t.pixelSize = 7.4e-6;
    t.focalLength = 0.016;
    t.distortionK = k;
    const double a = 0.05, b = -0.03, c = 0.2;
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(a), -std::sin(a)}, {0, std::sin(a), std::cos(a)}};
    const double ry[3][3] = {{std::cos(b), 0, std::sin(b)}, {0, 1, 0}, {-std::sin(b), 0, std::cos(b)}};
    const double rz[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
    double m[3][3];
    // Together the two products give rz * ry * rx: a vector is turned about x first, then y, then
    // z. Another order would give a different camera for the same three angles.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            m[i][j] = 0;
            for (int q = 0; q < 3; ++q)
                m[i][j] += rz[i][q] * ry[q][j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            t.rotation[i][j] = 0;
            for (int q = 0; q < 3; ++q)
                t.rotation[i][j] += m[i][q] * rx[q][j];
        }
    // The angles are stored beside the matrix they produced because both enter the check value.
    t.cameraAngles[0] = a;
    t.cameraAngles[1] = b;
    t.cameraAngles[2] = c;
    t.cameraPosition[0] = 0.01;
    t.cameraPosition[1] = -0.02;
    t.cameraPosition[2] = 0.35;
    // Fields set directly do not refresh the check value or the scaled values; callers that depend
    // on these run UpdateScaledValues first.
    return t;
}

TEST_F(TransformTest, DefaultsDependOnTheImager) {
    CTransform area;
    EXPECT_EQ(area.calibrationMode, 1);
    EXPECT_EQ(area.transformLevel, 3);
    EXPECT_TRUE(area.perspectiveOn && area.distortionOn);
    EXPECT_FALSE(area.scaleActive);
    EXPECT_EQ(area.scaleModeX, 0);
    EXPECT_EQ(area.id, -1);
    EXPECT_STREQ(area.name, "Init");
    // Without a camera the defaults assume 640 by 480 pixels, and the centre lies between the
    // middle pixels: (640 - 1) / 2 = 319.5.
    EXPECT_DOUBLE_EQ(area.imageCentre[0], 319.5);
    EXPECT_DOUBLE_EQ(area.imageCentre[1], 239.5);
    EXPECT_EQ(area.checkValue, area.ComputeChecksum());

    GetModelIdentity().imagerType = 13;
    ImageServices camera;
    // Only its address is used, as a driver pointer that is not null; the size function below
    // ignores the argument. Being static, it can be used by a lambda without captures, even after
    // this scope.
    static int driverStandIn;
    camera.getCurrentDriver = []() { return reinterpret_cast<CCcdDriver*>(&driverStandIn); };
    camera.getSensorSize = [](const CCcdDriver*, int16_t* w, int16_t* h) {
        *w = 2048;
        *h = 2;
        return true;
    };
    RegisterImageServices(camera);
    CTransform line;
    // The constructor has already taken over the sensor size, so the camera can go before the
    // checks.
    RegisterImageServices(ImageServices{});
    EXPECT_EQ(line.calibrationMode, 4);
    EXPECT_EQ(line.transformLevel, 2);
    EXPECT_FALSE(line.perspectiveOn);
    EXPECT_TRUE(line.distortionOn && line.scaleActive);
    EXPECT_EQ(line.scaleModeX, 1);
    EXPECT_EQ(line.scaleModeY, 1);
    // From the 2048 by 2 sensor above: (2048 - 1) / 2 = 1023.5 and (2 - 1) / 2 = 0.5.
    EXPECT_DOUBLE_EQ(line.imageCentre[0], 1023.5);
    EXPECT_DOUBLE_EQ(line.imageCentre[1], 0.5);
}

TEST_F(TransformTest, UncalibratedAndUnavailableMapping) {
    struct Case {
        const char* what;
        int16_t id;
        int level, mode;
        bool scaleActive, calibrated, available;
        double ratio, ratioY;
        bool mapped;
        double wx, wy;
    };
    // Mode 1 scales both axes by the first ratio, so y 20 becomes 10 although the second ratio is
    // 4. Mode 4 uses the second for y, 20 * 0.25 = 5, but falls back to the first when it is zero.
    // Id -1 is not mapped, even with scaling on and the calibrated flag set.
    const Case cases[] = {
        {"identity", -1, 1, 1, true, true, true, 2, 2, false, 10, 20},
        {"scale only", 3, 1, 1, true, false, true, 0.5, 4, true, 5, 10},
        {"line array y ratio", 3, 1, 4, true, false, true, 0.5, 0.25, true, 5, 5},
        {"line array zero y ratio", 3, 1, 4, true, false, true, 0.5, 0, true, 5, 10},
        {"zero ratio", 3, 1, 1, true, false, true, 0, 1, false, 10, 20},
        {"scale inactive", 3, 1, 1, false, false, true, 0.5, 1, false, 10, 20},
        {"level 3 uncalibrated", 3, 3, 1, true, false, true, 0.5, 1, false, 10, 20},
        {"calibration unavailable", 3, 1, 1, true, true, false, 0.5, 1, false, 10, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTransform t;
        t.id = c.id;
        t.transformLevel = c.level;
        t.ApplyTransformLevel();
        t.calibrationMode = c.mode;
        t.scaleActive = c.scaleActive;
        t.calibrated = c.calibrated;
        t.scaleRatio = c.ratio;
        t.scaleRatioY = c.ratioY;
        SetCalibrationAvailable(c.available);
        double wx, wy, px, py;
        // When nothing is mapped the result is false, but the outputs still receive the input
        // point, so they can be used either way.
        EXPECT_EQ(t.PixelToWorld(10, 20, &wx, &wy), c.mapped);
        EXPECT_DOUBLE_EQ(wx, c.wx);
        EXPECT_DOUBLE_EQ(wy, c.wy);
        EXPECT_EQ(t.WorldToPixel(wx, wy, &px, &py), c.mapped);
        EXPECT_DOUBLE_EQ(px, 10);
        EXPECT_DOUBLE_EQ(py, 20);
    }
}

TEST_F(TransformTest, PixelWorldPixelRoundTrips) {
    struct Setup {
        int level, mode;
        double k;
        bool offset, zPlane, scale;
    };
    // Covers the three levels, modes 1, 2 and 4, and distortion of both signs, since each
    // combination runs other stages of the mapping and its inverse.
    const Setup setups[] = {
        {3, 1, 0, false, false, false},  {3, 1, 0, true, true, true},     {3, 1, 900, false, false, false},
        {3, 1, -700, true, true, false}, {3, 2, 1500, true, false, true}, {2, 1, 0, false, false, false},
        {2, 1, 900, true, false, true},  {2, 4, 0, true, false, true},    {2, 4, 1200, true, false, true},
        {3, 4, -800, true, true, true},  {1, 1, 900, true, true, true},
    };
    for (const Setup& s : setups) {
        SCOPED_TRACE(testing::Message()
                     << "level " << s.level << " mode " << s.mode << " k " << s.k << " offset " << s.offset
                     << " z " << s.zPlane << " scale " << s.scale);
        CTransform t = Calibrated(s.level, s.mode, s.k);
        t.worldOffsetOn = s.offset;
        t.worldOffsetBase[0] = 0.012;
        t.worldOffsetBase[1] = -0.004;
        t.worldAngle = 0.3;
        t.zPlaneOn = s.zPlane;
        t.zPlaneBase = 0.02;
        t.scaleActive = s.scale;
        t.scaleRatio = 1.25;
        t.scaleRatioY = 0.8;
        // Derives the world offset and plane height from their base values, the unit and the
        // ratios, so it must come after the assignments above.
        t.UpdateScaledValues();
        // Newton stops at |f| <= 1e-15 with f' >= 1/|k| near the solution: that bounds the radius
        // error, here in pixels.
        const double tolerance = 1e-9 + 1e-15 * std::fabs(s.k) / t.pixelSize * 2;
        // The grid starts 50 pixels left of the image and ends at 699.6, past its right edge, so
        // points outside must map as well. For k 1500 the tolerance comes to about 4e-7 pixels.
        for (double x = -50; x <= 700; x += 93.7)
            for (double y = -30; y <= 520; y += 61.3) {
                double wx, wy, px, py;
                ASSERT_TRUE(t.PixelToWorld(x, y, &wx, &wy));
                ASSERT_TRUE(t.WorldToPixel(wx, wy, &px, &py));
                EXPECT_NEAR(px, x, tolerance) << x << "," << y;
                EXPECT_NEAR(py, y, tolerance) << x << "," << y;
            }
    }
}

TEST_F(TransformTest, PerspectiveMapsTheOpticalAxisBelowTheCamera) {
    CTransform t = Calibrated(3, 1, 0);
    // Replaces the tilt by the unit matrix, so the camera looks straight down and the optical axis
    // meets the plane at the camera's own x and y.
    for (auto& row : t.rotation)
        for (double& v : row)
            v = 0;
    t.rotation[0][0] = t.rotation[1][1] = t.rotation[2][2] = 1;
    t.cameraPosition[0] = 0.02;
    t.cameraPosition[1] = 0.03;
    t.cameraPosition[2] = 0.4;
    double wx, wy;
    ASSERT_TRUE(t.PixelToWorld(t.imageCentre[0], t.imageCentre[1], &wx, &wy));
    EXPECT_NEAR(wx, 20.0, 1e-9); // millimetres
    EXPECT_NEAR(wy, 30.0, 1e-9);
    // One pixel to the right is pixelSize * height / focal length further along x; one pixel down
    // as far back along y (world y points up).
    ASSERT_TRUE(t.PixelToWorld(t.imageCentre[0] + 1, t.imageCentre[1] + 1, &wx, &wy));
    // The step is 7.4e-6 * 0.4 / 0.016 = 0.000185 m, or 0.185 mm per pixel.
    EXPECT_NEAR(wx, 20.0 + 7.4e-6 * 0.4 / 0.016 * 1000, 1e-9);
    EXPECT_NEAR(wy, 30.0 - 7.4e-6 * 0.4 / 0.016 * 1000, 1e-9);
}

// The perspective stage against OpenCV's pinhole projection: every world point the transform
// gives for a pixel projects back onto that pixel, and every world point of a grid projects where
// the transform puts it. World units are millimetres times the scale ratio, turned and shifted by
// the world offset, on the plane z = 20 mm. The sensor x axis runs against the camera's x axis,
// which a negative horizontal focal length states to OpenCV.
TEST_F(TransformTest, PerspectiveAgreesWithOpenCvProjection) {
    REQUIRE_PEER(HavePythonModule("cv2"), "python3-opencv missing");
    CTransform t = Calibrated(3, 1, 0);
    t.worldOffsetOn = true;
    t.worldOffsetBase[0] = 0.012;
    t.worldOffsetBase[1] = -0.004;
    t.worldAngle = 0.3;
    t.zPlaneOn = true;
    t.zPlaneBase = 0.02;
    t.scaleActive = true;
    t.scaleRatio = 1.25;
    t.UpdateScaledValues();

    std::vector<double> pixels, worlds; // pixel -> world, then world grid -> pixel
    for (double x = 10; x <= 630; x += 124)
        for (double y = 15; y <= 470; y += 91) {
            double wx, wy;
            ASSERT_TRUE(t.PixelToWorld(x, y, &wx, &wy));
            pixels.insert(pixels.end(), {x, y});
            worlds.insert(worlds.end(), {wx, wy});
        }
    // Points before this index came from PixelToWorld, later ones from WorldToPixel; the failure
    // messages use it to name the direction.
    const size_t fromPixels = pixels.size() / 2;
    for (double wx = -60; wx <= 60; wx += 24)
        for (double wy = -50; wy <= 50; wy += 20) {
            double x, y;
            ASSERT_TRUE(t.WorldToPixel(wx, wy, &x, &y));
            pixels.insert(pixels.end(), {x, y});
            worlds.insert(worlds.end(), {wx, wy});
        }

    CScratchFolder folder;
    // Seventeen significant digits bring a double back unchanged, so the text file adds no error.
    // The order must match the slices in the script: nine rotation terms, three of position, five
    // of optics and plane, four of units and offset.
    if (FILE* out = std::fopen(folder.File("camera.txt").c_str(), "w")) {
        for (const auto& row : t.rotation)
            std::fprintf(out, "%.17g %.17g %.17g\n", row[0], row[1], row[2]);
        std::fprintf(out, "%.17g %.17g %.17g\n", t.cameraPosition[0], t.cameraPosition[1],
                     t.cameraPosition[2]);
        std::fprintf(out, "%.17g %.17g %.17g %.17g %.17g\n", t.focalLength, t.pixelSize, t.imageCentre[0],
                     t.imageCentre[1], t.zPlaneBase);
        // Factor from metres to world units, here 1000 * 1.25 = 1250; the script divides by it to
        // get back to metres.
        std::fprintf(out, "%.17g %.17g %.17g %.17g\n", t.unitFactor * t.scaleRatio, t.worldAngle,
                     t.worldOffset[0], t.worldOffset[1]);
        std::fclose(out);
    }
    if (FILE* out = std::fopen(folder.File("world.txt").c_str(), "w")) {
        for (size_t i = 0; i < worlds.size() / 2; ++i)
            std::fprintf(out, "%.17g %.17g\n", worlds[2 * i], worlds[2 * i + 1]);
        std::fclose(out);
    }
    // OpenCV maps a point X to R * X + t, while the transform holds the camera position C, hence t
    // = -R * C. The focal length is given in pixels, 0.016 / 7.4e-6 or about 2162, and the five
    // zeros turn OpenCV's own distortion off.
    std::istringstream in(RunPythonScript(folder, R"(
import sys
import numpy as np
import cv2
c = np.array(open(sys.argv[1] + '/camera.txt').read().split(), float)
R, C = c[0:9].reshape(3, 3), c[9:12]
f, pix, cx, cy, z = c[12:17]
units, angle, ox, oy = c[17:21]
w = np.loadtxt(sys.argv[1] + '/world.txt', ndmin=2)
# Undo the world offset and the units: metres on the measuring plane.
dx, dy = w[:, 0] - ox, w[:, 1] - oy
X = (np.cos(angle) * dx + np.sin(angle) * dy) / units
Y = (-np.sin(angle) * dx + np.cos(angle) * dy) / units
obj = np.column_stack([X, Y, np.full_like(X, z)])
rvec, _ = cv2.Rodrigues(R)
K = np.array([[-f / pix, 0, cx], [0, f / pix, cy], [0, 0, 1]])
img, _ = cv2.projectPoints(obj, rvec, -R @ C, K, np.zeros(5))
for x, y in img.reshape(-1, 2):
    print(repr(float(x)), repr(float(y)))
)",
                                          ""));
    for (size_t i = 0; i < worlds.size() / 2; ++i) {
        double x, y;
        // The loop counts the points sent, not the lines returned, so a script that fails or
        // prints too little fails the test here.
        ASSERT_TRUE(in >> x >> y) << i;
        EXPECT_NEAR(x, pixels[2 * i], 1e-6) << (i < fromPixels ? "pixel to world " : "world to pixel ") << i;
        EXPECT_NEAR(y, pixels[2 * i + 1], 1e-6)
            << (i < fromPixels ? "pixel to world " : "world to pixel ") << i;
    }
}

TEST_F(TransformTest, RadialDistortion) {
    double u = 0.0, v = 0.0;
    // At radius zero there is no direction to scale along; both ways must return exact zeros and
    // not a division by zero.
    CTransform::RadialForward2D(900, u, v);
    EXPECT_EQ(u, 0.0);
    CTransform::RadialInverse2D(900, u, v);
    EXPECT_EQ(u, 0.0);
    // So small a k counts as no distortion: the radius comes back bit for bit, where solving would
    // shift it by about 4e-17.
    EXPECT_EQ(CTransform::RadialInverseRadius(5e-9, 0.002), 0.002);
    u = 0.002;
    v = -0.001;
    CTransform::RadialForward2D(900, u, v);
    // The squared radius is 0.002 * 0.002 + 0.001 * 0.001 = 5e-6, so the factor is 1 + 900 * 5e-6
    // = 1.0045.
    EXPECT_DOUBLE_EQ(u, 0.002 * (1 + 900 * 5e-6));
    // Newton stops at |f| <= 1e-15 where f' is about 1/k.
    CTransform::RadialInverse2D(900, u, v);
    EXPECT_NEAR(u, 0.002, 2e-15 * 900);
    EXPECT_NEAR(v, -0.001, 2e-15 * 900);
    // A negative coordinate with a negative k: the sign has to survive the way there and back.
    u = -0.003;
    CTransform::RadialForward1D(-500, u);
    CTransform::RadialInverse1D(-500, u);
    EXPECT_NEAR(u, -0.003, 2e-15 * 500);
}

TEST_F(TransformTest, Poses) {
    CTransform identity;
    CShapeOffset pose(CShapePoint(3, 4), CShapePoint(0.6f, 0.8f)), out;
    // A default transform has id -1 and hands the pose through unchanged.
    identity.PixelToWorldPose(pose, out);
    EXPECT_TRUE(out.origin.IsEqual(pose.origin) && out.direction.IsEqual(pose.direction));

    CTransform scale;
    scale.id = 2;
    scale.transformLevel = 1;
    scale.ApplyTransformLevel();
    scale.scaleActive = true;
    scale.scaleRatio = 0.5;
    // MapPose goes from pixels to world, (3, 4) * 0.5 = (1.5, 2). Equal scaling of both axes
    // leaves the unit direction as it was.
    out = scale.MapPose(pose);
    EXPECT_FLOAT_EQ(out.origin.x, 1.5f);
    EXPECT_FLOAT_EQ(out.origin.y, 2.0f);
    EXPECT_NEAR(out.direction.x, 0.6f, 1e-6);
    EXPECT_NEAR(out.direction.y, 0.8f, 1e-6);
    // TransformPose is the opposite way, from world to pixels, and takes 1.5 back to 3.
    out = scale.TransformPose(out);
    EXPECT_FLOAT_EQ(out.origin.x, 3.0f);
    EXPECT_NEAR(out.direction.y, 0.8f, 1e-6);
    // World units covered by one pixel step, which with pure scaling is the ratio itself, wherever
    // it is asked. The second call takes its point in world coordinates.
    EXPECT_NEAR(scale.GetLocalPixelSize(CShapePoint(100, 100)), 0.5f, 1e-5);
    EXPECT_NEAR(scale.GetLocalPixelSizeAtWorld(CShapePoint(50, 50)), 0.5f, 1e-5);

    // At level 3 the step along the direction is |x + y| / 100; where that vanishes (x + y = 0,
    // the world origin) the direction still maps as it does beside it.
    CTransform level3 = Calibrated(3, 1, 0);
    // Both points have x + y = 0. The neighbour half a unit to the right has a step of 0.5 / 100 =
    // 0.005, enough to give a direction for comparison.
    for (const CShapePoint& p : {CShapePoint(5, -5), CShapePoint(0, 0)}) {
        const CShapeOffset at = level3.TransformPose(CShapeOffset(p, CShapePoint(0, 1)));
        const CShapeOffset beside =
            level3.TransformPose(CShapeOffset(CShapePoint(p.x + 0.5f, p.y), CShapePoint(0, 1)));
        EXPECT_NEAR(at.direction.x, beside.direction.x, 1e-3);
        EXPECT_NEAR(at.direction.y, beside.direction.y, 1e-3);
        EXPECT_NEAR(1.0, std::hypot(at.direction.x, at.direction.y), 1e-5);
    }
}

// The check value from the published weights, term by term.
double ExpectedCheckValue(const CTransform& t) {
    auto bytes = [](const char* s, double w) {
        // The cast fixes the sign of bytes above 127, which plain char leaves to the platform:
        // 0xB5 counts as -75 and adds -75 * 1.6543 = -124.07.
        double sum = 0;
        for (; *s; ++s)
            sum += static_cast<signed char>(*s) * w;
        return sum;
    };
    double s = 0;
    s += (t.cameraAngles[0] + t.cameraAngles[1] + t.cameraAngles[2]) * 1.5234;
    s += t.rmsError * 3.1954 + (t.imageCentre[0] + t.imageCentre[1]) * 0.04965;
    s += t.perspectiveOn ? 1.04432 : -1.9365;
    for (double r : t.referencePoints)
        s += r * 1.1234;
    s += t.distortionOn ? 1.6789 : -1.9876;
    s += t.distortionK * 0.02059 + t.focalLength * 13.1442 + t.linePitch * 1.2346;
    // Terms written with an offset vanish at one setting: the auxiliary value and the y ratio at
    // 1, the y reference at -1.
    s += (t.lineArrayAux - 1) * 0.511 + t.gridSpacing * 1.9987 + t.id * 1.3456;
    s += t.worldError * 1.4567 + t.maxError * 1.5678 + t.pixelSize * 1.678;
    s += bytes(t.scaleUnitName, 1.6543) + t.pointCount * 1.5432 + t.worldAngle * 1.2222;
    s += (t.worldOffset[0] + t.worldOffset[1] + t.worldOffset[2]) * 0.9876;
    s += (t.cameraPosition[0] + t.cameraPosition[1] + t.cameraPosition[2]) * 0.8888;
    s += t.scaleRef * 1.3333 + t.scaleRatio * 2.0001 + (t.scaleRatioY - 1) * 0.755;
    s += t.scaleRatioYFollows ? 2.632 : -5.714;
    s += t.lastResult * 1.1001;
    for (const auto& row : t.rotation)
        s += (row[0] + row[1] + row[2]) * 1.011;
    s += t.scaleActive ? 2.5432 : -2.6789;
    s += t.scaleModeX * 4.256 + t.scaleModeY * 1.4053 + t.scaleRefX * 1.7777 + (t.scaleRefY + 1) * 1.406;
    s += t.calibrationMode * 1.6666 + t.targetCode * 1.5554 + bytes(t.name, 1.5339) + t.units * 1.0001;
    // Unlike a plain sum of flags, the off state has a weight of its own here, so it must not be
    // replaced by zero.
    s += t.worldOffsetOn ? 2.297 : 6.856;
    s += t.zPlaneOn ? 1.82 : 8.15;
    s += t.calibrated ? 101.1011 : 0;
    s += t.zPlane * 1.7675;
    return s;
}

TEST_F(TransformTest, CheckValueFollowsTheWeights) {
    CTransform t = Calibrated(3, 2, 850);
    // From here on, fields get values that make their terms count; a term that is zero on both
    // sides would hide a wrong weight.
    t.rmsError = 0.21;
    t.scaleUnitName = "\xB5m"; // a byte above 127 counts negative
    t.name = "Caf\xE9";
    t.pointCount = 49;
    t.worldOffsetBase[2] = 0.003;
    t.zPlaneOn = true;
    t.zPlaneBase = 0.004;
    t.scaleRef = 7;
    t.scaleRefX = 2;
    t.scaleRefY = 3;
    t.lastResult = -12;
    t.targetCode = 9;
    t.units = 5;
    t.lineArrayAux = 1.75;
    t.scaleRatioY = 0.5;
    t.scaleRatioYFollows = false;
    // Computes the scaled fields that the sum contains, then stores the new check value; without
    // it the stored value would be that of the defaults.
    t.UpdateScaledValues();
    EXPECT_NEAR(t.checkValue, ExpectedCheckValue(t), 1e-9 * std::fabs(t.checkValue));
    EXPECT_TRUE(t.ChecksumIsCurrent());
    // Takes 101.1011 out of the sum, so the stored value is now out of date, while ComputeChecksum
    // works from the current fields.
    t.calibrated = false;
    EXPECT_FALSE(t.ChecksumIsCurrent());
    EXPECT_NEAR(t.ComputeChecksum(), ExpectedCheckValue(t), 1e-9 * std::fabs(t.checkValue));
    EXPECT_TRUE(g_notices.empty()); // refreshing the value alone tells nobody
}

TEST_F(TransformTest, UnitsAndScaledValues) {
    CTransform t;
    t.units = 9;
    t.worldOffsetBase[1] = 0.01;
    t.zPlaneBase = 0.002;
    t.gridSpacingBase = 0.005;
    t.scaleActive = true;
    t.scaleRatio = 2;
    t.scaleRatioY = 3;
    t.calibrationMode = 4;
    t.UpdateScaledValues();
    // Unit numbers are limited to 0 to 7: 9 becomes 7 here, and -3 becomes 0 further down.
    EXPECT_EQ(t.units, 7);
    EXPECT_DOUBLE_EQ(t.unitFactor, 0.00062137);
    // In mode 4 the y offset takes the y ratio 3, while the grid spacing below takes the first
    // ratio 2.
    EXPECT_DOUBLE_EQ(t.worldOffset[1], 0.01 * 0.00062137 * 3);
    EXPECT_DOUBLE_EQ(t.gridSpacing, 0.005 * 0.00062137 * 2);
    t.units = -3;
    t.UpdateScaledValues();
    EXPECT_EQ(t.units, 0);
    // Unit 0 has factor 1, so only the ratio is left: 0.002 * 1 * 2 = 0.004.
    EXPECT_DOUBLE_EQ(t.zPlane, 0.004);

    t.units = 2;
    t.UpdateScaledValues();
    t.SetZPlane(10, false);
    // The flag selects the base value in metres; false means scaled world units. With millimetres
    // and ratio 2, a height of 10 is 10 / 1000 / 2 = 0.005 m, and 0.001 m reads back as 2.
    EXPECT_DOUBLE_EQ(t.GetZPlane(true), 10.0 / 1000 / 2);
    t.SetZPlane(0.001, true);
    EXPECT_DOUBLE_EQ(t.GetZPlane(false), 2.0);
}

// Binary record bytes read back field by field.
struct RecordBytes {
    std::vector<uint8_t> b;
    size_t pos = 0;
    // Takes n bytes, the most significant first. at() throws when the record is shorter than
    // expected, so a wrong layout cannot read beyond the vector.
    uint64_t Big(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | b.at(pos++);
        return v;
    }
    double Double() {
        // The bits are put together as an integer and then copied, so the result does not depend
        // on the byte order of the host.
        const uint64_t bits = Big(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    // Does not check the end itself; a skip that goes too far shows at the next read.
    void Skip(size_t n) { pos += n; }
};

// Write puts the two-byte id in front, but Read starts after it, so whoever reads such a record
// back has to take the id off first.
std::vector<uint8_t> WriteBinary(CTransform& t) {
    std::vector<uint8_t> block(4096);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    EXPECT_TRUE(t.Write(out));
    block.resize(static_cast<size_t>(out.GetLength()));
    return block;
}

TEST_F(TransformTest, RecordLayout) {
    CTransform t;
    t.id = 0x0102;
    // Kept in radians but written in degrees, which is why the record is expected to hold 90.
    t.worldAngle = M_PI / 2;
    const std::vector<uint8_t> area = WriteBinary(t);
    RecordBytes r{area};
    EXPECT_EQ(r.Big(2), 0x0102u);
    EXPECT_EQ(r.Big(1), 1u); // full form
    // Skipped fields are summed as count times size, in record order; a field added to the record
    // has to be added at its place here too.
    r.Skip(3 * 8 + 8 + 2 * 8);
    EXPECT_EQ(r.Big(1), 1u); // perspective on
    EXPECT_DOUBLE_EQ(r.Double(), 320.0);
    r.Skip(5 * 8);
    EXPECT_EQ(r.Big(1), 1u); // distortion on
    r.Skip(6 * 8);
    EXPECT_DOUBLE_EQ(r.Double(), t.checkValue);
    EXPECT_DOUBLE_EQ(r.Double(), 1.0); // pixel size
    EXPECT_EQ(r.Big(2), 0x2222u);      // empty unit name, quoted
    r.Skip(4);
    EXPECT_DOUBLE_EQ(r.Double(), 90.0);
    r.Skip(6 * 8 + 2 + 8 + 4 + 9 * 8 + 1 + 4 + 2);
    EXPECT_EQ(r.Big(4), 1u); // calibration mode
    r.Skip(4);               // target code: mode 1 has no line-array block
    const std::string name = "\"Init\"";
    EXPECT_EQ(std::string(area.begin() + r.pos, area.begin() + r.pos + name.size()), name);
    r.Skip(name.size() + 4 + 4 + 3 + 8);
    // Nothing may follow the last field: the record with this name and an empty unit name is 353
    // bytes.
    EXPECT_EQ(r.pos, area.size());

    t.calibrationMode = 4;
    // Mode 4 inserts the line-array block, 4 + 8 + 8 + 1 + 2 = 23 bytes more.
    EXPECT_EQ(WriteBinary(t).size(), area.size() + 4 + 8 + 8 + 1 + 2);
}

// Decimal text carries doubles to a limited number of digits; hex and binary carry them whole.
void ExpectSameRecord(const CTransform& a, const CTransform& b, double tol) {
    // Relative for large values and absolute near zero, because of the added 1: at 1100 and 1e-12
    // the allowed difference is about 1.1e-9.
    auto near = [tol](double x, double y) { return std::fabs(x - y) <= tol * (1 + std::fabs(x)); };
    EXPECT_TRUE(near(a.checkValue, b.checkValue));
    // Recomputing the sum also catches differences in fields that are not compared one by one
    // below.
    EXPECT_TRUE(near(a.ComputeChecksum(), b.ComputeChecksum()));
    EXPECT_STREQ(a.name, b.name);
    EXPECT_STREQ(a.scaleUnitName, b.scaleUnitName);
    EXPECT_EQ(a.calibrated, b.calibrated);
    EXPECT_TRUE(near(a.distortionK, b.distortionK));
    EXPECT_TRUE(near(a.scaleRatioY, b.scaleRatioY));
    EXPECT_EQ(a.scaleRefY, b.scaleRefY);
    EXPECT_TRUE(near(a.worldAngle, b.worldAngle));
    EXPECT_TRUE(near(a.worldOffsetBase[1], b.worldOffsetBase[1]));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_TRUE(near(a.rotation[i][j], b.rotation[i][j]));
}

TEST_F(TransformTest, RecordRoundTripsInEveryEncoding) {
    CTransform t = Calibrated(2, 4, 1100);
    t.scaleActive = true;
    t.scaleRatio = 0.125;
    t.scaleRatioY = 0.25;
    t.scaleRefY = 4;
    // Quotes, a comma and a tab could be taken for the end of a string or field, so they must pass
    // through each encoding intact.
    t.scaleUnitName = "mm, \"small\"";
    t.name = "Line\tcam";
    t.worldAngle = 0.7;
    t.worldOffsetBase[1] = 0.002;
    t.worldOffsetOn = true;
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        CMsgStream msg;
        ASSERT_EQ(msg.Allocate(CMsgStream::MAX_CAPACITY, mode), 0);
        ASSERT_TRUE(t.Write(msg));
        int16_t id = 0;
        // The caller takes the id off the stream, because Read expects to start at the form byte.
        ASSERT_EQ(msg.ReadShort(&id), 0);
        EXPECT_EQ(id, 5);
        CTransform back;
        back.id = 9;
        EXPECT_TRUE(back.Read(msg));
        back.id = id;
        // The id counts in the check value, so the value has to be refreshed once the id has been
        // put in.
        back.UpdateCheckValue(nullptr, true);
        const double tol = mode == 1 ? 1e-12 : 1e-15;
        ExpectSameRecord(t, back, tol);
        double wx, wy, bx, by;
        t.PixelToWorld(100, 7, &wx, &wy);
        back.PixelToWorld(100, 7, &bx, &by);
        EXPECT_NEAR(wx, bx, 1e-9);
        EXPECT_NEAR(wy, by, 1e-9);
    }
    EXPECT_TRUE(g_notices.empty()); // a full record never notifies
}

// A short record as a host sends it: settings only.
std::vector<uint8_t> ShortRecord(int level, int units, double zPlane) {
    std::vector<uint8_t> block(1024);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    // Form byte 0 marks the short record, where a full one has 1. There is no id in front, as Read
    // starts here.
    out.WriteUChar(0);
    out.WriteChar(1);
    for (double r : {320.0, 240.0, 340.0, 240.0, 320.0, 220.0})
        out.WriteDouble(r);
    out.WriteChar(1);
    out.WriteDouble(2.0); // line pitch
    out.WriteDouble(1.0); // grid spacing
    out << QuoteString("in");
    // The angle travels in degrees, as in the full record.
    out.WriteDouble(45.0);
    for (int i = 0; i < 3; ++i)
        out.WriteDouble(i);
    out.WriteShort(-1);
    out.WriteDouble(1.0);
    out.WriteChar(0);
    out.WriteInt(0);
    out.WriteShort(-1);
    out.WriteInt(1);
    out << QuoteString("Short");
    out.WriteInt(level);
    out.WriteInt(units);
    out.WriteChar(1);
    out.WriteChar(0);
    // The height is given in the record's own unit, not in metres, so Read has to divide by the
    // unit factor to get the base value.
    out.WriteDouble(zPlane);
    block.resize(static_cast<size_t>(out.GetLength()));
    return block;
}

TEST_F(TransformTest, ShortRecordKeepsTheCalibrationAndNotifies) {
    CTransform t = Calibrated(3, 1, 900);
    // The short record does not carry this error; it is set so that the test can see it rescaled
    // to the new unit.
    t.worldErrorBase = 0.0005;
    t.UpdateScaledValues();
    const std::vector<uint8_t> rec = ShortRecord(3, 9, 12.0);
    CZorRawInStream in(rec.data(), static_cast<int>(rec.size()));
    EXPECT_TRUE(t.Read(in));
    // The short form must be used up exactly, or the next record in a stream would be read from
    // the wrong place.
    EXPECT_EQ(in.GetRemaining(), 0);
    EXPECT_TRUE(t.calibrated);
    EXPECT_EQ(t.distortionK, 900);
    EXPECT_EQ(t.focalLength, 0.016);
    EXPECT_STREQ(t.name, "Short");
    EXPECT_EQ(t.units, 7);
    EXPECT_NEAR(t.worldAngle, M_PI / 4, 1e-15);
    EXPECT_DOUBLE_EQ(t.worldError, 0.0005 * 0.00062137);
    // Uses the factor of the unit that arrived with the record, 9 limited to 7: 12 / 0.00062137 is
    // about 19312.
    EXPECT_DOUBLE_EQ(t.zPlaneBase, 12.0 / 0.00062137);
    ASSERT_EQ(g_notices.size(), 1u);
    EXPECT_EQ(g_notices[0].id, 5);
    EXPECT_EQ(g_notices[0].now, t.checkValue);
    // The hook gets the state from before the read as well, recognisable by its different check
    // value.
    EXPECT_NE(g_notices[0].former, t.checkValue);

    // The same record again changes nothing and tells nobody.
    CZorRawInStream again(rec.data(), static_cast<int>(rec.size()));
    EXPECT_TRUE(t.Read(again));
    EXPECT_EQ(g_notices.size(), 1u);
}

TEST_F(TransformTest, RecordCutShortIsReported) {
    CTransform t = Calibrated(3, 1, 0);
    const std::vector<uint8_t> full = WriteBinary(t);
    // Cuts count from the start of the full record, id included: 3 leaves only the form byte, 60
    // ends after the first reference coordinate, 170 falls inside the integer after the unit name,
    // and the last loses one byte.
    for (size_t cut : {size_t(3), size_t(60), size_t(170), full.size() - 1}) {
        SCOPED_TRACE(cut);
        CZorRawInStream in(full.data() + 2, static_cast<int>(cut - 2));
        CTransform back;
        EXPECT_FALSE(back.Read(in));
    }
    // The same bytes uncut must succeed, which shows that the failures above come from the cuts.
    CZorRawInStream in(full.data() + 2, static_cast<int>(full.size() - 2));
    CTransform back;
    EXPECT_TRUE(back.Read(in));
}

int g_solverCalls = 0;
int g_solverResult = 0;
// Clears the calibrated flag when it fails, so the transform is already changed when the error
// comes back and the caller has to restore it. On success it sets a k of 321, easily told from the
// 900 used in the tests.
int TestSolver(CTransform& t) {
    ++g_solverCalls;
    t.calibrated = g_solverResult == 0;
    if (g_solverResult == 0)
        t.distortionK = 321;
    return g_solverResult;
}

TEST_F(TransformTest, CalibrationWithoutSolverOrAvailability) {
    CTransform t = Calibrated(3, 1, 900);
    const double before = t.checkValue;
    // With no solver registered the call returns 0 and changes nothing, so a result of 0 alone
    // does not prove that a calibration took place.
    EXPECT_EQ(t.CalibrateFromImage(), 0);
    EXPECT_EQ(t.CalibrateFromPoints(0, nullptr, nullptr), 0);
    EXPECT_EQ(t.checkValue, before);
    EXPECT_TRUE(t.calibrated);

    CaptureReplyPort port;
    CMsgStream msg;
    ASSERT_EQ(msg.Allocate(512, 2), 0);
    EXPECT_FALSE(t.CalibrateAndReply(msg, &port));
    const auto replies = port.Replies();
    ASSERT_EQ(replies.size(), 1u);
    // The failure reply is ten bytes: -1 in place of an id, the last result in four bytes, here
    // -1, and the extra code in four bytes, here 0.
    EXPECT_EQ(replies[0], std::string("\xFF\xFF\xFF\xFF\xFF\xFF\0\0\0\0", 10));

    g_solverCalls = 0;
    RegisterImageCalibrationSolver(TestSolver);
    // The switch comes before the solver: although one is registered, it must not be called.
    SetCalibrationAvailable(false);
    EXPECT_EQ(t.CalibrateFromImage(), 0);
    EXPECT_EQ(g_solverCalls, 0);
}

TEST_F(TransformTest, FailedRecalibrationKeepsTheWorkingOne) {
    RegisterImageCalibrationSolver(TestSolver);
    CTransform t = Calibrated(3, 1, 900);
    // Brings the check value up to date first, so that the value kept for comparison belongs to
    // the calibrated state.
    t.UpdateScaledValues();
    const double before = t.checkValue;
    g_solverResult = -40;
    EXPECT_EQ(t.CalibrateFromImage(), -40);
    // The solver cleared this flag, so finding it set shows that the former transform was put
    // back; the check value and the missing notice confirm it.
    EXPECT_TRUE(t.calibrated);
    EXPECT_EQ(t.distortionK, 900);
    EXPECT_EQ(t.checkValue, before);
    EXPECT_TRUE(g_notices.empty());

    g_solverResult = 0;
    EXPECT_EQ(t.CalibrateFromImage(), 0);
    EXPECT_EQ(t.distortionK, 321);
    ASSERT_EQ(g_notices.size(), 1u);
    // Only the successful run notifies, and it passes the check value from before both attempts.
    EXPECT_EQ(g_notices[0].former, before);
}

TEST_F(TransformTest, CalibrateAndReply) {
    RegisterImageCalibrationSolver(TestSolver);
    CTransform t = Calibrated(3, 1, 900);
    t.lastResult = 0;
    CaptureReplyPort port;
    CMsgStream msg;
    ASSERT_EQ(msg.Allocate(CMsgStream::MAX_CAPACITY, 2), 0);

    // A failure on a working calibration restores it, reports the kept result and adds the code.
    g_solverResult = -40;
    t.lastResult = -7;
    EXPECT_FALSE(t.CalibrateAndReply(msg, &port));
    EXPECT_EQ(t.lastResult, -7);
    EXPECT_TRUE(t.calibrated);
    auto replies = port.Replies();
    ASSERT_EQ(replies.size(), 1u);
    // Read as big-endian numbers: id -1, the kept last result 0xFFFFFFF9 = -7, and the solver's
    // code 0xFFFFFFD8 = -40.
    EXPECT_EQ(replies[0], std::string("\xFF\xFF\xFF\xFF\xFF\xF9\xFF\xFF\xFF\xD8", 10));

    // Success: the whole record, then the extra code 0.
    port.bytes.clear();
    g_solverResult = 0;
    EXPECT_TRUE(t.CalibrateAndReply(msg, &port));
    EXPECT_EQ(t.lastResult, 0);
    replies = port.Replies();
    ASSERT_EQ(replies.size(), 1u);
    // Written after the calibration, so that it contains the new k, last result and check value
    // that the reply must match.
    const std::vector<uint8_t> record = WriteBinary(t);
    ASSERT_EQ(replies[0].size(), record.size() + 4);
    EXPECT_EQ(replies[0].substr(0, record.size()), std::string(record.begin(), record.end()));
    EXPECT_EQ(replies[0].substr(record.size()), std::string(4, '\0'));

    // An uncalibrated transform keeps the failure as its last result.
    port.bytes.clear();
    // With no working calibration to go back to, the failure is not undone and its code replaces
    // the last result.
    t.calibrated = false;
    g_solverResult = -33;
    EXPECT_FALSE(t.CalibrateAndReply(msg, &port));
    EXPECT_EQ(t.lastResult, -33);
}

} // namespace
