/*
 * Gives the instructions of one method direct forms that the run loop can carry out without a
 * handler call. PrepareFastPaths clears the direct-form fields, then Choose looks at an
 * instruction and, for loads, at the few that follow it, and writes its decision into m_fast with
 * details in m_sub, m_arg, m_arg2, m_arg3 and m_constant, whose meaning depends on m_fast. Opcodes
 * and operands are left alone, so an instruction swallowed by a fused form still gets its own form
 * and can be a branch target. The loader has to resolve the code first, because constants are read
 * from m_kind and m_value.
 */
#include "script/vm/fast_paths.h"

#include "script/vm/java_class.h"
#include "script/vm/jvm_object.h"

#include <cstring>

namespace {

// The tag a typed load or store of opcode group `g` gives (int, long, float, double).
constexpr uint8_t kGroupTag[4] = {JVM_TAG_INT32, JVM_TAG_INT64, JVM_TAG_FLOAT32, JVM_TAG_FLOAT64};

// Describes a load or store once decoded. The other fields count only when valid is true, which
// needs both a matching opcode and an index inside the frame.
struct Local {
    bool valid = false;
    bool reference = false;
    uint8_t tag = 0;
    int32_t index = 0;
};

// A load of a local (iload .. aload and their short forms) inside the frame.
Local LoadOf(const CJVMByteCode& ins, int32_t localCount) {
    Local l;
    const uint8_t op = ins.m_opcode;
    // The long forms carry the index as an operand; 0x19 is aload, the reference one.
    if (op >= 0x15 && op <= 0x19) {
        l.index = ins.U1();
        l.reference = op == 0x19;
        l.tag = l.reference ? static_cast<uint8_t>(JVM_TAG_REFERENCE) : kGroupTag[op - 0x15];
    } else if (op >= 0x1a && op <= 0x2d) {
        // Short forms come in blocks of four per type. Opcode 0x24 gives 10, so local 10 % 4 = 2
        // and group 10 / 4 = 2, a float.
        l.index = (op - 0x1a) % 4;
        l.reference = op >= 0x2a;
        // References are group 4, past the end of kGroupTag, so they must be picked out before the
        // lookup.
        l.tag = l.reference ? static_cast<uint8_t>(JVM_TAG_REFERENCE) : kGroupTag[(op - 0x1a) / 4];
    } else {
        return l;
    }
    l.valid = l.index < localCount;
    return l;
}

// A store into a local (istore .. astore and their short forms) inside the frame.
Local StoreOf(const CJVMByteCode& ins, int32_t localCount) {
    Local l;
    const uint8_t op = ins.m_opcode;
    // Same decoding as LoadOf with the store opcodes: 0x4c is at or above 0x4b, so a reference,
    // and 0x4c - 0x3b = 17 gives local 17 % 4 = 1.
    if (op >= 0x36 && op <= 0x3a) {
        l.index = ins.U1();
        l.reference = op == 0x3a;
        l.tag = l.reference ? static_cast<uint8_t>(JVM_TAG_REFERENCE) : kGroupTag[op - 0x36];
    } else if (op >= 0x3b && op <= 0x4e) {
        l.index = (op - 0x3b) % 4;
        l.reference = op >= 0x4b;
        l.tag = l.reference ? static_cast<uint8_t>(JVM_TAG_REFERENCE) : kGroupTag[(op - 0x3b) / 4];
    } else {
        return l;
    }
    l.valid = l.index < localCount;
    return l;
}

// A push of an int constant.
bool IntConstant(const CJVMByteCode& ins, int32_t* value) {
    const uint8_t op = ins.m_opcode;
    // Covers iconst_m1 to iconst_5: 0x02 gives -1 and 0x08 gives 5. On a false return the value is
    // left unwritten.
    if (op >= 0x02 && op <= 0x08)
        *value = op - 0x03;
    else if (op == 0x10)
        *value = ins.S1();
    else if (op == 0x11)
        *value = ins.S2();
    else
        return false;
    return true;
}

// Going through uint32_t keeps the upper half zero: -1 becomes 0x00000000FFFFFFFF, not 64 set
// bits.
uint64_t IntBits(int32_t v) {
    return static_cast<uint64_t>(static_cast<uint32_t>(v));
}

// Copies the bit pattern instead of converting the number, so 1.0f becomes 0x3F800000 with a zero
// upper half.
uint64_t FloatBits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return bits;
}

uint64_t DoubleBits(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return bits;
}

// The element kind an array load or store of opcode group `g` (iaload .. saload order) handles
// directly; reference arrays (group 4) always go through the handler, as their counts move.
constexpr int32_t kElementKind[8] = {JARRAY_INT, JARRAY_LONG, JARRAY_FLOAT, JARRAY_DOUBLE,
                                     0,          JARRAY_BYTE, JARRAY_CHAR,  JARRAY_SHORT};

// Zero means no direct form, both for other opcodes and for aaload, where 0x32 - 0x2e = 4 hits the
// zero entry.
int32_t ArrayLoadKind(uint8_t op) {
    return op >= 0x2e && op <= 0x35 ? kElementKind[op - 0x2e] : 0;
}
int32_t ArrayStoreKind(uint8_t op) {
    return op >= 0x4f && op <= 0x56 ? kElementKind[op - 0x4f] : 0;
}

// Returns true so that Choose can end with this call.
bool SetPush(CJVMByteCode& ins, uint64_t bits, uint8_t tag) {
    ins.m_fast = FAST_PUSH;
    ins.m_constant = bits;
    ins.m_sub = tag;
    return true;
}

// The fused forms starting at a reference load of local x; `end` is the method's length.
bool ChooseFused(std::vector<CJVMByteCode>& code, int32_t p, int32_t localCount, int32_t x) {
    const int32_t end = static_cast<int32_t>(code.size());
    CJVMByteCode& ins = code[static_cast<size_t>(p)];
    // Set before a form is certain. If none fits, Choose writes the same index again for
    // FAST_ALOAD.
    ins.m_arg = x;
    // Two instructions are fused, and p + 2 must exist because the run loop goes on there. With 10
    // instructions, p can be 7 at most.
    if (p + 2 < end && code[static_cast<size_t>(p + 1)].m_opcode == 0xbe) {
        ins.m_fast = FAST_LOCAL_LENGTH;
        return true;
    }
    if (p + 3 >= end)
        return false;
    const Local index = LoadOf(code[static_cast<size_t>(p + 1)], localCount);
    if (!index.valid || index.reference)
        return false;
    ins.m_arg2 = index.index;
    // For x[y] the array local is in m_arg and the index local in m_arg2; the element kind
    // replaces the tag in m_sub.
    if (const int32_t kind = ArrayLoadKind(code[static_cast<size_t>(p + 2)].m_opcode); kind != 0) {
        ins.m_fast = FAST_LOCAL_ELEMENT_LOAD;
        ins.m_sub = static_cast<uint8_t>(kind);
        return true;
    }
    // The store form is one instruction longer than the load form, so it needs one more
    // instruction behind it.
    if (p + 4 >= end)
        return false;
    const int32_t kind = ArrayStoreKind(code[static_cast<size_t>(p + 3)].m_opcode);
    if (kind == 0)
        return false;
    const CJVMByteCode& value = code[static_cast<size_t>(p + 2)];
    int32_t constant = 0;
    if (IntConstant(value, &constant)) {
        // No local has index -1, so it marks the value as coming from m_constant.
        ins.m_arg3 = -1;
        ins.m_constant = IntBits(constant);
    } else if (const Local v = LoadOf(value, localCount); v.valid && !v.reference) {
        ins.m_arg3 = v.index;
    } else {
        return false;
    }
    ins.m_fast = FAST_LOCAL_ELEMENT_STORE;
    ins.m_sub = static_cast<uint8_t>(kind);
    return true;
}

// The fused comparison of a local with a local or a constant at a (non-reference) load of x.
bool ChooseCompare(std::vector<CJVMByteCode>& code, int32_t p, int32_t localCount, int32_t x) {
    const int32_t end = static_cast<int32_t>(code.size());
    // Nothing is written to the instruction before a form is certain, so a false return lets
    // Choose set up a plain load.
    if (p + 3 >= end)
        return false;
    CJVMByteCode& ins = code[static_cast<size_t>(p)];
    const CJVMByteCode& second = code[static_cast<size_t>(p + 1)];
    const CJVMByteCode& branch = code[static_cast<size_t>(p + 2)];
    if (branch.m_opcode < 0x9f || branch.m_opcode > 0xa4)
        return false;
    // The operand is an absolute instruction index, not an offset from the branch.
    const int32_t target = branch.S2();
    if (target < 0 || target >= end)
        return false;
    int32_t constant = 0;
    if (IntConstant(second, &constant)) {
        ins.m_arg3 = -1;
        ins.m_constant = IntBits(constant);
    } else if (const Local y = LoadOf(second, localCount); y.valid && !y.reference) {
        ins.m_arg3 = y.index;
    } else {
        return false;
    }
    // Relies on the enum listing the six conditions in opcode order: 0xa1 - 0x9f = 2 selects
    // FAST_LOCAL_IF_ICMPLT.
    ins.m_fast = static_cast<FastOp>(FAST_LOCAL_IF_ICMPEQ + (branch.m_opcode - 0x9f));
    // Here m_arg is the branch target and x moves to m_arg2, unlike the element forms, which keep
    // x in m_arg.
    ins.m_arg = target;
    ins.m_arg2 = x;
    return true;
}

// On false m_fast stays FAST_NONE, so the instruction runs through its handler.
bool SetBranch(CJVMByteCode& ins, FastOp fast, int32_t target, int32_t end) {
    if (target < 0 || target >= end)
        return false; // the handler reports it when the branch is taken
    ins.m_fast = fast;
    ins.m_arg = target;
    return true;
}

// Picks the form for the instruction at p; false leaves FAST_NONE in place. Sequences are tried
// before the plain load, so the longer form wins where both fit.
bool Choose(std::vector<CJVMByteCode>& code, int32_t p, int32_t localCount) {
    CJVMByteCode& ins = code[static_cast<size_t>(p)];
    const int32_t end = static_cast<int32_t>(code.size());
    const uint8_t op = ins.m_opcode;
    int32_t constant = 0;
    if (IntConstant(ins, &constant))
        return SetPush(ins, IntBits(constant), JVM_TAG_INT32);
    if (const Local l = LoadOf(ins, localCount); l.valid) {
        if (l.reference) {
            if (ChooseFused(code, p, localCount, l.index))
                return true;
            ins.m_fast = FAST_ALOAD;
            ins.m_arg = l.index;
        } else if (!ChooseCompare(code, p, localCount, l.index)) {
            ins.m_fast = FAST_LOAD;
            ins.m_sub = l.tag;
            ins.m_arg = l.index;
        }
        return true;
    }
    if (const Local l = StoreOf(ins, localCount); l.valid) {
        ins.m_fast = l.reference ? FAST_ASTORE : FAST_STORE;
        ins.m_sub = l.tag;
        ins.m_arg = l.index;
        return true;
    }
    if (const int32_t kind = ArrayLoadKind(op); kind != 0) {
        ins.m_fast = FAST_ARRAY_LOAD;
        ins.m_sub = static_cast<uint8_t>(kind);
        return true;
    }
    if (const int32_t kind = ArrayStoreKind(op); kind != 0) {
        ins.m_fast = FAST_ARRAY_STORE;
        ins.m_sub = static_cast<uint8_t>(kind);
        return true;
    }
    // The offset from 0x99 picks the condition in enum order: 0x9d - 0x99 = 4 gives FAST_IFGT.
    if (op >= 0x99 && op <= 0x9e)
        return SetBranch(ins, static_cast<FastOp>(FAST_IFEQ + (op - 0x99)), ins.S2(), end);
    if (op >= 0x9f && op <= 0xa4)
        return SetBranch(ins, static_cast<FastOp>(FAST_IF_ICMPEQ + (op - 0x9f)), ins.S2(), end);
    switch (op) {
    case 0x09:
    case 0x0a:
        return SetPush(ins, static_cast<uint64_t>(op - 0x09), JVM_TAG_INT64);
    case 0x0b:
    case 0x0c:
    case 0x0d:
        return SetPush(ins, FloatBits(static_cast<float>(op - 0x0b)), JVM_TAG_FLOAT32);
    case 0x0e:
    case 0x0f:
        return SetPush(ins, DoubleBits(static_cast<double>(op - 0x0e)), JVM_TAG_FLOAT64);
    case 0x12:
    case 0x13:
    case 0x14:
        // The constants the loader resolved; text makes a new object each time.
        switch (ins.m_kind) {
        case RESOLVED_INT:
            // Narrowing to 32 bits first clears the upper half, giving the same slot contents as
            // the Ldc handler.
            return SetPush(ins, static_cast<uint32_t>(ins.m_value), JVM_TAG_INT32);
        case RESOLVED_FLOAT:
            return SetPush(ins, static_cast<uint32_t>(ins.m_value), JVM_TAG_FLOAT32);
        case RESOLVED_LONG:
            return SetPush(ins, static_cast<uint64_t>(ins.m_value), JVM_TAG_INT64);
        case RESOLVED_DOUBLE:
            return SetPush(ins, static_cast<uint64_t>(ins.m_value), JVM_TAG_FLOAT64);
        default:
            return false;
        }
    case 0x84:
        if (ins.m_operands[0] >= localCount)
            return false;
        ins.m_fast = FAST_IINC;
        ins.m_arg = ins.m_operands[0];
        // The increment is a signed byte: 0xFF adds -1.
        ins.m_arg2 = static_cast<int8_t>(ins.m_operands[1]);
        return true;
    case 0xa7:
        return SetBranch(ins, FAST_GOTO, ins.S2(), end);
    case 0xc8:
        // goto_w differs from goto only in operand width; once the target is in m_arg, one form
        // serves both.
        return SetBranch(ins, FAST_GOTO, ins.S4(), end);
    default:
        break;
    }
    // These operators take everything from the stack, so m_fast alone describes them. Operators
    // not listed, such as ldiv or float arithmetic, keep their handlers.
    FastOp fast = FAST_NONE;
    switch (op) {
    case 0x60:
        fast = FAST_IADD;
        break;
    case 0x64:
        fast = FAST_ISUB;
        break;
    case 0x68:
        fast = FAST_IMUL;
        break;
    case 0x6c:
        fast = FAST_IDIV;
        break;
    case 0x70:
        fast = FAST_IREM;
        break;
    case 0x74:
        fast = FAST_INEG;
        break;
    case 0x78:
        fast = FAST_ISHL;
        break;
    case 0x7a:
        fast = FAST_ISHR;
        break;
    case 0x7c:
        fast = FAST_IUSHR;
        break;
    case 0x7e:
        fast = FAST_IAND;
        break;
    case 0x80:
        fast = FAST_IOR;
        break;
    case 0x82:
        fast = FAST_IXOR;
        break;
    case 0x61:
        fast = FAST_LADD;
        break;
    case 0x65:
        fast = FAST_LSUB;
        break;
    case 0x69:
        fast = FAST_LMUL;
        break;
    case 0x63:
        fast = FAST_DADD;
        break;
    case 0x67:
        fast = FAST_DSUB;
        break;
    case 0x6b:
        fast = FAST_DMUL;
        break;
    case 0x6f:
        fast = FAST_DDIV;
        break;
    case 0x77:
        fast = FAST_DNEG;
        break;
    case 0x85:
        fast = FAST_I2L;
        break;
    case 0x87:
        fast = FAST_I2D;
        break;
    case 0x88:
        fast = FAST_L2I;
        break;
    case 0x8e:
        fast = FAST_D2I;
        break;
    case 0x97:
        fast = FAST_DCMPL;
        break;
    case 0x98:
        fast = FAST_DCMPG;
        break;
    case 0x59:
        fast = FAST_DUP;
        break;
    case 0x57:
        fast = FAST_POP;
        break;
    case 0xbe:
        fast = FAST_ARRAY_LENGTH;
        break;
    default:
        return false;
    }
    ins.m_fast = fast;
    return true;
}

} // namespace

void PrepareFastPaths(CJavaMethod& method) {
    // The reset includes the last instruction, which the loop below skips, so that one ends up as
    // FAST_NONE.
    for (CJVMByteCode& ins : method.code) {
        ins.m_fast = FAST_NONE;
        ins.m_sub = 0;
        ins.m_arg = ins.m_arg2 = ins.m_arg3 = 0;
        ins.m_constant = 0;
    }
    // A direct form goes on to the next instruction, so the last one always runs through its
    // handler: running off the method's end stays the loop's to report.
    const int32_t end = static_cast<int32_t>(method.code.size());
    for (int32_t p = 0; p + 1 < end; ++p)
        Choose(method.code, p, method.localCount);
}
