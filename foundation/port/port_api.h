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
// Gathers the writes of one answer into a single device write (see CPort::HoldOutput).
int PortHoldOutput(CPort* port, bool hold);
