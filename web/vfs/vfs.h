// The virtual file system: an in-memory tree of directories, executable entries and pipes that the
// HTTP server consults before the flash file system, and the lock under which modules change it.
#pragma once

#include "foundation/base/zor_string.h"
#include "foundation/filestream/pipe_buffer.h"

#include <atomic>
#include <cstdint>

class CZorIStream;
class CZorOStream;

// Result codes of the HTTP side, shared with the request handling.
enum : int {
    HTTP_ERR_BAD_HANDLE = -100,
    HTTP_ERR_BAD_ARGUMENT = -101,
    HTTP_ERR_NO_MEMORY = -104,
    HTTP_ERR_FILE_MISSING = -502,
    HTTP_ERR_FILE_READ = -503,
    HTTP_ERR_NOT_POSSIBLE = -911,
};

enum : uint8_t { VFS_ATTR_READ = 1, VFS_ATTR_WRITE = 2, VFS_ATTR_EXEC = 4 };
enum : int32_t { VFS_KIND_FILE = 1, VFS_KIND_DIRECTORY = 2, VFS_KIND_PIPE = 3 };

struct VfsEntryInfo {
    int32_t size;
    uint32_t time;
    int32_t kind;
    uint8_t attributes;
};

// What the request handling learns of a document.
struct WebFileInfo {
    int32_t length = -1;
    bool directory = false;
    bool readable = false;
    bool executable = false;
    uint32_t lastModified = 0;
    const char* contentType = nullptr; // none
    bool parsedOrVirtual = false;
};

class CZorVfsFile;

class CVfsDirEntry {
public:
    explicit CVfsDirEntry(bool directory = false, uint8_t attributes = 0)
        : m_directory(directory ? 1 : 0), m_attributes(attributes) {}
    virtual ~CVfsDirEntry();
    CVfsDirEntry(const CVfsDirEntry&) = delete;
    CVfsDirEntry& operator=(const CVfsDirEntry&) = delete;

    virtual void GetInfo(VfsEntryInfo* info);
    virtual CZorVfsFile* CreateFile() { return nullptr; }

    bool IsDirectory() const { return m_directory != 0; }
    uint8_t Attributes() const { return m_attributes; }

    // A run holds a reference so that an entry removed meanwhile lives until the run ends.
    void AddRef() { m_refs.fetch_add(1); }
    // Deletes the entry when it was unlinked and this was the last holder.
    void Release();
    // Unlinks from the parent and deletes, unless a run still holds the entry.
    void Destroy();

    CZORString m_name;
    CVfsDirEntry* m_parent = nullptr;
    CVfsDirEntry* m_firstChild = nullptr;
    CVfsDirEntry* m_root = nullptr;
    CVfsDirEntry* m_nextSibling = nullptr;

protected:
    uint8_t m_directory;
    uint8_t m_attributes;

private:
    void Unlink();
    std::atomic<int> m_refs{0};
    std::atomic<bool> m_unlinked{false};
};

class CVfsExecDirEntry : public CVfsDirEntry {
public:
    CVfsExecDirEntry() : CVfsDirEntry(false, VFS_ATTR_EXEC) {}
    void GetInfo(VfsEntryInfo* info) override;
    virtual int Execute(CZorIStream* input, CZorOStream* output, const char* const* arguments, int count,
                        int32_t timeLimitMs) = 0;
};

class CFifoFileEntry : public CVfsDirEntry {
public:
    CFifoFileEntry() : CVfsDirEntry(false, VFS_ATTR_READ | VFS_ATTR_WRITE) {}
    ~CFifoFileEntry() override;
    int Create() { return m_pipe.Create(2048); }
    void GetInfo(VfsEntryInfo* info) override;
    CZorVfsFile* CreateFile() override;
    CPipeBuffer& Pipe() { return m_pipe; }
    // Counted under the global lock; the last close removes the entry from the tree.
    int m_openFiles = 0;
    bool m_everOpened = false;

private:
    CPipeBuffer m_pipe;
};

class CZorVfsFile {
public:
    explicit CZorVfsFile(CVfsDirEntry* entry) : m_entry(entry) {}
    virtual ~CZorVfsFile() = default;
    CZorVfsFile(const CZorVfsFile&) = delete;
    CZorVfsFile& operator=(const CZorVfsFile&) = delete;

    virtual int Open(int mode) = 0; // 1 read, 2 write
    virtual int Read(void* buffer, int count) = 0;
    virtual int Write(const void* buffer, int count) = 0;
    virtual int Close() = 0; // also deletes the file object

    int m_handle = -1;
    CVfsDirEntry* m_entry;
};

class CFifoFile : public CZorVfsFile {
public:
    explicit CFifoFile(CFifoFileEntry* entry) : CZorVfsFile(entry), m_pipe(&entry->Pipe()) {}
    int Open(int mode) override;
    int Read(void* buffer, int count) override;
    int Write(const void* buffer, int count) override;
    int Close() override;

private:
    CPipeBuffer* m_pipe;
    int m_mode = 0;
};

constexpr int VFS_MAX_OPEN_FILES = 64;

void LockVfs();
void UnlockVfs();
int InitVfs();
// Fills the built-in programs of "/cgi_bin" during InitVfs; set by the module that owns them.
void SetVfsBuiltInRegistration(void (*registerBuiltIns)());
bool HasVfsBuiltInRegistration();

CVfsDirEntry* VfsGetRoot();
CVfsDirEntry* VfsFindEntry(const char* path);
CVfsDirEntry* VfsFindParentDir(const char* path, CZORString* name);
int VfsIsVirtualPath(const char* path);
int VfsAddDirectory(const char* path);
int AddVfsExecEntry(const char* path, CVfsExecDirEntry* entry);
int VfsAddPipe(const char* path);
int VfsRemoveEntry(const char* path);
int VfsGetInfo(const char* path, WebFileInfo* info);
int VfsOpen(const char* path, bool write);
int VfsRead(int handle, void* buffer, int count);
int VfsWrite(int handle, const void* buffer, int count);
int VfsSeek(int handle, int32_t offset, int origin);
int VfsClose(int handle);
int VfsMakeTempName(char* buffer, int size);
int VfsExecute(const char* path, CZorIStream* input, CZorOStream* output, const char* const* arguments,
               int count, int32_t timeLimitMs);
// finished (when given) is called with its context on the program's thread as soon as the program
// returns, before the wait handle is signalled.
int VfsStartExecute(const char* path, CZorIStream* input, CZorOStream* output, const char* const* arguments,
                    int count, int32_t timeLimitMs, int32_t* waitHandle, void (*finished)(void*) = nullptr,
                    void* context = nullptr);
int VfsWaitExecute(int32_t waitHandle);

// Empties the tree and the open-file table (tests and program end).
void ResetVfs();
