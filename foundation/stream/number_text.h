#pragma once

#include <cstdint>

// 64-bit integer text conversions; the C library's 32-bit strtol and strtoul
// do not reach these values on every platform the records travel between.
// Status codes are the invalid-argument and out-of-range error numbers.
enum { NumberTextInvalid = 22, NumberTextRange = 34 };

// Text to integer: optional white space and sign, base 0 (prefix 0x or 0 picks
// 16 or 8), 16 (optional 0x) or any other base as given. On overflow the value
// is clamped and 34 returned; the end pointer, when asked for, is set after the
// last digit or to the start of the text when there was none.
int StrToInt64(const char* text, char** end, int base, std::int64_t* out);
int StrToUInt64(const char* text, char** end, int base, std::uint64_t* out);

// Digits of value in radix 2..36 (lower-case letters) into buffer of size
// bytes, with a leading minus when negative is set. 0, 22 for a bad radix, 34
// when the buffer is too small.
int UInt64ToStr(int radix, char* buffer, std::uint64_t value, int size, bool negative);
// Radix 10 writes a negative value as minus and magnitude; any other radix
// writes the 64 bits as an unsigned number.
int Int64ToStr(std::int64_t value, char* buffer, int size, int radix);
