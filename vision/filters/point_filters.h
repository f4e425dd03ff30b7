#pragma once
// Filters of each pixel on its own: intensity (weighted colour planes, or a gain), inverse
// logarithm, histogram equalisation, linear stretch, multiplication and colour-class removal.

#include "vision/filters/ip_filters.h"

class CIntensityFilter : public CIPFilters {
public:
    // Weights in 1/256. A grey source uses weight 1 as its gain. Needs a rectangle wider than 3.
    int Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int weight1, int weight2,
              int weight3);
    bool MaxOfPlanes(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel);
    bool MaxOfPlanesInRegion(const CRunRegion& region, CAlarm* cancel);

private:
    bool PrepareIntensity(CIntRect& rect);
};

// The family's pattern at its simplest, for whoever writes a new filter: prepare, then walk each
// plane pair's row tables; it changes no pixel itself (the region form, like every region form,
// first sets the target to 0 outside the region). The program never calls it.
class CExampleFilter : public CIPFilters {
public:
    // 0, or -64 when the rectangle or the images cannot be prepared.
    int Apply(CPackedPoint corner0, CPackedPoint corner1);
    int ApplyInRegion(const CRunRegion& region);
};

class CInverseLogFilter : public CIPFilters {
public:
    int Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel);
    int ApplyInRegion(const CRunRegion& region, CAlarm* cancel);
};

// Grey planes only; pixels of value 0 stay 0 and take no part in the distribution.
class CHistEqualizeFilter : public CIPFilters {
public:
    int Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel);
};

class CLinearStretchFilter : public CIPFilters {
public:
    // ranges: (low, high) for red, green, blue; the first serves grey images, and every plane
    // when shared.
    int Apply(CPackedPoint corner0, CPackedPoint corner1, const uint8_t ranges[6], CAlarm* cancel,
              bool shared);
    static void BuildTable(uint8_t* table, int low, int high);
};

class CMultiplyFilter : public CIPFilters {
public:
    // One factor per processed plane; target = min((factor x source) >> shift, 255).
    bool Multiply(const CRunRegion& region, const int* factors, int shift, CAlarm* cancel);
    bool MultiplyRect(CPackedPoint corner0, CPackedPoint corner1, const int* factors, int shift,
                      CAlarm* cancel);
};

// A colour class record of the colour tool: kind 1 = colour (65536 entries indexed by a 5-6-5
// colour), else grey (256 entries).
struct CColorClassRecord {
    uint8_t kind = 0;
    const uint8_t* table = nullptr;
};

class CColorFilter : public CIPFilters {
public:
    // Pixels whose class is `classId` become 0 in every plane; the target is marked binary.
    int Apply(const CColorClassRecord* record, CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel,
              int classId);
    int ApplyInRegion(const CColorClassRecord* record, const CRunRegion& region, CAlarm* cancel, int classId);

private:
    const uint8_t* m_table = nullptr;
    bool m_colorRecord = false;
};

// The filter tool's colour step: -2 without a record, -75 when the record's kind does not match
// the image, -78 when the images cannot be set, else CColorFilter::Apply.
int ApplyColorClassFilter(CZORImage* source, CZORImage* target, CPackedPoint corner0, CPackedPoint corner1,
                          int classId, const CColorClassRecord* record, CAlarm* cancel);
