#pragma once
// Binary PGM of an image's grey plane.

class CBaseImageData;

// False when the image has no grey plane or the file cannot be opened.
bool WritePgmFile(const CBaseImageData& image, const char* path);
