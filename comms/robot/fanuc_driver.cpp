#include "comms/robot/fanuc_driver.h"

#include "comms/register/register_memory.h"
#include "comms/robot/robot_link.h"
#include "comms/terminal/terminal_driver.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"

#include <cmath>

namespace {

constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kRequest = 0x55;
constexpr uint8_t kEot = 0x84;
constexpr uint8_t kNak = 0x95;
constexpr int kTimeoutMs = 3000;
constexpr int kMaxRetries = 3;
constexpr int kReadTimeoutMs = 500;
constexpr int kIdleSleepMs = 100;
// 180 / 3.14159, the controller's own conversion.
constexpr double kDegreesPerRadian = 57.295827908797776;
constexpr int kMaxAngle = 32510;

void Put24(uint8_t* p, int32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

// Truncated toward zero, saturated to 32 bits (NaN gives 0).
int32_t Scaled(double v, double scale) {
    double x = std::trunc(v * scale);
    if (!(x == x))
        return 0;
    if (x > 2147483647.0)
        return 2147483647;
    if (x < -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Every byte after the first.
int Finish(uint8_t* out, int n) {
    uint8_t check = 0;
    for (int i = 1; i < n; ++i)
        check ^= out[i];
    out[n] = check;
    return n + 1;
}

struct FanucSession {
    int state = 0;
    uint8_t requestByte = 0;
    int intsSent = 0;
    int positionsSent = 0;
    int retries = 0;
    bool finalSent = false;
    RobotTimer timer;

    void Reset(CPort* port) {
        state = 0;
        intsSent = positionsSent = retries = 0;
        finalSent = false;
        timer.Stop();
        PortFlushInput(port);
    }
};

void SendByte(TMState* state, uint8_t b) {
    RobotWrite(state, &b, 1);
}

// Sends the next message: integers, then positions, then the final one.
void SendNextMessage(FanucSession& s, TMState* state) {
    int16_t n = 0, m = 0;
    int32_t format = 0;
    RegMemReadS16(FANUC_INT_COUNT_ADDRESS, &n);
    RegMemReadS16(FANUC_POS_COUNT_ADDRESS, &m);
    RegMemReadS32(FANUC_FORMAT_ADDRESS, &format);
    int integers = n < 0 ? 0 : n > FANUC_MAX_INTS ? FANUC_MAX_INTS : n;
    int positions = m < 0 ? 0 : m > FANUC_MAX_POSITIONS ? FANUC_MAX_POSITIONS : m;
    uint8_t message[FANUC_MAX_MESSAGE];
    int length;
    if (s.intsSent < integers) {
        length = FanucIntegerMessage(++s.intsSent, message);
    } else if (s.positionsSent < positions) {
        length = FanucPositionMessage(++s.positionsSent, format != 0, message);
    } else {
        length = FanucFinalMessage(s.requestByte, message);
        s.finalSent = true;
    }
    if (RobotWrite(state, message, length) && length == FANUC_MAX_MESSAGE)
        KSSleep(50); // the controller needs a moment after a matrix message
}

} // namespace

int FanucParseRequest(const uint8_t bytes[5]) {
    if (bytes[0] != 3)
        return -1;
    if ((bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]) != bytes[4])
        return -1;
    return bytes[3];
}

int FanucIntegerMessage(int number, uint8_t out[FANUC_MAX_MESSAGE]) {
    int32_t value = 0;
    RegMemReadS32(FANUC_INT_BASE + 4 * number, &value);
    out[0] = 0x5A;
    out[1] = 0x04;
    out[2] = static_cast<uint8_t>(number);
    Put24(out + 3, value);
    return Finish(out, 6);
}

int FanucPositionMessage(int number, bool shortFormat, uint8_t out[FANUC_MAX_MESSAGE]) {
    double v[6] = {};
    for (int i = 0; i < 6; ++i)
        RegMemReadDouble(FANUC_POS_BASE + 48 * number + 8 * i, &v[i]);
    double degrees = v[5] * kDegreesPerRadian;
    if (shortFormat) {
        out[0] = 0x36;
        out[1] = 0x0C;
        out[2] = static_cast<uint8_t>(number);
        for (int i = 0; i < 3; ++i)
            Put24(out + 3 + 3 * i, Scaled(v[i], 100.0));
        int32_t angle = Scaled(degrees, 100.0);
        angle = angle > kMaxAngle ? kMaxAngle : angle < -kMaxAngle ? -kMaxAngle : angle;
        out[12] = static_cast<uint8_t>(angle >> 8);
        out[13] = static_cast<uint8_t>(angle);
        return Finish(out, 14);
    }
    double radians = degrees * M_PI / 180.0;
    int32_t c = Scaled(std::cos(radians), 10000.0);
    int32_t sn = Scaled(std::sin(radians), 10000.0);
    out[0] = 0x6C;
    out[1] = 0x24;
    for (int i = 2; i <= 28; ++i)
        out[i] = 0;
    Put24(out + 2, c);
    Put24(out + 5, sn);
    Put24(out + 11, -sn);
    Put24(out + 14, c);
    out[25] = 1;
    out[28] = 1;
    for (int i = 0; i < 3; ++i)
        Put24(out + 29 + 3 * i, Scaled(v[i], 100.0));
    return Finish(out, 38);
}

int FanucFinalMessage(uint8_t requestByte, uint8_t out[FANUC_MAX_MESSAGE]) {
    out[0] = 0x5A;
    out[1] = 0x04;
    out[2] = requestByte;
    out[3] = 0;
    out[4] = 0;
    out[5] = 1;
    return Finish(out, 6);
}

int FanucSetup(int32_t integers, int32_t positions, int32_t format) {
    if (integers < 0 || integers > FANUC_MAX_INTS || positions < 0 || positions > FANUC_MAX_POSITIONS ||
        format < 0 || format > 1)
        return -2;
    if (RegMemWriteS16(FANUC_INT_COUNT_ADDRESS, static_cast<int16_t>(integers)) != 0 ||
        RegMemWriteS16(FANUC_POS_COUNT_ADDRESS, static_cast<int16_t>(positions)) != 0 ||
        RegMemWriteS32(FANUC_FORMAT_ADDRESS, format) != 0)
        return -3;
    return 0;
}

int FanucWriteReg(int32_t number, int32_t value) {
    if (value < -8388608 || value > 8388607)
        return -2;
    return RegMemWriteS32(FANUC_INT_BASE + 4 * (number & 0xFF), value) == 0 ? 0 : -3;
}

int FanucWritePReg(int32_t number, const double values[6]) {
    int n = number & 0xFF;
    if (n > FANUC_MAX_POSITIONS)
        return -1;
    for (int i = 0; i < 6; ++i)
        if (RegMemWriteDouble(FANUC_POS_BASE + 48 * n + 8 * i, values[i]) != 0)
            return -3;
    return 0;
}

void FanucDriver(TMState* state) {
    if (!state || !state->port)
        return;
    CPort* port = state->port;
    RobotPreparePort(port, kReadTimeoutMs);
    FanucSession s;
    while (state->runState == TM_RUNNING) {
        bool expired = s.timer.Expired();
        int c = -1;
        bool read = false; // a carriage return is read too, though it is no protocol byte
        if (s.state % 2 == 0) {
            int r = PortGetByte(port);
            read = r >= 0;
            if (r == '\r') {
                if (RobotCheckCommandMode(state))
                    break;
            } else if (r >= 0) {
                c = r;
            }
        }
        bool acted = c >= 0 || expired;
        bool goOn = acted;
        while (goOn && state->runState == TM_RUNNING) {
            goOn = false;
            switch (s.state) {
            case 0:
                if (c == kEnq) {
                    PortFlushInput(port);
                    s.state = 1;
                    goOn = true;
                } else {
                    s.Reset(port);
                }
                break;
            case 1:
                SendByte(state, kAck);
                s.state = 2;
                s.timer.Start(kTimeoutMs);
                break;
            case 2:
                if (c == kRequest) {
                    uint8_t request[5];
                    int got = 0;
                    for (; got < 5; ++got) {
                        int r = PortGetByte(port);
                        if (r < 0)
                            break;
                        request[got] = static_cast<uint8_t>(r);
                    }
                    int byte = got == 5 ? FanucParseRequest(request) : -1;
                    if (byte < 0) {
                        s.Reset(port);
                    } else {
                        s.requestByte = static_cast<uint8_t>(byte);
                        PortFlushInput(port);
                        s.state = 3;
                        goOn = true;
                    }
                } else {
                    s.Reset(port);
                }
                break;
            case 3:
                SendByte(state, kAck);
                s.state = 4;
                s.timer.Start(kTimeoutMs);
                break;
            case 4:
            case 8:
                if (c == (s.state == 4 ? kEot : kAck)) {
                    PortFlushInput(port);
                    s.state += 1;
                    goOn = true;
                } else {
                    s.Reset(port);
                }
                break;
            case 5:
                SendByte(state, kEnq);
                s.state = 6;
                s.timer.Start(kTimeoutMs);
                break;
            case 6:
                if (c == kAck) {
                    PortFlushInput(port);
                    s.state = 7;
                    goOn = true;
                } else if (c == kNak && s.retries < kMaxRetries) {
                    ++s.retries;
                    PortFlushInput(port);
                    s.state = 5;
                    goOn = true;
                } else {
                    s.Reset(port);
                }
                break;
            case 7:
                SendNextMessage(s, state);
                s.state = 8;
                s.timer.Start(kTimeoutMs);
                break;
            case 9:
                SendByte(state, kEot);
                if (s.finalSent) {
                    s.Reset(port);
                } else {
                    s.state = 5;
                    goOn = true;
                }
                break;
            default:
                s.Reset(port);
                break;
            }
            c = -1; // a byte serves one state only
        }
        RobotCheckSessionEnd(state);
        // Idle only when no byte came at all: input that is still queued is read on at once.
        if (!acted && !read && state->runState == TM_RUNNING) {
            KSSleep(kIdleSleepMs);
            PortResetStatus(port);
        }
    }
}
