/*
 * Scores a stored template at each shift along a live profile, in grey or with three bytes per
 * pixel, then reduces the score list to match positions. In the normalised mode the template must
 * be filled and PrepareTemplate run before scoring, because the scoring methods read the stored
 * sums and variances and never derive them. Those methods are const and carry the window's sums
 * from one shift to the next. The match finders are static: they take a score list and a
 * percentage of 30000, and write shift indexes in ascending order.
 */
#include "vision/search/line_correlation.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/pixel/row_kernels.h"
#include "imaging/profile/smooth_line.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <vector>

CLineCorrelationAlgorithm::CLineCorrelationAlgorithm(int16_t m) : colorTemplate(std::make_unique<CSmoothLine>(1)) {
    Init(m);
}

// Defined here because the header only forward-declares CSmoothLine, and unique_ptr needs the
// complete type to delete it.
CLineCorrelationAlgorithm::~CLineCorrelationAlgorithm() {
    if (colorTemplate)
        colorTemplate->Clear();
}

// Replaces the grey line, so references taken from GreyTemplate() dangle afterwards, and the
// template must be loaded and prepared again. The colour line keeps its samples; only its moments
// are cleared.
void CLineCorrelationAlgorithm::Init(int16_t m) {
    mode = m;
    greyTemplate = std::make_unique<CSmoothLine>(1);
    greySum = colorSum = 0;
    greyVariance = colorVariance = 0.0f;
    greyMaximum = colorMaximum = 0.0f;
    colorFlat = 0;
}

bool CLineCorrelationAlgorithm::LoadTemplate(const ISmoothLine& profile, int start) {
    greyTemplate->CopySamples(profile, start);
    return true;
}

// The variance is the sum of squared deviations, not divided by n: samples 10 and 20 give q = 500,
// s = 30 and 500 - 900 / 2 = 50. An empty profile gives variance 0 and so counts as flat.
bool CLineCorrelationAlgorithm::ComputeProfileMoments(const CZorArray<unsigned char>& profile, int32_t& sum,
                                                      float& variance, float& maximum, uint8_t& flat) {
    const int n = profile.GetSize();
    int32_t s = 0;
    float q = 0.0f;
    for (int i = 0; i < n; ++i) {
        s += profile[i];
        q += static_cast<float>(profile[i]) * profile[i];
    }
    sum = s;
    variance = 0.0f;
    if (n > 0)
        variance = q - (1.0f / n) * static_cast<float>(s) * static_cast<float>(s);
    maximum = static_cast<float>(n) * 255.0f * 255.0f;
    flat = variance == 0.0f;
    return true;
}

// The other modes compare samples directly and need no moments. The colour moments are computed
// only when a colour template is present.
void CLineCorrelationAlgorithm::PrepareTemplate() {
    if (mode != kNormalised)
        return;
    ComputeProfileMoments(*greyTemplate, greySum, greyVariance, greyMaximum, greyFlat);
    if (colorTemplate->GetSize() > 0)
        ComputeProfileMoments(*colorTemplate, colorSum, colorVariance, colorMaximum, colorFlat);
}

// Maps the signed square of the correlation coefficient from -1..1 to 0..30000. A coefficient of
// 0.5 gives r2 = 0.25 and a score of 18750; -0.5 gives 11250.
short CLineCorrelationAlgorithm::SignedCorrelationScore(float vw, float c, float vt, bool flat) {
    // A flat template has no variance to divide by. It matches a flat window perfectly, whatever
    // the brightness of either, and scores a varying window as uncorrelated.
    if (flat)
        return std::fabs(vw) < 1e-9f ? 30000 : 15000;
    if (std::fabs(vw) < 1e-9f)
        return 15000;
    float r2 = c * c / (vw * vt);
    // Squaring lost the sign, so it is put back to keep inverted profiles below 15000.
    if (c < 0)
        r2 = -r2;
    // Single precision can overshoot ±1 by a rounding step.
    r2 = std::fmax(-1.0f, std::fmin(1.0f, r2));
    return static_cast<short>((r2 + 1.0f) * 30000.0f * 0.5f);
}

void CLineCorrelationAlgorithm::ComputeCorrelation(CZorArray<short>& scores, const CZorArray<unsigned char>& live) const {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CLineCorrelationAlgorithm::ComputeCorrelation");
    CTimingScope scope(statistic);
    const CZorArray<unsigned char>& t = *greyTemplate;
    const int n = t.GetSize(), m = live.GetSize();
    // A live profile shorter than the template, or an empty template, leaves no shift to score, so
    // the list comes back empty.
    if (m < n || n == 0) {
        scores.SetSize(0, true);
        return;
    }
    const int shifts = m - n + 1;
    if (!scores.SetSize(shifts, true))
        return;
    const uint8_t* tp = t.GetData();
    const uint8_t* lp = live.GetData();
    if (mode == kNormalised) {
        int32_t sw = 0;
        float sww = 0.0f;
        // Sums only the first n - 1 samples; the loop below adds the sample that completes each
        // window, the first included.
        for (int k = 0; k < n - 1; ++k) {
            sw += lp[k];
            sww += static_cast<float>(lp[k]) * lp[k];
        }
        const float inv = 1.0f / n;
        for (int i = 0; i < shifts; ++i) {
            const int in = lp[i + n - 1];
            sw += in;
            sww += static_cast<float>(in * in);
            // From the second shift on, the sample just left of the window leaves the sums, so
            // each shift costs two updates plus the dot product.
            if (i > 0) {
                const int out = lp[i - 1];
                sw -= out;
                sww -= static_cast<float>(out * out);
            }
            const float stw = static_cast<float>(static_cast<uint32_t>(DotProductOfBytes(lp + i, tp, n)));
            const float vw = sww - inv * static_cast<float>(sw) * static_cast<float>(sw);
            // Covariance on the same undivided scale as both variances, so the sample count
            // cancels in c * c / (vw * vt).
            const float c = stw - inv * (static_cast<float>(greySum) * static_cast<float>(sw));
            scores[i] = SignedCorrelationScore(vw, c, greyVariance, greyFlat != 0);
        }
        return;
    }
    for (int i = 0; i < shifts; ++i) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) {
            const int d = static_cast<int>(tp[k]) - lp[i + k];
            sum += mode == kAbsoluteDifference ? std::abs(d) : static_cast<double>(d) * d;
        }
        // The largest possible total difference, which scores 0. A uniform difference of 51 scores
        // 24000 by absolute difference (51 / 255 = 0.2) and 28800 by squared difference (2601 /
        // 65025 = 0.04).
        const double full = mode == kAbsoluteDifference ? n * 255.0 : n * 65025.0;
        scores[i] = static_cast<short>((1.0 - sum / full) * 30000.0);
    }
}

void CLineCorrelationAlgorithm::ComputeRGBCorrelation(CZorArray<short>& scores,
                                                      const CZorArray<unsigned char>& live) const {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CLineCorrelationAlgorithm::ComputeRGBCorrelation");
    CTimingScope scope(statistic);
    const CZorArray<unsigned char>& t = *colorTemplate;
    const int n = t.GetSize(), m = live.GetSize();
    // Colour is scored only in the normalised mode, the one for which PrepareTemplate computes the
    // colour moments.
    if (m < n || n == 0 || mode != kNormalised) {
        scores.SetSize(0, true);
        return;
    }
    // Sizes are in bytes, while shifts move by whole pixels of three bytes: 12 live bytes and a
    // 6-byte template give 3 shifts.
    const int shifts = (m - n) / 3 + 1;
    if (!scores.SetSize(shifts, true))
        return;
    const uint8_t* tp = t.GetData();
    const uint8_t* lp = live.GetData();
    int32_t sw = 0;
    float sww = 0.0f;
    // Primes the whole first window, unlike the grey version, so shift 0 changes nothing. One sum
    // covers the three channels together.
    for (int k = 0; k < n; ++k) {
        sw += lp[k];
        sww += static_cast<float>(lp[k]) * lp[k];
    }
    const float inv = 1.0f / n;
    for (int i = 0; i < shifts; ++i) {
        const int at = 3 * i;
        if (i > 0)
            for (int b = 0; b < 3; ++b) {
                // With n = 6 and i = 1, bytes 0 to 2 leave and bytes 6 to 8 enter, giving the
                // window 3 to 8.
                const int out = lp[at - 3 + b], in = lp[at + n - 3 + b];
                sw += in - out;
                sww += static_cast<float>(in * in) - static_cast<float>(out * out);
            }
        const float stw = static_cast<float>(static_cast<uint32_t>(DotProductOfBytes(lp + at, tp, n)));
        const float vw = sww - inv * static_cast<float>(sw) * static_cast<float>(sw);
        const float c = stw - inv * (static_cast<float>(colorSum) * static_cast<float>(sw));
        scores[i] = SignedCorrelationScore(vw, c, colorVariance, colorFlat != 0);
    }
}

namespace {

// Converts a percentage to the score scale: 50 gives 15000, which is no correlation in the
// normalised mode.
int Threshold(float percent) { return static_cast<int>(percent / 100.0f * 30000.0f); }

bool Store(CZorArray<short>& out, const std::vector<int>& v) {
    if (!out.SetSize(static_cast<int>(v.size()), true))
        return true;
    for (size_t i = 0; i < v.size(); ++i)
        out[static_cast<int>(i)] = static_cast<short>(v[i]);
    return true;
}

} // namespace

bool CLineCorrelationAlgorithm::SelectCorrelationMatches(float percent, CZorArray<short>& out,
                                                         const CZorArray<short>& scores, bool wrap) {
    const int t = Threshold(percent);
    const int n = scores.GetSize();
    std::vector<int> matches;
    if (n == 1) {
        if (scores[0] > t)
            matches.push_back(0);
        return Store(out, matches);
    }
    if (n == 0)
        return Store(out, matches);
    // With wrap-around, a run over the end of the list is one run: the scan starts where it does.
    int start = 0;
    if (wrap && scores[n - 1] > t && scores[0] > t) {
        // Walks back to the first score of the run that crosses the end. With threshold 10, the
        // scores 20, 5, 5, 30 start at index 3 and give one match, at 3, instead of two.
        start = n - 1;
        while (start > 0 && scores[start - 1] > t)
            --start;
        if (start == 0) {
            // Every score is above the threshold: one run, one match at its first highest score.
            int best = 0;
            for (int j = 1; j < n; ++j)
                if (scores[j] > scores[best])
                    best = j;
            matches.push_back(best);
            return Store(out, matches);
        }
    }
    // Holds the highest score of the current run, and the threshold between runs. The strict
    // comparison keeps the first of equal maxima.
    int d = t;
    bool inRun = false;
    int current = 0;
    for (int step = 0; step < n; ++step) {
        const int j = (start + step) % n;
        if (scores[j] > d) {
            d = scores[j];
            current = j;
            inRun = true;
        } else if (inRun && scores[j] <= t) {
            matches.push_back(current);
            inRun = false;
            d = t;
        }
    }
    // Closes a run that reaches the end of the list. A scan begun further in ends on a score at or
    // below the threshold, so this only happens when it started at 0.
    if (inRun)
        matches.push_back(current);
    // A scan that starts inside the list can find its matches out of index order.
    std::sort(matches.begin(), matches.end());
    return Store(out, matches);
}

bool CLineCorrelationAlgorithm::FindMatches(float percent, CZorArray<short>& out, const CZorArray<short>& scores,
                                            bool wrap, int separation) {
    const int t = Threshold(percent);
    const int n = scores.GetSize();
    std::vector<int> result;
    if (n <= 1) {
        if (n == 1 && scores[0] > t)
            result.push_back(0);
        return Store(out, result);
    }
    std::vector<char> peak(n, 0);
    // With wrap-around, a last score above the first means index 0 already lies on a falling slope
    // and is no peak.
    bool descending = wrap && scores[n - 1] > scores[0];
    for (int i = 1; i < n; ++i) {
        // A score at or below the threshold ends the descent: the next rise above it is a new
        // peak (else every match after the first dip below the minimum went uncounted).
        if (scores[i - 1] <= t) {
            descending = false;
            continue;
        }
        // The first score that fails to rise marks the one before it. On a flat top this marks the
        // first sample, and the descending flag stops the rest from being marked.
        if (!descending && scores[i] <= scores[i - 1]) {
            peak[i - 1] = 1;
            descending = true;
        }
        if (scores[i] > scores[i - 1])
            descending = false;
    }
    // A rise still under way at the end has no later score to mark it. With wrap-around it must
    // also exceed the first score, its neighbour across the seam.
    if (!descending && scores[n - 1] > t && (!wrap || scores[n - 1] > scores[0]))
        peak[n - 1] = 1;
    int strongest = -1;
    for (int i = 0; i < n; ++i)
        if (peak[i] && scores[i] > t && (strongest < 0 || scores[i] > scores[strongest]))
            strongest = i;
    if (strongest < 0)
        return Store(out, result);
    // Thinning outward from the strongest peak: each kept peak clears the marks closer than the
    // separation on its side.
    for (int kept = strongest;;) {
        int next = -1;
        for (int i = kept - 1; i >= 0; --i) {
            if (!peak[i])
                continue;
            if (kept - i < separation)
                peak[i] = 0;
            else {
                next = i;
                break;
            }
        }
        if (next < 0)
            break;
        kept = next;
    }
    for (int kept = strongest;;) {
        int next = -1;
        for (int i = kept + 1; i < n; ++i) {
            if (!peak[i])
                continue;
            if (i - kept < separation)
                peak[i] = 0;
            else {
                next = i;
                break;
            }
        }
        if (next < 0)
            break;
        kept = next;
    }
    for (int i = 0; i < n; ++i)
        if (peak[i])
            result.push_back(i);
    // The thinning above ignores the seam. With n = 100, matches at 2 and 97 are 2 - 97 + 100 = 5
    // apart, so a separation of 6 drops the one at 97.
    if (wrap && result.size() > 1 && result.front() - result.back() + n < separation)
        result.pop_back();
    return Store(out, result);
}
