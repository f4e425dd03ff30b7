// The native-method registry: every class, field and method that scripts reach in the
// system, keyed by class descriptor, member name and signature. Newest entries come first.
#pragma once

#include <cstdint>

class CJVMRunTime;

using NativeHandler = int (*)(CJVMRunTime* run);
// A field name to the index the class's objects understand; -1 for a name it does not know.
using FieldIndexResolver = int (*)(const char* fieldName);

enum NativeKind : uint8_t {
    NATIVE_KIND_CLASS = 0,
    NATIVE_KIND_FIELD = 1,
    NATIVE_KIND_METHOD = 2,
};

struct CNativeMethod {
    CNativeMethod* next = nullptr;
    NativeHandler handler = nullptr;
    FieldIndexResolver resolver = nullptr;
    const char* classDescriptor = nullptr;
    const char* memberName = nullptr;
    const char* signature = nullptr;
    uint8_t flags = 0;
    uint8_t kind = 0;
    uint32_t key = 0;
};

// Links a new entry at the head; an entry without signature is built but not linked.
// The strings must outlive the program (literals). The entry, or null.
CNativeMethod* RegisterNativeMethod(NativeHandler handler, const char* classDescriptor,
                                    const char* memberName, const char* signature, uint8_t flags,
                                    uint8_t kind, FieldIndexResolver resolver);
const CNativeMethod* FindNativeMethod(const char* classDescriptor, const char* memberName,
                                      const char* signature);
const CNativeMethod* FindNativeField(const char* classDescriptor, const char* fieldName,
                                     const char* fieldType);
// Newest first.
const CNativeMethod* FirstNativeMethod();

// CRC-32 (reflected 0xEDB88320) from 0 without final inversion.
uint32_t HashMethodKey(const char* text);
uint32_t HashMethodKey(const char* classDescriptor, const char* memberName, const char* signature);
// Parameter slots of a method signature; 64-bit values count one.
int CountSignatureArguments(const char* signature);
