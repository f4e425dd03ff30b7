#include "foundation/port/port_api.h"

#include "foundation/port/port.h"

#include <cstring>

int PortDelete(CPort* port) {
    delete port;
    return 0;
}

int PortPeekByte(CPort* port) {
    return port ? port->PeekByte() : PORT_NONE;
}

int PortRead(CPort* port, void* data, int n) {
    return port ? port->Read(data, n) : PORT_NONE;
}

int PortReadLine(CPort* port, char* data, int n, const char* terminators) {
    return port ? port->ReadLine(data, n, terminators) : PORT_NONE;
}

int PortWrite(CPort* port, const void* data, int n) {
    return port ? port->Write(data, n) : PORT_NONE;
}

int PortWriteString(CPort* port, const char* text) {
    if (!port)
        return PORT_NONE;
    return port->Write(text, text ? static_cast<int>(std::strlen(text)) : 0);
}

int PortGetByte(CPort* port) {
    if (!port)
        return PORT_NONE;
    unsigned char c = 0;
    int r = port->Read(&c, 1);
    if (r < 0)
        return r;
    if (r != 0 || port->GetLastCount() != 1)
        return -5;
    return c;
}

int PortPutByte(CPort* port, int byte) {
    if (!port)
        return PORT_NONE;
    char c = static_cast<char>(byte);
    return port->Write(&c, 1);
}

uint16_t PortReadBinUShort(CPort* port) {
    if (!port)
        return 0;
    uint16_t v = 0;
    port->ReadUShortBinary(&v);
    return v;
}

int PortSetReadTimeout(CPort* port, int ms) {
    return port ? port->SetReadTimeout(ms) : PORT_NONE;
}
int PortSetWriteTimeout(CPort* port, int ms) {
    return port ? port->SetWriteTimeout(ms) : PORT_NONE;
}
int PortGetWriteQueued(CPort* port) {
    return port ? port->GetWriteQueued() : PORT_NONE;
}
int PortFlushInput(CPort* port) {
    return port ? port->FlushInput() : PORT_NONE;
}
// Nothing is buffered on the way out, so a flush only reports the error status.
int PortFlush(CPort* port) {
    return port ? port->GetError() : PORT_NONE;
}
int PortWaitWriteSpace(CPort* port, int n) {
    return port ? port->WaitWriteSpace(n) : PORT_NONE;
}
int PortWaitWriteDrain(CPort* port, int n) {
    return port ? port->WaitWriteDrain(n) : PORT_NONE;
}
int PortWaitReadable(CPort* port, int n) {
    return port ? port->WaitReadable(n) : PORT_NONE;
}
int PortResetStatus(CPort* port) {
    return port ? port->ResetStatus() : PORT_NONE;
}
int PortGetEcho(CPort* port, uint8_t* out) {
    return port ? port->GetEcho(out) : PORT_NONE;
}
int PortSetEcho(CPort* port, uint8_t flag) {
    return port ? port->SetEcho(flag) : PORT_NONE;
}
int PortGetSessionNumber(CPort* port) {
    return port ? port->GetSessionNumber() : PORT_NONE;
}
int PortGetKind(CPort* port) {
    return port ? port->GetKind() : PORT_NONE;
}
int PortGetStatus(CPort* port) {
    return port ? port->GetStatus() : PORT_NONE;
}
int PortGetLastCount(CPort* port) {
    return port ? port->GetLastCount() : PORT_NONE;
}
int PortGetId(CPort* port) {
    return port ? port->GetServiceId() : PORT_NONE;
}
bool PortIsConnected(CPort* port) {
    return port && port->IsConnected();
}
int PortResetStatistics(CPort* port) {
    return port ? port->ResetStatistics() : PORT_NONE;
}
int PortGetThroughput(CPort* port, int32_t* ms, int32_t* written, int32_t* read) {
    return port ? port->GetThroughput(ms, written, read) : PORT_NONE;
}
int PortGetStatistics(CPort* port, PortStatistics* block) {
    return port ? port->GetStatistics(block) : PORT_NONE;
}
int PortSetMode(CPort* port, int mode) {
    return port ? port->SetMode(mode) : PORT_NONE;
}
int PortGetMode(CPort* port) {
    return port ? port->GetMode() : PORT_NONE;
}
int PortClose(CPort* port) {
    return port ? port->Close() : PORT_NONE;
}

int PortHoldOutput(CPort* port, bool hold) {
    return port ? port->HoldOutput(hold) : PORT_NONE;
}
