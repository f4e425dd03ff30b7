#pragma once
// Shared helpers of the image tests: a capturing port, a fake camera driver, pixel fills.

#include "foundation/msg/msg_stream.h"
#include "foundation/port/port.h"
#include "imaging/image/image_services.h"
#include "imaging/image/zor_image.h"

#include <string>
#include <vector>

// Collects every frame written to it.
class CaptureFramePort : public CPort {
public:
    CaptureFramePort() : CPort(0) {}
    int PeekByte() override { return -1; }
    int Read(void*, int) override { return PORT_CLOSED; }
    int ReadLine(char*, int, const char*) override { return PORT_CLOSED; }
    int GetReadable() override { return 0; }
    int WaitReadable(int) override { return PORT_TIMEOUT; }

    // Payloads of the binary reply frames.
    std::vector<std::string> Payloads() const {
        std::vector<std::string> out;
        for (const std::string& f : frames) {
            const int len = (uint8_t(f[1]) << 8) | uint8_t(f[2]);
            out.push_back(f.substr(3, size_t(len - 1)));
        }
        return out;
    }

    std::vector<std::string> frames;

protected:
    int WriteDevice(const void* data, int n) override {
        frames.emplace_back(static_cast<const char*>(data), size_t(n));
        m_portLastCount = n;
        return 0;
    }
};

// A camera driver stand-in: sensor size and image size through the registered services.
struct FakeCamera {
    int16_t width = 64;
    int16_t height = 48;
    int imageSize = 64 * 48;
    bool colour = false;
};

inline FakeCamera& TheFakeCamera() {
    static FakeCamera camera;
    return camera;
}

inline CCcdDriver* FakeDriver() {
    return reinterpret_cast<CCcdDriver*>(&TheFakeCamera());
}

inline void InstallFakeCamera(int16_t width, int16_t height, bool colour) {
    FakeCamera& c = TheFakeCamera();
    c.width = width;
    c.height = height;
    c.imageSize = width * height;
    c.colour = colour;
    ImageServices s;
    s.getImageSize = [](CCcdDriver*) { return TheFakeCamera().imageSize; };
    s.getSensorSize = [](const CCcdDriver*, int16_t* w, int16_t* h) {
        *w = TheFakeCamera().width;
        *h = TheFakeCamera().height;
        return true;
    };
    s.getCurrentDriver = []() { return FakeDriver(); };
    s.getMaxImageBufferSize = []() { return TheFakeCamera().imageSize; };
    s.isColorCcdKind = [](const ModelIdentity&) { return TheFakeCamera().colour; };
    RegisterImageServices(s);
}

// The fake camera for a scope's life: the services are process-wide, and a later test of the
// same program must see no camera driver again.
struct FakeCameraScope {
    FakeCameraScope(int16_t width, int16_t height, bool colour) { InstallFakeCamera(width, height, colour); }
    ~FakeCameraScope() { RegisterImageServices(ImageServices{}); }
    FakeCameraScope(const FakeCameraScope&) = delete;
    FakeCameraScope& operator=(const FakeCameraScope&) = delete;
};

// Pixel (x, y) of a plane := a pattern that differs per plane, row and column.
inline uint8_t Pattern(int plane, int x, int y) {
    return uint8_t(plane * 61 + x * 7 + y * 13);
}

inline void FillPattern(CBaseImageData& image, int plane) {
    uint8_t** rows = image.GetPlaneRows(plane);
    for (int y = image.y0; y <= image.y1; ++y)
        for (int x = image.x0; x <= image.x1; ++x)
            rows[y][x] = Pattern(plane, x, y);
}
