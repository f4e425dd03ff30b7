#pragma once
// Image files of the recognition engine: the images it works on can be saved for diagnosis as BMP,
// as ".WIN" raw grey or as a PostScript page (the extension picks), records BMP cannot hold go to
// a raw record file, and BMP files are read into engine image records. All numbers are least
// significant byte first.

#include "ocr/engine/engine_support.h"

#include <cstdint>

// Pixels row by row from the top, rows unpadded; pixel size 1 grey, 3 colour (blue, green, red);
// kind 1 grey, 4 colour. data is owned (malloc) by whoever holds the record.
struct EngineImage {
    uint8_t* data = nullptr;
    int32_t height = 0;
    int32_t width = 0;
    int32_t pixelSize = 0;
    int32_t kind = 0;
    int32_t reserved = 0;
};

void FreeEngineImage(EngineImage* record);
uint8_t GreyOf(uint8_t blue, uint8_t green, uint8_t red);

int SaveImage(EngineImage* record, const char* path, int32_t* status);
int WriteImageFile(EngineImage* record, EngineFile* handle, int32_t* status);
int WriteRawImage(const EngineImage* record, EngineFile* handle, int32_t* status);
int SaveRawImage(const EngineImage* record, const char* path, int32_t* status);
int WriteWinFile(EngineImage* record, EngineFile* handle);
int WritePostScriptFile(EngineImage* record, EngineFile* handle, int32_t* status);
// Colour records become grey in place; -1 for a pixel size other than 1 or 3.
int RecordToGrey(EngineImage* record);
int WriteBmpFromRecord(const EngineImage* record, EngineFile* handle, int32_t* status);

// Status of the readers: 1 read error (or a malformed file), 2 allocation failure, 3 the record
// cannot be built (unsupported depth or compression).
int ReadBmpAsGrey(EngineImage* record, EngineFile* handle, int32_t* status);
int ReadBmp(EngineImage* record, EngineFile* handle, int32_t* status);

// "C"/"c" mirrors every row, "R"/"r" reverses the row order; -1 for any other letter or a pixel
// size outside 1 to 4.
int FlipImage(EngineImage* record, const char* operations);
