#pragma once

#include "foundation/stream/zor_stream.h"

// Binary streams over a block of memory the caller owns; they never allocate,
// free or wrap, and refuse a transfer that does not fit whole.
class CZorRawOutStream : public CZorOStream {
public:
    enum { ErrNoRoom = -5 };

    CZorRawOutStream(void* block, int size);
    ~CZorRawOutStream() override = default;

    int Write(const void* buffer, int n) override;
    int GetLength() const { return static_cast<int>(m_cursor - m_start); }

private:
    char* m_start;
    int m_size;
    char* m_cursor;
};

class CZorRawInStream : public CZorIStream {
public:
    enum { ErrNoData = -3 };

    CZorRawInStream(const void* block, int size);
    ~CZorRawInStream() override = default;

    int ReadBlock(void* buffer, int n) override;
    int GetRemaining() const { return m_size - static_cast<int>(m_cursor - m_start); }

private:
    const char* m_start;
    int m_size;
    const char* m_cursor;
};

// Stores nothing and counts the bytes written, so a record's size can be
// learnt before it is written for real.
class CZorCountingStream : public CZorOStream {
public:
    CZorCountingStream() : CZorOStream(ModeBinary) {}
    ~CZorCountingStream() override = default;

    int Write(const void* buffer, int n) override;
    int GetCount() const { return m_count; }

private:
    int m_count = 0;
};
