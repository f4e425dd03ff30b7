/*
 * Splits a histogram into its main colours and appends one taught colour per cluster to a list.
 * Grey histograms are smoothed and cut into hills; colour ones are clustered by linking cells to
 * their fullest neighbour and giving cells on the same upward path one label. Both ways drop
 * clusters holding no more than a twentieth of the total. The alarm is polled between steps, and
 * colours added before it expires stay in the list.
 */
#include "vision/color/signature/color_clusterer.h"

#include "foundation/alarm/alarm.h"
#include "vision/histogram/histogram.h"

#include <cmath>
#include <new>
#include <vector>

namespace {

bool Cancelled(CAlarm* cancel) { return cancel && cancel->IsExpired(); }

constexpr int kCells = 65536;

// Sample standard deviation x 1000 from weighted sums; a single pixel deviates by nothing.
int32_t Deviation(double n, double sum, double sumSquares) {
    if (n <= 1.0)
        return 0;
    // Levels 10 and 12, one pixel each, give 244 - 242 = 2 and so 1414. Rounding can push the
    // variance of equal values slightly below zero, hence the test.
    const double variance = sumSquares / (n - 1.0) - sum * sum / n / (n - 1.0);
    return variance > 0.0 ? static_cast<int32_t>(std::sqrt(variance) * 1000.0) : 0;
}

} // namespace

CColorClusterer::CColorClusterer(int mode)
    : histogram(mode == 1 ? CHistogramMgr::KIND_COLOR : CHistogramMgr::KIND_GREY), colorMode(mode == 1) {}

bool CColorClusterer::ClusterGrey(CColorModel& list, CAlarm* cancel) {
    if (Cancelled(cancel))
        return false;
    CHistogram* h = histogram.GetGrey();
    if (!h || !h->GetBins())
        return false;
    const int n = h->GetBinCount() < 256 ? h->GetBinCount() : 256;
    const int32_t* raw = h->GetBins();
    std::vector<int64_t> q(raw, raw + n);
    // Averaging reads the raw counts, so a smoothed bin does not affect the next; the two end bins
    // keep their raw value.
    for (int k = 1; k + 1 < n; ++k)
        q[k] = (static_cast<int64_t>(raw[k - 1]) + raw[k] + raw[k + 1]) / 3;
    int64_t total = 0;
    for (int64_t v : q)
        total += v;
    if (Cancelled(cancel))
        return false;
    struct Run {
        int start, end, peak;
    };
    std::vector<Run> runs;
    for (int i = 0; i < n;) {
        if (q[i] == 0) {
            ++i;
            continue;
        }
        // Smoothed counts 0, 2, 5, 5, 3, 0 give one run from 1 to 4 with its peak at 3, the last
        // bin of the plateau.
        int j = i + 1;
        while (j < n && q[j] >= q[j - 1])
            ++j;
        const int peak = j - 1;
        while (j < n && q[j] != 0 && q[j] <= q[j - 1])
            ++j;
        runs.push_back({i, j - 1, peak});
        // The bin that ended the descent is passed over.
        i = j + 1;
    }
    for (const Run& run : runs) {
        double s = 0, si = 0, sii = 0;
        for (int i = run.start; i <= run.end; ++i) {
            s += static_cast<double>(q[i]);
            si += static_cast<double>(i) * q[i];
            sii += static_cast<double>(i) * i * q[i];
        }
        if (!(s > static_cast<double>(total / 20)))
            continue;
        CClusterData tmpl;
        if (!tmpl.Init(0, -2))
            return false;
        for (int i = run.start; i <= run.end; ++i)
            tmpl.Table()[i] = 1;
        CClusterData* colour = list.AddNew();
        if (!colour || !colour->Init(0, -2) || !colour->CopyFrom(tmpl, false))
            return false;
        colour->greyStats->deviation = Deviation(s, si, sii);
        colour->greyStats->mean = si / s;
        colour->greyStats->mode = static_cast<uint8_t>(run.peak);
        // pixelCount holds a whole percentage here, not a count: 250 of 1000 gives 25.
        colour->pixelCount = static_cast<int32_t>(static_cast<int64_t>(s) * 100 / total);
        colour->teachKind = CClusterData::TEACH_EXPLICIT;
        if (Cancelled(cancel))
            return false;
    }
    return true;
}

bool CColorClusterer::ClusterColor(CColorModel& list, CAlarm* cancel) {
    if (!colorMode)
        return ClusterGrey(list, cancel);
    if (Cancelled(cancel))
        return false;
    CHistogram* h = histogram.GetCurrent();
    if (!h || !h->GetBins() || h->GetBinCount() < kCells)
        return false;
    // Both arrays are kept by the object for later calls, so they are cleared before each use.
    if (!labels)
        labels.reset(new (std::nothrow) uint16_t[kCells]);
    if (!parents)
        parents.reset(new (std::nothrow) uint16_t[kCells]);
    if (!labels || !parents)
        return false;
    std::fill(labels.get(), labels.get() + kCells, 0);
    std::fill(parents.get(), parents.get() + kCells, 0);
    int32_t* bins = h->GetBins();
    // Black joins its nearest cell so that it never forms a cluster of its own.
    bins[1] += bins[0];
    // These are the histogram's own bins, not a copy as in the grey case. Once emptied, cell 0
    // adds nothing on a second run over the same bins.
    bins[0] = 0;
    // Steepest ascent; cell 0 is empty from here on, so parent 0 means none.
    for (int i = 1; i < kCells; ++i) {
        if (bins[i] == 0)
            continue;
        const int r5 = i >> 11, g6 = (i >> 5) & 0x3F, b5 = i & 0x1F;
        int best = -1, bestCount = bins[i];
        for (int r = r5 - 1; r <= r5 + 1; ++r) {
            if (r < 0 || r > 31)
                continue;
            // Green has twice as many steps as red and blue, so two of its steps of 4 levels reach
            // as far as one of 8.
            for (int g = g6 - 2; g <= g6 + 2; ++g) {
                if (g < 0 || g > 63)
                    continue;
                for (int b = b5 - 1; b <= b5 + 1; ++b) {
                    if (b < 0 || b > 31)
                        continue;
                    const int cell = r << 11 | g << 5 | b;
                    // An equal count is enough, and the last such cell scanned wins, so level
                    // neighbours are linked too and parents may form a loop.
                    if (cell != i && bins[cell] >= bestCount) {
                        best = cell;
                        bestCount = bins[cell];
                    }
                }
            }
        }
        parents[i] = static_cast<uint16_t>(best > 0 ? best : 0);
    }
    if (Cancelled(cancel))
        return false;
    int last = 0;
    for (int g = 1; g < kCells; ++g) {
        if (bins[g] == 0 || labels[g] != 0)
            continue;
        const int L = last + 1;
        int cell = g;
        int merged = 0;
        // Walks up the parents, labelling cells until it meets a peak, an older cluster or its own
        // label. With links from 5 to 9 to 12, these cells share label 1; a later start at 7 that
        // leads to 9 ends up with label 1 as well.
        for (;;) {
            if (labels[cell] == 0) {
                labels[cell] = static_cast<uint16_t>(L);
                if (parents[cell] == 0)
                    break;
                cell = parents[cell];
                continue;
            }
            // Meeting L itself means a loop of equal counts; the new label then stands.
            if (labels[cell] != L)
                merged = labels[cell];
            break;
        }
        if (merged) {
            // The chain ran into an existing cluster: its cells join it and L is free again.
            for (int c = g; c != 0 && labels[c] == L; c = parents[c])
                labels[c] = static_cast<uint16_t>(merged);
        } else {
            // Advanced for kept labels alone, so labels run from 1 to last without gaps and can
            // index start below.
            last = L;
        }
    }
    if (Cancelled(cancel))
        return false;
    const int64_t total = h->GetTotal();
    const int64_t threshold = total / 20;
    // Cells of each label, gathered once.
    std::vector<int> start(static_cast<size_t>(last) + 2, 0), order;
    // A counting sort: with 3 cells of label 1 and 2 of label 2, start ends up as 0, 3, 5 for
    // indices 1 to 3, so label 2 owns entries 3 and 4 of order.
    for (int i = 1; i < kCells; ++i)
        if (labels[i])
            ++start[labels[i] + 1];
    for (int k = 1; k <= last; ++k)
        start[k + 1] += start[k];
    order.resize(static_cast<size_t>(start[last + 1]));
    std::vector<int> fill(start.begin(), start.end());
    for (int i = 1; i < kCells; ++i)
        if (labels[i])
            order[static_cast<size_t>(fill[labels[i]]++)] = i;
    for (int k = 1; k <= last; ++k) {
        if (Cancelled(cancel))
            return false;
        CClusterData tmpl;
        if (!tmpl.Init(1, -2))
            return false;
        double n = 0, sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
        for (int p = start[k]; p < start[k + 1]; ++p) {
            const int i = order[static_cast<size_t>(p)];
            const double c = bins[i];
            // Undoes the 5-6-5 packing: cell 4196 gives levels 16, 12 and 32.
            const double x[3] = {static_cast<double>((i >> 8) & 0xF8), static_cast<double>((i >> 3) & 0xFC),
                                 static_cast<double>((i & 0x1F) << 3)};
            n += c;
            for (int ch = 0; ch < 3; ++ch) {
                sum[ch] += c * x[ch];
                squares[ch] += c * x[ch] * x[ch];
            }
            tmpl.Table()[i] = 1;
        }
        if (!(n > static_cast<double>(threshold)))
            continue;
        CClusterData* colour = list.AddNew();
        if (!colour || !colour->Init(1, -2) || !colour->CopyFrom(tmpl, false))
            return false;
        for (int ch = 0; ch < 3; ++ch) {
            CChannelStatistics* s = colour->Channel(ch);
            s->deviation = Deviation(n, sum[ch], squares[ch]);
            s->mean = sum[ch] / n;
            // Unlike the grey case, the mode here is the truncated mean, not a peak: 99.8 becomes
            // 99.
            s->mode = static_cast<uint8_t>(s->mean);
        }
        colour->pixelCount = static_cast<int32_t>(static_cast<int64_t>(n) * 100 / total);
        colour->teachKind = CClusterData::TEACH_EXPLICIT;
    }
    return !Cancelled(cancel);
}
