/*
 * Chooses the product name, version numbers and build stamp from the model code, then formats them
 * as text. InitVersionInfo writes the shared record and the formatting functions only read it. It
 * must therefore run after the model is selected and before the text is requested.
 */
#include "foundation/version/version_info.h"

#include <cstdio>

#include "foundation/version/model_identity.h"

void CVersionInfo::Set(const char* name, uint8_t kind, uint8_t majorVersion, uint8_t minorVersion,
                       uint8_t subVersion, uint16_t number, uint32_t stamp) {
    productName = name;
    releaseKind = kind;
    major = majorVersion;
    minor = minorVersion;
    sub = subVersion;
    kindNumber = number;
    buildStamp = stamp;
}

void CVersionInfo::SetAlphaText(const char* text) {
    alphaText = text;
}

void CVersionInfo::SetPatchText(const char* text) {
    // Tests the kind already stored, so Set has to come before this call.
    if (releaseKind == KindPatch)
        patchText = text;
}

CVersionInfo& GetVersionInfo() {
    static CVersionInfo info;
    return info;
}

void InitVersionInfo() {
    CVersionInfo& info = GetVersionInfo();
    const int32_t model = GetModelIdentity().modelCode;
    // An unselected model is -1, which has every bit set; without the sign check it would pass the
    // family test.
    if (model >= 0 && (model & ModelIdentity::FamilyEdition)) {
        info.Set("KELMIRA Lornabrisk Version", CVersionInfo::KindAlpha, 1, 5, 0, 1, 0x27062007);
        info.SetAlphaText("Test Lornabrisk on morvantis");
    } else if (model == 512 || model == 516) {
        // 512 is 0x200, the FamilySpecialised bit alone, and 516 is 0x204; a sibling such as 513
        // takes the last branch.
        info.Set("FFD Corvane", CVersionInfo::KindRelease, 1, 4, 0, 0, 0x16032007);
        info.SetAlphaText("Japanese UI Test");
        info.SetPatchText("Test Patch");
    } else {
        info.Set("Morvantis Version", CVersionInfo::KindRelease, 1, 5, 1, 0, 0x27062008);
        info.SetAlphaText("Nightly Build - 30102007");
        info.SetPatchText("Digital Relearn");
    }
}

void FormatVersionString(char* buffer, int length) {
    // A negative length would turn into a huge size_t below.
    if (!buffer || length <= 0)
        return;
    const CVersionInfo& info = GetVersionInfo();
    const char* name = info.productName;
    const size_t size = static_cast<size_t>(length);
    switch (info.releaseKind) {
    case CVersionInfo::KindAlpha:
        // The cast is needed because variadic arguments are not converted to the pointer %s
        // expects.
        std::snprintf(buffer, size, "%s %d.%d.%d (ALPHA %d - %s)", name, info.major, info.minor, info.sub,
                      info.kindNumber, static_cast<const char*>(info.alphaText));
        break;
    case CVersionInfo::KindPatch:
        std::snprintf(buffer, size, "%s %d.%d.%d (PATCH %d - %s)", name, info.major, info.minor, info.sub,
                      info.kindNumber, static_cast<const char*>(info.patchText));
        break;
    case CVersionInfo::KindBeta:
        std::snprintf(buffer, size, "%s %d.%d.%d (BETA %d) (Build %08x)", name, info.major, info.minor,
                      info.sub, info.kindNumber, static_cast<unsigned>(info.buildStamp));
        break;
    default:
        // Also takes any kind outside the enum; 1.5.1 with stamp 0x27062008 ends in "1.5.1 (Build
        // 27062008)".
        std::snprintf(buffer, size, "%s %d.%d.%d (Build %08x)", name, info.major, info.minor, info.sub,
                      static_cast<unsigned>(info.buildStamp));
        break;
    }
}

void GetVersionString(char* buffer, int length) {
    FormatVersionString(buffer, length);
}
