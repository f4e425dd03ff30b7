/*
 * Runs the script calls that create, test, read, write and delete files, and saves a range of
 * registers to flash and puts it back. A New native makes a bare object, and an Init native,
 * called next with that object, gives it a path or opens its stream. Arguments come off the stack
 * last one first, so the object itself is popped last. Shared templates carry that routine while
 * small lambdas supply the file work. Error codes returned to the run end it, whereas a refused
 * register backup is pushed as an ordinary value.
 */
#include "script/lib/file_natives.h"

#include "comms/register/register_memory.h"
#include "foundation/params/dir_cursor.h"
#include "script/lib/native_pop.h"
#include "script/vm/jvm_runtime.h"

#include <new>
#include <vector>

namespace {

// Reaches the script as the pushed result of the Flash natives, not as a native's return code, so
// a refused backup does not end the run.
constexpr int kBackupRefused = -11;

// An existing entry that is not a file (the file system gives every existing entry an absolute form).
bool NamesDirectory(const char* path) {
    char full[256];
    // The buffer is only scratch space: what counts is whether a full path came back at all. A
    // path that names nothing gives false here and from FsIsFile, so code that needs a free name
    // must test both.
    return FsGetFullPath(path, full) != nullptr && !FsIsFile(path);
}

template <class T> int NewObject(CJVMFrame* f) {
    T* o = new (std::nothrow) T();
    if (!o)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(o);
}

// Pops `this` of a File, runs the test and pushes 1 or 0; a test answers a negative code to end the run.
template <class Test> int FileTest(CJVMRunTime* run, Test test) {
    NATIVE_FRAME
    jFile* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/File;", &self); rc != 0)
        return rc;
    // The test runs before the release because it works on self. Only a negative result is treated
    // as an error, so NativeFileLength can send a size through the same route: 1200 is pushed as
    // 1200.
    const int result = test(self);
    jObject::Release(self);
    if (result < 0)
        return result;
    return f->PushInt(result);
}

// Opens a stream object on a path: -23 for an initialised object or a directory; a file that does
// not open leaves the object closed and uninitialised, and the answer is 0.
template <class T> int OpenStream(T* self, const CZORString& path, int mode, bool keepPath) {
    if (self->m_state != 0 || NamesDirectory(path))
        return JVM_ERR_TYPE;
    // Marking comes last, so after a failed open m_state is still 0 and a second Init on the same
    // object passes the state check above.
    if (self->m_stream.Open(path, mode) != 0)
        return 0;
    if (keepPath)
        self->m_path = path;
    return self->MarkInitialized();
}

template <class T> int StreamInitString(CJVMRunTime* run, const char* descriptor, int mode) {
    NATIVE_FRAME
    jString* path = nullptr;
    T* self = nullptr;
    const int popped = PopStringArg(f, &path);
    if (int rc = PopObjectOf(f, descriptor, &self); rc != 0 || popped != 0) {
        jObject::Release(path);
        jObject::Release(self);
        return popped != 0 ? popped : rc;
    }
    const int rc = OpenStream(self, path->m_text, mode, true);
    jObject::Release(path);
    jObject::Release(self);
    return rc;
}

template <class T> int StreamInitFile(CJVMRunTime* run, const char* descriptor, int mode, bool keepPath) {
    NATIVE_FRAME
    jFile* file = nullptr;
    T* self = nullptr;
    const int popped = PopObjectOf(f, "LZOR/File;", &file);
    if (int rc = PopObjectOf(f, descriptor, &self); rc != 0 || popped != 0) {
        jObject::Release(file);
        jObject::Release(self);
        return popped != 0 ? popped : rc;
    }
    const int rc = OpenStream(self, file->m_path, mode, keepPath);
    jObject::Release(file);
    jObject::Release(self);
    return rc;
}

// Reads up to n bytes; the count, -1 at the end of the file, or a negative stream code in *error.
int ReadBytes(CParamFileStream& stream, uint8_t* data, int32_t n, int* error) {
    *error = 0;
    // Naming CZorIStream calls the base class's functions directly, past any override in
    // CParamFileStream. The end test precedes the error test, so a read that hits the end answers
    // -1 with *error at 0, whatever rc was. Callers must check *error too, since a failed read
    // answers 0, which alone looks like an empty read.
    const int rc = stream.CZorIStream::Read(data, n);
    if (stream.CZorIStream::AtEnd())
        return -1;
    if (rc < 0) {
        *error = rc;
        return 0;
    }
    return stream.CZorIStream::GetLastCount();
}

template <class T> int CloseStream(CJVMRunTime* run, const char* descriptor) {
    NATIVE_FRAME
    T* self = nullptr;
    if (int rc = PopObjectOf(f, descriptor, &self); rc != 0)
        return rc;
    // Only the stream is closed; m_state keeps its value, so an object that was opened once cannot
    // be given a new file through Init, which answers JVM_ERR_TYPE.
    self->m_stream.Close();
    jObject::Release(self);
    return 0;
}

int WriteBytes(jFileOutputStream* self, const uint8_t* data, int32_t n) {
    // An empty write succeeds without touching the stream. Below, a result of zero or more becomes
    // 0, because the run takes this value as a status, not as a byte count.
    if (n == 0)
        return 0;
    const int rc = self->m_stream.WriteBlock(data, n);
    return rc < 0 ? rc : 0;
}

} // namespace

// ---- File ----

int NativeFileNew(CJVMRunTime* run) {
    NATIVE_FRAME
    return NewObject<jFile>(f);
}

int NativeFileInit(CJVMRunTime* run) {
    NATIVE_FRAME
    jString* path = nullptr;
    jFile* self = nullptr;
    if (int rc = PopStringArg(f, &path); rc != 0)
        return rc;
    if (int rc = PopObjectOf(f, "LZOR/File;", &self); rc != 0) {
        jObject::Release(path);
        return rc;
    }
    // The path is stored only after the object accepts initialisation, so a refused Init leaves
    // m_path as it was.
    int rc = self->MarkInitialized();
    if (rc == 0)
        self->m_path = path->m_text;
    jObject::Release(path);
    jObject::Release(self);
    return rc;
}

// A pushed 0 means either that the directory was there already or that it could not be made;
// NativeFileIsDirectory tells the two apart.
int NativeFileMkdir(CJVMRunTime* run) {
    return FileTest(run, [](jFile* self) {
        if (NamesDirectory(self->m_path))
            return 0;
        CDirCursor cursor;
        return cursor.EnsureDirectory(self->m_path, false) == 0 ? 1 : 0;
    });
}

int NativeFileIsDirectory(CJVMRunTime* run) {
    return FileTest(run, [](jFile* self) {
        if (!NamesDirectory(self->m_path))
            return 0;
        // A missing path was already answered with 0 above, so a failure here ends the run.
        // FileTest reacts only to negative codes, hence a positive rc is turned into -8 instead of
        // being pushed as an answer.
        if (int rc = FsGetFileInfo(self->m_path, &self->m_info); rc != 0)
            return rc < 0 ? rc : -8;
        return self->m_info.isDirectory == 1 ? 1 : 0;
    });
}

int NativeFileExists(CJVMRunTime* run) {
    return FileTest(
        run, [](jFile* self) { return NamesDirectory(self->m_path) || FsIsFile(self->m_path) ? 1 : 0; });
}

int NativeFileIsFile(CJVMRunTime* run) {
    return FileTest(run, [](jFile* self) { return FsIsFile(self->m_path) ? 1 : 0; });
}

int NativeFileLength(CJVMRunTime* run) {
    return FileTest(run, [](jFile* self) {
        if (!FsIsFile(self->m_path))
            return 0;
        if (int rc = FsGetFileInfo(self->m_path, &self->m_info); rc != 0)
            return rc < 0 ? rc : -8;
        return static_cast<int>(self->m_info.size);
    });
}

int NativeFileCreateNewFile(CJVMRunTime* run) {
    return FileTest(run, [](jFile* self) {
        // An existing entry of either kind is refused before the open in Writing mode, so its
        // contents are left alone. The new file is closed at once, and a failed close also answers
        // 0.
        if (NamesDirectory(self->m_path) || FsIsFile(self->m_path))
            return 0;
        CParamFileStream file;
        if (file.Open(self->m_path, CParamFileStream::Writing) != 0)
            return 0;
        return file.Close() == 0 ? 1 : 0;
    });
}

int NativeFileDelete(CJVMRunTime* run) {
    return FileTest(run, [](jFile* self) {
        // Stays -1 when the path names nothing, so that case ends in the 0 below without a file
        // system call to remove anything.
        int rc = -1;
        if (NamesDirectory(self->m_path)) {
            if (int info = FsGetFileInfo(self->m_path, &self->m_info); info != 0)
                return info < 0 ? info : -8;
            if (self->m_info.isDirectory == 1)
                rc = FsRemoveDir(self->m_path);
        } else if (FsIsFile(self->m_path)) {
            rc = FsDelete(self->m_path);
        }
        if (rc != 0)
            return 0;
        self->m_info = FsFileInfo{};
        return 1;
    });
}

// ---- FileInputStream ----

int NativeFileInputStreamNew(CJVMRunTime* run) {
    NATIVE_FRAME
    return NewObject<jFileInputStream>(f);
}

int NativeFileInputStreamInitString(CJVMRunTime* run) {
    return StreamInitString<jFileInputStream>(run, "LZOR/FileInputStream;", CParamFileStream::Reading);
}

int NativeFileInputStreamInitFile(CJVMRunTime* run) {
    return StreamInitFile<jFileInputStream>(run, "LZOR/FileInputStream;", CParamFileStream::Reading, true);
}

int NativeFileInputStreamRead(CJVMRunTime* run) {
    NATIVE_FRAME
    jFileInputStream* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/FileInputStream;", &self); rc != 0)
        return rc;
    uint8_t byte = 0;
    int error = 0;
    const int n = ReadBytes(self->m_stream, &byte, 1, &error);
    jObject::Release(self);
    if (error != 0)
        return error;
    // The byte is unsigned, so data cannot be confused with the end mark: 0xFF pushes 255, the end
    // pushes -1.
    return f->PushInt(n < 0 ? -1 : byte);
}

namespace {

// Read(bytes[, offset, count]) and Write(bytes[, offset, count]): `move` transfers the checked
// range and answers the count moved or an error code.
template <class Stream, class Move>
int TransferRange(CJVMRunTime* run, bool ranged, const char* descriptor, Move move) {
    NATIVE_FRAME
    Popped popped;
    jArray* array = nullptr;
    int32_t offset = 0, count = 0;
    if (int rc = PopBufferArgs(f, ranged, popped, &array, &offset, &count); rc != 0)
        return rc;
    Stream* self = nullptr;
    if (int rc = PopObjectOf(f, descriptor, &self); rc != 0)
        return rc;
    popped.Keep(self);
    // The range is checked after the last pop and before any address is formed: offset 4 and count
    // 10 then give move m_data + 4 and 10. No path here calls Release, because popped holds the
    // array and, through Keep, the stream.
    if (int rc = CheckRange(array, offset, count); rc != 0)
        return rc;
    return move(f, self, array->m_data + offset, count);
}

int ReadInto(CJVMRunTime* run, bool ranged) {
    return TransferRange<jFileInputStream>(run, ranged, "LZOR/FileInputStream;",
                                           [](CJVMFrame* f, jFileInputStream* self, uint8_t* at, int32_t n) {
                                               int rc = 0;
                                               const int got = ReadBytes(self->m_stream, at, n, &rc);
                                               return rc != 0 ? rc : f->PushInt(got);
                                           });
}

int WriteFrom(CJVMRunTime* run, bool ranged) {
    return TransferRange<jFileOutputStream>(
        run, ranged, "LZOR/FileOutputStream;",
        [](CJVMFrame*, jFileOutputStream* self, uint8_t* at, int32_t n) { return WriteBytes(self, at, n); });
}

} // namespace

int NativeFileInputStreamRead2(CJVMRunTime* run) {
    return ReadInto(run, false);
}

int NativeFileInputStreamRead3(CJVMRunTime* run) {
    return ReadInto(run, true);
}

int NativeFileInputStreamSkip(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t n = 0;
    f->PopInt(&n);
    jFileInputStream* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/FileInputStream;", &self); rc != 0)
        return rc;
    int32_t skipped = 0;
    int error = 0;
    // Skipping is reading and discarding, one byte at a time. A zero or negative n never enters
    // the loop and pushes 0; if the fourth read of a skip of 10 hits the end, 3 is pushed. After a
    // stream error the count is dropped.
    while (skipped < n) {
        uint8_t byte = 0;
        if (ReadBytes(self->m_stream, &byte, 1, &error) < 0 || error != 0)
            break;
        ++skipped;
    }
    jObject::Release(self);
    if (error != 0)
        return error;
    return f->PushInt(skipped);
}

int NativeFileInputStreamClose(CJVMRunTime* run) {
    return CloseStream<jFileInputStream>(run, "LZOR/FileInputStream;");
}

// ---- FileOutputStream ----

int NativeFileOutputStreamNew(CJVMRunTime* run) {
    NATIVE_FRAME
    return NewObject<jFileOutputStream>(f);
}

int NativeFileOutputStreamInitString(CJVMRunTime* run) {
    return StreamInitString<jFileOutputStream>(run, "LZOR/FileOutputStream;", CParamFileStream::Writing);
}

int NativeFileOutputStreamInitFile(CJVMRunTime* run) {
    return StreamInitFile<jFileOutputStream>(run, "LZOR/FileOutputStream;", CParamFileStream::Writing, false);
}

int NativeFileOutputStreamWrite(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t value = 0;
    f->PopInt(&value);
    jFileOutputStream* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/FileOutputStream;", &self); rc != 0)
        return rc;
    // Only the low 8 bits are written: 0x1FF and -1 both write 0xFF.
    const uint8_t byte = static_cast<uint8_t>(value);
    const int rc = self->m_stream.GetOpenMode() == CParamFileStream::Writing
                       ? WriteBytes(self, &byte, 1)
                       : static_cast<int>(CParamFileStream::ErrFile);
    jObject::Release(self);
    return rc;
}

int NativeFileOutputStreamWrite2(CJVMRunTime* run) {
    return WriteFrom(run, false);
}

int NativeFileOutputStreamWrite3(CJVMRunTime* run) {
    return WriteFrom(run, true);
}

int NativeFileOutputStreamClose(CJVMRunTime* run) {
    return CloseStream<jFileOutputStream>(run, "LZOR/FileOutputStream;");
}

// ---- Flash ----

int NativeFlashNew(CJVMRunTime* run) {
    NATIVE_FRAME
    if (!run->m_background)
        return JVM_ERR_MISSING;
    // Reached only when m_background is set. The save and restore natives do not test it again;
    // they rely on needing a Flash object.
    return NewObject<jFlash>(f);
}

int NativeFlashInit(CJVMRunTime* run) {
    NATIVE_FRAME
    jFlash* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/Flash;", &self); rc != 0)
        return rc;
    const int rc = self->MarkInitialized();
    jObject::Release(self);
    return rc;
}

int SaveScriptRegisters(int32_t first, int32_t last) {
    // Registers 0 to 11 cannot be saved, and a single register, first equal to last, is allowed.
    // Checking before the open means that a refused range leaves an earlier backup untouched.
    if (first > last || first <= 11 || last >= RegMemGetSize())
        return kBackupRefused;
    CParamFileStream file;
    if (file.Open(SCRIPT_REGISTER_BACKUP, CParamFileStream::Writing) != 0)
        return kBackupRefused;
    std::vector<uint8_t> bytes;
    // The file starts with first and last as 32-bit words, low byte first, followed by one byte
    // per register. For 300 to 302 that is 2C 01 00 00, 2E 01 00 00 and three data bytes, 11 in
    // all. RestoreScriptRegisters depends on this layout.
    for (int32_t v : {first, last})
        for (int k = 0; k < 4; ++k)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
    for (int32_t i = first; i <= last; ++i) {
        uint8_t b = 0;
        RegMemReadU8(i, &b);
        bytes.push_back(b);
    }
    file.WriteBlock(bytes.data(), static_cast<int>(bytes.size()));
    // A backup that did not reach the flash is not reported as made.
    return file.Close() == 0 ? 0 : kBackupRefused;
}

int RestoreScriptRegisters() {
    CParamFileStream file;
    if (file.Open(SCRIPT_REGISTER_BACKUP, CParamFileStream::Reading) != 0)
        return kBackupRefused;
    uint8_t head[8];
    if (file.CZorIStream::Read(head, 8) != 0 || file.CZorIStream::GetLastCount() != 8)
        return kBackupRefused;
    auto word = [&](int at) {
        return static_cast<int32_t>(
            static_cast<uint32_t>(head[at]) | static_cast<uint32_t>(head[at + 1]) << 8 |
            static_cast<uint32_t>(head[at + 2]) << 16 | static_cast<uint32_t>(head[at + 3]) << 24);
    };
    const int32_t first = word(0), last = word(4);
    // The limits come from the file, so they are tested against the present register memory. This
    // also bounds the buffer: its size is at least 1 and at most RegMemGetSize().
    if (last < first || first < 0 || last >= RegMemGetSize())
        return kBackupRefused;
    // Read whole before any register changes: a truncated file restores nothing.
    std::vector<uint8_t> bytes(static_cast<size_t>(last - first + 1));
    if (file.CZorIStream::Read(bytes.data(), static_cast<int>(bytes.size())) != 0 ||
        file.CZorIStream::GetLastCount() != static_cast<int>(bytes.size()))
        return kBackupRefused;
    // The subtraction turns a register number into a buffer index: with first 300, register 302
    // takes bytes[2].
    for (int32_t i = first; i <= last; ++i)
        RegMemWriteU8(i, bytes[static_cast<size_t>(i - first)]);
    return 0;
}

int NativeFlashSaveRegs(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t first = 0, last = 0;
    // The last argument lies on top of the stack. Popping in the other order would swap the
    // bounds, and SaveScriptRegisters would refuse any range longer than one register.
    f->PopInt(&last);
    f->PopInt(&first);
    jFlash* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/Flash;", &self); rc != 0)
        return rc;
    jObject::Release(self);
    return f->PushInt(SaveScriptRegisters(first, last));
}

int NativeFlashRestoreRegs(CJVMRunTime* run) {
    NATIVE_FRAME
    jFlash* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/Flash;", &self); rc != 0)
        return rc;
    jObject::Release(self);
    return f->PushInt(RestoreScriptRegisters());
}
