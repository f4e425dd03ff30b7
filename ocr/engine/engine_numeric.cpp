/*
 * Supplies rounding, small statistics and the candidate filters on top of plain arrays that the
 * caller owns; nothing here allocates or keeps state between calls, and the random generator's
 * state lives in the caller's seed. The filters work on a FilterJob in place: RunFilter and
 * RunCountedFilter choose a form by probe count and kind, and the chosen form compacts the
 * candidate list and lowers its count. The gathered and histogram forms keep the same candidates
 * and differ only in how they count the pairs. Counted variants also store each kept candidate's
 * pair count, lined up with the compacted list.
 */
#include "ocr/engine/engine_numeric.h"

#include <cmath>
#include <cstring>

// ---- Rounding and small routines ----

namespace {

// Conversions saturate: font values scaled by the reader may be large, and a float-to-int
// conversion out of range would be undefined.
int32_t Saturate(double x) {
    // NaN fails both range tests below, so it has to be caught before the cast.
    if (std::isnan(x))
        return 0;
    if (x >= 2147483647.0)
        return INT32_MAX;
    if (x <= -2147483648.0)
        return INT32_MIN;
    return int32_t(x);
}

constexpr double kDegree = 0.01745329252;

} // namespace

int32_t FloorToInt(double x) {
    return Saturate(std::floor(x));
}
int32_t CeilToInt(double x) {
    return Saturate(std::ceil(x));
}
// The half is added away from zero and the cast then cuts toward zero: 2.5 becomes 3.0 and gives
// 3, -2.5 becomes -3.0 and gives -3.
int32_t RoundToInt(double x) {
    return x > 0 ? Saturate(x + 0.5) : Saturate(x - 0.5);
}
double SinDeg(double degrees) {
    return std::sin(degrees * kDegree);
}
double CosDeg(double degrees) {
    return std::cos(degrees * kDegree);
}
double TanDeg(double degrees) {
    return std::tan(degrees * kDegree);
}
double Atan2Deg(double y, double x) {
    return std::atan2(y, x) / kDegree;
}

// Scans upward and remembers the last hit, so 10 (binary 1010) gives 3. The values 0 and 1 both
// give 0; callers that must tell them apart test for zero first.
int32_t HighestSetBit(uint32_t value) {
    int32_t bit = 0;
    for (int32_t k = 0; k < 32; ++k)
        if (value & (1u << k))
            bit = k;
    return bit;
}

// Three steps of times 25 modulo 2^26, which is times 15625 in all: seed 1 becomes 15625 and
// returns about 0.000233. The new state goes back into the seed, so equal seeds repeat the same
// series, and a seed of 0 stays 0.
float NextRandom(int32_t* seed) {
    int64_t s = *seed;
    for (int k = 0; k < 3; ++k)
        s = (s * 25) % (int64_t(1) << 26);
    *seed = int32_t(s);
    return float(double(s) / double(int64_t(1) << 26));
}

namespace {

// Finds the median by counting, for each element, how many values are at most as large; the
// smallest count that reaches half wins. The input isn't reordered, at quadratic cost. An even n
// gives the lower middle value: for 4, 1, 3, 2 half is 2, and the value 2 has exactly two values
// at or below it.
template <class T> T Median(const T* values, int32_t n) {
    if (n <= 0)
        return T(0);
    const int32_t half = (n + 1) / 2;
    T best = values[0];
    int32_t bestCount = INT32_MAX;
    for (int32_t i = 0; i < n; ++i) {
        int32_t atMost = 0;
        for (int32_t k = 0; k < n; ++k)
            atMost += values[k] <= values[i];
        if (atMost >= half && atMost < bestCount) {
            best = values[i];
            bestCount = atMost;
            if (atMost == half)
                break;
        }
    }
    return best;
}

} // namespace

float MedianFloat(const float* values, int32_t n) {
    return Median(values, n);
}
int32_t MedianInt(const int32_t* values, int32_t n) {
    return Median(values, n);
}

float MeanFloat(const float* values, int32_t n) {
    if (n <= 0)
        return 0;
    double sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += values[i];
    return float(sum / n);
}

// Computes the upper tail at |x| from a polynomial in t and mirrors it for negative x. At x = 0, t
// is 1 and the tail comes to about 0.5, so both halves meet there. Beyond 10 either way the result
// is fixed at 1 or 0.
double NormalCdf(double x) {
    if (x >= 10)
        return 1;
    if (x <= -10)
        return 0;
    const double ax = std::fabs(x);
    const double t = 1.0 / (1.0 + 0.33267 * ax);
    const double tail = 0.398942 * std::exp(-ax * ax / 2) * t * (0.4361836 + t * (-0.1201676 + t * 0.937298));
    return x >= 0 ? 1.0 - tail : tail;
}

namespace {

// Least squares from running sums held in double. For (0,1) and (1,3) the denominator is 2*1 - 1 =
// 1, the slope (2*3 - 1*4) / 1 = 2 and the intercept (4 - 2) / 2 = 1.
template <class T> void FitLine(const T* x, const T* y, int32_t n, float* slope, float* intercept) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int32_t i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxx += double(x[i]) * x[i];
        sxy += double(x[i]) * y[i];
    }
    const double denominator = n * sxx - sx * sx;
    // The denominator is zero when the x values don't spread, as with a single point; a steep
    // slope of 1000 then stands for a vertical line.
    const double s = denominator == 0 ? 1000.0 : (n * sxy - sx * sy) / denominator;
    *slope = float(s);
    *intercept = n > 0 ? float((sy - s * sx) / n) : 0.0f;
}

} // namespace

void FitLineInt(const int32_t* x, const int32_t* y, int32_t n, float* slope, float* intercept) {
    FitLine(x, y, n, slope, intercept);
}
void FitLineFloat(const float* x, const float* y, int32_t n, float* slope, float* intercept) {
    FitLine(x, y, n, slope, intercept);
}

// Kind 1 gives the mean product of deviations from the means, kind 2 divides it by both standard
// deviations, and kind 3 centres on medians and divides by the mean absolute deviations. Only kind
// 3 touches work. Other kinds and an empty series give 0.
float CorrelateSeries(int32_t n, const float* x, const float* y, float* work, int32_t kind) {
    if (kind <= 0 || kind > 3 || n <= 0)
        return 0;
    double cx = 0, cy = 0;
    if (kind == 3) {
        std::memcpy(work, x, sizeof(float) * size_t(n));
        cx = MedianFloat(work, n);
        std::memcpy(work, y, sizeof(float) * size_t(n));
        cy = MedianFloat(work, n);
    } else {
        cx = MeanFloat(x, n);
        cy = MeanFloat(y, n);
    }
    double product = 0, spreadX = 0, spreadY = 0;
    for (int32_t i = 0; i < n; ++i) {
        const double dx = x[i] - cx, dy = y[i] - cy;
        product += dx * dy;
        if (kind == 2) {
            spreadX += dx * dx;
            spreadY += dy * dy;
        } else if (kind == 3) {
            spreadX += std::fabs(dx);
            spreadY += std::fabs(dy);
        }
    }
    product /= n;
    if (kind == 1)
        return float(product);
    double scaleX = kind == 2 ? std::sqrt(spreadX / n) : spreadX / n;
    double scaleY = kind == 2 ? std::sqrt(spreadY / n) : spreadY / n;
    // A zero spread means the deviations are all zero, so dividing by 1 yields 0 instead of 0/0.
    if (scaleX == 0)
        scaleX = 1;
    if (scaleY == 0)
        scaleY = 1;
    return float(product / (scaleX * scaleY));
}

// Compares each label 1 value with each label 0 value and returns (greater - smaller) / pairs,
// from -1 to 1; ties add to neither side. Label 0 values 1, 2 against label 1 values 2, 3 give
// three greater and one tie, so 0.75.
float RankSeparation(int32_t n, const uint8_t* values, const int32_t* labels) {
    int64_t a = 0, b = 0;
    for (int32_t i = 0; i < n; ++i) {
        a += labels[i] == 0;
        b += labels[i] == 1;
    }
    if (a == 0 || b == 0)
        return 0;
    int64_t greater = 0, smaller = 0;
    if (a + b < 100) {
        for (int32_t i = 0; i < n; ++i) {
            if (labels[i] != 1)
                continue;
            for (int32_t k = 0; k < n; ++k) {
                if (labels[k] != 0)
                    continue;
                greater += values[i] > values[k];
                smaller += values[i] < values[k];
            }
        }
    } else {
        // Larger sets avoid the pair loop: once summed, atMost[v] is the number of label 0 values
        // not above v. Values below v are then atMost[v - 1], and values above it a - atMost[v].
        int64_t atMost[256] = {};
        for (int32_t i = 0; i < n; ++i)
            if (labels[i] == 0)
                ++atMost[values[i]];
        for (int v = 1; v < 256; ++v)
            atMost[v] += atMost[v - 1];
        for (int32_t i = 0; i < n; ++i) {
            if (labels[i] != 1)
                continue;
            const int v = values[i];
            if (v > 0)
                greater += atMost[v - 1];
            if (v < 255)
                smaller += a - atMost[v];
        }
    }
    return float(double(greater - smaller) / double(a * b));
}

// Quickselect that reaches the data only through the callbacks. k counts from 1, and the returned
// index k - 1 holds the k-th smallest item, with no larger item before it and no smaller one after
// it. A k out of range returns 0 without reordering, the same value as k = 1.
int32_t SelectKth(void* context, int32_t k, int32_t n, SelectCompare compare, SelectSwap swap) {
    if (k <= 0 || k > n)
        return 0;
    const int32_t target = k - 1;
    int32_t low = 0, high = n - 1;
    while (low < high) {
        // Median of three as pivot, moved to high.
        const int32_t mid = low + (high - low) / 2;
        if (compare(context, mid, low) < 0)
            swap(context, mid, low);
        if (compare(context, high, low) < 0)
            swap(context, high, low);
        if (compare(context, mid, high) < 0)
            swap(context, mid, high);
        // Items in low..store-1 are below the pivot at high; the final swap puts the pivot in its
        // sorted place.
        int32_t store = low;
        for (int32_t i = low; i < high; ++i) {
            if (compare(context, i, high) < 0) {
                if (i != store)
                    swap(context, i, store);
                ++store;
            }
        }
        if (store != high)
            swap(context, store, high);
        if (store == target)
            break;
        if (store < target)
            low = store + 1;
        else
            high = store - 1;
    }
    return target;
}

// ---- Candidate filters ----

namespace {

// The tables are indexed by a candidate's place in the list before filtering, not by its value.
// Since kept never passes c, compacting in place overwrites no entry still to be read.
template <bool Counted> void FilterGathered(FilterJob* job) {
    const int32_t L = job->testCount, R = job->refCount, threshold = job->threshold;
    int32_t kept = 0;
    for (int32_t c = 0; c < job->candidateCount; ++c) {
        for (int32_t l = 0; l < L; ++l)
            job->gather[l] = job->testTables[l][c];
        int32_t count = 0;
        // Counting stops once the threshold is passed; a candidate that survives has therefore
        // seen every reference, and its stored count is complete.
        for (int32_t j = 0; j < R && count <= threshold; ++j) {
            const uint8_t ref = job->refTables[j][c];
            for (int32_t l = 0; l < L; ++l)
                count += job->gather[l] >= ref;
        }
        if (count <= threshold) {
            if constexpr (Counted)
                job->counts[kept] = count;
            job->candidates[kept++] = job->candidates[c];
        }
    }
    job->candidateCount = kept;
}

// One histogram of the test values replaces testCount comparisons per reference with a single
// lookup. Test values 10 and 20 against references 15 and 5 add 1 and 2, so the count is 3, as in
// the gathered form.
template <bool Counted> void FilterHistogram(FilterJob* job) {
    const int32_t L = job->testCount, R = job->refCount, threshold = job->threshold;
    int32_t* notBelow = job->histogram;
    int32_t kept = 0;
    for (int32_t c = 0; c < job->candidateCount; ++c) {
        std::memset(notBelow, 0, 256 * sizeof(int32_t));
        for (int32_t l = 0; l < L; ++l)
            ++notBelow[job->testTables[l][c]];
        // Bin v becomes the number of test values not below v.
        for (int v = 254; v >= 0; --v)
            notBelow[v] += notBelow[v + 1];
        int32_t count = 0;
        for (int32_t j = 0; j < R && count <= threshold; ++j)
            count += notBelow[job->refTables[j][c]];
        if (count <= threshold) {
            if constexpr (Counted)
                job->counts[kept] = count;
            job->candidates[kept++] = job->candidates[c];
        }
    }
    job->candidateCount = kept;
}

// The larger side decides: with 8 test and 20 reference tables, a limit of 21 takes the gathered
// form and a limit of 20 the histogram. Kind 4 has a form only below the limit, and custom is used
// only there, for kind 3.
int Run(FilterJob* job, int32_t limit, int32_t kind, CustomFilter custom, bool counted) {
    const int32_t small = MinInt(job->testCount, job->refCount);
    const int32_t large = MaxInt(job->testCount, job->refCount);
    if (small <= 0)
        return -1;
    if (large < limit) {
        if (kind == 3 && custom) {
            custom(job);
            return 0;
        }
        // No code is generated here: kind 3 without a routine of its own runs the forms that the
        // generated code would stand for, with the same kept candidates and counts.
        if (kind >= 1 && kind <= 4) {
            counted ? FilterCandidatesCounted(job) : FilterCandidates(job);
            return 0;
        }
        return -1;
    }
    if (kind >= 1 && kind <= 3) {
        counted ? FilterCandidatesHistogramCounted(job) : FilterCandidatesHistogram(job);
        return 0;
    }
    return -1;
}

} // namespace

void FilterCandidates(FilterJob* job) {
    FilterGathered<false>(job);
}
void FilterCandidatesCounted(FilterJob* job) {
    FilterGathered<true>(job);
}
void FilterCandidatesHistogram(FilterJob* job) {
    FilterHistogram<false>(job);
}
void FilterCandidatesHistogramCounted(FilterJob* job) {
    FilterHistogram<true>(job);
}

int RunFilter(FilterJob* job, int32_t limit, int32_t kind, CustomFilter custom) {
    return Run(job, limit, kind, custom, false);
}
int RunCountedFilter(FilterJob* job, int32_t limit, int32_t kind, CustomFilter custom) {
    return Run(job, limit, kind, custom, true);
}
