#pragma once
// CColorRegion: the colour-space region model that fills a cluster's 5-6-5 table: a box around
// the seed colour, optionally widened by a cylinder around the line from black through the seed
// (shades of the colour) and by a cone that follows the colour's direction up to where its
// channels saturate (highlights). A working object of one fill.

#include <cstdint>

class CColorRegion {
public:
    CColorRegion() = default;
    // Box -1, tests off, percentages 50, the table to fill (65536 entries).
    void Init(uint8_t* table, int tableLength);
    void SetBox(int redMin, int redMax, int greenMin, int greenMax, int blueMin, int blueMax);
    void Build(int seedRed, int seedGreen, int seedBlue);
    bool Classify(int r, int g, int b);

    int16_t boxMin[3] = {-1, -1, -1};
    int16_t boxMax[3] = {-1, -1, -1};
    bool useCylinder = false;
    bool useCone = false;
    int8_t lowerTolerance = 50;
    int8_t upperTolerance = 50;
    int8_t coneLimit = 50;
    uint8_t* table = nullptr;
    int tableLength = 0;
    int32_t seed[3] = {0, 0, 0};
    int32_t seedLength = 0;
    int32_t direction[3] = {0, 0, 0};
    int32_t directionLength = 0;
    int32_t saturation1[3] = {-1, -1, -1};
    int32_t saturation2[3] = {-1, -1, -1};
    int32_t radiusSquared = 0;

    // Direction and saturation points, computed on the first cone test of a fill.
    void ComputeCone();

private:
    bool CylinderTest(int r, int g, int b) const;
    bool ConeTest(int r, int g, int b);
    bool coneReady = false;
};
