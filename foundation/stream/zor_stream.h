#pragma once

#include <cstdint>

#include "foundation/stream/circular_buffer.h"

class CZORString;

// Common state of every stream. The encoding chosen at construction decides how
// typed values are laid out on the device:
//   0 hex digits (upper case, most significant byte first),
//   1 decimal text, each number framed by single blanks,
//   2 binary, most significant byte first unless the byte-order flag is set.
// Any mode other than 0 and 1 behaves as binary.
class CZorStream {
public:
    enum { ModeHex = 0, ModeText = 1, ModeBinary = 2 };
    // State bits only accumulate; the bases never clear them.
    enum { StateEnd = 1, StateShortWrite = 2, StateFailed = 4 };
    // Code of a negative size or a closed device.
    enum { ErrBadArgument = -2 };

    explicit CZorStream(int mode) : m_mode(mode), m_nativeOrder(0), m_state(0), m_lastError(0) {}
    virtual ~CZorStream() = default;

    bool AtEnd() const { return (m_state & StateEnd) != 0; }
    bool HasFailed() const { return (m_state & StateFailed) != 0; }
    bool IsGood() const { return m_state == 0; }
    void SetState(int bits) { m_state |= bits; }
    bool IsNativeOrder() const { return m_nativeOrder != 0; }

    int GetMode() const { return m_mode; }
    int GetState() const { return m_state; }
    int GetLastError() const { return m_lastError; }
    int GetLastCount() const { return m_lastCount; }

protected:
    // Only the framed message stream and device ports switch encodings, both halves at once.
    void SetMode(int mode) { m_mode = mode; }

    // Moves n bytes a piece at a time for a device that may take or give
    // fewer than asked: step(offset, count) moves up to count bytes at offset
    // and returns how many, 0 at the device's end, or a negative error. Keeps
    // the count, error and state of this half; 0 when all n bytes moved, 1
    // when fewer did, ErrBadArgument for a negative n or a closed device.
    template <typename Step> int MoveInPieces(int n, bool open, Step step) {
        if (n < 0 || !open) {
            m_lastError = ErrBadArgument;
            m_lastCount = 0;
            return ErrBadArgument;
        }
        m_lastError = 0;
        int moved = 0;
        while (moved < n) {
            int result = step(moved, n - moved);
            if (result < 0) {
                m_state |= StateFailed;
                m_lastError = result;
                break;
            }
            if (result == 0) {
                m_state |= StateEnd;
                break;
            }
            moved += result;
        }
        m_lastCount = moved;
        return moved == n ? 0 : 1;
    }

    int m_mode;
    std::uint8_t m_nativeOrder; // 0: most significant byte first
    int m_state;
    int m_lastError;
    int m_lastCount = 0;
};

// Typed input. Bytes taken from the device but not yet consumed (given back
// after a failed typed read, the byte that ended a decimal token, a peeked
// byte) wait in the unget buffer and are always read first, in stream order.
class CZorIStream : public CZorStream {
public:
    class CUngetBuffer : public CCircularBuffer<char> {
    public:
        CUngetBuffer() : CCircularBuffer<char>(m_slots, kSlots) {}
        ~CUngetBuffer() override = default;

    private:
        static constexpr int kSlots = 17;
        char m_slots[kSlots];
    };

    explicit CZorIStream(int mode) : CZorStream(mode) {}
    ~CZorIStream() override = default;

    CZorIStream(const CZorIStream&) = delete;
    CZorIStream& operator=(const CZorIStream&) = delete;

    // Reads until a delimiter or NUL (consumed, not stored) or size - 1 bytes;
    // always terminates the buffer when size > 0 and always returns 0.
    virtual int ReadUntil(char* buffer, int size, const char* delimiters);
    // Raw device read: 0 when all n bytes arrived, nonzero otherwise.
    virtual int ReadBlock(void* buffer, int n) = 0;

    // Raw operations (no encoding).
    int Read(void* buffer, int n);
    int ReadByte(char* c);
    // The next byte, which stays the next one to be read; 0 or the failed read's result.
    int Peek(char* c);
    int ReadHexDigit();
    int ReadUntilChar(char* buffer, int size, char delimiter);
    // One decimal token of at most size - 1 bytes (white space before it included).
    int ReadNumberToken(char* buffer, int size);

    // Typed reads in the stream's encoding: 0 on success, nonzero on failure.
    int ReadBool(bool* value);
    std::int8_t ReadNibble();
    int ReadChar(char* value);
    int ReadUChar(unsigned char* value);
    int ReadShort(std::int16_t* value);
    int ReadUShort(std::uint16_t* value);
    int ReadInt(std::int32_t* value);
    int ReadUInt(std::uint32_t* value);
    int ReadInt64(std::int64_t* value);
    int ReadUInt64(std::uint64_t* value);
    int ReadFloat(float* value);
    int ReadDouble(double* value);

    // Hex forms (mode 0).
    int ReadHexBytes(void* value, int n);
    int ReadCharHex(char* value);
    int ReadUCharHex(unsigned char* value);
    int ReadShortHex(std::int16_t* value);
    int ReadUShortHex(std::uint16_t* value);
    int ReadIntHex(std::int32_t* value);
    int ReadUIntHex(std::uint32_t* value);
    int ReadInt64Hex(std::int64_t* value);
    int ReadUInt64Hex(std::uint64_t* value);
    int ReadFloatHex(float* value);
    int ReadDoubleHex(double* value);

    // Decimal text forms (mode 1).
    int ReadNibbleText(unsigned char* value);
    int ReadCharText(char* value);
    int ReadUCharText(unsigned char* value);
    int ReadShortText(std::int16_t* value);
    int ReadUShortText(std::uint16_t* value);
    int ReadIntText(std::int32_t* value);
    int ReadUIntText(std::uint32_t* value);
    int ReadInt64Text(std::int64_t* value);
    int ReadUInt64Text(std::uint64_t* value);
    int ReadFloatText(float* value);
    int ReadDoubleText(double* value);

    // Binary forms (mode 2).
    int ReadBinaryBytes(void* value, int n);
    int ReadCharBinary(char* value);
    int ReadUCharBinary(unsigned char* value);
    int ReadShortBinary(std::int16_t* value);
    int ReadUShortBinary(std::uint16_t* value);
    int ReadIntBinary(std::int32_t* value);
    int ReadUIntBinary(std::uint32_t* value);
    int ReadInt64Binary(std::int64_t* value);
    int ReadUInt64Binary(std::uint64_t* value);
    int ReadFloatBinary(float* value);
    int ReadDoubleBinary(double* value);

    // Clamped readers: -1 after replacing an out-of-range value, else the read's result.
    int ReadCharInRange(char* value, char minimum, char maximum);
    int ReadUCharInRange(unsigned char* value, unsigned char minimum, unsigned char maximum);
    int ReadShortInRange(std::int16_t* value, std::int16_t minimum, std::int16_t maximum);
    int ReadUShortInRange(std::uint16_t* value, std::uint16_t minimum, std::uint16_t maximum);
    int ReadIntInRange(std::int32_t* value, std::int32_t minimum, std::int32_t maximum);
    int ReadUIntInRange(std::uint32_t* value, std::uint32_t minimum, std::uint32_t maximum);
    int ReadInt64InRange(std::int64_t* value, std::int64_t minimum, std::int64_t maximum);
    int ReadUInt64InRange(std::uint64_t* value, std::uint64_t minimum, std::uint64_t maximum);
    int ReadFloatInRange(float* value, float minimum, float maximum);
    int ReadDoubleInRange(double* value, double minimum, double maximum);

    // Value readers: the value itself, the status dropped.
    char ReadCharValue();
    unsigned char ReadUCharValue();
    std::int16_t ReadShortValue();
    std::int32_t ReadIntValue();
    std::uint32_t ReadUIntValue();
    double ReadDoubleValue();
    char ReadByteValue();

    CZorIStream& operator>>(char& value);
    CZorIStream& operator>>(std::int32_t& value);
    CZorIStream& operator>>(std::uint32_t& value);
    CZorIStream& operator>>(float& value);
    CZorIStream& operator>>(double& value);

protected:
    // Puts bytes back ahead of everything held so they are read again in order.
    void GiveBack(const char* bytes, int n);

private:
    // Reads exactly n bytes for one encoded value; on a short or failed read
    // the bytes that came are given back, the count is 0 and the read's
    // result (1 when it had none) is returned.
    int ReadWhole(char* buffer, int n);
    template <typename T> int ReadValueThrough(T* value, int (CZorIStream::*readBytes)(void*, int));
    template <typename T> int ReadHexValue(T* value);
    template <typename T> int ReadBinaryValue(T* value);
    template <typename T> int ReadSignedText(T* value);
    template <typename T> int ReadUnsignedText(T* value);
    template <typename T> int ReadInMode(T* value);

    CUngetBuffer m_unget;
};

// 16-bit unsigned value of a stream in its encoding; 0 when the read fails.
std::uint16_t ReadU16FromStream(CZorIStream& stream);

// Typed output. Every typed write is exactly one device Write of the whole
// encoded value, so sockets and message buffers always carry whole values.
class CZorOStream : public CZorStream {
public:
    explicit CZorOStream(int mode) : CZorStream(mode) {}
    ~CZorOStream() override = default;

    CZorOStream(const CZorOStream&) = delete;
    CZorOStream& operator=(const CZorOStream&) = delete;

    // Writes the characters of a zero-terminated text without the terminator.
    virtual int WriteString(const char* text);
    // Raw device write: 0 when all n bytes were taken, nonzero otherwise.
    virtual int Write(const void* buffer, int n) = 0;

    int PutChar(char c);
    int WriteHexDigit(int value);

    int WriteBool(bool value);
    int WriteNibble(unsigned char value);
    int WriteChar(char value);
    int WriteUChar(unsigned char value);
    int WriteShort(std::int16_t value);
    int WriteUShort(std::uint16_t value);
    int WriteInt(std::int32_t value);
    int WriteUInt(std::uint32_t value);
    int WriteInt64(std::int64_t value);
    int WriteUInt64(std::uint64_t value);
    int WriteFloat(float value);
    int WriteDouble(double value);

    // Hex forms (mode 0).
    int WriteHexBytes(const void* value, int n);
    int WriteCharHex(char value);
    int WriteUCharHex(unsigned char value);
    int WriteShortHex(std::int16_t value);
    int WriteUShortHex(std::uint16_t value);
    int WriteIntHex(std::int32_t value);
    int WriteUIntHex(std::uint32_t value);
    int WriteInt64Hex(std::int64_t value);
    int WriteUInt64Hex(std::uint64_t value);
    int WriteFloatHex(float value);
    int WriteDoubleHex(double value);

    // Decimal text forms (mode 1).
    int WriteNibbleText(unsigned char value);
    int WriteCharText(char value);
    int WriteUCharText(unsigned char value);
    int WriteShortText(std::int16_t value);
    int WriteUShortText(std::uint16_t value);
    int WriteIntText(std::int32_t value);
    int WriteUIntText(std::uint32_t value);
    int WriteInt64Text(std::int64_t value);
    int WriteUInt64Text(std::uint64_t value);
    int WriteFloatText(float value);
    int WriteDoubleText(double value);

    // Binary forms (mode 2).
    int WriteBinaryBytes(const void* value, int n);
    int WriteNibbleBinary(unsigned char value);
    int WriteCharBinary(char value);
    int WriteUCharBinary(unsigned char value);
    int WriteShortBinary(std::int16_t value);
    int WriteUShortBinary(std::uint16_t value);
    int WriteIntBinary(std::int32_t value);
    int WriteUIntBinary(std::uint32_t value);
    int WriteInt64Binary(std::int64_t value);
    int WriteUInt64Binary(std::uint64_t value);
    int WriteFloatBinary(float value);
    int WriteDoubleBinary(double value);

    CZorOStream& operator<<(char value);
    CZorOStream& operator<<(std::int32_t value);
    CZorOStream& operator<<(std::uint32_t value);
    CZorOStream& operator<<(float value);
    CZorOStream& operator<<(double value);
    CZorOStream& operator<<(const CZORString& text);

private:
    int WriteFormatted(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int WriteDecimal64(std::uint64_t magnitude, bool negative);
};
