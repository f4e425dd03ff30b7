/*
 * Keeps a tree of named entries in memory and lets callers look them up, use pipes through
 * numbered handles, and run executable entries on the calling thread or a new one. Two locks share
 * the work: the VFS lock spans a lookup and the use of its result, while KSLock guards short steps
 * on links, table and counters and is taken inside the VFS lock, not round it. The tree owns an
 * entry once it is linked, and a run holds a reference so that removal does not free the entry
 * under it. ResetVfs clears everything so that InitVfs can build it again.
 */
#include "web/vfs/vfs.h"

#include "foundation/os/ks_os.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// The root lives for the whole program; it is a plain directory.
CVfsDirEntry& Root() {
    static CVfsDirEntry* root = [] {
        auto* r = new CVfsDirEntry(true, 0);
        r->m_name = "/";
        r->m_root = r;
        return r;
    }();
    return *root;
}

CKSSemaphore& VfsSemaphore() {
    static CKSSemaphore semaphore;
    return semaphore;
}

CZorVfsFile* g_openFiles[VFS_MAX_OPEN_FILES] = {};
int g_tempCounter = 0;
bool g_initialised = false;
void (*g_registerBuiltIns)() = nullptr;

// ResetVfs holds this lock while closing a pipe's last file takes it again, so the semaphore must
// let its holder re-enter.
class CVfsLockGuard {
public:
    CVfsLockGuard() { LockVfs(); }
    ~CVfsLockGuard() { UnlockVfs(); }
    CVfsLockGuard(const CVfsLockGuard&) = delete;
    CVfsLockGuard& operator=(const CVfsLockGuard&) = delete;
};

// A handle names a table slot; 1..64, and the slot must hold a file.
CZorVfsFile* FileOfHandle(int handle) {
    if (handle < 1 || handle > VFS_MAX_OPEN_FILES)
        return nullptr;
    KSLock();
    CZorVfsFile* file = g_openFiles[handle - 1];
    KSUnlock();
    return file;
}

// Takes the lowest empty slot and returns its index plus one, which keeps 0 free as VfsOpen's
// failure result; -6 means the table is full.
int TakeHandle(CZorVfsFile* file) {
    KSLock();
    for (int i = 0; i < VFS_MAX_OPEN_FILES; ++i) {
        if (!g_openFiles[i]) {
            g_openFiles[i] = file;
            file->m_handle = i + 1;
            KSUnlock();
            return i + 1;
        }
    }
    KSUnlock();
    return -6;
}

void FreeHandle(int handle) {
    if (handle < 1 || handle > VFS_MAX_OPEN_FILES)
        return;
    KSLock();
    g_openFiles[handle - 1] = nullptr;
    KSUnlock();
}

// Checks parent and name before it touches the entry, so on failure the caller still owns it: -4
// for a missing or non-directory parent, -1 for an empty name as in /cgi_bin/.
int LinkEntry(const char* path, CVfsDirEntry* entry) {
    CZORString name;
    CVfsDirEntry* parent = VfsFindParentDir(path, &name);
    if (!parent || !parent->IsDirectory())
        return -4;
    if (name.IsEmpty())
        return -1;
    entry->m_name = name;
    KSLock();
    entry->m_parent = parent;
    entry->m_root = &Root();
    // Lookups take the first match, so a new entry placed in front hides an older one of the same
    // name until it is removed.
    entry->m_nextSibling = parent->m_firstChild;
    parent->m_firstChild = entry;
    KSUnlock();
    return 0;
}

// Resolves an executable entry and holds it for the run.
CVfsExecDirEntry* HoldExecutable(const char* path) {
    // The reference must be taken under the same lock as the lookup, or VfsRemoveEntry could free
    // the entry in between.
    CVfsLockGuard guard;
    CVfsDirEntry* entry = VfsFindEntry(path);
    if (!entry || entry->IsDirectory() || !(entry->Attributes() & VFS_ATTR_EXEC))
        return nullptr;
    auto* exec = dynamic_cast<CVfsExecDirEntry*>(entry);
    if (exec)
        exec->AddRef();
    return exec;
}

// Streams, arguments and context are borrowed pointers, so the caller of VfsStartExecute has to
// keep them alive until the run has ended; FinishRun frees the record itself.
struct RunRecord {
    CZorIStream* input;
    CZorOStream* output;
    const char* const* arguments;
    int count;
    int32_t timeLimitMs;
    int32_t doneEvent;
    CVfsExecDirEntry* entry;
    void (*finished)(void*);
    void* context;
};

void* FinishRun(void* argument) {
    auto* run = static_cast<RunRecord*>(argument);
    if (run->finished)
        run->finished(run->context);
    // Release comes before the event, so whoever wakes from the wait finds the run's hold on the
    // entry gone. The event is not touched after it is set, because the waiter may delete it at
    // once.
    run->entry->Release();
    KSSetEvent(static_cast<uint32_t>(run->doneEvent));
    delete run;
    return nullptr;
}

int RunThread(void* argument) {
    auto* run = static_cast<RunRecord*>(argument);
    // Registered before Execute starts and run by the pop below: once a thread is running,
    // FinishRun alone releases the entry, signals the waiter and frees the record. Execute's
    // result is dropped.
    KSCleanupHandler cleanup{FinishRun, run, nullptr};
    KSPushCleanup(&cleanup);
    run->entry->Execute(run->input, run->output, run->arguments, run->count, run->timeLimitMs);
    KSPopCleanup(true);
    return 0;
}

} // namespace

CVfsDirEntry::~CVfsDirEntry() {
    while (m_firstChild) {
        CVfsDirEntry* child = m_firstChild;
        child->Destroy();
        if (m_firstChild == child) // held by a run: it is freed by its last holder
            m_firstChild = child->m_nextSibling;
    }
}

void CVfsDirEntry::GetInfo(VfsEntryInfo* info) {
    info->size = 0;
    info->time = 0;
    info->kind = IsDirectory() ? VFS_KIND_DIRECTORY : VFS_KIND_FILE;
    info->attributes = 0;
}

// Follows the address of each link, so the first child needs no special case. Clearing m_parent
// makes a second call leave the old parent's list alone.
void CVfsDirEntry::Unlink() {
    KSLock();
    if (m_parent) {
        CVfsDirEntry** link = &m_parent->m_firstChild;
        while (*link && *link != this)
            link = &(*link)->m_nextSibling;
        if (*link)
            *link = m_nextSibling;
        m_parent = nullptr;
    }
    m_nextSibling = nullptr;
    KSUnlock();
}

// Detaches the entry at once but frees it only when no reference is left; otherwise m_unlinked
// tells the last Release to do so. Release leaves a linked entry in place when its count falls to
// 0.
void CVfsDirEntry::Destroy() {
    Unlink();
    m_unlinked = true;
    if (m_refs.load() == 0)
        delete this;
}

void CVfsDirEntry::Release() {
    if (m_refs.fetch_sub(1) == 1 && m_unlinked.load())
        delete this;
}

void CVfsExecDirEntry::GetInfo(VfsEntryInfo* info) {
    info->size = -1;
    info->time = 0;
    info->kind = VFS_KIND_FILE;
    info->attributes = 0;
}

CFifoFileEntry::~CFifoFileEntry() {
    m_pipe.Shutdown();
}

void CFifoFileEntry::GetInfo(VfsEntryInfo* info) {
    info->size = -1;
    info->time = static_cast<uint32_t>(std::time(nullptr));
    info->kind = VFS_KIND_PIPE;
    info->attributes = VFS_ATTR_READ | VFS_ATTR_WRITE;
}

CZorVfsFile* CFifoFileEntry::CreateFile() {
    return new (std::nothrow) CFifoFile(this);
}

// The checks come before the counting, so a failed Open has changed neither the table nor
// m_openFiles and VfsOpen can simply delete the object. In mode, 1 asks for reading and 2 for
// writing.
int CFifoFile::Open(int mode) {
    if (!m_pipe->IsOpen())
        return -2;
    if ((mode & 3) == 0)
        return -4;
    if (TakeHandle(this) < 0)
        return -6;
    m_mode = mode;
    KSLock();
    auto* entry = static_cast<CFifoFileEntry*>(m_entry);
    ++entry->m_openFiles;
    entry->m_everOpened = true;
    KSUnlock();
    return 0;
}

int CFifoFile::Read(void* buffer, int count) {
    if (!(m_mode & 1))
        return -2;
    return m_pipe->Read(buffer, count, -1);
}

int CFifoFile::Write(const void* buffer, int count) {
    if (!(m_mode & 2))
        return -2;
    return m_pipe->Write(buffer, count, -1);
}

int CFifoFile::Close() {
    auto* entry = static_cast<CFifoFileEntry*>(m_entry);
    bool last = false;
    if (m_handle > 0) {
        // Closing one side wakes the other so that neither waits for ever.
        if (m_mode & 2)
            m_pipe->CloseWriter();
        if (m_mode & 1)
            m_pipe->CloseReader();
        FreeHandle(m_handle);
        KSLock();
        // Decided under KSLock, so that of two files closing together only one sees the count
        // reach 0. With a reader and a writer it goes from 2 to 1 to 0, and the second close
        // removes the entry.
        last = --entry->m_openFiles == 0;
        KSUnlock();
    }
    delete this;
    if (last) {
        CVfsLockGuard guard;
        entry->Destroy();
    }
    return 0;
}

void LockVfs() {
    VfsSemaphore().Lock();
}

void UnlockVfs() {
    VfsSemaphore().Unlock();
}

void SetVfsBuiltInRegistration(void (*registerBuiltIns)()) {
    g_registerBuiltIns = registerBuiltIns;
}

bool HasVfsBuiltInRegistration() {
    return g_registerBuiltIns != nullptr;
}

int InitVfs() {
    KSLock();
    bool done = g_initialised;
    g_initialised = true;
    KSUnlock();
    if (done)
        return 0;
    Root().m_name = "/";
    VfsAddDirectory("/scr_bin");
    VfsAddDirectory("/cgi_bin");
    // Runs after /scr_bin and /cgi_bin exist, because linking under a missing directory fails with
    // -4. A callback set after this point has no effect until ResetVfs and another InitVfs.
    if (g_registerBuiltIns)
        g_registerBuiltIns();
    return 0;
}

void ResetVfs() {
    CVfsLockGuard guard;
    // Files go first: closing one still reaches into its entry, which the loop over the tree would
    // have freed.
    for (int i = 0; i < VFS_MAX_OPEN_FILES; ++i) {
        CZorVfsFile* file = FileOfHandle(i + 1);
        if (file)
            VfsClose(i + 1);
    }
    CVfsDirEntry& root = Root();
    while (root.m_firstChild) {
        CVfsDirEntry* child = root.m_firstChild;
        child->Destroy();
        if (root.m_firstChild == child)
            root.m_firstChild = child->m_nextSibling;
    }
    KSLock();
    g_initialised = false;
    g_tempCounter = 0;
    KSUnlock();
}

CVfsDirEntry* VfsGetRoot() {
    return &Root();
}

// Walks the path name by name, treating a run of slashes as one. The result is a bare pointer
// without a reference, so a caller needs the VFS lock for as long as another thread could remove
// the entry.
CVfsDirEntry* VfsFindEntry(const char* path) {
    if (!path || !*path)
        return nullptr;
    CVfsDirEntry* current = &Root();
    const char* p = path;
    while (*p == '/')
        ++p;
    KSLock();
    while (*p && current) {
        const char* end = std::strchr(p, '/');
        size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        CVfsDirEntry* child = current->m_firstChild;
        while (child && !(static_cast<size_t>(child->m_name.GetLength()) == length &&
                          std::memcmp(static_cast<const char*>(child->m_name), p, length) == 0))
            child = child->m_nextSibling;
        current = child;
        p += length;
        while (*p == '/')
            ++p;
    }
    KSUnlock();
    if (current && !current->IsDirectory() && path[std::strlen(path) - 1] == '/')
        return nullptr;
    return current;
}

CVfsDirEntry* VfsFindParentDir(const char* path, CZORString* name) {
    if (!path)
        return nullptr;
    const char* slash = std::strrchr(path, '/');
    if (name)
        *name = slash ? slash + 1 : path;
    if (!slash)
        return &Root();
    // The name follows the run of '/' that holds the last one; the parent ends before that run.
    const char* runStart = slash;
    // For //cgi_bin//image.cgi the last slash is at index 10 and its run starts at 9, which leaves
    // //cgi_bin as the parent.
    while (runStart > path && runStart[-1] == '/')
        --runStart;
    if (runStart == path)
        return &Root();
    CZORString parent(path, static_cast<int>(runStart - path) + 1);
    return VfsFindEntry(parent);
}

int VfsIsVirtualPath(const char* path) {
    CVfsLockGuard guard;
    CVfsDirEntry* parent = VfsFindParentDir(path, nullptr);
    return parent && parent != &Root() && parent->IsDirectory() ? 1 : 0;
}

int VfsAddDirectory(const char* path) {
    CVfsLockGuard guard;
    auto* entry = new (std::nothrow) CVfsDirEntry(true, 0);
    if (!entry)
        return -1;
    int r = LinkEntry(path, entry);
    if (r != 0)
        delete entry;
    return r;
}

int AddVfsExecEntry(const char* path, CVfsExecDirEntry* entry) {
    if (!entry)
        return -1;
    CVfsLockGuard guard;
    int r = LinkEntry(path, entry);
    if (r != 0)
        delete entry; // an entry that could not be linked is not kept
    return r;
}

int VfsAddPipe(const char* path) {
    CVfsLockGuard guard;
    CZORString name;
    CVfsDirEntry* parent = VfsFindParentDir(path, &name);
    if (!parent || !parent->IsDirectory())
        return -4;
    if (name.IsEmpty())
        return -1;
    auto* entry = new (std::nothrow) CFifoFileEntry();
    if (!entry)
        return -1;
    if (entry->Create() != 0) {
        delete entry;
        return -1;
    }
    return LinkEntry(path, entry);
}

int VfsRemoveEntry(const char* path) {
    if (!path || !*path)
        return -4;
    CVfsLockGuard guard;
    CVfsDirEntry* entry = VfsFindEntry(path);
    if (!entry || entry == &Root() || entry->m_firstChild)
        return -4;
    entry->Destroy();
    return 0;
}

int VfsGetInfo(const char* path, WebFileInfo* info) {
    if (!path || !info)
        return HTTP_ERR_BAD_ARGUMENT;
    CVfsLockGuard guard;
    CVfsDirEntry* entry = VfsFindEntry(path);
    if (!entry)
        return HTTP_ERR_FILE_MISSING;
    VfsEntryInfo e{};
    entry->GetInfo(&e);
    info->length = e.size;
    info->directory = e.kind == VFS_KIND_DIRECTORY;
    info->readable = (e.attributes & VFS_ATTR_READ) != 0;
    info->lastModified = e.time;
    info->contentType = nullptr;
    info->parsedOrVirtual = true;
    // Executable entries report attributes 0 in their information; the entry's own say it runs.
    info->executable = (entry->Attributes() & VFS_ATTR_EXEC) != 0;
    return 0;
}

// Returns a handle from 1 up, or 0 on failure. The lock is held from the lookup until Open has
// counted the file, so VfsRemoveEntry cannot take the entry away in between.
int VfsOpen(const char* path, bool write) {
    CVfsLockGuard guard;
    CVfsDirEntry* entry = VfsFindEntry(path);
    if (!entry)
        return 0;
    CZorVfsFile* file = entry->CreateFile();
    if (!file)
        return 0;
    if (file->Open(write ? 2 : 1) != 0) {
        delete file;
        return 0;
    }
    return file->m_handle;
}

int VfsRead(int handle, void* buffer, int count) {
    // Works without the VFS lock, because a pipe read may wait and would otherwise keep other
    // threads out of the tree.
    CZorVfsFile* file = FileOfHandle(handle);
    if (!file)
        return HTTP_ERR_BAD_HANDLE;
    int n = file->Read(buffer, count);
    return n < 0 ? HTTP_ERR_FILE_READ : n;
}

int VfsWrite(int handle, const void* buffer, int count) {
    CZorVfsFile* file = FileOfHandle(handle);
    if (!file)
        return HTTP_ERR_BAD_HANDLE;
    int n = file->Write(buffer, count);
    return n < 0 ? HTTP_ERR_FILE_READ : n;
}

int VfsSeek(int, int32_t, int) {
    return HTTP_ERR_NOT_POSSIBLE;
}

int VfsClose(int handle) {
    CZorVfsFile* file = FileOfHandle(handle);
    if (!file)
        return HTTP_ERR_BAD_HANDLE;
    file->Close();
    return 0;
}

int VfsMakeTempName(char* buffer, int size) {
    if (!buffer || size <= 0)
        return -4;
    KSLock();
    // The number is used up even if the buffer proves too small, and counting starts again at 1
    // after ResetVfs.
    int n = ++g_tempCounter;
    KSUnlock();
    int written = std::snprintf(buffer, static_cast<size_t>(size), "/tmp/file_%d.tmp", n);
    return written < 0 || written >= size ? -1 : 0;
}

int VfsExecute(const char* path, CZorIStream* input, CZorOStream* output, const char* const* arguments,
               int count, int32_t timeLimitMs) {
    CVfsExecDirEntry* entry = HoldExecutable(path);
    if (!entry)
        return -1;
    int r = entry->Execute(input, output, arguments, count, timeLimitMs);
    entry->Release();
    return r;
}

int VfsStartExecute(const char* path, CZorIStream* input, CZorOStream* output, const char* const* arguments,
                    int count, int32_t timeLimitMs, int32_t* waitHandle, void (*finished)(void*),
                    void* context) {
    // Set first, so that after a failed start the caller does not hold the number of a live event.
    if (waitHandle)
        *waitHandle = -3;
    CVfsExecDirEntry* entry = HoldExecutable(path);
    if (!entry)
        return -1;
    int32_t event = KSCreateEvent();
    if (event < 0) {
        entry->Release();
        return -6;
    }
    auto* run = new (std::nothrow)
        RunRecord{input, output, arguments, count, timeLimitMs, event, entry, finished, context};
    if (!run) {
        KSDeleteEvent(static_cast<uint32_t>(event));
        entry->Release();
        return -6;
    }
    // Once the thread starts it owns the record and may already have freed it, so the success path
    // uses only the local copy of the event. On failure the record, event and reference are given
    // back here.
    int32_t thread = KSCreateThread(RunThread, run, 8000, 2);
    if (thread < 0) {
        delete run;
        KSDeleteEvent(static_cast<uint32_t>(event));
        entry->Release();
        return thread;
    }
    if (waitHandle)
        *waitHandle = event;
    return 0;
}

int VfsWaitExecute(int32_t waitHandle) {
    int r = KSWaitEvent(static_cast<uint32_t>(waitHandle), -1);
    // Deletes the event after the wait, so a handle can be waited on once. The result is that of
    // the wait, not of Execute.
    if (r != KS_ERR_BAD_SYNC)
        KSDeleteEvent(static_cast<uint32_t>(waitHandle));
    return r;
}
