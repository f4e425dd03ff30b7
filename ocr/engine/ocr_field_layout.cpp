/*
 * Turns the layout text into the engine's field array in two passes. The first drops white space,
 * marks escaped characters and checks the brackets; the second walks the resulting cells field by
 * field and classifies each alternative, which decides how the field's type bits, length and entry
 * list grow. A builder owns the unfinished fields, so an error return frees them, and moves the
 * lists into the caller's layout only after the whole text has parsed. The steps share a running
 * total of places: one is counted when a field opens, the rest when a string or a repeat count
 * sets its length.
 */
#include "ocr/engine/ocr_field_layout.h"

#include "ocr/engine/ocr_adapter_codes.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// One character of the work buffer: a literal is never a delimiter.
struct Cell {
    char ch;
    bool literal;
};

// A field under construction. For strings the list holds listCount * length entries end to end;
// for characters listCount equals entryCount. "[AB|CD]" ends with length 2, listCount 2 and four
// entries.
struct FieldBuild {
    int32_t length = 1;
    int32_t typeMask = 0;
    int32_t listCount = 0; // strings: alternatives; characters: entries
    int32_t entryCount = 0;
    int32_t capacity = 0;
    OcrFieldEntry* list = nullptr;
};

// Owns the fields and their lists until Finish moves them out; when a parse stops on an error, the
// destructor frees them.
class LayoutBuilder {
public:
    ~LayoutBuilder() {
        for (int32_t i = 0; i < m_count; ++i)
            std::free(m_fields[i].list);
        std::free(m_fields);
    }

    // The returned pointer holds only until the next call, since growing may move the array. When
    // realloc fails, the old block stays with the builder.
    FieldBuild* NewField() {
        if (m_count == m_capacity) {
            const int32_t grown = m_capacity ? m_capacity * 2 : 8;
            void* block = std::realloc(m_fields, sizeof(FieldBuild) * size_t(grown));
            if (!block)
                return nullptr;
            m_fields = static_cast<FieldBuild*>(block);
            m_capacity = grown;
        }
        m_fields[m_count] = FieldBuild{};
        return &m_fields[m_count++];
    }

    // Hands the fields over to the engine's form; the builder keeps nothing.
    int Finish(int32_t total, OcrFieldLayout* layout) {
        // If this allocation fails, the lists still belong to the builder. m_count is at least 1
        // here, because FillWorkBuffer refuses text without a field.
        OcrField* fields = static_cast<OcrField*>(std::calloc(size_t(m_count), sizeof(OcrField)));
        if (!fields)
            return kOcrErrNoMemory;
        for (int32_t i = 0; i < m_count; ++i) {
            fields[i].length = m_fields[i].length;
            fields[i].typeMask = m_fields[i].typeMask;
            fields[i].listCount = m_fields[i].listCount;
            fields[i].list = m_fields[i].list;
            // The list now belongs to the layout; the null keeps the destructor from freeing it as
            // well.
            m_fields[i].list = nullptr;
        }
        layout->totalLength = total;
        layout->fieldCount = m_count;
        layout->fields = fields;
        return 0;
    }

private:
    FieldBuild* m_fields = nullptr;
    int32_t m_count = 0;
    int32_t m_capacity = 0;
};

// Appends the characters first..last, each with the full symbol-set mask.
int AddRange(FieldBuild* field, int first, int last) {
    if (last < first)
        return kOcrErrFieldingLayout;
    const int32_t needed = field->entryCount + (last - first + 1);
    if (needed > field->capacity) {
        // Capacity doubles from 16, so the 26 entries of A..Z get room for 32.
        int32_t grown = field->capacity ? field->capacity : 16;
        while (grown < needed)
            grown *= 2;
        void* block = std::realloc(field->list, sizeof(OcrFieldEntry) * size_t(grown));
        if (!block)
            return kOcrErrNoMemory;
        field->list = static_cast<OcrFieldEntry*>(block);
        field->capacity = grown;
    }
    for (int c = first; c <= last; ++c)
        field->list[field->entryCount++] = OcrFieldEntry{static_cast<uint8_t>(c), 0xFFFF};
    return 0;
}

enum class Kind { Any, Alpha, Numeric, Blank, Chars, String, Invalid };

bool SameRangeClass(unsigned char a, unsigned char b) {
    return (std::isupper(a) && std::isupper(b)) || (std::islower(a) && std::islower(b)) ||
           (std::isdigit(a) && std::isdigit(b));
}

// The order of the tests matters: "A..Z" and "0..9" would also pass the general range test further
// down and become character lists instead of classes.
Kind Classify(const char* text, int32_t length) {
    if (length == 0)
        return Kind::Blank;
    if (length == 2 && text[0] == '.' && text[1] == '.')
        return Kind::Any;
    if (length == 4 && std::memcmp(text, "A..Z", 4) == 0)
        return Kind::Alpha;
    if (length == 4 && std::memcmp(text, "0..9", 4) == 0)
        return Kind::Numeric;
    if (length == 1)
        return Kind::Chars;
    if (length == 4 && text[1] == '.' && text[2] == '.') {
        const auto first = static_cast<unsigned char>(text[0]);
        const auto last = static_cast<unsigned char>(text[3]);
        // Both ends must be of one class and rising. "a..f" is a range, while "f..a" and "a..Z"
        // drop to the loop below and come out Invalid.
        if (first < last && SameRangeClass(first, last))
            return Kind::Chars;
    }
    for (int32_t i = 0; i + 1 < length; ++i)
        if (text[i] == '.' && text[i + 1] == '.')
            return Kind::Invalid;
    return Kind::String;
}

// The class ranges that stand for a field's blank, letter and digit bits once it lists characters.
int AddClassRange(FieldBuild* field, int32_t bit) {
    switch (bit) {
    case kFieldBlank:
        return AddRange(field, ' ', ' ');
    case kFieldAlpha:
        return AddRange(field, 'A', 'Z');
    default:
        return AddRange(field, '0', '9');
    }
}

// Adds one alternative, or refuses it when it does not go with those before it. On entry *total
// already counts one place for the field.
int AddAlternative(FieldBuild* field, const char* text, int32_t length, int32_t* total) {
    const Kind kind = Classify(text, length);
    if (kind == Kind::Invalid)
        return kOcrErrFieldingLayout;
    if (kind == Kind::String) {
        if (field->typeMask & ~kFieldStrings)
            return kOcrErrFieldingLayout;
        if (field->listCount == 0) {
            // One place is already counted, so a string of 5 adds 4. The sum is done in 64 bits so
            // that the check cannot overflow itself.
            if (int64_t(*total) + length - 1 > INT32_MAX)
                return kOcrErrFieldingLayout;
            field->length = length;
            *total += length - 1;
        } else if (length != field->length) {
            return kOcrErrFieldingLayout;
        }
        field->typeMask |= kFieldStrings;
        for (int32_t i = 0; i < length; ++i) {
            const int rc =
                AddRange(field, static_cast<unsigned char>(text[i]), static_cast<unsigned char>(text[i]));
            if (rc)
                return rc;
        }
        ++field->listCount;
        return 0;
    }
    // One-position alternatives cannot join strings: "[AB|C]" fails here, "[C|AB]" at the mask
    // test above.
    if (field->typeMask & kFieldStrings)
        return kOcrErrFieldingLayout;
    if (kind == Kind::Any) {
        // ".." and listed characters exclude each other in either order. The kFieldPunct test
        // below catches the reverse case, as only ".." sets that bit.
        if (field->typeMask & kFieldChars)
            return kOcrErrFieldingLayout;
        field->typeMask |= kFieldAny;
        return 0;
    }
    if (kind == Kind::Chars) {
        if (field->typeMask & kFieldPunct)
            return kOcrErrFieldingLayout;
        // The class bits the field has so far become explicit ranges in its list.
        for (const int32_t bit : {kFieldBlank, kFieldAlpha, kFieldNumeric}) {
            // For "[A..Z|-]" the 26 letters enter the list, the alpha bit is cleared and '-' makes
            // 27 entries. SetUpFielding compares the mask with kFieldChars for equality, so no
            // class bit may stay beside it.
            if (field->typeMask & bit) {
                const int rc = AddClassRange(field, bit);
                if (rc)
                    return rc;
                field->typeMask &= ~bit;
            }
        }
        const auto first = static_cast<unsigned char>(text[0]);
        const auto last = static_cast<unsigned char>(length == 1 ? text[0] : text[3]);
        const int rc = AddRange(field, first, last);
        if (rc)
            return rc;
        field->typeMask |= kFieldChars;
        field->listCount = field->entryCount;
        return 0;
    }
    const int32_t bit = kind == Kind::Alpha     ? kFieldAlpha
                        : kind == Kind::Numeric ? kFieldNumeric
                                                : kFieldBlank;
    if (field->typeMask & kFieldChars) {
        // A field that lists characters keeps listing them.
        const int rc = AddClassRange(field, bit);
        field->listCount = field->entryCount;
        return rc;
    }
    field->typeMask |= bit;
    return 0;
}

// Pass 1: the text without white space, literals marked, brackets checked.
int FillWorkBuffer(const char* text, Cell* cells, int32_t* count) {
    bool open = false;
    int32_t fields = 0;
    // Each cell uses up at least one input character, so n cannot exceed the text length the
    // buffer was sized for.
    int32_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '\\') {
            if (!p[1])
                return kOcrErrFieldingLayout;
            cells[n++] = Cell{*++p, true};
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(*p)))
            continue;
        // A '[' inside an open field is kept as an ordinary character, so "[[]" lists '['.
        if (*p == '[' && !open) {
            open = true;
            ++fields;
        } else if (*p == ']') {
            if (!open)
                return kOcrErrFieldingLayout;
            open = false;
        }
        cells[n++] = Cell{*p, false};
    }
    if (open || fields == 0)
        return kOcrErrFieldingLayout;
    *count = n;
    return 0;
}

bool Is(const Cell& cell, char ch) {
    return !cell.literal && cell.ch == ch;
}

// Pass 2: adds an alternative at each '|' or ']' and then reads an optional repeat count. Other
// text between fields is refused, because the next cell must be an unescaped '['. scratch needs
// room for count characters.
int ParseFields(const Cell* cells, int32_t count, char* scratch, LayoutBuilder* builder, int32_t* total) {
    int32_t i = 0;
    while (i < count) {
        if (!Is(cells[i], '['))
            return kOcrErrFieldingLayout;
        ++i;
        FieldBuild* field = builder->NewField();
        if (!field)
            return kOcrErrNoMemory;
        if (*total == INT32_MAX)
            return kOcrErrFieldingLayout;
        ++*total;
        for (;;) {
            int32_t length = 0;
            while (i < count && !Is(cells[i], '|') && !Is(cells[i], ']'))
                scratch[length++] = cells[i++].ch;
            if (i == count)
                return kOcrErrFieldingLayout;
            const int rc = AddAlternative(field, scratch, length, total);
            if (rc)
                return rc;
            // Steps over the delimiter. After '|' another alternative follows, even an empty one:
            // "[A|]" accepts 'A' or a blank.
            if (Is(cells[i++], ']'))
                break;
        }
        if (i < count && (Is(cells[i], '*') || Is(cells[i], '^'))) {
            ++i;
            int64_t repeat = 0;
            int32_t digits = 0;
            while (i < count && cells[i].ch >= '0' && cells[i].ch <= '9') {
                repeat = repeat * 10 + (cells[i++].ch - '0');
                // Tested after each digit, so repeat stays far inside 64 bits however long the
                // number is.
                if (repeat > INT32_MAX)
                    return kOcrErrFieldingLayout;
                ++digits;
            }
            // Only a one-position field repeats, so "[AB]*2" is refused. One place is counted
            // already, and "[A..Z]*3" adds 2 more.
            if (digits == 0 || repeat < 1 || field->length != 1 || (field->typeMask & kFieldStrings))
                return kOcrErrFieldingLayout;
            if (int64_t(*total) + repeat - 1 > INT32_MAX)
                return kOcrErrFieldingLayout;
            field->length = static_cast<int32_t>(repeat);
            *total += static_cast<int32_t>(repeat) - 1;
        }
    }
    return 0;
}

} // namespace

int ParseFieldLayout(const char* text, OcrFieldLayout* layout) {
    if (!layout)
        return kOcrErrBadArgument;
    *layout = OcrFieldLayout{};
    if (!text)
        return kOcrErrBadArgument;
    const size_t length = std::strlen(text);
    // Keeps the cell count and the indexes into the buffers within int32_t.
    if (length >= size_t(INT32_MAX) / sizeof(Cell))
        return kOcrErrFieldingLayout;
    Cell* cells = static_cast<Cell*>(std::malloc(sizeof(Cell) * (length + 1)));
    char* scratch = static_cast<char*>(std::malloc(length + 1));
    int rc = (cells && scratch) ? 0 : kOcrErrNoMemory;
    int32_t count = 0;
    if (rc == 0)
        rc = FillWorkBuffer(text, cells, &count);
    if (rc == 0) {
        LayoutBuilder builder;
        int32_t total = 0;
        rc = ParseFields(cells, count, scratch, &builder, &total);
        if (rc == 0)
            rc = builder.Finish(total, layout);
    }
    // Reached whether or not both allocations succeeded; free ignores a null pointer.
    std::free(cells);
    std::free(scratch);
    return rc;
}

// Leaves the layout empty, which lets OcrParsedFieldLayout call this before each parse and again
// on destruction.
void FreeFieldLayout(OcrFieldLayout* layout) {
    if (!layout)
        return;
    if (layout->fields) {
        for (int32_t i = 0; i < layout->fieldCount; ++i)
            std::free(const_cast<OcrFieldEntry*>(layout->fields[i].list));
        std::free(const_cast<OcrField*>(layout->fields));
    }
    *layout = OcrFieldLayout{};
}
