#pragma once
// How the OCR tool drives the omni-font reader: its settings before every read, the
// per-position character sets, and which characters a learn request trains.

#include "ocr/ocr_params.h"
#include "ocr/omnifont/ofo_reader.h"

#include <cstdint>
#include <string>

// The threshold the tool hands the reader: its threshold type, the OCR threshold record's
// option and block-count bytes when the tool has one, and the level of a fixed type.
struct OcrReaderThreshold {
    int32_t type = 64;
    bool hasOcrParams = false;
    uint8_t option = 0;
    uint8_t blocks = 1;
    int32_t level = 0;
};

// A field string as ranges for SetCharacterConstraint: each character opens a range unless
// it follows the current high code by one, which extends it; pairs (low, high), at most the
// first 128 characters. "ABCXZ" gives "ACXXZZ".
std::string OcrFieldStringRanges(const char* field);

// The reader's max character count for the tool's value: 1..255 pass, anything else is 255.
int32_t OcrReaderMaxCharacterCount(int32_t count);

// Applies the tool's settings to the reader; the setters' results are not checked (a value
// the reader refuses keeps its previous one). Constraints are set only when apply is true.
void OcrOmniSetup(COfoReaderIntensityThresholding& reader, const COCROmniFontParams& omni,
                  const COCRFieldStrings& fields, const OcrReaderThreshold& threshold, bool applyConstraints);

// Trains the characters of a read that a learn request asks for with the learn string:
// the single box of a one-character read as the whole string, otherwise position by
// position those below the min score, read as the substitute, or all when every character
// is to be learnt; never a position whose learn character is the substitute.
int OcrLearnOmniCharacters(COfoReaderIntensityThresholding& reader, const uint8_t* image, int32_t stride,
                           const OfoCharResult* results, int32_t count, const COCROmniFontParams& omni);
