/*
 * Keeps a byte array of registers, with multi-byte values stored high byte first, and serves typed
 * reads and writes to other modules and to terminal commands. Ordinary writes are refused below
 * REGMEM_FIRST_WRITABLE, while the output status goes into the first 16 bytes through a callback
 * registered at init. A successful ordinary write is followed by a step that rereads the command
 * word and passes it on as remote input flags. InitRegisterMemory has to run first; until then
 * checked reads and writes return -1.
 */
#include "comms/register/register_memory.h"
#include "foundation/hooks/program_links.h"

#include "comms/register/big_endian.h"
#include "comms/register/input_flag_source.h"
#include "foundation/base/zor_string.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

namespace {

std::unique_ptr<uint8_t[]> g_space;
// Size of the allocated space, 0 while there is none. It can differ from the configured size,
// which is merely recorded.
int32_t g_size = 0;
int32_t g_configuredSize = REGMEM_MIN_SIZE;
int g_sourceIndex = -1;
bool g_applyingCommand = false; // tested and set under the global lock
SystemParamsWriter g_paramsWriter = nullptr;

constexpr int kReplyTimeoutMs = 5000;
constexpr int kMaxStringChars = 199;

// Register memory is shared without a lock by every thread that reads or writes it (terminals,
// fieldbus servers, scripts on their own threads): each byte moves as a relaxed atomic, so a value
// read while another thread writes it may mix old and new bytes, but the access itself is defined.
uint8_t LoadByte(int32_t index) {
    return std::atomic_ref<uint8_t>(g_space[index]).load(std::memory_order_relaxed);
}
void StoreByte(int32_t index, uint8_t value) {
    std::atomic_ref<uint8_t>(g_space[index]).store(value, std::memory_order_relaxed);
}
// Bytes 0x12, 0x34 give 0x1234. There is no bounds check here, so callers must have passed Fits.
template <typename U> U LoadBig(int32_t index) {
    U v = 0;
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof(U)); ++i)
        v = static_cast<U>((v << 4 << 4) | LoadByte(index + i));
    return v;
}
// Converts into a local buffer first, so that the shared space is touched only through StoreByte's
// atomics.
template <typename U> void StoreBig(int32_t index, U v) {
    uint8_t bytes[sizeof(U)];
    StoreBigEndian<U>(bytes, v);
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof(U)); ++i)
        StoreByte(index + i, bytes[i]);
}

// A value of n bytes at index fits when index >= low and index + n <= size.
bool Fits(int32_t index, int32_t n, int32_t low) {
    // Taking n - 1 off the size avoids the overflow that index + n could cause for a large index.
    // With a size of 100 and n = 4 the limit is 97, so 96 is the last index that fits.
    return g_space && index >= low && index < g_size - (n - 1);
}

// Leaves the value untouched on failure; QueryValue relies on this to send its preset zero.
template <typename T> int ReadBig(int32_t index, T* value) {
    if (!value || !Fits(index, sizeof(T), 0))
        return -1;
    using U = std::make_unsigned_t<T>;
    *value = static_cast<T>(LoadBig<U>(index));
    return 0;
}

void CommandWordStep() {
    KSLock();
    // If applying the flags leads to another register write on this thread, the nested step finds
    // the flag set and does nothing, which stops the recursion. The flag must be cleared before
    // the unlock, or later command words would be ignored.
    if (!g_applyingCommand) {
        g_applyingCommand = true;
        uint64_t word = 0;
        // Read from memory under the lock instead of being handed over by the writer, so the flags
        // follow what memory holds now, whichever address was written. The first four bytes form
        // the high half, the next four the low half.
        ReadBig(REGMEM_COMMAND_WORD, &word);
        SetRemoteInputFlags(g_sourceIndex, static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32));
        g_applyingCommand = false;
    }
    KSUnlock();
}

// The value must be stored before the step, which reads the command word back from memory.
template <typename T> int WriteBig(int32_t index, T value) {
    if (!Fits(index, sizeof(T), REGMEM_FIRST_WRITABLE))
        return -1;
    using U = std::make_unsigned_t<T>;
    StoreBig<U>(index, static_cast<U>(value));
    CommandWordStep();
    return 0;
}

} // namespace

// A size out of range falls back to the minimum. Run this before other threads use the memory: the
// old array is freed without a lock.
void InitRegisterMemory(int32_t requestedSize) {
    if (requestedSize < REGMEM_MIN_SIZE || requestedSize > REGMEM_MAX_SIZE)
        requestedSize = REGMEM_MIN_SIZE;
    // Cleared first so that a failed allocation leaves size 0 next to the null space, and
    // RegMemGetSize reports no memory.
    g_size = 0;
    g_space.reset(new (std::nothrow) uint8_t[requestedSize]());
    if (g_space)
        g_size = requestedSize;
    g_configuredSize = requestedSize;
    // Hands over the output status callback and keeps the source index that CommandWordStep has to
    // name when it sets flags.
    g_sourceIndex = RegisterRemoteInputFlagSource(RegMemWriteOutputStatus);
}

int32_t RegMemGetSize() {
    return g_size;
}
int32_t RegMemGetConfiguredSize() {
    return g_configuredSize;
}

// Records the size without resizing the space in use; a size out of range leaves the recorded one
// unchanged.
bool RegMemSetConfiguredSize(int32_t size) {
    if (size < REGMEM_MIN_SIZE || size > REGMEM_MAX_SIZE)
        return false;
    g_configuredSize = size;
    return true;
}

int RegMemReadU8(int32_t index, uint8_t* value) {
    return ReadBig(index, value);
}
int RegMemReadS8(int32_t index, int8_t* value) {
    return ReadBig(index, value);
}
int RegMemReadU16(int32_t index, uint16_t* value) {
    return ReadBig(index, value);
}
int RegMemReadS16(int32_t index, int16_t* value) {
    return ReadBig(index, value);
}
int RegMemReadU32(int32_t index, uint32_t* value) {
    return ReadBig(index, value);
}
int RegMemReadS32(int32_t index, int32_t* value) {
    return ReadBig(index, value);
}
int RegMemReadU64(int32_t index, uint64_t* value) {
    return ReadBig(index, value);
}
int RegMemReadS64(int32_t index, int64_t* value) {
    return ReadBig(index, value);
}
// Goes through the 32-bit pattern, so the byte order matches the integers: 3F 80 00 00 reads as
// 1.0.
int RegMemReadFloat(int32_t index, float* value) {
    uint32_t bits;
    if (!value || ReadBig(index, &bits) != 0)
        return -1;
    *value = std::bit_cast<float>(bits);
    return 0;
}
int RegMemReadDouble(int32_t index, double* value) {
    uint64_t bits;
    if (!value || ReadBig(index, &bits) != 0)
        return -1;
    *value = std::bit_cast<double>(bits);
    return 0;
}

// Truncation is not an error: with a length of 4, a stored "HELLO" comes back as "HEL" and the
// result is 0. Reaching the end of the space also ends the text normally.
int RegMemReadCString(int32_t index, char* buffer, int32_t length) {
    if (!buffer || length < 1 || !Fits(index, 1, 0))
        return -1;
    int32_t n = 0;
    while (n < length - 1 && index + n < g_size) {
        char c = static_cast<char>(LoadByte(index + n));
        buffer[n++] = c;
        if (c == '\0')
            break;
    }
    // The loop leaves n at length - 1 or less, so this terminator stays inside the buffer.
    buffer[n] = '\0';
    return 0;
}

// Unlike RegMemReadCString, this needs a terminator before the end of the space; without one it
// returns -1 and leaves the text unchanged.
int RegMemReadString(int32_t index, CZORString* text) {
    if (!text || !Fits(index, 1, 0))
        return -1;
    std::string copy;
    for (int32_t i = index; i < g_size; ++i) {
        const char c = static_cast<char>(LoadByte(i));
        if (c == '\0') {
            text->Empty();
            if (!copy.empty())
                *text = CZORString(copy.data(), static_cast<int>(copy.size()));
            return 0;
        }
        copy += c;
    }
    return -1;
}

int RegMemReadBytes(int32_t index, int32_t length, void* destination) {
    if (!destination || length < 0 || !g_space || index < 0 || index > g_size - length)
        return -1;
    // Keeps the copy apart from RegMemWriteBytes, which takes the same lock. Single-value writes
    // store without it, so one of those may still show up half done.
    KSLock();
    for (int32_t i = 0; i < length; ++i)
        static_cast<uint8_t*>(destination)[i] = LoadByte(index + i);
    KSUnlock();
    return 0;
}

int RegMemWriteU8(int32_t index, uint8_t value) {
    return WriteBig(index, value);
}
int RegMemWriteS8(int32_t index, int8_t value) {
    return WriteBig(index, value);
}
int RegMemWriteU16(int32_t index, uint16_t value) {
    return WriteBig(index, value);
}
int RegMemWriteS16(int32_t index, int16_t value) {
    return WriteBig(index, value);
}
int RegMemWriteU32(int32_t index, uint32_t value) {
    return WriteBig(index, value);
}
int RegMemWriteS32(int32_t index, int32_t value) {
    return WriteBig(index, value);
}
int RegMemWriteU64(int32_t index, uint64_t value) {
    return WriteBig(index, value);
}
int RegMemWriteS64(int32_t index, int64_t value) {
    return WriteBig(index, value);
}
int RegMemWriteFloat(int32_t index, float value) {
    return WriteBig(index, std::bit_cast<uint32_t>(value));
}
int RegMemWriteDouble(int32_t index, double value) {
    return WriteBig(index, std::bit_cast<uint64_t>(value));
}

int RegMemWriteString(int32_t index, const char* text) {
    if (!text || !g_space || index < REGMEM_FIRST_WRITABLE)
        return -1;
    size_t length = std::strlen(text);
    // The index is tested first so that the difference is positive before it becomes unsigned. The
    // terminator needs room too: with 10 bytes left, the longest text is 9 characters.
    if (index >= g_size || length >= static_cast<size_t>(g_size - index))
        return -1;
    for (size_t i = 0; i <= length; ++i)
        StoreByte(index + static_cast<int32_t>(i), static_cast<uint8_t>(text[i]));
    CommandWordStep();
    return 0;
}

int RegMemWriteBytes(int32_t index, int32_t length, const void* source) {
    if (!source || length < 0 || !g_space || index < REGMEM_FIRST_WRITABLE || index > g_size - length)
        return -1;
    KSLock();
    for (int32_t i = 0; i < length; ++i)
        StoreByte(index + i, static_cast<const uint8_t*>(source)[i]);
    KSUnlock();
    // One step after the whole block, so a command word written this way is applied complete and
    // not byte by byte.
    CommandWordStep();
    return 0;
}

// Stores directly, bypassing both the writable limit and the command word step. The layout is
// outputFunctionsHigh at byte 0, outputFunctionsLow at 4, lastWord at 8 and productAndCounter at
// 12, so the space must hold at least 16 bytes.
void RegMemWriteOutputStatus(const OutputStateRecord* record) {
    if (!record || !g_space)
        return;
    StoreBig<uint64_t>(0, (uint64_t{record->outputFunctionsHigh} << 32) | record->outputFunctionsLow);
    StoreBig<uint64_t>(8, (uint64_t{record->lastWord} << 32) | record->productAndCounter);
}

void SetSystemParamsWriter(SystemParamsWriter writer) {
    g_paramsWriter = writer;
}

PROGRAM_LINK("SetSystemParamsWriter", g_paramsWriter);

namespace {

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

int SetConfiguredSizeCommand(TMState* session) {
    int32_t size = StreamReadInt(session->request);
    // An unchanged size succeeds at once, even with no parameter writer installed.
    if (size == g_configuredSize)
        return 0;
    if (!RegMemSetConfiguredSize(size))
        return 1;
    // Without the system parameter writer the new size cannot be kept.
    return g_paramsWriter && g_paramsWriter() == 0 ? 0 : 1;
}

// Fewer than two unread request bytes end the request (the last is its terminator).
bool HasMore(TMState* session) {
    return MsgStreamAvailable(session->request) >= 2;
}

// The type letter after the address: 'q' skips white space before it, 's'
// needs two unread bytes after each character it takes.
int ReadTypeLetter(TMState* session, bool forWrite) {
    // A query tests before reading, since the letter and the terminator are enough; a write tests
    // after reading, since a value has to follow the letter. The -1 matches no type and ends in
    // the callers' default branch as status 1.
    for (;;) {
        if (!forWrite && !HasMore(session))
            return -1;
        int c = StreamReadByte(session->request);
        if (forWrite && !HasMore(session))
            return -1;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return c;
    }
}

// The address is 16 bits wide, so queries start at 65535 at most, and a size of 0 refuses them
// all.
int QueryValue(TMState* session) {
    CMsgStream* out = session->reply;
    uint16_t address = StreamReadUShort(session->request);
    if (address >= g_size)
        return 1;
    int type = ReadTypeLetter(session, false);
    // A value that does not fit before the end is sent as zero.
    switch (type) {
    case 'B': {
        uint8_t v = 0;
        RegMemReadU8(address, &v);
        StreamWriteUChar(out, v);
        break;
    }
    case 'S': {
        uint16_t v = 0;
        RegMemReadU16(address, &v);
        StreamWriteUShort(out, v);
        break;
    }
    case 'I': {
        uint32_t v = 0;
        RegMemReadU32(address, &v);
        StreamWriteUInt(out, v);
        break;
    }
    case 'L': {
        uint64_t v = 0;
        RegMemReadU64(address, &v);
        StreamWriteUInt64(out, v);
        break;
    }
    case 'F': {
        float v = 0;
        RegMemReadFloat(address, &v);
        StreamWriteFloat(out, v);
        break;
    }
    case 'D': {
        double v = 0;
        RegMemReadDouble(address, &v);
        StreamWriteDouble(out, v);
        break;
    }
    case 's': {
        CZORString text;
        // A string without a terminator before the end is sent as empty text.
        RegMemReadString(address, &text);
        StreamWriteString(out, text);
        break;
    }
    case 'k': {
        if (!HasMore(session))
            return 1;
        uint16_t count = StreamReadUShort(session->request);
        for (int32_t i = 0; i < count; ++i) {
            // Sends the part collected so far when the stream is nearly full, so a long dump goes
            // out as several messages.
            if (MsgStreamFreeSpace(out) < 10 &&
                MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs) < 0)
                return 0;  // the connection is gone
            uint8_t v = 0; // positions past the end read as zero
            RegMemReadU8(address + i, &v);
            StreamWriteUChar(out, v);
        }
        break;
    }
    default:
        return 1;
    }
    MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs);
    return 0;
}

// The right is checked before anything is read from the request or written to memory.
int SetValue(TMState* session) {
    if (!HasAccessRights(session, RIGHT_REGISTER_WRITE))
        return 2;
    CMsgStream* in = session->request;
    uint16_t address = StreamReadUShort(in);
    if (address >= g_size)
        return 1;
    int type = ReadTypeLetter(session, true);
    int result = 0;
    switch (type) {
    case 'B':
        result = RegMemWriteU8(address, StreamReadUChar(in));
        break;
    case 'S':
        result = RegMemWriteU16(address, StreamReadUShort(in));
        break;
    case 'I':
        result = RegMemWriteU32(address, StreamReadUInt(in));
        break;
    case 'L':
        result = RegMemWriteU64(address, StreamReadUInt64(in));
        break;
    case 'F':
        result = RegMemWriteFloat(address, StreamReadFloat(in));
        break;
    case 'D':
        result = RegMemWriteDouble(address, StreamReadDouble(in));
        break;
    case 's': {
        // Holds 199 characters and the terminator.
        char text[kMaxStringChars + 1];
        StreamReadUntil(in, text, sizeof text, '\r');
        result = RegMemWriteString(address, text);
        break;
    }
    case 'k': {
        uint16_t count = StreamReadUShort(in);
        if (count > g_size)
            return 1;
        // A refused byte does not stop the loop, and bytes already stored stay. Starting two bytes
        // before the end with a count of 4 stores two, refuses two and answers 1.
        for (int32_t i = 0; i < count; ++i)
            if (RegMemWriteU8(address + i, StreamReadUChar(in)) != 0)
                result = -1;
        break;
    }
    default:
        return 1;
    }
    // A write the memory refused (read-only area, past the end) is a failed request.
    return result == 0 ? 0 : 1;
}

} // namespace

int RegisterMemoryCommand(TMState* session) {
    if (!session || !session->request)
        return 1;
    switch (StreamReadByte(session->request)) {
    case 'N':
        return SetConfiguredSizeCommand(session);
    case 'Q':
        // The size in use goes first, then the configured one; they differ after a size change
        // that no init has applied yet.
        StreamWriteInt(session->reply, g_size);
        StreamWriteInt(session->reply, g_configuredSize);
        MsgStreamSendReply(session->reply, ReplyPort(session), kReplyTimeoutMs);
        return 0;
    case 'q':
        return QueryValue(session);
    case 's':
        return SetValue(session);
    default:
        return 1;
    }
}
