#pragma once
// The omni-font reader: reads a line of printed characters of any font from a grey region
// with characters the user trained one by one. It thresholds the region, cleans the binary
// image, cuts it into character boxes and classifies each box against the learned list.
// Results: 0, -75 bad argument or setting, -64 no memory, -70 cancelled, -78 an internal
// pool could not be built or an unknown threshold mode, -1 degenerate threshold.

#include "ocr/omnifont/ofo_list.h"
#include "ocr/omnifont/ofo_records.h"

#include <cstdint>

class CAlarm;
class COfoReaderIntensityThresholdingPrivate;

struct OfoRect {
    int32_t left, top, right, bottom; // right and bottom exclusive
};

struct OfoRangeNode {
    OfoLink link;
    int32_t low, high;
};

struct OfoCharacterConstraint {
    int32_t width = 0; // characters per alternative; 0 means no constraint
    OfoList ranges;    // alternatives of width nodes each
};

struct OfoParams {
    uint8_t polarity = 0; // 1: characters brighter than the background
    int32_t maxCharacterGap = 1;
    int32_t maxVerticalGap = 1;
    int32_t minCharacterSpacing = 1;
    int32_t minStrokeWidth = 1;
    int32_t minCharacterMass = 10;
    int32_t minStrokeSize = 1;
    int32_t minCharacterWidth = 0, maxCharacterWidth = 999;
    int32_t minCharacterHeight = 0, maxCharacterHeight = 999;
    int32_t minCharacterCount = 0;
    int32_t maxCharacterCount = 255;
    int32_t gapRegularityWeight = 0, widthRegularityWeight = 0, pitchRegularityWeight = 0;
    int32_t aspectTolerance = 50;
    int32_t sizeTolerance = 800;
    CAlarm* cancel = nullptr;
    OfoCharacterConstraint constraints[kOfoMaxPositions];
    OfoList freeRanges;
};

class COfoReaderCore {
public:
    COfoReaderCore();
    virtual ~COfoReaderCore();
    COfoReaderCore(const COfoReaderCore&) = delete;
    COfoReaderCore& operator=(const COfoReaderCore&) = delete;

protected:
    OfoParams* m_params;
};

class COfoReaderIntensityThresholding : public COfoReaderCore {
public:
    COfoReaderIntensityThresholding();
    ~COfoReaderIntensityThresholding() override;

    int SetPolarity(uint8_t value);
    int SetMaxCharacterGap(int32_t value);
    int SetMaxVerticalGap(int32_t value);
    int SetMinCharacterSpacing(int32_t value);
    int SetMinStrokeWidth(int32_t value);
    int SetMinCharacterMass(int32_t value);
    int SetMinStrokeSize(int32_t value);
    int SetCharacterWidthRange(int32_t minimum, int32_t maximum);
    int SetCharacterHeightRange(int32_t minimum, int32_t maximum);
    int SetMinCharacterCount(int32_t value);
    int SetMaxCharacterCount(int32_t value);
    int SetGapRegularityWeight(int32_t value);
    int SetWidthRegularityWeight(int32_t value);
    int SetPitchRegularityWeight(int32_t value);
    int SetAspectTolerance(int32_t value);
    int SetSizeTolerance(int32_t value);
    int SetThresholdMode(int32_t mode);
    int SetFixedThresholds(int32_t low, int32_t high);
    int SetThresholdBlocks(int32_t blocks);
    int SetProcessingFlags(int32_t flags);
    int SetDropTallBoxes(uint8_t value);
    int SetDropShortBoxes(uint8_t value);
    int SetSubstituteCharacter(uint8_t value);
    int SetMinCharacterScore(int32_t percent);
    int SetScanMode(int32_t mode);
    int SetMinScanScore(int32_t percent);
    int SetScanMargin(int32_t rows);
    int SetFeatureMode(int32_t mode);

    // text: alternatives of 2 x width characters, low codes then high codes; null clears all.
    int SetCharacterConstraint(const char* text, int32_t position, int32_t width);

    // image: grey rows of stride bytes covering region; userBinary: same geometry, used in
    // threshold mode 0; count: in, expected characters (verify modes); out, characters read;
    // results: resultCapacity records (at most 255 are used); binaryOut: region-sized.
    // verifyMode 0 reads, 1 learns every expected character, 2 those read differently.
    int Read(const uint8_t* image, const uint8_t* userBinary, int32_t stride, const OfoRect* region,
             int32_t verifyMode, int32_t* count, OfoCharResult* results, uint8_t* binaryOut, CAlarm* cancel,
             int32_t resultCapacity = kOfoMaxPositions);
    // Learns the character in region; thresholdArea (optional) sets the threshold.
    int Train(const uint8_t* image, const uint8_t* userBinary, int32_t stride, const OfoRect* region,
              const OfoRect* thresholdArea, int32_t labelLength, const char* label, int32_t reference);
    int ComputeThresholds(const uint8_t* image, int32_t stride, const OfoRect* region, int32_t* lows,
                          int32_t* highs, int32_t* count);

    // Replaces the learned list with the records of an export buffer of length bytes.
    int LoadLearnedObjectList(const uint8_t* buffer, int64_t length);
    // Allocates (std::malloc) the export buffer; the caller frees it with std::free.
    int ExportLearnedObjects(uint8_t** buffer, int32_t* length = nullptr);
    int ClearLearnedObjects();
    int RemoveLearnedObject(int32_t index);
    int GetLearnedObjectCount(int32_t* count);
    int GetLearnedObjectInfo(int32_t index, int32_t* count, int32_t* length, char* label, int32_t* height,
                             int32_t* width);

    const OfoParams& Params() const { return *m_params; }
    COfoReaderIntensityThresholdingPrivate& Private() { return *m_private; }

private:
    COfoReaderIntensityThresholdingPrivate* m_private;
};
