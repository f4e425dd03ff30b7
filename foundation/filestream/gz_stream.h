// A duplex stream that deflates what is written to it into an output stream,
// or inflates what is read from it out of an input stream. The data is a zlib
// stream (RFC 1950), not a gzip file. Compressed bytes move through one
// 2048-byte buffer: nothing is written before it fills or the stream finishes.
#pragma once

#include <zlib.h>

#include "foundation/stream/zor_stream.h"

class CGZStream : public CZorIStream, public CZorOStream {
public:
    enum { Idle = 0, Compressing = 1, Decompressing = 2 };
    static constexpr int kBufferSize = 2048;

    CGZStream();
    ~CGZStream() override;

    // The attached streams stay the caller's. -1 for a null stream, a busy
    // stream or no memory; a zlib set-up error is returned as zlib's code.
    int AttachInput(CZorIStream* input);
    int AttachOutput(CZorOStream* output, int level);

    int ReadBlock(void* buffer, int n) override;
    int WriteBlock(const void* buffer, int n);
    int Write(const void* buffer, int n) override { return WriteBlock(buffer, n); }

    void FlushOutputBuffer();
    // Ends compression (writing the last piece) or decompression and frees the buffer.
    // 0, or when compressing could not complete, the output stream's error or zlib's
    // (-1 when neither names one). The attached streams are not closed.
    int Finish();

    int GetGzMode() const { return m_gzMode; }
    // True once the inflater met the end of the zlib stream with its checksum intact.
    bool HasReachedEnd() const { return m_reachedEnd; }

private:
    bool AllocateBuffer();
    void FreeBuffer();

    int m_gzMode = Idle;
    CZorIStream* m_input = nullptr;
    CZorOStream* m_output = nullptr;
    z_stream m_zlib;
    unsigned char* m_buffer = nullptr;
    bool m_reachedEnd = false;
};
