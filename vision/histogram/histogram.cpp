/*
 * Builds grey-value histograms from image pixels and derives range, median, mean, deviation, mode
 * and masks from them. An accumulation clears the bins, counts or marks its pixels and ends in
 * Finish, which stores the total that the statistics test before they read. In presence mode Count
 * sets a bin to 1 instead of raising it, and a profile may be held back as a copy of its samples
 * until Settle turns it into bins. GetRange narrows the used range that other statistics loop
 * over, and Clear widens it again.
 */
#include "vision/histogram/histogram.h"

#include "imaging/geometry/run_region.h"
#include "imaging/pixel/byte_lanes.h"
#include "imaging/pixel/histogram.h"
#include "imaging/profile/scan_spokes.h"
#include "vision/color/channel_statistics.h"

#include <cmath>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The bins stay uninitialised here, so an accumulation has to go through Clear first. A failed
// allocation leaves m_bins null, and Allocate tries again.
CHistogram::CHistogram(int binCount, int) : m_binCount(binCount), m_lastUsed(binCount - 1) {
    // A bin count of 2^30 or more would overflow the byte size.
    if (binCount > 0 && binCount < (1 << 30))
        m_bins.reset(new (std::nothrow) int32_t[binCount]);
}

// Resets the total and the used range but keeps the contents of existing bins; Clear zeroes them,
// and AddProfile relies on StorePending to do so later.
bool CHistogram::Allocate() {
    m_total = 0;
    m_firstUsed = 0;
    m_lastUsed = m_binCount - 1;
    if (!m_bins && m_binCount > 0 && m_binCount < (1 << 30))
        m_bins.reset(new (std::nothrow) int32_t[m_binCount]);
    return m_bins != nullptr;
}

bool CHistogram::Clear() {
    // A held-back profile must be dropped first, or the next Settle would write its marks over the
    // new counts.
    m_pendingCount = 0;
    if (!Allocate())
        return false;
    std::memset(m_bins.get(), 0, sizeof(int32_t) * m_binCount);
    return true;
}

namespace {

// Marks the bin of every sample. Stores only, eight to a round: no store waits for another.
void MarkPresent(int32_t* bins, const uint8_t* samples, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        bins[samples[i]] = 1;
        bins[samples[i + 1]] = 1;
        bins[samples[i + 2]] = 1;
        bins[samples[i + 3]] = 1;
        bins[samples[i + 4]] = 1;
        bins[samples[i + 5]] = 1;
        bins[samples[i + 6]] = 1;
        bins[samples[i + 7]] = 1;
    }
    for (; i < n; ++i)
        bins[samples[i]] = 1;
}

} // namespace

void CHistogram::StorePending() const {
    const int n = m_pendingCount;
    m_pendingCount = 0;
    int32_t* bins = m_bins.get();
    // AddProfile held these samples back without clearing the bins, so they still carry the
    // previous accumulation.
    std::memset(bins, 0, sizeof(int32_t) * m_binCount);
    const uint8_t* samples = m_pending.get();
    MarkPresent(bins, samples, n);
    if (m_pendingExcludeZero)
        bins[0] = 0;
}

// Must follow a successful Clear, because the exclude-zero rule reads bin 0. With 100 pixels, 30
// of them zero, the total becomes 70; in presence mode bin 0 holds 1 and the total becomes 99.
int CHistogram::Finish(int total) {
    Settle();
    m_total = total;
    if (m_excludeZero) {
        m_total -= m_bins[0];
        m_bins[0] = 0;
    }
    return m_total;
}

int CHistogram::SampleCount(int length, int factor) {
    return ForSampled(length, factor, [](int) {});
}

int CHistogram::AddRect(const uint8_t* const* rows, const CIntRect& rect) {
    if (!Clear())
        return -1;
    const int w = rect.Width(), h = rect.Height();
    if (!rows || w <= 0 || h <= 0)
        return Finish(0);
    for (int y = rect.y0; y <= rect.y1; ++y) {
        const uint8_t* p = rows[y] + rect.x0;
        if (m_presence)
            for (int x = 0; x < w; ++x)
                m_bins[p[x]] = 1;
        else
            HistogramAddBytes(m_bins.get(), p, w);
    }
    return Finish(w * h);
}

int CHistogram::AddRect16(const uint16_t* const* rows, const CIntRect& rect) {
    if (!Clear())
        return -1;
    m_lastUsed = 65535;
    const int w = rect.Width(), h = rect.Height();
    // With fewer than 65536 bins a 16-bit value could index past the end, so the result is an
    // empty histogram instead.
    if (!rows || w <= 0 || h <= 0 || m_binCount < 65536)
        return Finish(0);
    for (int y = rect.y0; y <= rect.y1; ++y)
        Histogram16AddValues(m_bins.get(), rows[y] + rect.x0, w);
    return Finish(w * h);
}

int CHistogram::AddRegion(const uint8_t* const* rows, const CRunRegion& region, CPackedPoint first,
                          CPackedPoint last) {
    if (!Clear())
        return -1;
    if (!rows || region.IsEmpty())
        return Finish(0);
    int total = 0;
    const int top = region.bounds.y0, rowCount = region.RowCount();
    for (int y = first.y; y <= last.y; ++y) {
        const int i = y - top;
        if (i < 0 || i >= rowCount)
            continue;
        const CRunRow& row = region.rows[i];
        for (int r = 0; r < row.count; ++r) {
            const int n = row.runs[r].x1 - row.runs[r].x0 + 1;
            if (n <= 0)
                continue;
            HistogramAddBytes(m_bins.get(), rows[y] + row.runs[r].x0, n);
            total += n;
        }
    }
    return Finish(total);
}

int CHistogram::RegionSampled(const uint8_t* const* rows, const CRunRegion& region, CPackedPoint first,
                              CPackedPoint last, int xSampling, int ySampling) {
    if (!Clear())
        return -1;
    if (!rows || region.IsEmpty() || last.y < first.y)
        return Finish(0);
    int total = 0;
    const int top = region.bounds.y0, rowCount = region.RowCount();
    // Rows are picked from the requested span, not from the region, so a picked row outside the
    // region is lost and not replaced by another.
    ForSampled(last.y - first.y + 1, ySampling, [&](int k) {
        const int y = first.y + k, i = y - top;
        if (i < 0 || i >= rowCount)
            return;
        const CRunRow& row = region.rows[i];
        const uint8_t* line = rows[y];
        for (int r = 0; r < row.count; ++r) {
            const int x0 = row.runs[r].x0, n = row.runs[r].x1 - x0 + 1;
            if (n <= 0)
                continue;
            // A factor of 10000 picks every item, so the bulk count gives the same bins and total
            // as ForSampled; it cannot mark, hence the presence test.
            if (xSampling >= kSampleAll && !m_presence) {
                // Every pixel of the run: the plain byte count.
                HistogramAddBytes(m_bins.get(), line + x0, n);
                total += n;
            } else
                total += ForSampled(n, xSampling, [&](int j) { Count(line[x0 + j]); });
        }
    });
    return Finish(total);
}

int CHistogram::AddRegionSampled(const uint8_t* const* rows, const CRunRegion& region, CPackedPoint first,
                                 CPackedPoint last, int xSampling, int ySampling) {
    return RegionSampled(rows, region, first, last, xSampling, ySampling);
}

int CHistogram::MarkRegionSampled(const uint8_t* const* rows, const CRunRegion& region, CPackedPoint first,
                                  CPackedPoint last, int xSampling, int ySampling) {
    // The flag is forced on for this one call and then put back, so the caller's setting survives.
    const bool presence = m_presence;
    m_presence = true;
    const int r = RegionSampled(rows, region, first, last, xSampling, ySampling);
    m_presence = presence;
    return r;
}

namespace {

// Copies n > 0 bytes and takes their least and greatest on the way: one pass over them.
void CopyRange(uint8_t* out, const uint8_t* p, int n, int& lo, int& hi) {
#if defined(__SSE2__)
    if (n >= 16) {
        ByteRange16(p, n, out, lo, hi);
        return;
    }
#endif
    uint8_t a = 255, b = 0;
    for (int i = 0; i < n; ++i) {
        out[i] = p[i];
        a = p[i] < a ? p[i] : a;
        b = p[i] > b ? p[i] : b;
    }
    lo = a;
    hi = b;
}

} // namespace

int CHistogram::AddProfile(const uint8_t* samples, int count, const int* range) {
    if (m_presence && samples && count > 0 && m_binCount >= 256) {
        // Marked later, if ever: the samples are kept, their range taken now.
        m_pendingCount = 0;
        if (!Allocate())
            return -1;
        // The buffer only grows. If memory runs out, the capacity falls to 0 and the code below
        // marks the bins at once.
        if (count > m_pendingCapacity) {
            m_pending.reset(new (std::nothrow) uint8_t[static_cast<size_t>(count)]);
            m_pendingCapacity = m_pending ? count : 0;
        }
        if (m_pending) {
            int lo = 255, hi = 0;
            if (range) {
                std::memcpy(m_pending.get(), samples, static_cast<size_t>(count));
                // The caller's range is taken as it is and later returned by GetRange, so it has
                // to match these samples exactly.
                lo = range[0];
                hi = range[1];
            } else {
                CopyRange(m_pending.get(), samples, count, lo, hi);
            }
            // From here on the bins are stale until StorePending runs, so code that reads m_bins
            // must call Settle first.
            m_pendingCount = count;
            m_pendingExcludeZero = m_excludeZero;
            // As Finish: a zero sample's bin, 1, leaves the total when excluded.
            const bool zeroExcluded = m_excludeZero && lo == 0;
            m_total = count - (zeroExcluded ? 1 : 0);
            // Without its zero bin the lowest used value is not known here: the scan finds it.
            m_pendingRange = !zeroExcluded;
            if (m_pendingRange) {
                m_firstUsed = lo;
                m_lastUsed = hi;
            }
            return m_total;
        }
    }
    if (!Clear())
        return -1;
    if (!samples || count <= 0)
        return Finish(0);
    if (m_presence) {
        MarkPresent(m_bins.get(), samples, count);
    } else if (m_binCount >= 256) {
        HistogramAddBytes(m_bins.get(), samples, count);
    } else {
        for (int i = 0; i < count; ++i)
            Count(samples[i]);
    }
    return Finish(count);
}

int CHistogram::AccumulateProfile(const uint8_t* samples, int count) {
    if (!m_bins)
        return -1;
    // Settling later would zero the bins and lose the counts added below.
    Settle();
    if (samples && count > 0 && m_binCount >= 256) {
        HistogramAddBytes(m_bins.get(), samples, count);
        m_total += count;
    }
    return m_total;
}

// Walks from the start by adding address offsets, so each step must lead to a readable pixel. It
// adds to the bins without clearing them, which lets AddSpokes join many paths in one histogram.
int CHistogram::PathInto(const uint8_t* start, const int32_t* steps, int n, int sampling) {
    if (!start || !steps || n <= 0)
        return 0;
    const int c = n > 2 ? static_cast<int>(static_cast<int64_t>(sampling) * (n - 2) / 10000) + 2 : n;
    const uint8_t* p = start;
    if (sampling >= kSampleAll) {
        for (int i = 0; i < n - 1; ++i) {
            Count(*p);
            p += steps[i];
        }
    } else {
        // The error term spreads the picks evenly: a pick lowers it by n - c and a skipped pixel
        // raises it by c - 1. With n = 10 and factor 5000, c is 6 and the loop takes pixels 0, 2,
        // 4, 6 and 8; the end pixel follows below.
        int e = 0;
        for (int i = 0; i < n - 1; ++i) {
            if (e >= 0) {
                Count(*p);
                e -= n - c;
            } else
                e += c - 1;
            p += steps[i];
        }
    }
    if (c > 1) {
        // A closed path ends on its start pixel, which is already counted.
        if (p == start)
            return c - 1;
        Count(*p);
    }
    return c;
}

int CHistogram::AddPath(const uint8_t* const* rows, CPackedPoint start, const int32_t* steps, int count,
                        int sampling) {
    if (!Clear())
        return -1;
    if (!rows)
        return Finish(0);
    return Finish(PathInto(rows[start.y] + start.x, steps, count, sampling));
}

int CHistogram::AddSpokes(const uint8_t* const* rows, const CScanSet& spokes, int sampling) {
    if (!Clear())
        return -1;
    if (!rows)
        return Finish(0);
    int total = 0;
    for (int i = 0; i < spokes.GetCount(); ++i) {
        CPackedPoint start;
        const int32_t* steps = nullptr;
        int n = 0;
        if (!spokes.GetStart(start, i) || !spokes.GetSpoke(i, steps, n))
            continue;
        total += PathInto(rows[start.y] + start.x, steps, n, sampling);
    }
    return Finish(total);
}

int CHistogram::GetRange(int& minimum, int& maximum, int& contrast) {
    if (m_total <= 0 || !m_bins)
        return 0;
    if (m_pendingCount > 0 && m_pendingRange) {
        // The samples' own least and greatest: the first and last bin they would mark.
        minimum = m_firstUsed;
        maximum = m_lastUsed;
        contrast = m_lastUsed - m_firstUsed;
        return m_lastUsed;
    }
    Settle();
    int lo = m_firstUsed, hi = m_lastUsed;
    const int32_t* bins = m_bins.get();
#if defined(__SSE2__)
    // Sixteen, then four empty bins at a time up to the group holding a used one; the loops below
    // finish.
    const auto load = [&](int at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bins + at)); };
    const auto empty = [&](__m128i v) {
        return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) == 0xFFFF;
    };
    const auto empty16 = [&](int at) {
        return empty(
            _mm_or_si128(_mm_or_si128(load(at), load(at + 4)), _mm_or_si128(load(at + 8), load(at + 12))));
    };
    // The bound keeps lo at or below hi even when the whole block is empty. With only bin 37 of
    // 256 used, lo goes 0, 16, 32, then 36, and the single steps reach 37.
    while (lo + 16 <= hi && empty16(lo))
        lo += 16;
    while (lo + 4 <= hi && empty(load(lo)))
        lo += 4;
    while (hi - 16 >= lo && empty16(hi - 15))
        hi -= 16;
    while (hi - 4 >= lo && empty(load(hi - 3)))
        hi -= 4;
#endif
    while (lo < hi && bins[lo] == 0)
        ++lo;
    while (hi > lo && bins[hi] == 0)
        --hi;
    m_firstUsed = lo;
    m_lastUsed = hi;
    minimum = lo;
    maximum = hi;
    contrast = hi - lo;
    return hi;
}

void CHistogram::GetMedianAndMean(int& median, double& mean) {
    // Marks say nothing about how often a value occurs, so presence mode yields zeros.
    if (m_presence) {
        median = 0;
        mean = 0.0;
        return;
    }
    Settle();
    if (m_total <= 0 || !m_bins)
        return;
    int lo, hi, contrast;
    GetRange(lo, hi, contrast);
    // The sums run over the whole range in a loop of their own, which has no branch; the median
    // search stops at its bin.
    int64_t sum = 0, weighted = 0;
    for (int b = lo; b <= hi; ++b) {
        sum += m_bins[b];
        weighted += static_cast<int64_t>(b) * m_bins[b];
    }
    // The median is the first bin at which the running count exceeds half the total. For 10, 10,
    // 20, 30, 30 half is 2: bin 10 reaches 2, bin 20 reaches 3, so the median is 20. An even split
    // gives the upper value.
    const int64_t half = m_total / 2;
    int64_t running = 0;
    int b = lo;
    while (b <= hi && (running += m_bins[b]) <= half)
        ++b;
    median = b <= hi ? b : hi;
    mean = sum ? static_cast<double>(weighted) / static_cast<double>(sum) : 0.0;
}

void CHistogram::GetStdDev(int& out) {
    Settle();
    out = 0;
    if (m_total <= 1 || !m_bins)
        return;
    // Values from 255 up stay out of the deviation, so n is summed from the bins and can be
    // smaller than m_total.
    const int hi = m_lastUsed < 254 ? m_lastUsed : 254;
    int64_t n = 0, s = 0, q = 0;
    for (int b = m_firstUsed; b <= hi; ++b) {
        const int64_t c = m_bins[b];
        n += c;
        s += b * c;
        q += static_cast<int64_t>(b) * b * c;
    }
    if (n < 2)
        return;
    // Sample variance with n - 1 as divisor, from the sums alone; the result is in thousandths.
    // Values 10 and 20 give 500 / 1 - 900 / 2 / 1 = 50, whose root 7.071 is returned as 7071.
    const double dn = static_cast<double>(n);
    const double var =
        static_cast<double>(q) / (dn - 1) - static_cast<double>(s) * static_cast<double>(s) / dn / (dn - 1);
    // Rounding can leave a tiny negative variance for a single grey value.
    out = var > 0 ? static_cast<int>(1000.0 * std::sqrt(var)) : 0;
}

void CHistogram::GetMeanAbsDeviation(int center, int& out) {
    Settle();
    if (m_total <= 0 || !m_bins)
        return;
    double sum = 0;
    for (int b = m_firstUsed; b <= m_lastUsed; ++b)
        sum += static_cast<double>(std::abs(b - center)) * m_bins[b];
    out = static_cast<int>(1000.0 * sum / m_total);
}

void CHistogram::GetMode(int& mode, int& count, bool includeLast) {
    Settle();
    if (m_total <= 0 || !m_bins)
        return;
    const int last = m_binCount - 1;
    // Only a strictly greater count replaces the best, so the lower bin wins a tie. If bin 7 holds
    // 2 and bin 255 holds 900, the mode is 7 unless includeLast is set.
    int best = 0, bestCount = m_bins[0];
    for (int b = 1; b < last; ++b)
        if (m_bins[b] > bestCount) {
            best = b;
            bestCount = m_bins[b];
        }
    // The last bin (often saturated pixels) only wins when it must.
    if ((includeLast || bestCount <= 1) && m_bins[last] > bestCount) {
        best = last;
        bestCount = m_bins[last];
    }
    mode = best;
    count = bestCount;
}

void CHistogram::FillChannelStatistics(CChannelStatistics& record) {
    int lo = 0, hi = 0, contrast = 0;
    if (!m_presence) {
        // Starts from the record's values, because GetMedianAndMean writes nothing for an empty
        // histogram.
        int median = record.median;
        double mean = record.mean;
        GetMedianAndMean(median, mean);
        record.mean = mean;
        record.median = static_cast<uint8_t>(median);
    } else
        GetRange(lo, hi, contrast);
    record.minimum = static_cast<uint8_t>(m_firstUsed);
    record.maximum = static_cast<uint8_t>(m_lastUsed);
    record.range = static_cast<uint8_t>(m_lastUsed - m_firstUsed);
}

// Rewrites the whole table, which needs m_binCount entries, where SetMaskAtLeast only adds entries
// and ClearMaskAtLeast only removes them. With n at 0 or below every bin qualifies.
void CHistogram::MaskAtLeast(uint8_t* mask, int n) const {
    Settle();
    if (!mask || !m_bins)
        return;
    for (int i = 0; i < m_binCount; ++i)
        mask[i] = m_bins[i] >= n ? 1 : 0;
}

void CHistogram::SetMaskAtLeast(uint8_t* mask, int n) const {
    Settle();
    if (!mask || !m_bins)
        return;
    for (int i = 0; i < m_binCount; ++i)
        if (m_bins[i] >= n)
            mask[i] = 1;
}

void CHistogram::ClearMaskAtLeast(uint8_t* mask, int n) const {
    Settle();
    if (!mask || !m_bins)
        return;
    for (int i = 0; i < m_binCount; ++i)
        if (m_bins[i] >= n)
            mask[i] = 0;
}

int64_t CHistogram::WeightedSum(const uint8_t* weights, uint8_t* mask) const {
    Settle();
    if (!weights || !m_bins)
        return 0;
    int first = 0, last = m_binCount - 1;
    // Trims both ends to bins that have a count and a weight; everything outside contributes zero.
    // The mask is therefore not filled outside this span, which cannot change a total taken over
    // the same bins, as such a bin is empty or has no weight in this model.
    while (first <= last && !(m_bins[first] && weights[first]))
        ++first;
    while (last >= first && !(m_bins[last] && weights[last]))
        --last;
    int64_t sum = 0;
    for (int i = first; i <= last; ++i) {
        // Merges this model into the mask as 0 or 1, so several calls with one mask build a union.
        if (mask)
            mask[i] = mask[i] || weights[i];
        sum += static_cast<int64_t>(weights[i]) * m_bins[i];
    }
    return sum;
}
