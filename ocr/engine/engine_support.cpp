/*
 * Gives the engine its memory, time budget, error, message and file helpers, which mostly report
 * failure through return codes. A call starts with EngineBeginCall, which clears the previous
 * error and starts a fresh copy of the budget; BudgetCheck then tells whether to stop, and
 * ReportError keeps the gravest error in the caller's record. Shown messages share one
 * process-wide text behind a mutex. File handles read from a stream or from caller-owned memory
 * through the same functions, and the typed readers and writers on top use little-endian order.
 */
#include "ocr/engine/engine_support.h"

#include <bit>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/time.h>

// ---- Memory ----

int EngineAlloc(void** block, size_t size, int32_t* total, int fill) {
    // A pointer that is already set is refused, so a live block can't be overwritten and lost;
    // callers must start it at null. Block and total change only on success.
    if (*block)
        return kEngineTargetTaken;
    if (size == 0)
        return kEngineZeroSize;
    // Zeroed only when asked: the compiler would otherwise merge malloc and the zero fill into a
    // calloc on every path, clearing the walk's large origin lists on each allocation.
    void* memory = fill == 1 ? std::calloc(size, 1) : std::malloc(size);
    if (!memory)
        return kEngineNoMemory;
    // Fill 2 sets every byte to 7, so content that was never written isn't zero by chance. Fill
    // values other than 1 and 2 leave the memory uninitialised.
    if (fill == 2)
        std::memset(memory, 7, size);
    *block = memory;
    if (total)
        *total += int32_t(size);
    return 0;
}

// Clearing the pointer makes a second call harmless and lets EngineAlloc accept the same variable
// again. The running total isn't lowered.
void EngineFree(void** block) {
    if (*block) {
        std::free(*block);
        *block = nullptr;
    }
}

// Unlike EngineAlloc, this overwrites the pointer without looking at it, so it must not own a
// block.
int MallocChecked(void** block, size_t size) {
    *block = std::malloc(size);
    return *block ? 0 : 1;
}

int CallocChecked(void** block, size_t count, size_t size) {
    *block = std::calloc(count, size);
    return *block ? 0 : 1;
}

int ReallocChecked(void** block, size_t size) {
    // The result goes through a local first: when growing fails, the old block is still valid and
    // stays in the caller's pointer.
    void* grown = std::realloc(*block, size);
    if (!grown)
        return 1;
    *block = grown;
    return 0;
}

// ---- Time budgets ----

namespace {

// Set on first use, so the clock built on it counts from the first reading and not from the start
// of the process.
const std::chrono::steady_clock::time_point& ProcessStart() {
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

// At most one clock may be chosen, an abort bit needs a flag to read, and the unit must be 1 to 3
// even when no clock is set.
bool BudgetValid(const EngineBudget* budget) {
    const int32_t clocks = budget->flags & (kBudgetProcessClock | kBudgetWallClock);
    if (budget->flags & ~int32_t(7))
        return false;
    if (clocks == (kBudgetProcessClock | kBudgetWallClock))
        return false;
    if ((budget->flags & kBudgetAbortFlag) && !budget->abortFlag)
        return false;
    return budget->unit >= 1 && budget->unit <= 3;
}

float BudgetNow(const EngineBudget* budget) {
    return (budget->flags & kBudgetWallClock) ? WallClockTime(budget->unit) : ClockSeconds(budget->unit);
}

} // namespace

// Elapsed steady time, not processor time, so it also runs while the thread sleeps. Unit 3 gives
// seconds; other units give milliseconds.
float ClockSeconds(int32_t unit) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ProcessStart()).count();
    return float(unit == 3 ? ms / 1000.0 : ms);
}

float WallClockTime(int32_t unit) {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Only the low 32 bits of the milliseconds since the epoch are kept, so the value repeats
    // about every 49.7 days and isn't an absolute time.
    const uint32_t ms = uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_usec / 1000));
    return unit == 3 ? float(double(ms) / 1000.0) : float(ms);
}

// Stores the starting time that BudgetCheck measures from, so it must run before the first check.
// A null budget means no limit.
int BudgetStart(EngineBudget* budget) {
    if (!budget)
        return 0;
    if (!BudgetValid(budget))
        return kEngineBadBudget;
    budget->lastTime = BudgetNow(budget);
    return 0;
}

// Leaves the budget as it is and can be called at will. The abort flag is tested before any clock
// is read, and only the value 1 stops. With a start of 100 and 50 remaining, a reading of 149
// continues and 150 stops.
int BudgetCheck(const EngineBudget* budget) {
    if (!budget || budget->flags == 0)
        return 0;
    if ((budget->flags & kBudgetAbortFlag) && budget->abortFlag && *budget->abortFlag == 1)
        return kEngineStopped;
    if (!(budget->flags & (kBudgetProcessClock | kBudgetWallClock)))
        return 0;
    return BudgetNow(budget) - budget->lastTime >= budget->remaining ? kEngineStopped : 0;
}

// Hands the rest of a running budget to a nested piece of work; the source isn't charged. With 500
// remaining since 1000 and a reading of 1200, the target gets 300 remaining from 1200. The target
// is a plain copy if a check fails early.
int BudgetSnapshot(const EngineBudget* source, EngineBudget* target) {
    if (!source)
        return 0;
    if (!target)
        return kEngineBadBudget;
    *target = *source;
    if (const int rc = BudgetCheck(source))
        return rc;
    if (!BudgetValid(source))
        return kEngineBadBudget;
    const float now = BudgetNow(target);
    const float used = now - target->lastTime;
    target->lastTime = now;
    if (used >= target->remaining) {
        target->remaining = 0;
        return kEngineStopped;
    }
    target->remaining -= used;
    return 0;
}

void IntervalStart(IntervalTimer* timer) {
    // A microsecond counter: its low 32 bits last 71 minutes, far beyond any interval timed here.
    timer->frequency = 1000000;
    timer->start = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
}

int32_t IntervalElapsedMs(const IntervalTimer* timer) {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // Unsigned subtraction stays right when the low 32 bits wrap between the two readings: from
    // 0xFFFFFFF0 to 0x10 is 32 ticks.
    const uint32_t ticks = uint32_t(now) - uint32_t(timer->start);
    const uint32_t frequency = uint32_t(timer->frequency);
    if (frequency == 0)
        return 0;
    const float seconds = float(double(ticks) / double(frequency));
    // Cuts to whole milliseconds: 2500 ticks at 1000000 per second give 2.
    return int32_t(seconds * 1000.0f);
}

// ---- Error context ----

const char* SeverityName(int32_t severity) {
    static const char* const names[] = {"EMPTY", "DIAGNOSTIC", "WARNING", "NON-FATAL", "FATAL"};
    return severity >= 0 && severity <= 4 ? names[severity] : "REF_EMPTY";
}

// The error record pointer and the budget source are reset too, so set them after this call, not
// before.
void EngineResetContext(EngineContext* context) {
    *context = EngineContext{};
}

// Names the operation for the next ReportError, which may clear it again. Null counts as empty,
// and a long name is cut to fit.
void EngineSetOperation(EngineContext* context, const char* name) {
    std::snprintf(context->operation, sizeof context->operation, "%s", name ? name : "");
}

// The reference log path in the error record survives the clearing, so logging stays on across
// calls.
int EngineBeginCall(EngineContext* context, const OcrTraceBlock* trace) {
    if (context->error) {
        context->error->severity = 0;
        context->error->code = 0;
        context->error->message[0] = 0;
    }
    context->operation[0] = 0;
    context->trace = trace;
    context->mode = (trace && (trace->flags & kTraceReportMode)) ? 2 : 1;
    // Tested last so that a nested marker wins over the report flag.
    if (trace && trace->marker == kTraceNestedMarker)
        context->mode = 3;
    // The source is copied and only the copy is started, so each call gets the full allowance
    // again.
    if (context->budgetSource) {
        context->budget = *context->budgetSource;
        if (const int rc = BudgetStart(&context->budget))
            return rc;
    } else {
        context->budget = EngineBudget{};
    }
    return 0;
}

int EngineEndCall(EngineContext*) {
    return 0;
}

// Writes to the reference log when a path is set, then updates the record only if the severity is
// at least the stored one: after severity 2, a 1 is dropped and a 3 replaces it. It returns -1
// only when the log can't be opened.
int ReportError(EngineContext* context, int32_t severity, int32_t code, const char* source, int line) {
    EngineErrorReport* record = context->error;
    if (!record)
        return 0;
    const size_t pathLength = strnlen(record->refPath, sizeof record->refPath);
    if (pathLength > 0) {
        FILE* log = pathLength < 128 ? std::fopen(record->refPath, "a") : nullptr;
        if (!log) {
            record->severity = kSeverityFatal;
            record->code = kEngineRefLogFailed;
            // The path may fill its array without a terminator, so one is forced before it is
            // printed as a string.
            record->refPath[127] = 0;
            std::snprintf(record->message, sizeof record->message, "Can't open reference file: %s",
                          record->refPath);
            return -1;
        }
        std::fprintf(log, "\nBegin Reference\n");
        std::fprintf(log, "type: %d (%s)   code: %d\n", severity, SeverityName(severity), code);
        std::fprintf(log, "%s::%s::%d\n", context->operation, source, line);
        std::fprintf(log, "\nEnd Reference\n");
        std::fprintf(log, "\nDELETE THIS FILE TO RESET ERROR LOGGING!\n");
        std::fclose(log);
    }
    // A repeat of the same error on its way up the call chain keeps the first message, which names
    // the place nearest the cause, and leaves the operation name set. The log above has already
    // recorded the repeat.
    if (severity == record->severity && code == record->code)
        return 0;
    if (severity >= record->severity) {
        record->severity = severity;
        record->code = code;
        std::snprintf(record->message, sizeof record->message, "%s @ %d:: %s", source, line,
                      context->operation);
    }
    context->operation[0] = 0;
    return 0;
}

// Stores free text without touching the reference log or the operation name. An error of equal
// severity replaces the earlier one, even with the same code.
void ReportErrorText(EngineContext* context, int32_t severity, int32_t code, const char* format, ...) {
    EngineErrorReport* record = context->error;
    if (!record || severity < record->severity)
        return;
    record->severity = severity;
    record->code = code;
    va_list args;
    va_start(args, format);
    std::vsnprintf(record->message, sizeof record->message, format, args);
    va_end(args);
}

// ---- Diagnostics ----

namespace {

// Function-local statics are built on first use, so messages can be shown even during static
// initialisation. LastMessage may only be touched while this lock is held.
std::mutex& MessageLock() {
    static std::mutex lock;
    return lock;
}

std::string& LastMessage() {
    static std::string text;
    return text;
}

void ShowText(const char* format, va_list args) {
    char buffer[1024];
    // Formatting uses up an argument list, so the first try works on a copy and args stays fresh
    // for a second pass.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    std::string text;
    // The returned length leaves out the terminator, so 1024 characters already don't fit the
    // 1024-byte buffer. The string gets one byte more for the second pass and is then trimmed.
    if (needed >= int(sizeof buffer)) {
        text.resize(size_t(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(size_t(needed));
    } else if (needed > 0) {
        text.assign(buffer, size_t(needed));
    }
    // Held over both the print and the store, so the remembered text matches the last line
    // printed.
    std::lock_guard<std::mutex> hold(MessageLock());
    std::fprintf(stderr, "OCR engine: %s\n", text.c_str());
    LastMessage() = text;
}

} // namespace

void ShowMessage(const char* format, ...) {
    va_list args;
    va_start(args, format);
    ShowText(format, args);
    va_end(args);
}

// Text for stderr goes through ShowText, gaining a prefix and a newline and becoming the last
// message; other streams get it unchanged, and a null stream drops it.
void PrintDiagnostic(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (stream == stderr)
        ShowText(format, args);
    else if (stream)
        std::vfprintf(stream, format, args);
    va_end(args);
}

const char* LastShownMessage() {
    std::lock_guard<std::mutex> hold(MessageLock());
    // The copy belongs to the calling thread, so the returned pointer stays valid after the lock
    // is released, until that thread calls again.
    static thread_local std::string copy;
    copy = LastMessage();
    return copy.c_str();
}

// ---- Files ----

int EngineFileOpen(EngineFile** handle, const char* path, const char* mode) {
    *handle = nullptr;
    EngineFile* file = new (std::nothrow) EngineFile;
    if (!file)
        return -1;
    file->stream = path && mode ? std::fopen(path, mode) : nullptr;
    bool ok = file->stream != nullptr;
    // Except in write modes, the size is measured by seeking to the end and back; a stream that
    // can't seek therefore fails to open.
    if (ok && !std::strchr(mode, 'w')) {
        ok = std::fseek(file->stream, 0, SEEK_END) == 0;
        const long size = ok ? std::ftell(file->stream) : -1;
        ok = ok && size >= 0 && std::fseek(file->stream, 0, SEEK_SET) == 0;
        file->size = size;
    }
    if (!ok) {
        if (file->stream)
            std::fclose(file->stream);
        delete file;
        return -1;
    }
    *handle = file;
    return 0;
}

// The data is borrowed, not copied, and must outlive the handle. A size of zero is accepted if the
// pointer isn't null.
int EngineFileOpenMemory(EngineFile** handle, const uint8_t* data, int64_t size) {
    *handle = nullptr;
    if (!data || size < 0)
        return -1;
    EngineFile* file = new (std::nothrow) EngineFile;
    if (!file)
        return -1;
    file->memory = data;
    file->size = size;
    *handle = file;
    return 0;
}

int EngineFileClose(EngineFile* handle) {
    if (!handle)
        return 0;
    if (handle->stream) {
        std::fflush(handle->stream);
        std::fclose(handle->stream);
    }
    delete handle;
    return 0;
}

int EngineFileSeek(EngineFile* handle, int64_t offset, int whence) {
    if (handle->stream) {
        if (std::fseek(handle->stream, long(offset), whence) != 0) {
            std::clearerr(handle->stream);
            return -1;
        }
        return 0;
    }
    if (!handle->memory)
        return -1;
    int64_t position = 0;
    if (whence == SEEK_SET)
        position = offset;
    else if (whence == SEEK_CUR)
        position = handle->position + offset;
    else if (whence == SEEK_END)
        position = handle->size + offset;
    else
        return -1;
    // The end itself is a valid position; a target outside the data fails and leaves the position
    // alone.
    if (position < 0 || position > handle->size)
        return -1;
    handle->position = position;
    return 0;
}

// For streams this relies on the size taken at opening, and a position that can't be read counts
// as nothing left.
int64_t EngineFileRemaining(const EngineFile* handle) {
    if (handle->stream) {
        const long position = std::ftell(handle->stream);
        return position < 0 ? 0 : handle->size - position;
    }
    return handle->size - handle->position;
}

// From memory it is all or nothing: with 3 bytes left, a request for 4 fails and the position
// doesn't move. A short stream read may already have filled part of the buffer.
int EngineFileRead(void* buffer, size_t size, size_t count, EngineFile* handle) {
    if (handle->memory) {
        // Rejects a product that would wrap, since a small wrapped size would pass the length
        // test.
        if (count != 0 && size > SIZE_MAX / count)
            return -1;
        const size_t bytes = size * count;
        if (int64_t(bytes) < 0 || int64_t(bytes) > handle->size - handle->position)
            return -1;
        if (bytes)
            std::memcpy(buffer, handle->memory + handle->position, bytes);
        handle->position += int64_t(bytes);
        return 0;
    }
    if (!handle->stream)
        return -1;
    if (std::fread(buffer, size, count, handle->stream) < count) {
        // Clears the end-of-file and error marks so that the next call isn't judged by this
        // failure.
        std::clearerr(handle->stream);
        return -1;
    }
    return 0;
}

// Memory handles are read-only, so writing to one fails.
int EngineFileWrite(const void* data, size_t size, size_t count, EngineFile* handle) {
    if (!handle->stream)
        return -1;
    if (std::fwrite(data, size, count, handle->stream) < count) {
        std::clearerr(handle->stream);
        return -1;
    }
    return 0;
}

// Returned as an int so that the byte 255 stays distinct from -1.
int EngineReadByte(EngineFile* handle) {
    uint8_t byte = 0;
    return EngineFileRead(&byte, 1, 1, handle) == 0 ? byte : -1;
}

// Low byte first: 0x34 then 0x12 gives 0x1234. On failure the value isn't written.
int EngineReadU16(EngineFile* handle, uint16_t* value) {
    uint8_t bytes[2];
    if (EngineFileRead(bytes, 1, 2, handle) != 0)
        return -1;
    *value = uint16_t(bytes[0] | (bytes[1] << 8));
    return 0;
}

int EngineReadI32s(EngineFile* handle, int32_t* values, int32_t count) {
    // A negative count is caught before the cast to size_t would turn it into a huge one.
    if (count < 0 || EngineFileRead(values, 4, size_t(count), handle) != 0)
        return -1;
    // The file's words are little-endian.
    if constexpr (std::endian::native == std::endian::big)
        for (int32_t i = 0; i < count; ++i) {
            // Reverses the four bytes, so 0x11223344 becomes 0x44332211.
            const uint32_t v = uint32_t(values[i]);
            values[i] = int32_t((v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24));
        }
    return 0;
}

int EngineReadI32(EngineFile* handle, int32_t* value) {
    return EngineReadI32s(handle, value, 1);
}

// Only the low eight bits are kept: 256 writes 0 and -1 writes 255.
int EngineWriteByte(EngineFile* handle, int value) {
    const uint8_t byte = uint8_t(value);
    return EngineFileWrite(&byte, 1, 1, handle);
}

int EngineWriteU16(EngineFile* handle, uint16_t value) {
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    return EngineFileWrite(bytes, 1, 2, handle);
}

// Splitting by shifts gives the same file on any host, in the order EngineReadI32 expects; the
// unsigned copy keeps the shifts free of sign bits.
int EngineWriteI32(EngineFile* handle, int32_t value) {
    const uint32_t v = uint32_t(value);
    const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return EngineFileWrite(bytes, 1, 4, handle);
}
