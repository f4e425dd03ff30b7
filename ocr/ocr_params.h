#pragma once
// The OCR tool's parameter records: fixed-font and omni-font settings (tag 6), the field
// strings (tag 7) and the pass/fail expectations (tag 9). Each record's Read takes exactly
// what its Write puts out and changes nothing unless the whole record was read.

#include "foundation/base/zor_string.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;

inline constexpr int kOcrFieldCount = 50;
inline constexpr int kOcrMaxMatchLength = 49;
// Longest quoted text the records read back (the match string and field strings are short;
// the field string and learn string get room to spare).
inline constexpr int kOcrMaxTextRead = 1024;

struct COCRFixedFontParams {
    float XScale = 1.0f;
    float YScale = 1.0f;
    char CalibrationChar = 'A';
    uint8_t ImageCondition = 1;
    uint8_t ChecksumType = 0;
    uint8_t ContrastType = 0;
    int8_t MinCharacterScore = 70;
    int32_t lPP2 = -2, lPP4 = 2, lPP3 = -2, lPP5 = 4;
    float fPP5 = 0.0f, fPP0 = 0.05f, fPP1 = 0.09f, fPP2 = 0.09f, fPP3 = 0.09f, fPP4 = 0.85f;
    uint32_t calibrationFlags = 7; // bit 0 TrainCondition, bit 1 TrainContrast
    CZORString fieldingLayout;

    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream) const;
};

struct COCROmniFontParams {
    uint8_t polarity = 0;
    uint8_t maxCharacterGap = 1;
    uint8_t maxVerticalGap = 0;
    bool useAspectTolerance = true;
    uint8_t featureMode = 0;
    int32_t minCharacterScore = 700; // stored in percent, kept in tenths
    uint32_t minCharacterMass = 10;
    uint32_t minStrokeSize = 0;
    bool useMaxCharacterWidth = false;
    int32_t maxCharacterWidth = 100;
    int32_t minCharacterWidth = -3;
    bool useMaxCharacterHeight = false;
    int32_t maxCharacterHeight = 200;
    int32_t minCharacterHeight = -8;
    bool dropTallBoxes = false;
    bool dropShortBoxes = false;
    bool useMinCharacterSpacing = false;
    uint32_t minCharacterSpacing = 1;
    uint8_t substituteCharacter = '?';
    uint16_t aspectTolerance = 120; // 100 plus the percent
    uint16_t sizeTolerance = 50;
    bool useMinStrokeWidth = false;
    uint16_t minStrokeWidth = 1;
    uint8_t scanMode = 0;
    uint8_t minScanScore = 90;
    uint8_t scanMargin = 3;
    int32_t maxCharacterCount = -1;
    uint8_t gapWeight = 0;
    uint8_t pitchWeight = 0;
    uint8_t widthWeight = 0;
    int32_t learnEveryCharacter = 0;
    int8_t learnInputBit = -1;
    bool clearFontBeforeLearning = false;
    CZORString learnString;

    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream) const;
};

struct COCRReaderParams {
    int16_t MinContrast = 1000; // 1/100 percent
    int16_t Score = -1;
    int16_t NumChar = -1;
    int8_t NoSub = 1;
    int8_t EnableString = 0;
    int8_t MatchStringDigitalRelearnBit = -1;
    CZORString MatchString;

    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream) const;
};

struct COCRFieldStrings {
    bool AutoFielding = false;
    CZORString FieldStrings[kOcrFieldCount];

    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream) const;
};

// The match string and, while auto-fielding, the field strings that follow it; false for a
// null text or one longer than 49 characters, nothing changed.
bool SetOcrMatchString(COCRReaderParams& reader, COCRFieldStrings& fields, const char* text);
