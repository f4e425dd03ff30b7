#pragma once
// The one object through which a tool thresholds: it owns a grey histogram and the threshold
// object of the tool's selection, fills the histogram (at most once between resets, and only
// when the method or the requested statistics need it), lets the object compute its level,
// binarises, and reports the level and grey statistics.

#include "inspection/sensor/sensor.h"
#include "vision/color/channel_statistics.h"
#include "vision/histogram/histogram_mgr.h"
#include "vision/threshold/threshold.h"

#include <memory>

class CRLEImage;
class CThrMgrParams;

class CThresholdMgr {
public:
    CThresholdMgr();
    ~CThresholdMgr();
    CThresholdMgr(const CThresholdMgr&) = delete;
    CThresholdMgr& operator=(const CThresholdMgr&) = delete;

    bool IsValid() const { return m_histogram.IsValid(); }
    bool IsReady() const { return IsValid() && m_object != nullptr; }

    // 0; -2 for a code outside the table, -7 without memory (no object is left either way).
    int SetType(int code);
    int Configure(const CThrMgrParams& selection, CSensor* owner, int selector, CAlarm* deadline);
    // A window of two levels in 1/10000; type 32, requested statistics 2.
    int SetFixedWindow(int low, int high);
    int UsePercentContrast(uint32_t flags);
    int SetPercent(int percent);
    void SetCancel(CAlarm* deadline);
    void Reset();

    int GetType() const { return m_type; }
    uint32_t GetRequestedFlags() const { return m_flags; }
    void SetRequestedFlags(uint32_t flags) { m_flags = flags; }
    int GetThreshold();
    int SetThresholdLevel(int level);
    int BuildLookupTable(uint8_t* table, uint8_t below, uint8_t above);
    int32_t* GetHistogramBins() const;
    CHistogramMgr& GetHistogramMgr() { return m_histogram; }
    CHistogram* GetHistogram() const { return m_histogram.GetGrey(); }
    CGenericThreshold* GetObject() const { return m_object.get(); }
    int GetPixelCount() const { return m_pixelCount; }

    // range: the profile's least and greatest sample, when the caller has them already.
    int ComputeThresholdOverProfile(CImageDraw& context, const ISmoothLine& profile,
                                    const int* range = nullptr);
    // True when the grey range a profile's computation leaves is that of its samples alone: a
    // fixed level asked for the range only, over a grey histogram that keeps zero. Bounds on the
    // samples then bound the statistics.
    bool ProfileRangeIsSampleRange() const;
    int ComputeThresholdOverPath(CImageDraw& context, CPackedPoint start, const int32_t* steps, int count,
                                 int sampling);
    int ComputeThresholdOverSpokes(CImageDraw& context, const CScanSet& spokes, int sampling);
    int ComputeThresholdOverRegion(CImageDraw& context, const CRunRegion& region, CPackedPoint first,
                                   CPackedPoint last, int xSampling, int ySampling);
    int ComputeThresholdOverRect(CImageDraw& context, const CIntRect& rect);
    int ComputeThresholdOverRows(const uint8_t* const* rows, const CIntRect& rect);
    int ComputeThresholdOverShapeSet(CImageDraw& context, const ISmoothLine* const* profiles, int count);

    int BinarizeRegionToImage(CImageDraw& context, CZORImage* target, CPackedPoint origin,
                              const CRunRegion& region, uint8_t below, uint8_t above);
    int BinarizeRegion(CImageDraw& context, uint8_t* const* target, CPackedPoint origin,
                       const CRunRegion& region, uint8_t below, uint8_t above);
    int BinarizeRegionToRLE(CImageDraw& context, CRLEImage& image, const CRunRegion& region, uint8_t below,
                            uint8_t above);
    int BinarizeRectToInts(const uint8_t* const* rows, int32_t* out, int rowStep, const CIntRect& rect,
                           int below, int above);
    int BinarizeRectToBits(const uint8_t* const* rows, CBitImage& bits, const CIntRect& rect);
    int BinarizeImageRectToBits(CImageDraw& context, CBitImage& bits, const CIntRect& rect);
    int BinarizePath(CImageDraw& context, const int32_t* steps, int count, CPackedPoint start,
                     CZorArray<uint8_t>& out, uint8_t below, uint8_t above);

    // The requested statistics: what the object holds, the rest from the histogram.
    int GetStatistics(CChannelStatistics& record);

private:
    template <class Fill, class Call> int Compute(Fill&& fill, Call&& call);
    bool MustCompute();
    // The checks before binarising a region, and its statistics where the object needs them.
    int PrepareBinarize(CImageDraw& context, const CRunRegion& region, bool hasTarget);
    bool Cancelled() const { return m_object && m_object->IsCancelled(); }

    CHistogramMgr m_histogram;
    std::unique_ptr<CGenericThreshold> m_object;
    int32_t m_type = -1;
    uint32_t m_flags = 0;
    int m_pixelCount = 0;
};

// A tool output that thresholds: the manager (created at Reset), the level and the grey
// statistics of the thresholded area.
class CThresholdingSensorOutput : public CSensorOutput {
public:
    CThresholdingSensorOutput();
    ~CThresholdingSensorOutput() override;

    int Save(CZorOStream& stream) override { return CSensorOutput::Save(stream); }
    bool GetResult(CResultValue& value, int resultId, int secondId) override {
        return CSensorOutput::GetResult(value, resultId, secondId);
    }
    void Clear() override;
    void Reset() override { ResetThreshold(); }
    // Configures the manager from the sensor's threshold selection for the run: -64 when the
    // method cannot be made, -75 for any other failure.
    int PrepareRun(CSensor& sensor, CInspectionContext& ctx) override;
    // The base reset, then the manager (created when missing); -64 when it cannot be.
    int ResetThreshold();
    virtual void UpdateStatistics();

    CThresholdMgr* GetThresholdMgr() const { return m_manager.get(); }
    bool HasThresholdMgr() const { return m_manager != nullptr; }
    const CChannelStatistics& GetStatistics() const { return m_statistics; }

    int32_t m_thresholdLevel = 0;
    CChannelStatistics m_statistics;
    int32_t m_extra = 0;

private:
    std::unique_ptr<CThresholdMgr> m_manager;
};
