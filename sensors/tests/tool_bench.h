/*
 * Gives tool tests a ready-made run environment and readers for the results. The constructor
 * registers the sensor modules, installs a fake camera and attaches a cleared image to the
 * drawing. A test then paints with Fill, puts a sensor into the product with Add, calls Run, and
 * reads the sensor's first output through Number, Integer or Pose. The scaled calibration lives in
 * the shared transform list, so the destructor takes it out again. SavedRecord and LoadRecord are
 * separate helpers that carry one sensor's settings to another through memory.
 */
#pragma once
// A camera image, a product and the two calibrations every tool test runs under: the identity
// and a scale-and-rotation (a camera straight above the plane, turned about its axis).

#include "foundation/stream/raw_stream.h"
#include <gtest/gtest.h>
#include "imaging/calib/transform.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/tests/sensor_modules_test_util.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

// The sensor's SaveAll record.
inline std::string SavedRecord(CSensor& s) {
    std::vector<char> block(1 << 16);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    if (s.SaveAll(out) != 0)
        return {};
    // The length is passed explicitly because the record is binary: a zero byte inside it must not
    // end the string.
    return std::string(block.data(), static_cast<size_t>(out.GetLength()));
}

// Loads a SaveAll record (after its type) into a sensor: LoadAll's result.
inline int LoadRecord(CSensor& s, const std::string& record) {
    CZorRawInStream in(record.data(), static_cast<int>(record.size()));
    int16_t type = 0;
    // The type is read and dropped, not compared, so the caller has to create a sensor of the type
    // that was saved.
    in.ReadShort(&type);
    return s.LoadAll(in);
}

struct ToolBench {
    ToolBench(int w, int h, bool scaled) : width(w), height(h) {
        RegisterSensorsLayerModules();
        InstallFakeCamera(static_cast<int16_t>(w), static_cast<int16_t>(h), false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(static_cast<int16_t>(w - 1), static_cast<int16_t>(h - 1)),
                        1);
        draw.AttachImage(&image, false);
        Fill([](int, int) { return 0; });
        if (scaled)
            UseScaleRotation();
    }
    ~ToolBench() {
        // -1 means no transform was added: the bench is unscaled, or UseScaleRotation stopped
        // early.
        if (transformId != -1)
            GetTransformList().RemoveById(transformId);
        RegisterImageServices(ImageServices{});
    }

    void Fill(const std::function<int(int, int)>& grey) {
        uint8_t** rows = image.GetRows();
        // grey is called as (x, y) while the rows are indexed [y][x]. The value is cut to 8 bits,
        // so 256 paints 0.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                rows[y][x] = static_cast<uint8_t>(grey(x, y));
    }

    // About 0.19 world units (mm) per pixel, turned by 0.4 rad, y mirrored as a camera sees it.
    void UseScaleRotation() {
        SetCalibrationAvailable(true);
        CTransformList& list = GetTransformList();
        CTransform* t = list.GetAt(list.AddNew());
        // ASSERT_NE leaves only this function, which has to return void for it; the constructor
        // carries on after a failure.
        ASSERT_NE(nullptr, t);
        t->calibrated = true;
        t->transformLevel = 3;
        t->ApplyTransformLevel();
        t->calibrationMode = CTransform::ModeZorTarget;
        t->pixelSize = 7.4e-6;
        t->focalLength = 0.016;
        t->distortionK = 0;
        t->imageCentre[0] = width / 2.0;
        t->imageCentre[1] = height / 2.0;
        const double c = 0.4;
        const double r[3][3] = {{std::cos(c), -std::sin(c), 0}, {std::sin(c), std::cos(c), 0}, {0, 0, 1}};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                t->rotation[i][j] = r[i][j];
        t->cameraAngles[0] = t->cameraAngles[1] = 0;
        // The same angle as in the matrix above; change both together.
        t->cameraAngles[2] = c;
        t->cameraPosition[0] = 0.01;
        t->cameraPosition[1] = -0.02;
        // The scale follows from these values: 7.4e-6 * 0.4 / 0.016 = 1.85e-4, which is the 0.19
        // mm per pixel named above.
        t->cameraPosition[2] = 0.4;
        t->UpdateScaledValues();
        transformId = t->id;
        product.m_transformId = t->id;
    }
    const CTransform& Transform() const { return GetTransformList().FindById(product.m_transformId); }
    CShapePoint World(const CShapePoint& p) const {
        CShapePoint w;
        Transform().PixelToWorldPoint(p, w);
        return w;
    }

    CSensor* Add(int type) {
        CSensor* s = CreateSensor(type);
        if (s)
            AddSensorToProduct(&product, s);
        return s;
    }
    int Run(CSensor* s, int runKind = 0) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, runKind, bits, &product, nullptr, 0);
    }
    static double Number(CSensor* s, int id, int index = -1) {
        CResultValue v;
        s->GetOutput(0, 0)->GetResult(v, id, index);
        return v.number.d;
    }
    static int Integer(CSensor* s, int id, int index = -1) {
        CResultValue v;
        s->GetOutput(0, 0)->GetResult(v, id, index);
        return v.number.i32;
    }
    static const CShapeOffset* Pose(CSensor* s, int id) {
        CResultValue v;
        // Gives null when the sensor has no such result. The cast is unchecked, so id must name a
        // result whose data is a CShapeOffset.
        if (!s->GetOutput(0, 0)->GetResult(v, id, -1))
            return nullptr;
        return static_cast<const CShapeOffset*>(v.data);
    }

    int width, height;
    int16_t transformId = -1;
    CProduct product{false};
    CImage image;
    // Declared after image, so it is destroyed first and never outlives the image attached to it.
    CImageDraw draw;
};
