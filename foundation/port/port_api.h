// C entries over a port, used by the terminal drivers. Each returns -200
// (PORT_NONE) for a null port unless noted.
#pragma once

#include <cstdint>

class CPort;
struct PortStatistics;

int PortDelete(CPort* port);
int PortPeekByte(CPort* port);
int PortRead(CPort* port, void* data, int n);
int PortReadLine(CPort* port, char* data, int n, const char* terminators);
int PortWrite(CPort* port, const void* data, int n);
int PortWriteString(CPort* port, const char* text);
// The byte (0..255), a negative result unchanged, -5 when it did not arrive in time.
int PortGetByte(CPort* port);
int PortPutByte(CPort* port, int byte);
// A 16-bit value in the binary encoding; 0 for a null port or a failed read.
uint16_t PortReadBinUShort(CPort* port);
int PortSetReadTimeout(CPort* port, int ms);
int PortSetWriteTimeout(CPort* port, int ms);
int PortGetWriteQueued(CPort* port);
int PortFlushInput(CPort* port);
int PortFlush(CPort* port);
int PortWaitWriteSpace(CPort* port, int n);
int PortWaitWriteDrain(CPort* port, int n);
int PortWaitReadable(CPort* port, int n);
int PortResetStatus(CPort* port);
int PortGetEcho(CPort* port, uint8_t* out);
int PortSetEcho(CPort* port, uint8_t flag);
int PortGetSessionNumber(CPort* port);
int PortGetKind(CPort* port);
int PortGetStatus(CPort* port);
int PortGetLastCount(CPort* port);
int PortGetId(CPort* port);
bool PortIsConnected(CPort* port);
int PortResetStatistics(CPort* port);
int PortGetThroughput(CPort* port, int32_t* ms, int32_t* written, int32_t* read);
int PortGetStatistics(CPort* port, PortStatistics* block);
int PortSetMode(CPort* port, int mode);
int PortGetMode(CPort* port);
int PortClose(CPort* port);
// Typed values through the port's stream halves, in the halves' encoding or in the binary
// encoding (most significant byte first). Readers give 0 for a null port or a failed read;
// writers give the stream's result, -200 for a null port.
char PortReadChar(CPort* port);
char PortReadBinChar(CPort* port);
int PortWriteChar(CPort* port, char value);
int PortWriteBinChar(CPort* port, char value);
unsigned char PortReadUChar(CPort* port);
unsigned char PortReadBinUChar(CPort* port);
int PortWriteUChar(CPort* port, unsigned char value);
int PortWriteBinUChar(CPort* port, unsigned char value);
int16_t PortReadShort(CPort* port);
int16_t PortReadBinShort(CPort* port);
int PortWriteShort(CPort* port, int16_t value);
int PortWriteBinShort(CPort* port, int16_t value);
uint16_t PortReadUShort(CPort* port);
int PortWriteUShort(CPort* port, uint16_t value);
int PortWriteBinUShort(CPort* port, uint16_t value);
int32_t PortReadInt(CPort* port);
int32_t PortReadBinInt(CPort* port);
int PortWriteInt(CPort* port, int32_t value);
int PortWriteBinInt(CPort* port, int32_t value);
uint32_t PortReadUInt(CPort* port);
uint32_t PortReadBinUInt(CPort* port);
int PortWriteUInt(CPort* port, uint32_t value);
int PortWriteBinUInt(CPort* port, uint32_t value);
int64_t PortReadInt64(CPort* port);
int64_t PortReadBinInt64(CPort* port);
int PortWriteInt64(CPort* port, int64_t value);
int PortWriteBinInt64(CPort* port, int64_t value);
uint64_t PortReadUInt64(CPort* port);
uint64_t PortReadBinUInt64(CPort* port);
int PortWriteUInt64(CPort* port, uint64_t value);
int PortWriteBinUInt64(CPort* port, uint64_t value);
float PortReadFloat(CPort* port);
float PortReadBinFloat(CPort* port);
int PortWriteFloat(CPort* port, float value);
int PortWriteBinFloat(CPort* port, float value);
double PortReadDouble(CPort* port);
double PortReadBinDouble(CPort* port);
int PortWriteDouble(CPort* port, double value);
int PortWriteBinDouble(CPort* port, double value);
// Reads and drops bytes until one of the characters arrives (0); a read that does not
// answer 0 ends the wait with its result (2 on a time-out), and so does the port's read
// time-out counted from the start of the wait (2). The read time-out is restored after.
int PortWaitForChars(CPort* port, const char* characters);
