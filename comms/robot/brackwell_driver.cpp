#include "comms/robot/brackwell_driver.h"

#include "comms/register/register_memory.h"
#include "comms/robot/robot_link.h"
#include "comms/terminal/terminal_driver.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "foundation/version/version_info.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/sync/sync_controller.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr int kReadTimeoutMs = 500;
constexpr int kImageWaitMs = 2000;
// The port calls of the serial line: the emulated board has no serial ports.
constexpr int kNoSerialPort = -100;

std::atomic<bool> g_baudChanged{false};

bool Send(TMState* state, const char* text, int n) {
    return RobotWrite(state, text, n);
}

void SendError(TMState* state, int code) {
    char out[16];
    int n = std::snprintf(out, sizeof out, "\033!!%02d", code);
    Send(state, out, n);
}

bool OwnPort(TMState* state) {
    return PortGetSessionNumber(state->port) == static_cast<int>(state->portIndex);
}

// Line settings of a terminal's own serial port; a network session has none to set.
int SetLine(TMState* state, int32_t baud) {
    (void)state;
    (void)baud;
    return kNoSerialPort;
}

int Inspect(TMState* state, int digit) {
    if (digit < '1' || digit > '9') {
        SendError(state, 20);
        return 20;
    }
    int id = digit - '0';
    CProduct* product = FindProductById(id);
    if (!product) {
        SendError(state, 21);
        return 21;
    }
    SelectInspectionProduct(product);
    char started[16];
    if (!Send(state, started, std::snprintf(started, sizeof started, "\033YA%d", id))) {
        ReleaseProductRef(product); // the session ends: nobody waits for the result
        return 0;
    }
    int32_t ready = GetImageReadyEvent();
    int32_t seen = 0;
    KSWaitEventCounter(ready, seen, 0);
    int code = 0;
    char text[300];
    int length = 0;
    if (TriggerInspection(IsInspectionEnabled() ? 1 : 0) < 0 ||
        KSWaitEventCounter(ready, seen, kImageWaitMs) != 0) {
        code = 22;
    } else {
        code = BrackwellReadResult(product->m_lastResult, text, sizeof text, &length);
    }
    // A result text goes out even when the product's result is out of range.
    if (length > 0)
        Send(state, text, length);
    else if (code != 0)
        SendError(state, code);
    ReleaseProductRef(product);
    return code;
}

} // namespace

int BrackwellReadResult(int8_t lastResult, char* out, int capacity, int* length) {
    *length = 0;
    int8_t status = 0;
    if (RegMemReadS8(BRACKWELL_STATUS_ADDRESS, &status) != 0)
        return 31;
    if (status != 0)
        return 40 + std::abs(status);
    uint8_t n = 0;
    if (RegMemReadU8(BRACKWELL_LENGTH_ADDRESS, &n) != 0)
        return 32;
    char text[256];
    if (RegMemReadCString(BRACKWELL_TEXT_ADDRESS, text, sizeof text) != 0)
        return 33;
    if (text[0] == 0)
        return 35;
    *length = std::snprintf(out, capacity, "\033YD%03d%s", n, text);
    if (*length >= capacity)
        *length = capacity - 1;
    return lastResult < -1 || lastResult > 15 ? 42 : 0;
}

void BrackwellDriver(TMState* state) {
    if (!state || !state->port)
        return;
    CPort* port = state->port;
    PortFlushInput(port);
    if (OwnPort(state) && !g_baudChanged.load())
        SetLine(state, 38400);
    PortSetReadTimeout(port, 100);
    PortFlushInput(port);
    g_baudChanged = false;
    PortSetReadTimeout(port, kReadTimeoutMs);
    RobotBoundWrites(port);
    int lastError = 0;
    while (state->runState == TM_RUNNING) {
        int c = PortGetByte(port);
        if (c == '\r') {
            if (RobotCheckCommandMode(state))
                break;
        } else if (c == kEsc) {
            int a = PortGetByte(port);
            int b = a < 0 ? a : PortGetByte(port);
            if (a < 0 || b < 0) {
                lastError = 1;
            } else if (a == 'D' && b == 'F') {
                lastError = !OwnPort(state) ? 4 : SetLine(state, 38400) != 0 ? 3 : 0;
                if (lastError == 0) {
                    SetRunMode(false);
                    Send(state, "\033DA", 3);
                } else {
                    SendError(state, lastError);
                }
            } else if (a == 'B' && b == 'R') {
                static const int32_t kBauds[] = {9600, 19200, 38400, 57600, 115200};
                int d = PortGetByte(port);
                if (d < '1' || d > '5')
                    lastError = 5;
                else if (!OwnPort(state))
                    lastError = 4;
                else if (SetLine(state, kBauds[d - '1']) != 0)
                    lastError = 6;
                else
                    lastError = 0;
                if (lastError == 0) {
                    PortFlushInput(port);
                    g_baudChanged = true;
                } else {
                    SendError(state, lastError);
                }
            } else if (a == 'T' && b == 'C') {
                int d = PortGetByte(port);
                if (d >= 0x20 && d <= 0x7E) {
                    char out[8];
                    Send(state, out, std::snprintf(out, sizeof out, "\033TA%c", d));
                    lastError = 0;
                } else {
                    lastError = 7;
                }
            } else if (a == 'Y' && b == 'I') {
                lastError = Inspect(state, PortGetByte(port));
            } else if (a == 'R' && b == 'S') {
                SendError(state, lastError);
                lastError = 0;
            } else if (a == 'S' && b == 'V') {
                const CVersionInfo& v = GetVersionInfo();
                char out[40];
                Send(state, out,
                     std::snprintf(out, sizeof out, "\033SA%02d.%02d.%02d.%02d.%02d", v.major, v.minor, v.sub,
                                   v.releaseKind, 3));
                lastError = 0;
            } else {
                lastError = 2;
            }
        } else if (c < 0 && PortGetStatus(port) >= 0) {
            PortResetStatus(port);
        }
        RobotCheckSessionEnd(state);
    }
}
