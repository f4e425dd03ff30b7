#pragma once

#include "foundation/stream/zor_stream.h"

// Unbounded byte queue in 1024-byte chunks: written at the end of the last
// chunk, read from the front of the first, and every chunk freed as soon as it
// has been read completely, so large records are never copied as a whole.
class CPieceTable {
public:
    static constexpr unsigned kChunkSize = 1024;

    CPieceTable() = default;
    virtual ~CPieceTable();

    CPieceTable(const CPieceTable&) = delete;
    CPieceTable& operator=(const CPieceTable&) = delete;

    // Bytes stored; fewer than n only when memory ran out.
    unsigned Append(const void* data, unsigned n);
    // Copies up to n bytes from the front and consumes them.
    unsigned Extract(void* data, unsigned n);
    // Appends n bytes taken with the stream's raw read; -1 when the stream failed.
    int ReadFrom(CZorIStream& stream, unsigned n);
    // Writes up to n bytes from the front and consumes what the stream took.
    unsigned WriteTo(CZorOStream& stream, unsigned n);
    // Writes every held byte without consuming it.
    void CopyTo(CZorOStream& stream) const;
    unsigned GetLength() const;
    void Clear();

private:
    struct Chunk {
        unsigned held = 0; // written but not yet read
        Chunk* next = nullptr;
        char* read = data;
        char data[kChunkSize];

        unsigned Room() const { return static_cast<unsigned>(data + kChunkSize - (read + held)); }
        char* End() { return read + held; }
    };

    Chunk* GetWritableChunk();
    Chunk* GetFirstChunk() const;
    void DropFirstChunk();

    Chunk* m_first = nullptr;
    Chunk* m_last = nullptr;
    unsigned m_retained = 0;
    unsigned m_allocated = 0;
};

// Duplex stream over a piece table: what is written to the output half is read
// from the input half in the same order. Both halves are binary.
class CPieceTableStream : public CZorIStream, public CZorOStream {
public:
    CPieceTableStream() : CZorIStream(ModeBinary), CZorOStream(ModeBinary) {}
    ~CPieceTableStream() override = default;

    int ReadBlock(void* buffer, int n) override;
    int Write(const void* buffer, int n) override;

    unsigned GetLength() const { return m_table.GetLength(); }
    // True when fewer bytes than asked were moved.
    bool AppendFrom(CZorIStream& stream, unsigned n) {
        return m_table.ReadFrom(stream, n) != static_cast<int>(n);
    }
    bool MoveTo(CZorOStream& stream, unsigned n) { return m_table.WriteTo(stream, n) != n; }
    const CPieceTable& GetTable() const { return m_table; }

private:
    CPieceTable m_table;
};

// Writes the whole held content without consuming it.
CZorOStream& operator<<(CZorOStream& stream, const CPieceTableStream& source);
