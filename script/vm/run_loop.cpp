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

// An array of the kind a direct array instruction handles: its handler takes boolean arrays
// for byte ones, and anything else unusual is left to it.
inline jArray* ArrayOfKind(const CJVMSlot& s, int32_t kind) {
    if (s.tag != JVM_TAG_REFERENCE)
        return nullptr;
    jObject* o = s.AsReference();
    if (!o || !o->m_isArray)
        return nullptr;
    jArray* a = static_cast<jArray*>(o);
    // The kind must match because it fixes the element width used later. A boolean array passes
    // for a byte one as both are accessed one byte per element.
    if (a->m_kind != kind && !(kind == JARRAY_BYTE && a->m_kind == JARRAY_BOOLEAN))
        return nullptr;
    return a;
}

inline bool InBounds(const jArray* a, int32_t index) {
    // The unsigned compare covers both ends at once: index -1 becomes 4294967295, which is not
    // below any valid length.
    return static_cast<uint32_t>(index) < static_cast<uint32_t>(a->m_length);
}

// Element `index` of an array of `kind` as the slot its load pushes.
[[gnu::always_inline]] inline CJVMSlot LoadElement(const jArray* a, int32_t kind, int32_t index) {
    // The caller must have matched the kind and checked the index, as nothing is checked here. The
    // wider elements are copied with memcpy because the data is a plain byte buffer.
    const uint8_t* base = a->m_data;
    switch (kind) {
    case JARRAY_INT: {
        int32_t v;
        std::memcpy(&v, base + static_cast<size_t>(index) * 4, 4);
        return CJVMSlot::Int(v);
    }
    // Floats and doubles move as raw bits under their tag, so a NaN keeps its exact pattern.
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
    // Every kind not named above is read as a signed 16-bit element. The bits 0xFFFF give -1 here
    // but 65535 in the char case.
    default: {
        int16_t v;
        std::memcpy(&v, base + static_cast<size_t>(index) * 2, 2);
        return CJVMSlot::Int(v);
    }
    }
}

// Stores a value's bits as the store of `kind` does.
[[gnu::always_inline]] inline void StoreElement(jArray* a, int32_t kind, int32_t index, uint64_t payload) {
    uint8_t* base = a->m_data;
    switch (kind) {
    case JARRAY_INT:
    case JARRAY_FLOAT: {
        // Narrow stores keep the low bits and drop the rest: 300 stored in a byte element leaves
        // 44. Float and int share a case because only the bits matter.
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

int CJVMRunTime::BudgetSpent() {
    // The stop flag comes first, so a run that is both stopped and past its deadline ends with the
    // normal code 1 and not with -14.
    if (m_stop.load(std::memory_order_relaxed))
        return JVM_END;
    if (TimedOut())
        return JVM_ERR_TIMEOUT;
    if (KSIsShuttingDown())
        return JVM_END; // a background script's endless loop must not hold up the exit
    return 0;
}

// Each step runs only if the one before gave 0, and a failing step's code becomes the result.
// Whatever the outcome, the frames are popped and the method pointers cleared, so no state of this
// run's code is left for the next.
int CJVMRunTime::RunScript(int32_t* line, const char* const* arguments, int argumentCount) {
    int result = ResolveEntry();
    // The arguments reach only a background run; a sensor run ignores them.
    if (result == 0 && m_background)
        result = PushArguments(arguments, argumentCount);
    if (result == 0)
        result = Interpret();
    // This has to come before the cleanup below, which clears m_method and with it the way to the
    // line table.
    if (m_method && line) {
        // After a handler, Interpret advances m_index before it looks at the result, so the
        // instruction that ended the run lies one back. Running off the end likewise names the
        // method's last instruction.
        const int index = m_index - 1;
        *line = static_cast<uint16_t>(LineForInstruction(m_method->lines, index));
    }
    m_frames.PopAll();
    m_method = nullptr;
    m_code = nullptr;
    m_codeCount = 0;
    return result;
}

// Two modes alternate. The top of the loop runs one instruction through its handler, then the
// direct forms run on until one of them goes to slow, which leads back to the top with that same
// instruction. Only a handler, a spent budget or an index outside the code ends the loop, so the
// return value is never 0.
int CJVMRunTime::Interpret() {
    // One label per direct form, in the order of FastOp; each form jumps straight to the next
    // instruction's label.
    static void* const kForms[FAST_OP_COUNT] = {
#define MV_FAST_LABEL(name) &&form_##name,
        MV_FAST_OPS(MV_FAST_LABEL)
#undef MV_FAST_LABEL
    };
    const InstructionHandler* handlers = InstructionHandlers();
    // Shared by handler steps and taken direct branches: 39 handlers and then one taken branch
    // make the 40th step, which asks the deadline. Other direct instructions are not counted.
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
            // A handler may switch to another method, so m_code and m_index are read again after
            // the call and this reference is not used past it.
            const CJVMByteCode& ins = m_code[m_index];
            result = handlers[ins.m_opcode](this, ins);
        }
        // A stop replaces whatever the handler returned, an error code included. A spent budget
        // does the same, while an unspent one leaves the handler's result as it is.
        if (m_stop.load(std::memory_order_relaxed)) {
            result = JVM_END;
        } else if (++counted >= kDeadlineStride) {
            counted = 0;
            if (int rc = BudgetSpent(); rc != 0)
                result = rc;
        }
        // Applies after every handler, so one that moves m_index must leave it one before the
        // instruction to run next: -1 leads to instruction 0.
        ++m_index;
        if (result != 0)
            break;
        if (m_index < 0 || m_index >= m_codeCount)
            continue; // reported above

        // Direct forms until one needs its handler. A direct form past the first instruction
        // lies inside the method, as do its branch targets (settled when the class was prepared).
        const CJVMByteCode* const code = m_code;
        // The frame, its arrays and the code pointer are fetched again after each handler, since a
        // call or return changes them. No direct form changes the frame, so they hold until the
        // next handler.
        CJVMFrame* const f = m_frames.Top();
        CJVMSlot* const stack = f->m_stack;
        CJVMSlot* const locals = f->m_locals;
        const int32_t size = f->m_stackSize;
        // The index of the topmost value, -1 when the stack is empty. From here on top and ip are
        // the true state, and f->m_top and m_index are stale until they are written back on
        // leaving the direct forms.
        int32_t top = f->m_top;
        const CJVMByteCode* ip = code + m_index;

#define MV_DISPATCH() goto* kForms[ip->m_fast]
// n is the number of instructions the form stands for: 1 for a plain form, 2 to 4 for a fused one.
#define MV_NEXT(n)                                                                                           \
    do {                                                                                                     \
        ip += (n);                                                                                           \
        MV_DISPATCH();                                                                                       \
    } while (0)
// A taken branch asks the stop flag, and the deadline at its stride.
#define MV_BRANCH_TO(TARGET)                                                                                 \
    do {                                                                                                     \
        ip = code + (TARGET);                                                                                \
        if (m_stop.load(std::memory_order_relaxed) || ++counted >= kDeadlineStride) {                        \
            counted = 0;                                                                                     \
            if (int rc = BudgetSpent(); rc != 0) {                                                           \
                f->m_top = top;                                                                              \
                m_index = static_cast<int32_t>(ip - code);                                                   \
                return rc;                                                                                   \
            }                                                                                                \
        }                                                                                                    \
        MV_DISPATCH();                                                                                       \
    } while (0)
// The left operand lies below the right one, and the result takes its slot. The arithmetic is
// unsigned so that overflow wraps as scripts expect: 2147483647 + 1 gives -2147483648, where
// signed C++ addition would be undefined. A reference operand goes to the handler, because
// overwriting it here would lose its count.
#define MV_INT_BINARY(NAME, EXPR)                                                                            \
    form_##NAME : {                                                                                          \
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)       \
            goto slow;                                                                                       \
        const uint32_t a = static_cast<uint32_t>(stack[top - 1].payload);                                    \
        const uint32_t b = static_cast<uint32_t>(stack[top].payload);                                        \
        stack[--top] = CJVMSlot::Int(static_cast<int32_t>(EXPR));                                            \
        MV_NEXT(1);                                                                                          \
    }
// Uses the whole 64-bit payload, again unsigned for the wrap. The operands must really be longs:
// an int -1 has a zero upper half and would be read as 4294967295.
#define MV_LONG_BINARY(NAME, EXPR)                                                                           \
    form_##NAME : {                                                                                          \
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)       \
            goto slow;                                                                                       \
        const uint64_t a = stack[top - 1].payload, b = stack[top].payload;                                   \
        stack[--top] = CJVMSlot::Long(static_cast<int64_t>(EXPR));                                           \
        MV_NEXT(1);                                                                                          \
    }
#define MV_DOUBLE_BINARY(NAME, EXPR)                                                                         \
    form_##NAME : {                                                                                          \
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)       \
            goto slow;                                                                                       \
        const double a = stack[top - 1].AsDouble(), b = stack[top].AsDouble();                               \
        stack[--top] = CJVMSlot::Double(EXPR);                                                               \
        MV_NEXT(1);                                                                                          \
    }
// The value is popped whether or not the branch is taken. The target in m_arg is an absolute
// instruction index, not an offset, and only the taken path asks the stop flag and counts toward
// the deadline.
#define MV_IF(NAME, CMP)                                                                                     \
    form_##NAME : if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE) goto slow;                             \
    if (!(stack[top--].AsInt() CMP 0))                                                                       \
        MV_NEXT(1);                                                                                          \
    MV_BRANCH_TO(ip->m_arg);
// After top drops by two, the operands still lie untouched just above it, so they can be compared
// there.
#define MV_IF_ICMP(NAME, CMP)                                                                                \
    form_##NAME : if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE ||                                      \
                      stack[top - 1].tag == JVM_TAG_REFERENCE) goto slow;                                    \
    top -= 2;                                                                                                \
    if (!(stack[top + 1].AsInt() CMP stack[top + 2].AsInt()))                                                \
        MV_NEXT(1);                                                                                          \
    MV_BRANCH_TO(ip->m_arg);

        MV_DISPATCH();

    form_PUSH:
        // A full stack goes to the handler: with size 4 and top 3 there is no slot 4 to write.
        if (top + 1 >= size)
            goto slow;
        stack[++top] = {ip->m_constant, ip->m_sub};
        MV_NEXT(1);
    form_LOAD : {
        const CJVMSlot& l = locals[ip->m_arg];
        if (l.tag == JVM_TAG_UNINITIALIZED || top + 1 >= size)
            goto slow;
        // The pushed tag comes from the instruction, not from the local.
        stack[++top] = {l.payload, ip->m_sub};
        MV_NEXT(1);
    }
    form_ALOAD : {
        const CJVMSlot& l = locals[ip->m_arg];
        if (l.tag != JVM_TAG_REFERENCE || top + 1 >= size)
            goto slow;
        // The local and the stack each hold a count of the object from now on. A null reference
        // has no object to count and is pushed as it is.
        if (l.AsReference())
            jObject::AddRef(l.AsReference());
        stack[++top] = l;
        MV_NEXT(1);
    }
    form_STORE : {
        CJVMSlot& l = locals[ip->m_arg];
        // A local that still holds a reference is left to the handler, as a plain overwrite would
        // drop the reference without giving back its count.
        if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE || l.tag == JVM_TAG_REFERENCE)
            goto slow;
        l = {stack[top--].payload, ip->m_sub};
        MV_NEXT(1);
    }
    form_ASTORE : {
        CJVMSlot& l = locals[ip->m_arg];
        if (top < 0 || stack[top].tag != JVM_TAG_REFERENCE)
            goto slow;
        // The count moves from the stack to the local with the value, so nothing is added. The old
        // reference is released only after the local has its new value, so the local never names
        // an object that the release may have destroyed.
        const CJVMSlot old = l;
        l = stack[top--];
        if (old.tag == JVM_TAG_REFERENCE && old.AsReference())
            jObject::Release(old.AsReference());
        MV_NEXT(1);
    }
    form_IINC : {
        CJVMSlot& l = locals[ip->m_arg];
        if (l.tag == JVM_TAG_UNINITIALIZED || l.tag == JVM_TAG_REFERENCE)
            goto slow;
        // Adds in the low 32 bits with wrap, so a step of -1 turns 5 into 4. The upper half and
        // the tag stay as they were.
        const uint32_t v = static_cast<uint32_t>(l.payload) + static_cast<uint32_t>(ip->m_arg2);
        l.payload = (l.payload & 0xFFFFFFFF00000000ull) | v;
        MV_NEXT(1);
    }
        // Shift counts use their low five bits, so a shift by 33 moves by 1. ISHR keeps the sign
        // and IUSHR does not: -8 shifted by 1 gives -4 and 2147483644.
        MV_INT_BINARY(IADD, a + b)
        MV_INT_BINARY(ISUB, a - b)
        MV_INT_BINARY(IMUL, a * b)
        MV_INT_BINARY(IAND, a & b)
        MV_INT_BINARY(IOR, a | b)
        MV_INT_BINARY(IXOR, a ^ b)
        MV_INT_BINARY(ISHL, a << (b & 31))
        MV_INT_BINARY(ISHR, static_cast<int32_t>(a) >> (b & 31))
        MV_INT_BINARY(IUSHR, a >> (b & 31))
    form_IDIV:
    form_IREM : {
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
            goto slow;
        const int32_t a = stack[top - 1].AsInt(), b = stack[top].AsInt();
        if (b == 0 || b == -1)
            goto slow; // the handler reports the division by zero and keeps -MIN exact
        // Both operators truncate toward zero, as the script's do: -7 and 2 give -3 and remainder
        // -1.
        stack[--top] = CJVMSlot::Int(ip->m_fast == FAST_IDIV ? a / b : a % b);
        MV_NEXT(1);
    }
    form_INEG:
        if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
            goto slow;
        // Subtracting from an unsigned zero keeps -2147483648 defined; it negates to itself.
        stack[top] = CJVMSlot::Int(static_cast<int32_t>(0u - static_cast<uint32_t>(stack[top].payload)));
        MV_NEXT(1);
        MV_LONG_BINARY(LADD, a + b)
        MV_LONG_BINARY(LSUB, a - b)
        MV_LONG_BINARY(LMUL, a * b)
        MV_DOUBLE_BINARY(DADD, a + b)
        MV_DOUBLE_BINARY(DSUB, a - b)
        MV_DOUBLE_BINARY(DMUL, a * b)
    form_DDIV : {
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
            goto slow;
        const double a = stack[top - 1].AsDouble(), b = stack[top].AsDouble();
        // The test also holds for -0.0.
        if (b == 0)
            goto slow; // the handler refuses a division by zero
        stack[--top] = CJVMSlot::Double(a / b);
        MV_NEXT(1);
    }
    form_DNEG:
        if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
            goto slow;
        // Flips the sign rather than subtracting from zero, so 0.0 becomes -0.0.
        stack[top] = CJVMSlot::Double(-stack[top].AsDouble());
        MV_NEXT(1);
    form_I2D:
        if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
            goto slow;
        stack[top] = CJVMSlot::Double(static_cast<double>(stack[top].AsInt()));
        MV_NEXT(1);
    form_I2L:
        if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
            goto slow;
        // Going through the signed int fills the upper half with the sign: the payload 0xFFFFFFFF
        // of -1 becomes 64 one bits.
        stack[top] = CJVMSlot::Long(static_cast<int64_t>(stack[top].AsInt()));
        MV_NEXT(1);
    form_L2I:
        if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
            goto slow;
        // Keeps the low 32 bits: 4294967297 becomes 1.
        stack[top] = CJVMSlot::Int(static_cast<int32_t>(static_cast<uint32_t>(stack[top].payload)));
        MV_NEXT(1);
    form_D2I : {
        if (top < 0 || stack[top].tag == JVM_TAG_REFERENCE)
            goto slow;
        const double v = stack[top].AsDouble();
        // Written as a negated range so that NaN, which fails every comparison, goes to the
        // handler too. The C++ cast is undefined outside the range; 2147483647.5 is still inside
        // and truncates to 2147483647.
        if (!(v >= -2147483648.0 && v < 2147483648.0))
            goto slow; // NaN and values outside an int: the handler's rule
        stack[top] = CJVMSlot::Int(static_cast<int32_t>(v));
        MV_NEXT(1);
    }
    form_DCMPL:
    form_DCMPG : {
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
            goto slow;
        const double x = stack[top - 1].AsDouble(), y = stack[top].AsDouble();
        const int32_t nan = ip->m_fast == FAST_DCMPL ? -1 : 1;
        // With a NaN operand all three comparisons are false and the last value is taken. That
        // value, -1 or 1, is the only difference between the two forms.
        stack[--top] = CJVMSlot::Int(x > y ? 1 : x == y ? 0 : x < y ? -1 : nan);
        MV_NEXT(1);
    }
    form_DUP:
        if (top < 0 || top + 1 >= size)
            goto slow;
        // Two slots will name the object, so it needs a second count.
        if (stack[top].tag == JVM_TAG_REFERENCE && stack[top].AsReference())
            jObject::AddRef(stack[top].AsReference());
        stack[top + 1] = stack[top];
        ++top;
        MV_NEXT(1);
    form_POP:
        if (top < 0)
            goto slow;
        if (stack[top].tag == JVM_TAG_REFERENCE && stack[top].AsReference())
            jObject::Release(stack[top].AsReference());
        --top;
        MV_NEXT(1);
        MV_IF(IFEQ, ==)
        MV_IF(IFNE, !=)
        MV_IF(IFLT, <)
        MV_IF(IFGE, >=)
        MV_IF(IFGT, >)
        MV_IF(IFLE, <=)
        MV_IF_ICMP(IF_ICMPEQ, ==)
        MV_IF_ICMP(IF_ICMPNE, !=)
        MV_IF_ICMP(IF_ICMPLT, <)
        MV_IF_ICMP(IF_ICMPGE, >=)
        MV_IF_ICMP(IF_ICMPGT, >)
        MV_IF_ICMP(IF_ICMPLE, <=)
    form_GOTO:
        // Counts as a taken branch, so even a loop of nothing but this instruction meets the stop
        // flag and the deadline.
        MV_BRANCH_TO(ip->m_arg);
    form_ARRAY_LOAD : {
        if (top < 1 || stack[top].tag == JVM_TAG_REFERENCE)
            goto slow;
        jArray* a = ArrayOfKind(stack[top - 1], ip->m_sub);
        const int32_t index = stack[top].AsInt();
        if (!a || !InBounds(a, index))
            goto slow;
        // The element lands in the slot that held the array. It is copied out before the release,
        // which may free the array and its data.
        stack[--top] = LoadElement(a, ip->m_sub, index);
        // The count the stack held of the array.
        jObject::Release(a);
        MV_NEXT(1);
    }
    form_ARRAY_STORE : {
        // The stack holds array, index and value, with the value on top. All checks come before
        // the store, so a failing one leaves the three in place for the handler.
        if (top < 2 || stack[top].tag == JVM_TAG_REFERENCE || stack[top - 1].tag == JVM_TAG_REFERENCE)
            goto slow;
        jArray* a = ArrayOfKind(stack[top - 2], ip->m_sub);
        const int32_t index = stack[top - 1].AsInt();
        if (!a || !InBounds(a, index))
            goto slow;
        StoreElement(a, ip->m_sub, index, stack[top].payload);
        top -= 3;
        jObject::Release(a);
        MV_NEXT(1);
    }
    form_ARRAY_LENGTH : {
        if (top < 0)
            goto slow;
        const CJVMSlot& s = stack[top];
        if (s.tag != JVM_TAG_REFERENCE || !s.AsReference() || !s.AsReference()->m_isArray)
            goto slow;
        // The pointer is taken out first because s refers to the very slot that the length
        // overwrites.
        jArray* a = static_cast<jArray*>(s.AsReference());
        stack[top] = CJVMSlot::Int(a->m_length);
        jObject::Release(a);
        MV_NEXT(1);
    }
    // The fused forms borrow the local's count of the array for the one step, and hold to what
    // the instructions they stand for would each check.
    form_LOCAL_LENGTH : {
        if (top + 1 >= size || locals[ip->m_arg].tag != JVM_TAG_REFERENCE)
            goto slow;
        jObject* o = locals[ip->m_arg].AsReference();
        if (!o || !o->m_isArray)
            goto slow;
        stack[++top] = CJVMSlot::Int(static_cast<jArray*>(o)->m_length);
        // Skips the load and the length instruction together. If a check failed instead, the
        // handler runs only the instruction at ip and the following ones run on their own.
        MV_NEXT(2);
    }
    form_LOCAL_ELEMENT_LOAD : {
        const CJVMSlot& y = locals[ip->m_arg2];
        // Asks for two free slots though only one is filled, because the separate instructions
        // would have had array and index on the stack together. With size 4, top 1 passes and top
        // 2 does not.
        if (top + 2 >= size || y.tag == JVM_TAG_UNINITIALIZED)
            goto slow;
        const jArray* a = ArrayOfKind(locals[ip->m_arg], ip->m_sub);
        const int32_t index = y.AsInt();
        if (!a || !InBounds(a, index))
            goto slow;
        stack[++top] = LoadElement(a, ip->m_sub, index);
        MV_NEXT(3);
    }
    form_LOCAL_ELEMENT_STORE : {
        const CJVMSlot& y = locals[ip->m_arg2];
        if (top + 3 >= size || y.tag == JVM_TAG_UNINITIALIZED)
            goto slow;
        // The value comes from the local numbered m_arg3, or from the instruction's constant when
        // m_arg3 is negative.
        uint64_t value = ip->m_constant;
        if (ip->m_arg3 >= 0) {
            if (locals[ip->m_arg3].tag == JVM_TAG_UNINITIALIZED)
                goto slow;
            value = locals[ip->m_arg3].payload;
        }
        jArray* a = ArrayOfKind(locals[ip->m_arg], ip->m_sub);
        const int32_t index = y.AsInt();
        if (!a || !InBounds(a, index))
            goto slow;
        StoreElement(a, ip->m_sub, index, value);
        // The stack top is unchanged, as the four instructions together push three values and pop
        // them again.
        MV_NEXT(4);
    }
// Compares local m_arg2 with a second local or a constant, without touching the stack. Here m_arg
// is the branch target, unlike in the fused array forms, where it is the array's local. An untaken
// branch skips the two pushes and the compare.
#define MV_LOCAL_ICMP(NAME, CMP)                                                                             \
    form_##NAME : {                                                                                          \
        const CJVMSlot& x = locals[ip->m_arg2];                                                              \
        if (top + 2 >= size || x.tag == JVM_TAG_UNINITIALIZED)                                               \
            goto slow;                                                                                       \
        uint64_t y = ip->m_constant;                                                                         \
        if (ip->m_arg3 >= 0) {                                                                               \
            if (locals[ip->m_arg3].tag == JVM_TAG_UNINITIALIZED)                                             \
                goto slow;                                                                                   \
            y = locals[ip->m_arg3].payload;                                                                  \
        }                                                                                                    \
        if (!(x.AsInt() CMP static_cast<int32_t>(static_cast<uint32_t>(y))))                                 \
            MV_NEXT(3);                                                                                      \
        MV_BRANCH_TO(ip->m_arg);                                                                             \
    }
        MV_LOCAL_ICMP(LOCAL_IF_ICMPEQ, ==)
        MV_LOCAL_ICMP(LOCAL_IF_ICMPNE, !=)
        MV_LOCAL_ICMP(LOCAL_IF_ICMPLT, <)
        MV_LOCAL_ICMP(LOCAL_IF_ICMPGE, >=)
        MV_LOCAL_ICMP(LOCAL_IF_ICMPGT, >)
        MV_LOCAL_ICMP(LOCAL_IF_ICMPLE, <=)
#undef MV_LOCAL_ICMP
#undef MV_DISPATCH
#undef MV_NEXT
#undef MV_BRANCH_TO
#undef MV_INT_BINARY
#undef MV_LONG_BINARY
#undef MV_DOUBLE_BINARY
#undef MV_IF
#undef MV_IF_ICMP

    form_NONE:
    // Each form makes its checks before its first change, so the stack and locals here are still
    // those from before the instruction, and the handler can start it afresh.
    slow:
        // The instruction at ip runs through its handler.
        f->m_top = top;
        // The index is not advanced: the top of the loop runs this same instruction and steps past
        // it afterwards.
        m_index = static_cast<int32_t>(ip - code);
    }
    return result;
}
