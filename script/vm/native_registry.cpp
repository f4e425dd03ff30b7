/*
 * Keeps the natives that scripts can reach in one singly linked list and looks them up by three
 * strings: class descriptor, member name and signature. Registration hashes the strings into a key
 * and links the entry at the head, so a later entry with the same strings hides an earlier one of
 * its kind. A method lookup compares keys first and strings only on a match; a field lookup
 * compares strings alone. Linking takes no lock, so it must not overlap a lookup on another
 * thread.
 */
#include "script/vm/native_registry.h"

#include <cstring>
#include <new>

namespace {

CNativeMethod* g_head = nullptr;

// One entry per half byte, which keeps the table at 16 words; each text byte then takes two
// lookups.
constexpr uint32_t kNibbleTable[16] = {
    0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC, 0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C,
    0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C, 0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C,
};

// Starts from the key it is given, so chained calls hash the joined text. "ab" then "c" yields the
// same key as "a" then "bc", which is why an equal key never settles a match without Same.
uint32_t Continue(uint32_t key, const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        uint32_t b = *p;
        uint32_t c = (key >> 4) ^ kNibbleTable[(key ^ b) & 15];
        key = (c >> 4) ^ kNibbleTable[(c ^ (b >> 4)) & 15];
    }
    return key;
}

bool Same(const CNativeMethod* e, const char* cls, const char* name, const char* sig) {
    return std::strcmp(e->classDescriptor, cls) == 0 && std::strcmp(e->memberName, name) == 0 &&
           std::strcmp(e->signature, sig) == 0;
}

} // namespace

uint32_t HashMethodKey(const char* text) {
    return text ? Continue(0, text) : 0;
}

uint32_t HashMethodKey(const char* classDescriptor, const char* memberName, const char* signature) {
    return Continue(Continue(Continue(0, classDescriptor), memberName), signature);
}

// For "(I[JLjava/lang/String;D)V" the count is 4: I, the array of J, the String and D. The scan
// stops at the closing parenthesis, so the return type adds nothing.
int CountSignatureArguments(const char* signature) {
    if (!signature)
        return 0;
    const char* p = std::strchr(signature, '(');
    p = p ? p + 1 : signature;
    int count = 0;
    bool inReference = false;
    for (; *p && *p != ')'; ++p) {
        if (inReference) {
            if (*p == ';')
                inReference = false;
        } else if (*p == '[') {
            // The element type that follows counts for the whole array, so "[[I" is one argument.
            continue;
        } else if (*p == 'L') {
            ++count;
            inReference = true;
        } else {
            ++count;
        }
    }
    return count;
}

CNativeMethod* RegisterNativeMethod(NativeHandler handler, const char* classDescriptor,
                                    const char* memberName, const char* signature, uint8_t flags,
                                    uint8_t kind, FieldIndexResolver resolver) {
    if (!classDescriptor || !memberName)
        return nullptr;
    CNativeMethod* entry = new (std::nothrow) CNativeMethod;
    if (!entry)
        return nullptr;
    entry->handler = handler;
    entry->resolver = resolver;
    entry->classDescriptor = classDescriptor;
    entry->memberName = memberName;
    entry->signature = signature;
    entry->flags = flags;
    entry->kind = kind;
    if (!signature) {
        // Built but never linked: nothing can find it, so it is not kept.
        delete entry;
        return nullptr;
    }
    // Hashing reads all three strings, so it has to wait until the signature is known to be
    // present.
    entry->key = HashMethodKey(classDescriptor, memberName, signature);
    entry->next = g_head;
    g_head = entry;
    return entry;
}

const CNativeMethod* FindNativeMethod(const char* cls, const char* name, const char* sig) {
    if (!cls || !name || !sig)
        return nullptr;
    uint32_t key = HashMethodKey(cls, name, sig);
    for (const CNativeMethod* e = g_head; e; e = e->next)
        if (e->kind == NATIVE_KIND_METHOD && e->key == key && Same(e, cls, name, sig))
            return e;
    return nullptr;
}

const CNativeMethod* FindNativeField(const char* cls, const char* name, const char* type) {
    if (!cls || !name || !type)
        return nullptr;
    for (const CNativeMethod* e = g_head; e; e = e->next)
        if (e->kind == NATIVE_KIND_FIELD && Same(e, cls, name, type))
            return e;
    return nullptr;
}

const CNativeMethod* FirstNativeMethod() {
    return g_head;
}
