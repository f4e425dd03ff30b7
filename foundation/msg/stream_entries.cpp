/*
 * Wraps the stream classes in plain functions that test for a null stream and otherwise hand the
 * call to one member function. Writes, raw reads and delimiter reads pass the stream's status
 * back, or kNoStream for a null stream. Typed reads return the value itself and drop the status,
 * so their caller cannot tell a failed read from a real 0 by the answer alone.
 */
#include "foundation/msg/stream_entries.h"

#include "foundation/stream/zor_stream.h"

namespace {

constexpr int kNoStream = -2;

// Runs one typed read, given as a pointer to a CZorIStream member that stores its value through a
// pointer. T starts at zero, which is the answer for a null stream or a read that stores nothing.
// T must be the type that member stores.
template <typename T, typename F> T ReadValue(CZorIStream* stream, F read) {
    T v{};
    if (stream)
        (stream->*read)(&v);
    return v;
}

} // namespace

// A null text gives the same kNoStream as a null stream.
int StreamWriteString(CZorOStream* stream, const char* text) {
    return stream && text ? stream->WriteString(text) : kNoStream;
}
int StreamWrite(CZorOStream* stream, const void* data, int n) {
    return stream ? stream->Write(data, n) : kNoStream;
}
// Only the low eight bits count: 0x141 is written as 0x41.
int StreamPutByte(CZorOStream* stream, int byte) {
    return stream ? stream->PutChar(static_cast<char>(byte)) : kNoStream;
}
int StreamWriteNibble(CZorOStream* stream, unsigned char v) {
    return stream ? stream->WriteNibble(v) : kNoStream;
}
int StreamWriteChar(CZorOStream* stream, char v) {
    return stream ? stream->WriteChar(v) : kNoStream;
}
int StreamWriteUChar(CZorOStream* stream, unsigned char v) {
    return stream ? stream->WriteUChar(v) : kNoStream;
}
int StreamWriteShort(CZorOStream* stream, int16_t v) {
    return stream ? stream->WriteShort(v) : kNoStream;
}
int StreamWriteUShort(CZorOStream* stream, uint16_t v) {
    return stream ? stream->WriteUShort(v) : kNoStream;
}
int StreamWriteInt(CZorOStream* stream, int32_t v) {
    return stream ? stream->WriteInt(v) : kNoStream;
}
int StreamWriteUInt(CZorOStream* stream, uint32_t v) {
    return stream ? stream->WriteUInt(v) : kNoStream;
}
int StreamWriteInt64(CZorOStream* stream, int64_t v) {
    return stream ? stream->WriteInt64(v) : kNoStream;
}
int StreamWriteUInt64(CZorOStream* stream, uint64_t v) {
    return stream ? stream->WriteUInt64(v) : kNoStream;
}
int StreamWriteFloat(CZorOStream* stream, float v) {
    return stream ? stream->WriteFloat(v) : kNoStream;
}
int StreamWriteDouble(CZorOStream* stream, double v) {
    return stream ? stream->WriteDouble(v) : kNoStream;
}
// v is a local copy, so its address serves as a one-byte array for the length of the call.
int StreamWriteUCharHex(CZorOStream* stream, unsigned char v) {
    return stream ? stream->WriteHexBytes(&v, 1) : kNoStream;
}
int StreamWriteUIntText(CZorOStream* stream, uint32_t v) {
    return stream ? stream->WriteUIntText(v) : kNoStream;
}

int StreamRead(CZorIStream* stream, void* data, int n) {
    return stream ? stream->Read(data, n) : kNoStream;
}
int StreamReadUntil(CZorIStream* stream, char* buffer, int size, char delimiter) {
    return stream ? stream->ReadUntilChar(buffer, size, delimiter) : kNoStream;
}

int StreamReadByte(CZorIStream* stream) {
    char c = 0;
    // A result of 0 is not enough: the count must also show that one byte really arrived.
    if (!stream || stream->ReadByte(&c) != 0 || stream->GetLastCount() != 1)
        return 0;
    // The cast fixes the sign whatever the platform's plain char is: 0xFF comes back as -1, not
    // 255.
    return static_cast<signed char>(c);
}

int StreamPeekByte(CZorIStream* stream) {
    if (!stream)
        return kNoStream;
    char c = 0;
    int r = stream->Peek(&c);
    // The byte is returned only when Peek answered 0; otherwise c is ignored and the result goes
    // out unchanged.
    return r != 0 ? r : static_cast<signed char>(c);
}

// ReadNibble returns its value directly instead of storing it through a pointer, so ReadValue does
// not fit here.
int8_t StreamReadNibble(CZorIStream* stream) {
    return stream ? stream->ReadNibble() : 0;
}
char StreamReadChar(CZorIStream* stream) {
    return ReadValue<char>(stream, &CZorIStream::ReadChar);
}
unsigned char StreamReadUChar(CZorIStream* stream) {
    return ReadValue<unsigned char>(stream, &CZorIStream::ReadUChar);
}
int16_t StreamReadShort(CZorIStream* stream) {
    return ReadValue<int16_t>(stream, &CZorIStream::ReadShort);
}
uint16_t StreamReadUShort(CZorIStream* stream) {
    return ReadValue<uint16_t>(stream, &CZorIStream::ReadUShort);
}
int32_t StreamReadInt(CZorIStream* stream) {
    return ReadValue<int32_t>(stream, &CZorIStream::ReadInt);
}
uint32_t StreamReadUInt(CZorIStream* stream) {
    return ReadValue<uint32_t>(stream, &CZorIStream::ReadUInt);
}
int64_t StreamReadInt64(CZorIStream* stream) {
    return ReadValue<int64_t>(stream, &CZorIStream::ReadInt64);
}
uint64_t StreamReadUInt64(CZorIStream* stream) {
    return ReadValue<uint64_t>(stream, &CZorIStream::ReadUInt64);
}
float StreamReadFloat(CZorIStream* stream) {
    return ReadValue<float>(stream, &CZorIStream::ReadFloat);
}
double StreamReadDouble(CZorIStream* stream) {
    return ReadValue<double>(stream, &CZorIStream::ReadDouble);
}
