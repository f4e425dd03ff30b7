/*
 * Turns learned characters into fixed-size records and back, and 40 x 40 images into 50 words of
 * bits and back. The directions mirror each other: BitOf places a pixel for both packing and
 * unpacking, and the record functions use paired byte helpers, so the byte order does not depend
 * on the machine. The record functions copy the packed words as they are, so an image must be
 * packed before its record is written and unpacked after one is read. Features are not stored.
 */
#include "ocr/omnifont/ofo_records.h"

#include <cmath>
#include <cstring>

namespace {

// Position tables of the packed layout; -1 marks a pixel of the other parity.
// Even pixels lie in 5 x 4 blocks of 8 rows by 10 columns, odd pixels in 4 x 5 blocks of
// 10 rows by 8 columns; S/B give word and bit of an even pixel, W/T those of an odd one.
constexpr int8_t kS[8][10] = {{0, -1, 0, -1, 0, -1, 0, -1, 0, -1}, {-1, 0, -1, 1, -1, 0, -1, 0, -1, 1},
                              {1, -1, 1, -1, 1, -1, 1, -1, 1, -1}, {-1, 1, -1, 2, -1, 2, -1, 2, -1, 2},
                              {2, -1, 2, -1, 2, -1, 2, -1, 3, -1}, {-1, 3, -1, 3, -1, 3, -1, 3, -1, 3},
                              {3, -1, 3, -1, 4, -1, 4, -1, 4, -1}, {-1, 4, -1, 4, -1, 4, -1, 4, -1, 4}};
constexpr int8_t kB[8][10] = {{0, -1, 2, -1, 3, -1, 5, -1, 7, -1}, {-1, 1, -1, 3, -1, 4, -1, 6, -1, 7},
                              {0, -1, 2, -1, 4, -1, 5, -1, 6, -1}, {-1, 1, -1, 2, -1, 4, -1, 6, -1, 7},
                              {0, -1, 1, -1, 3, -1, 5, -1, 6, -1}, {-1, 1, -1, 3, -1, 4, -1, 5, -1, 7},
                              {0, -1, 2, -1, 2, -1, 4, -1, 6, -1}, {-1, 0, -1, 1, -1, 3, -1, 5, -1, 7}};
constexpr int8_t kT[10][8] = {{-1, 0, -1, 0, -1, 0, -1, 0}, {1, -1, 1, -1, 0, -1, 1, -1},
                              {-1, 2, -1, 1, -1, 1, -1, 2}, {2, -1, 3, -1, 2, -1, 3, -1},
                              {-1, 3, -1, 2, -1, 3, -1, 4}, {4, -1, 4, -1, 3, -1, 4, -1},
                              {-1, 5, -1, 4, -1, 5, -1, 5}, {6, -1, 5, -1, 5, -1, 6, -1},
                              {-1, 6, -1, 6, -1, 6, -1, 7}, {7, -1, 7, -1, 7, -1, 7, -1}};
constexpr int8_t kW[10][8] = {{-1, 0, -1, 1, -1, 3, -1, 4}, {0, -1, 1, -1, 2, -1, 4, -1},
                              {-1, 1, -1, 2, -1, 3, -1, 4}, {0, -1, 1, -1, 3, -1, 4, -1},
                              {-1, 0, -1, 2, -1, 3, -1, 4}, {0, -1, 1, -1, 2, -1, 3, -1},
                              {-1, 0, -1, 2, -1, 3, -1, 4}, {0, -1, 1, -1, 2, -1, 4, -1},
                              {-1, 1, -1, 2, -1, 3, -1, 4}, {0, -1, 1, -1, 2, -1, 3, -1}};

// Gives each of the 1600 pixels its own bit of the 50 words. Pixels with an even sum of row and
// column use words 0 to 24, the others words 25 to 49. The remainders by 8 and 10 keep the parity
// of row and column, so no lookup meets a -1 entry.
void BitOf(int row, int column, int& word, int& bit) {
    if (((row + column) & 1) == 0) {
        const int j = row % 8, n = column % 10;
        word = 24 - 5 * (row / 8) - kS[j][n];
        bit = 8 * (column / 10) + kB[j][n];
    } else {
        const int j = row % 10, n = column % 8;
        word = 25 + 5 * (column / 8) + kW[j][n];
        bit = 31 - 8 * (row / 10) - kT[j][n];
    }
}

void PutU32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* at) {
    // The casts come before the shifts because a byte would otherwise be promoted to int, and a
    // value of 128 or more shifted by 24 would reach the sign bit.
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}
void PutFloat(uint8_t* at, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    PutU32(at, v);
}
float GetFloat(const uint8_t* at) {
    const uint32_t v = GetU32(at);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

} // namespace

void PackNormalisedImage(uint8_t* image, uint32_t* packed, bool pack) {
    if (pack)
        std::memset(packed, 0, kOfoPackedWords * sizeof(uint32_t));
    for (int row = 0; row < kOfoNormalisedSize; ++row) {
        for (int column = 0; column < kOfoNormalisedSize; ++column) {
            int word, bit;
            BitOf(row, column, word, bit);
            uint8_t& pixel = image[row * kOfoNormalisedSize + column];
            if (pack) {
                if (pixel)
                    packed[word] |= 1u << bit;
            } else {
                pixel = (packed[word] >> bit) & 1u ? 255 : 0;
            }
        }
    }
}

void WriteLearnedRecord(const OfoLearnedCharacter& c, uint8_t* record) {
    std::memset(record, 0, kOfoRecordBytes);
    record[0] = uint8_t(c.label[0]);
    PutU32(record + 4, c.labelLength > 1 ? 1u : 0u);
    PutFloat(record + 8, float(c.height));
    PutFloat(record + 12, float(c.width));
    PutU32(record + 16, uint32_t(c.reference ? kOfoFlagsReference : kOfoFlagsPlain));
    // Clamping to 0..59 keeps the copy within bytes 20 to 78, so byte 79 remains the terminator.
    const int length =
        c.labelLength < 0 ? 0 : (c.labelLength > kOfoMaxLabelLength ? kOfoMaxLabelLength : c.labelLength);
    std::memcpy(record + 20, c.label, size_t(length)); // the NUL after it is already there
    for (int i = 0; i < kOfoPackedWords; ++i)
        PutU32(record + 144 + 4 * i, c.packed[i]);
}

// On false the character is untouched, because the sizes are checked before the first member is
// written. Link and features are not set here in either case.
bool ReadLearnedRecord(const uint8_t* record, OfoLearnedCharacter& c) {
    const float height = GetFloat(record + 8), width = GetFloat(record + 12);
    // Sizes come from uploaded files: a NaN or huge float would make the conversion undefined.
    if (!(height >= 0.0f && height < 65536.0f && width >= 0.0f && width < 65536.0f))
        return false;
    c.height = int32_t(height);
    c.width = int32_t(width);
    // Bit 8 is the only difference between the two flag values: 0x8103 gives 1 and 0x8003 gives 0.
    c.reference = (GetU32(record + 16) >> 8) & 1u;
    std::memset(c.label, 0, sizeof c.label);
    // A one-character label is taken from byte 0 and the label field is ignored. A longer one is
    // copied up to 59 bytes, and the cleared last byte keeps it terminated even when the field has
    // no NUL.
    if (GetU32(record + 4) == 0) {
        c.label[0] = char(record[0]);
        c.labelLength = record[0] ? 1 : 0;
    } else {
        std::memcpy(c.label, record + 20, kOfoMaxLabelLength);
        c.labelLength = int32_t(strnlen(c.label, kOfoMaxLabelLength));
    }
    for (int i = 0; i < kOfoPackedWords; ++i)
        c.packed[i] = GetU32(record + 144 + 4 * i);
    return true;
}
