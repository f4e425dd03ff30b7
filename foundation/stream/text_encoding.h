#pragma once

#include <cstdint>

// Decodes base64 text (RFC 4648 alphabet, = fill) into out. Returns 0 and the
// decoded length, -1 for text that is not base64 (also the empty text and an
// incomplete last group), or the needed size (3 * length / 4) when outSize is
// smaller; outLength is set only on success.
int Base64Decode(const char* text, std::uint8_t* out, unsigned outSize, int* outLength);

// 0..15 for a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(int character);
