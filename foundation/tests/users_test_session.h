// A terminal session over a loopback connection for the command handler tests:
// requests go in as binary frames, the handler runs the way the dispatcher
// calls it, and replies and the status are read back as frames.
#pragma once

#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port_api.h"
#include "foundation/port/socket_port.h"
#include "foundation/tests/socket_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A fresh, formatted flash in process memory for the settings files.
class TestFlash {
public:
    TestFlash() {
        EnsureKSInit();
        SetFlashFileName(nullptr);
        ok = InitFlashStore() == 0 && IsFlashReady() == 0;
    }
    ~TestFlash() { ShutdownFlashStore(); }
    TestFlash(const TestFlash&) = delete;
    TestFlash& operator=(const TestFlash&) = delete;
    bool ok = false;
};

inline void AppendU32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void AppendText(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

inline uint32_t U32At(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

class TestSession {
public:
    using Handler = int (*)(TMState*);

    explicit TestSession(int32_t number = 1) {
        EnsureKSInit();
        int local = -1;
        ok = LoopbackPair(&local, &peer);
        state.port = CreateSocketPort(0, local, number);
        state.request = MsgStreamCreate(2048, 2);
        state.reply = MsgStreamCreate(2048, 2);
        state.sessionNumber = number;
    }
    ~TestSession() {
        MsgStreamDelete(state.request);
        MsgStreamDelete(state.reply);
        PortDelete(state.port);
        close(peer);
    }
    TestSession(const TestSession&) = delete;
    TestSession& operator=(const TestSession&) = delete;

    // Sends letter + body as one binary request, runs the handler, sends its
    // result as the status and returns it.
    int Run(Handler handler, char letter, const Bytes& body) {
        Bytes frame = {0xA8, 0, 0};
        frame.push_back(static_cast<uint8_t>(letter));
        frame.insert(frame.end(), body.begin(), body.end());
        frame.push_back(0x0D);
        frame[1] = static_cast<uint8_t>((frame.size() - 3) >> 8);
        frame[2] = static_cast<uint8_t>(frame.size() - 3);
        if (send(peer, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
            return -100;
        if (MsgStreamReceive(state.request, state.port, 2000) != 0)
            return -101;
        MsgStreamSetFraming(state.reply, state.request->GetFraming());
        MsgStreamReset(state.reply);
        StreamReadByte(state.request);
        if (StreamReadByte(state.request) != letter)
            return -102;
        int result = handler(&state);
        StreamWriteUChar(state.reply, static_cast<unsigned char>(result));
        MsgStreamSendStatus(state.reply, state.port, 2000);
        MsgStreamReset(state.request);
        return result;
    }

    // The next frame: its type byte and its content without the end byte.
    bool Next(uint8_t* type, Bytes* content) {
        uint8_t head[3];
        if (ReadExactly(peer, head, 3) != 3)
            return false;
        int n = head[1] << 8 | head[2];
        Bytes b(static_cast<size_t>(n));
        if (ReadExactly(peer, b.data(), n) != n || n == 0)
            return false;
        b.pop_back();
        *type = head[0];
        *content = b;
        return true;
    }

    // All reply frames up to and including the status; the replies' contents.
    std::vector<Bytes> Replies(Bytes* status = nullptr) {
        std::vector<Bytes> replies;
        uint8_t type = 0;
        Bytes content;
        while (Next(&type, &content)) {
            if (type == 0xA9) {
                if (status)
                    *status = content;
                break;
            }
            replies.push_back(content);
        }
        return replies;
    }

    TMState state;
    int peer = -1;
    bool ok = false;
};
