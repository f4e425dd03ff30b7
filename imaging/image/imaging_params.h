#pragma once
// The record of everything the camera needs to take one image. Each image slot keeps the record its
// picture was taken with; products, the acquisition controller and the camera driver keep theirs.

#include <cstdint>

// Automatic brightness control ("AutoImage").
struct CBrightnessControl {
    int32_t mode = 0; // 0 off, 1 exposure, 2 gain, 3 both
    int16_t window[4] = {-1, -1, -1, -1};
    int32_t target = 80000;
    int32_t percentile = 80000;
    int32_t gainMinimum = 2000;
    int32_t gainMaximum = 12000;
    int32_t exposureMinimum = 30;
    int32_t exposureMaximum = 33000;
};

struct CImageStatistics {
    int16_t window[4] = {-1, -1, -1, -1};
    int32_t markingMode = 0;
    int32_t edgeThreshold = 40;
    int32_t disabled = 0;
    int32_t greyRange = 0;
    int32_t median = 0;
    int32_t focus = 0;
    int32_t spare = 0;
};

class CImagingParams {
public:
    void Assign(const CImagingParams& other) { *this = other; }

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
