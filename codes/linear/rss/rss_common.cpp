/*
 * Turns the crossings of a scan line into element widths and finders, widths into character values
 * and item text, and a scan's geometry into the set-up for sampling further lines. CRssLine::From
 * has to fill a line before its finders are asked for; Finders then runs RssFinderAt along it once
 * per symbol kind and keeps the outcome until the next From. Module counts come from sums of two
 * neighbouring elements, so print spread that widens dark elements and narrows light ones cancels
 * out, while separate error figures measure that spread.
 */
#include "codes/linear/rss/rss_reader.h"

#include "imaging/geometry/basic_shape.h"
#include "imaging/profile/antialias_line.h"
#include "inspection/threshold/thr_params.h"
#include "vision/threshold/threshold_mgr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// C(n, r) for the small n of the character sets.
int Combinations(int n, int r) {
    if (r < 0 || n < r || n > 30)
        return 0;
    int64_t c = 1;
    // After step i, c equals C(n - r + i, i), so each division is exact: C(5, 2) goes 1, 4, 10.
    for (int i = 1; i <= r; ++i)
        c = c * (n - r + i) / i;
    return static_cast<int>(c);
}
} // namespace

// The value is the rank of the widths among all sequences of the same total: for each element, the
// sequences that start the same but have a narrower width there are counted. The last element
// follows from the total and is not visited. With noNarrow set and no limit reached, {1, 2, 1, 1}
// adds C(2, 1) = 2 at its second element, after {1, 1, 1, 2} and {1, 1, 2, 1}.
int RssValue(const int* widths, int elements, int maxWidth, bool noNarrow) {
    int n = 0;
    for (int i = 0; i < elements; ++i)
        n += widths[i];
    int value = 0;
    unsigned narrowMask = 0;
    for (int bar = 0; bar < elements - 1; ++bar) {
        int width = 1;
        // A set bit means this element is one module wide at the width being tried; the loop's
        // step clears it once the width grows.
        narrowMask |= 1u << bar;
        for (; width < widths[bar]; ++width, narrowMask &= ~(1u << bar)) {
            int sub = Combinations(n - width - 1, elements - bar - 2);
            // Sequences without any one-module element do not count here. They arise only if all
            // elements so far are wider and enough modules remain to give each later one at least
            // two.
            if (!noNarrow && narrowMask == 0 && n - width - (elements - bar - 1) >= elements - bar - 1)
                sub -= Combinations(n - width - (elements - bar), elements - bar - 2);
            if (elements - bar - 1 > 1) {
                int less = 0;
                // Removes sequences in which a later element exceeds maxWidth, counted for one
                // position and then multiplied by the number of positions it can take.
                for (int widest = n - width - (elements - bar - 2); widest > maxWidth; --widest)
                    less += Combinations(n - width - widest - 1, elements - bar - 3);
                sub -= less * (elements - 1 - bar);
            } else if (n - width > maxWidth) {
                // One element is left and takes all remaining modules, so at most this single
                // sequence is too wide.
                --sub;
            }
            value += sub;
        }
        n -= width;
    }
    return value;
}

// The size of a crossing is its position and its sign the direction of change. Fewer than two
// crossings give -11 and an empty line; beyond 1000 elements the rest is dropped.
int CRssLine::From(const CCrossPtList& list) {
    count = 0;
    // -1 marks both finder lists as not searched yet, so finders of the previous line cannot be
    // returned for this one.
    m_finderCount[0] = m_finderCount[1] = -1;
    if (list.m_count < 2)
        return -11;
    const int n = list.m_count - 1 < 1000 ? list.m_count - 1 : 1000;
    // Each crossing's distance from the line's start is taken once, through plain pointers that
    // alias nothing.
    const int32_t* __restrict at = list.GetData();
    int64_t* __restrict widths = width;
    uint8_t* __restrict darks = dark;
    int64_t a = at[0] < 0 ? -int64_t(at[0]) : int64_t(at[0]);
    for (int i = 0; i < n; ++i) {
        const int64_t b = at[i + 1] < 0 ? -int64_t(at[i + 1]) : int64_t(at[i + 1]);
        widths[i] = b > a ? b - a : a - b;
        // A falling crossing (light to dark) opens a dark element.
        darks[i] = at[i] < 0 ? 1 : 0;
        a = b;
    }
    count = n;
    return 0;
}

// The stored count is -1 before the search and -2 when there are more finders than fit. In the
// latter case it returns false on every call and leaves found and n untouched.
bool CRssLine::Finders(bool expanded, const Found*& found, int& n) const {
    int& known = m_finderCount[expanded ? 1 : 0];
    Found* kept = m_found[expanded ? 1 : 0];
    if (known == -1) {
        known = 0;
        for (int k = 0; k + 5 <= count; ++k) {
            CRssFinder f;
            if (!RssFinderAt(*this, k, expanded, f))
                continue;
            if (known == kFinders) {
                known = -2;
                break;
            }
            kept[known++] = {k, f};
        }
    }
    if (known < 0)
        return false;
    found = kept;
    n = known;
    return true;
}

// The first four elements make 14 modules and the last two are one module each, which leaves the
// first two to identify the finder. Widths 30, 80, 20, 10, 10 give S = 140 and pair sums of 11, 10
// and 3 modules, hence first = 14 - 10 - 1 = 3 and second = 10 - 3 + 1 = 8, value 0.
int RssFinderValue(const int64_t* w, bool backward, bool expanded, int* error) {
    int64_t e[5];
    for (int i = 0; i < 5; ++i)
        e[i] = backward ? w[4 - i] : w[i];
    int64_t p[4];
    for (int i = 0; i < 4; ++i)
        p[i] = e[i] + e[i + 1];
    const int64_t s = p[0] + p[2];
    if (s <= 0)
        return -1;
    // The last pair must round to 2 modules: 4 S <= 28 P3 + S < 6 S, told without dividing.
    const int64_t last = p[3] * 28 + s;
    if (last < 4 * s || last >= 6 * s)
        return -1;
    int m[3];
    for (int i = 0; i < 3; ++i)
        m[i] = static_cast<int>((p[i] * 28 + s) / (2 * s)); // nearest of Pi * 14 / S
    if (m[0] + m[2] != 14)
        return -1;
    const int first = m[0] + m[2] - m[1] - 1;
    const int second = m[1] - m[2] + 1;
    static const int kRss14[9][2] = {{3, 8}, {3, 5}, {3, 3}, {3, 1}, {2, 7}, {2, 5}, {2, 3}, {1, 5}, {1, 3}};
    static const int kExpanded[6][2] = {{1, 8}, {3, 6}, {3, 4}, {3, 2}, {2, 6}, {2, 2}};
    const int(*table)[2] = expanded ? kExpanded : kRss14;
    const int size = expanded ? 6 : 9;
    for (int v = 0; v < size; ++v) {
        if (table[v][0] != first || table[v][1] != second)
            continue;
        // The error is the mean shortfall of the first and third elements in thousandths of a
        // module: 5 modules measured as 5.4 give -200.
        if (error) {
            const int whole = first + (m[2] - 1);
            const double measured = double(e[0] + e[2]) * 14.0 / double(s);
            *error = static_cast<int>(std::lround((whole - measured) * 1000.0 / 2.0));
        }
        return v;
    }
    return -1;
}

namespace {
bool InRatio(int64_t a, int64_t b) {
    // a / b within [19/24, 28/25]
    return b > 0 && 24 * a >= 19 * b && 25 * a <= 28 * b;
}
} // namespace

bool RssFinderAt(const CRssLine& line, int k, bool expanded, CRssFinder& f) {
    if (k < 0 || k + 5 > line.count)
        return false;
    const int64_t* w = line.width + k;
    const int64_t p0 = w[0] + w[1], p1 = w[1] + w[2], p2 = w[2] + w[3], p3 = w[3] + w[4];
    // In reading order, the second and third elements must take most of the last four. The forward
    // reading is tried first and wins if both fit.
    if (InRatio(p1, p1 + p3))
        f.backward = false;
    else if (InRatio(p2, p0 + p2))
        f.backward = true;
    else
        return false;
    f.value = RssFinderValue(w, f.backward, expanded, &f.error);
    if (f.value < 0)
        return false;
    f.first = f.backward ? k + 4 : k;
    f.last = f.backward ? k : k + 4;
    // This is the same 14-module sum that RssFinderValue uses, which GatherRow compares with a
    // character's width.
    f.span = f.backward ? p1 + p3 : p0 + p2;
    return true;
}

// The first element must be light, or dark when inverted. f is written only on a match.
bool RssRowStartFinder(const CRssLine& line, bool expanded, int value, bool inverted, CRssFinder& f) {
    return RssEachFinder(line, expanded, [&](int, const CRssFinder& found) {
        if (found.value != value || (line.dark[found.first] == 0) == inverted)
            return false;
        f = found;
        return true;
    });
}

bool RssRowStartEdges(const CRssLine& line, const CRssFinder& f, int& guard, int& opening) {
    // The row read forward lies on rising element indices; an element's opening crossing is its
    // own index when so, the next one when read backward.
    const int dir = f.backward ? -1 : 1, shift = f.backward ? 1 : 0;
    // The finder's first element is element 10 of the row, after two guard elements and eight of
    // the character. With first = 30, forward gives guard 21 and opening 30; backward gives 40 and
    // 31.
    const int bar = f.first - 9 * dir; // the guard bar, element 1 of the row
    if (bar < 0 || bar >= line.count)
        return false;
    guard = bar + shift;
    opening = f.first + shift;
    return true;
}

// w[7] touches the finder, whose adjoining element has a known module count. Each count is the
// rounded pair sum less the neighbour just found, so the order must run outward: with u = 10, w[7]
// = 22 and shared = 28, 5 - 3 gives 2. On false, m may be partly filled.
bool RssModules(const int64_t* w, int64_t shared, int sharedModules, double u, int* m) {
    if (u <= 0)
        return false;
    auto whole = [u](int64_t x) { return static_cast<int>(std::floor(double(x) / u + 0.5)); };
    m[7] = whole(w[7] + shared) - sharedModules;
    if (m[7] < 1)
        return false;
    for (int j = 6; j >= 0; --j) {
        m[j] = whole(w[j] + w[j + 1]) - m[j + 1];
        if (m[j] < 1)
            return false;
    }
    return true;
}

// Same sign and scale as the finder's error, so GatherRow can subtract the two and reject a
// character whose spread differs from its finder's.
int RssOddError(const int64_t* w, const int* m, double u) {
    double e = 0;
    for (int j = 0; j < 8; j += 2)
        e += m[j] - double(w[j]) / u;
    return static_cast<int>(std::lround(e * 1000.0 / 4.0));
}

// Needs 13 digits. For 0000000000012 the sum is 1 + 2 * 3 = 7 and the check digit 3; the outer
// remainder turns 10 into 0.
int GtinCheckDigit(const char* d) {
    int sum = 0;
    for (int i = 0; i < 13; ++i)
        sum += (d[i] - '0') * (i % 2 == 0 ? 3 : 1);
    return (10 - sum % 10) % 10;
}

void RssItemText(double value, bool identifier, bool ai, bool check, CZORString& out) {
    char digits[48];
    std::snprintf(digits, sizeof digits, "%013.0f", value);
    // A value of more than 13 digits gets no check digit, as the weights are laid out for exactly
    // 13.
    if (check && std::strlen(digits) == 13)
        std::snprintf(digits + 13, sizeof digits - 13, "%d", GtinCheckDigit(digits));
    out = "";
    if (identifier)
        out += "]e0";
    if (ai)
        out += "01";
    out += digits;
}

// Crossing positions count fractions of a sample: 101 samples over 200 pixels with 3 fraction bits
// give 200 / 100 / 8 = 0.25 pixels per unit.
double RssPixelsPerUnit(const CPdfScan& scan, int fractionBits) {
    if (!scan.profile || scan.profile->GetSize() < 2)
        return 0;
    double x0, y0, x1, y1;
    scan.profile->GetSubPixelPoint(0, x0, y0);
    scan.profile->GetSubPixelPoint(static_cast<float>(scan.profile->GetSize() - 1), x1, y1);
    return std::hypot(x1 - x0, y1 - y0) / (scan.profile->GetSize() - 1) / double(1 << fractionBits);
}

// Shifts the scan's line sideways by offset pixels, clips it to the window and finds its
// crossings. Returns -18 when no usable line remains, -11 when no level can be had and -64 when
// sampling or the crossing search fails.
int RssSampleParallel(const CPdfScan& scan, double offset, CAntialiasLine& profile, CCrossPtList& list) {
    if (!scan.profile || scan.profile->GetSize() < 2 || !scan.image.rows)
        return -18;
    double x0, y0, x1, y1;
    scan.profile->GetSubPixelPoint(0, x0, y0);
    scan.profile->GetSubPixelPoint(static_cast<float>(scan.profile->GetSize() - 1), x1, y1);
    const double len = std::hypot(x1 - x0, y1 - y0);
    if (len < 10)
        return -18;
    const double ux = (x1 - x0) / len, uy = (y1 - y0) / len;
    const double ax = x0 - uy * offset, ay = y0 + ux * offset;
    const CIntRect& w = scan.image.window;
    const double lo[2] = {double(w.x0) + 1, double(w.y0) + 1}, hi[2] = {double(w.x1) - 1, double(w.y1) - 1};
    const double o[2] = {ax, ay}, d[2] = {ux, uy};
    double t0 = 0, t1 = len;
    for (int k = 0; k < 2; ++k) {
        // A line parallel to this axis would divide by almost zero; it lies either wholly within
        // these bounds or wholly outside.
        if (std::fabs(d[k]) < 1e-9) {
            if (o[k] < lo[k] || o[k] > hi[k])
                return -18;
            continue;
        }
        double ta = (lo[k] - o[k]) / d[k], tb = (hi[k] - o[k]) / d[k];
        if (ta > tb)
            std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
    }
    // Also catches a line that misses the window, where t1 falls below t0.
    if (t1 - t0 < 10)
        return -18;
    const CPackedPoint p(static_cast<int>(std::lround(ax + t0 * ux)),
                         static_cast<int>(std::lround(ay + t0 * uy)));
    const CPackedPoint q(static_cast<int>(std::lround(ax + t1 * ux)),
                         static_cast<int>(std::lround(ay + t1 * uy)));
    if (!profile.SampleLine(CLine(p, q), scan.image) || list.Reserve(1000) != 0)
        return -64;
    const int n = profile.GetSize();
    if (n < 10)
        return -18;
    const unsigned char* g = profile.GetData();
    // A set edge amplitude takes precedence over both the contrast test and the tool's threshold.
    if (scan.edgeAmplitude >= 0)
        return list.FindByEdges(g, n, scan.edgeAmplitude, 4) != 0 ? -64 : 0;
    const int low = *std::min_element(g, g + n), high = *std::max_element(g, g + n);
    if (high - low < scan.minContrast)
        return -11;
    CThresholdMgr* threshold = scan.threshold;
    if (threshold && scan.draw && threshold->IsReady()) {
        // The level the tool's object computes over this line, at least 3, as for a scan of its own.
        threshold->Reset();
        if (threshold->ComputeThresholdOverProfile(*scan.draw, profile) != 0)
            return -11;
        const int level = std::max(threshold->GetThreshold(), 3);
        const int r = threshold->GetType() == THR_TYPE_FIXED_LOW ? list.FindByEdges(g, n, level, 4)
                                                                 : list.FindByLevel(g, n, level, 4);
        return r != 0 ? -64 : 0;
    }
    // Without a ready threshold object the level is midway between the extremes: 40 and 200 give
    // 120.
    if (list.FindByLevel(g, n, (low + high) / 2, 4) != 0)
        return -64;
    return 0;
}

bool RssPrepareSampling(CComposite1D& part, int fractionBits, double moduleUnits, _POINTPAIR& line) {
    const CPdfScan* scan = part.m_scan;
    if (!scan || !scan->profile || !scan->image.rows || scan->profile->GetSize() < 2)
        return false;
    CPackedPoint a, b;
    if (!scan->profile->GetSamplePoint(0, a) ||
        !scan->profile->GetSamplePoint(scan->profile->GetSize() - 1, b))
        return false;
    part.SetImage(scan->image);
    if (part.m_samplingDisabled)
        return false;
    part.m_detect.Setup(scan->image.rows, scan->image.window, scan->view);
    part.m_context.imageManager = scan->draw;
    part.m_fractionBits = fractionBits;
    // The edges are traced in the sense they have on the line.
    part.m_polarity = 0;
    part.m_traceContrast = 0;
    part.m_scanLine = {a, b};
    line = part.m_scanLine;
    // The module width arrives in crossing units and is stored in pixels. A zero scale makes the
    // function fail, though line has been written by then.
    part.m_moduleWidth = static_cast<float>(moduleUnits * RssPixelsPerUnit(*scan, fractionBits));
    return part.m_moduleWidth > 0;
}
