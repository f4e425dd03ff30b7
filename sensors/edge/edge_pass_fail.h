#pragma once
// The records of the edge line tools: scan settings per region kind and the pass/fail limits of
// line and circle results.

#include <cstdint>

class CZorIStream;
class CZorOStream;

// How edges are found along the spokes of one region kind.
struct CEdgeScanParams {
    uint8_t polarity = 0;       // 0 any, 1 dark to bright, 2 bright to dark along the spoke
    uint16_t edgeWidth = 4;     // run length on intensity profiles, operator width on gradients
    uint8_t selection = 0;      // 0 first (caliper: first and last), 1 strongest, 2 all
    int32_t fitTolerance = -500; // outlier distance in percent of the local pixel size; <= 0 none
    int32_t fitIterations = 0;
    uint8_t houghStart = 0;
    int32_t houghStep1 = 2; // line: angle step (degrees); circle: centre step (pixels)
    int32_t houghStep2 = 2; // line: distance step; circle: radius step

    // Tag 2 record: width, polarity, selection, tolerance, iterations, Hough flag, two steps. Read
    // answers -75 when a value could not be read.
    int Write(CZorOStream& stream) const;
    int Read(CZorIStream& stream);
};

// A float limit is in force above -0.1; an angle limit above the sentinel + 1 (-99).
class CPassFail {
public:
    virtual ~CPassFail() = default;
    virtual int Write(CZorOStream& stream) const = 0;
    // -75 when a value could not be read.
    virtual int Read(CZorIStream& stream) = 0;

    static bool IsSet(float limit) { return limit > -0.1f; }
};

class CLineFitPassFail : public CPassFail {
public:
    int Write(CZorOStream& stream) const override;
    int Read(CZorIStream& stream) override;
    // 0 pass, -1 contrast, -2/-3 value, -4/-5 angle, -6 straightness; later checks win.
    int Evaluate(int contrast, float low, float high, bool checkAngle, float angle, float straightness) const;

    int32_t minContrast = 1500; // hundredths of a percent; negative: off
    float minValue = -1.0f;
    float maxValue = -1.0f;
    float minAngle = -100.0f;
    float maxAngle = -100.0f;
    float maxStraightness = -1.0f;
    float angleSentinel = -100.0f;
};

class CCircleFitPassFail : public CPassFail {
public:
    int Write(CZorOStream& stream) const override;
    int Read(CZorIStream& stream) override;
    // 0 pass, -1 contrast, -2/-3 radius, -4 roundness, -5/-6 radius range; later checks win.
    int Evaluate(int contrast, float low, float high, float roundness, float minRadius, float maxRadius,
                 bool checkRange) const;

    int32_t minContrast = 1500;
    float minRadius = -1.0f;
    float maxRadius = -1.0f;
    float maxRoundness = -1.0f;
    float minRadiusLow = -1.0f;  // lower limit of the smallest radius
    float maxRadiusHigh = -1.0f; // upper limit of the largest radius
};

// Contrast for limit tests: the statistics range as hundredths of a percent.
constexpr int ContrastForLimits(int rangeByte) {
    return (rangeByte * 10000 + 127) / 255;
}
