// The instruction loop. Common instructions run in their direct forms (fast_paths.h) with the
// stack top, the locals and the instruction index held in the loop; any instruction whose
// direct checks do not all pass, and every other instruction, runs through its handler, which
// finds the same state in the frame and gives the same result as always. The stop flag and the
// deadline are asked after every handler and at every direct branch: a run that never ends
// must branch or call, so neither can be outrun.
#include "foundation/os/ks_os.h"
#include "script/vm/fast_paths.h"
#include "script/vm/interpreter.h"
#include "script/vm/java_class.h"
#include "script/vm/jvm_error.h"
#include "script/vm/jvm_object.h"
#include "script/vm/jvm_runtime.h"

#include <cstring>

namespace {

// The deadline is asked every this many instructions run by their handlers and direct branches,
// to keep the loop cheap.
constexpr int kDeadlineStride = 40;

inline bool Holds(uint8_t cond, int32_t a, int32_t b) {
    switch (cond) {
    case FAST_EQ:
        return a == b;
    case FAST_NE:
        return a != b;
    case FAST_LT:
        return a < b;
    case FAST_GE:
        return a >= b;
    case FAST_GT:
        return a > b;
    default:
        return a <= b;
    }
}

// An array of the kind a direct array instruction handles: its handler takes boolean arrays
// for byte ones, and anything else unusual is left to it.
inline jArray* ArrayOfKind(const CJVMSlot& s, int32_t kind) {
    if (s.tag != JVM_TAG_REFERENCE)
        return nullptr;
    jObject* o = s.AsReference();
    if (!o || !o->m_isArray)
        return nullptr;
    jArray* a = static_cast<jArray*>(o);
    if (a->m_kind != kind && !(kind == JARRAY_BYTE && a->m_kind == JARRAY_BOOLEAN))
        return nullptr;
    return a;
}

inline bool InBounds(const jArray* a, int32_t index) {
    return static_cast<uint32_t>(index) < static_cast<uint32_t>(a->m_length);
}

// Element `index` of an array of `kind` as the slot its load pushes.
inline CJVMSlot LoadElement(const jArray* a, int32_t kind, int32_t index) {
    const uint8_t* base = a->m_data;
    switch (kind) {
    case JARRAY_INT: {
        int32_t v;
        std::memcpy(&v, base + static_cast<size_t>(index) * 4, 4);
        return CJVMSlot::Int(v);
    }
    case JARRAY_FLOAT: {
        uint32_t v;
        std::memcpy(&v, base + static_cast<size_t>(index) * 4, 4);
        return {v, JVM_TAG_FLOAT32};
    }
    case JARRAY_LONG: {
        uint64_t v;
        std::memcpy(&v, base + static_cast<size_t>(index) * 8, 8);
        return {v, JVM_TAG_INT64};
    }
    case JARRAY_DOUBLE: {
        uint64_t v;
        std::memcpy(&v, base + static_cast<size_t>(index) * 8, 8);
        return {v, JVM_TAG_FLOAT64};
    }
    case JARRAY_BYTE:
        return CJVMSlot::Int(base[index]);
    case JARRAY_CHAR: {
        uint16_t v;
        std::memcpy(&v, base + static_cast<size_t>(index) * 2, 2);
        return CJVMSlot::Int(v);
    }
    default: {
        int16_t v;
        std::memcpy(&v, base + static_cast<size_t>(index) * 2, 2);
        return CJVMSlot::Int(v);
    }
    }
}

// Stores a value's bits as the store of `kind` does.
inline void StoreElement(jArray* a, int32_t kind, int32_t index, uint64_t payload) {
    uint8_t* base = a->m_data;
    switch (kind) {
    case JARRAY_INT:
    case JARRAY_FLOAT: {
        const uint32_t v = static_cast<uint32_t>(payload);
        std::memcpy(base + static_cast<size_t>(index) * 4, &v, 4);
        return;
    }
    case JARRAY_LONG:
    case JARRAY_DOUBLE:
        std::memcpy(base + static_cast<size_t>(index) * 8, &payload, 8);
        return;
    case JARRAY_BYTE:
        base[index] = static_cast<uint8_t>(payload);
        return;
    default: {
        const uint16_t v = static_cast<uint16_t>(payload);
        std::memcpy(base + static_cast<size_t>(index) * 2, &v, 2);
        return;
    }
    }
}

} // namespace

int CJVMRunTime::CheckBudget(int& counted) {
    if (m_stop.load(std::memory_order_relaxed))
        return JVM_END;
    if (++counted == kDeadlineStride) {
        counted = 0;
        if (TimedOut())
            return JVM_ERR_TIMEOUT;
        if (KSIsShuttingDown())
            return JVM_END; // a background script's endless loop must not hold up the exit
    }
    return 0;
}

int CJVMRunTime::RunScript(int32_t* line, const char* const* arguments, int argumentCount) {
    int result = ResolveEntry();
    if (result == 0 && m_background)
        result = PushArguments(arguments, argumentCount);
    if (result == 0)
        result = Interpret();
    if (m_method && line) {
        const int index = m_index - 1;
        *line = static_cast<uint16_t>(LineForInstruction(m_method->lines, index));
    }
    m_frames.PopAll();
    m_method = nullptr;
    m_code = nullptr;
    m_codeCount = 0;
    return result;
}

int CJVMRunTime::Interpret() {
    const InstructionHandler* handlers = InstructionHandlers();
    int counted = 0;
    int result = 0;
    for (;;) {
        // One instruction through its handler, with the state in the frame.
        if (m_index < 0 || m_index >= m_codeCount) {
            // Running off the end of a method: no instruction to blame beyond the last.
            result = JVM_ERR_INDEX;
            break;
        }
        {
            const CJVMByteCode& ins = m_code[m_index];
            result = handlers[ins.m_opcode](this, ins);
        }
        if (m_stop.load(std::memory_order_relaxed))
            result = JVM_END;
        else if (int rc = CheckBudget(counted); rc != 0)
            result = rc;
        ++m_index;
        if (result != 0)
            break;
        if (m_index < 0 || m_index >= m_codeCount)
            continue; // reported above

        // Direct forms until one needs its handler. A direct form past the first instruction
        // lies inside the method, as do its branch targets (settled when the class was prepared).
        const CJVMByteCode* const code = m_code;
        CJVMFrame* const f = m_frames.Top();
        CJVMSlot* const stack = f->m_stack;
        CJVMSlot* const locals = f->m_locals;
        const int32_t size = f->m_stackSize;
        int32_t top = f->m_top;
        int32_t pc = m_index;
        for (;;) {
            const CJVMByteCode& i = code[pc];
            switch (i.m_fast) {
            case FAST_PUSH:
                if (top + 1 >= size)
                    break;
                stack[++top] = {i.m_constant, i.m_sub};
                ++pc;
                continue;
            case FAST_LOAD: {
                const CJVMSlot& l = locals[i.m_arg];
                if (l.tag == JVM_TAG_UNINITIALIZED || top + 1 >= size)
                    break;
                stack[++top] = {l.payload, i.m_sub};
                ++pc;
                continue;
            }
            case FAST_ALOAD: {
                const CJVMSlot& l = locals[i.m_arg];
                if (l.tag != JVM_TAG_REFERENCE || top + 1 >= size)
                    break;
                if (l.AsReference())
                    jObject::AddRef(l.AsReference());
                stack[++top] = l;
                ++pc;
                continue;
            }
            case FAST_STORE: {
                CJVMSlot& l = locals[i.m_arg];
                if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE || l.tag == JVM_TAG_REFERENCE)
                    break;
                l = {stack[top--].payload, i.m_sub};
                ++pc;
                continue;
            }
            case FAST_ASTORE: {
                CJVMSlot& l = locals[i.m_arg];
                if (top < 0 || stack[top].tag != JVM_TAG_REFERENCE)
                    break;
                const CJVMSlot old = l;
                l = stack[top--];
                if (old.tag == JVM_TAG_REFERENCE && old.AsReference())
                    jObject::Release(old.AsReference());
                ++pc;
                continue;
            }
            case FAST_IINC: {
                CJVMSlot& l = locals[i.m_arg];
                if (l.tag == JVM_TAG_UNINITIALIZED || l.tag == JVM_TAG_REFERENCE)
                    break;
                const uint32_t v = static_cast<uint32_t>(l.payload) + static_cast<uint32_t>(i.m_arg2);
                l.payload = (l.payload & 0xFFFFFFFF00000000ull) | v;
                ++pc;
                continue;
            }
#define MV_INT_BINARY(OP, EXPR)                                                                              \
    case OP: {                                                                                               \
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)       \
            break;                                                                                           \
        const uint32_t a = static_cast<uint32_t>(stack[top - 1].payload);                                    \
        const uint32_t b = static_cast<uint32_t>(stack[top].payload);                                        \
        stack[--top] = CJVMSlot::Int(static_cast<int32_t>(EXPR));                                            \
        ++pc;                                                                                                \
        continue;                                                                                            \
    }
                MV_INT_BINARY(FAST_IADD, a + b)
                MV_INT_BINARY(FAST_ISUB, a - b)
                MV_INT_BINARY(FAST_IMUL, a * b)
                MV_INT_BINARY(FAST_IAND, a & b)
                MV_INT_BINARY(FAST_IOR, a | b)
                MV_INT_BINARY(FAST_IXOR, a ^ b)
                MV_INT_BINARY(FAST_ISHL, a << (b & 31))
                MV_INT_BINARY(FAST_ISHR, static_cast<int32_t>(a) >> (b & 31))
                MV_INT_BINARY(FAST_IUSHR, a >> (b & 31))
#undef MV_INT_BINARY
            case FAST_IDIV:
            case FAST_IREM: {
                if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
                    break;
                const int32_t a = stack[top - 1].AsInt(), b = stack[top].AsInt();
                if (b == 0 || b == -1)
                    break; // the handler reports the division by zero and keeps -MIN exact
                stack[--top] = CJVMSlot::Int(i.m_fast == FAST_IDIV ? a / b : a % b);
                ++pc;
                continue;
            }
            case FAST_INEG:
                if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
                    break;
                stack[top] =
                    CJVMSlot::Int(static_cast<int32_t>(0u - static_cast<uint32_t>(stack[top].payload)));
                ++pc;
                continue;
#define MV_LONG_BINARY(OP, EXPR)                                                                             \
    case OP: {                                                                                               \
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)       \
            break;                                                                                           \
        const uint64_t a = stack[top - 1].payload, b = stack[top].payload;                                   \
        stack[--top] = CJVMSlot::Long(static_cast<int64_t>(EXPR));                                           \
        ++pc;                                                                                                \
        continue;                                                                                            \
    }
                MV_LONG_BINARY(FAST_LADD, a + b)
                MV_LONG_BINARY(FAST_LSUB, a - b)
                MV_LONG_BINARY(FAST_LMUL, a * b)
#undef MV_LONG_BINARY
#define MV_DOUBLE_BINARY(OP, EXPR)                                                                           \
    case OP: {                                                                                               \
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)       \
            break;                                                                                           \
        const double a = stack[top - 1].AsDouble(), b = stack[top].AsDouble();                               \
        stack[--top] = CJVMSlot::Double(EXPR);                                                               \
        ++pc;                                                                                                \
        continue;                                                                                            \
    }
                MV_DOUBLE_BINARY(FAST_DADD, a + b)
                MV_DOUBLE_BINARY(FAST_DSUB, a - b)
                MV_DOUBLE_BINARY(FAST_DMUL, a * b)
#undef MV_DOUBLE_BINARY
            case FAST_DDIV: {
                if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
                    break;
                const double a = stack[top - 1].AsDouble(), b = stack[top].AsDouble();
                if (b == 0)
                    break; // the handler refuses a division by zero
                stack[--top] = CJVMSlot::Double(a / b);
                ++pc;
                continue;
            }
            case FAST_DNEG:
                if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
                    break;
                stack[top] = CJVMSlot::Double(-stack[top].AsDouble());
                ++pc;
                continue;
            case FAST_I2D:
                if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
                    break;
                stack[top] = CJVMSlot::Double(static_cast<double>(stack[top].AsInt()));
                ++pc;
                continue;
            case FAST_I2L:
                if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
                    break;
                stack[top] = CJVMSlot::Long(static_cast<int64_t>(stack[top].AsInt()));
                ++pc;
                continue;
            case FAST_L2I:
                if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
                    break;
                stack[top] = CJVMSlot::Int(static_cast<int32_t>(static_cast<uint32_t>(stack[top].payload)));
                ++pc;
                continue;
            case FAST_D2I: {
                if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
                    break;
                const double v = stack[top].AsDouble();
                if (!(v >= -2147483648.0 && v < 2147483648.0))
                    break; // NaN and values outside an int: the handler's rule
                stack[top] = CJVMSlot::Int(static_cast<int32_t>(v));
                ++pc;
                continue;
            }
            case FAST_DCMPL:
            case FAST_DCMPG: {
                if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
                    break;
                const double x = stack[top - 1].AsDouble(), y = stack[top].AsDouble();
                const int32_t nan = i.m_fast == FAST_DCMPL ? -1 : 1;
                stack[--top] = CJVMSlot::Int(x > y ? 1 : x == y ? 0 : x < y ? -1 : nan);
                ++pc;
                continue;
            }
            case FAST_DUP:
                if (top < 0 || top + 1 >= size)
                    break;
                if (stack[top].tag == JVM_TAG_REFERENCE && stack[top].AsReference())
                    jObject::AddRef(stack[top].AsReference());
                stack[top + 1] = stack[top];
                ++top;
                ++pc;
                continue;
            case FAST_POP:
                if (top < 0)
                    break;
                if (stack[top].tag == JVM_TAG_REFERENCE && stack[top].AsReference())
                    jObject::Release(stack[top].AsReference());
                --top;
                ++pc;
                continue;
            case FAST_IF:
                if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
                    break;
                --top;
                if (!Holds(i.m_sub, stack[top + 1].AsInt(), 0)) {
                    ++pc;
                    continue;
                }
                pc = i.m_arg;
                if (int rc = CheckBudget(counted); rc != 0) {
                    result = rc;
                    f->m_top = top;
                    m_index = pc;
                    return result;
                }
                continue;
            case FAST_IF_ICMP:
                if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
                    break;
                top -= 2;
                if (!Holds(i.m_sub, stack[top + 1].AsInt(), stack[top + 2].AsInt())) {
                    ++pc;
                    continue;
                }
                pc = i.m_arg;
                if (int rc = CheckBudget(counted); rc != 0) {
                    result = rc;
                    f->m_top = top;
                    m_index = pc;
                    return result;
                }
                continue;
            case FAST_GOTO:
                pc = i.m_arg;
                if (int rc = CheckBudget(counted); rc != 0) {
                    result = rc;
                    f->m_top = top;
                    m_index = pc;
                    return result;
                }
                continue;
            case FAST_ARRAY_LOAD: {
                if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE)
                    break;
                jArray* a = ArrayOfKind(stack[top - 1], i.m_sub);
                const int32_t index = stack[top].AsInt();
                if (!a || !InBounds(a, index))
                    break;
                stack[--top] = LoadElement(a, i.m_sub, index);
                // The count the stack held of the array.
                jObject::Release(a);
                ++pc;
                continue;
            }
            case FAST_ARRAY_STORE: {
                if (top < 2 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
                    break;
                jArray* a = ArrayOfKind(stack[top - 2], i.m_sub);
                const int32_t index = stack[top - 1].AsInt();
                if (!a || !InBounds(a, index))
                    break;
                StoreElement(a, i.m_sub, index, stack[top].payload);
                top -= 3;
                jObject::Release(a);
                ++pc;
                continue;
            }
            case FAST_ARRAY_LENGTH: {
                if (top < 0)
                    break;
                const CJVMSlot& s = stack[top];
                if (s.tag != JVM_TAG_REFERENCE || !s.AsReference() || !s.AsReference()->m_isArray)
                    break;
                jArray* a = static_cast<jArray*>(s.AsReference());
                stack[top] = CJVMSlot::Int(a->m_length);
                jObject::Release(a);
                ++pc;
                continue;
            }
            // The fused forms borrow the local's count of the array for the one step, and
            // hold to what the instructions they stand for would each check.
            case FAST_LOCAL_LENGTH: {
                if (top + 1 >= size || locals[i.m_arg].tag != JVM_TAG_REFERENCE)
                    break;
                jObject* o = locals[i.m_arg].AsReference();
                if (!o || !o->m_isArray)
                    break;
                stack[++top] = CJVMSlot::Int(static_cast<jArray*>(o)->m_length);
                pc += 2;
                continue;
            }
            case FAST_LOCAL_ELEMENT_LOAD: {
                const CJVMSlot& y = locals[i.m_arg2];
                if (top + 2 >= size || y.tag == JVM_TAG_UNINITIALIZED)
                    break;
                const jArray* a = ArrayOfKind(locals[i.m_arg], i.m_sub);
                const int32_t index = y.AsInt();
                if (!a || !InBounds(a, index))
                    break;
                stack[++top] = LoadElement(a, i.m_sub, index);
                pc += 3;
                continue;
            }
            case FAST_LOCAL_ELEMENT_STORE: {
                const CJVMSlot& y = locals[i.m_arg2];
                if (top + 3 >= size || y.tag == JVM_TAG_UNINITIALIZED)
                    break;
                uint64_t value = i.m_constant;
                if (i.m_arg3 >= 0) {
                    if (locals[i.m_arg3].tag == JVM_TAG_UNINITIALIZED)
                        break;
                    value = locals[i.m_arg3].payload;
                }
                jArray* a = ArrayOfKind(locals[i.m_arg], i.m_sub);
                const int32_t index = y.AsInt();
                if (!a || !InBounds(a, index))
                    break;
                StoreElement(a, i.m_sub, index, value);
                pc += 4;
                continue;
            }
            default:
                break;
            }
            break;
        }
        // The instruction at pc runs through its handler.
        f->m_top = top;
        m_index = pc;
    }
    return result;
}
