/*
 * Lets the image classes call camera and product code in higher layers through a table of function
 * pointers. RegisterImageServices fills the table, and each wrapper checks its pointer and returns
 * a neutral answer when it is null. The product release has a second, separate hook that is tried
 * first. The table itself is read without a lock, so registration has to be finished before other
 * threads use images.
 */
#include "imaging/image/image_services.h"
#include "foundation/hooks/program_links.h"

#include "imaging/calib_store/reflectance_cal.h"

#include "foundation/alarm/alarm.h"
#include "foundation/version/model_identity.h"

#include <atomic>

namespace {

// Built on first use, so it is ready even when called during static initialisation of another
// source file.
ImageServices& Services() {
    static ImageServices services;
    return services;
}

// Kept outside the table so that registering a new table does not overwrite it.
std::atomic<void (*)(CProduct*)> g_releaseProduct{nullptr};

} // namespace

void SetReleaseProductHook(void (*release)(CProduct* product)) {
    g_releaseProduct = release;
}

void RegisterImageServices(const ImageServices& services) {
    // Copies the whole table: a member left null goes back to its neutral answer, even if it was
    // set before.
    Services() = services;
    // Product deadlines in encoder mode read the same counter; one registration serves both.
    RegisterAlarmEncoderReader(services.readEncoderCount);
}

// Stops the build when the table grows past eight pointers, until the list of links is extended to
// match.
static_assert(sizeof(ImageServices) == 8 * sizeof(void*), "a new service: declare it below");
PROGRAM_LINK("ImageServices.getImageSize", Services().getImageSize);
PROGRAM_LINK("ImageServices.fillRowTable", Services().fillRowTable);
PROGRAM_LINK("ImageServices.getSensorSize", Services().getSensorSize);
PROGRAM_LINK("ImageServices.getCurrentDriver", Services().getCurrentDriver);
PROGRAM_LINK("ImageServices.getMaxImageBufferSize", Services().getMaxImageBufferSize);
PROGRAM_LINK("ImageServices.isColorCcdKind", Services().isColorCcdKind);
PROGRAM_LINK("ImageServices.releaseProduct", Services().releaseProduct);
PROGRAM_LINK("ImageServices.readEncoderCount", Services().readEncoderCount);
PROGRAM_LINK("SetReleaseProductHook", g_releaseProduct);

int CallDriverGetImageSize(CCcdDriver* driver) {
    if (!driver || !Services().getImageSize)
        return -1;
    return Services().getImageSize(driver);
}

int CallDriverFillRowTable(CCcdDriver* driver, const int16_t window[4], uint8_t* plane, uint8_t** rows) {
    if (!driver || !Services().fillRowTable)
        return -1;
    return Services().fillRowTable(driver, window, plane, rows);
}

bool GetDriverSensorSize(const CCcdDriver* driver, int16_t* width, int16_t* height) {
    *width = 0;
    *height = 0;
    if (!driver || !Services().getSensorSize)
        return false;
    return Services().getSensorSize(driver, width, height);
}

CCcdDriver* GetCurrentCameraDriver() {
    return Services().getCurrentDriver ? Services().getCurrentDriver() : nullptr;
}

int GetMaxImageBufferSize() {
    return Services().getMaxImageBufferSize ? Services().getMaxImageBufferSize() : 0;
}

bool IsColorCcdKind(const ModelIdentity& identity) {
    return Services().isColorCcdKind ? Services().isColorCcdKind(identity) : false;
}

bool IsColorCamera() {
    return IsColorCcdKind(GetModelIdentity());
}

void ReleaseProduct(CProduct* product) {
    if (!product)
        return;
    // The pointer is loaded once, so the value tested is the value called even if the hook changes
    // in between.
    if (auto release = g_releaseProduct.load())
        release(product);
    else if (Services().releaseProduct)
        Services().releaseProduct(product);
}

uint32_t ReadEncoderCount() {
    // Without a reader the count is 0, so time stamps then carry encoder 0.
    return Services().readEncoderCount ? Services().readEncoderCount() : 0;
}

void SetReflectanceColor(bool colour) {
    SetGlobalReflectanceColor(colour);
}
