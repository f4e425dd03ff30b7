#pragma once
// The histograms of one region of interest: one grey histogram (256 or 65536 bins), or a 5-6-5
// colour histogram with three 256-bin channel histograms. It rebuilds only when the requested
// statistics need more than it holds (presence < counted), and reports grey or colour statistics
// with the reflectance calibration applied to the means.
//
// Statistics flags: 0x01/0x02/0x04 mean, median, minimum, maximum, range; 0x08 deviation;
// 0x10 mode; 0x20 full counts; 0x40, 0x80 the tools' own. A request within 0x42 only needs
// presence.

#include "vision/histogram/color_histogram.h"

#include <memory>

class CZORImage;
class CScanSet;
struct CChannelStatistics;

class CColorData;
class CClusterData;

class CHistogramMgr {
public:
    enum Kind { KIND_GREY = 0, KIND_COLOR = 1, KIND_GREY16 = 2 };
    enum State { STATE_NONE = 0, STATE_PRESENCE = 1, STATE_COUNTED = 2, STATE_CHANNELS = 4 };
    static constexpr uint32_t kCountingMask = 0xBD;

    explicit CHistogramMgr(int kind = KIND_GREY) { Init(kind); }
    CHistogramMgr(const CHistogramMgr&) = delete;
    CHistogramMgr& operator=(const CHistogramMgr&) = delete;

    void Init(int kind);
    void Free();
    bool IsValid() const { return m_current != nullptr; }
    void Reset();

    // True when the request needs a (re)build; sets the presence mode it needs.
    bool NeedsUpdate(uint32_t flags);
    bool NeedsChannelHistograms(uint32_t flags);

    // Grey accumulations (grey mode, non-zero flags, only when a rebuild is needed).
    void AddRect(const uint8_t* const* rows, uint32_t flags, const CIntRect& rect);
    void AddRect16(const uint16_t* const* rows, uint32_t flags, const CIntRect& rect);
    // range: the samples' least and greatest, when the caller has them already.
    void AddProfile(uint32_t flags, const uint8_t* samples, int count, const int* range = nullptr);
    void AddPath(const uint8_t* const* rows, uint32_t flags, CPackedPoint start, const int32_t* steps,
                 int count, int sampling);
    void AddSpokes(const uint8_t* const* rows, uint32_t flags, const CScanSet& spokes, int sampling);
    void AddRegion(const uint8_t* const* rows, uint32_t flags, CPackedPoint first, CPackedPoint last,
                   const CRunRegion& region, int xSampling, int ySampling);
    // Over an image: its grey plane in grey mode, its colour planes in colour mode.
    void AddImageRect(const CZORImage& image, uint32_t flags, const CIntRect& rect);
    void AddImageRegion(const CZORImage& image, uint32_t flags, CPackedPoint first, CPackedPoint last,
                        const CRunRegion& region, int xSampling, int ySampling);
    void AddImagePath(const CZORImage& image, uint32_t flags, CPackedPoint start, const int32_t* steps,
                      int count, int sampling);

    void GetStatistics(uint32_t flags, CChannelStatistics* record);
    void GetColorStatistics(uint32_t flags, CColorData* data);
    void GetChannelMeans(double& red, double& green, double& blue);
    bool ComputeRegionPlaneMeans(CZORImage& image, const CRunRegion& region);
    // Mode 0 MaskAtLeast, 1 SetMaskAtLeast, 2 ClearMaskAtLeast into the cluster's table.
    bool MaskBins(int mode, int n, CClusterData* cluster);
    // Pixels whose colour bin one of the taking-part clusters covers; -64 without memory. With
    // store, each counted cluster's pixel count becomes its coverage.
    int64_t CountModelCoverage(CClusterData* const* models, int count, int64_t* coverages,
                               const uint8_t* enabled, bool store);

    CHistogram* GetCurrent() const { return m_current; }
    CHistogram* GetGrey() const { return m_grey.get(); }
    CColorHistogram* GetColor() const { return m_color.get(); }
    CHistogram* GetChannel(int i) const { return m_channels[i].get(); }
    int GetState() const { return m_state; }
    bool IsColorMode() const { return m_colorMode; }
    int GetPixelCount() const { return m_count; }
    int GetChannelCount(int i) const { return m_channelCounts[i]; }

private:
    bool GreyReady(uint32_t flags) { return m_grey && !m_colorMode && flags && NeedsUpdate(flags); }
    void FillRecord(CHistogram& h, uint32_t flags, CChannelStatistics& record, int table);

    std::unique_ptr<CHistogram> m_grey;
    std::unique_ptr<CColorHistogram> m_color;
    CHistogram* m_current = nullptr;
    int m_state = 0;
    bool m_colorMode = false;
    int m_count = 0;
    std::unique_ptr<CHistogram> m_channels[3];
    int m_channelCounts[3] = {0, 0, 0};
};
