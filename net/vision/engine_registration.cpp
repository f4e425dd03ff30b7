// What the vision engines register with the lower layers before start-up: the blob model sets of
// the global objects, and the background subtraction of the field-of-view balance. Registered
// during static initialisation: the program links every layer whole, and the global objects load
// in a later start-up step.
#include "imaging/calib_store/fov_balance.h"
#include "vision/blob/blob_model.h"
#include "vision/filters/subtract_filter.h"

namespace {

struct EngineRegistration {
    EngineRegistration() {
        RegisterBlobModelFactory();
        RegisterFOVBackgroundSubtractor(SubtractFovBackground);
    }
};
EngineRegistration g_engineRegistration;

} // namespace
