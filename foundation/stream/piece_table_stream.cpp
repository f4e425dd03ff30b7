/*
 * Keeps a byte queue in a linked list of chunks and moves bytes between it, plain memory and
 * streams. Writers get the last chunk with space from GetWritableChunk, copy to its end and raise
 * held; readers take from the first chunk, advance read, lower held and drop the chunk once it is
 * empty. The stream class on top turns the counts of Append and Extract into results, error codes
 * and last counts for its two halves.
 */
#include "foundation/stream/piece_table_stream.h"

#include <cstring>
#include <new>

CPieceTable::~CPieceTable() {
    Clear();
}

void CPieceTable::Clear() {
    while (m_first) {
        Chunk* next = m_first->next;
        delete m_first;
        m_first = next;
    }
    // Without this, GetWritableChunk would look at a freed chunk after a Clear.
    m_last = nullptr;
    m_allocated = 0;
}

CPieceTable::Chunk* CPieceTable::GetWritableChunk() {
    // Room counts only the space behind the written bytes; what reading has freed at the front of
    // a chunk is not reused.
    if (m_last && m_last->Room() > 0)
        return m_last;
    // Running out of memory gives null here, which the callers turn into a short count.
    Chunk* chunk = new (std::nothrow) Chunk;
    if (!chunk)
        return nullptr;
    if (m_last)
        m_last->next = chunk;
    else
        m_first = chunk;
    m_last = chunk;
    m_allocated += kChunkSize;
    return chunk;
}

CPieceTable::Chunk* CPieceTable::GetFirstChunk() const {
    // A chunk can be linked but empty after ReadFrom received nothing. It is then the last one, so
    // the queue counts as empty.
    return m_first && m_first->held > 0 ? m_first : nullptr;
}

// Needs a first chunk. When that was the only one, m_last is cleared too, so that the next write
// starts a new list.
void CPieceTable::DropFirstChunk() {
    Chunk* chunk = m_first;
    m_first = chunk->next;
    if (!m_first)
        m_last = nullptr;
    delete chunk;
    m_allocated -= kChunkSize;
}

unsigned CPieceTable::Append(const void* data, unsigned n) {
    const char* in = static_cast<const char*>(data);
    unsigned stored = 0;
    while (stored < n) {
        Chunk* chunk = GetWritableChunk();
        if (!chunk)
            break;
        // Appending 1500 bytes to an empty table stores 1024 in one chunk and 476 in the next.
        unsigned k = chunk->Room() < n - stored ? chunk->Room() : n - stored;
        std::memcpy(chunk->End(), in + stored, k);
        chunk->held += k;
        stored += k;
    }
    return stored;
}

unsigned CPieceTable::Extract(void* data, unsigned n) {
    char* out = static_cast<char*>(data);
    unsigned copied = 0;
    while (copied < n) {
        Chunk* chunk = GetFirstChunk();
        if (!chunk)
            break;
        unsigned k = chunk->held < n - copied ? chunk->held : n - copied;
        std::memcpy(out + copied, chunk->read, k);
        chunk->read += k;
        chunk->held -= k;
        copied += k;
        if (chunk->held == 0)
            DropFirstChunk();
    }
    return copied;
}

int CPieceTable::ReadFrom(CZorIStream& stream, unsigned n) {
    unsigned appended = 0;
    while (appended < n) {
        Chunk* chunk = GetWritableChunk();
        if (!chunk)
            break;
        unsigned k = chunk->Room() < n - appended ? chunk->Room() : n - appended;
        // The stream reads straight into the chunk, and held grows only by the count it reports,
        // so space it did not fill never becomes readable.
        stream.Read(chunk->End(), static_cast<int>(k));
        int got = stream.GetLastCount();
        if (got > 0) {
            chunk->held += static_cast<unsigned>(got);
            appended += static_cast<unsigned>(got);
        }
        // Bytes that arrived before the failure stay queued, although the result is -1.
        if (stream.HasFailed())
            return -1;
        // A source that runs short without failing: keep what arrived.
        if (static_cast<unsigned>(got) < k)
            break;
    }
    return static_cast<int>(appended);
}

unsigned CPieceTable::WriteTo(CZorOStream& stream, unsigned n) {
    unsigned consumed = 0;
    while (consumed < n) {
        Chunk* chunk = GetFirstChunk();
        if (!chunk)
            break;
        unsigned k = chunk->held < n - consumed ? chunk->held : n - consumed;
        int result = stream.Write(chunk->read, static_cast<int>(k));
        // A failed write consumes nothing of the current chunk; chunks written earlier in the loop
        // are already gone.
        if (stream.HasFailed())
            break;
        // Result 0 means all k bytes were taken. Otherwise the stream's own count is used, held
        // within 0..k so that held cannot drop below zero.
        unsigned moved =
            result == 0 ? k : static_cast<unsigned>(stream.GetLastCount() > 0 ? stream.GetLastCount() : 0);
        if (moved > k)
            moved = k;
        chunk->read += moved;
        chunk->held -= moved;
        consumed += moved;
        if (chunk->held == 0)
            DropFirstChunk();
        // Stopping here keeps a stream that takes nothing from looping forever; the rest stays
        // queued for a later call.
        if (moved < k)
            break;
    }
    return consumed;
}

void CPieceTable::CopyTo(CZorOStream& stream) const {
    for (Chunk* chunk = m_first; chunk && chunk->held > 0; chunk = chunk->next) {
        stream.Write(chunk->read, static_cast<int>(chunk->held));
        if (stream.HasFailed() || stream.AtEnd())
            break;
    }
}

unsigned CPieceTable::GetLength() const {
    // Adds up the list on each call, so the cost grows with the number of chunks.
    unsigned total = 0;
    for (Chunk* chunk = m_first; chunk; chunk = chunk->next)
        total += chunk->held;
    return total;
}

int CPieceTableStream::Write(const void* buffer, int n) {
    if (n < 0) {
        // Both bases offer a member of this name, so the qualifier picks the output half.
        CZorOStream::m_lastError = ErrBadArgument;
        CZorOStream::m_lastCount = 0;
        return ErrBadArgument;
    }
    CZorOStream::m_lastError = 0;
    unsigned stored = m_table.Append(buffer, static_cast<unsigned>(n));
    CZorOStream::m_lastCount = static_cast<int>(stored);
    if (stored < static_cast<unsigned>(n)) {
        // Append falls short only when memory ran out; the last count tells how many bytes were
        // kept.
        CZorOStream::SetState(StateShortWrite);
        return 1;
    }
    return 0;
}

int CPieceTableStream::ReadBlock(void* buffer, int n) {
    if (n < 0) {
        CZorIStream::m_lastError = ErrBadArgument;
        CZorIStream::m_lastCount = 0;
        return ErrBadArgument;
    }
    CZorIStream::m_lastError = 0;
    unsigned copied = m_table.Extract(buffer, static_cast<unsigned>(n));
    CZorIStream::m_lastCount = static_cast<int>(copied);
    // No stream state is set here, so a queue that ran dry shows only in the result 1 and the last
    // count.
    return copied == static_cast<unsigned>(n) ? 0 : 1;
}

CZorOStream& operator<<(CZorOStream& stream, const CPieceTableStream& source) {
    source.GetTable().CopyTo(stream);
    return stream;
}
