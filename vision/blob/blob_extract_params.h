#pragma once
// Blob extraction settings of a tool and the extraction itself: morphology steps, marking the
// pixels outside the ROI, run encoding and labelling.

#include <cstdint>

class CAlarm;
class CBlobFeatureExtractor;
class CZorIStream;
class CZorOStream;

class CBlobExtractParams {
public:
    static constexpr int kSteps = 5;

    CBlobExtractParams() = default;

    // Stream form: minimum contrast, eight-connected, keep edge blobs, areas, polarity, the five
    // steps (kind, x, y), maximum blob count, display setting. Both 0; a count below 50 reads 50.
    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream);

    // 0; -4 label overflow; -64 no memory; -70 cancelled; -75 a step kind above 3.
    int ExtractBlobs(CBlobFeatureExtractor& extractor, CAlarm* cancel) const;
    int ApplyMorphology(CBlobFeatureExtractor& extractor, CAlarm* cancel) const;
    // A contrast in hundredths of a percent falls short of the minimum (whole percent). A stored
    // minimum may be any int32: compared wide, a huge one fails every contrast instead of
    // overflowing.
    bool ContrastTooLow(int contrast) const { return contrast < int64_t{minimumContrast} * 100; }

    uint8_t eightConnected = 1;
    uint8_t keepEdgeBlobs = 0;
    int32_t minimumArea = 10;
    int32_t maximumArea = -1;
    uint8_t polarity = 0;
    int8_t stepKind[kSteps] = {-1, -1, -1, -1, -1};
    int32_t stepSizeX[kSteps] = {};
    int32_t stepSizeY[kSteps] = {};
    int32_t maximumBlobCount = 2000;
    int32_t minimumContrast = 15;
    uint8_t displaySetting = 1;
};
