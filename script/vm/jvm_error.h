// Result codes of the script machine, as handlers, natives and runs return them.
#pragma once

enum : int {
    JVM_END = 1, // the entry method returned, or a stop was asked for
    JVM_OK = 0,
    JVM_ERR_REJECTED = -1, // class file refused; no frame to pop; null object counted
    JVM_ERR_SUBTAG = -2,   // program transfer with an unknown sub-tag
    JVM_ERR_TIMEOUT = -14, // the run's deadline has passed
    JVM_ERR_BACKGROUND_ONLY = -15,
    JVM_ERR_EMPTY = -16, // uninitialised local or empty operand
    JVM_ERR_DIVIDE_BY_ZERO = -20,
    JVM_ERR_NULL = -21,
    JVM_ERR_INDEX = -22, // index outside an array, the operand stack, the locals or the pool
    JVM_ERR_TYPE = -23,  // wrong tag, unsupported opcode, no allocator, initialised twice
    JVM_ERR_NEGATIVE_SIZE = -24,
    JVM_ERR_NO_MEMORY = -25,
    JVM_ERR_CONSTANT = -27,  // constant-pool entry of the wrong kind, or unresolved
    JVM_ERR_TOO_SHORT = -28, // an array argument shorter than the native needs
    JVM_ERR_MISSING = -29,   // method, field or entry method missing; operation not offered
    JVM_ERR_READ_ONLY = -30,
};
