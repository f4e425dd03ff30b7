#pragma once
// The omni-font reader's records: the 104-byte character result, the learned character, and
// the 344-byte learned-character record that exports, imports and omni-font files share.
//
// Learned-character record (little-endian):
//   0       first character of the label        1-3    zero
//   4-7     int32 1 when the label has more than one character, else 0
//   8-11    float32 box height                   12-15  float32 box width
//   16-19   int32 flags 0x8003, 0x8103 for a reference character
//   20-79   label, NUL-terminated                80-143 zero
//   144-343 packed 40 x 40 normalised image, 50 uint32 words
// An export buffer is an int32 byte count (records x 344) followed by the records.

#include "ocr/omnifont/ofo_list.h"

#include <cstddef>
#include <cstdint>

inline constexpr int kOfoLabelBytes = 60;
inline constexpr int kOfoMaxLabelLength = kOfoLabelBytes - 1;
inline constexpr int kOfoFeatureCount = 200;
inline constexpr int kOfoPackedWords = 50;
inline constexpr int kOfoNormalisedSize = 40;
inline constexpr int kOfoNormalisedBytes = kOfoNormalisedSize * kOfoNormalisedSize;
inline constexpr int kOfoRecordBytes = 344;
inline constexpr int kOfoMaxPositions = 255;

inline constexpr int32_t kOfoFlagsPlain = 0x8003;
inline constexpr int32_t kOfoFlagsReference = 0x8103;

// One character of a read, one per position; also the input of training.
struct OfoCharResult {
    int32_t labelLength;
    char label[kOfoLabelBytes];
    uint8_t reference;
    uint8_t pad[3];
    int32_t left, top, right, bottom; // relative to the region read; right and bottom exclusive
    int32_t score;                    // 0 to 1000
    int32_t referenceScore;
    int32_t index; // matched learned character, or -1
    int32_t low, high;
};
static_assert(sizeof(OfoCharResult) == 104);
static_assert(offsetof(OfoCharResult, reference) == 64 && offsetof(OfoCharResult, left) == 68);

struct OfoLearnedCharacter {
    OfoLink link;
    int32_t labelLength;
    int32_t height;
    int32_t width;
    char label[kOfoLabelBytes];
    uint32_t packed[kOfoPackedWords];
    uint8_t reference;
    int32_t features[kOfoFeatureCount];
};

// Packs (pack true) the 40 x 40 image (255 ink) into the 50 words, or unpacks them into it.
void PackNormalisedImage(uint8_t* image, uint32_t* packed, bool pack);

// Writes one record for the learned character.
void WriteLearnedRecord(const OfoLearnedCharacter& character, uint8_t* record);

// Reads one record into the character's label, size, flag and packed image; false when the
// sizes are not finite values in 0..65535.
bool ReadLearnedRecord(const uint8_t* record, OfoLearnedCharacter& character);
