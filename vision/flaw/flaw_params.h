#pragma once
// Parameter records of the flexible flaw engine: training, locating (the model locator's search
// block) and flaw finding, with their defaults and ranges.
//
// Stored flaw parameters: erodeCount (int32), buildTolerance, markFlaws (uchar), displayImage
// (int32), the blob parameters, diffThreshold (int32), normalizeBrightness, checkFlawCount,
// checkFlawArea (uchar), maxFlawCount, maxFlawArea (int32), polarity (uchar). The minimum area
// and the fill-outside and 8-connected flags travel inside the blob parameters.

#include "vision/blob/blob_extract_params.h"

#include <cstdint>

class CModelLocator;
class CZorIStream;
class CZorOStream;

struct CFfdTrainParams {
    int32_t mode = 2; // 0 intensity checks, 1 contour checks, 2 both
    int32_t learnImageCount = 1;
    int32_t minContourLength = 20;
    int32_t edgeThreshold = 30;
    int32_t level = 0;
    uint8_t paramsOnly = 0;
    uint8_t autoNormalize = 1;

    // 0, or -75 for a value out of range.
    int Validate() const;
};

// The search block of the model locator, fields 1 to 32 in block order.
struct CFfdLocateParams {
    uint8_t field1 = 1;
    int32_t field2 = 70;
    int32_t field3 = 2;
    int32_t field4 = 1;
    int32_t field5 = 30;
    int32_t field6 = 5;
    uint8_t field7 = 0;
    int32_t field8 = 10;
    int32_t field9 = 20;
    uint8_t field10 = 0;
    int32_t field11 = 20;
    uint8_t field12 = 1;
    int32_t field13 = 10;
    int32_t field14 = 40;
    uint8_t field15 = 1;
    int32_t field16 = 1;
    int32_t field17 = 3;
    int32_t field18 = 10;
    uint8_t field19 = 0;
    uint8_t field20 = 1, field21 = 1, field22 = 1, field23 = 1;
    int32_t field24 = 10;
    int32_t field25 = 20;
    int32_t field26 = 30;
    int32_t field27 = 10;
    int32_t field28 = 40;
    uint8_t field29 = 0;
    int32_t field30 = 50;
    uint8_t field31 = 0;
    int32_t field32 = 80;

    void CopyTo(CModelLocator& locator) const;
};

struct CFfdFlawSettings {
    int32_t diffThreshold = 25;
    int32_t minFlawArea = 30;
    uint8_t fillOutside = 1;
    uint8_t normalizeBrightness = 0;
    uint8_t eightConnected = 1;
    int32_t polarity = 0; // 0 both, 1 live brighter, 2 live darker
    int32_t erodeCount = 0;
    uint8_t buildTolerance = 1;
    uint8_t checkFlawCount = 1;
    int32_t maxFlawCount = 0;
    uint8_t checkFlawArea = 1;
    int32_t maxFlawArea = 30;

    // 0, or -75 for a value out of range.
    int Validate() const;
};

struct CFfdFlawParams : CFfdFlawSettings {
    CFfdFlawParams();

    // Takes the caller's settings and hands area and connectivity to the blob parameters.
    void Assign(const CFfdFlawSettings& settings);
    // 0, or the stream's failure.
    int Write(CZorOStream& out);
    int Read(CZorIStream& in);

    int32_t displayImage = 0; // 1 aligned reference, 2 aligned tolerance, 3 difference
    CBlobExtractParams blobParams;
    uint8_t markFlaws = 0;
    uint8_t referenceChanged = 0;
    uint8_t learnedChanged = 0;
};

