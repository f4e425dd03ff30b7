/*
 * Carries a stream's block reads and writes over the pipe buffer, handing MoveInPieces a lambda
 * that moves one piece; the time-out of -1 lets a piece wait without limit.
 */
#include "foundation/filestream/fifo_stream.h"

int CZorFifoStream::ReadBlock(void* buffer, int n) {
    auto* out = static_cast<char*>(buffer);
    return CZorIStream::MoveInPieces(n, m_pipe.IsOpen(),
                                     [&](int at, int count) { return m_pipe.Read(out + at, count, -1); });
}

int CZorFifoStream::Write(const void* buffer, int n) {
    const auto* in = static_cast<const char*>(buffer);
    return CZorOStream::MoveInPieces(n, m_pipe.IsOpen(),
                                     [&](int at, int count) { return m_pipe.Write(in + at, count, -1); });
}
