/*
 * Native methods of a script object that reads class attributes from a background script's
 * program, found by script name. Each pops its operands from the frame, works on the object and
 * releases what it popped. The three value getters share GetValue, which may store new names in
 * the object before Lookup finds the slot and reads the attribute. A failed lookup is no run
 * error: the script gets an empty text and can ask the object for the error code. The two
 * initialisers bind the object to a slot number, which later lookups check.
 */
#include "script/lib/attribute_natives.h"

#include "script/background/background_script.h"
#include "script/lib/native_pop.h"
#include "script/vm/jvm_runtime.h"

#include <string>

namespace {

constexpr const char* kAttribute = "LZOR/Attribute;";

// Returns from the enclosing function before anything is popped. It needs a parameter named run,
// and the frame f used afterwards comes from NATIVE_FRAME.
#define BACKGROUND_ONLY                                                                                      \
    if (!run || !run->m_background)                                                                          \
        return JVM_ERR_BACKGROUND_ONLY;                                                                      \
    NATIVE_FRAME

// Lookup codes.
enum : int32_t { kFound = 0, kNoAttribute = -1, kNoScript = -2, kNoNumber = -3, kOtherNumber = -4 };

// The lookup; rebind takes the found script's number instead of checking it. The text found, or empty.
std::string Lookup(jAttribute* self, bool rebind) {
    // The slot found carries a reference, so every path below has to release it.
    CBackgroundScript* slot = FindBackgroundScriptByName(self->m_scriptName);
    if (!slot) {
        self->m_errorCode = kNoScript;
        return {};
    }
    std::string text;
    if (rebind) {
        // The number guards against a name that has moved to another slot. An object bound to
        // number 3 whose name now belongs to slot 5 gets -4 and an empty text, while rebind simply
        // takes 5; a negative number gives -3.
        self->m_scriptNumber = slot->GetNumber();
    } else if (self->m_scriptNumber < 0 || self->m_scriptNumber != slot->GetNumber()) {
        self->m_errorCode = self->m_scriptNumber < 0 ? kNoNumber : kOtherNumber;
        slot->Release();
        return {};
    }
    // Bytes 'A', 0, 'B' come out as "AB".
    std::string bytes;
    if (slot->FindProgramAttribute(self->m_attributeName, &bytes)) {
        // One character per byte; a zero byte is skipped.
        for (char c : bytes)
            if (c != '\0')
                text += c;
        self->m_errorCode = kFound;
    } else {
        self->m_errorCode = kNoAttribute;
    }
    slot->Release();
    return text;
}

// Pops the given number of String arguments (in signature order), then `this`.
int PopStringsAndSelf(CJVMFrame* f, jString** strings, int n, jAttribute** self) {
    // The last argument is on top of the stack, hence the downward loop. A failed pop does not end
    // it, so the remaining operands and the object are still popped, and the first failure is the
    // code returned.
    int popped = 0;
    for (int i = n - 1; i >= 0; --i)
        if (int rc = PopStringArg(f, &strings[i]); rc != 0 && popped == 0)
            popped = rc;
    const int rc = PopObjectOf(f, kAttribute, self);
    if (rc != 0 || popped != 0) {
        // On failure nothing is left for the caller to release. The strings must come in as null,
        // since one whose pop failed may never have been set.
        for (int i = 0; i < n; ++i) {
            jObject::Release(strings[i]);
            strings[i] = nullptr;
        }
        jObject::Release(*self);
        *self = nullptr;
        return popped != 0 ? popped : rc;
    }
    return 0;
}

// With 0 arguments the stored names are used, with 1 the attribute name is replaced, with 2 both
// names are and the object is rebound. New names stay in the object for later calls.
int GetValue(CJVMRunTime* run, int arguments) {
    BACKGROUND_ONLY
    jString* names[2] = {};
    jAttribute* self = nullptr;
    if (int rc = PopStringsAndSelf(f, names, arguments, &self); rc != 0)
        return rc;
    if (arguments >= 1)
        self->m_attributeName = names[0]->m_text;
    if (arguments == 2)
        self->m_scriptName = names[1]->m_text;
    const std::string text = Lookup(self, arguments == 2);
    for (jString* s : names)
        jObject::Release(s);
    jObject::Release(self);
    return PushNewString(f, text.data(), static_cast<int>(text.size()));
}

} // namespace

// Only makes the object; its names and slot number are set by one of the initialisers.
int NativeAttributeNew(CJVMRunTime* run) {
    BACKGROUND_ONLY
    auto* a = new (std::nothrow) jAttribute();
    if (!a)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(a);
}

// Binds the object to the script that is running. The checks come after the pops, so every failure
// still passes the common releases at the end.
int NativeAttributeInitOwn(CJVMRunTime* run) {
    NATIVE_FRAME
    jString* name = nullptr;
    jAttribute* self = nullptr;
    if (int rc = PopStringsAndSelf(f, &name, 1, &self); rc != 0)
        return rc;
    int rc = self->MarkInitialized();
    if (rc == 0) {
        if (!run->m_background || run->m_scriptNumber < 0) {
            rc = JVM_ERR_EMPTY;
        } else if (CBackgroundScript* slot = FindBackgroundScriptById(run->m_scriptNumber)) {
            // The number comes from the run and the name from the slot, so the two belong together
            // for the check in Lookup.
            self->m_scriptNumber = run->m_scriptNumber;
            self->m_scriptName = slot->GetName();
            self->m_attributeName = name->m_text;
            slot->Release();
        } else {
            rc = JVM_ERR_NULL;
        }
    }
    jObject::Release(name);
    jObject::Release(self);
    return rc;
}

// An unknown script does not fail the call: both names are kept, the error code is set and the
// number stays as it was. A later GetValue with two names can still bind the object.
int NativeAttributeInitNamed(CJVMRunTime* run) {
    NATIVE_FRAME
    jString* names[2] = {};
    jAttribute* self = nullptr;
    if (int rc = PopStringsAndSelf(f, names, 2, &self); rc != 0)
        return rc;
    int rc = self->MarkInitialized();
    if (rc == 0) {
        self->m_attributeName = names[0]->m_text;
        self->m_scriptName = names[1]->m_text;
        if (CBackgroundScript* slot = FindBackgroundScriptByName(self->m_scriptName)) {
            self->m_scriptNumber = slot->GetNumber();
            slot->Release();
        } else {
            self->m_errorCode = kNoScript;
        }
    }
    for (jString* s : names)
        jObject::Release(s);
    jObject::Release(self);
    return rc;
}

int NativeAttributeGetValue(CJVMRunTime* run) {
    return GetValue(run, 0);
}
int NativeAttributeGetValueName(CJVMRunTime* run) {
    return GetValue(run, 1);
}
int NativeAttributeGetValueNamed(CJVMRunTime* run) {
    return GetValue(run, 2);
}

int NativeAttributeGetName(CJVMRunTime* run) {
    BACKGROUND_ONLY
    jAttribute* self = nullptr;
    if (int rc = PopObjectOf(f, kAttribute, &self); rc != 0)
        return rc;
    // Copied first, because releasing the object may destroy it and its name.
    const CZORString name = self->m_attributeName;
    jObject::Release(self);
    return PushNewString(f, name, name.GetLength());
}

int NativeAttributeGetScriptName(CJVMRunTime* run) {
    BACKGROUND_ONLY
    jAttribute* self = nullptr;
    if (int rc = PopObjectOf(f, kAttribute, &self); rc != 0)
        return rc;
    const CZORString name = self->m_scriptName;
    jObject::Release(self);
    return PushNewString(f, name, name.GetLength());
}

int NativeAttributeGetErrorCode(CJVMRunTime* run) {
    BACKGROUND_ONLY
    jAttribute* self = nullptr;
    if (int rc = PopObjectOf(f, kAttribute, &self); rc != 0)
        return rc;
    // Reading the code does not clear it; the next lookup overwrites it.
    const int32_t code = self->m_errorCode;
    jObject::Release(self);
    return f->PushInt(code);
}
