#pragma once
// What image acquisition needs of modules that start after it or live above it:
// the inspection run, the digital I/O and the camera model. Each is registered
// once at start-up; until then acquisition runs with no outputs wired. Products
// come from the product store unless a hook stands in for it (tests).

#include <cstdint>

class CImagingParams;
class CProduct;
class CCcdDriver;

struct AcquisitionHooks {
    // Products: references, imaging parameters (null product: the defaults),
    // missed-trigger pulse width, the inspection product and lookups (referenced).
    void (*retainProduct)(CProduct* product) = nullptr;
    void (*releaseProduct)(CProduct* product) = nullptr;
    void (*getProductImagingParams)(const CProduct* product, CImagingParams* out) = nullptr;
    uint16_t (*getMissedTriggerWidth)(const CProduct* product) = nullptr;
    CProduct* (*getInspectionProduct)() = nullptr;
    CProduct* (*findProductByHandle)(int handle) = nullptr; // referenced
    // Inspection run.
    void (*changePendingInspections)(int delta) = nullptr;
    void (*pulseTimeoutOutput)(uint16_t ms) = nullptr;
    bool (*isInspectionEnabled)() = nullptr;
    // Digital I/O: output functions by bit value, input-function flags.
    void (*setOutputFunctions)(uint64_t bits, bool on) = nullptr;
    uint64_t (*getInputFunctionFlags)() = nullptr;
    uint32_t (*readEncoderCount)() = nullptr;
    // Delayed triggers: queue a call of TriggerInspection(1) at a millisecond tick
    // (mode 1) or an encoder count (other modes); -1 when no event is left.
    int (*queueDelayedTrigger)(int mode, uint32_t due) = nullptr;
    // Camera model: image memory bounds in bytes.
    void (*getModelMemorySizes)(int32_t* minimum, int32_t* defaultSize, int32_t* maximum) = nullptr;
    // The spectral calibration: loaded once the pool is up, and told the pixel
    // count of every new pool.
    void (*loadSpectralCalibration)() = nullptr;
    void (*setSpectralPixelCount)(int pixels) = nullptr;
};

// Replaces every hook; call before the threads that acquire start.
void SetAcquisitionHooks(const AcquisitionHooks& hooks);
// For modules that set only their own hooks during start-up.
AcquisitionHooks& GetMutableAcquisitionHooks();
const AcquisitionHooks& GetAcquisitionHooks();

// The product store's hooks into acquisition, for its SetProductStoreHooks.
void RefreshAcquisitionProduct();
void FreeKeptImagesOfProductHook(CProduct* product);
void AbortAcquisitionHook();

// Wrappers that answer as without the module when its hook is missing.
void AcqRetainProduct(CProduct* product);
void AcqReleaseProduct(CProduct* product);
void AcqGetProductImagingParams(const CProduct* product, CImagingParams* out);
uint16_t AcqGetMissedTriggerWidth(const CProduct* product);
CProduct* AcqGetInspectionProduct();
CProduct* AcqFindProductByHandle(int handle);
void AcqChangePendingInspections(int delta);
void AcqPulseTimeoutOutput(uint16_t ms);
bool AcqIsInspectionEnabled();
void AcqSetOutputFunctions(uint64_t bits, bool on);
uint64_t AcqGetInputFunctionFlags();
void AcqGetModelMemorySizes(int32_t* minimum, int32_t* defaultSize, int32_t* maximum);
