#include "foundation/filestream/file_stream.h"

#include <cstdio>

namespace {

// Opens a named file for a stream that holds none; the stream then owns the
// file and starts afresh. False for a missing name, a file already held, or a
// failed open.
bool OpenOwned(FsFile*& file, bool& owns, int& state, int& lastError, const char* name, const char* mode) {
    if (!name || !*name || file)
        return false;
    // Settings files are named relative to the root: opened by their full path, they land in the
    // same place whatever directory a console session moved to.
    char full[260];
    const bool relative = name[0] != '/' && name[0] != '\\' && name[1] != ':';
    if (relative && std::snprintf(full, sizeof full, "/%s", name) < int(sizeof full))
        name = full;
    file = FsOpen(name, mode);
    if (!file)
        return false;
    owns = true;
    state = 0;
    lastError = 0;
    return true;
}

// Closes a file the stream owns, which then fails every further call; the
// file system's result, 0 when there was nothing to close.
int CloseOwned(FsFile*& file, bool owns, int& state) {
    if (!file || !owns)
        return 0;
    int result = FsClose(file);
    file = nullptr;
    state |= CZorStream::StateFailed;
    return result;
}

} // namespace

bool CZorOFStream::Open(const char* name) {
    if (!OpenOwned(m_file, m_owns, m_state, m_lastError, name, "w"))
        return false;
    m_writeFailed = false;
    return true;
}

int CZorOFStream::Close() {
    if (m_writeFailed)
        return Discard();
    if (CloseOwned(m_file, m_owns, m_state) != 0) {
        m_lastError = ErrWrite;
        return ErrWrite;
    }
    return 0;
}

int CZorOFStream::Discard() {
    if (!m_file || !m_owns)
        return 0;
    // The file system stores a file only at its close: dropped here, the old contents stay whole.
    FsDiscard(m_file);
    m_file = nullptr;
    m_state |= StateFailed;
    m_lastError = ErrWrite;
    return ErrWrite;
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
        m_writeFailed = true;
        return 1;
    }
    return 0;
}

bool CZorIFStream::Open(const char* name) {
    return OpenOwned(m_file, m_owns, m_state, m_lastError, name, "r");
}

int CZorIFStream::Close() {
    return CloseOwned(m_file, m_owns, m_state) == 0 ? 0 : -8;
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
