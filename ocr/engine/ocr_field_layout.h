#pragma once
// The fielding layout text of an engine configuration turned into the engine's field
// description (`OcrFieldLayout`). A layout is a row of fields in brackets, each a '|'-separated list of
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

// 0 and a filled layout (free it with FreeFieldLayout); -1002 without text, -1005 when memory runs out,
// -1025 for a bad layout. On failure *layout is left empty.
int ParseFieldLayout(const char* text, OcrFieldLayout* layout);
void FreeFieldLayout(OcrFieldLayout* layout);

// Owns a parsed layout for as long as the engine may look at it.
class OcrParsedFieldLayout {
public:
    OcrParsedFieldLayout() = default;
    ~OcrParsedFieldLayout() { FreeFieldLayout(&m_layout); }
    OcrParsedFieldLayout(const OcrParsedFieldLayout&) = delete;
    OcrParsedFieldLayout& operator=(const OcrParsedFieldLayout&) = delete;

    int Parse(const char* text) {
        FreeFieldLayout(&m_layout);
        return ParseFieldLayout(text, &m_layout);
    }
    void Clear() { FreeFieldLayout(&m_layout); }
    const OcrFieldLayout& Layout() const { return m_layout; }
    bool HasFields() const { return m_layout.fieldCount > 0; }

private:
    OcrFieldLayout m_layout;
};
