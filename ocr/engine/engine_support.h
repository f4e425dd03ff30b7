#pragma once
// Runtime services of the recognition engine: counted allocation with the engine's codes, time
// budgets, interval timers, the per-call error context with its optional reference log, diagnostic
// output and the file handle through which fonts are read and images written (numbers least
// significant byte first, as they lie in memory).

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Engine codes of the support library.
enum : int {
    kEngineNoMemory = -10,
    kEngineRefLogFailed = -11,
    kEngineFileFailed = -13,
    kEngineTargetTaken = -21,
    kEngineZeroSize = -24,
    kEngineBadBudget = -25,
    kEngineStopped = -91,
};

// ---- Memory ----

// -21 when *block already holds something (nothing replaced), -24 for size 0, -10 when memory runs
// out; otherwise *block is set, *total (when given) grows by size and the block is filled with 0
// (fill 1), 7 (fill 2) or left as it is.
int EngineAlloc(void** block, size_t size, int32_t* total, int fill);
void EngineFree(void** block);

template <class T> int EngineAllocOf(T** block, size_t count, int32_t* total, int fill = 1) {
    if (count > SIZE_MAX / sizeof(T))
        return kEngineNoMemory;
    void* raw = *block;
    const int rc = EngineAlloc(&raw, count * sizeof(T), total, fill);
    *block = static_cast<T*>(raw);
    return rc;
}
template <class T> void EngineFreeOf(T** block) {
    void* raw = *block;
    EngineFree(&raw);
    *block = nullptr;
}

// 0 on success, 1 on failure; a failed reallocation keeps the old block.
int MallocChecked(void** block, size_t size);
int CallocChecked(void** block, size_t count, size_t size);
int ReallocChecked(void** block, size_t size);

// ---- Time budgets ----

enum : int32_t {
    kBudgetProcessClock = 1,
    kBudgetWallClock = 2,
    kBudgetAbortFlag = 4,
};

struct EngineBudget {
    int32_t flags = 0;
    int32_t unit = 0; // 1 or 2 milliseconds, 3 seconds
    const volatile int32_t* abortFlag = nullptr;
    float remaining = 0;
    float lastTime = 0;
};

int BudgetStart(EngineBudget* budget);
int BudgetCheck(const EngineBudget* budget);
int BudgetSnapshot(const EngineBudget* source, EngineBudget* target);

// The process clock (a monotonic clock here, since the C processor clock counts CPU time) and the
// time of day, in milliseconds, or seconds for unit 3.
float ClockSeconds(int32_t unit);
float WallClockTime(int32_t unit);

struct IntervalTimer {
    int64_t frequency = 0;
    int64_t start = 0;
};
void IntervalStart(IntervalTimer* timer);
int32_t IntervalElapsedMs(const IntervalTimer* timer);

// ---- Error context ----

// The error report block a caller hands to the engine: highest severity so far, its code, the
// reference log path (empty: no log) and the message of the highest error.
struct EngineErrorReport {
    int32_t severity;
    int32_t code;
    char refPath[128];
    char message[1028];
};
static_assert(sizeof(EngineErrorReport) == 1164);

enum : int32_t {
    kSeverityEmpty = 0,
    kSeverityDiagnostic = 1,
    kSeverityWarning = 2,
    kSeverityNonFatal = 3,
    kSeverityFatal = 4,
};
const char* SeverityName(int32_t severity);

// The trace block of a request: trace flags, the marker word that nested calibration calls set to
// 684, the in-memory font and the command-file path.
struct OcrTraceBlock {
    int32_t flags;
    int32_t reserved1;
    int32_t reserved2;
    int32_t marker;
    const uint8_t* fontData;
    int64_t fontSize;
    char commandFile[64];
};
static_assert(sizeof(OcrTraceBlock) == 96);

enum : int32_t {
    kTraceReportMode = 0x01,
    kTraceFontInMemory = 0x02,
    kTraceCommandFile = 0x10,
    kTraceNestedMarker = 684,
};

// The context of one engine call.
struct EngineContext {
    const EngineBudget* budgetSource = nullptr; // the caller's budget, or none
    EngineBudget budget;
    const OcrTraceBlock* trace = nullptr;
    EngineErrorReport* error = nullptr;
    int32_t mode = 1;
    char operation[64] = {};
};

void EngineResetContext(EngineContext* context);
int EngineBeginCall(EngineContext* context, const OcrTraceBlock* trace);
int EngineEndCall(EngineContext* context);
void EngineSetOperation(EngineContext* context, const char* name);
int ReportError(EngineContext* context, int32_t severity, int32_t code, const char* source, int line);
// Sets the report's message when the severity is not below what it holds (texts with arguments that
// the caller formatted).
void ReportErrorText(EngineContext* context, int32_t severity, int32_t code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// ---- Diagnostics ----

// The engine's diagnostic texts go to the emulator's log (its standard error stream): a modal box
// on the inspection thread would stop the camera. Formatting is bounded whatever the arguments.
void ShowMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintDiagnostic(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The last text shown, for tests.
const char* LastShownMessage();

// ---- Files ----

struct EngineFile {
    FILE* stream = nullptr;
    int64_t size = 0;
    const uint8_t* memory = nullptr;
    int64_t position = 0;
};

int EngineFileOpen(EngineFile** handle, const char* path, const char* mode);
// A reader over bytes the caller keeps alive; -1 when the handle cannot be taken.
int EngineFileOpenMemory(EngineFile** handle, const uint8_t* data, int64_t size);
int EngineFileClose(EngineFile* handle);
int EngineFileSeek(EngineFile* handle, int64_t offset, int whence);
// Reading past the end of a memory image fails (-1) and moves nothing.
int EngineFileRead(void* buffer, size_t size, size_t count, EngineFile* handle);
int EngineFileWrite(const void* data, size_t size, size_t count, EngineFile* handle);
// Bytes not yet read (the file's size less the position).
int64_t EngineFileRemaining(const EngineFile* handle);

int EngineReadByte(EngineFile* handle); // the byte, or -1
int EngineReadU16(EngineFile* handle, uint16_t* value);
int EngineReadI32(EngineFile* handle, int32_t* value);
// count little-endian words in one read; -1 when the file holds fewer.
int EngineReadI32s(EngineFile* handle, int32_t* values, int32_t count);
int EngineWriteByte(EngineFile* handle, int value);
int EngineWriteU16(EngineFile* handle, uint16_t value);
int EngineWriteI32(EngineFile* handle, int32_t value);
