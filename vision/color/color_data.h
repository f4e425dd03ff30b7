#pragma once
// CColorData: one colour sample (one grey or three colour channels of statistics, the pixel
// count, and the CIE L*a*b*, chroma and hue values derived from the means), its four distance
// metrics, merging and its colour record. Values are scaled integers: L*, a*, b*, chroma and the
// L*a*b* and CMC distances x 100, hue in hundredths of a degree, RGB distances 10000 = 255 levels.

#include "imaging/image/global_data_object.h"
#include "vision/color/channel_statistics.h"

#include <cstdint>
#include <memory>

class CColorData : public CGlobalDataObject {
public:
    // Distance of colours whose modes differ (3 x 255^2).
    static constexpr int32_t kModeMismatch = 195075;
    // Distance against an invalid colour (sqrt(3) x 10000).
    static constexpr int32_t kInvalidDistance = 17320;

    CColorData();
    ~CColorData() override = default;

    void Clear();
    void Init(uint8_t colorMode, int32_t number);
    void SetId(int32_t number);
    bool CopyFrom(const CColorData& other, bool copyName);

    void ComputeXyzFromRgb();
    void ComputeLab(double x, double y, double z);
    void ComputeChromaHue();
    void UpdateDerived();

    // This colour is the reference. diff receives three signed components.
    int32_t Distance(const CColorData& sample, int metric, uint8_t normalise, uint8_t useDeviation,
                     int32_t deviationWeight, int32_t intensityTolerance, int32_t* diff);
    bool Merge(const CColorData& other);
    // The normalised RGB distance of sample's channel means against this colour as reference.
    int32_t NormalisedDistance(const CColorData& sample, int32_t intensityTolerance) {
        int32_t diff[3];
        return NormalisedRgbDistance(sample, intensityTolerance, diff);
    }

    // Colour record: valid, mode, then (valid only) name, channels, eight integers, enabled.
    int Write(CZorOStream& stream) override;
    int Read(CZorIStream& stream) override;

    CChannelStatistics* Channel(int i) const { return i == 0 ? redStats.get() : i == 1 ? greenStats.get() : blueStats.get(); }

    uint8_t colorMode = 0;
    std::unique_ptr<CChannelStatistics> greyStats;
    std::unique_ptr<CChannelStatistics> redStats, greenStats, blueStats;
    int32_t labL = -1, labA = -1, labB = -1, chroma = -1, hue = -1;
    int32_t pixelCount = -1, modeCount = -1, vectorLength = -1;
    bool enabled = true;
    bool failed = false;
    bool valid = false;
    int32_t deltaL = -1, deltaA = -1, deltaB = -1, deltaC = -1, deltaH = -1, deltaE = -1, deltaCmc = -1;

private:
    int32_t PlainRgbDistance(const CColorData& s, int32_t* diff) const;
    int32_t NormalisedRgbDistance(const CColorData& s, int32_t intensityTolerance, int32_t* diff);
    int32_t DeviationDifference(const CColorData& s) const;
    int32_t LogDistance(const CColorData& s, int32_t* diff) const;
    int32_t LabDistance(const CColorData& s, int32_t* diff);
    int32_t CmcDistance(const CColorData& s, double l, double c, int32_t* diff);
    bool HasModeRecords() const;
};
