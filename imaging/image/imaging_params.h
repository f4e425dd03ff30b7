#pragma once
// The record of everything the camera needs to take one image. Each image slot keeps the record its
// picture was taken with; products, the acquisition controller and the camera driver keep theirs.

#include <cstdint>

class CZorIStream;
class CZorOStream;
class CBaseImageData;
class CImageDraw;
struct TMState;

// Automatic brightness control ("AutoImage").
struct CBrightnessControl {
    static constexpr uint32_t kStamp = 0x20040520;

    int32_t mode = 0; // 0 off, 1 exposure, 2 gain, 3 both
    int16_t window[4] = {-1, -1, -1, -1};
    int32_t target = 80000;     // 1/100000 of 255
    int32_t percentile = 80000; // 1/100000 of the pixels
    int32_t gainMinimum = 2000;
    int32_t gainMaximum = 12000;
    int32_t exposureMinimum = 30;
    int32_t exposureMaximum = 33000;

    // 0, 1 for a wrong stamp; the limits are put in order after reading.
    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream, bool withStamp) const;
    // Measures the image over the window and works out the correction for the values the image
    // was taken with: 0 nothing to change, 1 a new exposure, 2 a new gain (in *exposure / *gain).
    int Compute(const CBaseImageData& image, uint32_t* exposure, uint16_t* gain) const;
};

struct CImageStatistics {
    static constexpr uint32_t kStamp = 0x20040520;

    int16_t window[4] = {-1, -1, -1, -1};
    int32_t markingMode = 0; // 0 none, 1 equalised view, 2 edge pixels
    int32_t edgeThreshold = 40;
    int32_t disabled = 0; // not stored
    int32_t greyRange = 0;
    int32_t median = 0;
    int32_t focus = 0;
    int32_t spare = 0;

    // 0, -1 for a wrong stamp.
    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream) const;
    // Grey range, median and focus of the window of the image's grey plane. With a marking mode and
    // a draw, the draw's markings go on and it marks the equalised view (1) or the edge pixels (2).
    void Run(const CBaseImageData& image, CImageDraw* draw = nullptr);
};

class CImagingParams {
public:
    static constexpr uint32_t kStampOld = 0x20041223;
    static constexpr uint32_t kStamp = 0x20060222;

    void Assign(const CImagingParams& other) { *this = other; }
    // 0; 1 for an unknown stamp (record untouched) or a sub-record's stamp; the stream's error
    // word tells a short read.
    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream) const;
    // The three replies of the product query; 0, or the first failed send's result.
    int Send(TMState* session) const;

    int32_t TriggerDelayType = 0;
    uint32_t DelayAfterTrigger = 0;
    uint32_t CountAfterTrigger = 0;
    int32_t word12 = 0;
    int32_t LineTriggerType = 0;
    uint32_t LineTriggerTime = 100;
    uint32_t LineTriggerCount = 1;
    uint32_t ExposureTime = 8300;
    uint8_t AntibloomingEnabled = 0;
    uint8_t IlluminationEnabled = 1;
    uint32_t ActiveStrobes = 31;
    int16_t AcquisitionWindow[4] = {0, 0, 32767, 32767}; // x0, y0, x1, y1
    uint16_t AntiBloomingLevel = 200;
    uint16_t Gain = 2000;
    uint16_t DigitizingRate = 3;
    uint16_t IlluminationLevel = 1000;
    uint32_t word56 = 0;
    CBrightnessControl AutoImage;
    CImageStatistics statistics;
};
