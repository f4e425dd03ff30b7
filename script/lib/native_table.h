// The script class library's registry table, walked once at start-up by the composition.
#pragma once

#include "script/vm/native_registry.h"

struct NativeTableRow {
    NativeHandler handler;
    const char* classDescriptor;
    const char* memberName;
    const char* signature;
    uint8_t flags;
    uint8_t kind;
    FieldIndexResolver resolver;
};

// Every row, built or not, in registration order.
const NativeTableRow* NativeTable(int* count);
bool IsNativeRowRegistered(const NativeTableRow& row);
// Registers every built row once; later calls do nothing.
void RegisterScriptNatives();
