#include "foundation/filestream/fifo_stream.h"

int CZorFifoStream::ReadBlock(void* buffer, int n) {
    if (n < 0 || !m_pipe.IsOpen()) {
        CZorIStream::m_lastError = ErrBadArgument;
        CZorIStream::m_lastCount = 0;
        return ErrBadArgument;
    }
    CZorIStream::m_lastError = 0;
    auto* out = static_cast<char*>(buffer);
    int moved = 0;
    while (moved < n) {
        int result = m_pipe.Read(out + moved, n - moved, -1);
        if (result < 0) {
            CZorIStream::m_state |= StateFailed;
            CZorIStream::m_lastError = result;
            break;
        }
        if (result == 0) {
            CZorIStream::m_state |= StateEnd;
            break;
        }
        moved += result;
    }
    CZorIStream::m_lastCount = moved;
    return moved == n ? 0 : 1;
}

int CZorFifoStream::Write(const void* buffer, int n) {
    if (n < 0 || !m_pipe.IsOpen()) {
        CZorOStream::m_lastError = ErrBadArgument;
        CZorOStream::m_lastCount = 0;
        return ErrBadArgument;
    }
    CZorOStream::m_lastError = 0;
    const auto* in = static_cast<const char*>(buffer);
    int moved = 0;
    while (moved < n) {
        int result = m_pipe.Write(in + moved, n - moved, -1);
        if (result < 0) {
            CZorOStream::m_state |= StateFailed;
            CZorOStream::m_lastError = result;
            break;
        }
        if (result == 0) {
            CZorOStream::m_state |= StateEnd;
            break;
        }
        moved += result;
    }
    CZorOStream::m_lastCount = moved;
    return moved == n ? 0 : 1;
}
