/*
 * Implements the state and bookkeeping that ports share, and a timed port that receives through
 * RawReceive. Results travel in two places: m_status holds the port's condition, and
 * m_portLastCount the bytes moved by the last call, which the stream wrappers copy into the stream
 * fields. A negative m_status sticks: reads, gathered writes and input flushing return it at once
 * until ClearStatus or ResetStatus lifts it.
 */
#include "foundation/port/port.h"

#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"

#include <cstring>
#include <mutex>

namespace {
// Guards every port's byte counts. A leaf: ports count inside module locks, so the global lock
// must not be taken here.
std::mutex g_statsMutex;
} // namespace

CPort::CPort(int kind) : CZorIStream(ModeHex), CZorOStream(ModeHex), m_kind(kind) {}

// Mirrors the device result into the input stream's fields, so code that knows only the stream
// sees the same count and error. Only PORT_BROKEN ends the stream; other errors leave its state
// alone.
int CPort::ReadBlock(void* data, int n) {
    int r = Read(data, n);
    CZorIStream::m_lastCount = m_portLastCount;
    CZorIStream::m_lastError = r;
    if (r == PORT_BROKEN)
        CZorIStream::SetState(StateEnd);
    return r;
}

int CPort::Write(const void* data, int n) {
    int r = WriteDevice(data, n);
    CZorOStream::m_lastCount = m_portLastCount;
    CZorOStream::m_lastError = r;
    if (r == PORT_BROKEN)
        CZorOStream::SetState(StateEnd);
    return r;
}

// Stops at the first item that does not return 0, with the earlier items already written. The
// stream's last count then covers only the last item tried, not the whole gather.
int CPort::WriteGather(const KSBuffer* items, int count) {
    if (m_status < 0)
        return m_status;
    if (!items || count < 0) {
        m_status = PORT_BAD_ARGUMENT;
        return m_status;
    }
    int r = 0;
    for (int i = 0; i < count && r == 0; ++i)
        r = Write(items[i].buf, static_cast<int>(items[i].len));
    return r;
}

int CPort::FlushInput() {
    if (m_status < 0)
        return m_status;
    char scrap[100];
    // The amount is taken once, so a steady sender cannot keep the loop going: 250 waiting bytes
    // are read as 100, 100 and 50, and later arrivals stay. A short read ends it early.
    int left = GetReadable();
    while (left > 0) {
        int piece = left < static_cast<int>(sizeof scrap) ? left : static_cast<int>(sizeof scrap);
        int r = Read(scrap, piece);
        if (r < 0) {
            m_status = PORT_PEEK_FAILED;
            return m_status;
        }
        left -= m_portLastCount;
        if (m_portLastCount < piece)
            break;
    }
    m_status = PORT_OK;
    return 0;
}

// Lifts any status but PORT_CLOSED, including a broken one; ResetStatus is the counterpart that
// keeps PORT_BROKEN but lifts a closed one.
int CPort::ClearStatus() {
    if (m_status != PORT_CLOSED)
        m_status = PORT_OK;
    return m_status;
}

int CPort::ResetStatus() {
    if (m_status != PORT_BROKEN)
        m_status = PORT_OK;
    return m_status;
}

int CPort::GetEcho(uint8_t* out) {
    if (out)
        *out = m_echo;
    return m_echo;
}

int CPort::SetEcho(uint8_t flag) {
    m_echo = flag ? 1 : 0;
    return 0;
}

int CPort::Close() {
    m_status = PORT_CLOSED;
    return PORT_CLOSED;
}

int CPort::SetReadTimeout(int ms) {
    if (ms < -1 || ms > MAX_TIMEOUT_MS)
        return PORT_BAD_ARGUMENT;
    m_readTimeout = ms;
    return 0;
}

int CPort::SetWriteTimeout(int ms) {
    if (ms < -1 || ms > MAX_TIMEOUT_MS)
        return PORT_BAD_ARGUMENT;
    m_writeTimeout = ms;
    return 0;
}

int CPort::ResetStatistics() {
    std::lock_guard<std::mutex> lock(g_statsMutex);
    m_stats = PortStatistics{};
    m_stats.resetTick = KSGetTicks();
    return 0;
}

int CPort::GetStatistics(PortStatistics* block) {
    if (!block)
        return PORT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_statsMutex);
    *block = m_stats;
    return 0;
}

int CPort::GetThroughput(int32_t* ms, int32_t* written, int32_t* read) {
    if (!ms || !written || !read)
        return PORT_BAD_ARGUMENT;
    PortStatistics s;
    {
        std::lock_guard<std::mutex> lock(g_statsMutex);
        // Copied under the lock, which is released before the queue queries below because it must
        // stay a leaf. Bytes still queued are taken off: 1000 written with 200 queued gives 800,
        // while unread input is added. The extra 1 keeps the time from being 0 within the tick of
        // the reset.
        s = m_stats;
    }
    *ms = KSGetTicks() - s.resetTick + 1;
    *written = s.bytesWritten - GetWriteQueued();
    *read = s.bytesRead + GetReadable();
    return 0;
}

int CPort::SetMode(int mode) {
    // Port modes name the encodings in a different order from the streams.
    int encoding;
    switch (mode) {
    case 0:
        encoding = ModeHex;
        break;
    case 1:
        encoding = ModeBinary;
        break;
    case 2:
        encoding = ModeText;
        break;
    default:
        return PORT_BAD_ARGUMENT;
    }
    // Both directions change together, and an unknown mode has returned before this with the old
    // encoding intact.
    CZorIStream::m_mode = encoding;
    CZorOStream::m_mode = encoding;
    m_portMode = mode;
    return 0;
}

void CPort::AddRead(int n) {
    std::lock_guard<std::mutex> lock(g_statsMutex);
    m_stats.bytesRead += n;
}

void CPort::AddWritten(int n) {
    std::lock_guard<std::mutex> lock(g_statsMutex);
    m_stats.bytesWritten += n;
}

CTimedPort::CTimedPort() : CPort(2) {
    m_sessionNumber = 0;
}

int CTimedPort::Read(void* data, int n) {
    if (m_status < 0)
        return m_status;
    if (!data || n < 0) {
        m_status = PORT_BAD_ARGUMENT;
        return m_status;
    }
    m_portLastCount = 0;
    if (n == 0) {
        m_status = PORT_OK;
        return 0;
    }
    // A partial result is kept but reported as a timeout: 4 bytes of 10 give a count of 4 and
    // PORT_TIMEOUT. Zero, or a negative value other than KS_SOCK_TIMEOUT, means the connection is
    // gone.
    int got = RawReceive(data, n, m_readTimeout);
    if (got >= n) {
        AddRead(got);
        m_portLastCount = got;
        m_status = PORT_OK;
    } else if (got == KS_SOCK_TIMEOUT) {
        m_status = PORT_TIMEOUT;
    } else if (got > 0) {
        AddRead(got);
        m_portLastCount = got;
        m_status = PORT_TIMEOUT;
    } else {
        m_connected = 0;
        m_status = PORT_BROKEN;
    }
    return m_status;
}

int CTimedPort::ReadLine(char* data, int n, const char* terminators) {
    if (m_status < 0)
        return m_status;
    if (!data || n < 2) {
        m_status = PORT_BAD_ARGUMENT;
        return m_status;
    }
    int room = n - 1;
    char* pos = data;
    m_portLastCount = 0;
    // Stands if the loop runs out of room. With n = 3, "AB" fills both places and the call ends
    // here, leaving even a CR that follows unread.
    m_status = PORT_LINE_TOO_LONG;
    int32_t start = KSGetTicks();
    int remaining = m_readTimeout;
    bool useTerminators = terminators && *terminators;
    while (room > 0) {
        char c;
        int got = RawReceive(&c, 1, remaining);
        if (got == KS_SOCK_TIMEOUT) {
            m_status = PORT_TIMEOUT;
            break;
        }
        if (got <= 0) {
            m_connected = 0;
            m_status = PORT_BROKEN;
            break;
        }
        // strchr also matches the string's own end, so a zero byte is excluded and stored as data.
        if (useTerminators && c != '\0' && std::strchr(terminators, c)) {
            // For "AB\r\nCD\r" with CR and LF as terminators, the first call ends at CR with a
            // count of 3; the second drops the LF and returns "CD". A CR arriving first is an
            // empty line with a count of 1.
            if (c == '\r' || m_portLastCount > 0) {
                ++m_portLastCount; // the terminator counts
                m_status = PORT_OK;
                break;
            }
            // A leading terminator other than CR is the tail of the last line.
        } else {
            *pos++ = c;
            --room;
            ++m_portLastCount;
        }
        if (m_readTimeout > 0) {
            // The timeout covers the whole line, not each byte: with 1000 ms set and 300 gone, the
            // next wait is 700. Settings of 0 and -1 are passed on unchanged.
            remaining = m_readTimeout - (KSGetTicks() - start);
            if (remaining < 0)
                remaining = 0;
        }
    }
    *pos = '\0';
    AddRead(m_portLastCount);
    return m_status;
}
