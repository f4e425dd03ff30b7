/*
 * Moves values between the script's operand stack and register memory. Each single-value native
 * picks a pattern width, a kind letter and whether an order argument is present, then hands over
 * to Write or Read. These treat the value as an unsigned bit pattern: it is popped or pushed by
 * kind, reordered if asked, and stored or loaded by width. Texts and byte blocks take paths of
 * their own. Arguments come off the stack last first, and single values and texts are not written
 * while the run's outputs are suppressed.
 */
#include "script/lib/register_natives.h"

#include "comms/register/register_memory.h"
#include "script/lib/jstring.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_object.h"
#include "script/vm/jvm_runtime.h"

#include <cstring>
#include <new>

namespace {

// Declares f in the body of the native itself, so it has to come before the first use of f. A null
// run and a run without a current frame both end with JVM_ERR_EMPTY.
#define REGISTER_FRAME                                                                                       \
    CJVMFrame* f = run ? run->CurrentFrame() : nullptr;                                                      \
    if (!f)                                                                                                  \
        return JVM_ERR_EMPTY;

// Order 1 reverses every byte; order 2 swaps the halves of a 32- or 64-bit pattern, each half kept
// big-endian; every other order leaves the value big-endian. Each is its own inverse, so reads and
// writes use the same step.
uint16_t Reorder(uint16_t v, int order) {
    // The shifts work on an int, so the cast cuts off what moved above bit 15: 0x1234 gives
    // 0x123412, kept as 0x3412. Order 2 changes nothing at this width.
    return order == 1 ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}
uint32_t Reorder(uint32_t v, int order) {
    if (order == 1)
        return __builtin_bswap32(v);
    // With order 2, 0x11223344 becomes 0x33441122; order 1 above gives 0x44332211.
    return order == 2 ? (v << 16) | (v >> 16) : v;
}
uint64_t Reorder(uint64_t v, int order) {
    if (order == 1)
        return __builtin_bswap64(v);
    return order == 2 ? (v << 32) | (v >> 32) : v;
}

// Copies the bytes instead of converting the number: 1.0f becomes 0x3F800000, not 1. Going through
// memcpy avoids the undefined behaviour of reading an object through a pointer of another type.
template <class To, class From> To Bits(From v) {
    static_assert(sizeof(To) == sizeof(From));
    To out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// The value as the script gives it, as its bit pattern.
template <class Pattern> int PopPattern(CJVMFrame* f, char kind, Pattern* out) {
    int rc;
    switch (kind) {
    case 'J': {
        int64_t v = 0;
        rc = f->PopLong(&v);
        *out = static_cast<Pattern>(v);
        break;
    }
    case 'F': {
        float v = 0;
        rc = f->PopFloat(&v);
        *out = static_cast<Pattern>(Bits<uint32_t>(v));
        break;
    }
    case 'D': {
        double v = 0;
        rc = f->PopDouble(&v);
        *out = static_cast<Pattern>(Bits<uint64_t>(v));
        break;
    }
    default: {
        int32_t v = 0;
        rc = f->PopInt(&v);
        *out = static_cast<Pattern>(static_cast<uint32_t>(v));
        break;
    }
    }
    // A failed pop still leaves a value in *out, so callers look at this code first.
    return rc;
}

// The size of Pattern settles the call at compile time, so a new width needs a branch here and in
// ReadPattern.
template <class Pattern> int WritePattern(int32_t address, Pattern v) {
    if constexpr (sizeof(Pattern) == 1)
        return RegMemWriteU8(address, v);
    else if constexpr (sizeof(Pattern) == 2)
        return RegMemWriteU16(address, v);
    else if constexpr (sizeof(Pattern) == 4)
        return RegMemWriteU32(address, v);
    else
        return RegMemWriteU64(address, v);
}

template <class Pattern> int ReadPattern(int32_t address, Pattern* v) {
    if constexpr (sizeof(Pattern) == 1)
        return RegMemReadU8(address, v);
    else if constexpr (sizeof(Pattern) == 2)
        return RegMemReadU16(address, v);
    else if constexpr (sizeof(Pattern) == 4)
        return RegMemReadU32(address, v);
    else
        return RegMemReadU64(address, v);
}

// The kind decides how a narrow pattern widens: a byte comes back unsigned, so 0xFF gives 255,
// while a short keeps its sign, so 0xFFFF gives -1.
template <class Pattern> int PushPattern(CJVMFrame* f, char kind, Pattern v) {
    switch (kind) {
    case 'B':
        return f->PushInt(static_cast<uint8_t>(v));
    case 'S':
        return f->PushInt(static_cast<int16_t>(v));
    case 'J':
        return f->PushLong(static_cast<int64_t>(v));
    case 'F':
        return f->PushFloat(Bits<float>(static_cast<uint32_t>(v)));
    case 'D':
        return f->PushDouble(Bits<double>(static_cast<uint64_t>(v)));
    default:
        return f->PushInt(static_cast<int32_t>(static_cast<uint32_t>(v)));
    }
}

// A write: (address, value[, order]). Not-counted inspections write nothing and answer success.
template <class Pattern> int Write(CJVMRunTime* run, char kind, bool ordered) {
    REGISTER_FRAME
    int32_t order = 0;
    if (ordered)
        if (int rc = f->PopInt(&order); rc != 0)
            return rc;
    Pattern v = 0;
    if (int rc = PopPattern(f, kind, &v); rc != 0)
        return rc;
    int32_t address = 0;
    if (int rc = f->PopInt(&address); rc != 0)
        return rc;
    int result = 0;
    // Checked only after all arguments are popped, so the stack ends up the same whether or not
    // the value is written.
    if (run->OutputsSuppressed() == 0) {
        // A byte has no order to change, and Reorder has no overload for it: a uint8_t would
        // convert to all three equally well and the call would not compile.
        if constexpr (sizeof(Pattern) > 1)
            v = Reorder(v, order);
        result = WritePattern(address, v);
    }
    // The plain family hands on the write's own code; the ordered family tells only whether it was
    // nonzero.
    return ordered ? f->PushBoolean(result != 0) : f->PushInt(result);
}

// A read: (address[, order]). An address out of range gives 0.
template <class Pattern> int Read(CJVMRunTime* run, char kind, bool ordered) {
    REGISTER_FRAME
    int32_t order = 0;
    if (ordered)
        if (int rc = f->PopInt(&order); rc != 0)
            return rc;
    int32_t address = 0;
    if (int rc = f->PopInt(&address); rc != 0)
        return rc;
    Pattern v = 0;
    if (ReadPattern(address, &v) != 0)
        v = 0;
    else if constexpr (sizeof(Pattern) > 1)
        v = Reorder(v, order);
    return PushPattern(f, kind, v);
}

// (buffer, offset, count, address): 0, or -1 with nothing copied.
int Block(CJVMRunTime* run, bool write) {
    REGISTER_FRAME
    int32_t address = 0, count = 0, offset = 0;
    jObject* buffer = nullptr;
    f->PopInt(&address);
    f->PopInt(&count);
    f->PopInt(&offset);
    if (int rc = f->PopReference(&buffer); rc != 0)
        return rc;
    // Only arrays with one-byte elements pass, so offset and count can be used directly as byte
    // numbers.
    if (!buffer->m_isArray || jArray::ElementWidth(static_cast<jArray*>(buffer)->m_kind) != 1) {
        jObject::Release(buffer);
        return JVM_ERR_TYPE;
    }
    auto* bytes = static_cast<jArray*>(buffer);
    int result = -1;
    // Adding in 64 bits keeps the sum from wrapping: 2147483647 + 1 stays larger than the length
    // instead of turning negative. Offset 6 with count 2 just fits an array of 8.
    if (offset >= 0 && count >= 0 && static_cast<int64_t>(offset) + count <= bytes->m_length)
        result = write ? RegMemWriteBytes(address, count, bytes->m_data + offset)
                       : RegMemReadBytes(address, count, bytes->m_data + offset);
    // Held until the copy is over, because bytes points to this same object.
    jObject::Release(buffer);
    return f->PushInt(result == 0 ? 0 : -1);
}

} // namespace

// Kind and width have to agree in these one-line natives: 'D' with a 32-bit pattern would compile
// but lose the upper half of the double.
int NativeRegisterWriteByte(CJVMRunTime* run) {
    return Write<uint8_t>(run, 'B', false);
}
int NativeRegisterReadByte(CJVMRunTime* run) {
    return Read<uint8_t>(run, 'B', false);
}
int NativeRegisterWriteShort(CJVMRunTime* run) {
    return Write<uint16_t>(run, 'S', false);
}
int NativeRegisterReadShort(CJVMRunTime* run) {
    return Read<uint16_t>(run, 'S', false);
}
int NativeRegisterWriteInteger(CJVMRunTime* run) {
    return Write<uint32_t>(run, 'I', false);
}
int NativeRegisterReadInteger(CJVMRunTime* run) {
    return Read<uint32_t>(run, 'I', false);
}
int NativeRegisterWriteLong(CJVMRunTime* run) {
    return Write<uint64_t>(run, 'J', false);
}
int NativeRegisterReadLong(CJVMRunTime* run) {
    return Read<uint64_t>(run, 'J', false);
}
int NativeRegisterWriteFloat(CJVMRunTime* run) {
    return Write<uint32_t>(run, 'F', false);
}
int NativeRegisterReadFloat(CJVMRunTime* run) {
    return Read<uint32_t>(run, 'F', false);
}
int NativeRegisterWriteDouble(CJVMRunTime* run) {
    return Write<uint64_t>(run, 'D', false);
}
int NativeRegisterReadDouble(CJVMRunTime* run) {
    return Read<uint64_t>(run, 'D', false);
}

int NativeRegisterWriteShortOrdered(CJVMRunTime* run) {
    return Write<uint16_t>(run, 'S', true);
}
int NativeRegisterReadShortOrdered(CJVMRunTime* run) {
    return Read<uint16_t>(run, 'S', true);
}
int NativeRegisterWriteIntegerOrdered(CJVMRunTime* run) {
    return Write<uint32_t>(run, 'I', true);
}
int NativeRegisterReadIntegerOrdered(CJVMRunTime* run) {
    return Read<uint32_t>(run, 'I', true);
}
int NativeRegisterWriteLongOrdered(CJVMRunTime* run) {
    return Write<uint64_t>(run, 'J', true);
}
int NativeRegisterReadLongOrdered(CJVMRunTime* run) {
    return Read<uint64_t>(run, 'J', true);
}
int NativeRegisterWriteFloatOrdered(CJVMRunTime* run) {
    return Write<uint32_t>(run, 'F', true);
}
int NativeRegisterReadFloatOrdered(CJVMRunTime* run) {
    return Read<uint32_t>(run, 'F', true);
}
int NativeRegisterWriteDoubleOrdered(CJVMRunTime* run) {
    return Write<uint64_t>(run, 'D', true);
}
int NativeRegisterReadDoubleOrdered(CJVMRunTime* run) {
    return Read<uint64_t>(run, 'D', true);
}

int NativeRegisterWriteString(CJVMRunTime* run) {
    REGISTER_FRAME
    jObject* text = nullptr;
    if (int rc = f->PopReference(&text); rc != 0)
        return rc;
    int32_t address = 0;
    // The text is already off the stack here, so this return has to give it back.
    if (int rc = f->PopInt(&address); rc != 0) {
        jObject::Release(text);
        return rc;
    }
    if (!text->IsClass("LZOR/String;")) {
        jObject::Release(text);
        return JVM_ERR_TYPE;
    }
    int result = 0;
    if (run->OutputsSuppressed() == 0)
        result = RegMemWriteString(address, static_cast<jString*>(text)->m_text);
    jObject::Release(text);
    return f->PushInt(result == 0 ? 0 : -1);
}

int NativeRegisterReadString(CJVMRunTime* run) {
    REGISTER_FRAME
    int32_t address = 0;
    if (int rc = f->PopInt(&address); rc != 0)
        return rc;
    CZORString text;
    // A failed read gives the script an empty string object, not a null reference.
    if (RegMemReadString(address, &text) != 0)
        text = "";
    jString* s = new (std::nothrow) jString(text);
    if (!s)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(s);
}

int NativeRegisterWriteBytes(CJVMRunTime* run) {
    return Block(run, true);
}
int NativeRegisterReadBytes(CJVMRunTime* run) {
    return Block(run, false);
}
