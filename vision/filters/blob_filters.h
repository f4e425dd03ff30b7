#pragma once
// Filters that use the blob engine as an image operation. CIPBlobFilter thresholds a rectangle,
// extracts the blobs with the caller's blob parameters and keeps the source pixels of the blobs
// that survive, clearing everything else. CIPSegmentationFilter cuts the rectangle into regions
// bounded by edges, extracts them as blobs and paints each with its mean grey and mean colour.
// Both set the parameters' maximum blob count to 5000 (the caller's record is changed).

#include "vision/blob/blob_feature_extractor.h"
#include "vision/filters/ip_filters.h"

class CBlobExtractParams;

class CBlobFilterBase : public CIPFilters {
public:
    static constexpr int32_t kMaximumBlobs = 5000;

    CBlobFeatureExtractor& Extractor() { return m_extractor; }

protected:
    // Prepares the target and sizes the work image to the rectangle: 0, -64, -70.
    int PrepareWork(CIntRect& rect, CAlarm* cancel);
    // Paints each run of the labelled image through f(targetRow, sourcePlaneRows, label, x0, x1)
    // per plane; background and rejected codes become 0. 0 or -70.
    template <class F> int Paint(CAlarm* cancel, F&& f);
    int Finish(int result, CAlarm* cancel);

    CBlobFeatureExtractor m_extractor;
    CPackedPoint m_corner0, m_corner1;
};

class CIPBlobFilter : public CBlobFilterBase {
public:
    // 0; -64 preparation failed; -70 cancelled; or the extraction's error.
    int Apply(CPackedPoint corner0, CPackedPoint corner1, int levelPercent, CBlobExtractParams& params, CAlarm* cancel);
    int ApplyInRegion(const CRunRegion& region, int levelPercent, CBlobExtractParams& params, CAlarm* cancel);

private:
    int Run(CIntRect rect, const CRunRegion* region, int levelPercent, CBlobExtractParams& params, CAlarm* cancel);
};

class CIPSegmentationFilter : public CBlobFilterBase {
public:
    // 0; -64 preparation or mean computation failed; -70 cancelled; the edge step's or the
    // extraction's error.
    int Apply(CPackedPoint corner0, CPackedPoint corner1, int thresholdPercent, int distance,
              CBlobExtractParams& params, CAlarm* cancel);
    int ApplyInRegion(const CRunRegion& region, int thresholdPercent, int distance, CBlobExtractParams& params,
                      CAlarm* cancel);

private:
    int Run(CIntRect rect, const CRunRegion* region, int thresholdPercent, int distance, CBlobExtractParams& params,
            CAlarm* cancel);
};
