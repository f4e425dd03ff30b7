/*
 * Holds the state that the steps of a read hand to each other: settings, buffers, work lists and
 * learned characters stay in members, so a step finds its input where an earlier one left it. In
 * segmentation the binary image becomes ink counts and values per column, then prefix sums, then
 * candidate cells, and at last boxes in the caller's records. Image and area size must therefore
 * be in place before FindBoundingBoxes starts. As the members are shared without a lock, one
 * object can serve only one read at a time.
 */
#pragma once
// Working state of the omni-font reader and the steps of a read: thresholds and clean-up,
// segmentation into character boxes, classification and training, scan search.

#include "ocr/omnifont/ofo_reader.h"

#include <cstdint>
#include <vector>

// A buffer that only grows and keeps its memory between reads.
struct OfoGrowBuffer {
    void* data = nullptr;
    int64_t size = 0;
    OfoGrowBuffer() = default;
    ~OfoGrowBuffer();
    OfoGrowBuffer(const OfoGrowBuffer&) = delete;
    OfoGrowBuffer& operator=(const OfoGrowBuffer&) = delete;
    // The cast checks neither size nor type, and growth may move the memory, so take the pointer
    // after the last allocation for the buffer.
    template <typename T> T* As() const { return static_cast<T*>(data); }
};

// Candidate character cell of the segmentation search.
struct OfoCell {
    // Must stay the first member: the lists hand out OfoLink pointers, and Cell() turns them into
    // cells by a plain cast.
    OfoLink link;
    int32_t start, end; // columns relative to the segment start, end exclusive
    // Means two things in turn. BuildLcl stores how badly the cell fits on its own;
    // SearchBestHorizontalBoundings replaces it with the cost of the whole chain up to this cell,
    // counted from the segment start.
    int32_t cost;
    int32_t pad;
    // Points into the pool of the level before and is null for a first character, so all pools
    // must outlive the walk back along the chain.
    OfoCell* back; // previous character of the chain
};

inline constexpr int32_t kOfoReadMode = 0;
inline constexpr int32_t kOfoTrainMode = 100;
inline constexpr int kOfoSegmentLimit = 64;
// A normalised pixel is ink when the bilinear mean of its four 0/255 samples, in 11-bit
// fixed point (weights up to 2048 x 2048), reaches 127.
inline constexpr int64_t kOfoInkCutOff = int64_t(127) << 22;

// T[n] = floor(8 * sqrt(n)), n = 0..511: the column value of n ink pixels.
int32_t OfoColumnWeight(int32_t n);

class COfoReaderIntensityThresholdingPrivate {
public:
    explicit COfoReaderIntensityThresholdingPrivate(OfoParams* params);
    ~COfoReaderIntensityThresholdingPrivate();
    COfoReaderIntensityThresholdingPrivate(const COfoReaderIntensityThresholdingPrivate&) = delete;
    COfoReaderIntensityThresholdingPrivate& operator=(const COfoReaderIntensityThresholdingPrivate&) = delete;

    bool Cancelled() const;
    // A block count has no effect outside modes 2 and 3; there the whole area is one block, and
    // index 0 holds its thresholds.
    int32_t BlocksInForce() const { return (thresholdMode == 2 || thresholdMode == 3) ? thresholdBlocks : 1; }
    bool Light() const { return params->polarity != 0; }
    int AllocateGrowOnlyMemory(OfoGrowBuffer& buffer, int64_t size);

    int DoReadOrTrain(const uint8_t* image, const uint8_t* userBinary, int32_t stride, const OfoRect* region,
                      const OfoRect* thresholdArea, int32_t* count, OfoCharResult* results, int32_t mode,
                      uint8_t* binaryOut, int32_t capacity);
    int CheckCollectiveValidityOfAlgorithmParm(int32_t mode) const;

    // Thresholds and clean-up.
    int ComputeThreshold(const uint8_t* image, int32_t stride, const OfoRect& rect, int32_t* low,
                         int32_t* high);
    int BuildHistogram(const uint8_t* image, int32_t stride, const OfoRect& rect);
    int TrimHistogram(const OfoRect& rect);
    int ComputeOtsuThresholdInteger(const OfoRect& rect, int32_t* t);
    int FurtherObjectFitAfterOtsu(const OfoRect& rect, const uint8_t* image, int32_t stride, int32_t* t);
    int ComputeBlockThresholds(const uint8_t* image, int32_t stride, const OfoRect& rect, int32_t* blockSize);
    OfoRect BlockRect(const OfoRect& rect, int32_t block, int32_t blockSize) const;
    int CreateBinaryImageBlock(const uint8_t* image, int32_t stride, const OfoRect& rect, int32_t destColumn,
                               int32_t destRow, int32_t low, int32_t high, uint8_t* binary,
                               int32_t binaryWidth);
    int CopyUserSuppliedBinaryImage(const uint8_t* source, int32_t stride, const OfoRect& rect);
    int CleanStrokes();
    int RemoveSmallStrokes(int32_t* removed);
    int RemoveThinStrokes();
    int32_t FloodReplace(int32_t row, int32_t column, uint8_t from, uint8_t to);

    // Segmentation.
    int FindBoundingBoxes(int32_t* count, OfoCharResult* results, int32_t capacity);
    int ComputeLlo();
    int SplitSegments(int32_t* starts, int32_t* lengths, int32_t* count);
    int SearchBestHorizontalBoundings(int32_t start, int32_t length, int32_t* found, OfoCharResult* results,
                                      int32_t capacity);
    int BuildLcl(int32_t start, int32_t length);
    int FitBoxesVertically(int32_t* count, OfoCharResult* results);
    int FitBoxesHorizontally(int32_t* count, OfoCharResult* results, bool* changed);
    void AssignBoxThresholds(OfoCharResult& result) const;

    // Classification, training, scan search.
    int ClassifyObject(OfoCharResult* result, const uint8_t* binary, int32_t binaryWidth,
                       const OfoCharacterConstraint* constraint, int32_t onlyIndex, int32_t train);
    int TrimBoundingBox(const OfoRect& box, const uint8_t* binary, int32_t binaryWidth, OfoRect* trimmed);
    int ResizeAndSquareObject(const uint8_t* binary, int32_t binaryWidth, const OfoRect& trimmed,
                              int32_t size);
    int BuildMassMasks();
    int ComputeMassFeatures(int32_t size, int32_t* features);
    int MatchLearnedCharacters(OfoCharResult* result, const OfoCharacterConstraint* constraint,
                               int32_t onlyIndex, int64_t* bestDistance);
    void ComputeReferenceScore(OfoCharResult* result, const int32_t* features, int64_t bestDistance);
    int PackNormalisedImage(uint8_t* image, uint32_t* packed, bool pack);
    int GetLearnedSizeRange(int32_t* minHeight, int32_t* maxHeight, int32_t* minWidth,
                            int32_t* maxWidth) const;
    int ScanSearch(const uint8_t* image, int32_t stride, const OfoRect& region, int32_t* count,
                   OfoCharResult* results, int32_t capacity);

    // Learned characters.
    OfoLearnedCharacter* TakeLearnedNode();
    void ReleaseLearnedNode(OfoLearnedCharacter* node);
    int LoadLearnedObjectList(const uint8_t* buffer, int64_t length);
    int ExportLearnedObjects(uint8_t** buffer, int32_t* length);
    void ClearLearnedObjects();
    OfoLearnedCharacter* LearnedAt(int32_t index) const;

    OfoParams* params;
    int32_t thresholdMode = 1;
    int32_t fixedLow = 0, fixedHigh = 0;
    int32_t thresholdBlocks = 1;
    int32_t processingFlags = 0;
    // When set, a box outside the height limits is removed from the results; when 0, its rows are
    // adjusted instead.
    uint8_t dropTallBoxes = 0, dropShortBoxes = 0;
    uint8_t substituteCharacter = '?';
    int32_t minCharacterScore = 700;
    int32_t scanMode = 0;
    int32_t minScanScore = 0;
    int32_t scanMargin = 0;
    int32_t normalisedSize = kOfoNormalisedSize;
    int32_t blockLows[kOfoMaxPositions] = {};
    int32_t blockHighs[kOfoMaxPositions] = {};

    // Histogram of the last threshold computation.
    int32_t histogram[256] = {};
    int64_t trimmedCount = 0;
    int32_t lowIndex = 0, highIndex = 255;

    // Thresholding area of the current pass.
    OfoRect area{};
    int32_t areaWidth = 0, areaHeight = 0;
    int32_t blockSize = 0;
    OfoGrowBuffer binary, columnMap;
    // Counts, values and runs have one int32 entry per column. The prefix buffers have one entry
    // more, so the sum over columns a to b - 1 is p[b] - p[a] with no special case at column 0.
    OfoGrowBuffer inkCount, inkPrefix, columnValue, valuePrefix, emptyRun, gapPrefix;
    OfoGrowBuffer refineMin, refineMax;
    OfoGrowBuffer normalised, workImage, masks, visitMap;
    std::vector<uint32_t> pointStack;

    // Segmentation search.
    OfoGrowBuffer cellPool;
    // Links cells inside cellPool, highest cost first, so the cell to give up when the pool is
    // full is at the head. The list is void once cellPool is rebuilt.
    OfoList candidates;
    int32_t candidateCount = 0;
    // One malloc block per level of the search. The blocks of one segment stay until a later
    // search frees them.
    std::vector<OfoCell*> levelPools;
    // 0 turns the regularity terms off; otherwise it is the cost of one column of irregularity,
    // 500 times the sum of the three weights.
    int32_t spacingPenalty = 0;

    // Features of the box being classified.
    int32_t features[kOfoFeatureCount] = {};
    int64_t integral[64 * 64] = {};

    OfoList learned;
    int32_t learnedCount = 0;
    OfoList freeLearned;
};
