#pragma once
// The camera's fonts: fixed fonts (engine font images) and omni fonts (learned characters,
// an export buffer of the omni-font reader), each kept in a global list with a change count
// that clients poll, and moved in chunks between files, clients and the lists.
//
// Chunk forms (the same in "/fonts" files and on the command channel):
//   fixed: chunk 0 starts with the total length (uint32); a chunk with data then has a count
//          n <= 200 (uint32) and n bytes; its index is the byte position it starts at, and
//          the index after the last byte is -1. An empty font is chunk 0 with length 0.
//   omni:  chunk 0 starts with the byte count of the records (uint32, a multiple of 344);
//          chunk k carries record k field by field: first label byte, multi-character flag
//          (int32), height and width (float), flags (int32), label and second text (quoted),
//          50 packed-image words (uint32). After the last record the index is -1.
//
// Fonts are shared and never changed in place: a change builds a new font that replaces the
// old one in its list, so an inspection holding a font keeps reading what it took.

#include "foundation/base/zor_string.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CZorIStream;
class CZorOStream;

inline constexpr int32_t kFontChunkBytes = 200;
// Font names become file names under "/fonts": this keeps the path within the file system's
// limit whatever the extension.
inline constexpr int kFontMaxName = 200;
// The longest quoted form of a valid name: four characters for each escaped byte and the quotes.
// A name read with less is cut short and leaves its rest to be read as the next field.
inline constexpr int kFontMaxQuotedName = 4 * kFontMaxName + 2;

// A name that can become "/fonts/<name>.<ext>" and nothing else: not empty, not too long,
// no '/', '\\' or "..".
bool IsValidFontName(const char* name);

struct CGlobalFixedFont {
    CZORString name;
    CZORString description;
    uint8_t builtIn = 0;
    std::vector<uint8_t> data; // engine font image
};

struct CGlobalOmniFont {
    CZORString name;
    CZORString description;
    std::vector<uint8_t> learned; // int32 byte count, then 344-byte records
};

// Writes the chunk at *index and sets *index to the next chunk, -1 after the last one.
// -1 (nothing written) for an index that is no chunk of the data.
int WriteFixedFontChunk(CZorOStream& stream, const std::vector<uint8_t>& data, int32_t* index);
int WriteOmniFontChunk(CZorOStream& stream, const std::vector<uint8_t>& learned, int32_t* index);

// A transfer into a font, chunk by chunk: the data being filled, its declared size and the
// position reached (bytes for fixed fonts, records for omni fonts).
struct CFontUpload {
    std::vector<uint8_t> data;
    int64_t total = 0;
    int64_t position = 0;
    bool active = false;
    bool Complete() const { return active && position == total; }
};

// Reads the chunk at index into the upload (chunk 0 starts it anew) and sets *next to the
// following index, -1 once the data is complete. -1 (the upload as it was, restartable at
// chunk 0) when the index is not the position reached so far, the chunk carries more than
// the data still lacks, a count is malformed, or the stream ends.
int ReadFixedFontChunk(CZorIStream& stream, CFontUpload& upload, int32_t index, int32_t* next);
int ReadOmniFontChunk(CZorIStream& stream, CFontUpload& upload, int32_t index, int32_t* next);

// Reads every chunk from index 0 until the data is complete (file contents); -1 on failure.
int ReadFixedFontData(CZorIStream& stream, std::vector<uint8_t>& data);
int ReadOmniFontData(CZorIStream& stream, std::vector<uint8_t>& learned);

template <typename Font> class CGlobalFontList {
public:
    using FontPtr = std::shared_ptr<const Font>;

    FontPtr Find(const char* name) const {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const auto& f : m_fonts)
            if (std::strcmp(f->name, name) == 0)
                return f;
        return nullptr;
    }
    // Appends a font whose name is not in the list yet; false otherwise.
    bool Append(FontPtr font) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const auto& f : m_fonts)
            if (std::strcmp(f->name, font->name) == 0)
                return false;
        m_fonts.push_back(std::move(font));
        ++m_changes;
        return true;
    }
    // Puts a font in place of the one with its name; false when there is none.
    bool Replace(FontPtr font) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto& f : m_fonts)
            if (std::strcmp(f->name, font->name) == 0) {
                f = std::move(font);
                ++m_changes;
                return true;
            }
        return false;
    }
    FontPtr Remove(const char* name) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto it = m_fonts.begin(); it != m_fonts.end(); ++it)
            if (std::strcmp((*it)->name, name) == 0) {
                FontPtr removed = *it;
                m_fonts.erase(it);
                ++m_changes;
                return removed;
            }
        return nullptr;
    }
    std::vector<FontPtr> Snapshot() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_fonts;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_fonts.clear();
    }
    void CountChange() { ++m_changes; }
    uint32_t GetChangeCount() const { return m_changes.load(); }

private:
    mutable std::mutex m_lock;
    std::vector<FontPtr> m_fonts; // in order of addition
    std::atomic<uint32_t> m_changes{0};
};

class CGlobalFixedFontList : public CGlobalFontList<CGlobalFixedFont> {};
class CGlobalOmniFontList : public CGlobalFontList<CGlobalOmniFont> {};

CGlobalFixedFontList& GlobalFixedFonts();
CGlobalOmniFontList& GlobalOmniFonts();
