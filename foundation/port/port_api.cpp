/*
 * Gives drivers plain functions over a CPort: each one turns a null port into a fixed answer and
 * otherwise forwards to one port or stream method, whose result comes back unchanged in most
 * cases. The byte, typed-value and wait functions add logic of their own, combining the transfer
 * result with the port's last count or replacing a failed value by 0. No state is kept here, so
 * status, time-outs and counts belong to the port and carry over from one call to the next.
 */
#include "foundation/port/port_api.h"

#include "foundation/os/ks_os.h"
#include "foundation/port/port.h"

#include <cstring>

// Deleting null does nothing, so a null port gives 0 here and not PORT_NONE. The virtual
// destructor runs the concrete port's cleanup; for a socket port that sends held output and closes
// the socket, so the pointer must not be used afterwards.
int PortDelete(CPort* port) {
    delete port;
    return 0;
}

// On a socket port the byte stays unread, so a following PortRead gets the same one.
int PortPeekByte(CPort* port) {
    return port ? port->PeekByte() : PORT_NONE;
}

int PortRead(CPort* port, void* data, int n) {
    return port ? port->Read(data, n) : PORT_NONE;
}

// The terminators and the buffer size n go to the port as given; only the port pointer is checked
// here.
int PortReadLine(CPort* port, char* data, int n, const char* terminators) {
    return port ? port->ReadLine(data, n, terminators) : PORT_NONE;
}

int PortWrite(CPort* port, const void* data, int n) {
    return port ? port->Write(data, n) : PORT_NONE;
}

int PortWriteString(CPort* port, const char* text) {
    if (!port)
        return PORT_NONE;
    // The length excludes the closing zero byte, so "OK" sends two bytes. A null text goes on as a
    // null pointer with length 0, which keeps strlen from reading it; the answer is then whatever
    // Write gives for that pair.
    return port->Write(text, text ? static_cast<int>(std::strlen(text)) : 0);
}

// Folds three outcomes into one int: a byte, a negative port code, or -5. The receiving variable
// is unsigned, so byte 0xFF comes back as 255 and cannot be mistaken for a negative code.
int PortGetByte(CPort* port) {
    if (!port)
        return PORT_NONE;
    unsigned char c = 0;
    int r = port->Read(&c, 1);
    if (r < 0)
        return r;
    // Positive results such as PORT_TIMEOUT (2) must not be returned as they are, since the caller
    // would take 2 for a received byte. The count is checked too, because a result of 0 alone does
    // not prove that c was filled.
    if (r != 0 || port->GetLastCount() != 1)
        return -5;
    return c;
}

int PortPutByte(CPort* port, int byte) {
    if (!port)
        return PORT_NONE;
    // Only the low eight bits are sent: 0x141 goes out as 0x41. The answer is the write's status,
    // not the byte.
    char c = static_cast<char>(byte);
    return port->Write(&c, 1);
}

uint16_t PortReadBinUShort(CPort* port) {
    if (!port)
        return 0;
    // The zero start value is what a caller gets when the stream stores nothing.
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
    // CPort::GetError passes on negative codes only, so PORT_WRITE_INCOMPLETE and PORT_TIMEOUT
    // read as 0 here; PortGetStatus shows them.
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
// A port that was never given a number answers -1, which stays distinct from the -200 of a null
// port.
int PortGetSessionNumber(CPort* port) {
    return port ? port->GetSessionNumber() : PORT_NONE;
}
int PortGetKind(CPort* port) {
    return port ? port->GetKind() : PORT_NONE;
}
int PortGetStatus(CPort* port) {
    return port ? port->GetStatus() : PORT_NONE;
}
// This count tells how much of a transfer took place when its status is positive: after a partial
// socket write of 600 out of 1000 bytes it is 600.
int PortGetLastCount(CPort* port) {
    return port ? port->GetLastCount() : PORT_NONE;
}
// The id is the service id, not the session number; it is -1 until a port sets it.
int PortGetId(CPort* port) {
    return port ? port->GetServiceId() : PORT_NONE;
}
// Reads a remembered flag and does not probe the line, so a peer that has gone away shows up only
// after an operation has noticed it. A null port counts as not connected.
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


// ---- Typed values ----



char PortReadChar(CPort* port) {
    // The value is zeroed again after a failed read, so that nothing the stream may have stored
    // before failing reaches the caller. The return value alone cannot tell a failure from a
    // received 0; the port's status has to be consulted for that.
    char v{};
    if (port && port->ReadChar(&v) != 0)
        v = 0;
    return v;
}

char PortReadBinChar(CPort* port) {
    char v{};
    if (port && port->ReadCharBinary(&v) != 0)
        v = 0;
    return v;
}

// Unlike the typed readers, the writers report success or failure directly, so their result should
// be checked and not taken for the value.
int PortWriteChar(CPort* port, char value) {
    return port ? port->WriteChar(value) : PORT_NONE;
}
int PortWriteBinChar(CPort* port, char value) {
    return port ? port->WriteCharBinary(value) : PORT_NONE;
}

unsigned char PortReadUChar(CPort* port) {
    unsigned char v{};
    if (port && port->ReadUChar(&v) != 0)
        v = 0;
    return v;
}

unsigned char PortReadBinUChar(CPort* port) {
    unsigned char v{};
    if (port && port->ReadUCharBinary(&v) != 0)
        v = 0;
    return v;
}

int PortWriteUChar(CPort* port, unsigned char value) {
    return port ? port->WriteUChar(value) : PORT_NONE;
}
int PortWriteBinUChar(CPort* port, unsigned char value) {
    return port ? port->WriteUCharBinary(value) : PORT_NONE;
}

int16_t PortReadShort(CPort* port) {
    int16_t v{};
    if (port && port->ReadShort(&v) != 0)
        v = 0;
    return v;
}

// The reader must match the encoding the sender used: the binary form of 0x1234 travels as 0x12
// then 0x34, whatever the byte order of this machine.
int16_t PortReadBinShort(CPort* port) {
    int16_t v{};
    if (port && port->ReadShortBinary(&v) != 0)
        v = 0;
    return v;
}

int PortWriteShort(CPort* port, int16_t value) {
    return port ? port->WriteShort(value) : PORT_NONE;
}
int PortWriteBinShort(CPort* port, int16_t value) {
    return port ? port->WriteShortBinary(value) : PORT_NONE;
}

uint16_t PortReadUShort(CPort* port) {
    uint16_t v{};
    if (port && port->ReadUShort(&v) != 0)
        v = 0;
    return v;
}

int PortWriteUShort(CPort* port, uint16_t value) {
    return port ? port->WriteUShort(value) : PORT_NONE;
}
// The counterpart of PortReadBinUShort, which stands apart from the other typed readers further
// up.
int PortWriteBinUShort(CPort* port, uint16_t value) {
    return port ? port->WriteUShortBinary(value) : PORT_NONE;
}

int32_t PortReadInt(CPort* port) {
    int32_t v{};
    if (port && port->ReadInt(&v) != 0)
        v = 0;
    return v;
}

int32_t PortReadBinInt(CPort* port) {
    int32_t v{};
    if (port && port->ReadIntBinary(&v) != 0)
        v = 0;
    return v;
}

// The int returned is a stream result, although it has the same type as the value written.
int PortWriteInt(CPort* port, int32_t value) {
    return port ? port->WriteInt(value) : PORT_NONE;
}
int PortWriteBinInt(CPort* port, int32_t value) {
    return port ? port->WriteIntBinary(value) : PORT_NONE;
}

uint32_t PortReadUInt(CPort* port) {
    uint32_t v{};
    if (port && port->ReadUInt(&v) != 0)
        v = 0;
    return v;
}

// All 32 bits are usable as data, so no value is left over to signal an error; 0 has to serve for
// failure as well.
uint32_t PortReadBinUInt(CPort* port) {
    uint32_t v{};
    if (port && port->ReadUIntBinary(&v) != 0)
        v = 0;
    return v;
}

int PortWriteUInt(CPort* port, uint32_t value) {
    return port ? port->WriteUInt(value) : PORT_NONE;
}
int PortWriteBinUInt(CPort* port, uint32_t value) {
    return port ? port->WriteUIntBinary(value) : PORT_NONE;
}

int64_t PortReadInt64(CPort* port) {
    int64_t v{};
    if (port && port->ReadInt64(&v) != 0)
        v = 0;
    return v;
}

int64_t PortReadBinInt64(CPort* port) {
    int64_t v{};
    if (port && port->ReadInt64Binary(&v) != 0)
        v = 0;
    return v;
}

int PortWriteInt64(CPort* port, int64_t value) {
    return port ? port->WriteInt64(value) : PORT_NONE;
}
int PortWriteBinInt64(CPort* port, int64_t value) {
    return port ? port->WriteInt64Binary(value) : PORT_NONE;
}

uint64_t PortReadUInt64(CPort* port) {
    uint64_t v{};
    if (port && port->ReadUInt64(&v) != 0)
        v = 0;
    return v;
}

uint64_t PortReadBinUInt64(CPort* port) {
    uint64_t v{};
    if (port && port->ReadUInt64Binary(&v) != 0)
        v = 0;
    return v;
}

int PortWriteUInt64(CPort* port, uint64_t value) {
    return port ? port->WriteUInt64(value) : PORT_NONE;
}
int PortWriteBinUInt64(CPort* port, uint64_t value) {
    return port ? port->WriteUInt64Binary(value) : PORT_NONE;
}

// The integer 0 assigned on failure converts to 0.0f, so a failed read never yields NaN.
float PortReadFloat(CPort* port) {
    float v{};
    if (port && port->ReadFloat(&v) != 0)
        v = 0;
    return v;
}

float PortReadBinFloat(CPort* port) {
    float v{};
    if (port && port->ReadFloatBinary(&v) != 0)
        v = 0;
    return v;
}

int PortWriteFloat(CPort* port, float value) {
    return port ? port->WriteFloat(value) : PORT_NONE;
}
int PortWriteBinFloat(CPort* port, float value) {
    return port ? port->WriteFloatBinary(value) : PORT_NONE;
}

double PortReadDouble(CPort* port) {
    double v{};
    if (port && port->ReadDouble(&v) != 0)
        v = 0;
    return v;
}

double PortReadBinDouble(CPort* port) {
    double v{};
    if (port && port->ReadDoubleBinary(&v) != 0)
        v = 0;
    return v;
}

int PortWriteDouble(CPort* port, double value) {
    return port ? port->WriteDouble(value) : PORT_NONE;
}
int PortWriteBinDouble(CPort* port, double value) {
    return port ? port->WriteDoubleBinary(value) : PORT_NONE;
}

// Works by shrinking the port's own read time-out before each one-byte read, so that the whole
// wait, and not each byte, is bounded. With a time-out of 0 it consumes bytes for as long as reads
// answer 0.
int PortWaitForChars(CPort* port, const char* characters) {
    if (!port)
        return PORT_NONE;
    const int timeout = port->GetReadTimeout();
    const int32_t start = KSGetTicks();
    // 2 is PORT_TIMEOUT, the answer when the loop ends because the time has run out between two
    // reads.
    int result = 2;
    for (;;) {
        if (timeout > 0) {
            // The read gets what is left of the wait; -1 (forever) and 0 (no wait) stay as they are.
            const int32_t left = timeout - (KSGetTicks() - start);
            // With a time-out of 5000 and 3000 ticks gone, the next read may wait 2000. At 0 or
            // below the loop must stop, because 0 and negative time-outs have meanings of their
            // own and would no longer bound the wait.
            if (left <= 0)
                break;
            port->SetReadTimeout(left);
        }
        char c = 0;
        const int r = port->Read(&c, 1);
        if (r != 0) {
            result = r;
            break;
        }
        // strchr also finds the closing zero of the set, so a received zero byte would match any
        // set without the c != 0 test. A null set matches nothing, and then only a read result or
        // the time-out ends the wait.
        if (port->GetLastCount() == 1 && c != 0 && characters && std::strchr(characters, c)) {
            result = 0;
            break;
        }
    }
    // Every way out of the loop passes here; returning from inside it would leave the port with
    // the shortened time-out.
    port->SetReadTimeout(timeout);
    return result;
}
