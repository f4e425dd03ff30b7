#pragma once
// Check-character functions of printed identifiers (wafer and lot numbers). Each takes the read
// characters with their symbol-set masks and answers 0 when the identifier's check holds; any
// other value (a residue, 1, or -1 for a wrong length or a character outside the alphabet) fails.

#include <cstdint>

struct OcrCheckPair {
    int32_t character;
    int32_t symbolSet;
};

using OcrChecksumFunction = int (*)(int32_t count, const OcrCheckPair* pairs);

// The built-in function of an identifier (1, 2, 3, 4, 5, 426, 2583, 26436), null for any other.
OcrChecksumFunction OcrBuiltInChecksum(int32_t identifier);

// The string checks the built-ins run after copying the characters (at most 150).
int32_t OcrMod59Residue(const char* text);
int OcrChecksumOnString(int32_t identifier, const char* text);
