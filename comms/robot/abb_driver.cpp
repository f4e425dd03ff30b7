#include "comms/robot/abb_driver.h"

#include "comms/register/register_memory.h"
#include "comms/robot/robot_link.h"
#include "comms/terminal/terminal_driver.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port_api.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/sync/sync_controller.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr int kWaitTimeoutMs = 1000;
constexpr int kFrameTimeoutMs = 2000;
// What follows STX in the longest frame: code, text, ETX and check byte.
constexpr int kMaxFrameBytes = ABB_MAX_TEXT + 3;
constexpr int kInspectionWaitMs = 600000;
constexpr int kWaitSliceMs = 100;

bool KnownCode(uint8_t code) {
    return code == 0 || (code >= 10 && code <= 15) || code == 18;
}

// The decimal address before the comma (or the whole text); false when it is not a number.
bool ParseAddress(const AbbFrame& f, long& address, const char*& argument) {
    const char* comma = static_cast<const char*>(std::memchr(f.text, ',', f.textLength));
    int length = comma ? static_cast<int>(comma - f.text) : f.textLength;
    char digits[ABB_MAX_TEXT + 1];
    std::memcpy(digits, f.text, length);
    digits[length] = 0;
    char* end = nullptr;
    errno = 0;
    address = std::strtol(digits, &end, 10);
    argument = comma ? comma + 1 : f.text + f.textLength;
    return end != digits && errno == 0;
}

// Selects the product, triggers one inspection and waits until it has been
// inspected; the product's last result, or false.
bool InspectProduct(long id, int8_t& result) {
    if (GetTriggerMode() == 1 || id < 0 || id > 0xFFFF)
        return false;
    CProduct* product = FindProductById(static_cast<int>(id));
    if (!product)
        return false;
    SelectInspectionProduct(product);
    int32_t done = GetInspectionDoneEvent();
    int32_t seen = 0;
    KSWaitEventCounter(done, seen, 0); // the count now, so that only the next inspection counts
    bool inspected = false;
    if (TriggerInspection(IsInspectionEnabled() ? 1 : 0) >= 0) {
        // The result is read once the inspection has ended, not when its image is queued.
        for (int waited = 0; waited < kInspectionWaitMs && !KSIsShuttingDown(); waited += kWaitSliceMs) {
            if (KSWaitEventCounter(done, seen, kWaitSliceMs) == 0) {
                inspected = true;
                break;
            }
        }
    }
    result = product->m_lastResult;
    ReleaseProductRef(product);
    return inspected;
}

} // namespace

int AbbParseFrame(const uint8_t* bytes, int n, AbbFrame& frame) {
    if (!bytes || n < 3 || n > ABB_MAX_TEXT + 3)
        return -1;
    frame.code = bytes[0];
    int etx = -1;
    for (int i = 1; i < n; ++i)
        if (bytes[i] == kEtx) {
            etx = i;
            break;
        }
    if (etx < 0 || etx != n - 2 || etx - 1 > ABB_MAX_TEXT)
        return -1;
    uint8_t check = frame.code;
    for (int i = 1; i < etx; ++i)
        check ^= bytes[i];
    if (!KnownCode(frame.code) || check != bytes[n - 1])
        return -1;
    frame.textLength = etx - 1;
    std::memcpy(frame.text, bytes + 1, frame.textLength);
    frame.text[frame.textLength] = 0;
    return 0;
}

int AbbBuildFrame(uint8_t code, const char* text, uint8_t* out, int capacity) {
    int length = static_cast<int>(std::strlen(text));
    if (length > ABB_MAX_TEXT || length + 4 > capacity)
        return 0;
    out[0] = kStx;
    out[1] = code;
    uint8_t check = code;
    for (int i = 0; i < length; ++i) {
        out[2 + i] = static_cast<uint8_t>(text[i]);
        check ^= out[2 + i];
    }
    out[2 + length] = kEtx;
    out[3 + length] = check;
    return length + 4;
}

uint8_t AbbRunCommand(const AbbFrame& f, char* text, int capacity) {
    text[0] = 0;
    if (f.code == 0)
        return ABB_REJECT;
    long address = 0;
    const char* argument = nullptr;
    if (!ParseAddress(f, address, argument))
        return ABB_REJECT;
    if (f.code == 18) {
        int8_t result = 0;
        if (!InspectProduct(address, result))
            return ABB_REJECT;
        std::snprintf(text, capacity, "%c", result >= 0 ? '2' : '0');
        return 28;
    }
    if (address < 0 || address > RegMemGetSize())
        return ABB_REJECT;
    int32_t at = static_cast<int32_t>(address);
    switch (f.code) {
    case 10: {
        double v = 0;
        if (RegMemReadDouble(at, &v) != 0)
            return ABB_REJECT;
        std::snprintf(text, capacity, "%3.3f", v);
        return 20;
    }
    case 11:
        return RegMemWriteDouble(at, std::strtod(argument, nullptr)) == 0 ? 21 : ABB_REJECT;
    case 12: {
        int32_t v = 0;
        if (RegMemReadS32(at, &v) != 0)
            return ABB_REJECT;
        std::snprintf(text, capacity, "%d", v);
        return 22;
    }
    case 13:
        return RegMemWriteS32(at, static_cast<int32_t>(std::strtol(argument, nullptr, 10))) == 0 ? 23
                                                                                                 : ABB_REJECT;
    case 14: {
        char value[256];
        if (RegMemReadCString(at, value, sizeof value) != 0)
            return ABB_REJECT;
        std::snprintf(text, capacity, "%s", value);
        return 24;
    }
    case 15:
        return RegMemWriteString(at, argument) == 0 ? 25 : ABB_REJECT;
    default:
        return ABB_REJECT;
    }
}

void AbbDriver(TMState* state) {
    if (!state || !state->port)
        return;
    CPort* port = state->port;
    PortSetEcho(port, 0);
    PortSetReadTimeout(port, kWaitTimeoutMs);
    PortFlushInput(port);
    RobotBoundWrites(port);
    uint8_t frame[kMaxFrameBytes];
    int have = 0;
    bool inFrame = false;
    auto reply = [state](uint8_t code, const char* text) {
        uint8_t out[ABB_MAX_FRAME + 4];
        int n = AbbBuildFrame(code, text, out, sizeof out);
        if (n == 0)
            n = AbbBuildFrame(ABB_REJECT, "", out, sizeof out);
        RobotWrite(state, out, n);
    };
    while (state->runState == TM_RUNNING) {
        if (!inFrame) {
            PortSetReadTimeout(port, kWaitTimeoutMs);
            int c = PortGetByte(port);
            if (c == '\r') {
                if (RobotCheckCommandMode(state))
                    break;
            } else if (c == kStx) {
                inFrame = true;
                have = 0;
                PortSetReadTimeout(port, kFrameTimeoutMs);
            } else if (c >= 0) {
                reply(ABB_REJECT, "");
            } else if (state->runState == TM_RUNNING && PortGetStatus(port) >= 0) {
                PortResetStatus(port);
            }
        } else {
            int c = PortGetByte(port);
            if (c >= 0) {
                frame[have++] = static_cast<uint8_t>(c);
                // Complete once the check byte after ETX is in (the code byte may itself be 3).
                bool complete = have >= 3 && frame[have - 2] == kEtx;
                // A frame that has not ended when the buffer is full is cut there and refused.
                if (complete || have == kMaxFrameBytes) {
                    inFrame = false;
                    AbbFrame request;
                    char text[ABB_MAX_TEXT + 1];
                    if (!complete || AbbParseFrame(frame, have, request) != 0) {
                        reply(ABB_REJECT, "");
                    } else {
                        uint8_t code = AbbRunCommand(request, text, sizeof text);
                        reply(code, code == ABB_REJECT ? "" : text);
                    }
                }
            } else if (PortGetStatus(port) < 0) {
                inFrame = false;
            }
        }
        RobotCheckSessionEnd(state);
    }
}
