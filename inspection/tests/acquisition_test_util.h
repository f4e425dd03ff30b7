// A small grey test camera and a fixture that brings the driver table, the image
// pool and the acquisition controller up on a fresh flash.
#pragma once

#include "foundation/tests/params_test_flash.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"

#include <atomic>

class TestCamera : public CCcdDriver {
public:
    TestCamera(int16_t id, int16_t width, int16_t height) {
        m_driverId = id;
        m_name = "test";
        m_width = width;
        m_height = height;
        m_rows = m_defaultRows = m_maxRows = height;
        m_minRows = 1;
        m_softwareTrigger = 1;
        RegisterCcdDriver(this);
    }
    int AlignWindow(int16_t*) override { return 0; }
    int GetImageBufferSize() override { return m_width * m_height; }
    int GetWindowWidth(const int16_t w[4]) override { return w[2] - w[0] + 1; }
    int FillRowTable(const int16_t w[4], uint8_t** table, uint8_t* base) override {
        for (int y = 0; y < m_height; ++y)
            table[y] = base - w[0] + (y < w[1] ? 0 : (y - w[1]) * GetWindowWidth(w));
        return 0;
    }
    int SetParams(const CImagingParams&) override {
        ++setParamsCalls;
        return paramsAnswer;
    }
    int SetBuffer(int) override { return 0; }
    int StartAcquisition(int) override { return 0; }
    int Probe() override { return present ? 0 : -1; }
    int Start() override { return startAnswer; }
    void GetPixelPitch(float* w, float* h) override { *w = *h = 1e-5f; }
    int AbortAcquisition() override { return abortAnswer; }

    bool present = false;
    int startAnswer = 0;
    int paramsAnswer = 0;
    int abortAnswer = -1;
    int setParamsCalls = 0;
};

// The table keeps drivers for the program's life; these are the test program's.
inline TestCamera& SmallCamera() {
    static TestCamera camera(77, 64, 48);
    return camera;
}
inline TestCamera& VgaCamera() {
    static TestCamera camera(78, 640, 480);
    return camera;
}

struct HookLog {
    std::atomic<int> pulses{0};
    std::atomic<int> lastPulse{0};
    std::atomic<int> pending{0};
};
inline HookLog& Log() {
    static HookLog log;
    return log;
}

class AcquisitionTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        // The cameras live for the program: each test starts from their default answers.
        for (TestCamera* camera : {&SmallCamera(), &VgaCamera()}) {
            camera->present = false;
            camera->startAnswer = 0;
            camera->paramsAnswer = 0;
            camera->abortAnswer = -1;
            camera->setParamsCalls = 0;
        }
        AcquisitionHooks hooks;
        hooks.getModelMemorySizes = [](int32_t* lo, int32_t* def, int32_t* hi) {
            *lo = 1 << 20;
            *def = 2 << 20;
            *hi = 4 << 20;
        };
        hooks.pulseTimeoutOutput = [](uint16_t ms) {
            ++Log().pulses;
            Log().lastPulse = ms;
        };
        hooks.changePendingInspections = [](int d) { Log().pending += d; };
        SetAcquisitionHooks(hooks);
        Log().pulses = 0;
        Log().pending = 0;
        ResetCameraDriverState();
        ResetAcquisitionControllerForTest();
        ResetImageManagerForTest();
        InitAcquisitionController();
        InitCameraDrivers();
    }

    // The controller and the pool's slots give their product references back: a test calls this
    // before it empties the product store, or the next set-up releases freed products.
    static void ReleaseAcquisitionProducts() {
        ReleaseProduct(SetAcquisitionProduct(nullptr));
        ResetImageManagerForTest();
    }

    // Pool of the small camera, without the controller taking slots.
    void SetUpPoolOnly() {
        InitImageManager();
        SetupImagePool(&SmallCamera());
    }
};
