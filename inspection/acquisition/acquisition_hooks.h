#pragma once
// What image acquisition needs of modules that start after it or live above it:
// the product store, the inspection run, the digital I/O and the camera model.
// Each is registered once at start-up; until then acquisition runs as with no
// product loaded and no outputs wired.

#include <cstdint>

class CImagingParams;
class CProduct;
class CCcdDriver;

struct AcquisitionHooks {
    // Products: references, imaging parameters (null product: the defaults),
    // missed-trigger pulse width, the inspection product (referenced), and the
    // fitting of the default parameters to a started driver.
    void (*retainProduct)(CProduct* product) = nullptr;
    void (*releaseProduct)(CProduct* product) = nullptr;
    void (*getProductImagingParams)(const CProduct* product, CImagingParams* out) = nullptr;
    uint16_t (*getMissedTriggerWidth)(const CProduct* product) = nullptr;
    CProduct* (*getInspectionProduct)() = nullptr;
    CProduct* (*findProductByHandle)(int handle) = nullptr; // referenced
    void (*fitDefaultParams)(CCcdDriver* driver) = nullptr;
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
    // Camera model: image memory bounds in bytes, and the imager type.
    void (*getModelMemorySizes)(int32_t* minimum, int32_t* defaultSize, int32_t* maximum) = nullptr;
};

// Replaces every hook; call before the threads that acquire start.
void SetAcquisitionHooks(const AcquisitionHooks& hooks);
// For modules that set only their own hooks during start-up.
AcquisitionHooks& GetMutableAcquisitionHooks();
const AcquisitionHooks& GetAcquisitionHooks();

// Wrappers that answer as without the module when its hook is missing.
void AcqRetainProduct(CProduct* product);
void AcqReleaseProduct(CProduct* product);
void AcqGetProductImagingParams(const CProduct* product, CImagingParams* out);
uint16_t AcqGetMissedTriggerWidth(const CProduct* product);
CProduct* AcqGetInspectionProduct();
void AcqChangePendingInspections(int delta);
void AcqPulseTimeoutOutput(uint16_t ms);
bool AcqIsInspectionEnabled();
void AcqSetOutputFunctions(uint64_t bits, bool on);
uint64_t AcqGetInputFunctionFlags();
void AcqGetModelMemorySizes(int32_t* minimum, int32_t* defaultSize, int32_t* maximum);
