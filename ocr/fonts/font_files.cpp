/*
 * Keeps the global font lists on disk, one file per font in the font folder, with the extension
 * telling fixed from omni fonts. Loading clears a list and refills it from the folder; saving
 * writes each font to a path made from its name. The readers and writers mirror each other field
 * by field, so a change of layout has to be made in both. On loading, a font's name comes from
 * inside its file, not from the directory entry.
 */
#include "ocr/fonts/font_files.h"

#include "ocr/engine/semi_font.h"

#include "foundation/flash/flash_store.h"
#include "foundation/params/dir_cursor.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/quoted_string.h"

#include <cstdio>
#include <string>

namespace {

std::string FontPath(const char* name, const char* extension) {
    return std::string(kFontFolder) + "/" + name + "." + extension;
}

// The name is checked before it becomes part of a path, so an invalid one neither creates the
// folder nor opens a file.
bool OpenForWriting(CParamFileStream& file, const char* name, const char* extension) {
    if (!IsValidFontName(name))
        return false;
    FsMakeDir(kFontFolder); // an existing folder is no error
    return file.Open(FontPath(name, extension).c_str(), 2) == 0;
}

template <typename WriteChunk>
bool WriteChunks(CZorOStream& file, const std::vector<uint8_t>& data, WriteChunk write) {
    // The writer advances the index and sets it to -1 after the last chunk, which ends the loop.
    int32_t index = 0;
    while (index != -1)
        if (write(file, data, &index) != 0)
            return false;
    return true;
}

CZORString ReadName(CZorIStream& s) {
    return ReadQuotedString(s, kFontMaxQuotedName);
}

// Same work as SaveCheck, with success turned into 0 and failure into -8.
int SaveHook() {
    return SaveAllFonts() ? 0 : -8;
}
bool SaveCheck() {
    return SaveAllFonts();
}

} // namespace

// The flag byte has to be read although its value is dropped, because the font data follows it.
// Unreadable data leaves the font empty but does not reject it; the result depends on the name
// alone.
bool ReadFixedFontFile(CZorIStream& s, CGlobalFixedFont& font) {
    font.name = ReadName(s);
    font.description = ReadQuotedString(s, 4096);
    unsigned char builtIn = 0;
    s.ReadUChar(&builtIn); // fonts from files are never built in
    font.builtIn = 0;
    if (ReadFixedFontData(s, font.data) != 0)
        font.data.clear();
    return IsValidFontName(font.name);
}

bool ReadOmniFontFile(CZorIStream& s, CGlobalOmniFont& font) {
    font.name = ReadName(s);
    font.description = ReadQuotedString(s, 4096);
    if (ReadOmniFontData(s, font.learned) != 0)
        font.learned.assign(4, 0);
    return IsValidFontName(font.name);
}

void WriteFixedFontFile(CZorOStream& s, const CGlobalFixedFont& font) {
    s.WriteString(QuoteString(font.name));
    s.WriteString(QuoteString(font.description));
    // Fills the place of the built-in flag that ReadFixedFontFile reads past.
    s.WriteUChar(0);
    WriteChunks(s, font.data, WriteFixedFontChunk);
}

void WriteOmniFontFile(CZorOStream& s, const CGlobalOmniFont& font) {
    s.WriteString(QuoteString(font.name));
    s.WriteString(QuoteString(font.description));
    WriteChunks(s, font.learned, WriteOmniFontChunk);
}

bool SaveFixedFont(const CGlobalFixedFont& font) {
    if (font.builtIn)
        return false;
    CParamFileStream file;
    if (!OpenForWriting(file, font.name, kFixedFontExtension))
        return false;
    WriteFixedFontFile(file, font);
    return file.Close() == 0;
}

bool SaveOmniFont(const CGlobalOmniFont& font) {
    CParamFileStream file;
    if (!OpenForWriting(file, font.name, kOmniFontExtension))
        return false;
    WriteOmniFontFile(file, font);
    return file.Close() == 0;
}

int DeleteFontFile(const char* name, const char* extension) {
    if (!IsValidFontName(name))
        return -8;
    return FsDelete(FontPath(name, extension).c_str()) == 0 ? 0 : -8;
}

bool LoadFixedFontList() {
    CGlobalFixedFontList& list = GlobalFixedFonts();
    list.Clear();
    // The built-in font comes from memory and is added before the folder is touched, so it is
    // listed even when the folder cannot be used and the function returns false.
    auto semi = std::make_shared<CGlobalFixedFont>();
    semi->name = kBuiltInFixedFont;
    semi->builtIn = 1;
    semi->data.assign(kSemiFontImage, kSemiFontImage + kSemiFontImageSize);
    bool all = list.Append(semi);
    CDirCursor dir;
    if (dir.EnsureDirectory(kFontFolder, true) != 0)
        return false;
    for (const char* entry = dir.FindFirst("*.ffnt"); entry; entry = dir.FindNext()) {
        CParamFileStream file;
        if (file.Open((std::string(kFontFolder) + "/" + entry).c_str(), 1) != 0)
            continue; // skipped, left as it is
        auto font = std::make_shared<CGlobalFixedFont>();
        const bool named = ReadFixedFontFile(file, *font);
        file.Close();
        // A name that could not be a file name of the folder is no font of it.
        if (!named || !list.Append(font))
            all = false;
    }
    return all;
}

bool LoadOmniFontList() {
    CGlobalOmniFontList& list = GlobalOmniFonts();
    list.Clear();
    CDirCursor dir;
    if (dir.EnsureDirectory(kFontFolder, true) != 0)
        return false;
    bool all = true;
    for (const char* entry = dir.FindFirst("*.fnt"); entry; entry = dir.FindNext()) {
        CParamFileStream file;
        // A file that does not open is passed over without making the result false; a bad name or
        // a refused Append does.
        if (file.Open((std::string(kFontFolder) + "/" + entry).c_str(), 1) != 0)
            continue;
        auto font = std::make_shared<CGlobalOmniFont>();
        const bool named = ReadOmniFontFile(file, *font);
        file.Close();
        if (!named || !list.Append(font))
            all = false;
    }
    return all;
}

bool LoadGlobalFonts() {
    RegisterSaveHook(SaveHook);
    RegisterSaveCheck(SaveCheck);
    LoadOmniFontList();
    return LoadFixedFontList();
}

bool SaveAllFonts() {
    bool all = true;
    for (const auto& font : GlobalOmniFonts().Snapshot())
        all = SaveOmniFont(*font) && all;
    // Fixed fonts are not tried once an omni font has failed.
    if (!all)
        return false;
    for (const auto& font : GlobalFixedFonts().Snapshot())
        if (!font->builtIn)
            all = SaveFixedFont(*font) && all;
    return all;
}
