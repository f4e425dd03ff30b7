#pragma once
// CColorClusterer: splits the histogram of a region into colour clusters, the histogram's peaks
// with the cells that flow to them, and appends one taught colour per cluster holding more than
// 5 % of the pixels to a colour model.

#include "vision/color/color_lists.h"
#include "vision/histogram/histogram_mgr.h"

#include <cstdint>
#include <memory>

class CAlarm;

class CColorClusterer {
public:
    // 1 colour (5-6-5 histogram), 0 grey (256 bins).
    explicit CColorClusterer(int colorMode);

    // Fill this with the region's pixels before clustering.
    CHistogramMgr& Histogram() { return histogram; }

    // False when cancelled or without memory; colours appended before that stay.
    bool ClusterColor(CColorModel& list, CAlarm* cancel);
    bool ClusterGrey(CColorModel& list, CAlarm* cancel);

private:
    CHistogramMgr histogram;
    bool colorMode;
    std::unique_ptr<uint16_t[]> labels;
    std::unique_ptr<uint16_t[]> parents;
};
