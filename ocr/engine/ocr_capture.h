#pragma once
// Diagnostic capture of the recognition engine: with trace bit 0x10 an allocation starts a command
// file (value lines, each with a tab and a description) beside a performance file, each read adds
// an image section with a copy of its image, and a calibration writes a header and a section of
// its own, so that the work can be reproduced outside the camera. Failures are reported through
// the call's error report with messages that begin "RSRV0_CMD_FILE". Paths are the ones the
// program hands the engine; '/' separates folders.

#include "ocr/engine/engine_support.h"
#include "ocr/engine/ocr_alloc.h"

#include <cstdint>

inline constexpr int kCaptureMaxFiles = 50;
inline constexpr int kCaptureMaxPath = 180;
inline constexpr int kCaptureMaxGroundTruth = 99;

enum : int {
    kCaptureBadFile = -22,
    kCaptureCantOpen = -11,
};

// What a read capture records of the read request and its reader.
struct OcrCaptureRead {
    const char* commandFile = nullptr;
    const char* imageName = nullptr; // null: "ocrNNN.bmp" from the read counter
    const char* groundTruth = nullptr;
    int32_t groundTruthLength = 0;
    int32_t readType = 0;
    int32_t checksumFunction = 0;
    const OcrFieldLayout* fieldLayout = nullptr;
    const uint8_t* image = nullptr; // rows x cols, 8-bit grey
    int32_t rows = 0, cols = 0;
    float rowScale = 1, colScale = 1; // the reader's font scales
    int32_t imageCondition = 0;
    int32_t contrast = 0;
};

// What a calibration capture records of the calibration request.
struct OcrCaptureCalibration {
    const char* commandFile = nullptr;
    const char* groundTruth = nullptr;
    int32_t groundTruthLength = 0;
    int32_t readType = 0;
    int32_t checksumFunction = 0;
    const OcrFieldLayout* fieldLayout = nullptr;
    const uint8_t* image = nullptr;
    int32_t rows = 0, cols = 0;
    uint8_t trainingChar = 0;
    int32_t boxTop = 0, boxLeft = 0, boxBottom = 0, boxRight = 0;
    int32_t imageConditionMask = 0;
    const int32_t* lPP = nullptr; // 8 each
    const float* fPP = nullptr;
    const char* fontFileName = nullptr;
};

// Each returns 0 or a negative code (-22, -11 or the image writer's code) and reports through the
// context's error report.
int CaptureAllocation(const OcrAllocParams* params, EngineContext* context);
int CaptureRead(const OcrCaptureRead& read, EngineContext* context);
int CaptureCalibration(const OcrCaptureCalibration& calibration, EngineContext* context);

// The name of the performance file of a command file: the extension of its file name replaced by
// ".per", or ".per" appended when the file name has none.
bool PerformanceFileName(const char* commandFile, char* out, size_t size);
