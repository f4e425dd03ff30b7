// The instruction handlers: one entry per opcode, each acting on the current frame in place.
#include "script/vm/interpreter.h"

#include "script/lib/jstring.h"
#include "script/vm/java_class.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_object.h"
#include "script/vm/jvm_runtime.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace {

using Ins = CJVMByteCode;

inline CJVMFrame* Top(CJVMRunTime* r) {
    return r->m_frames.Top();
}

// Gives back the count a slot holds; numbers and null are ignored. The slot itself is not cleared,
// so the caller must overwrite or drop it.
inline void ReleaseSlot(const CJVMSlot& s) {
    if (s.tag == JVM_TAG_REFERENCE && s.AsReference())
        jObject::Release(s.AsReference());
}

// Operand-stack bounds the instruction stream does not guarantee.
inline bool Has(const CJVMFrame* f, int n) {
    // m_top is the index of the top slot, -1 when the stack is empty, so m_top + 1 is the depth.
    return f->m_top + 1 >= n;
}
inline bool Room(const CJVMFrame* f, int n) {
    // With m_stackSize 4 and m_top 2, one more slot fits (3 < 4) but two do not (4 < 4 fails).
    return f->m_top + n < f->m_stackSize;
}

// Takes over the count in the slot: on success the stack owns it, on a full stack it is released
// here. Callers must not release the slot after either result.
inline int PushSlot(CJVMFrame* f, const CJVMSlot& s) {
    if (!Room(f, 1)) {
        ReleaseSlot(s);
        return JVM_ERR_INDEX;
    }
    f->m_stack[++f->m_top] = s;
    return 0;
}

// Does not check the depth, so a Has test must come first. The vacated slot is blanked, which
// leaves the returned copy as the one holder of the count.
inline CJVMSlot PopSlot(CJVMFrame* f) {
    CJVMSlot s = f->m_stack[f->m_top];
    f->m_stack[f->m_top--] = CJVMSlot{};
    return s;
}

// Branch to an absolute instruction index; the loop's advance lands on it.
inline int Branch(CJVMRunTime* r, int32_t target) {
    if (target < 0 || target >= r->m_codeCount)
        return JVM_ERR_INDEX;
    // For target 0 this makes m_index -1 until the loop advances.
    r->m_index = target - 1;
    return 0;
}

// Fills the table entries of opcodes that have no handler, so running one of them ends in a type
// error.
int Refused(CJVMRunTime*, const Ins&) {
    return JVM_ERR_TYPE;
}

int Nop(CJVMRunTime*, const Ins&) {
    return 0;
}

// ---- constants ----

int AconstNull(CJVMRunTime* r, const Ins&) {
    // Null is a slot tagged as a reference, so the reference checks in other handlers accept it,
    // and it carries no count.
    return PushSlot(Top(r), CJVMSlot::Reference(nullptr));
}

// The value is part of the handler itself, so the instruction's operands are not read.
template <int V> int Iconst(CJVMRunTime* r, const Ins&) {
    return PushSlot(Top(r), CJVMSlot::Int(V));
}
template <int V> int Lconst(CJVMRunTime* r, const Ins&) {
    return PushSlot(Top(r), CJVMSlot::Long(V));
}
template <int V> int Fconst(CJVMRunTime* r, const Ins&) {
    return PushSlot(Top(r), CJVMSlot::Float(static_cast<float>(V)));
}
template <int V> int Dconst(CJVMRunTime* r, const Ins&) {
    return PushSlot(Top(r), CJVMSlot::Double(static_cast<double>(V)));
}
int Bipush(CJVMRunTime* r, const Ins& i) {
    return PushSlot(Top(r), CJVMSlot::Int(i.S1()));
}
int Sipush(CJVMRunTime* r, const Ins& i) {
    return PushSlot(Top(r), CJVMSlot::Int(i.S2()));
}

// Pushes the constant the loader resolved. Floats and doubles are held in m_value as raw bits and
// are moved without a numeric conversion.
int Ldc(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    switch (i.m_kind) {
    case RESOLVED_INT:
        // The inner cast drops the sign extension: an m_value of -1 becomes the payload
        // 0x00000000FFFFFFFF.
        return PushSlot(f, {static_cast<uint64_t>(static_cast<uint32_t>(i.m_value)), JVM_TAG_INT32});
    case RESOLVED_FLOAT:
        return PushSlot(f, {static_cast<uint64_t>(static_cast<uint32_t>(i.m_value)), JVM_TAG_FLOAT32});
    case RESOLVED_LONG:
        return PushSlot(f, {static_cast<uint64_t>(i.m_value), JVM_TAG_INT64});
    case RESOLVED_DOUBLE:
        return PushSlot(f, {static_cast<uint64_t>(i.m_value), JVM_TAG_FLOAT64});
    case RESOLVED_TEXT: {
        // ldc2_w is meant for long and double constants, so text under it is refused.
        if (i.m_opcode == OP_LDC2_W)
            return JVM_ERR_CONSTANT;
        // Every execution makes its own object: scripts may hold and compare them.
        jString* s = new (std::nothrow) jString(i.m_text.c_str());
        if (!s)
            return JVM_ERR_NO_MEMORY;
        // PushSlot now owns the string and releases it if the stack is full, so there is nothing
        // to clean up here.
        return PushSlot(f, CJVMSlot::Reference(s));
    }
    default:
        return JVM_ERR_CONSTANT;
    }
}

// ---- loads and stores ----

template <uint8_t Tag> int LoadLocal(CJVMRunTime* r, int index) {
    CJVMFrame* f = Top(r);
    if (index < 0 || index >= f->m_localCount)
        return JVM_ERR_INDEX;
    const CJVMSlot& local = f->m_locals[index];
    // Reading a local that still has the uninitialized tag is an error of its own, apart from a
    // bad index.
    if (local.tag == JVM_TAG_UNINITIALIZED)
        return JVM_ERR_EMPTY;
    // Tested before the count is raised; the other way round, a full stack would leave a count
    // nobody gives back.
    if (!Room(f, 1))
        return JVM_ERR_INDEX;
    if (Tag == JVM_TAG_REFERENCE) {
        if (local.tag == JVM_TAG_REFERENCE && local.AsReference())
            jObject::AddRef(local.AsReference());
        else if (local.tag != JVM_TAG_REFERENCE)
            return JVM_ERR_TYPE; // a count cannot be taken of a number
    }
    // The payload is copied bit for bit and gets the opcode's tag, whatever number tag the local
    // had.
    f->m_stack[++f->m_top] = {local.payload, Tag};
    return 0;
}

template <uint8_t Tag> int Load(CJVMRunTime* r, const Ins& i) {
    return LoadLocal<Tag>(r, i.U1());
}
template <uint8_t Tag, int N> int LoadN(CJVMRunTime* r, const Ins&) {
    return LoadLocal<Tag>(r, N);
}

// Pops the top slot into a local. A stored reference brings its count along, so no AddRef is
// needed.
template <uint8_t Tag> int StoreLocal(CJVMRunTime* r, int index) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1) || index < 0 || index >= f->m_localCount)
        return JVM_ERR_INDEX;
    CJVMSlot v = PopSlot(f);
    CJVMSlot& local = f->m_locals[index];
    if (Tag == JVM_TAG_REFERENCE) {
        if (v.tag != JVM_TAG_REFERENCE) {
            ReleaseSlot(v);
            return JVM_ERR_TYPE;
        }
        // Drops the local's old reference. The popped value has a count of its own, so storing an
        // object over itself does not free it.
        ReleaseSlot(local);
        local = v;
    } else {
        // Numbers overwrite; a reference the local held keeps its count only through the
        // slot, so it is dropped here rather than leaked.
        ReleaseSlot(local);
        ReleaseSlot(v);
        // A reference stored by a number opcode has just been released; writing 0 keeps its
        // address out of the local.
        local = {v.tag == JVM_TAG_REFERENCE ? 0 : v.payload, Tag};
    }
    return 0;
}

template <uint8_t Tag> int Store(CJVMRunTime* r, const Ins& i) {
    return StoreLocal<Tag>(r, i.U1());
}
template <uint8_t Tag, int N> int StoreN(CJVMRunTime* r, const Ins&) {
    return StoreLocal<Tag>(r, N);
}

int Iinc(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    // The operand bytes are the local's index and the signed increment.
    const int index = i.m_operands[0];
    if (index >= f->m_localCount)
        return JVM_ERR_INDEX;
    CJVMSlot& local = f->m_locals[index];
    if (local.tag == JVM_TAG_UNINITIALIZED)
        return JVM_ERR_EMPTY;
    if (local.tag == JVM_TAG_REFERENCE)
        return JVM_ERR_TYPE;
    // Unsigned addition makes overflow wrap: 2147483647 plus 1 becomes -2147483648.
    const uint32_t v =
        static_cast<uint32_t>(local.payload) + static_cast<uint32_t>(static_cast<int8_t>(i.m_operands[1]));
    // Replaces the low 32 bits and keeps the upper half and the tag.
    local.payload = (local.payload & 0xFFFFFFFF00000000ull) | v;
    return 0;
}

// ---- arrays ----

// Pops index and array; the array keeps the popped count for the caller to release.
int PopArrayAndIndex(CJVMFrame* f, jArray** array, int32_t* index, int width) {
    // On success the caller owns one count on the array. On failure that count is already given
    // back, so *array must not be used after a nonzero result.
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    CJVMSlot idx = PopSlot(f);
    CJVMSlot ref = PopSlot(f);
    ReleaseSlot(idx);
    if (ref.tag != JVM_TAG_REFERENCE)
        return JVM_ERR_TYPE;
    jObject* object = ref.AsReference();
    if (!object)
        return JVM_ERR_NULL;
    if (!object->m_isArray) {
        jObject::Release(object);
        return JVM_ERR_TYPE;
    }
    jArray* a = static_cast<jArray*>(object);
    *array = a;
    *index = idx.AsInt();
    // Compares widths, not kinds, so kinds of equal width pass here. This keeps the callers' index
    // times width inside the element size the array was made for.
    if (jArray::ElementWidth(a->m_kind) != width) {
        jObject::Release(a);
        return JVM_ERR_TYPE;
    }
    // Valid indexes run from 0 to m_length - 1, so an empty array rejects every index.
    if (*index < 0 || *index >= a->m_length) {
        jObject::Release(a);
        return JVM_ERR_INDEX;
    }
    return 0;
}

// Listed in opcode order, from iaload to saload and from iastore to sastore.
enum class Elem { Int, Long, Float, Double, Ref, Byte, Char, Short };

// Bytes per element. A reference has the size of a pointer, so on a 64-bit build it is as wide as
// a long, which is why loads and stores also test for JARRAY_REFERENCE.
template <Elem E> constexpr int Width() {
    return E == Elem::Long || E == Elem::Double  ? 8
           : E == Elem::Ref                      ? static_cast<int>(sizeof(jObject*))
           : E == Elem::Byte                     ? 1
           : E == Elem::Char || E == Elem::Short ? 2
                                                 : 4;
}

// Pops index and array, reads one element and pushes it. The array's count is held until the
// element has been read, since it may be the last one.
template <Elem E> int ArrayLoad(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    jArray* a = nullptr;
    int32_t index = 0;
    if (int rc = PopArrayAndIndex(f, &a, &index, Width<E>()); rc != 0)
        return rc;
    // Reference arrays and other arrays of the same width are told apart by kind.
    if ((E == Elem::Ref) != (a->m_kind == JARRAY_REFERENCE)) {
        jObject::Release(a);
        return JVM_ERR_TYPE;
    }
    // The index is widened before multiplying; 300000000 * 8 would not fit in 32 bits.
    const uint8_t* p = a->m_data + static_cast<size_t>(index) * Width<E>();
    CJVMSlot out;
    if constexpr (E == Elem::Int) {
        int32_t v;
        std::memcpy(&v, p, 4);
        out = CJVMSlot::Int(v);
    } else if constexpr (E == Elem::Float) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        // Moves the bits without passing through a float, so NaN patterns survive.
        out = {v, JVM_TAG_FLOAT32};
    } else if constexpr (E == Elem::Long) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        out = {v, JVM_TAG_INT64};
    } else if constexpr (E == Elem::Double) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        out = {v, JVM_TAG_FLOAT64};
    } else if constexpr (E == Elem::Ref) {
        jObject* o = a->References()[index];
        // The element gets its own count before the array is released, because that release may be
        // the array's last.
        if (o)
            jObject::AddRef(o);
        out = CJVMSlot::Reference(o);
    } else if constexpr (E == Elem::Byte) {
        // Bytes are read unsigned: 0xFF gives 255, in line with NarrowInt.
        out = CJVMSlot::Int(*p);
    } else if constexpr (E == Elem::Char) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        // Char and short differ in sign: the bytes FF FF give 65535 here and -1 in the short case
        // below.
        out = CJVMSlot::Int(v);
    } else {
        int16_t v;
        std::memcpy(&v, p, 2);
        out = CJVMSlot::Int(v);
    }
    jObject::Release(a);
    f->m_stack[++f->m_top] = out; // two slots were popped: room is certain
    return 0;
}

// Expects array, index and value, with the value on top. The value is popped first, so from then
// on each way out has to release it or hand it over.
template <Elem E> int ArrayStore(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 3))
        return JVM_ERR_INDEX;
    CJVMSlot value = PopSlot(f);
    jArray* a = nullptr;
    int32_t index = 0;
    if (int rc = PopArrayAndIndex(f, &a, &index, Width<E>()); rc != 0) {
        ReleaseSlot(value);
        return rc;
    }
    // Reference arrays take only reference values; a null reference passes, since its tag matches.
    if ((E == Elem::Ref) != (a->m_kind == JARRAY_REFERENCE) ||
        (E == Elem::Ref && value.tag != JVM_TAG_REFERENCE)) {
        ReleaseSlot(value);
        jObject::Release(a);
        return JVM_ERR_TYPE;
    }
    uint8_t* p = a->m_data + static_cast<size_t>(index) * Width<E>();
    if constexpr (E == Elem::Int || E == Elem::Float) {
        // Number stores keep the low bits of the payload. In the byte case below, 300 (0x12C) is
        // stored as 0x2C, which is 44.
        uint32_t v = static_cast<uint32_t>(value.payload);
        std::memcpy(p, &v, 4);
    } else if constexpr (E == Elem::Long || E == Elem::Double) {
        std::memcpy(p, &value.payload, 8);
    } else if constexpr (E == Elem::Ref) {
        jObject*& slot = a->References()[index];
        // The new pointer goes in before the old object is released, so the array does not point
        // at a released object meanwhile.
        jObject* old = slot;
        slot = value.AsReference();
        if (old)
            jObject::Release(old);
    } else if constexpr (E == Elem::Byte) {
        *p = static_cast<uint8_t>(value.payload);
    } else {
        uint16_t v = static_cast<uint16_t>(value.payload);
        std::memcpy(p, &v, 2);
    }
    // A reference store moved the count into the array. The other stores copied bits only, so a
    // count that came with the value is given back here.
    if (E != Elem::Ref)
        ReleaseSlot(value);
    jObject::Release(a);
    return 0;
}

// ---- stack manipulation (whole slots) ----

inline void AddRefSlot(const CJVMSlot& s) {
    // The counterpart of ReleaseSlot, for a slot that is about to exist twice.
    if (s.tag == JVM_TAG_REFERENCE && s.AsReference())
        jObject::AddRef(s.AsReference());
}

int Pop(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    ReleaseSlot(PopSlot(f));
    return 0;
}

int Pop2(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    // Two slots go, whatever their tags; a long or double fills one slot here, not two.
    ReleaseSlot(PopSlot(f));
    ReleaseSlot(PopSlot(f));
    return 0;
}

// Rearranges the top `depth` slots and inserts copies of the top `copies` below them:
// dup (1,1), dup_x1 (1,2), dup_x2 (1,3), dup2 (2,2), dup2_x1 (2,3), dup2_x2 (2,4).
template <int Copies, int Depth> int Dup(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    // Needs Depth slots present and Copies slots free, both tested before anything moves.
    if (!Has(f, Depth) || !Room(f, Copies))
        return JVM_ERR_INDEX;
    CJVMSlot* s = f->m_stack;
    // Index of the lowest slot involved. For dup_x1 on a, b with b on top, base is a's slot; b is
    // written there, then a and b follow, giving b, a, b.
    const int base = f->m_top + 1 - Depth;
    // The write area overlaps the read area, so the group is saved first. Four is the largest
    // Depth in the table.
    CJVMSlot saved[4];
    for (int k = 0; k < Depth; ++k)
        saved[k] = s[base + k];
    // Copies of the top values, then the whole group again.
    for (int k = 0; k < Copies; ++k) {
        s[base + k] = saved[Depth - Copies + k];
        // Only the extra copies need new counts; the moved group keeps the counts it had.
        AddRefSlot(saved[Depth - Copies + k]);
    }
    for (int k = 0; k < Depth; ++k)
        s[base + Copies + k] = saved[k];
    f->m_top += Copies;
    return 0;
}

int Swap(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    // Both counts stay on the stack, so none changes.
    std::swap(f->m_stack[f->m_top], f->m_stack[f->m_top - 1]);
    return 0;
}

// ---- arithmetic ----

template <typename T> T Get(const CJVMSlot& s) {
    // The type comes from the handler, not from the slot's tag; the callers test only that the
    // slot holds no reference.
    if constexpr (std::is_same_v<T, int32_t>)
        return s.AsInt();
    else if constexpr (std::is_same_v<T, int64_t>)
        return s.AsLong();
    else if constexpr (std::is_same_v<T, float>)
        return s.AsFloat();
    else
        return s.AsDouble();
}

// The result's tag follows from T, so it matches the operation and not the operands' old tags.
template <typename T> CJVMSlot Make(T v) {
    if constexpr (std::is_same_v<T, int32_t>)
        return CJVMSlot::Int(v);
    else if constexpr (std::is_same_v<T, int64_t>)
        return CJVMSlot::Long(v);
    else if constexpr (std::is_same_v<T, float>)
        return CJVMSlot::Float(v);
    else
        return CJVMSlot::Double(v);
}

// Operand slots must not hold a counted reference: the arithmetic would drop it.
inline bool NotReference(const CJVMSlot& s) {
    return s.tag != JVM_TAG_REFERENCE;
}

enum class Op { Add, Sub, Mul, Div, Rem, And, Or, Xor, Shl, Shr, Ushr };

// Computes a op b with b on top, so 7 then 2 under isub gives 5. The result replaces a, and the
// stack ends one slot shorter. Errors found after the depth test remove both operands.
template <typename T, Op O> int Binary(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    CJVMSlot& s1 = f->m_stack[f->m_top - 1];
    CJVMSlot& s2 = f->m_stack[f->m_top];
    if (!NotReference(s1) || !NotReference(s2)) {
        ReleaseSlot(PopSlot(f));
        ReleaseSlot(PopSlot(f));
        return JVM_ERR_TYPE;
    }
    const T a = Get<T>(s1);
    T result{};
    using U = std::make_unsigned_t<std::conditional_t<std::is_integral_v<T>, T, int>>;
    // Shifts are split off because their count is read as an int even when T is a long.
    if constexpr (O == Op::Shl || O == Op::Shr || O == Op::Ushr) {
        const int bits = sizeof(T) * 8;
        // Masks the count to the width of T: 33 shifts an int by 1, and 65 shifts a long by 1. A
        // count as large as the width would be undefined in C++.
        const int n = static_cast<int>(s2.AsInt() & (bits - 1));
        // Shl and Ushr work on the unsigned type, so bits may cross the sign, and Ushr fills with
        // zeros: -1 >>> 28 gives 15 for an int. Shr keeps the sign.
        if constexpr (O == Op::Shl)
            result = static_cast<T>(static_cast<U>(a) << n);
        else if constexpr (O == Op::Shr)
            result = static_cast<T>(a >> n);
        else
            result = static_cast<T>(static_cast<U>(a) >> n);
    } else {
        const T b = Get<T>(s2);
        if constexpr (O == Op::Add || O == Op::Sub || O == Op::Mul) {
            if constexpr (std::is_integral_v<T>) {
                // Signed overflow is undefined in C++, so the sum, difference or product is formed
                // unsigned and wraps: 2147483647 + 1 gives -2147483648.
                const U ua = static_cast<U>(a), ub = static_cast<U>(b);
                result = static_cast<T>(O == Op::Add ? ua + ub : O == Op::Sub ? ua - ub : ua * ub);
            } else {
                result = O == Op::Add ? a + b : O == Op::Sub ? a - b : a * b;
            }
        } else if constexpr (O == Op::Div || O == Op::Rem) {
            // Applies to floats and doubles as well: a zero divisor, of either sign, is reported
            // and no infinity results. The operands are numbers by now, so popping them is enough.
            if (b == 0) {
                PopSlot(f);
                PopSlot(f);
                return JVM_ERR_DIVIDE_BY_ZERO;
            }
            if constexpr (std::is_integral_v<T>) {
                // Dividing the most negative value by -1 would overflow. Negating unsigned wraps
                // it back to itself, and the remainder by -1 is 0.
                if (b == -1)
                    result = O == Op::Div ? static_cast<T>(U{0} - static_cast<U>(a)) : 0;
                else
                    result = O == Op::Div ? a / b : a % b;
            } else if constexpr (O == Op::Div) {
                result = a / b;
            } else {
                // The remainder takes the dividend's sign: -7.5 by 2 gives a quotient of -3.75,
                // cut to -3, so the result is -1.5.
                result = static_cast<T>(a - b * std::trunc(a / b));
            }
        } else if constexpr (O == Op::And) {
            result = a & b;
        } else if constexpr (O == Op::Or) {
            result = a | b;
        } else {
            result = a ^ b;
        }
    }
    // Removes b; s1 still refers to a's slot, which is now the top.
    PopSlot(f);
    s1 = Make<T>(result);
    return 0;
}

// Negates in place, so no room test is needed. On a type error the operand stays on the stack with
// its count.
template <typename T> int Neg(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    CJVMSlot& s = f->m_stack[f->m_top];
    if (!NotReference(s))
        return JVM_ERR_TYPE;
    // Integers are negated as unsigned so that the most negative value wraps to itself.
    if constexpr (std::is_integral_v<T>)
        s = Make<T>(
            static_cast<T>(std::make_unsigned_t<T>{0} - static_cast<std::make_unsigned_t<T>>(Get<T>(s))));
    else
        s = Make<T>(-Get<T>(s));
    return 0;
}

// Long shifts take the count from an int slot.
template <Op O> int LongShift(CJVMRunTime* r, const Ins& i) {
    // Binary reads the shift count with AsInt whatever T is, so passing the call on is enough.
    return Binary<int64_t, O>(r, i);
}

// ---- conversions ----

// Truncation toward zero; NaN and values outside the target give its most negative value.
template <typename To, typename From> To Truncate(From v) {
    // For double to int the limits are -2147483648 and 2147483648, with the upper one excluded;
    // 2147483647.9 still gives 2147483647.
    constexpr From low = static_cast<From>(std::numeric_limits<To>::min());
    // 2^(bits-1) is exact in both float types; every value below it and at or above low fits.
    constexpr From high = -low;
    // Written as a negated range test so that NaN, which fails every comparison, lands here too.
    // Casting a NaN or an out-of-range value to an integer is undefined in C++.
    if (!(v >= low && v < high))
        return std::numeric_limits<To>::min();
    return static_cast<To>(v);
}

// Only float to integer needs the range test. Long to int keeps the low 32 bits, so 4294967297
// becomes 1.
template <typename From, typename To> To Convert(From v) {
    if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>)
        return Truncate<To>(v);
    else
        return static_cast<To>(v);
}

// Replaces the top slot in place, tag included; the depth stays the same because each type fills
// one slot.
template <typename From, typename To> int Conv(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    CJVMSlot& s = f->m_stack[f->m_top];
    if (!NotReference(s))
        return JVM_ERR_TYPE;
    s = Make<To>(Convert<From, To>(Get<From>(s)));
    return 0;
}

// Kind 0 is i2b, 1 is i2c and 2 is i2s. An input of -1 gives 255, 65535 and -1 in turn.
template <int Kind> int NarrowInt(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    CJVMSlot& s = f->m_stack[f->m_top];
    if (!NotReference(s))
        return JVM_ERR_TYPE;
    const int32_t v = s.AsInt();
    // Bytes are unsigned here: scripts see 0..255.
    s = CJVMSlot::Int(Kind == 0 ? (v & 0xFF) : Kind == 1 ? (v & 0xFFFF) : static_cast<int16_t>(v));
    return 0;
}

// ---- comparisons ----

int Lcmp(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    // b leaves the stack first; a is a reference to the slot beneath, which later receives the
    // result.
    CJVMSlot b = PopSlot(f);
    CJVMSlot& a = f->m_stack[f->m_top];
    if (!NotReference(a) || !NotReference(b)) {
        ReleaseSlot(b);
        ReleaseSlot(PopSlot(f));
        return JVM_ERR_TYPE;
    }
    const int64_t x = a.AsLong(), y = b.AsLong();
    // Compares directly, since the sign of x - y would be wrong after an overflow.
    a = CJVMSlot::Int(x > y ? 1 : x == y ? 0 : -1);
    return 0;
}

// Handles both NaN variants of the float and double comparisons; the table supplies -1 for the l
// forms and 1 for the g forms.
template <typename T, int NaNResult> int Fcmp(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    CJVMSlot b = PopSlot(f);
    CJVMSlot& a = f->m_stack[f->m_top];
    if (!NotReference(a) || !NotReference(b)) {
        ReleaseSlot(b);
        ReleaseSlot(PopSlot(f));
        return JVM_ERR_TYPE;
    }
    const T x = Get<T>(a), y = Get<T>(b);
    // With a NaN on either side all three tests fail, and NaNResult is what remains.
    a = CJVMSlot::Int(x > y ? 1 : x == y ? 0 : x < y ? -1 : NaNResult);
    return 0;
}

enum class Cond { Eq, Ne, Lt, Ge, Gt, Le };

// Shared by Test, If and IfIcmp. Le is the default case, so each path returns a value.
template <Cond C> bool Holds(int32_t a, int32_t b) {
    switch (C) {
    case Cond::Eq:
        return a == b;
    case Cond::Ne:
        return a != b;
    case Cond::Lt:
        return a < b;
    case Cond::Ge:
        return a >= b;
    case Cond::Gt:
        return a > b;
    default:
        return a <= b;
    }
}

// Compares the top int with 0 and replaces it with the answer, without a branch.
template <Cond C> int Test(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    CJVMSlot& s = f->m_stack[f->m_top];
    if (!NotReference(s))
        return JVM_ERR_TYPE;
    // True is -1, with all bits set, not 1. Acomp answers the same way.
    s = CJVMSlot::Int(Holds<C>(s.AsInt(), 0) ? -1 : 0);
    return 0;
}

// Two references popped: whether they are the same object; both released.
int PopSame(CJVMFrame* f, bool* same) {
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    CJVMSlot b = PopSlot(f);
    CJVMSlot a = PopSlot(f);
    *same = a.payload == b.payload;
    // The tags are noted before the releases, and both counts are given back even when the answer
    // is a type error. *same is then meaningless, so callers look at the result code first.
    const bool refs = a.tag == JVM_TAG_REFERENCE && b.tag == JVM_TAG_REFERENCE;
    ReleaseSlot(a);
    ReleaseSlot(b);
    return refs ? 0 : JVM_ERR_TYPE;
}

int Acomp(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    bool same = false;
    if (int rc = PopSame(f, &same); rc != 0)
        return rc;
    // Two slots were popped, so the answer fits without a room test.
    f->m_stack[++f->m_top] = CJVMSlot::Int(same ? -1 : 0);
    return 0;
}

// ---- control ----

template <Cond C> int If(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    // The operand is consumed whether or not the branch is taken.
    CJVMSlot v = PopSlot(f);
    if (!NotReference(v)) {
        ReleaseSlot(v);
        return JVM_ERR_TYPE;
    }
    // Branch checks the target, so a target outside the method fails only when the condition
    // holds.
    return Holds<C>(v.AsInt(), 0) ? Branch(r, i.S2()) : 0;
}

template <Cond C> int IfIcmp(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    // The second operand is on top: 5 then 3 under if_icmpgt compares 5 > 3 and branches.
    CJVMSlot b = PopSlot(f);
    CJVMSlot a = PopSlot(f);
    if (!NotReference(a) || !NotReference(b)) {
        ReleaseSlot(a);
        ReleaseSlot(b);
        return JVM_ERR_TYPE;
    }
    return Holds<C>(a.AsInt(), b.AsInt()) ? Branch(r, i.S2()) : 0;
}

template <bool Equal> int IfAcmp(CJVMRunTime* r, const Ins& i) {
    bool same = false;
    if (int rc = PopSame(Top(r), &same); rc != 0)
        return rc;
    // if_acmpeq branches when the objects are the same, if_acmpne when they differ.
    return same == Equal ? Branch(r, i.S2()) : 0;
}

template <bool Null> int IfNull(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    CJVMSlot v = PopSlot(f);
    if (v.tag != JVM_TAG_REFERENCE) {
        ReleaseSlot(v);
        return JVM_ERR_TYPE;
    }
    // Decided before the release; afterwards the object may be gone.
    const bool isNull = v.AsReference() == nullptr;
    ReleaseSlot(v);
    return isNull == Null ? Branch(r, i.S2()) : 0;
}

int Goto(CJVMRunTime* r, const Ins& i) {
    return Branch(r, i.S2());
}
int GotoW(CJVMRunTime* r, const Ins& i) {
    // The 4-byte operand is the one difference from Goto.
    return Branch(r, i.S4());
}

template <bool Wide> int Jsr(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    const int32_t target = Wide ? i.S4() : i.S2();
    // Checked ahead of the push, so a bad target leaves no return index on the stack.
    if (target < 0 || target >= r->m_codeCount)
        return JVM_ERR_INDEX;
    // The return point is an absolute instruction index held as a plain int. A jsr at 7 pushes 8;
    // once stored in a local, Ret can branch back to 8.
    if (int rc = PushSlot(f, CJVMSlot::Int(r->m_index + 1)); rc != 0)
        return rc;
    return Branch(r, target);
}

int Ret(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    const int index = i.U1();
    if (index >= f->m_localCount)
        return JVM_ERR_INDEX;
    const CJVMSlot& local = f->m_locals[index];
    if (local.tag == JVM_TAG_UNINITIALIZED)
        return JVM_ERR_EMPTY;
    // A return index is an ordinary int, so other ints pass as well, and the range test in Branch
    // decides whether the target is usable.
    if (local.tag != JVM_TAG_INT32)
        return JVM_ERR_TYPE;
    return Branch(r, local.AsInt());
}

int Return(CJVMRunTime* r, const Ins&) {
    return r->ReturnFromMethod();
}

template <uint8_t Tag> int ValueReturn(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    // The value has to leave the stack before ReturnFromMethod gives up the frame.
    CJVMSlot v = PopSlot(f);
    // References and numbers must not be mixed, because only references are counted. Between
    // number types the payload is just given the opcode's tag.
    if ((Tag == JVM_TAG_REFERENCE) != (v.tag == JVM_TAG_REFERENCE)) {
        ReleaseSlot(v);
        return JVM_ERR_TYPE;
    }
    const int rc = r->ReturnFromMethod();
    // A negative result is a failure, and the value is still owned here. Other results are passed
    // on after the push.
    if (rc < 0) {
        ReleaseSlot(v);
        return rc;
    }
    // The count of a returned reference moves with it.
    const int pushed = PushSlot(Top(r), {v.payload, Tag});
    // A failed push takes priority over rc; PushSlot has released the value by then.
    return pushed != 0 ? pushed : rc;
}

// ---- fields ----

int GetStatic(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    // Tested up front, before a finder can return an object that would have no place to go.
    if (!Room(f, 1))
        return JVM_ERR_INDEX;
    // Names known to jSystem come first; only other names are looked up as named objects.
    const int index = jSystem::FindStaticField(i.m_text.c_str());
    if (index >= 0)
        return jSystem::GetStaticField(r, index);
    // The background flag decides which kind of named object the script can see.
    JvmNamedObjectFinder finder = r->m_background ? GetJvmNamedProductFinder() : GetJvmNamedSensorFinder();
    jObject* object = finder ? finder(r, i.m_text.c_str()) : nullptr;
    // An unknown name, or no finder at all, gives a null reference and not an error. No count is
    // added here although a later pop releases one, so the finder has to hand over a count of its
    // own.
    return PushSlot(f, CJVMSlot::Reference(object));
}

int PutStatic(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    CJVMSlot v = PopSlot(f);
    const int index = jSystem::FindStaticField(i.m_text.c_str());
    // Only jSystem's fields can be written; there is no fallback to named objects as in GetStatic.
    if (index < 0) {
        ReleaseSlot(v);
        return JVM_ERR_MISSING;
    }
    // SetStaticField takes the value over and releases it when it refuses it.
    return jSystem::SetStaticField(r, index, v);
}

// Hooks for sensor fields, shared by all runtimes. While they are null, sensor access fails with
// JVM_ERR_MISSING.
JvmSensorFieldGet g_sensorFieldGet = nullptr;
JvmSensorFieldPut g_sensorFieldPut = nullptr;

int GetField(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    int32_t element = -1;
    bool explicitElement = false;
    // The stack holds either the object alone or the object with an element index on top; an int
    // tag tells the two apart. Without an index, element stays -1.
    if (f->m_stack[f->m_top].tag == JVM_TAG_INT32) {
        element = PopSlot(f).AsInt();
        explicitElement = true;
        // The index may have been the only slot, so the depth is tested again before the object is
        // popped.
        if (!Has(f, 1))
            return JVM_ERR_INDEX;
    }
    CJVMSlot ref = PopSlot(f);
    if (ref.tag != JVM_TAG_REFERENCE)
        return JVM_ERR_TYPE;
    jObject* object = ref.AsReference();
    if (!object)
        return JVM_ERR_NULL;
    int rc;
    // A script cannot pass -1 itself to mean that no element was given; an explicit negative index
    // is an error.
    if (element < -1 || (explicitElement && element < 0)) {
        rc = JVM_ERR_INDEX;
    } else if (object->IsClass("LZOR/Sensor;")) {
        rc = g_sensorFieldGet ? g_sensorFieldGet(r, object, i.m_text.c_str(), element) : JVM_ERR_MISSING;
    } else {
        // Other objects find the field by the number in m_value; sensors get the field's name and
        // the element.
        rc = object->GetField(r, static_cast<int>(i.m_value));
    }
    // The popped count keeps the object alive during the access and is given back whatever the
    // outcome.
    jObject::Release(object);
    return rc;
}

int PutField(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    // Two slots are required, so after the value is popped one is left whose tag can be read.
    if (!Has(f, 2))
        return JVM_ERR_INDEX;
    CJVMSlot value = PopSlot(f);
    int32_t element = -1;
    bool explicitElement = false;
    if (f->m_stack[f->m_top].tag == JVM_TAG_INT32) {
        element = PopSlot(f).AsInt();
        explicitElement = true;
        // With an index given, three slots were needed. The value is already off the stack and has
        // to be released on this way out.
        if (!Has(f, 1)) {
            ReleaseSlot(value);
            return JVM_ERR_INDEX;
        }
    }
    CJVMSlot ref = PopSlot(f);
    jObject* object = ref.tag == JVM_TAG_REFERENCE ? ref.AsReference() : nullptr;
    // Covers both a null reference and a slot that is no reference; the tag then picks the error
    // code.
    if (!object) {
        ReleaseSlot(value);
        return ref.tag == JVM_TAG_REFERENCE ? JVM_ERR_NULL : JVM_ERR_TYPE;
    }
    int rc;
    if (explicitElement && element < 0) {
        ReleaseSlot(value);
        rc = JVM_ERR_INDEX;
    } else if (object->IsClass("LZOR/Sensor;")) {
        if (g_sensorFieldPut) {
            // The hook takes over the value, as does PutField below; neither result leads to a
            // release here.
            rc = g_sensorFieldPut(r, object, i.m_text.c_str(), value, element);
        } else {
            ReleaseSlot(value);
            rc = JVM_ERR_MISSING;
        }
    } else {
        rc = object->PutField(r, static_cast<int>(i.m_value), value);
    }
    jObject::Release(object);
    return rc;
}

// ---- invocation and objects ----

int InvokeNative(CJVMRunTime* r, const Ins& i) {
    // Without a resolved native handler there is nothing to call, and the result is
    // JVM_ERR_MISSING.
    if (i.m_kind != RESOLVED_NATIVE || !i.m_handler)
        return JVM_ERR_MISSING;
    const int rc = i.m_handler(r);
    // A native that gave up because time ran out reports the deadline, whatever it said.
    if (rc != 0 && r->TimedOut())
        return JVM_ERR_TIMEOUT;
    return rc;
}

// Calls a script method if the loader resolved one, and otherwise falls back to the native path
// with its own checks.
int InvokeStatic(CJVMRunTime* r, const Ins& i) {
    if (i.m_kind == RESOLVED_METHOD && i.m_method)
        return r->CallMethod(i.m_method);
    return InvokeNative(r, i);
}

int New(CJVMRunTime* r, const Ins& i) {
    if (i.m_kind != RESOLVED_NATIVE || !i.m_handler)
        return JVM_ERR_TYPE;
    // Room for the new object is required before the handler starts.
    if (!Room(Top(r), 1))
        return JVM_ERR_INDEX;
    return i.m_handler(r);
}

// Shared by newarray and anewarray: pops the length and pushes the new array.
int NewArrayOf(CJVMRunTime* r, int32_t kind) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    CJVMSlot c = PopSlot(f);
    if (!NotReference(c)) {
        ReleaseSlot(c);
        return JVM_ERR_TYPE;
    }
    // Zero is allowed and goes on to Create.
    if (c.AsInt() < 0)
        return JVM_ERR_NEGATIVE_SIZE;
    jArray* a = jArray::Create(kind, c.AsInt());
    // A null answer from Create is reported as lack of memory, whatever its cause.
    if (!a)
        return JVM_ERR_NO_MEMORY;
    // The popped length left a free slot, so there is no room test.
    f->m_stack[++f->m_top] = CJVMSlot::Reference(a);
    return 0;
}

int NewArray(CJVMRunTime* r, const Ins& i) {
    return NewArrayOf(r, i.U1());
}
int ANewArray(CJVMRunTime* r, const Ins&) {
    // The element class in the operands is not used; the array is made only as one of references.
    return NewArrayOf(r, JARRAY_REFERENCE);
}

int MultiANewArray(CJVMRunTime* r, const Ins& i) {
    CJVMFrame* f = Top(r);
    // The dimension count follows the two bytes of the class index.
    const int dims = i.m_operands[2];
    // Ten is the size of counts below, so the two must change together.
    if (dims < 1 || dims > 10)
        return JVM_ERR_NO_MEMORY;
    if (!Has(f, dims))
        return JVM_ERR_INDEX;
    int32_t counts[10];
    for (int k = 0; k < dims; ++k) {
        CJVMSlot c = PopSlot(f);
        if (!NotReference(c)) {
            ReleaseSlot(c);
            return JVM_ERR_TYPE;
        }
        if (c.AsInt() < 0)
            return JVM_ERR_NEGATIVE_SIZE;
        // The last dimension is popped first: for new int[2][3], counts becomes {3, 2}, and
        // CreateMulti receives it in that order.
        counts[k] = c.AsInt();
    }
    // The array's type text comes from the loader; without it no array can be made.
    if (i.m_kind != RESOLVED_TEXT)
        return JVM_ERR_NO_MEMORY;
    jArray* a = jArray::CreateMulti(counts, dims, i.m_text.c_str());
    if (!a)
        return JVM_ERR_NO_MEMORY;
    // At least one slot was popped, so the result fits.
    f->m_stack[++f->m_top] = CJVMSlot::Reference(a);
    return 0;
}

int ArrayLength(CJVMRunTime* r, const Ins&) {
    CJVMFrame* f = Top(r);
    if (!Has(f, 1))
        return JVM_ERR_INDEX;
    CJVMSlot ref = PopSlot(f);
    if (ref.tag != JVM_TAG_REFERENCE)
        return JVM_ERR_TYPE;
    jObject* o = ref.AsReference();
    if (!o)
        return JVM_ERR_NULL;
    if (!o->m_isArray) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    // Read before the release, which may free the array.
    const int32_t length = static_cast<jArray*>(o)->m_length;
    jObject::Release(o);
    f->m_stack[++f->m_top] = CJVMSlot::Int(length);
    return 0;
}

// Wraps the array in a struct because a C++ function cannot return a plain array. With 256
// entries, each one-byte opcode is a valid index.
struct HandlerTable {
    InstructionHandler entries[256];
};

constexpr HandlerTable BuildTable() {
    HandlerTable t{};
    // Opcodes not set below stay refused, among them the switches (0xaa, 0xab), athrow (0xbf) and
    // wide (0xc4). Without wide, loads and stores reach only locals that fit a one-byte index.
    for (auto& e : t.entries)
        e = Refused;
    t.entries[0x00] = Nop;
    t.entries[0x01] = AconstNull;
    t.entries[0x02] = Iconst<-1>;
    t.entries[0x03] = Iconst<0>;
    t.entries[0x04] = Iconst<1>;
    t.entries[0x05] = Iconst<2>;
    t.entries[0x06] = Iconst<3>;
    t.entries[0x07] = Iconst<4>;
    t.entries[0x08] = Iconst<5>;
    t.entries[0x09] = Lconst<0>;
    t.entries[0x0a] = Lconst<1>;
    t.entries[0x0b] = Fconst<0>;
    t.entries[0x0c] = Fconst<1>;
    t.entries[0x0d] = Fconst<2>;
    t.entries[0x0e] = Dconst<0>;
    t.entries[0x0f] = Dconst<1>;
    t.entries[0x10] = Bipush;
    t.entries[0x11] = Sipush;
    // The three forms differ in how they name the constant, which the loader has settled, so one
    // handler serves them.
    t.entries[0x12] = Ldc;
    t.entries[0x13] = Ldc;
    t.entries[0x14] = Ldc;
    t.entries[0x15] = Load<JVM_TAG_INT32>;
    t.entries[0x16] = Load<JVM_TAG_INT64>;
    t.entries[0x17] = Load<JVM_TAG_FLOAT32>;
    t.entries[0x18] = Load<JVM_TAG_FLOAT64>;
    t.entries[0x19] = Load<JVM_TAG_REFERENCE>;
    t.entries[0x1a] = LoadN<JVM_TAG_INT32, 0>;
    t.entries[0x1b] = LoadN<JVM_TAG_INT32, 1>;
    t.entries[0x1c] = LoadN<JVM_TAG_INT32, 2>;
    t.entries[0x1d] = LoadN<JVM_TAG_INT32, 3>;
    t.entries[0x1e] = LoadN<JVM_TAG_INT64, 0>;
    t.entries[0x1f] = LoadN<JVM_TAG_INT64, 1>;
    t.entries[0x20] = LoadN<JVM_TAG_INT64, 2>;
    t.entries[0x21] = LoadN<JVM_TAG_INT64, 3>;
    t.entries[0x22] = LoadN<JVM_TAG_FLOAT32, 0>;
    t.entries[0x23] = LoadN<JVM_TAG_FLOAT32, 1>;
    t.entries[0x24] = LoadN<JVM_TAG_FLOAT32, 2>;
    t.entries[0x25] = LoadN<JVM_TAG_FLOAT32, 3>;
    t.entries[0x26] = LoadN<JVM_TAG_FLOAT64, 0>;
    t.entries[0x27] = LoadN<JVM_TAG_FLOAT64, 1>;
    t.entries[0x28] = LoadN<JVM_TAG_FLOAT64, 2>;
    t.entries[0x29] = LoadN<JVM_TAG_FLOAT64, 3>;
    t.entries[0x2a] = LoadN<JVM_TAG_REFERENCE, 0>;
    t.entries[0x2b] = LoadN<JVM_TAG_REFERENCE, 1>;
    t.entries[0x2c] = LoadN<JVM_TAG_REFERENCE, 2>;
    t.entries[0x2d] = LoadN<JVM_TAG_REFERENCE, 3>;
    // The order has to match kElementKind in the fast paths, which maps the same opcodes to array
    // kinds.
    t.entries[0x2e] = ArrayLoad<Elem::Int>;
    t.entries[0x2f] = ArrayLoad<Elem::Long>;
    t.entries[0x30] = ArrayLoad<Elem::Float>;
    t.entries[0x31] = ArrayLoad<Elem::Double>;
    t.entries[0x32] = ArrayLoad<Elem::Ref>;
    t.entries[0x33] = ArrayLoad<Elem::Byte>;
    t.entries[0x34] = ArrayLoad<Elem::Char>;
    t.entries[0x35] = ArrayLoad<Elem::Short>;
    t.entries[0x36] = Store<JVM_TAG_INT32>;
    t.entries[0x37] = Store<JVM_TAG_INT64>;
    t.entries[0x38] = Store<JVM_TAG_FLOAT32>;
    t.entries[0x39] = Store<JVM_TAG_FLOAT64>;
    t.entries[0x3a] = Store<JVM_TAG_REFERENCE>;
    t.entries[0x3b] = StoreN<JVM_TAG_INT32, 0>;
    t.entries[0x3c] = StoreN<JVM_TAG_INT32, 1>;
    t.entries[0x3d] = StoreN<JVM_TAG_INT32, 2>;
    t.entries[0x3e] = StoreN<JVM_TAG_INT32, 3>;
    t.entries[0x3f] = StoreN<JVM_TAG_INT64, 0>;
    t.entries[0x40] = StoreN<JVM_TAG_INT64, 1>;
    t.entries[0x41] = StoreN<JVM_TAG_INT64, 2>;
    t.entries[0x42] = StoreN<JVM_TAG_INT64, 3>;
    t.entries[0x43] = StoreN<JVM_TAG_FLOAT32, 0>;
    t.entries[0x44] = StoreN<JVM_TAG_FLOAT32, 1>;
    t.entries[0x45] = StoreN<JVM_TAG_FLOAT32, 2>;
    t.entries[0x46] = StoreN<JVM_TAG_FLOAT32, 3>;
    t.entries[0x47] = StoreN<JVM_TAG_FLOAT64, 0>;
    t.entries[0x48] = StoreN<JVM_TAG_FLOAT64, 1>;
    t.entries[0x49] = StoreN<JVM_TAG_FLOAT64, 2>;
    t.entries[0x4a] = StoreN<JVM_TAG_FLOAT64, 3>;
    t.entries[0x4b] = StoreN<JVM_TAG_REFERENCE, 0>;
    t.entries[0x4c] = StoreN<JVM_TAG_REFERENCE, 1>;
    t.entries[0x4d] = StoreN<JVM_TAG_REFERENCE, 2>;
    t.entries[0x4e] = StoreN<JVM_TAG_REFERENCE, 3>;
    t.entries[0x4f] = ArrayStore<Elem::Int>;
    t.entries[0x50] = ArrayStore<Elem::Long>;
    t.entries[0x51] = ArrayStore<Elem::Float>;
    t.entries[0x52] = ArrayStore<Elem::Double>;
    t.entries[0x53] = ArrayStore<Elem::Ref>;
    t.entries[0x54] = ArrayStore<Elem::Byte>;
    t.entries[0x55] = ArrayStore<Elem::Char>;
    t.entries[0x56] = ArrayStore<Elem::Short>;
    t.entries[0x57] = Pop;
    t.entries[0x58] = Pop2;
    t.entries[0x59] = Dup<1, 1>;
    t.entries[0x5a] = Dup<1, 2>;
    t.entries[0x5b] = Dup<1, 3>;
    t.entries[0x5c] = Dup<2, 2>;
    t.entries[0x5d] = Dup<2, 3>;
    t.entries[0x5e] = Dup<2, 4>;
    t.entries[0x5f] = Swap;
    // Each operation takes four opcodes in a row: int, long, float, double.
    t.entries[0x60] = Binary<int32_t, Op::Add>;
    t.entries[0x61] = Binary<int64_t, Op::Add>;
    t.entries[0x62] = Binary<float, Op::Add>;
    t.entries[0x63] = Binary<double, Op::Add>;
    t.entries[0x64] = Binary<int32_t, Op::Sub>;
    t.entries[0x65] = Binary<int64_t, Op::Sub>;
    t.entries[0x66] = Binary<float, Op::Sub>;
    t.entries[0x67] = Binary<double, Op::Sub>;
    t.entries[0x68] = Binary<int32_t, Op::Mul>;
    t.entries[0x69] = Binary<int64_t, Op::Mul>;
    t.entries[0x6a] = Binary<float, Op::Mul>;
    t.entries[0x6b] = Binary<double, Op::Mul>;
    t.entries[0x6c] = Binary<int32_t, Op::Div>;
    t.entries[0x6d] = Binary<int64_t, Op::Div>;
    t.entries[0x6e] = Binary<float, Op::Div>;
    t.entries[0x6f] = Binary<double, Op::Div>;
    t.entries[0x70] = Binary<int32_t, Op::Rem>;
    t.entries[0x71] = Binary<int64_t, Op::Rem>;
    t.entries[0x72] = Binary<float, Op::Rem>;
    t.entries[0x73] = Binary<double, Op::Rem>;
    t.entries[0x74] = Neg<int32_t>;
    t.entries[0x75] = Neg<int64_t>;
    t.entries[0x76] = Neg<float>;
    t.entries[0x77] = Neg<double>;
    t.entries[0x78] = Binary<int32_t, Op::Shl>;
    t.entries[0x79] = LongShift<Op::Shl>;
    t.entries[0x7a] = Binary<int32_t, Op::Shr>;
    t.entries[0x7b] = LongShift<Op::Shr>;
    t.entries[0x7c] = Binary<int32_t, Op::Ushr>;
    t.entries[0x7d] = LongShift<Op::Ushr>;
    t.entries[0x7e] = Binary<int32_t, Op::And>;
    t.entries[0x7f] = Binary<int64_t, Op::And>;
    t.entries[0x80] = Binary<int32_t, Op::Or>;
    t.entries[0x81] = Binary<int64_t, Op::Or>;
    t.entries[0x82] = Binary<int32_t, Op::Xor>;
    t.entries[0x83] = Binary<int64_t, Op::Xor>;
    t.entries[0x84] = Iinc;
    t.entries[0x85] = Conv<int32_t, int64_t>;
    t.entries[0x86] = Conv<int32_t, float>;
    t.entries[0x87] = Conv<int32_t, double>;
    t.entries[0x88] = Conv<int64_t, int32_t>;
    t.entries[0x89] = Conv<int64_t, float>;
    t.entries[0x8a] = Conv<int64_t, double>;
    t.entries[0x8b] = Conv<float, int32_t>;
    t.entries[0x8c] = Conv<float, int64_t>;
    t.entries[0x8d] = Conv<float, double>;
    t.entries[0x8e] = Conv<double, int32_t>;
    t.entries[0x8f] = Conv<double, int64_t>;
    t.entries[0x90] = Conv<double, float>;
    t.entries[0x91] = NarrowInt<0>;
    t.entries[0x92] = NarrowInt<1>;
    t.entries[0x93] = NarrowInt<2>;
    t.entries[0x94] = Lcmp;
    // The first of each pair gives -1 for NaN and the second gives 1.
    t.entries[0x95] = Fcmp<float, -1>;
    t.entries[0x96] = Fcmp<float, 1>;
    t.entries[0x97] = Fcmp<double, -1>;
    t.entries[0x98] = Fcmp<double, 1>;
    t.entries[0x99] = If<Cond::Eq>;
    t.entries[0x9a] = If<Cond::Ne>;
    t.entries[0x9b] = If<Cond::Lt>;
    t.entries[0x9c] = If<Cond::Ge>;
    t.entries[0x9d] = If<Cond::Gt>;
    t.entries[0x9e] = If<Cond::Le>;
    t.entries[0x9f] = IfIcmp<Cond::Eq>;
    t.entries[0xa0] = IfIcmp<Cond::Ne>;
    t.entries[0xa1] = IfIcmp<Cond::Lt>;
    t.entries[0xa2] = IfIcmp<Cond::Ge>;
    t.entries[0xa3] = IfIcmp<Cond::Gt>;
    t.entries[0xa4] = IfIcmp<Cond::Le>;
    t.entries[0xa5] = IfAcmp<true>;
    t.entries[0xa6] = IfAcmp<false>;
    t.entries[0xa7] = Goto;
    t.entries[0xa8] = Jsr<false>;
    t.entries[0xa9] = Ret;
    t.entries[0xac] = ValueReturn<JVM_TAG_INT32>;
    t.entries[0xad] = ValueReturn<JVM_TAG_INT64>;
    t.entries[0xae] = ValueReturn<JVM_TAG_FLOAT32>;
    t.entries[0xaf] = ValueReturn<JVM_TAG_FLOAT64>;
    t.entries[0xb0] = ValueReturn<JVM_TAG_REFERENCE>;
    t.entries[0xb1] = Return;
    t.entries[0xb2] = GetStatic;
    t.entries[0xb3] = PutStatic;
    t.entries[0xb4] = GetField;
    t.entries[0xb5] = PutField;
    // These two reach native handlers only; a script method can be entered through invokestatic
    // alone.
    t.entries[0xb6] = InvokeNative;
    t.entries[0xb7] = InvokeNative;
    t.entries[0xb8] = InvokeStatic;
    t.entries[0xbb] = New;
    t.entries[0xbc] = NewArray;
    t.entries[0xbd] = ANewArray;
    t.entries[0xbe] = ArrayLength;
    t.entries[0xc5] = MultiANewArray;
    t.entries[0xc6] = IfNull<true>;
    t.entries[0xc7] = IfNull<false>;
    t.entries[0xc8] = GotoW;
    t.entries[0xc9] = Jsr<true>;
    // The entries from here on lie outside the standard JVM instruction set and leave -1 or 0 on
    // the stack where the standard opcodes would branch.
    t.entries[0xe9] = Test<Cond::Eq>;
    t.entries[0xea] = Test<Cond::Ne>;
    t.entries[0xeb] = Test<Cond::Lt>;
    t.entries[0xec] = Test<Cond::Ge>;
    t.entries[0xed] = Test<Cond::Gt>;
    t.entries[0xee] = Test<Cond::Le>;
    t.entries[0xf8] = Acomp;
    return t;
}

// Built at compile time and constant, so it needs no setup before the first script runs.
constexpr HandlerTable kHandlers = BuildTable();

} // namespace

// The result points at 256 entries indexed by opcode and stays valid for the life of the program.
const InstructionHandler* InstructionHandlers() {
    return kHandlers.entries;
}

// Replaces both hooks at once with plain writes and no lock; null turns the matching access off.
void SetJvmSensorFieldAccess(JvmSensorFieldGet get, JvmSensorFieldPut put) {
    g_sensorFieldGet = get;
    g_sensorFieldPut = put;
}

// Knows one name, compared with case, as index 0. The answer -1, also given for null, is what
// sends GetStatic on to the named objects.
int jSystem::FindStaticField(const char* name) {
    return name && std::strcmp(name, "FailOnFailingReference") == 0 ? 0 : -1;
}

int jSystem::GetStaticField(CJVMRunTime* run, int index) {
    if (index != 0)
        return JVM_ERR_MISSING;
    // The flag is pushed as 1 or 0; PushSlot reports a full stack.
    return PushSlot(run->CurrentFrame(), CJVMSlot::Int(run->m_failOnFailingReference ? 1 : 0));
}

// Owns the value it is given: each refusal releases it, and an accepted int has no count to give
// back.
int jSystem::SetStaticField(CJVMRunTime* run, int index, const CJVMSlot& value) {
    if (index != 0) {
        ReleaseSlot(value);
        return JVM_ERR_MISSING;
    }
    if (value.tag != JVM_TAG_INT32) {
        ReleaseSlot(value);
        return JVM_ERR_TYPE;
    }
    // Any nonzero int sets the flag, so a script that stores 5 reads back 1.
    run->m_failOnFailingReference = value.AsInt() != 0;
    return 0;
}
