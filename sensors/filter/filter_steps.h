#pragma once
// The filter tool's steps: one step type and its parameter records, their stream forms, and the
// dispatcher that runs a step from a source image into a target image over a box. The colour
// identification tool embeds the colour filter record with the same stream form.

#include "vision/blob/blob_extract_params.h"

#include <cstdint>

class CAlarm;
class CInspectionContext;
class CSensor;
class CZORImage;
class CZorIStream;
class CZorOStream;

enum FilterStepType : uint8_t {
    STEP_COPY = 0,
    STEP_GRADIENT = 1,
    STEP_GRADIENT_Y = 2,
    STEP_GRADIENT_X = 3,
    STEP_SMOOTH = 4,
    STEP_LAPLACE = 5,
    STEP_GRADIENT_SUBTRACT = 6,
    STEP_MEDIAN = 7,
    STEP_KIRSCH = 8,
    STEP_CONVOLVE = 9,
    STEP_ERODE = 10,
    STEP_DILATE = 11,
    STEP_ERODE_DILATE = 12,
    STEP_DILATE_ERODE = 13,
    STEP_RECONSTRUCT_ASCENDING = 14,
    STEP_RECONSTRUCT_DESCENDING = 15,
    STEP_AGGREGATION = 16,
    STEP_INTENSITY = 17,
    STEP_FOV_REFERENCE = 18,
    STEP_FOV_BACKGROUND = 19,
    STEP_COLOR_FILTER = 20,
    STEP_INVERSE_LOG = 21,
    STEP_EDGE_DETECTION = 22,
    STEP_BLOB_FILTER = 23,
    STEP_HISTOGRAM_EQUALIZE = 24,
    STEP_RESHUFFLE = 25,
    STEP_FLIP = 26,
    STEP_SEGMENTATION = 27,
    STEP_LINEAR_STRETCH = 28,
};

// Steps whose output is grey whatever the source.
constexpr bool StepMakesGrey(int type) {
    return type == STEP_INTENSITY || type == STEP_HISTOGRAM_EQUALIZE;
}

struct ConvolveParams {
    static constexpr int kSide = 5;
    int32_t Rows = 3;
    int32_t Columns = 3;
    int32_t Divisor = 9;
    bool ClipNegative = false;
    int32_t Kernel[kSide * kSide];
    ConvolveParams();
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s) const;
};

struct MorphologyParams {
    uint32_t RadiusX = 1;
    uint32_t RadiusY = 1;
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s) const;
};

struct IntensityParams {
    int16_t Mode = 6;
    double WeightRed = 0.25, WeightGreen = 0.5, WeightBlue = 0.25;
    double Gain = 1.0;
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s) const;
};

struct FovParams {
    int8_t ReferenceTeachBit = -1; // 255 as a byte: off
    int8_t BackgroundTeachBit = -1;
    bool BackgroundClipNegative = true;
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s) const;
};

struct ColorFilterParams {
    uint16_t ColorToolId = 0xFFFF;
    int32_t ColorIndex = -1;
    bool RemoveColor = false;
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s) const;
};

struct CEdgeDetectParams {
    int32_t Distance = 1;
    int32_t ThresholdPercent = 10;
    bool Binary = false;
    bool Read(CZorIStream& s);
    bool Write(CZorOStream& s) const;
};

struct BlobFilterParams {
    int32_t LevelPercent = 50;
    CBlobExtractParams Blob;
    BlobFilterParams();
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s);
};

struct FlipParams {
    int8_t FlipMode = 1;
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s) const;
};

struct SegmentationParams {
    int32_t EdgeDistance = 1;
    int32_t EdgeThreshold = 10;
    CBlobExtractParams Blob;
    SegmentationParams();
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s);
};

struct StretchParams {
    uint8_t LowRed = 0, HighRed = 255, LowGreen = 0, HighGreen = 255, LowBlue = 0, HighBlue = 255;
    bool SingleRange = false;
    bool Read(CZorIStream& s);
    void Write(CZorOStream& s) const;
};

// One step: its type and one record of every kind (only the type's own one is streamed and used).
class CFilterItem {
public:
    CFilterItem() = default;
    virtual ~CFilterItem() = default;
    CFilterItem(const CFilterItem&) = default;
    CFilterItem& operator=(const CFilterItem&) = default;

    // The type byte, then the type's record. False when the record cannot be read.
    virtual bool Read(CZorIStream& s);
    virtual bool Write(CZorOStream& s);
    // The type's record alone.
    // False when the record ends early or cannot be read.
    bool ReadParams(CZorIStream& s);
    void WriteParams(CZorOStream& s);

    uint8_t type = STEP_COPY;
    ConvolveParams convolve;
    MorphologyParams morphology;
    IntensityParams intensity;
    FovParams fov;
    ColorFilterParams colorFilter;
    CEdgeDetectParams edge;
    BlobFilterParams blob;
    FlipParams flip;
    SegmentationParams segmentation;
    StretchParams stretch;
};

// Runs one step from source to target over the box between the packed corners (x | y << 16).
// 0, or the step's failure code.
int ProcessFilter(CSensor* sensor, CInspectionContext* ctx, CZORImage* source, CZORImage* target,
                  uint32_t corner0, uint32_t corner1, const CFilterItem& item, CAlarm* deadline);
