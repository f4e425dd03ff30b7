// Which camera the firmware runs on: written by the camera-model selection,
// read everywhere else to pick drivers, defaults and features.
#pragma once

#include <cstdint>

struct ModelIdentity {
    // Model-family bits of the model code; the low bits number models within a family.
    enum : int32_t {
        FamilySpecialised = 0x200,
        FamilyEdition = 0x400,
        FamilyQuenlor = 0x800,
        FamilyUnassigned = 0x1000,
    };

    int32_t imagerType = -1; // -1 until a model is selected
    int32_t modelCode = -1;  // -1 until a model is selected
};

// The one process-wide record; created on first use (start-up touches it before other threads run).
ModelIdentity& GetModelIdentity();
