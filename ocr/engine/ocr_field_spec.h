#pragma once
// The fielding specification text of an engine configuration turned into the engine's field
// description (`OcrFieldSpec`). A spec is a row of fields in brackets, each a '|'-separated list of
// alternatives: ".." any character, "A..Z" letters, "0..9" digits, an empty text a blank, one
// character or a range such as "a..f" explicit characters, any other text a string that fills the
// field. "*n" or "^n" after a one-position field repeats it; a backslash makes the next character
// literal. Example: "[A..Z]*3[0..9|-]" is three letters followed by a digit or '-'.

#include "ocr/engine/ocr_alloc.h"

#include <cstdint>

// Field type bits.
enum : int32_t {
    kFieldBlank = 1,
    kFieldAlpha = 2,
    kFieldNumeric = 4,
    kFieldPunct = 8,
    kFieldAny = 14,
    kFieldStrings = 16,
    kFieldChars = 32,
};

// 0 and a filled spec (free it with FreeFieldSpec); -1002 without text, -1005 when memory runs out,
// -1025 for a bad spec. On failure *spec is left empty.
int ParseFieldSpec(const char* text, OcrFieldSpec* spec);
void FreeFieldSpec(OcrFieldSpec* spec);

// Owns a parsed spec for as long as the engine may look at it.
class OcrParsedFieldSpec {
public:
    OcrParsedFieldSpec() = default;
    ~OcrParsedFieldSpec() { FreeFieldSpec(&m_spec); }
    OcrParsedFieldSpec(const OcrParsedFieldSpec&) = delete;
    OcrParsedFieldSpec& operator=(const OcrParsedFieldSpec&) = delete;

    int Parse(const char* text) {
        FreeFieldSpec(&m_spec);
        return ParseFieldSpec(text, &m_spec);
    }
    void Clear() { FreeFieldSpec(&m_spec); }
    const OcrFieldSpec& Spec() const { return m_spec; }
    bool HasFields() const { return m_spec.fieldCount > 0; }

private:
    OcrFieldSpec m_spec;
};
