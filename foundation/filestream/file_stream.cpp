#include "foundation/filestream/file_stream.h"

bool CZorOFStream::Open(const char* name) {
    if (!name || !*name || m_file)
        return false;
    m_file = FsOpen(name, "w");
    if (!m_file)
        return false;
    m_owns = true;
    m_state = 0;
    m_lastError = 0;
    return true;
}

int CZorOFStream::Close() {
    if (!m_file || !m_owns)
        return 0;
    int result = FsClose(m_file);
    m_file = nullptr;
    m_state |= StateFailed;
    if (result != 0) {
        m_lastError = ErrWrite;
        return ErrWrite;
    }
    return 0;
}

int CZorOFStream::Write(const void* buffer, int n) {
    if (n <= 0 || !m_file) {
        m_lastCount = 0;
        return ErrBadArgument;
    }
    m_lastError = 0;
    const int32_t written = FsWrite(buffer, n, 1, m_file);
    m_lastCount = written > 0 ? written : 0;
    if (written != n) {
        m_state |= StateFailed;
        m_lastError = ErrWrite;
        return 1;
    }
    return 0;
}

bool CZorIFStream::Open(const char* name) {
    if (!name || !*name || m_file)
        return false;
    m_file = FsOpen(name, "r");
    if (!m_file)
        return false;
    m_owns = true;
    m_state = 0;
    m_lastError = 0;
    return true;
}

int CZorIFStream::Close() {
    if (!m_file || !m_owns)
        return 0;
    int result = FsClose(m_file);
    m_file = nullptr;
    m_state |= StateFailed;
    return result == 0 ? 0 : -8;
}

int CZorIFStream::ReadBlock(void* buffer, int n) {
    if (n < 0 || !m_file) {
        m_lastCount = 0;
        return ErrBadArgument;
    }
    if (n == 0)
        return 0;
    m_lastError = 0;
    auto* out = static_cast<char*>(buffer);
    int got = 0;
    while (got < n) {
        const int32_t k = FsRead(out + got, 1, n - got, m_file);
        if (k <= 0) {
            m_state |= FsEof(m_file) ? StateEnd : StateFailed;
            break;
        }
        got += k;
    }
    m_lastCount = got;
    return got < n ? 1 : 0;
}
