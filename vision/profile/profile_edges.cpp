/*
 * Finds edges in a one-dimensional grey profile in two independent ways. The threshold operators
 * work on the samples: FindTransition looks for a run beyond a level, FindByType picks the
 * polarity, and the composites scan from either end, from the middle or over each half. The
 * gradient operators need a gradient built beforehand, as by ComputeGradientProfile; they pick
 * peaks by index and InterpolateGradientPeak turns the index into a sub-pixel position. The width
 * given to them must be the one the gradient was built with, because it decides the half-sample
 * correction.
 */
#include "vision/profile/profile_edges.h"

#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/profile/smooth_line.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Whether sample i is on the wanted side.
template <bool Bright> bool OnSide(const uint8_t* s, int i, int level) { return Bright ? s[i] >= level : s[i] < level; }

// pos changes only on success. With run 3 and level 100, the bright search over 50 120 130 60 140
// 150 160 rejects the two-sample run at 1 and returns 4.
template <bool Bright> bool FindTransition(int level, int run, const uint8_t* s, int& pos, int end) {
    if (run < 1)
        run = 1;
    const int dir = end >= pos ? 1 : -1;
    // A whole run must fit before the end.
    const int stop = end - dir * (run - 1);
    // For 10 samples and run 3, a forward scan may start a run at 7 at the latest and a backward
    // scan to -1 at 2 at the lowest, so the run check below never reads outside the range.
    auto inside = [&](int i) { return dir > 0 ? i < stop : i > stop; };
    int i = pos;
    for (;;) {
        // A transition needs a sample on the other side before it.
        while (inside(i) && OnSide<Bright>(s, i, level))
            i += dir;
        while (inside(i) && !OnSide<Bright>(s, i, level))
            i += dir;
        if (!inside(i))
            return false;
        int j = 1;
        while (j < run && OnSide<Bright>(s, i + j * dir, level))
            ++j;
        if (j == run) {
            pos = i;
            return true;
        }
        // The run broke at i + j * dir, a sample on the other side, so the scan resumes there
        // without retesting the samples passed.
        i += j * dir;
    }
}

// One transition by type: 0 next, 1 bright, 2 dark.
bool FindByType(int type, int level, int run, const uint8_t* s, int& pos, int end) {
    switch (type) {
    case 0:
        return FindNextTransition(level, run, s, pos, end);
    case 1:
        return FindBrightTransition(level, run, s, pos, end);
    case 2:
        return FindDarkTransition(level, run, s, pos, end);
    default:
        return false;
    }
}

// Every transition of the type in [from, end) (or down to end when backwards) into list from
// index 0; the count. The list has room for every sample of the profile.
int CollectTransitions(int type, int level, int run, const uint8_t* s, int from, int end, short* list, int room) {
    int count = 0;
    const int dir = end >= from ? 1 : -1;
    int pos = from;
    while (count < room && (dir > 0 ? pos < end : pos > end)) {
        int p = pos;
        if (!FindByType(type, level, run, s, p, end))
            break;
        list[count++] = static_cast<short>(p);
        // Type 0 restarts on the found sample itself, since FindNextTransition takes its side from
        // there. With run 1, level 100 and samples 50 120 40, restarting at 1 finds the fall at 2;
        // restarting at 2 would look for a rise and miss it.
        pos = type == 0 ? p : p + dir;
        if (type == 0 && count > 1 && list[count - 1] == list[count - 2])
            break;
    }
    return count;
}

// Room for one entry per sample; shrinking to the count found later keeps the entries.
bool PrepareList(CZorArray<short>& list, int n) { return list.SetSize(n, false); }

// Peak rules; i has both neighbours.
bool IsPositivePeak(const short* g, int i, int prev, int strength) {
    // Strict on the left and loose on the right gives a plateau one peak: 5 30 30 10 peaks only at
    // the first 30.
    return g[i] >= strength && prev < g[i] && g[i] >= g[i + 1];
}
bool IsNegativePeak(const short* g, int i, int prev, int strength) {
    return -g[i] >= strength && g[i] < prev && g[i + 1] >= g[i];
}
bool IsEitherPeak(const short* g, int i, int prev, int strength) {
    return g[i] < strength ? IsNegativePeak(g, i, prev, strength) : (prev < g[i] && g[i] >= g[i + 1]);
}

// Peak kinds: 0 either, 1 positive, 2 negative.
bool IsPeak(int kind, const short* g, int i, int prev, int strength) {
    return kind == 1 ? IsPositivePeak(g, i, prev, strength)
                     : kind == 2 ? IsNegativePeak(g, i, prev, strength) : IsEitherPeak(g, i, prev, strength);
}

// Peaks of a kind at indices from .. to - 1 (each needs its right neighbour below count).
bool FindPeakIn(int kind, int strength, const short* g, int count, int from, int to, int& pos, bool stop) {
    if (from < 0)
        from = 0;
    // The peak tests read g[i + 1], so the last sample is never a peak: with 8 values the loop
    // ends at index 6.
    to = std::min(to, count - 1);
    bool found = false;
    for (int i = from; i < to; ++i) {
        const int prev = i >= 1 ? g[i - 1] : 0;
        if (IsPeak(kind, g, i, prev, strength)) {
            pos = i;
            found = true;
            // Without stop the scan runs on and each later peak overwrites pos, so it ends on the
            // last one. With no peak pos keeps its old value.
            if (stop)
                return true;
        }
    }
    return found;
}

float SubPixel(const short* g, int count, int i, int width) {
    int height = 0;
    return InterpolateGradientPeak(g, count, i, width, &height) / 1024.0f;
}

// Strongest peak of a kind in [from, to) by the magnitude rule of the kind (0 |g|, 1 g, 2 -g),
// beyond the strength; -1 when none.
int StrongestIn(int kind, int magnitudeKind, int strength, const short* g, int count, int from, int to) {
    // Starting at the strength with a strict comparison asks for more than IsPeak does: with
    // strength 20, a peak of exactly 20 passes IsPeak but is not chosen.
    int best = strength, at = -1;
    to = std::min(to, count - 1);
    for (int i = std::max(from, 0); i < to; ++i) {
        const int prev = i >= 1 ? g[i - 1] : 0;
        if (!IsPeak(kind, g, i, prev, strength))
            continue;
        const int m = magnitudeKind == 1 ? g[i] : magnitudeKind == 2 ? -g[i] : std::abs(g[i]);
        if (m > best) {
            best = m;
            at = i;
        }
    }
    return at;
}

// Peak kinds of the two halves by type: 0 either/either, 1 negative/positive, 2 positive/negative.
int FirstHalfKind(int type) { return type == 1 ? 2 : type == 2 ? 1 : 0; }
int SecondHalfKind(int type) { return type == 1 ? 1 : type == 2 ? 2 : 0; }

} // namespace

bool FindBrightTransition(int level, int run, const uint8_t* s, int& pos, int end) {
    return FindTransition<true>(level, run, s, pos, end);
}

bool FindDarkTransition(int level, int run, const uint8_t* s, int& pos, int end) {
    return FindTransition<false>(level, run, s, pos, end);
}

bool FindNextTransition(int level, int run, const uint8_t* s, int& pos, int end) {
    // The starting sample's side sets the goal, so the start is never reported itself; s[pos] must
    // be readable.
    return s[pos] < level ? FindBrightTransition(level, run, s, pos, end) : FindDarkTransition(level, run, s, pos, end);
}

bool FindAllTransitions(int level, int type, int run, CZorArray<short>& list, const ISmoothLine& profile) {
    const int n = profile.GetSize();
    if (n <= 0 || !PrepareList(list, n))
        return false;
    const int count = CollectTransitions(type, level, run, profile.GetData(), 0, n, list.GetData(), n);
    list.SetSize(count, false);
    return true;
}

bool FindAllTransitionsReversed(int level, int type, int run, CZorArray<short>& list, const ISmoothLine& profile) {
    const int n = profile.GetSize();
    if (n <= 0 || !PrepareList(list, n))
        return false;
    // Scanning down marks each run at its far end: for 10 10 200 200 10 with level 100, type 1 and
    // run 1 this gives 3, where FindAllTransitions gives 2.
    const int count = CollectTransitions(type, level, run, profile.GetData(), n - 1, -1, list.GetData(), n);
    // Found from high to low, delivered in ascending order.
    std::reverse(list.GetData(), list.GetData() + count);
    list.SetSize(count, false);
    return true;
}

bool FindTransitionsInHalves(int level, int type, int run, CZorArray<short>& list1, CZorArray<short>& list2,
                             const ISmoothLine& profile) {
    const int n = profile.GetSize();
    if (n <= 0 || !PrepareList(list1, n) || !PrepareList(list2, n))
        return false;
    const int t1 = type == 1 ? 2 : type == 2 ? 1 : 0, t2 = type == 1 ? 1 : type == 2 ? 2 : 0;
    // Each half is scanned on its own: a run may not cross the middle, and a change exactly at n /
    // 2 is in neither list, as the second scan has no sample before it.
    const int c1 = CollectTransitions(t1, level, run, profile.GetData(), 0, n / 2, list1.GetData(), n);
    const int c2 = CollectTransitions(t2, level, run, profile.GetData(), n / 2, n, list2.GetData(), n);
    list1.SetSize(c1, false);
    list2.SetSize(c2, false);
    return true;
}

bool FindFirstAndLastTransitions(int level, int type, int run, const ISmoothLine& profile, short* first,
                                 short* last) {
    const int n = profile.GetSize();
    if (n <= 0)
        return false;
    const uint8_t* s = profile.GetData();
    int f = 0;
    if (!FindByType(type, level, run, s, f, n))
        return false;
    int l = n - 1;
    // The backward scan stops short of f, so with type 1 a lone bright bar must be longer than
    // run. With level 100 and run 1, 10 10 200 200 10 gives 2 and 3, while 10 200 10 fails.
    if (last && !FindByType(type, level, run, s, l, f))
        return false;
    if (first)
        *first = static_cast<short>(f);
    if (last)
        *last = static_cast<short>(l);
    return true;
}

bool FindTransitionsNearestCenter(int level, int type, int run, const ISmoothLine& profile, short* before,
                                  short* after) {
    const int n = profile.GetSize();
    if (n <= 0)
        return false;
    const uint8_t* s = profile.GetData();
    int b = n / 2;
    // Both scans start at n / 2. before is written as soon as this one succeeds, so it can be set
    // even when the forward scan then fails.
    if (!FindByType(type, level, run, s, b, -1))
        return false;
    if (before)
        *before = static_cast<short>(b);
    if (!after)
        return true;
    int a = n / 2;
    if (!FindByType(type, level, run, s, a, n))
        return false;
    *after = static_cast<short>(a);
    return true;
}

bool ComputeGradientProfile(const ISmoothLine& profile, CZorArray<short>& out, int width) {
    const int n = profile.GetSize();
    if (n <= 0 || (width > 4 && n < width) || !out.SetSize(n, false))
        return false;
    // FillGradientProfile reads g[n - 2], so a single sample must not reach it.
    if (n == 1)
        return true;
    FillGradientProfile(profile.GetData(), n, width, out.GetData());
    return true;
}

void FillGradientProfile(const uint8_t* s, int n, int width, short* g) {
    if (width <= 4) {
        for (int i = 0; i < n - 1; ++i)
            g[i] = static_cast<short>(s[i + 1] - s[i]);
        g[n - 1] = g[n - 2];
        return;
    }
    // The | 1 makes the span odd so that it has a centre: width 5 gives h = 1, widths 6 and 7 give
    // 2, width 8 gives 3. Near the ends the clamped indices shorten the span.
    const int h = ((width - 2) | 1) / 2;
    for (int j = 0; j < n; ++j)
        g[j] = static_cast<short>(s[std::min(j + h, n - 1)] - s[std::max(j - h, 0)]);
}

bool FindPositiveGradientPeak(int strength, const short* g, int count, int& pos, bool stop) {
    return FindPeakIn(1, strength, g, count, pos, count, pos, stop);
}

bool FindNegativeGradientPeak(int strength, const short* g, int count, int& pos, bool stop) {
    return FindPeakIn(2, strength, g, count, pos, count, pos, stop);
}

bool FindGradientPeak(int strength, const short* g, int count, int& pos, bool stop) {
    return FindPeakIn(0, strength, g, count, pos, count, pos, stop);
}

int InterpolateGradientPeak(const short* g, int count, int i, int width, int* height) {
    const int v = g[i];
    const int a = i >= 1 ? g[i - 1] : v, b = i + 1 < count ? g[i + 1] : v;
    // The negated second difference: positive at a maximum, negative at a minimum. The parabola's
    // vertex lies (b - a) / (2k) from i, hence the doubling for centred differences.
    int k = 2 * v - b - a;
    int d;
    if (width > 4) {
        k *= 2;
        d = b - a;
    } else {
        // Adding the half sample to (b - a) / (2k) reduces to (v - a) / k. For a, v, b = 10, 30,
        // 20 at i = 5, width 6 gives 5291, about 5.167 samples, and width 4 gives 5803, about
        // 5.667.
        d = v - a; // includes the half-sample offset of the forward difference
    }
    // At a minimum both change sign, which keeps the quotient and gives the rounding below a
    // positive divisor.
    if (k < 0) {
        k = -k;
        d = -d;
    }
    if (height)
        *height = k ? v + ((d * d / k) >> 2) : v;
    // A flat neighbourhood has no curvature: the peak sample itself.
    if (k == 0)
        return i * 1024;
    return i * 1024 + (d * 1024 + k / 2) / k;
}

bool FindAllGradientEdges(int strength, int type, int width, CZorArray<float>& list, const CZorArray<short>& gradient) {
    const int n = gradient.GetSize();
    if (n < 2 || !list.SetSize(n, false))
        return false;
    const short* g = gradient.GetData();
    int count = 0;
    // Starts at 1 so that each peak has a real left neighbour.
    for (int pos = 1; pos < n;) {
        int p = pos;
        if (!FindPeakIn(type, strength, g, n, pos, n, p, true))
            break;
        list[count++] = SubPixel(g, n, p, width);
        pos = p + 1;
    }
    list.SetSize(count, false);
    return true;
}

bool FindGradientEdgesInHalves(int strength, int type, int width, CZorArray<float>& list1, CZorArray<float>& list2,
                               const CZorArray<short>& gradient) {
    const int n = gradient.GetSize();
    if (n < 2 || !list1.SetSize(n, false) || !list2.SetSize(n, false))
        return false;
    const short* g = gradient.GetData();
    int c1 = 0, c2 = 0;
    // The argument p = pos resets p and then passes p itself, so the peak index lands there. With
    // 10 values this loop covers 1 to 4 and the next one 6 to 8; a peak at 5 is in neither list.
    for (int pos = 1, p = 0; FindPeakIn(FirstHalfKind(type), strength, g, n, pos, n / 2, p = pos, true); pos = p + 1)
        list1[c1++] = SubPixel(g, n, p, width);
    for (int pos = n / 2 + 1, p = 0; FindPeakIn(SecondHalfKind(type), strength, g, n, pos, n, p = pos, true);
         pos = p + 1)
        list2[c2++] = SubPixel(g, n, p, width);
    list1.SetSize(c1, false);
    list2.SetSize(c2, false);
    return true;
}

bool FindFirstAndLastGradientEdges(int strength, int type, int width, const CZorArray<short>& gradient, float* first,
                                   float* last) {
    if (first)
        *first = 0;
    if (last)
        *last = 0;
    const int n = gradient.GetSize();
    const short* g = gradient.GetData();
    const int firstKind = type == 1 ? 1 : type == 2 ? 2 : 0, lastKind = type == 1 ? 2 : type == 2 ? 1 : 0;
    int f = 1;
    // n < 2 is tested first, so an empty gradient is never read.
    if (n < 2 || !FindPeakIn(firstKind, strength, g, n, 1, n, f, true))
        return false;
    int l = f + 1;
    // Both or nothing: a first edge without its last is no result.
    if (last && !FindPeakIn(lastKind, strength, g, n, f + 1, n, l, false))
        return false;
    if (first)
        *first = SubPixel(g, n, f, width);
    if (last)
        *last = SubPixel(g, n, l, width);
    return true;
}

bool FindGradientEdgesNearestCenter(int strength, int type, int width, const CZorArray<short>& gradient, float* before,
                                    float* after) {
    if (before)
        *before = 0;
    if (after)
        *after = 0;
    const int n = gradient.GetSize();
    const short* g = gradient.GetData();
    int b = 1;
    // Keeping the last peak of the first half and stopping at the first of the second gives the
    // two nearest the middle. A peak at n / 2 counts as after.
    if (n < 2 || !FindPeakIn(FirstHalfKind(type), strength, g, n, 1, n / 2, b, false))
        return false;
    int a = n / 2;
    if (after && !FindPeakIn(SecondHalfKind(type), strength, g, n, n / 2, n, a, true))
        return false;
    if (before)
        *before = SubPixel(g, n, b, width);
    if (after)
        *after = SubPixel(g, n, a, width);
    return true;
}

bool FindStrongestGradientEdge(int strength, int type, int width, float* out, const CZorArray<short>& gradient) {
    *out = 0;
    const int n = gradient.GetSize();
    if (n < 2)
        return false;
    // The type serves as both peak kind and magnitude rule, since both number the polarities
    // alike.
    const int at = StrongestIn(type, type, strength, gradient.GetData(), n, 1, n);
    if (at < 0)
        return false;
    *out = SubPixel(gradient.GetData(), n, at, width);
    return true;
}

bool FindStrongestGradientEdgesInHalves(int strength, int type, int width, float* out1, float* out2,
                                        const CZorArray<short>& gradient) {
    *out1 = 0;
    *out2 = 0;
    const int n = gradient.GetSize();
    if (n < 2)
        return false;
    const short* g = gradient.GetData();
    // The magnitude |g| suits both halves, because the peak kind has already fixed the sign.
    const int a = StrongestIn(FirstHalfKind(type), 0, strength, g, n, 1, n / 2);
    const int b = StrongestIn(SecondHalfKind(type), 0, strength, g, n, n / 2, n);
    // One half without a peak fails the whole call and leaves both outputs 0.
    if (a < 0 || b < 0)
        return false;
    *out1 = SubPixel(g, n, a, width);
    *out2 = SubPixel(g, n, b, width);
    return true;
}

void MarkProfileEdge(int mode, int level, int pos, CImageDraw& drawing, const ISmoothLine& profile, int gradientValue,
                     bool byLevel, int size) {
    // Sample 0 is refused as well as positions outside the profile.
    if (pos < 1 || pos >= profile.GetSize())
        return;
    const uint8_t green = GetDrawColors().Green, red = GetDrawColors().Red;
    uint8_t colour = red;
    if (mode == 1)
        colour = green;
    else if (mode == 0)
        colour = byLevel ? (profile[pos] < level ? red : green) : (gradientValue < 0 ? red : green);
    CPackedPoint point;
    if (!profile.GetSamplePoint(pos, point))
        return;
    drawing.DrawCrossAt(point, size, 0, colour);
}
