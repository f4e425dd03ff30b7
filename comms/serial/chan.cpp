/*
 * Moves bytes over a serial device or a socket behind one interface, and builds byte, string and
 * hexadecimal transfers on top of it. The helpers call only the virtual Read and Write, so they
 * work alike on both channels. A failed single-byte read is recorded in the channel's error field,
 * which nothing here clears. ByteOrderCommand stands apart: it writes to a session's port
 * directly, without a channel.
 */
#include "comms/serial/chan.h"

#include "comms/serial/serial_ports.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port_api.h"
#include "foundation/stream/zor_stream.h"
#include "inspection/cmdgroup/command_group.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

constexpr int kBaudTable[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Digits go out most significant first and higher bits are dropped: 0x1A2B with two digits sends
// "2b". The buffer limits digits to 8.
int WriteHexDigits(CChan& chan, uint32_t value, int digits) {
    char text[8];
    for (int i = 0; i < digits; ++i)
        text[i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xF];
    return chan.Write(text, digits, 1000);
}

// A failed read also counts as digit 0, so the value alone does not show it; check chan.error,
// cleared beforehand. "1G" gives 0x10.
uint32_t ReadHexDigits(CChan& chan, int digits) {
    uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
        int c = ReadByte(chan, 1000);
        uint32_t d = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                     : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                     : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                                            : 0;
        value = value << 4 | d;
    }
    return value;
}

// 1500 ms becomes 1 s and 500000 us. Zero or less gives a zero timeval, which the socket options
// take as no time-out, so such a call can block indefinitely.
timeval Timeval(int ms) {
    timeval t{};
    if (ms > 0) {
        t.tv_sec = ms / 1000;
        t.tv_usec = (ms % 1000) * 1000;
    }
    return t;
}

} // namespace

int CSerialChan::Read(void* buffer, int length, int timeoutMs) {
    return ReadPortDevice(m_device, buffer, length, timeoutMs);
}

int CSerialChan::Write(const void* buffer, int length, int timeoutMs) {
    return WritePortDevice(m_device, buffer, length, timeoutMs);
}

// An index of 4 selects 9600. The current settings are fetched first only to carry the line flag
// over, since the other values are fixed here.
int CSerialChan::SetBaud(int index) {
    if (index < 0 || index >= static_cast<int>(sizeof kBaudTable / sizeof kBaudTable[0]))
        return -1;
    PortDeviceSettings s;
    GetPortDeviceSettings(m_device, &s);
    ConfigurePortDevice(m_device, kBaudTable[index], 8, 0, 0, 0, s.lineFlag);
    return 0;
}

int CSerialChan::SetOption(int value) {
    PortDeviceSettings s;
    GetPortDeviceSettings(m_device, &s);
    ConfigurePortDevice(m_device, s.baud, s.dataBits, s.parity, s.stopBits, s.flow, static_cast<uint8_t>(value));
    return 0;
}

int CSocketChan::Read(void* buffer, int length, int timeoutMs) {
    timeval t = Timeval(timeoutMs);
    setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    // May return fewer bytes than asked, 0 when the peer has closed, or -1 on an error or
    // time-out.
    ssize_t n = recv(m_socket, buffer, static_cast<size_t>(length), 0);
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE. The echo's
    // own result is ignored, so the caller still gets the bytes read.
    if (n > 0 && m_echo)
        send(m_socket, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
    return static_cast<int>(n);
}

int CSocketChan::Write(const void* buffer, int length, int timeoutMs) {
    timeval t = Timeval(timeoutMs);
    setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    // A time-out can leave part of the data sent, so compare the returned count with length.
    return static_cast<int>(send(m_socket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int ReadByte(CChan& chan, int timeoutMs) {
    uint8_t b = 0;
    if (chan.Read(&b, 1, timeoutMs) != 1) {
        chan.error = -1;
        return -1;
    }
    return b;
}

// Null text writes nothing and returns 0; the terminating zero is not sent.
int WriteString(CChan& chan, const char* text, int timeoutMs) {
    return text ? chan.Write(text, static_cast<int>(std::strlen(text)), timeoutMs) : 0;
}

int WriteByte(CChan& chan, int value) {
    uint8_t b = static_cast<uint8_t>(value);
    return chan.Write(&b, 1, 1000);
}

// The number in these names counts bits, so 4 means one digit and 32 means eight.
int WriteHex4(CChan& chan, uint32_t value) {
    return WriteHexDigits(chan, value, 1);
}
int WriteHex8(CChan& chan, uint32_t value) {
    return WriteHexDigits(chan, value, 2);
}
int WriteHex16(CChan& chan, uint32_t value) {
    return WriteHexDigits(chan, value, 4);
}
int WriteHex32(CChan& chan, uint32_t value) {
    return WriteHexDigits(chan, value, 8);
}
uint32_t ReadHex4(CChan& chan) {
    return ReadHexDigits(chan, 1);
}
uint32_t ReadHex8(CChan& chan) {
    return ReadHexDigits(chan, 2);
}
uint32_t ReadHex16(CChan& chan) {
    return ReadHexDigits(chan, 4);
}
uint32_t ReadHex32(CChan& chan) {
    return ReadHexDigits(chan, 8);
}

int ByteOrderCommand(TMState* s) {
    char letter = 0;
    if (!ReadGroupLetter(s, letter))
        return 1;
    // The answer goes to the peer port when the session has one, otherwise to its own.
    CPort* port = s->peer ? s->peer : s->port;
    switch (letter) {
    // A little-endian processor sends 23 01 00 AB 89 67 45, a big-endian one 01 23 00 45 67 89 AB.
    case 'a': {
        // The processor's own byte order, as memory holds the two values.
        uint16_t shortValue = 0x0123;
        uint32_t longValue = 0x456789AB;
        uint8_t bytes[7];
        std::memcpy(bytes, &shortValue, 2);
        bytes[2] = 0;
        std::memcpy(bytes + 3, &longValue, 4);
        for (uint8_t b : bytes)
            PortWrite(port, &b, 1);
        return 0;
    }
    case 'A': {
        uint32_t value = 0;
        unsigned char byte = 0;
        // Both values must be present before anything is written; a short request returns 1
        // without output.
        if (s->request->ReadUInt(&value) != 0 || s->request->ReadUChar(&byte) != 0)
            return 1;
        char text[64];
        // The value is printed as signed, so 0xFFFFFFFF appears as -1.
        std::snprintf(text, sizeof text, "Read %d (%d)\r\n", static_cast<int>(value), byte);
        PortWriteString(port, text);
        PortWriteString(port, "\r\n");
        return 0;
    }
    case 'b':
        return 0;
    default:
        return 1;
    }
}
