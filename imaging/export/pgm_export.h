#pragma once
// Binary PGM of an image's grey plane, or of any byte buffer (a debugging aid).

#include <cstdint>

class CBaseImageData;

// False when the image has no grey plane or the file cannot be opened.
bool WritePgmFile(const CBaseImageData& image, const char* path);

// width x height bytes, row after row. False when the file cannot be opened or fewer bytes were
// written.
bool WritePgmBytes(const uint8_t* bytes, int width, int height, const char* path);
