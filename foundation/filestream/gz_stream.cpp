/*
 * Compresses or decompresses through zlib between the caller's memory and an attached stream.
 * AttachInput or AttachOutput picks the mode, and one z_stream and one buffer serve both, so an
 * object works in one direction at a time until Finish makes it idle again. Reads refill the
 * buffer once inflate has used it up; writes let deflate fill it and then flush it. The attached
 * stream must outlive the work, because Finish, which the destructor also calls, may still write
 * to it.
 */
#include "foundation/filestream/gz_stream.h"

#include <cstring>
#include <new>

CGZStream::CGZStream() : CZorIStream(ModeBinary), CZorOStream(ModeBinary) {
    std::memset(&m_zlib, 0, sizeof m_zlib);
}

CGZStream::~CGZStream() {
    Finish();
}

bool CGZStream::AllocateBuffer() {
    if (!m_buffer)
        m_buffer = new (std::nothrow) unsigned char[kBufferSize];
    return m_buffer != nullptr;
}

void CGZStream::FreeBuffer() {
    delete[] m_buffer;
    m_buffer = nullptr;
}

int CGZStream::AttachInput(CZorIStream* input) {
    if (!input || m_gzMode != Idle || !AllocateBuffer())
        return -1;
    // Zeroed allocator fields make zlib use its default allocation, and the null next_in tells
    // inflateInit that no input is there yet.
    std::memset(&m_zlib, 0, sizeof m_zlib);
    int result = inflateInit(&m_zlib);
    if (result != Z_OK) {
        std::memset(&m_zlib, 0, sizeof m_zlib);
        FreeBuffer();
        return result;
    }
    m_input = input;
    m_reachedEnd = false;
    m_gzMode = Decompressing;
    return 0;
}

int CGZStream::AttachOutput(CZorOStream* output, int level) {
    if (!output || m_gzMode != Idle || !AllocateBuffer())
        return -1;
    std::memset(&m_zlib, 0, sizeof m_zlib);
    int result = deflateInit2(&m_zlib, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        std::memset(&m_zlib, 0, sizeof m_zlib);
        FreeBuffer();
        return result;
    }
    // The distance from m_buffer to next_out is the count of compressed bytes waiting, which
    // FlushOutputBuffer relies on.
    m_zlib.next_out = m_buffer;
    m_zlib.avail_out = kBufferSize;
    m_output = output;
    m_gzMode = Compressing;
    return 0;
}

int CGZStream::ReadBlock(void* buffer, int n) {
    if (m_gzMode != Decompressing)
        return -1;
    if (n <= 0)
        return 0;
    m_zlib.next_out = static_cast<Bytef*>(buffer);
    m_zlib.avail_out = static_cast<uInt>(n);
    int result;
    do {
        if (m_zlib.avail_in == 0) {
            // Through the typed read, so bytes the input stream holds back come first.
            m_input->Read(m_buffer, kBufferSize);
            int arrived = m_input->GetLastCount();
            m_zlib.next_in = m_buffer;
            m_zlib.avail_in = arrived > 0 ? static_cast<uInt>(arrived) : 0;
        }
        result = inflate(&m_zlib, Z_NO_FLUSH);
    } while (result == Z_OK && m_zlib.avail_out > 0);

    // The room inflate left unused gives the count: 100 bytes asked for with avail_out at 30 means
    // 70 arrived.
    const int count = n - static_cast<int>(m_zlib.avail_out);
    CZorIStream::m_lastCount = count;
    if (result == Z_STREAM_END)
        m_reachedEnd = true;
    // Without further input inflate returns Z_BUF_ERROR, a negative code, so the input stream's
    // own state and error are reported instead of zlib's.
    if (result < 0 && m_input->GetState() != 0) {
        // A file that ends early reports its own end of data.
        CZorIStream::m_state |= m_input->GetState();
        CZorIStream::m_lastError = m_input->GetLastError();
    } else if (result == Z_STREAM_END) {
        // Meeting the end exactly at the last wanted byte is still a full read; the end state
        // waits for a read that comes up short.
        if (count < n)
            CZorIStream::m_state |= StateEnd;
    } else if (result != Z_OK) {
        CZorIStream::m_state |= StateFailed;
        CZorIStream::m_lastError = result;
    }
    if (count == n)
        return 0;
    // A short read is never reported as complete, even where no error code names it.
    return CZorIStream::m_lastError != 0 ? CZorIStream::m_lastError : 1;
}

void CGZStream::FlushOutputBuffer() {
    if (m_gzMode != Compressing)
        return;
    const int pending = static_cast<int>(m_zlib.next_out - m_buffer);
    int written = 0;
    while (written < pending) {
        m_output->Write(m_buffer + written, pending - written);
        const int moved = m_output->GetLastCount();
        if (moved > 0)
            written += moved;
        if (m_output->GetState() != 0 || moved <= 0)
            break;
    }
    const int left = pending - written;
    // Bytes the output did not take move to the front for the next flush: of 2048 pending with 500
    // taken, 1548 stay and avail_out becomes 500.
    if (left > 0 && written > 0)
        std::memmove(m_buffer, m_buffer + written, static_cast<size_t>(left));
    m_zlib.next_out = m_buffer + left;
    m_zlib.avail_out = static_cast<uInt>(kBufferSize - left);
}

int CGZStream::WriteBlock(const void* buffer, int n) {
    if (m_gzMode != Compressing)
        return -1;
    if (n <= 0)
        return 0;
    m_zlib.next_in = static_cast<Bytef*>(const_cast<void*>(buffer));
    m_zlib.avail_in = static_cast<uInt>(n);
    int result;
    do {
        result = deflate(&m_zlib, Z_NO_FLUSH);
        if (result != Z_OK)
            break;
        if (m_zlib.avail_out == 0)
            FlushOutputBuffer();
        if (m_output->GetState() != 0)
            break;
    } while (m_zlib.avail_in > 0);

    // Counts the bytes deflate accepted, not those that reached the output; their compressed form
    // may still sit in zlib or in the buffer.
    const int count = n - static_cast<int>(m_zlib.avail_in);
    m_zlib.next_in = nullptr;
    m_zlib.avail_in = 0;
    CZorOStream::m_lastCount = count;
    if (m_output->GetState() != 0) {
        CZorOStream::m_state |= m_output->GetState();
        CZorOStream::m_lastError = m_output->GetLastError();
    } else if (result < 0) {
        CZorOStream::m_state |= StateFailed;
        CZorOStream::m_lastError = result;
    }
    if (count == n)
        return 0;
    return CZorOStream::m_lastError != 0 ? CZorOStream::m_lastError : 1;
}

int CGZStream::Finish() {
    int outcome = 0;
    if (m_gzMode == Compressing) {
        m_zlib.next_in = nullptr;
        m_zlib.avail_in = 0;
        bool ended = false;
        int result = Z_OK;
        // Only full buffers leave before the last piece, as during writing.
        while (m_output->GetState() == 0) {
            // Z_OK under Z_FINISH means deflate ran out of output room, so the buffer is emptied
            // and the call repeated until Z_STREAM_END.
            result = deflate(&m_zlib, Z_FINISH);
            if (result == Z_STREAM_END) {
                FlushOutputBuffer();
                // The end counts only if the last piece also left the buffer and the output
                // reports no error.
                ended = m_output->GetState() == 0 && m_zlib.next_out == m_buffer;
                break;
            }
            if (result != Z_OK)
                break;
            FlushOutputBuffer();
        }
        deflateEnd(&m_zlib);
        if (!ended) {
            if (m_output->GetLastError() != 0)
                outcome = m_output->GetLastError();
            else
                outcome = result < 0 ? result : -1;
        }
    } else if (m_gzMode == Decompressing) {
        inflateEnd(&m_zlib);
    }
    // m_reachedEnd is left alone, so HasReachedEnd still answers after Finish.
    std::memset(&m_zlib, 0, sizeof m_zlib);
    FreeBuffer();
    m_input = nullptr;
    m_output = nullptr;
    m_gzMode = Idle;
    return outcome;
}
