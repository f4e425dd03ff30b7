// Background scripts: numbered slots holding a script program that runs on a thread of its own,
// started by the terminal ('Z'), at power-on (auto-start) or by name from the web server and the
// SOAP service. Each slot is tied to its file "/bgscripts/bg_<number>.scr" and to an executable
// entry "/scr_bin/<name>" of the web server's virtual file system.
//
// The slot list, reference counts, the deleted flag, the state and the thread field change under
// the global lock. Every function that hands out a slot adds a reference the caller releases.
#pragma once

#include "foundation/base/zor_string.h"
#include "foundation/stream/zor_stream.h"
#include "script/vm/jvm_program.h"
#include "script/vm/jvm_runtime.h"
#include "web/vfs/vfs.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class CZorIStream;
class CZorOStream;
class CBackgroundScript;
struct TMState;

// Stamp at the head of every background-script file.
constexpr uint32_t BG_SCRIPT_FILE_STAMP = 0x20050610;
constexpr const char* BG_SCRIPT_DIRECTORY = "/bgscripts";
constexpr int BG_SCRIPT_NAME_MAX = 50;       // names sent by a client
constexpr int BG_SCRIPT_FILE_NAME_MAX = 100; // names read back from a file

// Run states beside negative error codes of the last run.
enum : int32_t { BG_STOPPED = 0, BG_STOPPING = 1, BG_RUNNING = 2 };
// Saved states.
enum : uint8_t { BG_NO_FILE = 0, BG_SAVED = 1, BG_CHANGED = 2 };

// "/scr_bin/<name>": runs the slot's script synchronously with the request's arguments.
class CVfsExecBgScriptDirEntry : public CVfsExecDirEntry {
public:
    int Execute(CZorIStream* input, CZorOStream* output, const char* const* arguments, int count,
                int32_t timeLimitMs) override;
};

class CBackgroundScript {
public:
    // A new slot with the next free number, appended to the list with one reference (the
    // caller's); null when memory runs out.
    static CBackgroundScript* Create();

    // The next live slot after this one with a reference added, or null; with releaseThis,
    // one reference of this slot is released afterwards.
    CBackgroundScript* Next(bool releaseThis);
    void AddRef();
    // The last release of a deleted slot unlinks and destroys it.
    void Release();
    // Stops the script and hides the slot from every walk and lookup.
    void MarkDeleted();

    // 0, or -1 when the thread cannot be created. A running or stopping slot is left as it is.
    int Start();
    // 0; a running script is asked to stop, and so is every run of it by name.
    int Stop();

    // 'P' records while remaining() reports more than one unread byte: 0 or the first failure.
    int SetParams(CZorIStream& stream, const std::function<int()>& remaining);
    // Trims white space, names the slot and publishes its entry; 0.
    int SetName(const char* text);
    // 0, -4 for an empty name, -1 when the entry cannot be made, or AddVfsExecEntry's answer.
    int PublishVfsEntry();

    int LoadFromFile(CZorIStream& stream);
    int SaveToFile(CZorOStream& stream);
    // Number, state, auto-start, saved state, last line, option, quoted name ("<none>" for none).
    void WriteStatus(CZorOStream& stream) const;
    // Number, state, auto-start, saved state, quoted name, option.
    void WriteListing(CZorOStream& stream) const;

    // Under the global lock, so that a walker sees a consistent copy.
    CZORString GetName() const;
    int32_t GetNumber() const { return m_number; }
    int32_t GetState() const { return m_state.load(); }
    uint8_t GetSavedState() const { return m_savedState.load(); }
    uint8_t GetAutoStart() const { return m_autoStart.load(); }
    uint8_t GetOption() const { return m_option.load(); }
    uint32_t GetLastLine() const { return m_lastLine.load(); }
    bool IsDeleted() const { return m_deleted; }
    // A write of the slot's file failed: it has no valid file.
    void MarkNoFile() { m_savedState = BG_NO_FILE; }
    // Sends the program as transfer records with the given id (a copy taken under the lock).
    void QueryProgram(TMState* session, uint8_t id);
    // A class attribute of the program by name; false when it has none of that name.
    bool FindProgramAttribute(const char* name, std::string* bytes) const;

    CBackgroundScript(const CBackgroundScript&) = delete;
    CBackgroundScript& operator=(const CBackgroundScript&) = delete;

private:
    friend int RunBackgroundScriptByName(CZorOStream*, const char*, const char* const*, int, int32_t);
    friend int BackgroundScriptThread(void* argument);
    friend int BgScriptSetNumber(CBackgroundScript*, int32_t);
    friend void ResetBackgroundScripts();
    friend CBackgroundScript* FirstBackgroundScript();
    CBackgroundScript() = default;
    ~CBackgroundScript();
    void Destroy();
    void RemoveVfsEntry();

    CBackgroundScript* m_next = nullptr;
    int32_t m_number = 0;
    std::atomic<int32_t> m_state{BG_STOPPED};
    std::atomic<uint32_t> m_lastLine{0};
    std::atomic<uint8_t> m_autoStart{0};
    std::atomic<uint8_t> m_savedState{BG_NO_FILE};
    CZORString m_name;
    int32_t m_thread = -1;
    CJVM m_program;
    CJVMRunTime m_run;
    std::atomic<uint8_t> m_option{0};
    int32_t m_refCount = 1;
    bool m_deleted = false;
    // Runs by name that execute the program right now: its replacement waits until none does.
    int32_t m_byNameRuns = 0;
    CVfsExecBgScriptDirEntry* m_vfsEntry = nullptr;
};

// Walks of the slot list.
CBackgroundScript* FirstBackgroundScript();
CBackgroundScript* FindBackgroundScriptById(int32_t number);
CBackgroundScript* FindBackgroundScriptByName(const char* name);

// Runs the named script on the caller's thread with its own run, main receiving the arguments;
// what it prints goes to output. 1 normal end (or stopped), a negative run code, or -1 when output
// is missing or no slot has the name. A limit of 0 runs without a deadline.
int RunBackgroundScriptByName(CZorOStream* output, const char* name, const char* const* arguments, int count,
                              int32_t timeLimitMs);
// Asks every run by name that prints into output to stop.
void StopRunsPrintingTo(const CZorOStream* output);

// What a run by name prints, gathered in memory up to a bound. The write that would pass it is
// refused, marks the output overflowed and asks the run to stop: a script that prints without end
// neither takes the camera's memory nor keeps its caller waiting.
class CGatheredScriptOutput : public CZorOStream {
public:
    explicit CGatheredScriptOutput(size_t limit) : CZorOStream(ModeBinary), m_limit(limit) {}
    int Write(const void* buffer, int n) override;
    const std::string& Text() const { return m_text; }
    bool Overflowed() const { return m_overflowed; }

private:
    std::string m_text;
    size_t m_limit;
    bool m_overflowed = false;
};

// Start-up: registers the save hook and check, loads every file, starts the auto-start slots.
// 0, or -1 when a save hook cannot be registered.
int InitBackgroundScripts();
// 0, or -4 when "/bgscripts" cannot be made.
int LoadBackgroundScripts();
// Writes the slots' files: all persisted ones (saved state 1 or 2), or those without a valid file
// or changed. 0 or the first failure code.
int SaveBackgroundScripts(bool allPersisted);
int SaveBackgroundScriptsHook();
bool SaveBackgroundScriptsCheck();
// "/bgscripts/bg_<number>.scr" into buffer (at least 40 bytes).
void BackgroundScriptFileName(int32_t number, char* buffer, int size);

// The terminal's 'Z' command group; the status byte.
struct TMState;
int BackgroundScriptCommand(TMState* session);
// The background terminal's record 12: one status per slot, in list order.
class CBgScriptStatusTarget;
void WriteBackgroundScriptStatus(CBgScriptStatusTarget& target);

// Stops every script, waits for their threads (bounded), and empties the list (tests and the
// fuzz entries, which start each case from no slots).
void ResetBackgroundScripts();
// Whether no slot thread runs any more, waiting up to ms.
bool WaitBackgroundScriptsIdle(int32_t ms);
