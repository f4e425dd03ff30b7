// "LZOR/String;": the script's text type, a byte string without character set conversion.
#pragma once

#include "foundation/base/zor_string.h"
#include "script/vm/jvm_object.h"

class jString : public jObject {
public:
    jString() : jObject("LZOR/String;") {}
    explicit jString(const char* text) : jObject("LZOR/String;"), m_text(text) {}
    explicit jString(const CZORString& text) : jObject("LZOR/String;"), m_text(text) {}

    CZORString m_text;
};
