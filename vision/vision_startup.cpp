// Composition of the vision engines into the program: what they register with the lower layers
// before the start-up task runs.
#include "vision/blob/blob_model.h"

namespace {

struct VisionRegistration {
    // Blob model sets must be creatable before the global objects load at start-up.
    VisionRegistration() { RegisterBlobModelFactory(); }
} const registration;

} // namespace
