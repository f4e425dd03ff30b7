/*
 * Gives the computing tests one ready product whose inputs are set by hand. A test builds a Bench,
 * adds markers and the tool under test, sets a marker's frame or status, then calls RunAll and
 * reads results from output 0. Markers copy their frame into their output, so a tool reading
 * result 1701 gets exactly the chosen number. WorldOf repeats the calibration the Bench installs,
 * giving expected world positions without asking the transform under test.
 */
#pragma once
// A product on a small fake camera for the computing tools: marker tools that publish a frame
// given in pixels, and the calibration to run under (identity, or scale and rotation).

#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/tests/sensor_modules_test_util.h"

#include <gtest/gtest.h>

#include <cmath>

namespace computetest {

constexpr int kMarkerType = 931;

// Publishes the frame it is given (pixels); the base derives the world frame.
class MarkerSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    // The frame is written and marked valid before the status is returned, so a marker set to
    // fail, say with -2, still leaves a frame behind.
    int Inspect(CInspectionContext&, CSensorOutput* output) override {
        output->m_frame = frame;
        output->m_frameValid = 1;
        return status;
    }
    void DescribeResults(CResultDescList& list) override {
        static const CResultDesc kFrameX[] = {{"Frame.X", "D", 1701, -1, -1}};
        CSensor::DescribeResults(list);
        list.AddTable(kFrameX, 1);
    }
    // Read afresh at each run, so a test may change it between runs to feed a series of samples.
    CShapeOffset frame;
    int status = 0;
};

class MarkerModule : public CSensorModule {
public:
    MarkerModule() : CSensorModule(kMarkerType, 1, "Marker", 0) {}
    ~MarkerModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new MarkerSensor(this); }
};

enum class Calibration { Identity, ScaleRotation };

// World = R(angle) * (scale * pixel) + offset.
constexpr double kScale = 0.5;
constexpr double kAngle = 0.3;
constexpr double kOffsetX = 10;
constexpr double kOffsetY = -20;

// Works in double and narrows to float only at the end. With ScaleRotation, pixel (100, 0) scales
// to (50, 0), turns to about (47.77, 14.78) and lands at about (57.77, -5.22).
inline CShapePoint WorldOf(Calibration c, double x, double y) {
    if (c == Calibration::Identity)
        return CShapePoint(static_cast<float>(x), static_cast<float>(y));
    const double sx = x * kScale, sy = y * kScale;
    return CShapePoint(static_cast<float>(sx * std::cos(kAngle) - sy * std::sin(kAngle) + kOffsetX),
                       static_cast<float>(sx * std::sin(kAngle) + sy * std::cos(kAngle) + kOffsetY));
}

struct Bench {
    explicit Bench(Calibration c = Calibration::Identity) {
        RegisterSensorsLayerModules();
        InstallFakeCamera(640, 480, false);
        // The corners are inclusive, so 639 and 479 match the 640 by 480 camera.
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(639, 479), 1);
        draw.AttachImage(&image, false);
        if (c == Calibration::ScaleRotation) {
            SetCalibrationAvailable(true);
            // AddNew gives a position in the list, used only to fetch the entry; the product and
            // the destructor refer to it by id.
            const int index = GetTransformList().AddNew();
            CTransform* t = GetTransformList().GetAt(index);
            t->calibrated = true;
            t->perspectiveOn = false;
            t->distortionOn = false;
            t->scaleActive = true;
            t->scaleRatio = kScale;
            t->worldOffsetOn = true;
            t->transformLevel = 3;
            t->worldAngle = kAngle;
            t->worldOffset[0] = kOffsetX;
            t->worldOffset[1] = kOffsetY;
            transformId = t->id;
            product.m_transformId = t->id;
        }
    }
    ~Bench() {
        // With Identity no transform was added and the id is still -1.
        if (transformId != -1)
            GetTransformList().RemoveById(transformId);
        RegisterImageServices(ImageServices{});
    }

    // The cast is unchecked: T must be the class that the module for this type creates.
    template <class T = CSensor> T* Add(int type) {
        CSensor* s = CreateSensor(type);
        EXPECT_NE(nullptr, s);
        AddSensorToProduct(&product, s);
        return static_cast<T*>(s);
    }
    MarkerSensor* AddMarker(double x, double y, double angleDegrees = 0) {
        auto* m = Add<MarkerSensor>(kMarkerType);
        EXPECT_EQ(0, m->m_region.Create(7));
        // The rectangle stays at 0 to 9 wherever the frame is, as Inspect never reads it.
        static_cast<CShapeOPPpointsRECT&>(*m->GetRegion()->shape).SetFromRect(CIntRect(0, 0, 9, 9));
        const double a = angleDegrees / 57.29577951308232;
        // The second point is the unit direction: 90 degrees gives about (0, 1).
        m->frame = CShapeOffset(CShapePoint(static_cast<float>(x), static_cast<float>(y)),
                                CShapePoint(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))));
        return m;
    }
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, 0, bits, &product, nullptr, 0);
    }
    // Runs every tool in the product's order; the last tool's status.
    int RunAll() {
        // A later status replaces an earlier one, so a failing marker doesn't stop the run or show
        // in the return value. An empty product gives 0.
        int r = 0;
        for (CSensor* s = FirstSensor(&product); s; s = NextSensor(&product, s))
            r = Run(s);
        return r;
    }
    // Reads the double member only; integer results such as a count need GetResult and number.i32.
    double Number(CSensor* s, int id, int index = -1) {
        CResultValue v;
        EXPECT_TRUE(s->GetOutput(0, 0)->GetResult(v, id, index)) << id;
        return v.number.d;
    }

    // Declared first so that it is destroyed last, after the product holding sensors built with a
    // pointer to it.
    MarkerModule markerModule;
    CProduct product{false};
    CImage image;
    CImageDraw draw;
    int16_t transformId = -1;
};

} // namespace computetest
