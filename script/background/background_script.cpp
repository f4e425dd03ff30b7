/*
 * Keeps the background scripts in a linked list of reference-counted slots and runs them, either
 * on a slot's own thread or on the caller's thread when started by name. Slots are created or
 * loaded from files, found through walks that hand over references, and destroyed at the last
 * release after being marked deleted. The global lock guards the list, names and programs. The VFS
 * lock guards the entries under /scr_bin and must be taken first when both are needed. Stopping is
 * just a request: a run ends later by itself.
 */
#include "script/background/background_script.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/dir_cursor.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "script/vm/jvm_error.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr int32_t kThreadStack = 8000;
constexpr int32_t kThreadPriority = 2;

// The list and the number counter, under the global lock.
CBackgroundScript* g_head = nullptr;
// The next number to try, not a promise that it is free: slots loaded from files bring their own
// numbers.
int32_t g_nextNumber = 0;
// Slot threads still running (started and not yet past their final release).
std::atomic<int32_t> g_runningThreads{0};

// A run by name in progress, kept on its caller's stack, so that a stop request reaches it. The
// list is under the global lock.
struct ByNameRun {
    const CBackgroundScript* slot;
    // Compared by address to find the runs that print to one stream.
    const CZorOStream* output;
    CJVMRunTime* run;
    ByNameRun* next;
};
ByNameRun* g_byNameRuns = nullptr;

// Wraps from 2147483647 to 0, which avoids signed overflow and keeps the counter from going
// negative.
int32_t Advance(int32_t n) {
    return n == INT32_MAX ? 0 : n + 1;
}

} // namespace

// ---- The slot list ----

CBackgroundScript* CBackgroundScript::Create() {
    // Returns the slot with a reference that the caller must release, or null when memory runs
    // out.
    auto* slot = new (std::nothrow) CBackgroundScript();
    if (!slot)
        return nullptr;
    CGlobalLockGuard lock;
    // A number in use moves the counter on and the walk starts again, so that no two slots share one.
    for (CBackgroundScript* s = g_head; s;) {
        // With slots 0, 1 and 2 loaded from files and the counter at 0, the walk moves it to 1, 2
        // and then 3, which is free. Deleted slots still in the list count as used too.
        if (s->m_number == g_nextNumber) {
            g_nextNumber = Advance(g_nextNumber);
            s = g_head;
        } else {
            s = s->m_next;
        }
    }
    slot->m_number = g_nextNumber;
    g_nextNumber = Advance(g_nextNumber);
    // New slots go to the end of the list, so walks and listings follow the order of creation.
    CBackgroundScript** link = &g_head;
    while (*link)
        link = &(*link)->m_next;
    *link = slot;
    return slot;
}

CBackgroundScript* FirstBackgroundScript() {
    CGlobalLockGuard lock;
    for (CBackgroundScript* s = g_head; s; s = s->m_next)
        if (!s->IsDeleted()) {
            // AddRef takes the global lock again while it is held here, so the lock must allow
            // nesting. Counting inside the lock keeps the slot from being destroyed between
            // finding and returning it.
            s->AddRef();
            return s;
        }
    return nullptr;
}

// The caller's reference keeps this slot linked even if it is marked deleted meanwhile, so m_next
// can be followed. That is why this slot is released after the search and not before.
CBackgroundScript* CBackgroundScript::Next(bool releaseThis) {
    CBackgroundScript* next = nullptr;
    {
        CGlobalLockGuard lock;
        for (CBackgroundScript* s = m_next; s; s = s->m_next)
            if (!s->m_deleted) {
                s->m_refCount++;
                next = s;
                break;
            }
    }
    // Released outside the lock: a last release destroys the slot, which takes the VFS lock.
    if (releaseThis)
        Release();
    return next;
}

void CBackgroundScript::AddRef() {
    CGlobalLockGuard lock;
    m_refCount++;
}

void CBackgroundScript::Release() {
    KSLock();
    // A count of zero alone does not destroy a slot: one that is not marked deleted stays in the
    // list with no references, ready for the next lookup.
    if (--m_refCount > 0 || !m_deleted) {
        KSUnlock();
        return;
    }
    // The slot is unlinked under the same lock as the final count, so no walk can pick it up again
    // before it is deleted.
    CBackgroundScript** link = &g_head;
    while (*link && *link != this)
        link = &(*link)->m_next;
    if (*link)
        *link = m_next;
    KSUnlock();
    delete this;
}

// Just hides the slot from walks and asks its runs to stop. Destruction happens in Release, so the
// caller must hold a reference and release it afterwards.
void CBackgroundScript::MarkDeleted() {
    Stop();
    CGlobalLockGuard lock;
    m_deleted = true;
}

CBackgroundScript::~CBackgroundScript() {
    RemoveVfsEntry();
}

// The pointer is taken out under the VFS lock and destroyed outside it. A second call finds null
// and does nothing.
void CBackgroundScript::RemoveVfsEntry() {
    LockVfs();
    CVfsExecBgScriptDirEntry* entry = m_vfsEntry;
    m_vfsEntry = nullptr;
    UnlockVfs();
    if (entry)
        entry->Destroy();
}

// A match is returned still holding its reference, for the caller to release. Slots passed on the
// way are released by Next(true).
CBackgroundScript* FindBackgroundScriptById(int32_t number) {
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true))
        if (s->GetNumber() == number)
            return s;
    return nullptr;
}

CBackgroundScript* FindBackgroundScriptByName(const char* name) {
    if (!name)
        return nullptr;
    const size_t n = std::strlen(name);
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true)) {
        const CZORString own = s->GetName();
        // Lengths are compared before bytes, so "job" does not match "job2". The comparison is
        // case-sensitive.
        if (static_cast<size_t>(own.GetLength()) == n &&
            std::memcmp(static_cast<const char*>(own), name, n) == 0)
            return s;
    }
    return nullptr;
}

// Returns a copy made under the lock, because SetName may replace the name from another thread.
CZORString CBackgroundScript::GetName() const {
    CGlobalLockGuard lock;
    return m_name;
}

// ---- Runs ----

int BackgroundScriptThread(void* argument) {
    // The slot stays valid during the run thanks to the reference Start took for this thread.
    auto* slot = static_cast<CBackgroundScript*>(argument);
    const std::string name = "Script:" + std::string(static_cast<const char*>(slot->GetName()));
    KSSetThreadName(name.c_str());
    // The run gets a time limit of 0 and no output stream, unlike a run by name, which passes both
    // from its caller.
    slot->m_run.PrepareBackground(&slot->m_program, slot->m_number, 0, nullptr);
    int32_t line = 0;
    const int result = slot->m_run.RunUnbound(&line);
    {
        CGlobalLockGuard lock;
        slot->m_lastLine = static_cast<uint32_t>(line);
        // A negative result stays as the state, so listings and status records show the error
        // code. Start refuses nothing but running and stopping slots, so such a slot can be
        // started again.
        slot->m_state = result < 0 ? result : BG_STOPPED;
        slot->m_thread = -1;
        // Cleared under the same lock that ends the running state. A stop left over from this run
        // would otherwise end the next one at its first instruction.
        slot->m_run.ClearHeldStop();
    }
    // The release comes before the count goes down, so that whoever waits for zero threads knows
    // this one no longer uses its slot.
    slot->Release();
    g_runningThreads.fetch_sub(1);
    return 0;
}

// Returns 0 without a second thread if the slot is running or still stopping. The caller must hold
// a reference.
int CBackgroundScript::Start() {
    CGlobalLockGuard lock;
    const int32_t before = m_state.load();
    if (before == BG_RUNNING || before == BG_STOPPING)
        return 0;
    m_refCount++; // the thread's
    m_state = BG_RUNNING;
    g_runningThreads.fetch_add(1);
    // The global lock is held across the creation. A script that ends at once has to wait for the
    // lock before setting m_thread to -1, so the assignment below cannot overwrite it.
    const int32_t thread = KSCreateThread(BackgroundScriptThread, this, kThreadStack, kThreadPriority);
    if (thread < 0) {
        g_runningThreads.fetch_sub(1);
        m_refCount--; // never the last: the caller holds one
        m_state = before;
        return -1;
    }
    m_thread = thread;
    return 0;
}

// Returns without waiting. The slot's state stays BG_STOPPING until its thread has ended, and a
// slot that is not running is left as it is.
int CBackgroundScript::Stop() {
    CGlobalLockGuard lock;
    if (m_state.load() == BG_RUNNING) {
        // Held, so that a thread whose run has not begun yet still ends at its first instruction.
        m_run.RequestStopHeld();
        m_state = BG_STOPPING;
    }
    // A run by name (web, SOAP) with no deadline would otherwise have nothing to end it.
    for (ByNameRun* r = g_byNameRuns; r; r = r->next)
        if (r->slot == this)
            r->run->RequestStopHeld();
    return 0;
}

// Ends runs whose output can no longer take text, so that they do not go on computing for nothing.
void StopRunsPrintingTo(const CZorOStream* output) {
    CGlobalLockGuard lock;
    for (ByNameRun* r = g_byNameRuns; r; r = r->next)
        if (r->output == output)
            r->run->RequestStopHeld();
}

int CGatheredScriptOutput::Write(const void* buffer, int n) {
    if (n < 0)
        return -1;
    m_lastCount = 0;
    // Comparing with the space left avoids adding two sizes that might overflow. With a limit of
    // 100 and 90 characters held, 10 more fit, while 11 are refused as a whole. After the first
    // refusal each later write fails too, even a short one.
    if (m_overflowed || static_cast<size_t>(n) > m_limit - m_text.size()) {
        m_overflowed = true;
        SetState(StateFailed);
        StopRunsPrintingTo(this);
        return 1;
    }
    m_text.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    m_lastCount = n;
    return 0;
}

// Runs the script on the calling thread in a runtime of its own, so several runs of one slot can
// go on side by side. Returns -1 without an output stream or a matching slot, JVM_ERR_NO_MEMORY
// when no runtime can be made, and otherwise the script's result.
int RunBackgroundScriptByName(CZorOStream* output, const char* name, const char* const* arguments, int count,
                              int32_t timeLimitMs) {
    if (!output)
        return -1;
    CBackgroundScript* slot = FindBackgroundScriptByName(name);
    if (!slot)
        return -1;
    auto* run = new (std::nothrow) CJVMRunTime();
    if (!run) {
        slot->Release();
        return JVM_ERR_NO_MEMORY;
    }
    // The entry lives in this stack frame, so it must be out of the list before the function
    // returns.
    ByNameRun entry{slot, output, run, nullptr};
    {
        CGlobalLockGuard lock;
        slot->m_byNameRuns++; // keeps the program from being replaced under the run
        entry.next = g_byNameRuns;
        g_byNameRuns = &entry;
    }
    run->PrepareBackground(&slot->m_program, slot->m_number, timeLimitMs, output);
    int32_t line = 0;
    const int result = run->RunScript(&line, arguments, count);
    {
        CGlobalLockGuard lock;
        slot->m_byNameRuns--;
        ByNameRun** link = &g_byNameRuns;
        // The walk needs no null check, since the entry was put in above and is taken out just
        // here. Unlinking before the delete keeps Stop from reaching a freed runtime.
        while (*link != &entry)
            link = &(*link)->next;
        *link = entry.next;
    }
    delete run;
    slot->Release();
    return result;
}

// Looks every 5 ms until no slot thread is left, and returns false once ms have passed. Runs by
// name are not counted.
bool WaitBackgroundScriptsIdle(int32_t ms) {
    const int32_t start = KSGetTicks();
    while (g_runningThreads.load() > 0) {
        if (KSGetTicks() - start >= ms)
            return false;
        KSSleep(5);
    }
    return true;
}

void ResetBackgroundScripts() {
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true))
        s->Stop();
    WaitBackgroundScriptsIdle(30000);
    KSLock();
    CBackgroundScript* list = g_head;
    g_head = nullptr;
    g_nextNumber = 0;
    KSUnlock();
    // The list was detached under the lock and is deleted outside it, since each destructor takes
    // the VFS lock. Reference counts are not looked at, so no caller may still hold a slot.
    while (list) {
        CBackgroundScript* next = list->m_next;
        delete list;
        list = next;
    }
}

// ---- Parameters, names and the virtual file system ----

int CBackgroundScript::SetParams(CZorIStream& stream, const std::function<int()>& remaining) {
    // Reads tagged parameters until one byte is left, which is not parsed, or until one fails.
    // Parameters applied before a failure stay applied. The result is -3 for a bad tag or a short
    // read and -1 for a program that was refused.
    int result = 0;
    while (result == 0 && remaining() > 1) {
        uint8_t tag = 0;
        if (stream.ReadUChar(&tag) != 0)
            return -3;
        switch (tag) {
        case 0: {
            const CZORString name = ReadQuotedString(stream, BG_SCRIPT_NAME_MAX + 1);
            if (!stream.IsGood())
                return -3;
            SetName(name);
            break;
        }
        case 1: {
            uint8_t autoStart = 0, option = 0;
            if (stream.ReadUChar(&autoStart) != 0 || stream.ReadUChar(&option) != 0)
                return -3;
            m_autoStart = autoStart;
            m_option = option;
            break;
        }
        case 4: {
            // The program stays while any run executes it: the slot's thread or a run by name.
            CGlobalLockGuard lock;
            const int32_t state = m_state.load();
            if (state == BG_RUNNING || state == BG_STOPPING || m_byNameRuns > 0) {
                // The program's bytes stay unread, and the result ends the loop so that they are
                // not taken for tags.
                result = -1;
                break;
            }
            if (m_program.SetParam(stream) != 0)
                result = -1;
            break;
        }
        default:
            result = -3;
            break;
        }
    }
    uint8_t saved = m_savedState.load();
    // Just a saved slot becomes changed. One without a file keeps that state, because
    // SaveBackgroundScripts treats the two differently.
    if (saved == BG_SAVED)
        m_savedState = BG_CHANGED;
    return result;
}

// Trims white space at both ends, so "  my job " becomes "my job", and a null text counts as
// empty. The result is 0 even if no VFS entry could be made.
int CBackgroundScript::SetName(const char* text) {
    std::string name = text ? text : "";
    // The cast matters: isspace is undefined for negative values, which characters above 127 can
    // be where char is signed.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t first = 0;
    while (first < name.size() && blank(name[first]))
        ++first;
    size_t last = name.size();
    while (last > first && blank(name[last - 1]))
        --last;
    {
        CGlobalLockGuard lock;
        m_name = CZORString(name.data() + first, static_cast<int>(last - first));
    }
    // Called after the global lock is released, because publishing takes the VFS lock first and
    // the global lock inside it.
    PublishVfsEntry();
    return 0;
}

// Renames the slot's entry if it has one, and otherwise adds a new one under /scr_bin. An empty
// name gives -4 and leaves an existing entry alone.
int CBackgroundScript::PublishVfsEntry() {
    const CZORString name = GetName();
    if (name.IsEmpty())
        return -4;
    LockVfs();
    if (m_vfsEntry) {
        // Lookups walk the tree's names under the global lock, taken inside the VFS lock.
        KSLock();
        m_vfsEntry->m_name = name;
        KSUnlock();
        UnlockVfs();
        return 0;
    }
    UnlockVfs();
    auto* entry = new (std::nothrow) CVfsExecBgScriptDirEntry();
    if (!entry)
        return -1;
    const std::string path = std::string("/scr_bin/") + static_cast<const char*>(name);
    // A name with a '/' would reach another directory; it gets no entry.
    if (std::strchr(static_cast<const char*>(name), '/')) {
        // The entry is not in the tree yet, so it is simply deleted here.
        delete entry;
        return -1;
    }
    const int result = AddVfsExecEntry(path.c_str(), entry); // deletes the entry on failure
    if (result == 0) {
        LockVfs();
        m_vfsEntry = entry;
        UnlockVfs();
    }
    return result;
}

int CVfsExecBgScriptDirEntry::Execute(CZorIStream*, CZorOStream* output, const char* const* arguments,
                                      int count, int32_t timeLimitMs) {
    LockVfs();
    // The name is copied so that the script runs without the VFS lock, which would otherwise be
    // held for the whole run. The slot is then looked up by name, and if it is gone the result is
    // -1.
    const CZORString name = m_name;
    UnlockVfs();
    return RunBackgroundScriptByName(output, name, arguments, count, timeLimitMs);
}

// ---- Records ----

void CBackgroundScript::QueryProgram(TMState* session, uint8_t id) {
    // Works on a copy taken under the lock, so that sending to a slow port does not hold up the
    // other users of the global lock.
    CJVM copy;
    {
        CGlobalLockGuard lock;
        copy.m_bytes = m_program.m_bytes;
        copy.m_clientFlag = m_program.m_clientFlag;
    }
    copy.QueryParam(session, id);
}

// On false the caller's bytes are left untouched.
bool CBackgroundScript::FindProgramAttribute(const char* name, std::string* bytes) const {
    CJavaAttribute attribute;
    CGlobalLockGuard lock;
    if (!m_program.FindAttribute(name, &attribute))
        return false;
    *bytes = attribute.bytes;
    return true;
}

void CBackgroundScript::WriteStatus(CZorOStream& stream) const {
    const CZORString name = GetName();
    stream.WriteInt(m_number);
    stream.WriteInt(m_state.load());
    stream.WriteUChar(m_autoStart.load());
    stream.WriteUChar(m_savedState.load());
    stream.WriteUInt(m_lastLine.load());
    stream.WriteUChar(m_option.load());
    stream.WriteString(QuoteString(name.IsEmpty() ? "<none>" : static_cast<const char*>(name)));
}

void CBackgroundScript::WriteListing(CZorOStream& stream) const {
    const CZORString name = GetName();
    stream.WriteInt(m_number);
    stream.WriteInt(m_state.load());
    stream.WriteUChar(m_autoStart.load());
    stream.WriteUChar(m_savedState.load());
    stream.WriteString(QuoteString(name));
    stream.WriteUChar(m_option.load());
}

// ---- Files ----

void BackgroundScriptFileName(int32_t number, char* buffer, int size) {
    // The number is printed unsigned, so -1 gives bg_4294967295.scr and the loader's cast turns it
    // back into -1. The longest path takes 29 bytes with its zero and fits the 48 that callers
    // here provide.
    std::snprintf(buffer, static_cast<size_t>(size), "/bgscripts/bg_%u.scr", static_cast<unsigned>(number));
}

// Reads the fields in the order SaveToFile writes them: stamp, auto-start, name, option, program.
// The flags and the name are set only after the whole file has been read well, and any failure
// returns -4.
int CBackgroundScript::LoadFromFile(CZorIStream& stream) {
    uint32_t stamp = 0;
    if (stream.ReadUInt(&stamp) != 0 || stamp != BG_SCRIPT_FILE_STAMP)
        return -4;
    uint8_t autoStart = 0, option = 0;
    stream.ReadUChar(&autoStart);
    const CZORString name = ReadQuotedString(stream, BG_SCRIPT_FILE_NAME_MAX + 1);
    stream.ReadUChar(&option);
    if (!stream.IsGood())
        return -4;
    {
        CGlobalLockGuard lock;
        m_program.Load(stream);
    }
    if (stream.HasFailed())
        return -4;
    m_autoStart = autoStart;
    m_option = option;
    SetName(name);
    // Set last, when the slot matches its file.
    m_savedState = BG_SAVED;
    return 0;
}

int CBackgroundScript::SaveToFile(CZorOStream& stream) {
    stream.WriteUInt(BG_SCRIPT_FILE_STAMP);
    stream.WriteUChar(m_autoStart.load());
    stream.WriteString(QuoteString(GetName()));
    stream.WriteUChar(m_option.load());
    {
        CGlobalLockGuard lock;
        m_program.Save(stream);
    }
    if (stream.HasFailed())
        return -4;
    // The file is not closed yet here. If the close fails, the caller must use MarkNoFile to take
    // this state back.
    m_savedState = BG_SAVED;
    return 0;
}

// Does not look for duplicates or move the counter. Create steps over numbers that are in use when
// it gives out the next one.
int BgScriptSetNumber(CBackgroundScript* slot, int32_t number) {
    CGlobalLockGuard lock;
    slot->m_number = number;
    return 0;
}

int LoadBackgroundScripts() {
    CDirCursor cursor;
    if (cursor.EnsureDirectory(BG_SCRIPT_DIRECTORY, true) != 0)
        return -4;
    for (const char* entry = cursor.FindFirst("*.scr"); entry; entry = cursor.FindNext()) {
        // Just names with "bg_" and a digit are taken. strtoul would otherwise accept a sign or
        // leading blanks, and it stops by itself at the dot: bg_12.scr gives 12.
        if (std::strncmp(entry, "bg_", 3) != 0 || !std::isdigit(static_cast<unsigned char>(entry[3])))
            continue;
        errno = 0;
        const unsigned long number = std::strtoul(entry + 3, nullptr, 10);
        // Skips numbers that strtoul could not hold, as well as those above 32 bits where unsigned
        // long is wider.
        if (errno != 0 || number > UINT32_MAX)
            continue;
        const std::string path = std::string(BG_SCRIPT_DIRECTORY) + "/" + entry;
        CParamFileStream file;
        if (file.Open(path.c_str(), CParamFileStream::Reading) != 0)
            continue;
        CBackgroundScript* slot = CBackgroundScript::Create();
        if (slot) {
            // Create gave the slot a number of its own. It takes the file's number instead, so
            // that a later save goes back to the same file.
            BgScriptSetNumber(slot, static_cast<int32_t>(static_cast<uint32_t>(number)));
            // A slot whose file could not be read is marked deleted, and the release below
            // destroys it. The file itself stays.
            if (slot->LoadFromFile(file) != 0)
                slot->MarkDeleted();
            slot->Release();
        }
        file.Close();
    }
    return 0;
}

// With allPersisted set, rewrites all slots except those without a file. Otherwise it writes the
// slots that are not in the saved state. A failure does not stop the walk; the first error is
// returned at the end.
int SaveBackgroundScripts(bool allPersisted) {
    int first = 0;
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true)) {
        const uint8_t saved = s->GetSavedState();
        if (allPersisted ? saved == BG_NO_FILE : saved == BG_SAVED)
            continue;
        char path[48];
        BackgroundScriptFileName(s->GetNumber(), path, sizeof path);
        CDirCursor cursor;
        cursor.EnsureDirectory(BG_SCRIPT_DIRECTORY, false);
        CParamFileStream file;
        int rc = file.Open(path, CParamFileStream::Writing);
        if (rc == 0) {
            s->SaveToFile(file);
            rc = file.GetError();
            // The compressed data reaches the file only at the close: its failure counts too.
            if (const int closed = file.Close(); rc == 0)
                rc = closed;
        }
        if (rc != 0) {
            // Undoes the saved mark that SaveToFile may have set before the close failed.
            s->MarkNoFile();
            if (first == 0)
                first = rc;
        }
    }
    return first;
}

// A failed write is reported, so that the save never claims success over a lost script.
int SaveBackgroundScriptsHook() {
    return SaveBackgroundScripts(true);
}

// Does more than look: it writes the slots that are not saved yet and returns true if none of them
// failed.
bool SaveBackgroundScriptsCheck() {
    return SaveBackgroundScripts(false) == 0;
}

int InitBackgroundScripts() {
    if (RegisterSaveHook(SaveBackgroundScriptsHook) != 0 ||
        RegisterSaveCheck(SaveBackgroundScriptsCheck) != 0)
        return -1;
    LoadBackgroundScripts();
    // Scripts start after all files are loaded, so one that starts early can already find the
    // others by name.
    for (CBackgroundScript* s = FirstBackgroundScript(); s; s = s->Next(true))
        if (s->GetAutoStart())
            s->Start();
    return 0;
}
