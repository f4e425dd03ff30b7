#pragma once
// The recognition engine's reader storage and its life: `OCRAlloc` builds a reader from an allocate
// configuration and an engine font (read and scaled by the font-file reader), `OCRFree` destroys
// it. All memory of a reader is counted into the configuration's byte counter.

#include "ocr/engine/engine_support.h"

#include <cstdint>

class CAlarm;

// Engine codes of the reader's life.
enum : int {
    kOcrBadImageSize = -14,
    kOcrNotAReader = -15,
    kOcrBadScaleMode = -18,
    kOcrNullReader = -19,
    kOcrBadVersion = -20,
    kOcrBadTraceFlags = -22,
    kOcrFontVersion = -103,
    kOcrFieldCharMissing = -102,
    kOcrBadFieldLayout = -108,
    kOcrFieldListTooLong = -110,
    kOcrNoOriginRoom = -1028,
};

inline constexpr int32_t kOcrMagic = 28031990;
inline constexpr int32_t kOcrCandidateCapacity = 25000;
inline constexpr int32_t kOcrMaxResults = 150;

// Fielding layout as the adapter parses it: the fields of the identifier a text line must hold.
struct OcrFieldEntry {
    uint8_t character;
    int32_t symbolSet;
};
struct OcrField {
    int32_t length;
    int32_t typeMask;
    int32_t listCount;
    const OcrFieldEntry* list;
};
struct OcrFieldLayout {
    int32_t totalLength = 0;
    int32_t fieldCount = 0;
    const OcrField* fields = nullptr;
};

struct OcrAllocParams {
    int32_t version = 4;
    int32_t rows = 0, cols = 0;
    float rowScale = 1, colScale = 1;
    int32_t lPP0 = 1, lPP1 = 101, lPP2 = -2, lPP3 = -2, lPP4 = 2, lPP5 = 4, lPP6 = 1, lPP7 = 0;
    float fPP0 = 0.05f, fPP1 = 0.09f, fPP2 = 0.09f, fPP3 = 0.09f, fPP4 = 0.85f, fPP5 = 0, fPP6 = 0, fPP7 = 0;
    const char* fontFileName = nullptr; // null when the font comes from memory (trace flag 2)
    OcrFieldLayout fieldLayout;
    struct OcrReader* reader = nullptr; // out
    EngineErrorReport errorReport{};
    int32_t byteCounter = 0;
    OcrTraceBlock trace{};
};

// One node of the recognition tree: the characters come first, then the inner nodes, the root last.
// Geometry is scaled to the font scale; offsets are row × stride + column of the padded image.
struct OcrFontNode {
    uint8_t code;
    int32_t symbolSet;
    int32_t classMask;
    int32_t sharedAnchor; // 0: the character searches from its own anchor
    int32_t childCount;
    int32_t* children;     // node indexes, each below this node's own
    int32_t* childOffsets; // origin offset of each child relative to this node
    int32_t* childListB;   // the file's two further per-child lists, kept as read
    int32_t* childListC;
    int32_t fileAnchorRow, fileAnchorCol;
    int32_t anchorRow, anchorCol; // scaled
    int32_t further[4];
    int32_t box[4];     // top, left, bottom, right relative to the anchor
    int32_t cell[4];    // top, left, bottom, right relative to the anchor
    int32_t overlap[4]; // the box widened by lPP2 rows and lPP3 columns
    int32_t window[4];  // rows and columns of the padded image where the origin may lie
    int32_t windowStart, windowEnd;
};

// The pixel test of a node: list 0 (ink) against list 1 (ground), as offsets from the origin.
struct OcrNodeTest {
    int32_t count[2];
    int32_t* offsets[2];
    int32_t threshold[2]; // slot 0 strict, slot 1 relaxed
    float a[2], b[2];
    float centre, quadratic;
};

// A character hypothesis of a read (32 bytes).
struct OcrCandidate {
    int32_t row, col;
    int32_t node; // -1 for a blank placed by the line stage
    int32_t value;
    int32_t status;
    float score;
    float normalised;
    int32_t unused;
};
static_assert(sizeof(OcrCandidate) == 32);

// One entry of a read's result list (13 words).
struct OcrCharResult {
    int32_t code;      // a blank is ' '
    int32_t symbolSet; // 1 for a blank
    int32_t row, col;
    int32_t box[4];    // top row, left column, bottom row, right column
    int32_t flags;     // 1 replaced by the fielding, 2 found by its re-search, 4 checksum-corrected, 8 filler
    int32_t fontIndex; // -1 for a blank
    float confidence;  // 0..100
    float score;       // of the winning test
    float correlation; // -100..100
};
static_assert(sizeof(OcrCharResult) == 52);

// A row piece of the root's origins: count origins one byte apart from first. index is the number
// of origins listed by the spans before it.
struct OcrOriginSpan {
    uint8_t* first;
    int32_t count;
    int32_t index;
};

struct OcrCheckPair;
using OcrCallerChecksum = int (*)(int32_t count, const OcrCheckPair* pairs);
struct OcrFielding;

struct OcrReader {
    // Working image and its geometry.
    uint8_t* image;
    int32_t imageRows, imageCols;
    int32_t paddedRows, stride;
    int32_t topPad, leftPad, bottomPad, rightPad;
    int32_t lastRow, lastCol;
    int32_t leastRow, leastCol, greatestRow, greatestCol;
    int32_t cellHeight, cellWidth; // scaled, less one

    int32_t lPP0, lPP1, lPP2, lPP3, lPP4, lPP5, lPP6, lPP7;
    float fPP0, fPP1, fPP2, fPP3, fPP4, fPP5;

    // Font.
    int32_t nodeCount, charCount;
    OcrFontNode* nodes;
    OcrNodeTest* tests;
    uint8_t** masks; // one (cellHeight + 1) x (cellWidth + 1) mask per character: 0 ground, 1 ink, 2 free
    uint8_t* scratchPlanes[2];
    int32_t pitchMode; // 1 fixed, 0 proportional
    int32_t narrowest;

    int32_t magic;

    // Buffers of the reads.
    // The root's origins as row spans (a list of one pointer an origin would be touched afresh by
    // every new reader, for a line's search window hundreds of kilobytes).
    OcrOriginSpan* rootSpans;
    int32_t rootSpanCount;
    int32_t rootOriginCount;
    bool rootOriginsRising; // every root origin lies past the one before
    int32_t* anchorOffsets;
    int32_t anchorOffsetCount;
    OcrCandidate* candidates;
    int32_t* accepted;
    int32_t* lineRows;
    int32_t* lineCols;
    int32_t* lineAssign;
    int32_t* savedRows;
    int32_t* savedCols;
    int32_t* columnRow;
    int32_t* columnIndex;
    int32_t* columnFlags;
    uint8_t* pairScratch;
    int32_t* histogram;
    uint8_t* scaledImage;

    float fontRowScale, fontColScale;
    float imageRowScale, imageColScale;
    int32_t sourceRows, sourceCols;
    int32_t* byteCounter;
    EngineContext* context;
    OcrFielding* fielding; // compiled fielding layout, null without fielding

    // Read state of the current read.
    int32_t readType;
    int32_t checksumId;
    OcrCallerChecksum checksum;
    int32_t contrastSetting, contrast;
    // Tree walk: start node, origin offset, pass flags, active list, first candidate of the walk.
    int32_t walkNode, walkOffset, walkFlags, walkError;
    int32_t walkLanes; // origins a walk tests side by side: 0 the most the processor can, or 16
    // The origin lists of the walk's first depths, kept for the reader's life: a node's list lives
    // until its subtree is walked, so the nodes of one depth share one, grown when a node needs more.
    static constexpr int32_t kWalkKeptLists = 64;
    uint8_t** walkLists[kWalkKeptLists];
    int32_t walkListCapacity[kWalkKeptLists];
    uint8_t** activeList;
    int32_t activeCount;
    // When set, the walk's start list is the origins of these spans (activeList is not read).
    const OcrOriginSpan* activeSpans;
    int32_t activeSpanCount;
    int32_t candidateStart, candidateCount, passCandidateStart;
    // Accepted list: both passes; the current pass's entries start at passStart.
    int32_t acceptedCount, passStart;
    int32_t lineLength;
    float slope, intercept, skew;
    float pitch, firstColumn;
    int32_t columnCount; // listed start columns (proportional pitch)
    int32_t warnings;
    // Result area.
    int32_t resultCount, contrastFound;
    OcrCharResult results[kOcrMaxResults];
};

int OCRAlloc(OcrAllocParams* params, CAlarm* cancel);
int OCRFree(OcrReader** handle);

void OcrInitStorage(OcrReader* reader);
void OcrFreeStorage(OcrReader* reader, int release);
int AllocStorage(OcrReader* reader, CAlarm* cancel);
int GenerateUnwrapped(OcrReader* reader);

// Reads and scales the whole font into the reader (its geometry, scales and lPP2/lPP3/fPP0..3 set).
int RdFontFile(OcrReader* reader, const char* path, const OcrTraceBlock* trace, CAlarm* cancel);

// The font's box table, as calibration reads it.
struct OcrBoxRecord {
    uint8_t code;
    int32_t symbolSet;
    int32_t classMask;
    int32_t box[4];
    int32_t further[4];
    int32_t listCount[4];
    int32_t* lists[8]; // two lists of each count, kept as read
};
struct OcrBoxTable {
    int32_t count = 0;
    OcrBoxRecord* records = nullptr;
};
int RdScaleTest(OcrBoxTable* table, const char* path, const OcrTraceBlock* trace, int32_t* byteCounter,
                EngineErrorReport* report);
void FreeBoxTable(OcrBoxTable* table);
