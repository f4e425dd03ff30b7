// The firmware's version record and the version text built from it.
#pragma once

#include <cstdint>

#include "foundation/base/zor_string.h"

class CVersionInfo {
public:
    enum : uint8_t { KindRelease = 0, KindBeta = 1, KindAlpha = 2, KindPatch = 3 };

    void Set(const char* productName, uint8_t releaseKind, uint8_t major, uint8_t minor, uint8_t sub,
             uint16_t kindNumber, uint32_t buildStamp);
    void SetAlphaText(const char* text);
    // Kept only on a patch record; other kinds have nowhere to show it.
    void SetPatchText(const char* text);

    uint8_t releaseKind = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t sub = 0;
    uint16_t kindNumber = 0; // beta, alpha or patch number
    uint32_t buildStamp = 0; // BCD date DDMMYYYY, shown as eight hex digits
    CZORString productName;
    CZORString alphaText;
    CZORString patchText;
};

// The process-wide record, built on first call.
CVersionInfo& GetVersionInfo();

// Fills the record from the model code of the selected camera model; called once at start-up.
void InitVersionInfo();

// Writes the version text, cut to length (terminator included); nothing for a null buffer or
// a length below 1.
void FormatVersionString(char* buffer, int length);
void GetVersionString(char* buffer, int length);
