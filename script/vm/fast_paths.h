// The run loop's direct forms of the common instructions, chosen once when a class is prepared.
// A direct form carries what its checks need that the loader can settle (a local inside the
// frame, a branch target inside the method, the next instruction inside the method); the run
// loop checks the rest (stack room and depth, tags, null, array kind and bounds) and hands the
// instruction to its handler whenever one of them fails, so every failure keeps its code.
#pragma once

#include <cstdint>

struct CJavaMethod;

// The direct forms, in the order of the run loop's table.
#define MV_FAST_OPS(X)                                                                                       \
    X(NONE)  /* through the handler table */                                                                 \
    X(PUSH)  /* m_constant with tag m_sub */                                                                 \
    X(LOAD)  /* local m_arg with tag m_sub (not a reference) */                                              \
    X(ALOAD) /* reference local m_arg */                                                                     \
    X(STORE) /* into local m_arg with tag m_sub (not a reference) */                                         \
    X(ASTORE)                                                                                                \
    X(IINC) /* local m_arg += m_arg2 */                                                                      \
    X(IADD) X(ISUB) X(IMUL) X(IDIV) X(IREM) X(IAND) X(IOR) X(IXOR) X(ISHL) X(ISHR) X(IUSHR) X(INEG)          \
    X(LADD) X(LSUB) X(LMUL) X(DADD) X(DSUB) X(DMUL) X(DDIV) X(DNEG)                                          \
    X(I2D) X(D2I) X(I2L) X(L2I) X(DCMPL) X(DCMPG) X(DUP) X(POP)                                              \
    /* compare with 0, or two ints, and branch to m_arg; in opcode order */                                  \
    X(IFEQ) X(IFNE) X(IFLT) X(IFGE) X(IFGT) X(IFLE)                                                          \
    X(IF_ICMPEQ) X(IF_ICMPNE) X(IF_ICMPLT) X(IF_ICMPGE) X(IF_ICMPGT) X(IF_ICMPLE)                            \
    X(GOTO)                                                                                                  \
    X(ARRAY_LOAD)  /* element kind m_sub */                                                                  \
    X(ARRAY_STORE) /* element kind m_sub */                                                                  \
    X(ARRAY_LENGTH)                                                                                          \
    /* aload x; iload y; <t>aload: pushes x[y] (x m_arg, y m_arg2, kind m_sub); three instructions */        \
    X(LOCAL_ELEMENT_LOAD)                                                                                    \
    /* aload x; iload y; iload z or an int constant; <t>astore: x[y] = value (z m_arg3, or m_constant */     \
    /* when m_arg3 is -1); four instructions */                                                              \
    X(LOCAL_ELEMENT_STORE)                                                                                   \
    /* aload x; arraylength; two instructions */                                                             \
    X(LOCAL_LENGTH)                                                                                          \
    /* load x; load y or an int constant; if_icmp<c>: x <c> y branches to m_arg (x m_arg2, y m_arg3, or */   \
    /* m_constant when m_arg3 is -1); three instructions */                                                  \
    X(LOCAL_IF_ICMPEQ) X(LOCAL_IF_ICMPNE) X(LOCAL_IF_ICMPLT) X(LOCAL_IF_ICMPGE) X(LOCAL_IF_ICMPGT)           \
    X(LOCAL_IF_ICMPLE)

enum FastOp : uint8_t {
#define MV_FAST_ENUM(name) FAST_##name,
    MV_FAST_OPS(MV_FAST_ENUM)
#undef MV_FAST_ENUM
        FAST_OP_COUNT
};

// Fills every instruction's direct form (after the loader resolved them).
void PrepareFastPaths(CJavaMethod& method);
