/*
 * Fills histograms from an image on request and turns them into statistics records, bin masks and
 * model coverage. Init builds either one grey histogram or a colour histogram with three channel
 * histograms, and m_current points at the main one. NeedsUpdate compares the level the request
 * flags call for with m_state, so repeated requests reuse the bins, and new pixels call for a
 * Reset first. The statistics records and MaskBins need an earlier accumulation, as they return
 * early in STATE_NONE.
 */
#include "vision/histogram/histogram_mgr.h"

#include "imaging/calib_store/reflectance_cal.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/zor_image.h"
#include "vision/color/channel_statistics.h"
#include "vision/color/cluster_data.h"

#include <memory>
#include <new>

// Builds all histograms for the kind or none: one failed allocation frees the others, and the null
// m_current then turns the image accumulations into no-ops.
void CHistogramMgr::Init(int kind) {
    Free();
    m_colorMode = kind == KIND_COLOR;
    bool ok = true;
    if (m_colorMode) {
        m_color.reset(new (std::nothrow) CColorHistogram);
        ok = m_color && m_color->IsAllocated();
        for (auto& c : m_channels) {
            c.reset(new (std::nothrow) CHistogram(false));
            ok = ok && c && c->IsAllocated();
        }
        m_current = m_color.get();
    } else {
        m_grey.reset(new (std::nothrow) CHistogram(kind == KIND_GREY16));
        ok = m_grey && m_grey->IsAllocated();
        m_current = m_grey.get();
    }
    if (!ok)
        Free();
    Reset();
}

void CHistogramMgr::Free() {
    m_grey.reset();
    m_color.reset();
    for (auto& c : m_channels)
        c.reset();
    m_current = nullptr;
}

// The histograms keep their bins; only the record of what has been gathered is dropped, which
// makes the next request accumulate again.
void CHistogramMgr::Reset() {
    m_count = 0;
    m_channelCounts[0] = m_channelCounts[1] = m_channelCounts[2] = 0;
    m_state = STATE_NONE;
}

// Tells whether the main histogram must be filled for these flags. It also sets the presence mode
// and stores the wanted state, so a true result has to be followed by the accumulation.
bool CHistogramMgr::NeedsUpdate(uint32_t flags) {
    if (!flags || !m_current)
        return false;
    const bool presence = (flags & kCountingMask) == 0;
    m_current->SetPresence(presence);
    int wanted;
    // In colour mode, counting flags in the low four bits are served by the channel histograms, so
    // the colour histogram is needed only if a bit of 0xF0 is set as well.
    if (!m_colorMode)
        wanted = presence ? STATE_PRESENCE : STATE_COUNTED;
    else
        wanted = presence ? STATE_PRESENCE : (flags & 0xF0) ? STATE_COUNTED : STATE_NONE;
    const int old = m_state;
    m_state = wanted;
    return old < wanted;
}

bool CHistogramMgr::NeedsChannelHistograms(uint32_t flags) {
    // The three channels are filled together, so the first count stands for all. A count of 0 or
    // less, as after Reset, asks for a fill.
    if (m_colorMode && (flags & 0x0F) && m_channelCounts[0] <= 0) {
        // Added to the state NeedsUpdate has just assigned, so this call must come second.
        m_state |= STATE_CHANNELS;
        return true;
    }
    return false;
}

// When GreyReady declines, the bins and m_count keep the earlier result; the other grey
// accumulations work the same way.
void CHistogramMgr::AddRect(const uint8_t* const* rows, uint32_t flags, const CIntRect& rect) {
    if (GreyReady(flags))
        m_count = m_grey->AddRect(rows, rect);
}

void CHistogramMgr::AddRect16(const uint16_t* const* rows, uint32_t flags, const CIntRect& rect) {
    if (GreyReady(flags))
        m_count = m_grey->AddRect16(rows, rect);
}

void CHistogramMgr::AddProfile(uint32_t flags, const uint8_t* samples, int count, const int* range) {
    if (GreyReady(flags))
        m_count = m_grey->AddProfile(samples, count, range);
}

void CHistogramMgr::AddPath(const uint8_t* const* rows, uint32_t flags, CPackedPoint start,
                            const int32_t* steps, int count, int sampling) {
    if (GreyReady(flags))
        m_count = m_grey->AddPath(rows, start, steps, count, sampling);
}

void CHistogramMgr::AddSpokes(const uint8_t* const* rows, uint32_t flags, const CScanSet& spokes,
                              int sampling) {
    if (GreyReady(flags))
        m_count = m_grey->AddSpokes(rows, spokes, sampling);
}

void CHistogramMgr::AddRegion(const uint8_t* const* rows, uint32_t flags, CPackedPoint first,
                              CPackedPoint last, const CRunRegion& region, int xSampling, int ySampling) {
    if (!GreyReady(flags))
        return;
    // A presence request marks; the sampled accumulation follows the presence flag either way.
    m_count = m_grey->AddRegionSampled(rows, region, first, last, xSampling, ySampling);
}

void CHistogramMgr::AddImageRect(const CZORImage& image, uint32_t flags, const CIntRect& rect) {
    if (!m_current)
        return;
    // Must come before the accumulation, since the rule is applied as it ends and changing it
    // later has no effect on the bins.
    m_current->SetExcludeZero(image.excludeZero != 0);
    if (!m_colorMode) {
        AddRect(image.GetRows(), flags, rect);
        return;
    }
    if (!flags)
        return;
    if (NeedsUpdate(flags))
        m_count = m_color->AddRect(image.GetRedRows(), image.GetGreenRows(), image.GetBlueRows(), rect);
    // The channel histograms are not switched to presence mode here, so they hold counts from
    // which a mean can be taken.
    if (NeedsChannelHistograms(flags)) {
        uint8_t** planes[3] = {image.GetRedRows(), image.GetGreenRows(), image.GetBlueRows()};
        for (int i = 0; i < 3; ++i) {
            m_channels[i]->SetExcludeZero(image.excludeZero != 0);
            m_channelCounts[i] = m_channels[i]->AddRect(planes[i], rect);
        }
    }
}

void CHistogramMgr::AddImageRegion(const CZORImage& image, uint32_t flags, CPackedPoint first,
                                   CPackedPoint last, const CRunRegion& region, int xSampling,
                                   int ySampling) {
    if (!m_current)
        return;
    m_current->SetExcludeZero(image.excludeZero != 0);
    if (!m_colorMode) {
        AddRegion(image.GetRows(), flags, first, last, region, xSampling, ySampling);
        return;
    }
    if (!flags)
        return;
    if (NeedsUpdate(flags))
        m_count = m_color->AddRegionSampled(image.GetRedRows(), image.GetGreenRows(), image.GetBlueRows(),
                                            region, first, last, xSampling, ySampling);
    if (NeedsChannelHistograms(flags)) {
        uint8_t** planes[3] = {image.GetRedRows(), image.GetGreenRows(), image.GetBlueRows()};
        for (int i = 0; i < 3; ++i) {
            m_channels[i]->SetExcludeZero(image.excludeZero != 0);
            m_channelCounts[i] =
                m_channels[i]->AddRegionSampled(planes[i], region, first, last, xSampling, ySampling);
        }
    }
}

void CHistogramMgr::AddImagePath(const CZORImage& image, uint32_t flags, CPackedPoint start,
                                 const int32_t* steps, int count, int sampling) {
    if (!m_current)
        return;
    m_current->SetExcludeZero(image.excludeZero != 0);
    AddPath(image.GetRows(), flags, start, steps, count, sampling);
}

// Bits 0x07 are served together, because one call gives range, median and mean; 0x08 asks for the
// deviation.
void CHistogramMgr::FillRecord(CHistogram& h, uint32_t flags, CChannelStatistics& record, int table) {
    if (flags & 0x07) {
        h.FillChannelStatistics(record);
        const CReflectanceCal& cal = GetReflectanceCal();
        // Only the mean is corrected; minimum, maximum and median stay raw grey values. Table 1 is
        // green, 2 is blue, and 0 covers red and grey.
        if (cal.IsApplied())
            record.mean = table == 1   ? cal.CorrectGreen(record.mean)
                          : table == 2 ? cal.CorrectBlue(record.mean)
                                       : cal.CorrectMono(record.mean);
    }
    if (flags & 0x08) {
        int deviation = 0;
        h.GetStdDev(deviation);
        record.deviation = deviation;
    }
}

void CHistogramMgr::GetStatistics(uint32_t flags, CChannelStatistics* record) {
    if (m_colorMode || !record || !m_grey || m_state == STATE_NONE)
        return;
    if (flags & 0x07)
        FillRecord(*m_grey, flags & 0x07, *record, 0);
    if (flags & 0x10) {
        int mode = record->mode, count = 0;
        m_grey->GetMode(mode, count, false);
        record->mode = static_cast<uint8_t>(mode);
    }
    if (flags & 0x08)
        FillRecord(*m_grey, 0x08, *record, 0);
}

void CHistogramMgr::GetColorStatistics(uint32_t flags, CColorData* data) {
    if (!data || !m_current || m_state == STATE_NONE)
        return;
    // The flags may have filled only the colour histogram or only the channels, so the larger
    // count is the one that was gathered. In grey mode the channel counts stay 0.
    data->pixelCount = m_count > m_channelCounts[0] ? m_count : m_channelCounts[0];
    if (m_colorMode) {
        CChannelStatistics* records[3] = {data->redStats.get(), data->greenStats.get(),
                                          data->blueStats.get()};
        for (int i = 0; i < 3; ++i)
            if (records[i])
                FillRecord(*m_channels[i], flags & 0x0F, *records[i], i);
        // The mode is one joint colour split over the three records, not the most frequent value
        // of each channel. Its parts are multiples of 8, 4 and 8.
        if (flags & 0x10) {
            int r = 0, g = 0, b = 0, count = 0, magnitude = 0;
            m_color->GetColorMode(r, g, b, count, magnitude, false);
            const int modes[3] = {r, g, b};
            for (int i = 0; i < 3; ++i)
                if (records[i])
                    records[i]->mode = static_cast<uint8_t>(modes[i]);
            data->modeCount = count;
            data->vectorLength = magnitude;
        }
    } else if (data->greyStats) {
        FillRecord(*m_grey, flags & 0x0F, *data->greyStats, 0);
        if (flags & 0x10) {
            int mode = data->greyStats->mode, count = 0;
            m_grey->GetMode(mode, count, false);
            data->greyStats->mode = static_cast<uint8_t>(mode);
            data->modeCount = count;
        }
    }
    data->valid = true;
}

void CHistogramMgr::GetChannelMeans(double& red, double& green, double& blue) {
    red = green = blue = 0.0;
    if (!m_colorMode || !m_current)
        return;
    double* out[3] = {&red, &green, &blue};
    for (int i = 0; i < 3; ++i) {
        int median = 0;
        m_channels[i]->GetMedianAndMean(median, *out[i]);
    }
}

// Uses the grey histogram as a work area, so its earlier contents are lost, and returns false
// where there is none, as in colour mode.
bool CHistogramMgr::ComputeRegionPlaneMeans(CZORImage& image, const CRunRegion& region) {
    if (!m_grey)
        return false;
    const CPackedPoint first(region.bounds.x0, region.bounds.y0), last(region.bounds.x1, region.bounds.y1);
    auto meanOf = [&](uint8_t** rows) {
        const bool presence = m_grey->IsPresence();
        m_grey->SetPresence(false);
        m_grey->AddRegion(rows, region, first, last);
        m_grey->SetPresence(presence);
        int median = 0;
        double mean = 0.0;
        m_grey->GetMedianAndMean(median, mean);
        return mean;
    };
    if (image.HasMonoPlane() && image.GetRows())
        image.SetGreyMean(meanOf(image.GetRows()));
    if (image.IsColor()) {
        image.SetRedMean(meanOf(image.GetRedRows()));
        image.SetGreenMean(meanOf(image.GetGreenRows()));
        image.SetBlueMean(meanOf(image.GetBlueRows()));
    }
    // The grey histogram no longer holds what the state says.
    m_state = STATE_NONE;
    return true;
}

bool CHistogramMgr::MaskBins(int mode, int n, CClusterData* cluster) {
    if (!cluster || !m_current || m_state == STATE_NONE || !cluster->Table() ||
        cluster->TableLength() < m_current->GetBinCount())
        return false;
    // Mode 0 rewrites the table, 1 adds the bins holding at least n, 2 takes them out. Starting
    // with 0 and following with 1 or 2 therefore combines several histograms in one table.
    if (mode == 0)
        m_current->MaskAtLeast(cluster->Table(), n);
    else if (mode == 1)
        m_current->SetMaskAtLeast(cluster->Table(), n);
    else if (mode == 2)
        m_current->ClearMaskAtLeast(cluster->Table(), n);
    else
        return false;
    // An explicit table: rebuilding from the statistics must not replace it.
    cluster->teachKind = CClusterData::TEACH_EXPLICIT;
    return true;
}

// Writes each model's weighted count to coverages and returns the pixels that at least one model
// covers. With 10 pixels in a bin shared by two models and 5 in a bin of the second only, weights
// of 1 give coverages 10 and 15 but a total of 15, not 25.
int64_t CHistogramMgr::CountModelCoverage(CClusterData* const* models, int count, int64_t* coverages,
                                          const uint8_t* enabled, bool store) {
    if (!models || count <= 0 || !m_current)
        return 0;
    const int bins = m_current->GetBinCount();
    auto takesPart = [&](int i) { return models[i] && models[i]->valid && (!enabled || enabled[i]); };
    // The length must match exactly, because WeightedSum reads one weight for each bin.
    auto usable = [&](int i) { return models[i]->Table() && models[i]->TableLength() == bins; };
    // One model cannot overlap another, so its weighted sum is returned directly and no mask is
    // needed.
    if (count == 1) {
        if (!takesPart(0) || !usable(0))
            return 0;
        const int64_t c = m_current->WeightedSum(models[0]->Table(), nullptr);
        if (coverages)
            coverages[0] = c;
        return c;
    }
    std::unique_ptr<uint8_t[]> mask(new (std::nothrow) uint8_t[bins]());
    if (!mask)
        return -64;
    for (int i = 0; i < count; ++i) {
        if (!takesPart(i))
            continue;
        const int64_t c = usable(i) ? m_current->WeightedSum(models[i]->Table(), mask.get()) : 0;
        if (coverages)
            coverages[i] = c;
        if (enabled && store)
            models[i]->pixelCount = static_cast<int32_t>(c);
    }
    int64_t total = 0;
    // The union is summed from the plain counts, so weights above 1 do not enlarge this total.
    const int32_t* b = m_current->GetBins();
    for (int i = 0; i < bins; ++i)
        if (mask[i])
            total += b[i];
    return total;
}
