#pragma once
// Font files under "/fonts" and the lists' life with them: one file a font, "<name>.ffnt"
// for fixed and "<name>.fnt" for omni fonts (name and description quoted, the fixed font's
// built-in flag, then the data chunks), loaded at start-up and written by the save helper.

#include "ocr/fonts/global_fonts.h"

inline constexpr const char* kFontFolder = "/fonts";
inline constexpr const char* kFixedFontExtension = "ffnt";
inline constexpr const char* kOmniFontExtension = "fnt";
// The program's own fixed font, an engine font image compiled into the program (ocr/engine/semi_font.h).
inline constexpr const char* kBuiltInFixedFont = "SEMI";

// The content of a font file (after decompression): false when the name is no valid font
// name; a damaged data part leaves the data empty.
bool ReadFixedFontFile(CZorIStream& stream, CGlobalFixedFont& font);
bool ReadOmniFontFile(CZorIStream& stream, CGlobalOmniFont& font);
void WriteFixedFontFile(CZorOStream& stream, const CGlobalFixedFont& font);
void WriteOmniFontFile(CZorOStream& stream, const CGlobalOmniFont& font);

bool SaveFixedFont(const CGlobalFixedFont& font);
bool SaveOmniFont(const CGlobalOmniFont& font);
// 0, or -8 when the file system refused.
int DeleteFontFile(const char* name, const char* extension);

bool LoadFixedFontList();
bool LoadOmniFontList();
// Start-up: registers the font save as save hook and save check, loads the omni fonts, then
// the fixed fonts; the fixed load's result.
bool LoadGlobalFonts();
// Writes every omni font and, when all were written, every fixed font not built in.
bool SaveAllFonts();
