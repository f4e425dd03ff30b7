#pragma once
// The built-in fixed font "SEMI": this project's own engine font, built from the public-domain OCR-A
// glyphs by the font builder (engine/tools), characters A-Z, 0-9, '-' and '.'.

#include <cstddef>

extern const unsigned char kSemiFontImage[];
extern const size_t kSemiFontImageSize;
