#pragma once
// Grey-value histograms over the pixel sets tools work on (rectangles, run-length regions with
// sub-sampling, profiles, address-step paths, spoke sets) and the statistics derived from them.
//
// Row tables are indexed by absolute image row and address pixel x of a row directly.
// Sampling factors are in 1/10000 (10000 = every pixel).

#include "imaging/geometry/packed_point.h"

#include <cstdint>
#include <memory>

class CRunRegion;
class CScanSet;
struct CChannelStatistics;

class CHistogram {
public:
    static constexpr int kSampleAll = 10000;

    // 256 bins, or 65536 for 16-bit data.
    explicit CHistogram(bool sixteenBit = false) : CHistogram(sixteenBit ? 65536 : 256, 0) {}
    virtual ~CHistogram() = default;
    CHistogram(const CHistogram&) = delete;
    CHistogram& operator=(const CHistogram&) = delete;

    // Resets total and used range and allocates the bins when absent; false without memory.
    bool Allocate();
    // Allocates and zeroes every bin.
    bool Clear();
    bool IsAllocated() const { return m_bins != nullptr; }

    // Accumulations: each clears first (AccumulateProfile excepted), stores and returns the total,
    // -1 when the bins cannot be allocated.
    int AddRect(const uint8_t* const* rows, const CIntRect& rect);
    int AddRect16(const uint16_t* const* rows, const CIntRect& rect);
    int AddRegion(const uint8_t* const* rows, const CRunRegion& region, CPackedPoint first,
                  CPackedPoint last);
    int AddRegionSampled(const uint8_t* const* rows, const CRunRegion& region, CPackedPoint first,
                         CPackedPoint last, int xSampling, int ySampling);
    int MarkRegionSampled(const uint8_t* const* rows, const CRunRegion& region, CPackedPoint first,
                          CPackedPoint last, int xSampling, int ySampling);
    // range: the samples' least and greatest, when the caller has them already.
    int AddProfile(const uint8_t* samples, int count, const int* range = nullptr);
    int AccumulateProfile(const uint8_t* samples, int count);
    // A path visits its start pixel and the pixels after each of its first count - 1 steps.
    int AddPath(const uint8_t* const* rows, CPackedPoint start, const int32_t* steps, int count,
                int sampling);
    int AddSpokes(const uint8_t* const* rows, const CScanSet& spokes, int sampling);

    int32_t* GetBins() const {
        Settle();
        return m_bins.get();
    }
    int GetBinCount() const { return m_binCount; }
    int GetTotal() const { return m_total; }
    int GetFirstUsed() const { return m_firstUsed; }
    int GetLastUsed() const { return m_lastUsed; }
    bool IsPresence() const { return m_presence; }
    void SetPresence(bool presence) { m_presence = presence; }
    bool GetExcludeZero() const { return m_excludeZero; }
    void SetExcludeZero(bool exclude) { m_excludeZero = exclude; }

    // First and last non-zero bin; returns the maximum. Nothing is written for an empty histogram.
    int GetRange(int& minimum, int& maximum, int& contrast);
    void GetMedianAndMean(int& median, double& mean);
    void GetStdDev(int& out);
    void GetMeanAbsDeviation(int center, int& out);
    void GetMode(int& mode, int& count, bool includeLast);
    void FillChannelStatistics(CChannelStatistics& record);
    void MaskAtLeast(uint8_t* mask, int n) const;
    void SetMaskAtLeast(uint8_t* mask, int n) const;
    void ClearMaskAtLeast(uint8_t* mask, int n) const;
    int64_t WeightedSum(const uint8_t* weights, uint8_t* mask) const;

protected:
    CHistogram(int binCount, int);
    // A presence profile's marks wait in a copy of its samples until the bins are read: most
    // profiles are asked their range only, which the samples give. Every reader of the bins
    // settles them first; every accumulation that clears drops them.
    void Settle() const {
        if (m_pendingCount > 0)
            StorePending();
    }
    void StorePending() const;
    // Sample counts of a span of `length` items at a factor; items are chosen by the error term.
    static int SampleCount(int length, int factor);
    // Ends an accumulation: stores the total and applies the exclude-zero rule.
    int Finish(int total);
    void Count(int value) {
        if (m_presence)
            m_bins[value] = 1;
        else
            ++m_bins[value];
    }
    int PathInto(const uint8_t* start, const int32_t* steps, int count, int sampling);
    int RegionSampled(const uint8_t* const* rows, const CRunRegion& region, CPackedPoint first,
                      CPackedPoint last, int xSampling, int ySampling);

    int m_binCount;
    int m_total = 0;
    bool m_excludeZero = false;
    bool m_presence = false;
    std::unique_ptr<int32_t[]> m_bins;
    int m_firstUsed = 0;
    int m_lastUsed = 0;
    std::unique_ptr<uint8_t[]> m_pending;
    int m_pendingCapacity = 0;
    mutable int m_pendingCount = 0;
    // The exclude-zero rule as it stood when the pending profile was added.
    bool m_pendingExcludeZero = false;
    // The pending profile's used range is in m_firstUsed and m_lastUsed.
    bool m_pendingRange = false;
};

// Calls take(i) for the items of a span of `length` chosen at a sampling factor (the first and
// the last always among them); returns how many were chosen.
// Factors outside 0..10000 are taken as the nearest end (more samples than items cannot be taken).
template <class F> int ForSampled(int length, int factor, F&& take) {
    factor = factor < 0 ? 0 : factor > 10000 ? 10000 : factor;
    const int m =
        length > 2 ? static_cast<int>(static_cast<int64_t>(factor) * (length - 2) / 10000) + 2 : length;
    int e = 0;
    for (int i = 0; i < length; ++i) {
        if (e >= 0) {
            take(i);
            e -= length - 1;
        }
        e += m - 1;
    }
    return m;
}
