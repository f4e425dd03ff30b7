#pragma once
// What the image classes need from the inspection core and the image processing above them. Those
// layers register their implementations once at start-up; until they do, every call answers as it
// would with no camera driver selected.

#include <cstdint>

class CCcdDriver; // camera driver of the inspection core
class CProduct;   // inspection program of the inspection core
struct ModelIdentity;

struct ImageServices {
    // Image buffer size of a driver in bytes.
    int (*getImageSize)(CCcdDriver* driver) = nullptr;
    // Fills a plane's row table for an acquisition window (x0, y0, x1, y1).
    int (*fillRowTable)(CCcdDriver* driver, const int16_t window[4], uint8_t* plane,
                        uint8_t** rows) = nullptr;
    // Sensor width and height of a driver.
    bool (*getSensorSize)(const CCcdDriver* driver, int16_t* width, int16_t* height) = nullptr;
    CCcdDriver* (*getCurrentDriver)() = nullptr;
    int (*getMaxImageBufferSize)() = nullptr;
    bool (*isColorCcdKind)(const ModelIdentity& identity) = nullptr;
    void (*releaseProduct)(CProduct* product) = nullptr;
    // Also becomes the encoder reader of the product deadlines.
    uint32_t (*readEncoderCount)() = nullptr;
};

// Replaces every hook at once; call before the threads that use images start.
void RegisterImageServices(const ImageServices& services);
// Sets the product release alone, for the inspection layer that owns products; it stays set
// through later RegisterImageServices calls and wins over their releaseProduct.
void SetReleaseProductHook(void (*release)(CProduct* product));

// -1 without a driver or a registered service.
int CallDriverGetImageSize(CCcdDriver* driver);
int CallDriverFillRowTable(CCcdDriver* driver, const int16_t window[4], uint8_t* plane, uint8_t** rows);
// False (and 0 x 0) without a driver or a registered service.
bool GetDriverSensorSize(const CCcdDriver* driver, int16_t* width, int16_t* height);
CCcdDriver* GetCurrentCameraDriver();
int GetMaxImageBufferSize();
bool IsColorCcdKind(const ModelIdentity& identity);
// True when the selected camera model delivers colour images.
bool IsColorCamera();
void ReleaseProduct(CProduct* product);
uint32_t ReadEncoderCount();
void SetReflectanceColor(bool colour);
