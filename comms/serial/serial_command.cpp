// 'C': serial set-up of the port the session's channel runs on. A TCP
// session runs on no serial port: its settings calls answer -100 and change
// nothing, and 'b' is refused outright.
#include "comms/serial/chan.h"
#include "comms/serial/serial_ports.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "inspection/cmdgroup/command_group.h"

#include <cstring>

namespace {

constexpr int kDone = 0;
constexpr int kBad = 1;
constexpr int32_t kRates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

bool ListedRate(int32_t baud) {
    for (int32_t r : kRates)
        if (r == baud)
            return true;
    return false;
}

// The peer's port, when there is one, takes precedence over the session's own.
CPort* Port(TMState* s) {
    return s->peer ? s->peer : s->port;
}

int SessionPort(TMState* s) {
    return static_cast<int>(s->portIndex);
}

// Runs before the settings change, so the 100 ms give the text time to leave at the old rate.
void Announce(TMState* s) {
    PortWriteString(Port(s), "\r\n?");
    KSSleep(100);
}

} // namespace

// Each letter reads its operands and the closing CR before it acts, so a malformed request changes
// nothing. Lower and upper case mean the same except for b, which sets everything, and B, which
// sets only the rate.
int SerialPortCommand(TMState* s) {
    char letter = 0;
    if (!ReadGroupLetter(s, letter))
        return kBad;
    CZorIStream* in = s->request;
    switch (letter) {
    case 'b': {
        int32_t baud = 0;
        char bits = 0, parity = 0, stop = 0, flow = 0, flag = 0;
        if (in->ReadInt(&baud) != 0 || in->ReadChar(&bits) != 0 || in->ReadChar(&parity) != 0 ||
            in->ReadChar(&stop) != 0 || in->ReadChar(&flow) != 0 || in->ReadChar(&flag) != 0 || !ReadCr(in))
            return kBad;
        // The rate must be one of the list: 14400 lies between two entries and is refused. The
        // data bits are the numbers 7 or 8, not digit characters.
        if (s->networkSession || !ListedRate(baud) || (bits != 7 && bits != 8) || parity < 0 || parity > 2 ||
            stop < 0 || stop > 2 || flow < 0 || flow > 2 || flag < 0 || flag > 1)
            return kBad;
        Announce(s);
        SetPortSettings(SessionPort(s), baud, bits, parity, stop, flow, static_cast<uint8_t>(flag));
        s->portSettingsChanged = 1;
        return kDone;
    }
    case 'B': {
        int32_t baud = 0;
        if (in->ReadInt(&baud) != 0 || !ReadCr(in) || !ListedRate(baud))
            return kBad;
        Announce(s);
        PortDeviceSettings now;
        // The other settings are read back and passed on unchanged. If there are none to read,
        // nothing is set and the command still ends as done.
        if (GetPortSettings(SessionPort(s), &now) == 0) {
            SetPortSettings(SessionPort(s), baud, now.dataBits, now.parity, now.stopBits, now.flow, now.lineFlag);
            s->portSettingsChanged = 1;
        }
        return kDone;
    }
    case 'E':
    case 'e': {
        char sign = 0;
        if (in->ReadByte(&sign) != 0 || (sign != '+' && sign != '-') || !ReadCr(in))
            return kBad;
        // The echo state is kept in the port and in the session, so both are set together.
        PortSetEcho(s->port, sign == '+' ? 1 : 0);
        s->echo = sign == '+' ? 1 : 0;
        return kDone;
    }
    case 'Q':
    case 'q': {
        if (!ReadCr(in))
            return kBad;
        PortDeviceSettings now;
        // The reply keeps its form, with rate and flow both 0.
        if (GetPortSettings(SessionPort(s), &now) != 0)
            now.baud = now.flow = 0; // no serial port under this session
        StreamWriteInt(s->reply, now.baud);
        StreamWriteChar(s->reply, static_cast<char>(now.flow));
        ReplyAndReset(s);
        return kDone;
    }
    case 'X':
    case 'x': {
        char text[101];
        int n = 0;
        char c = 0;
        // Reads on to the CR but keeps only the first 100 characters, leaving room for the closing
        // zero; of 150, the last 50 are dropped. Input that ends without a CR is refused before
        // anything is written.
        while (in->ReadByte(&c) == 0 && in->GetLastCount() == 1 && c != '\r') {
            if (n < 100)
                text[n++] = c;
        }
        if (c != '\r')
            return kBad;
        text[n] = 0;
        // Earlier output is given up to 2000 ms to drain before the text follows it.
        PortWaitWriteDrain(Port(s), 2000);
        PortWriteString(Port(s), text);
        PortWriteString(Port(s), "\r");
        MsgStreamReset(s->reply);
        return kDone;
    }
    default:
        return kBad;
    }
}
