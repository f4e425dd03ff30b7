// Script natives of the fieldbus and robot exchanges (class "LZOR/System;"): Modbus image,
// QNT blocks, EtherNet/IP data areas, Fanuc and MotoMan register writers. Each pops its
// arguments, pushes its result and answers 0, or a pop's error, which ends the run. Writes
// do nothing and give 0 while the run's outputs are suppressed.
#pragma once

// A forward declaration is enough here, because the prototypes below only pass a pointer to the
// run and never look inside it. Files that merely want the list or the prototypes are therefore
// spared the runtime header and its rebuilds, while a source file that defines one of these
// natives must include the full class before it can use the run.
class CJVMRunTime;

// Single list of the native names, so that prototypes and other tables built from it cannot drift
// apart. X is the name of a one-argument macro, applied to each entry in this order with no
// separator between the results, so that macro must bring its own semicolon or comma. With a macro
// giving {#name, name}, the entry NativeMBReadInt becomes {"NativeMBReadInt", NativeMBReadInt}.
// Every line but the last ends in a backslash with nothing after it. A // comment inside the list
// would swallow the entries after it, because lines are joined before comments are removed.
#define FIELDBUS_NATIVES(X)                                                                                  \
    X(NativeFanucSetup2)                                                                                     \
    X(NativeFanucWriteReg)                                                                                   \
    X(NativeFanucWritePReg)                                                                                  \
    X(NativeFanucSetup3)                                                                                     \
    X(NativeMotoWritePVar)                                                                                   \
    X(NativeMotoWriteByte)                                                                                   \
    X(NativeMotoWriteInt)                                                                                    \
    X(NativeMotoWriteDouble)                                                                                 \
    X(NativeMotoWriteReal)                                                                                   \
    X(NativeQNTSetOutputByte)                                                                                \
    X(NativeQNTGetOutputByte)                                                                                \
    X(NativeQNTSetOutputInteger)                                                                             \
    X(NativeQNTGetOutputInteger)                                                                             \
    X(NativeQNTSetOutputFloat)                                                                               \
    X(NativeQNTGetOutputFloat)                                                                               \
    X(NativeQNTSetOutputString)                                                                              \
    X(NativeQNTGetOutputString)                                                                              \
    X(NativeQNTGetImportByte)                                                                                \
    X(NativeQNTGetImportInteger)                                                                             \
    X(NativeQNTGetImportFloat)                                                                               \
    X(NativeQNTGetImportString)                                                                              \
    X(NativeMBWriteShort)                                                                                    \
    X(NativeMBWriteInt)                                                                                      \
    X(NativeMBWriteLong)                                                                                     \
    X(NativeMBWriteFloat)                                                                                    \
    X(NativeMBWriteDouble)                                                                                   \
    X(NativeMBWriteString)                                                                                   \
    X(NativeMBReadShort)                                                                                     \
    X(NativeMBReadInt)                                                                                       \
    X(NativeMBReadLong)                                                                                      \
    X(NativeMBReadFloat)                                                                                     \
    X(NativeMBReadDouble)                                                                                    \
    X(NativeMBReadString)                                                                                    \
    X(NativeABRegisterWriteSINT)                                                                             \
    X(NativeABRegisterWriteINT)                                                                              \
    X(NativeABRegisterWriteDINT)                                                                             \
    X(NativeABRegisterWriteREAL)                                                                             \
    X(NativeABRegisterWriteString)                                                                           \
    X(NativeABRegisterReadSINT)                                                                              \
    X(NativeABRegisterReadINT)                                                                               \
    X(NativeABRegisterReadDINT)                                                                              \
    X(NativeABRegisterReadREAL)                                                                              \
    X(NativeABRegisterReadString)

// Turns each entry into a prototype; the first becomes int NativeFanucSetup2(CJVMRunTime* run).
// All share this signature, so one function pointer type can hold them. A definition must match it
// and stand in the global namespace: one with other parameters compiles as an overload and leaves
// the listed name undefined, which shows up only at link time and only if something uses it. The
// helper macro is undefined straight after use to keep its name out of including files, while
// FIELDBUS_NATIVES stays defined for further expansions.
#define DECLARE_NATIVE(name) int name(CJVMRunTime* run);
FIELDBUS_NATIVES(DECLARE_NATIVE)
#undef DECLARE_NATIVE
