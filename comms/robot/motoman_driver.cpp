/*
 * Runs a ten-state exchange with a robot controller over a terminal port, answering with values
 * held in register memory. MotoManDriver reads bytes and checks timers, and Step advances a
 * MotoSession through two rounds: states 0, 2, 4, 6, 7, then 1, 3, 5, 8, 9. The first request
 * supplies the variable number, the second its type. In each round the robot enquires, sends its
 * request and EOT, then the roles swap and the driver enquires and replies. The MotoWrite
 * functions fill the registers MotoReplyFields reads, so both must keep the same bases and
 * strides.
 */
#include "comms/robot/motoman_driver.h"

#include "comms/register/register_memory.h"
#include "comms/robot/robot_link.h"
#include "comms/terminal/terminal_driver.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kDle = 0x10;
constexpr int kReplyTimeoutMs = 3000;
constexpr int kSecondRequestTimeoutMs = 10000;
constexpr int kRobotTimeoutMs = 20000;
constexpr int kReadTimeoutMs = 500;
constexpr int kMaxRetries = 10;
constexpr int kMaxField = 20;
// The longest request: header, STX, body, CR, ETX and the checksum.
constexpr int kMaxRequest = 2 * kMaxField + 5;
// Each of the two parts keeps at most kMaxField + 1 bytes, then three trailer bytes follow.
static_assert(kMaxRequest >= 2 * (kMaxField + 1) + 3);

// A decimal number of at most 9 digits with an optional sign; false otherwise.
bool ParseNumber(const uint8_t* p, int n, int32_t& value) {
    int i = 0;
    bool negative = false;
    if (i < n && (p[i] == '-' || p[i] == '+'))
        negative = p[i++] == '-';
    // Nine digits give at most 999,999,999, so the multiplication below cannot overflow an
    // int32_t. Empty text and a lone sign are refused too.
    if (i >= n || n - i > 9)
        return false;
    int32_t v = 0;
    for (; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + (p[i] - '0');
    }
    value = negative ? -v : v;
    return true;
}

uint16_t Sum(const uint8_t* p, int n) {
    uint16_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum = static_cast<uint16_t>(sum + p[i]);
    return sum;
}

// What must survive between steps: number comes from the first request and type from the second,
// and the second reply needs both. Reset leaves those two and the reply buffer as they are.
struct MotoSession {
    int state = 0;
    int32_t number = 0;
    int32_t type = 0;
    uint8_t reply[MOTOMAN_MAX_REPLY];
    int replyLength = 0;
    int receiveRetries = 0;
    int enquiryRetries = 0;
    int nakCount = 0;
    bool failedTrailer = false;
    RobotTimer replyTimer;
    RobotTimer robotTimer;

    void Reset(CPort* port) {
        state = 0;
        receiveRetries = enquiryRetries = nakCount = 0;
        failedTrailer = false;
        replyTimer.Stop();
        robotTimer.Stop();
        PortFlushInput(port);
    }
};

void SendLinkAck(TMState* state, int n) {
    uint8_t ack[2] = {kDle, static_cast<uint8_t>('0' + n)};
    RobotWrite(state, ack, 2);
}

void SendByte(TMState* state, uint8_t b) {
    RobotWrite(state, &b, 1);
}

// Reads a request after its SOH: bytes up to and including the two checksum bytes.
int ReadRequest(CPort* port, bool withBody, MotoRequest& request) {
    uint8_t bytes[kMaxRequest];
    int n = 0;
    // Header up to STX, then the body up to CR for the first request.
    for (int part = 0; part < (withBody ? 2 : 1); ++part) {
        uint8_t end = part == 0 ? kStx : '\r';
        // The count restarts for each part. The terminator may be the 21st byte (count 20); a 22nd
        // is read but dropped and the request fails. MotoParseRequest applies the same limit.
        for (int count = 0;; ++count) {
            int c = PortGetByte(port);
            if (c < 0 || count > kMaxField)
                return MOTO_REQUEST_UNREADABLE;
            bytes[n++] = static_cast<uint8_t>(c);
            if (c == end)
                break;
        }
    }
    // ETX and the checksum are taken by count, not by value, because a checksum byte may equal a
    // control code. A time-out here has its own result so that Step can still answer with 236.
    for (int i = 0; i < 3; ++i) {
        int c = PortGetByte(port);
        if (c < 0)
            return MOTO_REQUEST_TRAILER;
        bytes[n++] = static_cast<uint8_t>(c);
    }
    return MotoParseRequest(bytes, n, withBody, request);
}

void BuildFirstReply(MotoSession& s) {
    s.replyLength = MotoBuildMessage("90,000", s.failedTrailer ? "236\r" : "0000\r", s.reply, sizeof s.reply);
}

void BuildSecondReply(MotoSession& s) {
    if (s.failedTrailer) {
        s.replyLength = MotoBuildMessage("90,000", "236\r", s.reply, sizeof s.reply);
        return;
    }
    char code[4];
    char text[160];
    MotoReplyFields(s.type, s.number, code, text, sizeof text);
    char header[8];
    std::snprintf(header, sizeof header, "03,%s", code);
    s.replyLength = MotoBuildMessage(header, text, s.reply, sizeof s.reply);
}

// A request that failed to read: NAK and back to the enquiry, at most ten times.
void RequestFailed(MotoSession& s, TMState* state, int enquiryState) {
    CPort* port = state->port;
    SendByte(state, kNak);
    // The count rises before the test, so the eleventh failure resets the session. Quiet periods
    // and a missing EOT add to the same counter.
    if (++s.receiveRetries > kMaxRetries) {
        s.Reset(port);
        return;
    }
    s.state = enquiryState;
}

// One state step for the byte c (negative: none) or an expired time-out.
void Step(MotoSession& s, TMState* state, int c, bool replyExpired, bool robotExpired) {
    CPort* port = state->port;
    switch (s.state) {
    case 0: // first enquiry
    case 1: // second enquiry
        // Other bytes are ignored here. The 20 s robot timer started now covers both the request
        // and its EOT.
        if (c == kEnq) {
            SendLinkAck(state, 0);
            s.robotTimer.Start(kRobotTimeoutMs);
            s.replyTimer.Stop();
            s.state = s.state == 0 ? 2 : 3;
        } else if (s.state == 1 && replyExpired) {
            s.Reset(port);
        }
        break;
    case 2:   // first request
    case 3: { // second request
        int enquiryState = s.state == 2 ? 0 : 1;
        if (c == kSoh) {
            MotoRequest request;
            int r = ReadRequest(port, s.state == 2, request);
            // The state stays, so the robot can resend from SOH without a new enquiry. This path
            // counts no retry and does not restart robotTimer.
            if (r == MOTO_REQUEST_CHECKSUM) {
                SendByte(state, kNak);
                break;
            }
            // A missing trailer is accepted so that the reply can carry the error text. Otherwise
            // the first number must be 3, and the second must be 1 in the first round but is the
            // type in the second.
            bool wanted = r == MOTO_REQUEST_TRAILER || (r == MOTO_REQUEST_OK && request.first == 3 &&
                                                        (s.state == 3 || request.second == 1));
            if (!wanted) {
                RequestFailed(s, state, enquiryState);
                break;
            }
            s.failedTrailer = r == MOTO_REQUEST_TRAILER;
            if (s.state == 2 && !s.failedTrailer)
                s.number = request.body;
            if (s.state == 3 && !s.failedTrailer)
                s.type = request.second;
            SendLinkAck(state, 1);
            s.state = s.state == 2 ? 4 : 5;
        } else if (c >= 0) {
            RequestFailed(s, state, enquiryState);
        } else if (robotExpired) {
            // The robot went quiet: wait for its enquiry again, at most ten times.
            if (++s.receiveRetries > kMaxRetries)
                s.Reset(port);
            else
                s.state = enquiryState;
        }
        break;
    }
    case 4: // EOT after the first request
    case 5: // EOT after the second request
        // EOT hands the line over and the driver now enquires. Both counters are cleared so that
        // their limits apply to one reply.
        if (c == kEot) {
            SendByte(state, kEnq);
            s.replyTimer.Start(kReplyTimeoutMs);
            s.enquiryRetries = 0;
            s.nakCount = 0;
            s.state = s.state == 4 ? 6 : 8;
        } else if (c >= 0 || robotExpired) {
            if (++s.receiveRetries > kMaxRetries)
                s.Reset(port);
            else
                s.state = s.state == 4 ? 0 : 1;
        }
        break;
    case 6: // link acknowledge 0 before the reply
    case 8:
        // The reply is built after each acknowledgement, so a repeat after NAK reads register
        // memory again and may carry a newer value.
        if (c == '0') {
            if (s.state == 6)
                BuildFirstReply(s);
            else
                BuildSecondReply(s);
            RobotWrite(state, s.reply, s.replyLength);
            s.replyTimer.Start(kReplyTimeoutMs);
            s.state = s.state == 6 ? 7 : 9;
        } else if (c == kDle) {
            // The acknowledge's number follows.
        } else if (replyExpired || c >= 0) {
            if (++s.enquiryRetries > kMaxRetries) {
                s.Reset(port);
            } else {
                SendByte(state, kEnq);
                s.replyTimer.Start(kReplyTimeoutMs);
            }
        }
        break;
    case 7: // link acknowledge 1 after the reply
    case 9:
        // The robot has the reply. After the first round it gets 10 s to send its second enquiry,
        // with the retry count starting afresh; after the second the session returns to state 0.
        if (c == '1') {
            SendByte(state, kEot);
            if (s.state == 7) {
                s.receiveRetries = 0;
                s.replyTimer.Start(kSecondRequestTimeoutMs);
                s.robotTimer.Stop();
                s.state = 1;
            } else {
                s.Reset(port);
            }
        } else if (c == kDle) {
        } else if (c == kNak) {
            if (++s.nakCount > kMaxRetries) {
                s.Reset(port);
            } else {
                // The enquiry again, then the same reply.
                SendByte(state, kEnq);
                s.replyTimer.Start(kReplyTimeoutMs);
                s.state = s.state == 7 ? 6 : 8;
            }
        } else if (c >= 0 || replyExpired) {
            s.Reset(port);
        }
        break;
    default:
        s.Reset(port);
        break;
    }
}

} // namespace

// For "03,01" STX "12" CR the comma is at 2, STX at 5 and end at 9, giving first 3, second 1 and
// body 12. On failure out may be partly filled.
int MotoParseRequest(const uint8_t* bytes, int n, bool withBody, MotoRequest& out) {
    if (!bytes || n < 4)
        return MOTO_REQUEST_UNREADABLE;
    int stx = -1;
    for (int i = 0; i < n && i <= kMaxField; ++i) {
        if (bytes[i] == kStx) {
            stx = i;
            break;
        }
    }
    if (stx < 0)
        return MOTO_REQUEST_UNREADABLE;
    int comma = -1;
    for (int i = 0; i < stx; ++i)
        if (bytes[i] == ',') {
            comma = i;
            break;
        }
    int end = stx + 1;
    if (withBody) {
        while (end < n && bytes[end] != '\r' && end - stx <= kMaxField)
            ++end;
        if (end >= n || bytes[end] != '\r')
            return MOTO_REQUEST_UNREADABLE;
        ++end;
    }
    if (n - end < 3)
        return MOTO_REQUEST_TRAILER;
    if (comma < 0 || !ParseNumber(bytes, comma, out.first) ||
        !ParseNumber(bytes + comma + 1, stx - comma - 1, out.second))
        return MOTO_REQUEST_UNREADABLE;
    if (withBody && !ParseNumber(bytes + stx + 1, end - stx - 2, out.body))
        return MOTO_REQUEST_UNREADABLE;
    if (bytes[end] != kEtx)
        return MOTO_REQUEST_CHECKSUM;
    // The sum runs from the first header byte through ETX, without SOH, and arrives low byte
    // first. The example above sums to 357 (0x0165), sent as 0x65, 0x01.
    uint16_t expected = Sum(bytes, end + 1);
    uint16_t got = static_cast<uint16_t>(bytes[end + 1] | bytes[end + 2] << 8);
    return expected == got ? MOTO_REQUEST_OK : MOTO_REQUEST_CHECKSUM;
}

int MotoBuildMessage(const char* header, const char* body, uint8_t* out, int capacity) {
    int h = static_cast<int>(std::strlen(header));
    int b = static_cast<int>(std::strlen(body));
    // "90,000" with "0000\r" gives 1 + 6 + 1 + 5 + 1 + 2 = 16. No terminating zero is written, so
    // callers must go by the length.
    int n = 1 + h + 1 + b + 1 + 2;
    if (n > capacity)
        return 0;
    out[0] = kSoh;
    std::memcpy(out + 1, header, h);
    out[1 + h] = kStx;
    std::memcpy(out + 2 + h, body, b);
    out[2 + h + b] = kEtx;
    uint16_t sum = Sum(out + 1, h + b + 2);
    out[3 + h + b] = static_cast<uint8_t>(sum);
    out[4 + h + b] = static_cast<uint8_t>(sum >> 8);
    return n;
}

// The low byte of type is taken as a character, so 51 ('3') selects byte variables. For a single
// value that is out of range or cannot be read, the code is still set and text stays empty.
void MotoReplyFields(int type, int number, char code[4], char* text, int capacity) {
    text[0] = 0;
    // The tables adjoin: integer 39 lies at 3128 + 78 = 3206, and 3208 already starts the 32-bit
    // table. Without this check, number 40 would read a neighbour's value.
    bool inRange = number >= 0 && number < MOTO_VARIABLES;
    switch (static_cast<char>(type & 0xFF)) {
    case '3': {
        std::strcpy(code, "001");
        uint8_t v = 0;
        if (inRange && RegMemReadU8(MOTO_BYTE_BASE + number, &v) == 0)
            std::snprintf(text, capacity, "%d\r", v);
        break;
    }
    case '4': {
        std::strcpy(code, "002");
        int16_t v = 0;
        if (inRange && RegMemReadS16(MOTO_INT_BASE + 2 * number, &v) == 0)
            std::snprintf(text, capacity, "%d\r", v);
        break;
    }
    case '5': {
        std::strcpy(code, "003");
        int32_t v = 0;
        if (inRange && RegMemReadS32(MOTO_DINT_BASE + 4 * number, &v) == 0)
            std::snprintf(text, capacity, "%d\r", v);
        break;
    }
    case '6': {
        std::strcpy(code, "004");
        float v = 0;
        if (inRange && RegMemReadFloat(MOTO_REAL_BASE + 4 * number, &v) == 0)
            std::snprintf(text, capacity, "%f\r", static_cast<double>(v));
        break;
    }
    case '7':
        std::strcpy(code, "005");
        break;
    case '8': {
        std::strcpy(code, "006");
        float v[6] = {};
        // Positions have their own limit. Each takes 24 bytes (six floats), so number 127 ends at
        // 3087, just below the byte table.
        if (number < 0 || number >= MOTO_POSITIONS)
            break;
        // An element that cannot be read stays 0, and the text still gets all six values and a
        // fixed final 0.
        for (int i = 0; i < 6; ++i)
            RegMemReadFloat(MOTO_POS_BASE + 24 * number + 4 * i, &v[i]);
        std::snprintf(text, capacity, "%0.3f,%0.3f,%0.3f,%0.3f,%0.3f,%0.3f,0\r", double(v[0]), double(v[1]),
                      double(v[2]), double(v[3]), double(v[4]), double(v[5]));
        break;
    }
    case '9':
        std::strcpy(code, "007");
        break;
    case ':':
        std::strcpy(code, "008");
        break;
    default:
        std::strcpy(code, "000");
        break;
    }
}

// The six floats are written one at a time, so a failure returns -2 with the earlier ones already
// changed.
int MotoWritePVar(int32_t n, const float values[6]) {
    if (n < 0 || n >= MOTO_POSITIONS)
        return -1;
    for (int i = 0; i < 6; ++i)
        if (RegMemWriteFloat(MOTO_POS_BASE + 24 * n + 4 * i, values[i]) != 0)
            return -2;
    return 0;
}

int MotoWriteByte(int32_t n, uint8_t value) {
    if (n < 0 || n >= MOTO_VARIABLES)
        return -1;
    return RegMemWriteU8(MOTO_BYTE_BASE + n, value) == 0 ? 0 : -2;
}

int MotoWriteInt(int32_t n, int16_t value) {
    if (n < 0 || n >= MOTO_VARIABLES)
        return -1;
    return RegMemWriteS16(MOTO_INT_BASE + 2 * n, value) == 0 ? 0 : -2;
}

// Despite the name this stores a 32-bit integer, which the robot reads with type '5'.
int MotoWriteDouble(int32_t n, int32_t value) {
    if (n < 0 || n >= MOTO_VARIABLES)
        return -1;
    return RegMemWriteS32(MOTO_DINT_BASE + 4 * n, value) == 0 ? 0 : -2;
}

int MotoWriteReal(int32_t n, float value) {
    if (n < 0 || n >= MOTO_VARIABLES)
        return -1;
    return RegMemWriteFloat(MOTO_REAL_BASE + 4 * n, value) == 0 ? 0 : -2;
}

void MotoManDriver(TMState* state) {
    if (!state || !state->port)
        return;
    CPort* port = state->port;
    RobotPreparePort(port, kReadTimeoutMs);
    MotoSession s;
    while (state->runState == TM_RUNNING) {
        int c = PortGetByte(port);
        // ReadRequest consumes the carriage return inside a request, so one seen here may start
        // the command-mode sequence. If the rest does not follow, it counts as no byte.
        if (c == '\r') {
            if (RobotCheckCommandMode(state))
                break;
            c = -1;
        }
        bool replyExpired = s.replyTimer.Expired();
        bool robotExpired = s.robotTimer.Expired();
        if (c >= 0 || replyExpired || robotExpired) {
            // Stopped before the step, so an expiry is reported once and Step can start the timer
            // again.
            if (replyExpired)
                s.replyTimer.Stop();
            if (robotExpired)
                s.robotTimer.Stop();
            Step(s, state, c < 0 ? -1 : c, replyExpired, robotExpired);
        }
        RobotCheckSessionEnd(state);
        if (c < 0 && state->runState == TM_RUNNING)
            PortResetStatus(port);
    }
}
