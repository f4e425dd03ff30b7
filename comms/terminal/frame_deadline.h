// How long a network peer may take to finish a request once its first byte has arrived. A peer
// that starts frames and never ends them would otherwise hold its session slot for good.
#pragma once

#include "foundation/msg/msg_stream.h"
#include "foundation/os/ks_os.h"

#include <cstdint>

// A binary frame comes from a program: a few seconds is plenty. A text line may be typed by hand
// at the console, so it gets longer.
constexpr int32_t kTerminalFrameTimeoutMs = 5000;
constexpr int32_t kTerminalTypedLineTimeoutMs = 30000;
// While every slot of the shared session table is taken, a terminal session that has completed no
// request for this long gives its slot up for the next client.
constexpr int32_t kTerminalIdleWhenFullMs = 5000;

class CFrameDeadline {
public:
    // Called after each receive into the stream with its result; true once the request in progress
    // has been incomplete for longer than its kind allows.
    bool Expired(CMsgStream* in, int received) {
        if (received != MSG_RECV_INCOMPLETE || !in || in->Length() == 0) {
            m_running = false;
            return false;
        }
        const int32_t now = KSGetTicks();
        if (!m_running) {
            m_running = true;
            m_start = now;
            return false;
        }
        const int32_t limit =
            MsgStreamGetType(in) == MSG_TYPE_PLAIN ? kTerminalTypedLineTimeoutMs : kTerminalFrameTimeoutMs;
        return now - m_start > limit;
    }

private:
    bool m_running = false;
    int32_t m_start = 0;
};
