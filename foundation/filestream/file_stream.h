// Binary streams over a file of the flash file system. Every call goes through
// the locked file-system wrappers. A stream that does not own its file never closes it.
#pragma once

#include "foundation/flash/flash_store.h"
#include "foundation/stream/zor_stream.h"

class CZorOFStream : public CZorOStream {
public:
    enum { ErrWrite = -8 };

    CZorOFStream() : CZorOStream(ModeBinary) { m_state = StateFailed; } // no file yet
    CZorOFStream(FsFile* file, bool owns) : CZorOStream(ModeBinary), m_file(file), m_owns(owns) {}
    ~CZorOFStream() override { Close(); }

    // Creates or truncates the file; false for a missing name or when a file is attached.
    bool Open(const char* name);
    // Closes an owned file. 0, or -8 when the file system reports the close failed
    // (the last data may not have reached the flash) or when a write failed: then the file
    // keeps what it held before the open, never a cut-short copy.
    int Close();
    // Closes an owned file keeping what it held before the open; 0, or -8.
    int Discard();
    bool IsOpen() const { return m_file != nullptr; }

    int Write(const void* buffer, int n) override;

private:
    FsFile* m_file = nullptr;
    bool m_owns = true;
    bool m_writeFailed = false; // since the open
};

class CZorIFStream : public CZorIStream {
public:
    CZorIFStream() : CZorIStream(ModeBinary) { m_state = StateFailed; }
    CZorIFStream(FsFile* file, bool owns) : CZorIStream(ModeBinary), m_file(file), m_owns(owns) {}
    ~CZorIFStream() override { Close(); }

    bool Open(const char* name);
    int Close();
    bool IsOpen() const { return m_file != nullptr; }

    int ReadBlock(void* buffer, int n) override;

private:
    FsFile* m_file = nullptr;
    bool m_owns = true;
};
