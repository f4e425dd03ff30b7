// The stream every settings file is read and written through: a zlib-compressed
// file of the flash file system (RFC 1950 at zlib's default level). Its content
// starts with the module's 32-bit format stamp and holds the module's fields in
// order, binary encoded, most significant byte first.
#pragma once

#include "foundation/filestream/file_stream.h"
#include "foundation/filestream/gz_stream.h"

class CParamFileStream : public CZorIStream, public CZorOStream {
public:
    enum { Closed = 0, Reading = 1, Writing = 2 };
    enum { ErrFile = -8 };

    CParamFileStream();
    ~CParamFileStream() override;

    // Mode 1 reads, any other mode creates or truncates. 0, or -8 (already open,
    // no memory, zlib set-up, file not opened) with the stream left closed.
    int Open(const char* name, int mode);
    // Mode 1: the input file's last error; mode 2: the output file's; closed: -2.
    // While writing it covers only what has left the compressor so far.
    int GetError() const;
    // Ends the zlib stream and closes the file. 0, or -8 when written data did not
    // all reach the file (full flash, write or close failure): a save must check it.
    int Close();
    int GetOpenMode() const { return m_openMode; }

    // True when reading has consumed the whole zlib stream and its checksum held,
    // so the fields read so far came from an intact file. Reads ahead at most one byte.
    bool IsCompleteAndIntact();

    int ReadBlock(void* buffer, int n) override;
    int WriteBlock(const void* buffer, int n);
    int Write(const void* buffer, int n) override { return WriteBlock(buffer, n); }

private:
    void Discard();

    int m_openMode = Closed;
    CZorOFStream* m_output = nullptr;
    CZorIFStream* m_input = nullptr;
    CGZStream m_gz;
};

// C entries used by the terminal drivers.
CParamFileStream* ParamFileOpen(const char* name, int mode);
int ParamFileClose(CParamFileStream* stream);
int ParamFileWrite(CParamFileStream* stream, const void* data, int n);
int ParamFileRead(CParamFileStream* stream, void* data, int n);
int ParamFileGetError(CParamFileStream* stream);
