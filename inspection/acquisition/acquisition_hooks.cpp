/*
 * Keeps one process-wide table of function pointers through which acquisition reaches products,
 * the inspection run, digital I/O and the camera model. Modules fill it at start-up, either whole
 * or member by member, and the Acq wrappers look up their pointer again on each call, so a hook
 * set later takes effect at once. With a hook missing, product calls fall through to the product
 * store, output calls do nothing, and queries answer false, zero or a fixed default. The table has
 * no lock of its own, which is why it has to be filled before the acquiring threads start.
 */
#include "inspection/acquisition/acquisition_hooks.h"
#include "foundation/hooks/program_links.h"

#include "imaging/image/image_services.h"
#include "imaging/image/imaging_params.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"

namespace {

AcquisitionHooks& Hooks() {
    // Built on the first call, so code that runs during another file's static initialization
    // already finds a constructed table.
    static AcquisitionHooks hooks;
    return hooks;
}

} // namespace

void SetAcquisitionHooks(const AcquisitionHooks& hooks) {
    // Copies the whole struct: a member left null in the argument also clears a hook set earlier
    // through GetMutableAcquisitionHooks().
    Hooks() = hooks;
}

// findProductByHandle may stay empty: the product store's own lookup serves then.
static_assert(sizeof(AcquisitionHooks) == 16 * sizeof(void*), "a new hook: declare it below");
// These fifteen links plus the optional findProductByHandle make up the sixteen pointers asserted
// above; a new member stops the build until the count is changed.
PROGRAM_LINK("AcquisitionHooks.retainProduct", Hooks().retainProduct);
PROGRAM_LINK("AcquisitionHooks.releaseProduct", Hooks().releaseProduct);
PROGRAM_LINK("AcquisitionHooks.getProductImagingParams", Hooks().getProductImagingParams);
PROGRAM_LINK("AcquisitionHooks.getMissedTriggerWidth", Hooks().getMissedTriggerWidth);
PROGRAM_LINK("AcquisitionHooks.getInspectionProduct", Hooks().getInspectionProduct);
PROGRAM_LINK("AcquisitionHooks.changePendingInspections", Hooks().changePendingInspections);
PROGRAM_LINK("AcquisitionHooks.pulseTimeoutOutput", Hooks().pulseTimeoutOutput);
PROGRAM_LINK("AcquisitionHooks.isInspectionEnabled", Hooks().isInspectionEnabled);
PROGRAM_LINK("AcquisitionHooks.setOutputFunctions", Hooks().setOutputFunctions);
PROGRAM_LINK("AcquisitionHooks.getInputFunctionFlags", Hooks().getInputFunctionFlags);
PROGRAM_LINK("AcquisitionHooks.readEncoderCount", Hooks().readEncoderCount);
PROGRAM_LINK("AcquisitionHooks.queueDelayedTrigger", Hooks().queueDelayedTrigger);
PROGRAM_LINK("AcquisitionHooks.getModelMemorySizes", Hooks().getModelMemorySizes);
PROGRAM_LINK("AcquisitionHooks.loadSpectralCalibration", Hooks().loadSpectralCalibration);
PROGRAM_LINK("AcquisitionHooks.setSpectralPixelCount", Hooks().setSpectralPixelCount);

AcquisitionHooks& GetMutableAcquisitionHooks() {
    return Hooks();
}

const AcquisitionHooks& GetAcquisitionHooks() {
    return Hooks();
}

void AcqRetainProduct(CProduct* product) {
    if (!product)
        return;
    if (Hooks().retainProduct)
        Hooks().retainProduct(product);
    else
        RetainProduct(product);
}

void AcqReleaseProduct(CProduct* product) {
    // The releaseProduct hook is not consulted here; ServiceReleaseProduct in ccd_driver.cpp does
    // that, as the release service registered for the image classes.
    ReleaseProduct(product);
}

void AcqGetProductImagingParams(const CProduct* product, CImagingParams* out) {
    if (Hooks().getProductImagingParams)
        Hooks().getProductImagingParams(product, out);
    else
        GetProductImagingParams(product, *out);
}

uint16_t AcqGetMissedTriggerWidth(const CProduct* product) {
    // Answered before the hook is tried, so a getMissedTriggerWidth hook never sees a null
    // product.
    if (!product)
        return 10;
    if (Hooks().getMissedTriggerWidth)
        return Hooks().getMissedTriggerWidth(product);
    // The missed trigger is signalled on the time-out output with its pulse width.
    return static_cast<uint16_t>(product->m_output.timeoutPulse);
}

CProduct* AcqGetInspectionProduct() {
    return Hooks().getInspectionProduct ? Hooks().getInspectionProduct() : GetInspectionProduct();
}

CProduct* AcqFindProductByHandle(int handle) {
    return Hooks().findProductByHandle ? Hooks().findProductByHandle(handle) : FindProductByHandle(handle);
}

void RefreshAcquisitionProduct() {
    CProduct* product = AcqGetInspectionProduct();
    // Two references are given back: the one SetAcquisitionProduct returns for the previously
    // loaded product, and below it the one that came with the lookup. Dropping either release
    // would leak a product reference on each refresh.
    AcqReleaseProduct(SetAcquisitionProduct(product));
    AcqReleaseProduct(product);
}

void FreeKeptImagesOfProductHook(CProduct* product) {
    FreeKeptImagesOfProduct(product);
}

void AbortAcquisitionHook() {
    AbortAcquisition();
}

void AcqChangePendingInspections(int delta) {
    if (Hooks().changePendingInspections)
        Hooks().changePendingInspections(delta);
}

void AcqPulseTimeoutOutput(uint16_t ms) {
    if (Hooks().pulseTimeoutOutput)
        Hooks().pulseTimeoutOutput(ms);
}

bool AcqIsInspectionEnabled() {
    // Without an inspection run registered, inspection counts as disabled.
    return Hooks().isInspectionEnabled && Hooks().isInspectionEnabled();
}

void AcqSetOutputFunctions(uint64_t bits, bool on) {
    if (Hooks().setOutputFunctions)
        Hooks().setOutputFunctions(bits, on);
}

uint64_t AcqGetInputFunctionFlags() {
    return Hooks().getInputFunctionFlags ? Hooks().getInputFunctionFlags() : 0;
}

void AcqGetModelMemorySizes(int32_t* minimum, int32_t* defaultSize, int32_t* maximum) {
    if (Hooks().getModelMemorySizes) {
        Hooks().getModelMemorySizes(minimum, defaultSize, maximum);
        return;
    }
    // Enough for a full pool of VGA grey images when no model says otherwise.
    *minimum = 16 << 20;
    *defaultSize = 32 << 20;
    *maximum = 64 << 20;
}
