// A reply channel that keeps every frame written to it, and a reader of binary reply frames.
#pragma once

#include "foundation/msg/msg_stream.h"
#include "foundation/port/port.h"

#include <cstdint>
#include <string>
#include <vector>

class CaptureReplyPort : public CPort {
public:
    CaptureReplyPort() : CPort(0) {}

    int PeekByte() override { return -1; }
    int Read(void*, int) override { return -1; }
    int ReadLine(char*, int, const char*) override { return -1; }
    int GetReadable() override { return 0; }
    int WaitReadable(int) override { return -1; }

    // Payloads of the binary reply frames: type byte, two length bytes (payload + 1), payload, CR.
    std::vector<std::string> Replies() const {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos + 3 <= bytes.size()) {
            const size_t len =
                (static_cast<uint8_t>(bytes[pos + 1]) << 8) | static_cast<uint8_t>(bytes[pos + 2]);
            if (static_cast<uint8_t>(bytes[pos]) != 0xA8 || len == 0 || pos + 3 + len > bytes.size())
                break;
            out.push_back(bytes.substr(pos + 3, len - 1));
            pos += 3 + len;
        }
        return out;
    }

    std::string bytes;

protected:
    int WriteDevice(const void* data, int n) override {
        bytes.append(static_cast<const char*>(data), static_cast<size_t>(n));
        m_portLastCount = n;
        return 0;
    }
};
