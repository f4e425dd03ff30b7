// What the vision engines register with the lower layers before start-up: the blob and colour
// model sets and the colour data and spectrum lists of the global objects, the background
// subtraction and the spectral column gains of the field-of-view balance, and the spectral
// calibration's loading and width for acquisition. Registered during static initialisation: the
// program links every layer whole, and the global objects and the image pool come up in later
// start-up steps.
#include "imaging/calib_store/fov_balance.h"
#include "imaging/globalobj/global_object_store.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "vision/blob/blob_model.h"
#include "vision/color/color_lists.h"
#include "vision/filters/subtract_filter.h"
#include "vision/spectral/spectral_calibration.h"
#include "vision/spectral/spectro_data.h"

namespace {

// The global object store's colour data and spectrum lists; they live as long as the program.
CLinkListMgr<CColorData>& ColorDataList() {
    static CLinkListMgr<CColorData> list;
    return list;
}
CLinkListMgr<CSpectroData>& SpectrumList() {
    static CLinkListMgr<CSpectroData> list;
    return list;
}

struct EngineRegistration {
    EngineRegistration() {
        RegisterBlobModelFactory();
        RegisterColorModelFactory();
        SetGlobalObjectLists(&ColorDataList(), &SpectrumList());
        RegisterFOVBackgroundSubtractor(SubtractFovBackground);
        RegisterFOVSpectralGainReader(SpectralColumnGain);
        GetMutableAcquisitionHooks().loadSpectralCalibration = LoadSpectralCalibration;
        GetMutableAcquisitionHooks().setSpectralPixelCount = ResizeSpectralCalibration;
    }
};
EngineRegistration g_engineRegistration;

} // namespace
