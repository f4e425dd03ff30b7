// C entries through which command handlers write replies and read requests
// over any duplex stream (mostly a CMsgStream). Writes return the stream's
// status; value reads start from 0, so a failed hex or binary read gives 0.
#pragma once

#include <cstdint>

class CZorIStream;
class CZorOStream;

int StreamWriteString(CZorOStream* stream, const char* text);
int StreamWrite(CZorOStream* stream, const void* data, int n);
int StreamPutByte(CZorOStream* stream, int byte);
int StreamWriteNibble(CZorOStream* stream, unsigned char v);
int StreamWriteChar(CZorOStream* stream, char v);
int StreamWriteUChar(CZorOStream* stream, unsigned char v);
int StreamWriteShort(CZorOStream* stream, int16_t v);
int StreamWriteUShort(CZorOStream* stream, uint16_t v);
int StreamWriteInt(CZorOStream* stream, int32_t v);
int StreamWriteUInt(CZorOStream* stream, uint32_t v);
int StreamWriteInt64(CZorOStream* stream, int64_t v);
int StreamWriteUInt64(CZorOStream* stream, uint64_t v);
int StreamWriteFloat(CZorOStream* stream, float v);
int StreamWriteDouble(CZorOStream* stream, double v);
// Two hex digits, whatever the encoding.
int StreamWriteUCharHex(CZorOStream* stream, unsigned char v);
// Decimal text of the value, whatever the encoding.
int StreamWriteUIntText(CZorOStream* stream, uint32_t v);

int StreamRead(CZorIStream* stream, void* data, int n);
int StreamReadUntil(CZorIStream* stream, char* buffer, int size, char delimiter);
// One raw byte as a signed value; 0 when none can be read.
int StreamReadByte(CZorIStream* stream);
// The next raw byte as a signed value, kept for the next read; the read's
// nonzero result when no byte is left.
int StreamPeekByte(CZorIStream* stream);
int8_t StreamReadNibble(CZorIStream* stream);
char StreamReadChar(CZorIStream* stream);
unsigned char StreamReadUChar(CZorIStream* stream);
int16_t StreamReadShort(CZorIStream* stream);
uint16_t StreamReadUShort(CZorIStream* stream);
int32_t StreamReadInt(CZorIStream* stream);
uint32_t StreamReadUInt(CZorIStream* stream);
int64_t StreamReadInt64(CZorIStream* stream);
uint64_t StreamReadUInt64(CZorIStream* stream);
float StreamReadFloat(CZorIStream* stream);
double StreamReadDouble(CZorIStream* stream);
