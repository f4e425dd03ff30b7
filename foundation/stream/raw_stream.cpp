#include "foundation/stream/raw_stream.h"

#include <cstring>

CZorRawOutStream::CZorRawOutStream(void* block, int size)
    : CZorOStream(ModeBinary), m_start(static_cast<char*>(block)), m_size(size < 0 ? 0 : size),
      m_cursor(m_start) {}

int CZorRawOutStream::Write(const void* buffer, int n) {
    m_lastCount = 0;
    if (n < 0 || !m_start) {
        m_lastError = ErrBadArgument;
        return ErrBadArgument;
    }
    if (static_cast<long long>(m_cursor - m_start) + n > m_size) {
        m_lastError = ErrNoRoom;
        return ErrNoRoom;
    }
    if (n > 0)
        std::memcpy(m_cursor, buffer, n);
    m_cursor += n;
    m_lastError = 0;
    m_lastCount = n;
    return 0;
}

CZorRawInStream::CZorRawInStream(const void* block, int size)
    : CZorIStream(ModeBinary), m_start(static_cast<const char*>(block)), m_size(size < 0 ? 0 : size),
      m_cursor(m_start) {}

int CZorRawInStream::ReadBlock(void* buffer, int n) {
    m_lastCount = 0;
    if (n < 0 || !m_start) {
        m_lastError = ErrBadArgument;
        return ErrBadArgument;
    }
    if (GetRemaining() < n) {
        // Marked as the end of the data, so that a loader checking the stream's state after a run of
        // reads sees a record that ended early, as it does on a file.
        SetState(StateEnd);
        m_lastError = ErrNoData;
        return ErrNoData;
    }
    if (n > 0)
        std::memcpy(buffer, m_cursor, n);
    m_cursor += n;
    m_lastError = 0;
    m_lastCount = n;
    return 0;
}

int CZorCountingStream::Write(const void*, int n) {
    if (n < 0) {
        m_lastError = ErrBadArgument;
        m_lastCount = 0;
        return ErrBadArgument;
    }
    m_count += n;
    m_lastError = 0;
    m_lastCount = n;
    return 0;
}
