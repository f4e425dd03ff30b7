// "LZOR/Window;" and "LZOR/Image;": the rectangle value of scripts, and images a background script
// acquires with its own settings, processes, inspects and hands to the image history.
#pragma once

#include "imaging/draw/image_draw.h"
#include "imaging/image/imaging_params.h"
#include "script/vm/jvm_object.h"

#include <cstdint>

class CJVMRunTime;

class jWindow : public jObject {
public:
    jWindow() : jObject("LZOR/Window;") {}
    jWindow(int16_t x1, int16_t y1, int16_t x2, int16_t y2)
        : jObject("LZOR/Window;"), m_corner{x1, y1, x2, y2} {}
    int GetField(CJVMRunTime* run, int fieldIndex) override;
    int PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) override;

    int16_t m_corner[4] = {}; // X1, Y1, X2, Y2
};

class jImage : public jObject {
public:
    jImage() : jObject("LZOR/Image;") {}
    ~jImage() override;
    int GetField(CJVMRunTime* run, int fieldIndex) override;
    int PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) override;
    // Whether the object holds a pool slot its view is bound to.
    bool Holds() const { return m_handle >= 0 && m_handle < 100 && m_bound; }

    CImagingParams m_params;
    int32_t m_id = -1;
    CImageDraw m_view;
    bool m_bound = false;
    int32_t m_handle = -1;
    int32_t m_timeout = -1;
    // False for the image of a sensor run, which the inspection owns.
    bool m_ownsSlot = true;
};

int ImageFieldIndex(const char* name);
int WindowFieldIndex(const char* name);

// The pixel work of the processing natives on a plane's row table (rows[y][x]); rect is x1, y1, x2, y2
// inclusive, already clamped to the image.
void BuildThresholdTable(int32_t a, int32_t b, int32_t m, int32_t c, int32_t w, uint8_t table[256]);
void MapRect(uint8_t* const* rows, const int16_t rect[4], const uint8_t table[256]);
// Weights row by row; scaled: the sum is a fixed-point value with 5 fraction bits. 0, or -1 without memory.
int FilterRect(uint8_t* const* rows, const int16_t rect[4], const int32_t weights[9], bool scaled);
// 0, or -1 when a coefficient lies outside -1024 to 1023.2396875 (nothing changes).
int DoubleFilterWeights(const double coefficients[9], int32_t weights[9]);
// 0, or -1 when the scratch images cannot be made.
int MorphRect(uint8_t* const* rows, const int16_t rect[4], int32_t steps, int32_t level, int32_t value0,
              int32_t value1, bool dilate);
void CombineRect(uint8_t* const* rows, uint8_t* const* other, const int16_t rect[4], bool add);
// Copies source's window (clamped to sourceBounds) to (x, y) of rows, clamped to bounds.
void CopyRect(uint8_t* const* rows, const int16_t bounds[4], uint8_t* const* source, const int16_t window[4],
              int32_t x, int32_t y);

int NativeWindowNew(CJVMRunTime* run);
int NativeWindowInit(CJVMRunTime* run);

int NativeImageNew(CJVMRunTime* run);
int NativeImageInit(CJVMRunTime* run);
int NativeImageAcquire(CJVMRunTime* run);
int NativeImageInspect(CJVMRunTime* run);
int NativeImageSave(CJVMRunTime* run);
int NativeImageGetWindow(CJVMRunTime* run);
int NativeImageSetWindow(CJVMRunTime* run);
int NativeImageSetAutoExposureParams(CJVMRunTime* run);
int NativeImageMap(CJVMRunTime* run);
int NativeImageMapWindow(CJVMRunTime* run);
int NativeImageThreshold(CJVMRunTime* run);
int NativeImageThresholdWindow(CJVMRunTime* run);
int NativeImageNegate(CJVMRunTime* run);
int NativeImageNegateWindow(CJVMRunTime* run);
int NativeImageErode(CJVMRunTime* run);
int NativeImageErodeWindow(CJVMRunTime* run);
int NativeImageDilate(CJVMRunTime* run);
int NativeImageDilateWindow(CJVMRunTime* run);
int NativeImageFilterInt(CJVMRunTime* run);
int NativeImageFilterIntWindow(CJVMRunTime* run);
int NativeImageFilterDouble(CJVMRunTime* run);
int NativeImageFilterDoubleWindow(CJVMRunTime* run);
int NativeImageSubtract(CJVMRunTime* run);
int NativeImageSubtractWindow(CJVMRunTime* run);
int NativeImageAdd(CJVMRunTime* run);
int NativeImageAddWindow(CJVMRunTime* run);
int NativeImageCopy(CJVMRunTime* run);
int NativeImageClear(CJVMRunTime* run);
