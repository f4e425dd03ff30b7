#pragma once
// Reading one grey image with a reader from `OCRAlloc`: up to 150 characters with positions, boxes
// and three quality figures, the contrast found, warning bits and the line's skew.

#include "ocr/engine/ocr_alloc.h"
#include "ocr/engine/ocr_checksum.h"

#include <cstdint>

class CAlarm;

// Engine codes of a read.
enum : int {
    kOcrNoImage = -16,
    kOcrTableFull = -26,
    kOcrTraceReturn = -90,
    kOcrBadReadType = -100,
    kOcrBadCondition = -101,
    kOcrBadContrast = -104,
    kOcrShortLine = -107,
    kOcrNoFielding = -109,
    kOcrNoChecksum = -111,
    kOcrTooManyCharacters = -114,
};

// Read type bits.
enum : int32_t {
    kReadPlain = 0x01,
    kReadLine = 0x02,
    kReadFielding = 0x04,
    kReadChecksum = 0x08,
    kReadCorrection = 0x10,
};

// Warning bits.
enum : int32_t {
    kWarnChecksum = 0x01,
    kWarnFielding = 0x02,
    kWarnContrast = 0x08,
    kWarnCutLeft = 0x10,
    kWarnCutRight = 0x20,
    kWarnNothing = 0x40,
};

struct OcrReadParams {
    const uint8_t* image = nullptr; // source rows x cols bytes, row after row
    int32_t version = 4;
    int32_t imageCondition = 1;
    OcrReader* reader = nullptr;
    const EngineBudget* budget = nullptr; // time-out block, or none
    int32_t readType = kReadPlain;
    int32_t contrast = 0;
    int32_t checksumId = 0;
    OcrCallerChecksum callerChecksum = nullptr;
    int32_t count = 0;         // out
    int32_t contrastFound = 0; // out
    int32_t warnings = 0;      // out
    float skew = 0;            // out
    OcrCharResult results[kOcrMaxResults] = {};
    EngineErrorReport errorReport{};
    int32_t byteCounter = 0;
    OcrTraceBlock trace{};
    // What a capture (trace flag 0x10) records besides the request: the image's name (null: numbered),
    // the characters the image holds, and the fielding layout the reader was allocated with.
    struct {
        const char* imageName = nullptr;
        const char* groundTruth = nullptr;
        int32_t groundTruthLength = 0;
        const OcrFieldLayout* fieldLayout = nullptr;
    } capture;
};

int OCRRead(OcrReadParams* params, CAlarm* cancel);

// ---- Stages, shared by the read's parts ----

// Candidate status values and bits.
enum : int32_t {
    kCandActive = 1,
    kCandAccepted = 2,
    kCandRejected = 4,
    kCandBeaten = 8,
    kCandSuppressed = 16,
    kCandInSelection = 0x100,
    kCandReplaced = 0x200,
    kCandFieldFound = 0x400,
    kCandWasBlank = 0x800,
    kCandCorrected = 0x1000,
};

// Pass flags of a walk.
enum : int32_t {
    kPassSlotMask = 0x0f,
    kPassCheckLine = 0x01,
    kPassNoThreshold = 0x10,
    kPassAcceptAll = 0x20,
    kPassUnsorted = 0x40,
};

// Walks the tree from rd->walkNode with rd->activeSpans' origins where set, else rd->activeList's;
// candidates are appended to the table.
int ProcessTree(OcrReader* rd, CAlarm* cancel);
// Accepts candidates from rd->candidateStart on, strongest first.
int Competition(OcrReader* rd);
// The same, every selection looking at every candidate in table order (slower; any table).
int CompetitionInTableOrder(OcrReader* rd);
// The pixel vote: true when W keeps the win against C.
bool VoteForWinner(const OcrReader* rd, const OcrCandidate& w, const OcrCandidate& c);
// A blank candidate at (row, col); -26 when the table is full.
int AddBlankCandidate(OcrReader* rd, int32_t row, int32_t col, int32_t status, int32_t* index);

// Line stage: fit, pitch, grid or columns, re-search and fill.
int LineStage(OcrReader* rd, CAlarm* cancel);
// A walk from a node over the positions within the row and column tolerances of (row, col) inside
// the node's window; the candidates it adds are [first, rd->candidateCount).
int SearchAround(OcrReader* rd, int32_t node, int32_t row, int32_t col, int32_t flags, CAlarm* cancel,
                 int32_t* first);

// Fielding (compiled at allocation) and checksums.
int SetUpFielding(OcrReader* rd, const OcrFieldLayout* layout, CAlarm* cancel);
void FreeFielding(OcrReader* rd);
int ApplyFielding(OcrReader* rd, CAlarm* cancel);
int FindBestValid(OcrReader* rd);
void ChecksumTest(OcrReader* rd);
int ChecksumCorrection(OcrReader* rd, CAlarm* cancel);
int32_t FieldingStart(const OcrReader* rd);
int32_t FieldingLength(const OcrReader* rd);

// Result list of the current accepted characters; with positions the final list.
void MakeResultList(OcrReader* rd, bool withPositions);
