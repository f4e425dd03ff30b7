// "LZOR/Attribute;": a background script reads a named class attribute of its own class or of
// another background script's class as a String.
#pragma once

#include "foundation/base/zor_string.h"
#include "script/vm/jvm_object.h"

#include <cstdint>

class CJVMRunTime;

class jAttribute : public jObject {
public:
    jAttribute() : jObject("LZOR/Attribute;") {}
    CZORString m_scriptName;
    CZORString m_attributeName;
    int32_t m_scriptNumber = -1;
    int32_t m_errorCode = 0;
};

int NativeAttributeNew(CJVMRunTime* run);
int NativeAttributeInitOwn(CJVMRunTime* run);
int NativeAttributeInitNamed(CJVMRunTime* run);
int NativeAttributeGetValue(CJVMRunTime* run);
int NativeAttributeGetValueName(CJVMRunTime* run);
int NativeAttributeGetValueNamed(CJVMRunTime* run);
int NativeAttributeGetName(CJVMRunTime* run);
int NativeAttributeGetScriptName(CJVMRunTime* run);
int NativeAttributeGetErrorCode(CJVMRunTime* run);
