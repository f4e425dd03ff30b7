// The interpreter's instruction handlers, indexed by opcode, and the System class's one
// static field, which the field instructions reach.
#pragma once

#include "script/vm/jvm_slot.h"

class CJVMRunTime;
class CJVMByteCode;

// 0 continue, 1 end the run normally, or a negative code that ends it.
using InstructionHandler = int (*)(CJVMRunTime* run, const CJVMByteCode& instruction);

// 256 entries; opcodes without an effect refuse with -23 and leave the stack alone.
const InstructionHandler* InstructionHandlers();

struct jSystem {
    // 0 for "FailOnFailingReference", else -1.
    static int FindStaticField(const char* name);
    static int GetStaticField(CJVMRunTime* run, int index);
    // Takes over the value's count.
    static int SetStaticField(CJVMRunTime* run, int index, const CJVMSlot& value);
};
