// A duplex binary stream over a pipe buffer: one thread writes, another reads.
#pragma once

#include "foundation/filestream/pipe_buffer.h"
#include "foundation/stream/zor_stream.h"

class CZorFifoStream : public CZorIStream, public CZorOStream {
public:
    CZorFifoStream() : CZorIStream(ModeBinary), CZorOStream(ModeBinary) {}
    ~CZorFifoStream() override { m_pipe.Shutdown(); }

    // A 4096-byte pipe; the pipe's result.
    int Open() { return m_pipe.Create(4096); }
    CPipeBuffer& GetPipe() { return m_pipe; }

    int ReadBlock(void* buffer, int n) override;
    int Write(const void* buffer, int n) override;

private:
    CPipeBuffer m_pipe;
};
