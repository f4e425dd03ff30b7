// A port that keeps every byte written to it and splits binary asynchronous frames (0xAA, a
// 16-bit length, the payload and its terminator) back into their payloads.
#pragma once

#include "foundation/port/port.h"

#include <cstdint>
#include <string>
#include <vector>

class FramePort : public CPort {
public:
    FramePort() : CPort(0) {}
    int PeekByte() override { return -1; }
    int Read(void*, int) override { return -1; }
    int ReadLine(char*, int, const char*) override { return -1; }
    int GetReadable() override { return 0; }
    int WaitReadable(int) override { return -1; }

    std::vector<std::string> Frames() const {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos + 3 <= bytes.size() && uint8_t(bytes[pos]) == 0xAA) {
            const size_t len = (uint8_t(bytes[pos + 1]) << 8) | uint8_t(bytes[pos + 2]);
            out.push_back(bytes.substr(pos + 3, len - 1));
            pos += 3 + len;
        }
        return out;
    }
    std::string bytes;

protected:
    int WriteDevice(const void* data, int n) override {
        bytes.append(static_cast<const char*>(data), size_t(n));
        m_portLastCount = n;
        return 0;
    }
};
