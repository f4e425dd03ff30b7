// The run loop's direct forms of the common instructions, chosen once when a class is prepared.
// A direct form carries what its checks need that the loader can settle (a local inside the
// frame, a branch target inside the method, the next instruction inside the method); the run
// loop checks the rest (stack room and depth, tags, null, array kind and bounds) and hands the
// instruction to its handler whenever one of them fails, so every failure keeps its code.
#pragma once

#include <cstdint>

struct CJavaMethod;

enum FastOp : uint8_t {
    FAST_NONE = 0, // through the handler table
    FAST_PUSH,     // m_constant with tag m_sub
    FAST_LOAD,     // local m_arg with tag m_sub (not a reference)
    FAST_ALOAD,    // reference local m_arg
    FAST_STORE,    // into local m_arg with tag m_sub (not a reference)
    FAST_ASTORE,
    FAST_IINC, // local m_arg += m_arg2
    FAST_IADD,
    FAST_ISUB,
    FAST_IMUL,
    FAST_IDIV,
    FAST_IREM,
    FAST_IAND,
    FAST_IOR,
    FAST_IXOR,
    FAST_ISHL,
    FAST_ISHR,
    FAST_IUSHR,
    FAST_INEG,
    FAST_LADD,
    FAST_LSUB,
    FAST_LMUL,
    FAST_DADD,
    FAST_DSUB,
    FAST_DMUL,
    FAST_DDIV,
    FAST_DNEG,
    FAST_I2D,
    FAST_D2I,
    FAST_I2L,
    FAST_L2I,
    FAST_DCMPL,
    FAST_DCMPG,
    FAST_DUP,
    FAST_POP,
    FAST_IF,      // compare with 0 by m_sub (a Cond), branch to m_arg
    FAST_IF_ICMP, // compare two ints by m_sub, branch to m_arg
    FAST_GOTO,
    FAST_ARRAY_LOAD,  // element kind m_sub
    FAST_ARRAY_STORE, // element kind m_sub
    FAST_ARRAY_LENGTH,
    // aload x; iload y; <t>aload: pushes x[y] (x m_arg, y m_arg2, kind m_sub); three instructions
    FAST_LOCAL_ELEMENT_LOAD,
    // aload x; iload y; iload z or a constant push; <t>astore: x[y] = value (z m_arg3, or
    // m_constant when m_arg3 is -1); four instructions
    FAST_LOCAL_ELEMENT_STORE,
    // aload x; arraylength; two instructions
    FAST_LOCAL_LENGTH,
};

// The comparisons of the conditional branches, in opcode order.
enum FastCond : uint8_t { FAST_EQ, FAST_NE, FAST_LT, FAST_GE, FAST_GT, FAST_LE };

// Fills every instruction's direct form (after the loader resolved them).
void PrepareFastPaths(CJavaMethod& method);
