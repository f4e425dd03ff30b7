/*
 * Encodes and decodes typed values for streams as hex digits, decimal text or binary, on top of
 * the device calls ReadBlock and Write. On input, the mode picks a reader, which takes bytes
 * through Read or ReadByte; these empty the unget buffer before they touch the device, so a byte
 * given back is the next one read. On output, a value is laid out in a local buffer and passed on
 * in a single Write. Both halves must use the same mode, byte order and value width, because
 * nothing in the data tells them apart.
 */
#include "foundation/stream/zor_stream.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "foundation/base/zor_string.h"
#include "foundation/stream/number_text.h"
#include "foundation/stream/text_encoding.h"

namespace {

constexpr int kTokenBuffer = 32;
constexpr int kTokenSize = 30; // at most 29 bytes per token
constexpr int kMaxHexBytes = 8;
constexpr int kMaxBinaryBytes = 16;
constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal text readers convert as a 32-bit C library would: out-of-range
// values clamp at the 32-bit limits instead of wrapping through a 64-bit long.
std::int32_t TextToInt32(const char* text) {
    // strtoll stops at the first character that cannot continue an integer, so the token 12.7
    // gives 12, 1e3 gives 1 and an empty token gives 0.
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

std::uint32_t TextToUInt32(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    // The sign is taken off here so that the range check sees the bare magnitude. A digit must
    // follow, since strtoull would itself skip blanks and accept another sign.
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    if (!IsDigit(*text))
        return 0;
    // strtoull sets errno only on overflow and never clears it, so an old ERANGE would look like
    // one from this call.
    errno = 0;
    unsigned long long magnitude = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return UINT32_MAX;
    std::uint32_t v = static_cast<std::uint32_t>(magnitude);
    // A negative number wraps modulo 2^32: -1 gives 4294967295. A magnitude above the limit has
    // already been clamped, whatever its sign.
    return negative ? 0u - v : v;
}

// The value's bytes from the most significant to the least (memory is little endian).
template <typename T> void ToBigEndian(T value, unsigned char* out) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[i] = raw[sizeof(T) - 1 - i];
}

} // namespace

// ---------------------------------------------------------------- input: raw

void CZorIStream::GiveBack(const char* bytes, int n) {
    // PutBack places a byte at the front, so the last byte goes first: giving back e, + and x
    // makes the next reads return e, + and x.
    for (int i = n - 1; i >= 0; --i)
        m_unget.PutBack(bytes[i]);
}

int CZorIStream::Read(void* buffer, int n) {
    if (n <= 0) {
        m_lastCount = 0;
        return 0;
    }
    char* out = static_cast<char*>(buffer);
    int fromBuffer = m_unget.Read(out, n);
    if (fromBuffer == n) {
        m_lastCount = n;
        return 0;
    }
    // ReadBlock must leave its own count in m_lastCount, because the bytes from the unget buffer
    // are added to it afterwards. With 3 bytes held and 5 of the remaining 7 delivered, the count
    // becomes 8.
    int result = ReadBlock(out + fromBuffer, n - fromBuffer);
    m_lastCount += fromBuffer;
    return result;
}

int CZorIStream::ReadByte(char* c) {
    if (m_unget.Get(c)) {
        m_lastCount = 1;
        return 0;
    }
    // The count comes from ReadBlock here. Callers test both the result and a count of 1 before
    // they use the byte.
    return ReadBlock(c, 1);
}

int CZorIStream::Peek(char* c) {
    if (m_unget.Front(c)) {
        m_lastCount = 0;
        return 0;
    }
    int result = ReadBlock(c, 1);
    if (result != 0 || m_lastCount != 1) {
        m_lastCount = 0;
        return result != 0 ? result : 1;
    }
    // The byte has left the device, so it is kept in the unget buffer for the next read. The count
    // is reset to 0 because the caller has consumed nothing.
    m_unget.PutBack(*c);
    m_lastCount = 0;
    return 0;
}

int CZorIStream::ReadHexDigit() {
    char c;
    // A failed read gives 0, the same as the digit 0, while a byte that is not a hex digit gives
    // -1 and stays consumed.
    if (ReadByte(&c) != 0 || m_lastCount != 1)
        return 0;
    return HexDigitValue(static_cast<unsigned char>(c));
}

int CZorIStream::ReadUntil(char* buffer, int size, const char* delimiters) {
    if (size <= 0)
        return 0;
    int stored = 0;
    // One place is kept for the terminator. When the buffer fills first, the loop stops without
    // reading on, so a delimiter that comes next is still in the stream. The count covers stored
    // bytes only, not the delimiter.
    while (stored < size - 1) {
        char c;
        if (ReadByte(&c) != 0 || m_lastCount != 1)
            break;
        if (c == '\0' || (delimiters && std::strchr(delimiters, c)))
            break;
        buffer[stored++] = c;
    }
    buffer[stored] = '\0';
    m_lastCount = stored;
    return 0;
}

int CZorIStream::ReadUntilChar(char* buffer, int size, char delimiter) {
    if (size <= 0)
        return 0;
    int stored = 0;
    while (stored < size - 1) {
        char c;
        if (ReadByte(&c) != 0 || m_lastCount != 1)
            break;
        // NUL ends the text only if it is the delimiter. Otherwise it is stored like any byte, and
        // m_lastCount rather than strlen gives the length.
        if (c == delimiter)
            break;
        buffer[stored++] = c;
    }
    buffer[stored] = '\0';
    m_lastCount = stored;
    return 0;
}

// Collects one number with a small state machine: blanks, sign or digits, fraction, exponent.
// stored counts the characters in the token; taken counts every byte read, skipped white space and
// the ending byte included, and is what limits the loop and becomes m_lastCount. In " 12 " the
// first blank is skipped, 1 and 2 are stored and the last blank ends the token, so stored is 2 and
// taken is 4.
int CZorIStream::ReadNumberToken(char* buffer, int size) {
    if (size <= 0)
        return ErrBadArgument;
    enum { Before, Integer, Fraction, ExponentStart, Exponent } state = Before;
    int stored = 0;
    int taken = 0;
    int result = 0;
    char exponentLetter = 0;
    char exponentSign = 0;
    bool exponentDigit = false;
    while (taken < size - 1) {
        char c;
        result = ReadByte(&c);
        if (result != 0 || m_lastCount != 1) {
            // A read that brought no byte without an error becomes 1. A number that runs up to the
            // end of the input therefore returns nonzero, yet its digits are in the buffer,
            // terminated.
            if (result == 0)
                result = 1;
            break;
        }
        ++taken;
        bool stores = false;
        switch (state) {
        case Before:
            if (std::isspace(static_cast<unsigned char>(c))) {
                // This continues the while loop, not the switch: white space is dropped but still
                // uses up the size limit.
                continue;
            } else if (IsDigit(c) || c == '+' || c == '-') {
                stores = true;
                state = Integer;
            } else if (c == '.') {
                stores = true;
                state = Fraction;
            }
            break;
        case Integer:
        case Fraction:
            if (IsDigit(c)) {
                stores = true;
            } else if (c == '.' && state == Integer) {
                stores = true;
                state = Fraction;
            } else if (c == 'e' || c == 'E') {
                stores = true;
                exponentLetter = c;
                state = ExponentStart;
            }
            break;
        case ExponentStart:
            if (IsDigit(c)) {
                stores = true;
                exponentDigit = true;
                state = Exponent;
            } else if (c == '+' || c == '-') {
                stores = true;
                exponentSign = c;
                state = Exponent;
            } else {
                // The letter and the ending byte (even a blank) go back in order.
                char back[2] = {exponentLetter, c};
                // An e without digits is not an exponent: 5ex leaves e and x to be read next. The
                // letter stays in the token as well, where strtoll and atof stop in front of it.
                GiveBack(back, 2);
                buffer[stored] = '\0';
                m_lastCount = taken;
                return 0;
            }
            break;
        case Exponent:
            if (IsDigit(c)) {
                stores = true;
                exponentDigit = true;
            } else if (!exponentDigit) {
                // Only a sign followed the letter: both go back ahead of the
                // ending byte, which goes back unless it is a blank.
                char back[3] = {exponentLetter, exponentSign, c};
                GiveBack(back, c == ' ' ? 2 : 3);
                buffer[stored] = '\0';
                m_lastCount = taken;
                return 0;
            }
            break;
        }
        if (stores) {
            buffer[stored++] = c;
            continue;
        }
        // The single blank that frames a written number is consumed with it. Any other ending
        // byte, such as a comma or a line feed, belongs to what follows and goes back. If the very
        // first byte cannot start a number, it goes back too and the token is empty with result 0.
        if (c != ' ')
            GiveBack(&c, 1);
        break;
    }
    buffer[stored] = '\0';
    m_lastCount = taken;
    return result;
}

// ---------------------------------------------------------------- input: hex and binary

int CZorIStream::ReadWhole(char* buffer, int n) {
    int result = Read(buffer, n);
    if (result != 0 || m_lastCount < n) {
        // With 3 of 8 hex digits delivered, those 3 go back, so a later call starts again at the
        // first digit of the value instead of in its middle.
        GiveBack(buffer, m_lastCount < n ? m_lastCount : n);
        m_lastCount = 0;
        return result != 0 ? result : 1;
    }
    return 0;
}

int CZorIStream::ReadHexBytes(void* value, int n) {
    if (n < 0 || n > kMaxHexBytes)
        return ErrBadArgument;
    char digits[2 * kMaxHexBytes];
    if (int result = ReadWhole(digits, 2 * n); result != 0)
        return result;
    auto* out = static_cast<unsigned char*>(value);
    // The text starts with the most significant byte while memory is little endian, so bytes are
    // stored from the end: 1234 puts 12 into out[1] and 34 into out[0], the value 0x1234. With a
    // stray G, G4 gives F4 and 4G gives FF, and the read still returns 0.
    for (int i = 0; i < n; ++i) {
        int high = HexDigitValue(static_cast<unsigned char>(digits[2 * i]));
        int low = HexDigitValue(static_cast<unsigned char>(digits[2 * i + 1]));
        // A stray character counts as -1: all ones in whatever it touches.
        unsigned char byte =
            low < 0 ? 0xFF : static_cast<unsigned char>(((high < 0 ? 0xF : high) << 4) | low);
        out[n - 1 - i] = byte;
    }
    return 0;
}

int CZorIStream::ReadBinaryBytes(void* value, int n) {
    if (n < 0 || n > kMaxBinaryBytes)
        return ErrBadArgument;
    if (n == 0) {
        m_lastCount = 0;
        return 0;
    }
    char bytes[kMaxBinaryBytes];
    if (int result = ReadWhole(bytes, n); result != 0)
        return result;
    auto* out = static_cast<char*>(value);
    // Without the native flag the wire carries the most significant byte first, so the bytes are
    // turned around: 12 34 on the wire is stored as 34 12, which is 0x1234 in little-endian
    // memory.
    for (int i = 0; i < n; ++i)
        out[i] = m_nativeOrder ? bytes[i] : bytes[n - 1 - i];
    return 0;
}

// One value of the type through a byte reader of an encoding; floating-point
// values travel as doubles.
template <typename T> int CZorIStream::ReadValueThrough(T* value, int (CZorIStream::*readBytes)(void*, int)) {
    if constexpr (std::is_floating_point_v<T>) {
        // A float takes as much room on the stream as a double, 16 hex digits or 8 bytes, matching
        // WriteFloatHex and WriteFloatBinary. The local variable keeps *value unchanged when the
        // read fails.
        double d;
        int result = (this->*readBytes)(&d, sizeof d);
        if (result == 0)
            *value = static_cast<T>(d);
        return result;
    } else {
        T v;
        int result = (this->*readBytes)(&v, sizeof v);
        if (result == 0)
            *value = v;
        return result;
    }
}

template <typename T> int CZorIStream::ReadHexValue(T* value) {
    return ReadValueThrough(value, &CZorIStream::ReadHexBytes);
}

template <typename T> int CZorIStream::ReadBinaryValue(T* value) {
    return ReadValueThrough(value, &CZorIStream::ReadBinaryBytes);
}

int CZorIStream::ReadCharHex(char* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadUCharHex(unsigned char* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadShortHex(std::int16_t* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadUShortHex(std::uint16_t* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadIntHex(std::int32_t* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadUIntHex(std::uint32_t* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadInt64Hex(std::int64_t* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadUInt64Hex(std::uint64_t* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadFloatHex(float* value) {
    return ReadHexValue(value);
}
int CZorIStream::ReadDoubleHex(double* value) {
    return ReadHexValue(value);
}

int CZorIStream::ReadCharBinary(char* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadUCharBinary(unsigned char* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadShortBinary(std::int16_t* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadUShortBinary(std::uint16_t* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadIntBinary(std::int32_t* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadUIntBinary(std::uint32_t* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadInt64Binary(std::int64_t* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadUInt64Binary(std::uint64_t* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadFloatBinary(float* value) {
    return ReadBinaryValue(value);
}
int CZorIStream::ReadDoubleBinary(double* value) {
    return ReadBinaryValue(value);
}

// ---------------------------------------------------------------- input: decimal text

// The narrower readers store the converted token even when the token read
// failed; callers of the text encoding rely on getting what arrived.
template <typename T> int CZorIStream::ReadSignedText(T* value) {
    char token[kTokenBuffer];
    // The clamping is to 32 bits only. The cast to a narrower T then keeps the low bits, so 70000
    // read as a 16-bit value becomes 4464.
    int result = ReadNumberToken(token, kTokenSize);
    *value = static_cast<T>(TextToInt32(token));
    return result;
}

template <typename T> int CZorIStream::ReadUnsignedText(T* value) {
    char token[kTokenBuffer];
    int result = ReadNumberToken(token, kTokenSize);
    *value = static_cast<T>(TextToUInt32(token));
    return result;
}

int CZorIStream::ReadNibbleText(unsigned char* value) {
    return ReadUnsignedText(value);
}
int CZorIStream::ReadCharText(char* value) {
    return ReadSignedText(value);
}
int CZorIStream::ReadUCharText(unsigned char* value) {
    return ReadUnsignedText(value);
}
int CZorIStream::ReadShortText(std::int16_t* value) {
    return ReadSignedText(value);
}
int CZorIStream::ReadUShortText(std::uint16_t* value) {
    return ReadUnsignedText(value);
}
int CZorIStream::ReadIntText(std::int32_t* value) {
    return ReadSignedText(value);
}
int CZorIStream::ReadUIntText(std::uint32_t* value) {
    return ReadUnsignedText(value);
}

int CZorIStream::ReadInt64Text(std::int64_t* value) {
    char token[kTokenBuffer];
    int result = ReadNumberToken(token, kTokenSize);
    // Unlike the narrower readers, the 64-bit ones leave *value alone when the token read fails,
    // even if digits arrived before the input ended.
    if (result != 0)
        return result;
    return StrToInt64(token, nullptr, 10, value);
}

int CZorIStream::ReadUInt64Text(std::uint64_t* value) {
    char token[kTokenBuffer];
    int result = ReadNumberToken(token, kTokenSize);
    if (result != 0)
        return result;
    return StrToUInt64(token, nullptr, 10, value);
}

int CZorIStream::ReadFloatText(float* value) {
    char token[kTokenBuffer];
    // atof expects the decimal point of the current C locale, while the token reader accepts only
    // a dot, so the locale must use a dot too.
    int result = ReadNumberToken(token, kTokenSize);
    *value = static_cast<float>(std::atof(token));
    return result;
}

int CZorIStream::ReadDoubleText(double* value) {
    char token[kTokenBuffer];
    int result = ReadNumberToken(token, kTokenSize);
    *value = std::atof(token);
    return result;
}

// ---------------------------------------------------------------- input: typed dispatch

template <typename T> int CZorIStream::ReadInMode(T* value) {
    switch (m_mode) {
    case ModeHex:
        return ReadHexValue(value);
    case ModeText:
        // The order of these tests matters. is_signed_v is also true for float, double and
        // int64_t, so they must be picked out first; the general signed reader would cut fractions
        // and clamp at 32 bits.
        if constexpr (std::is_same_v<T, float>)
            return ReadFloatText(value);
        else if constexpr (std::is_same_v<T, double>)
            return ReadDoubleText(value);
        else if constexpr (std::is_same_v<T, std::int64_t>)
            return ReadInt64Text(value);
        else if constexpr (std::is_same_v<T, std::uint64_t>)
            return ReadUInt64Text(value);
        else if constexpr (std::is_signed_v<T>)
            return ReadSignedText(value);
        else
            return ReadUnsignedText(value);
    default:
        return ReadBinaryValue(value);
    }
}

int CZorIStream::ReadBool(bool* value) {
    char c = 0;
    int result = ReadInMode(&c);
    // The text reader stores its token even on failure; the others do not.
    if (result == 0 || m_mode == ModeText)
        *value = c != 0;
    return result;
}

// A nibble is one digit in hex mode, a full number token in text mode and one whole byte in binary
// mode. A failed read gives 0, so the caller cannot tell it from a nibble of 0; in hex mode a
// stray character gives -1.
std::int8_t CZorIStream::ReadNibble() {
    switch (m_mode) {
    case ModeHex:
        return static_cast<std::int8_t>(ReadHexDigit());
    case ModeText: {
        unsigned char v = 0;
        return ReadNibbleText(&v) == 0 ? static_cast<std::int8_t>(v) : 0;
    }
    default: {
        char c;
        if (ReadByte(&c) != 0 || m_lastCount != 1)
            return 0;
        return static_cast<std::int8_t>(c);
    }
    }
}

int CZorIStream::ReadChar(char* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadUChar(unsigned char* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadShort(std::int16_t* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadUShort(std::uint16_t* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadInt(std::int32_t* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadUInt(std::uint32_t* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadInt64(std::int64_t* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadUInt64(std::uint64_t* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadFloat(float* value) {
    return ReadInMode(value);
}
int CZorIStream::ReadDouble(double* value) {
    return ReadInMode(value);
}

// ---------------------------------------------------------------- input: clamped and value readers

namespace {

template <typename T> int Clamp(T* value, T minimum, T maximum) {
    // A NaN compares false both times, so it passes unchanged with result 0.
    if (*value < minimum) {
        *value = minimum;
        return -1;
    }
    if (*value > maximum) {
        *value = maximum;
        return -1;
    }
    return 0;
}

} // namespace

// Generates the clamped readers on top of the mode-dependent ones. A failed read returns its own
// result and skips the clamping, so a value that a text read stored before failing may lie outside
// the range.
#define ZOR_IN_RANGE(Name, T)                                                                                \
    int CZorIStream::Read##Name##InRange(T* value, T minimum, T maximum) {                                   \
        int result = Read##Name(value);                                                                      \
        return result != 0 ? result : Clamp(value, minimum, maximum);                                        \
    }
ZOR_IN_RANGE(Char, char)
ZOR_IN_RANGE(UChar, unsigned char)
ZOR_IN_RANGE(Short, std::int16_t)
ZOR_IN_RANGE(UShort, std::uint16_t)
ZOR_IN_RANGE(Int, std::int32_t)
ZOR_IN_RANGE(UInt, std::uint32_t)
ZOR_IN_RANGE(Int64, std::int64_t)
ZOR_IN_RANGE(UInt64, std::uint64_t)
ZOR_IN_RANGE(Float, float)
ZOR_IN_RANGE(Double, double)
#undef ZOR_IN_RANGE

char CZorIStream::ReadCharValue() {
    // The 0 is what a failed hex or binary read returns, since those leave the variable alone. In
    // text mode the digits that arrived still count: 12 at the end of the input returns 12. The
    // other value readers start from 0 for the same reason.
    char v = 0;
    ReadChar(&v);
    return v;
}

unsigned char CZorIStream::ReadUCharValue() {
    unsigned char v = 0;
    ReadUChar(&v);
    return v;
}

std::int16_t CZorIStream::ReadShortValue() {
    std::int16_t v = 0;
    ReadShort(&v);
    return v;
}

std::int32_t CZorIStream::ReadIntValue() {
    std::int32_t v = 0;
    ReadInt(&v);
    return v;
}

std::uint32_t CZorIStream::ReadUIntValue() {
    std::uint32_t v = 0;
    ReadUInt(&v);
    return v;
}

double CZorIStream::ReadDoubleValue() {
    double v = 0;
    ReadDouble(&v);
    return v;
}

char CZorIStream::ReadByteValue() {
    char c = 0;
    if (ReadByte(&c) != 0 || m_lastCount != 1)
        return 0;
    return c;
}

std::uint16_t ReadU16FromStream(CZorIStream& stream) {
    std::uint16_t v = 0;
    stream.ReadUShort(&v);
    return v;
}

// The extraction operators drop the read's result to allow chaining. After a failed hex or binary
// read the variable keeps its former value.
CZorIStream& CZorIStream::operator>>(char& value) {
    ReadChar(&value);
    return *this;
}

CZorIStream& CZorIStream::operator>>(std::int32_t& value) {
    ReadInt(&value);
    return *this;
}

CZorIStream& CZorIStream::operator>>(std::uint32_t& value) {
    ReadUInt(&value);
    return *this;
}

CZorIStream& CZorIStream::operator>>(float& value) {
    ReadFloat(&value);
    return *this;
}

CZorIStream& CZorIStream::operator>>(double& value) {
    ReadDouble(&value);
    return *this;
}

// ---------------------------------------------------------------- output

int CZorOStream::WriteString(const char* text) {
    // A null text counts as empty, and the device still gets a Write of 0 bytes.
    if (!text)
        text = "";
    return Write(text, static_cast<int>(std::strlen(text)));
}

int CZorOStream::PutChar(char c) {
    return Write(&c, 1);
}

int CZorOStream::WriteHexDigit(int value) {
    return PutChar(kHexDigits[value & 0xF]);
}

int CZorOStream::WriteHexBytes(const void* value, int n) {
    // A size out of range is pulled to 0 or 8 here, whereas ReadHexBytes rejects it.
    if (n > kMaxHexBytes)
        n = kMaxHexBytes;
    if (n < 0)
        n = 0;
    const auto* in = static_cast<const unsigned char*>(value);
    char digits[2 * kMaxHexBytes];
    for (int i = 0; i < n; ++i) {
        // Walks the little-endian value from its last byte down, so 0x1234 is written as 1234, the
        // order ReadHexBytes expects.
        unsigned char byte = in[n - 1 - i];
        digits[2 * i] = kHexDigits[byte >> 4];
        digits[2 * i + 1] = kHexDigits[byte & 0xF];
    }
    return Write(digits, 2 * n);
}

int CZorOStream::WriteBinaryBytes(const void* value, int n) {
    // Memory order is already the wanted order, so the value goes out directly, without the local
    // buffer and its 16-byte limit.
    if (m_nativeOrder)
        return Write(value, n);
    if (n > kMaxBinaryBytes)
        n = kMaxBinaryBytes;
    if (n < 0)
        n = 0;
    const auto* in = static_cast<const char*>(value);
    char bytes[kMaxBinaryBytes];
    for (int i = 0; i < n; ++i)
        bytes[i] = in[n - 1 - i];
    return Write(bytes, n);
}

int CZorOStream::WriteFormatted(const char* format, ...) {
    // Large enough for " %.15f " of the largest double, so no value is cut.
    char text[384];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0)
        length = 0;
    // vsnprintf returns the length the full text would have had, which may exceed the buffer, so
    // it is cut to the 383 characters really stored. The largest double needs 328: two blanks, a
    // sign, 309 digits, the point and 15 decimals.
    if (length >= static_cast<int>(sizeof text))
        length = sizeof text - 1;
    return Write(text, length);
}

int CZorOStream::WriteDecimal64(std::uint64_t magnitude, bool negative) {
    char text[58 + 2];
    text[0] = ' ';
    UInt64ToStr(10, text + 1, magnitude, 58, negative);
    std::size_t length = std::strlen(text);
    // The closing blank overwrites the terminator, so from here on only length marks the end of
    // the text.
    text[length++] = ' ';
    return Write(text, static_cast<int>(length));
}

int CZorOStream::WriteCharHex(char value) {
    return WriteHexBytes(&value, 1);
}
int CZorOStream::WriteUCharHex(unsigned char value) {
    return WriteHexBytes(&value, 1);
}
int CZorOStream::WriteShortHex(std::int16_t value) {
    return WriteHexBytes(&value, 2);
}
int CZorOStream::WriteUShortHex(std::uint16_t value) {
    return WriteHexBytes(&value, 2);
}
int CZorOStream::WriteIntHex(std::int32_t value) {
    return WriteHexBytes(&value, 4);
}
int CZorOStream::WriteUIntHex(std::uint32_t value) {
    return WriteHexBytes(&value, 4);
}
int CZorOStream::WriteInt64Hex(std::int64_t value) {
    return WriteHexBytes(&value, 8);
}
int CZorOStream::WriteUInt64Hex(std::uint64_t value) {
    return WriteHexBytes(&value, 8);
}
int CZorOStream::WriteFloatHex(float value) {
    // Widened to a double because ReadFloatHex reads 16 digits: 1.0f is written as
    // 3FF0000000000000.
    return WriteDoubleHex(value);
}
int CZorOStream::WriteDoubleHex(double value) {
    return WriteHexBytes(&value, 8);
}

// The blanks on both sides keep neighbouring numbers apart. ReadNumberToken skips the first and
// consumes the second, so the blanks of one number never reach the next read. Characters are
// written as numbers too: A becomes 65.
int CZorOStream::WriteNibbleText(unsigned char value) {
    return WriteFormatted(" %u ", value);
}
int CZorOStream::WriteCharText(char value) {
    return WriteFormatted(" %d ", value);
}
int CZorOStream::WriteUCharText(unsigned char value) {
    return WriteFormatted(" %u ", value);
}
int CZorOStream::WriteShortText(std::int16_t value) {
    return WriteFormatted(" %d ", value);
}
int CZorOStream::WriteUShortText(std::uint16_t value) {
    return WriteFormatted(" %u ", value);
}
int CZorOStream::WriteIntText(std::int32_t value) {
    return WriteFormatted(" %d ", value);
}
int CZorOStream::WriteUIntText(std::uint32_t value) {
    return WriteFormatted(" %u ", value);
}
int CZorOStream::WriteFloatText(float value) {
    // Fixed notation with seven decimals: no exponent appears, and a value such as 0.00000001 is
    // written as 0.0000000 and reads back as 0.
    return WriteFormatted(" %.7f ", static_cast<double>(value));
}
int CZorOStream::WriteDoubleText(double value) {
    return WriteFormatted(" %.15f ", value);
}

int CZorOStream::WriteInt64Text(std::int64_t value) {
    // The negation is done unsigned because the smallest int64_t has no positive counterpart: it
    // becomes the magnitude 9223372036854775808 without signed overflow.
    if (value < 0)
        return WriteDecimal64(0 - static_cast<std::uint64_t>(value), true);
    return WriteDecimal64(static_cast<std::uint64_t>(value), false);
}

int CZorOStream::WriteUInt64Text(std::uint64_t value) {
    return WriteDecimal64(value, false);
}

// A single byte has no byte order, so the one-byte forms go straight to Write. The nibble occupies
// a whole byte and is not masked.
int CZorOStream::WriteNibbleBinary(unsigned char value) {
    return Write(&value, 1);
}
int CZorOStream::WriteCharBinary(char value) {
    return Write(&value, 1);
}
int CZorOStream::WriteUCharBinary(unsigned char value) {
    return Write(&value, 1);
}
int CZorOStream::WriteShortBinary(std::int16_t value) {
    return WriteBinaryBytes(&value, 2);
}
int CZorOStream::WriteUShortBinary(std::uint16_t value) {
    return WriteBinaryBytes(&value, 2);
}
int CZorOStream::WriteIntBinary(std::int32_t value) {
    return WriteBinaryBytes(&value, 4);
}
int CZorOStream::WriteUIntBinary(std::uint32_t value) {
    return WriteBinaryBytes(&value, 4);
}
int CZorOStream::WriteInt64Binary(std::int64_t value) {
    return WriteBinaryBytes(&value, 8);
}
int CZorOStream::WriteUInt64Binary(std::uint64_t value) {
    return WriteBinaryBytes(&value, 8);
}
int CZorOStream::WriteFloatBinary(float value) {
    return WriteDoubleBinary(value);
}
int CZorOStream::WriteDoubleBinary(double value) {
    return WriteBinaryBytes(&value, 8);
}

// Generates the mode-dependent writers by joining the name with Hex, Text or Binary, so a new type
// needs all three forms. As in ReadInMode, a mode other than hex and text falls to binary.
#define ZOR_WRITE_IN_MODE(Name, T)                                                                           \
    int CZorOStream::Write##Name(T value) {                                                                  \
        switch (m_mode) {                                                                                    \
        case ModeHex:                                                                                        \
            return Write##Name##Hex(value);                                                                  \
        case ModeText:                                                                                       \
            return Write##Name##Text(value);                                                                 \
        default:                                                                                             \
            return Write##Name##Binary(value);                                                               \
        }                                                                                                    \
    }
ZOR_WRITE_IN_MODE(Char, char)
ZOR_WRITE_IN_MODE(UChar, unsigned char)
ZOR_WRITE_IN_MODE(Short, std::int16_t)
ZOR_WRITE_IN_MODE(UShort, std::uint16_t)
ZOR_WRITE_IN_MODE(Int, std::int32_t)
ZOR_WRITE_IN_MODE(UInt, std::uint32_t)
ZOR_WRITE_IN_MODE(Int64, std::int64_t)
ZOR_WRITE_IN_MODE(UInt64, std::uint64_t)
ZOR_WRITE_IN_MODE(Float, float)
ZOR_WRITE_IN_MODE(Double, double)
#undef ZOR_WRITE_IN_MODE

int CZorOStream::WriteBool(bool value) {
    // A bool travels as a char, the form ReadBool reads: true is 01 in hex, 1 between blanks in
    // text and one byte of value 1 in binary.
    return WriteChar(value ? 1 : 0);
}

// Must be read back with ReadNibble: hex mode writes one digit, holding the low four bits, where
// WriteUChar writes two, so ReadUChar would also take the digit after it.
int CZorOStream::WriteNibble(unsigned char value) {
    switch (m_mode) {
    case ModeHex:
        return WriteHexDigit(value);
    case ModeText:
        return WriteNibbleText(value);
    default:
        return WriteNibbleBinary(value);
    }
}

CZorOStream& CZorOStream::operator<<(char value) {
    WriteChar(value);
    return *this;
}

CZorOStream& CZorOStream::operator<<(std::int32_t value) {
    WriteInt(value);
    return *this;
}

CZorOStream& CZorOStream::operator<<(std::uint32_t value) {
    WriteUInt(value);
    return *this;
}

CZorOStream& CZorOStream::operator<<(float value) {
    WriteFloat(value);
    return *this;
}

CZorOStream& CZorOStream::operator<<(double value) {
    WriteDouble(value);
    return *this;
}

CZorOStream& CZorOStream::operator<<(const CZORString& text) {
    // The characters go out raw in every mode, with no length, blanks or terminator, so the reader
    // must know by other means where they end. An empty string causes no Write at all, unlike in
    // WriteString.
    if (!text.IsEmpty())
        Write(static_cast<const char*>(text), text.GetLength());
    return *this;
}
