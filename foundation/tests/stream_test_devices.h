#pragma once

#include <cstring>
#include <string>

#include "foundation/stream/zor_stream.h"

// Input device over a byte string that reports end of data once it is used up,
// as a file or socket does (state bit 1, result 1).
class TestInStream : public CZorIStream {
public:
    TestInStream(int mode, std::string bytes, bool nativeOrder = false)
        : CZorIStream(mode), m_bytes(std::move(bytes)) {
        m_nativeOrder = nativeOrder;
    }

    int ReadBlock(void* buffer, int n) override {
        if (n < 0) {
            m_lastError = ErrBadArgument;
            m_lastCount = 0;
            return ErrBadArgument;
        }
        m_lastError = 0;
        int k = static_cast<int>(m_bytes.size() - m_pos);
        if (k > n)
            k = n;
        std::memcpy(buffer, m_bytes.data() + m_pos, k);
        m_pos += k;
        m_lastCount = k;
        if (k < n) {
            SetState(StateEnd);
            return 1;
        }
        return 0;
    }

    std::string Rest() const { return m_bytes.substr(m_pos); }

private:
    std::string m_bytes;
    std::size_t m_pos = 0;
};

// Output device collecting every byte; counts device calls so tests can tell
// that a typed value went out in one write.
class TestOutStream : public CZorOStream {
public:
    explicit TestOutStream(int mode, bool nativeOrder = false) : CZorOStream(mode) {
        m_nativeOrder = nativeOrder;
    }

    int Write(const void* buffer, int n) override {
        if (n < 0) {
            m_lastError = ErrBadArgument;
            m_lastCount = 0;
            return ErrBadArgument;
        }
        ++writes;
        m_lastError = 0;
        bytes.append(static_cast<const char*>(buffer), n);
        m_lastCount = n;
        return 0;
    }

    std::string bytes;
    int writes = 0;
};
