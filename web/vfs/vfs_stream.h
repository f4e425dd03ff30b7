// Binary streams over a file of the virtual file system (a pipe entry, mostly).
#pragma once

#include "foundation/stream/zor_stream.h"

class CZorVOFStream : public CZorOStream {
public:
    CZorVOFStream() : CZorOStream(ModeBinary) {}
    ~CZorVOFStream() override { Close(); }
    // Opens the path for writing, closing a file the stream already had; false when it cannot.
    bool Open(const char* path);
    void Close();
    bool IsOpen() const { return m_handle > 0; }
    int Write(const void* buffer, int n) override;

private:
    int m_handle = 0;
};

class CZorVIFStream : public CZorIStream {
public:
    CZorVIFStream() : CZorIStream(ModeBinary) {}
    ~CZorVIFStream() override { Close(); }
    // Opens the path for reading; false when it cannot or a file is open already.
    bool Open(const char* path);
    void Close();
    bool IsOpen() const { return m_handle > 0; }
    int ReadBlock(void* buffer, int n) override;

private:
    int m_handle = 0;
};
