#pragma once
// Calibration of the recognition engine: on a training image with one marked character (and, when
// given, the characters the image holds), finds the row and column scales, the contrast and the
// image condition at which the font reads the image best. Every evaluation builds a reader, reads
// the image, scores the read and frees the reader.

#include "ocr/engine/ocr_read.h"

#include <cstdint>

// Engine codes of calibration.
enum : int {
    kCalibEvaluationFailed = -1,
    kCalibBadScale = -115,
};

// Warning bits of calibration.
enum : int32_t {
    kCalibWarnMismatch = 0x04,
    kCalibWarnTrainingMissing = 0x100,
};

struct OcrCalibParams {
    uint8_t trainingChar = 0;
    int32_t trainingSymbolSet = 0xFFFF;
    const OcrFieldEntry* groundTruth = nullptr; // in reading order
    int32_t groundTruthCount = 0;
    const uint8_t* image = nullptr; // rows x cols bytes
    int32_t version = 4;
    int32_t rows = 0, cols = 0;
    int32_t boxTop = 0, boxLeft = 0, boxBottom = 0, boxRight = 0; // inclusive
    int32_t imageConditionMask = 7;
    int32_t readType = kReadLine;
    int32_t contrast = 0;
    int32_t checksumId = 0;
    OcrCallerChecksum callerChecksum = nullptr;
    int32_t lPP[8] = {1, 101, -2, -2, 2, 4, 1, 0};
    float fPP[8] = {0.05f, 0.09f, 0.09f, 0.09f, 0.85f, 0, 0, 0};
    const char* fontFileName = nullptr; // null when the font comes from memory (trace flag 2)
    OcrFieldLayout fieldLayout;
    const EngineBudget* budget = nullptr; // handed to every read
    // Out.
    int32_t count = 0;
    int32_t contrastFound = 0;
    int32_t imageConditionFound = 0;
    int32_t warnings = 0;
    float skew = 0;
    OcrCharResult results[kOcrMaxResults] = {};
    float estimatedRowScale = 0, estimatedColScale = 0;
    float rowScale = 0, colScale = 0;
    float meanConfidence = 0, meanScore = 0, meanCorrelation = 0;
    EngineErrorReport errorReport{};
    int32_t byteCounter = 0;
    OcrTraceBlock trace{};
};

int OCRCalibrate(OcrCalibParams* params);

// The read's results against the ground truth: the number of characters matched (or whether the
// training character lies in its box, without a ground truth) and the sum of their correlation scores.
// Without a ground truth the characters that search from their own node (own-search flag of the
// reader's font) are left out; without a reader every character counts.
void ComputeStringScore(const OcrCalibParams& params, const OcrCharResult* results, int32_t count,
                        const OcrReader* reader, int32_t* matched, double* score);
