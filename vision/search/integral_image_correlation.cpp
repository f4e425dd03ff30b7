/*
 * Finds a template by comparing smooth approximations first and pixels afterwards. SetTemplate
 * samples the template down by coarseFactor, takes six moments of it and derives the coefficients
 * and energy of a quadratic fit; it must succeed before a search. ComputeCandidates samples the
 * image down the same way and builds integral images of the moments, so that a window costs a
 * fixed number of reads, then fills a score surface in which 16384 stands for a full match.
 * ComputeTopCandidates takes peaks from that surface and scores their surroundings again with the
 * pixel correlation of the base class. The long steps poll for cancellation and return -70.
 */
#include "vision/search/integral_image_correlation.h"

#include "foundation/alarm/alarm.h"
#include "foundation/thread/timing_utils.h"
#include "foundation/stats/timing_statistic.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr float kPi = 3.14159265358979f;
// Scores are never negative, so -1 can mark a surface cell without a score; the v < 0 test in
// ComputeGridSurface relies on it.
constexpr short kUnset = -1;

// Callers keep the result in a function-local static, so a name is registered once, on the first
// call.
CTimingStatistic* Statistic(const char* name) { return RegisterTimingStatistic(name); }

// Box sum of an integral image over w × h at (x, y), terms before row or column 0 left out;
// wrapping 32-bit arithmetic, exact whenever the result fits.
uint32_t BoxSum(const int* j, int stride, int x, int y, int w, int h) {
    const int x1 = x + w - 1, y1 = y + h - 1;
    auto at = [&](int r, int c) { return static_cast<uint32_t>(j[static_cast<size_t>(r) * stride + c]); };
    uint32_t s = at(y1, x1);
    if (y > 0)
        s -= at(y - 1, x1);
    if (x > 0)
        s -= at(y1, x - 1);
    // Both subtractions removed the block above and to the left of the box, so it is added back
    // once. For x = 2, y = 3, w = h = 4 the terms are (6,5) - (2,5) - (6,1) + (2,1), given as
    // (row, column).
    if (x > 0 && y > 0)
        s += at(y - 1, x - 1);
    return s;
}

// Sums of the offsets to the powers 0, 2 and 4 along one window side. Odd powers cancel over
// symmetric offsets and need no field.
struct PowerSums {
    float p0, p2, p4;
};

// Sums over the symmetric offsets ±1 .. ±(⌊(n+1)/2⌋ - 1) of a window side of n pixels.
PowerSums SidePowerSums(int n) {
    PowerSums s{static_cast<float>(n), 0.0f, 0.0f};
    // A side of 5 gives offsets ±1 and ±2, so p2 = 10 and p4 = 34. An even side leaves out its
    // unpaired offset -n/2, which keeps the odd sums at zero but makes the fit slightly
    // approximate.
    for (int j = 1; j <= (n + 1) / 2 - 1; ++j) {
        s.p2 += IntPower(static_cast<float>(j), 2);
        s.p4 += IntPower(static_cast<float>(j), 4);
    }
    s.p2 *= 2;
    s.p4 *= 2;
    return s;
}

// Grid positions along a side of n placements: 0, step, 2·step, … and n - 1 last.
std::vector<int> SampleLine(int n, int step) {
    // With step 4, n = 10 gives 0, 4, 9 and n = 11 gives 0, 4, 10. The multiples stop early enough
    // that n - 1 is never a duplicate, so the last gap can be longer than step.
    const int count = n / step + 1;
    std::vector<int> v;
    for (int i = 0; i < count - 1; ++i)
        v.push_back(i * step);
    v.push_back(n - 1);
    return v;
}

} // namespace

// Squares the base once per bit of the exponent and multiplies in the powers whose bit is set: for
// n = 5 the result takes x, then x⁴. A negative n yields the reciprocal, and n = 0 yields 1.
float IntPower(float x, int n) {
    float result = 1.0f, base = x;
    unsigned e = static_cast<unsigned>(n < 0 ? -n : n);
    while (e) {
        if (e & 1)
            result *= base;
        base *= base;
        e >>= 1;
    }
    return n < 0 ? 1.0f / result : result;
}

// An order of 2 gives (4 × 3) / 2 = 6 moment planes. The coarse factor passed here holds only
// until SetTemplate replaces it with one derived from the sampling factor.
CIntegralImageCorrelationAlgorithm::CIntegralImageCorrelationAlgorithm(uint8_t samplingFactor, uint8_t coarse,
                                                                       uint8_t momentOrder)
    : CRectangleAreaCorrelationAlgorithm(samplingFactor), order(momentOrder), coarseFactor(coarse),
      momentCount((momentOrder + 2) * (momentOrder + 1) / 2) {}

// Fills one plane with the running sums of grey × column^xPower × yWeights[row]. The unsigned
// arithmetic may wrap: differences taken later are still right modulo 2^32, so only the final
// moment has to fit. A cancelled call leaves the plane partly written.
int CIntegralImageCorrelationAlgorithm::ComputeOneIntegralImage(const CRowSet& rows, int xPower, const int* yWeights,
                                                                int* out) {
    static CTimingStatistic* statistic = Statistic("CIntegralImageCorrelationAlgorithm::ComputeOneIntegralImage");
    CTimingScope scope(statistic);
    const int w = RowSetWidth(rows), h = RowSetHeight(rows);
    std::vector<uint32_t> columnWeight(w), columnSum(w, 0);
    for (int c = 0; c < w; ++c)
        columnWeight[c] = xPower == 0   ? 1u
                          : xPower == 1 ? static_cast<uint32_t>(c)
                          : xPower == 2 ? static_cast<uint32_t>(c) * static_cast<uint32_t>(c)
                                        : static_cast<uint32_t>(IntPower(static_cast<float>(c), xPower));
    for (int r = 0; r < h; ++r) {
        if (Cancelled())
            return -70;
        const uint8_t* src = rows[r].GetData();
        int* dst = out + static_cast<size_t>(r) * w;
        const uint32_t yw = static_cast<uint32_t>(yWeights[r]);
        uint32_t running = 0;
        for (int c = 0; c < w; ++c) {
            // columnSum[c] carries column c down to this row and running adds the columns to its
            // left, so a single pass gives the sum over rows 0 to r and columns 0 to c.
            columnSum[c] += columnWeight[c] * yw * src[c];
            running += columnSum[c];
            dst[c] = static_cast<int>(running);
        }
    }
    return 0;
}

// Builds the planes for every power pair up to order, grouped by total degree d. At order 2 the
// planes 0 to 5 weight by 1, x, y, x², xy and y²; Centre and the fit formulas depend on this
// sequence.
int CIntegralImageCorrelationAlgorithm::ComputeIntegralImages(const CRowSet& rows, CIntegralImages& out) {
    static CTimingStatistic* statistic = Statistic("CIntegralImageCorrelationAlgorithm::ComputeIntegralImages");
    CTimingScope scope(statistic);
    const int h = RowSetHeight(rows);
    std::vector<std::vector<int>> yWeights(order + 1, std::vector<int>(h));
    for (int b = 0; b <= order; ++b)
        for (int r = 0; r < h; ++r)
            yWeights[b][r] = b == 0 ? 1 : static_cast<int>(IntPower(static_cast<float>(r), b));
    // One block for all of them: thousands of row allocations cost more than the sums.
    out.width = RowSetWidth(rows);
    out.height = h;
    const size_t cells = static_cast<size_t>(out.width) * h * momentCount;
    // Gives the old block back before the new one is requested, so the two never occupy memory
    // together.
    out.values.clear();
    out.values.shrink_to_fit();
    // The cap of 2^30 values leaves room for about 178 million pixels at six planes.
    if (cells > out.values.max_size() / 2 || cells > (size_t{1} << 30)) {
        DebugPrintf("Memory allocation error\n");
        return -64;
    }
    out.values.resize(cells);
    for (int d = 0; d <= order; ++d)
        for (int b = 0; b <= d; ++b)
            if (int e = ComputeOneIntegralImage(rows, d - b, yWeights[b].data(), out.Plane(d * (d + 1) / 2 + b)); e != 0)
                return e;
    return 0;
}

// Shifts moments taken about the image origin to the window centre at (x + coarseWidth / 2, y +
// coarseHeight / 2), as the fit expects. The raw sums may have wrapped; the shifted ones are exact
// if they fit a signed 32-bit integer. A 64 × 64 window of 255s has an x² moment of 356,689,920,
// well within range.
void CIntegralImageCorrelationAlgorithm::Centre(int x, int y, const uint32_t* m, float* c) const {
    const uint32_t cx = static_cast<uint32_t>(x + coarseWidth / 2), cy = static_cast<uint32_t>(y + coarseHeight / 2);
    const uint32_t c1 = m[1] - cx * m[0];
    const uint32_t values[6] = {m[0],
                                c1,
                                m[2] - cy * m[0],
                                m[3] - cx * (c1 + m[1]),
                                m[4] - cy * c1 - cx * m[2],
                                m[5] - cy * (2 * m[2] - cy * m[0])};
    for (int i = 0; i < 6; ++i)
        c[i] = static_cast<float>(static_cast<int32_t>(values[i]));
}

void CIntegralImageCorrelationAlgorithm::ComputeLocalMoments(int x, int y, int w, int h,
                                                             const CIntegralImages& integrals,
                                                             float* centred) const {
    // Six planes are read here whatever order is, so order must be at least 2. The w and h passed
    // in must equal coarseWidth and coarseHeight, because Centre takes the middle from those
    // members.
    uint32_t raw[6];
    for (int i = 0; i < 6; ++i)
        raw[i] = BoxSum(integrals.Plane(i), integrals.width, x, y, w, h);
    Centre(x, y, raw, centred);
}

// Turns the moments into the coefficients g of their least-squares quadratic and returns c · g,
// the energy of that fit. SetTemplate applies the same formulas to the template, so the two must
// change together.
float CIntegralImageCorrelationAlgorithm::ComputeApproximateSelfCorrelation(const float* c) const {
    const float g[6] = {q[0] * c[0] + q[1] * c[3] + q[2] * c[5], q[3] * c[1], q[4] * c[2],
                        q[5] * c[0] + q[6] * c[3],                q[7] * c[4], q[8] * c[0] + q[9] * c[5]};
    float s = 0.0f;
    for (int i = 0; i < 6; ++i)
        s += c[i] * g[i];
    return s;
}

// Squares the product of the template's coefficients with the window's moments and divides by the
// energy of the window's own fit. The template scored against itself has u = s = selfEnergy and so
// scores selfEnergy, the value that the surfaces map to 16384.
float CIntegralImageCorrelationAlgorithm::ScoreOf(const float* c) const {
    float u = 0.0f;
    for (int i = 0; i < 6; ++i)
        u += coefficients[i] * c[i];
    // The negated comparison also catches NaN. Negative products must stop here, since squaring
    // would turn an inverted match into a good one.
    if (!(u >= 1e-9f))
        return 0.0f;
    const float s = ComputeApproximateSelfCorrelation(c);
    // A fit with almost no energy cannot be divided by; it counts as a full match and is left to
    // the pixel correlation to judge.
    if (s < 1e-9f)
        return selfEnergy;
    const float score = u * u / s;
    return std::isfinite(score) ? score : 0.0f;
}

float CIntegralImageCorrelationAlgorithm::ComputeOneCorrelation(int x, int y, const CIntegralImages& integrals) const {
    float c[6];
    ComputeLocalMoments(x, y, coarseWidth, coarseHeight, integrals, c);
    return ScoreOf(c);
}

// Clears the coarse size first, so that after a failure ComputeCandidates refuses to search
// instead of using stale coefficients.
int CIntegralImageCorrelationAlgorithm::SetTemplate(const CRowSet& rows, uint8_t samplingFactor) {
    coarseWidth = coarseHeight = 0;
    selfEnergy = 0.0f;
    if (int e = CRectangleAreaCorrelationAlgorithm::SetTemplate(rows, samplingFactor); e != 0)
        return e;
    // A reduced template is approximated at half its resolution again: factor 4 gives 8, while
    // factor 1 stays at 1 and reuses reducedTemplate.
    const int g = factor > 1 ? 2 * factor : factor;
    coarseFactor = static_cast<uint8_t>(g);
    const int w = RowSetWidth(rows) / g, h = RowSetHeight(rows) / g;
    if (w < 2 || h < 2)
        return -3;
    CRowSet coarse;
    if (g == factor)
        coarse = reducedTemplate;
    else if (int e = MeanSample(rows, coarse, g, true); e != 0)
        return e;
    if (Cancelled())
        return -70;

    // q holds the non-zero entries of the inverse of the power-sum matrix for 1, x, y, x², xy and
    // y². Symmetric offsets leave x, y and xy independent, so only 1, x² and y² are coupled.
    const PowerSums a = SidePowerSums(w), b = SidePowerSums(h);
    const float dx = a.p2 * a.p2 - a.p4 * a.p0, dy = b.p2 * b.p2 - b.p0 * b.p4;
    const float d = 1.0f / (dy * b.p0 * a.p0 * dx);
    // For a 3 × 3 window d = 1/36, q[0] = 5/9, q[1] = q[2] = -1/3 and q[6] = 1/2. A constant patch
    // of 10 has moments 90, 60 and 60 for 1, x² and y², giving a constant term of 50 - 20 - 20 =
    // 10 and an x² term of -30 + 30 = 0.
    q[0] = (a.p4 * a.p0 * b.p0 * b.p4 - a.p2 * a.p2 * b.p2 * b.p2) * d;
    q[1] = d * dy * a.p0 * a.p2;
    q[2] = d * dx * b.p0 * b.p2;
    q[3] = 1.0f / (b.p0 * a.p2);
    q[4] = 1.0f / (a.p0 * b.p2);
    q[5] = d * dy * a.p0 * a.p2;
    q[6] = -d * dy * a.p0 * a.p0;
    q[7] = 1.0f / (b.p2 * a.p2);
    q[8] = d * dx * b.p0 * b.p2;
    q[9] = -d * b.p0 * b.p0 * dx;
    // A side of 2 pixels has no symmetric offsets: its terms carry no energy and drop out.
    for (float& v : q)
        if (!std::isfinite(v))
            v = 0.0f;
    if (Cancelled())
        return -70;

    // Must be set before ComputeLocalMoments, whose centring reads these members.
    coarseWidth = w;
    coarseHeight = h;
    CIntegralImages integrals;
    if (int e = ComputeIntegralImages(coarse, integrals); e != 0)
        return e;
    float t[6];
    ComputeLocalMoments(0, 0, w, h, integrals, t);
    if (Cancelled())
        return -70;
    const float c[6] = {q[0] * t[0] + q[1] * t[3] + q[2] * t[5], q[3] * t[1], q[4] * t[2],
                        q[5] * t[0] + q[6] * t[3],                q[7] * t[4], q[8] * t[0] + q[9] * t[5]};
    selfEnergy = 0.0f;
    for (int i = 0; i < 6; ++i) {
        coefficients[i] = c[i];
        selfEnergy += c[i] * t[i];
    }
    return 0;
}

// Scores every placement at the coarse level. Raw scores are kept as floats until the lowest is
// known, because that decides whether the surface is scaled at all.
int CIntegralImageCorrelationAlgorithm::ComputeDenseSurface(const CRowSet& rows, CRowSet& reduced,
                                                            CScoreSurface& surface) {
    const int g = coarseFactor;
    const int r0 = RowSetHeight(rows) / g, k0 = RowSetWidth(rows) / g;
    if (r0 < coarseHeight || k0 < coarseWidth || r0 < 2 || k0 < 2)
        return -4;
    if (g != 1) {
        if (int e = MeanSample(rows, reduced, g, true); e != 0)
            return e;
    } else {
        reduced = rows;
    }
    if (Cancelled())
        return -70;
    CIntegralImages integrals;
    if (int e = ComputeIntegralImages(reduced, integrals); e != 0)
        return e;
    if (Cancelled())
        return -70;
    static CTimingStatistic* statistic = Statistic("CIntegralImageCorrelationAlgorithm::ComputeAllCorrelations");
    const int rowsOut = r0 - coarseHeight + 1, columns = k0 - coarseWidth + 1;
    std::vector<float> scores(static_cast<size_t>(rowsOut) * columns);
    float minimum = selfEnergy;
    {
        CTimingScope scope(statistic);
        for (int y = 0; y < rowsOut; ++y) {
            if (Cancelled())
                return -70;
            for (int x = 0; x < columns; ++x) {
                float c[6];
                ComputeLocalMoments(x, y, coarseWidth, coarseHeight, integrals, c);
                const float s = ScoreOf(c);
                float u = 0.0f;
                for (int i = 0; i < 6; ++i)
                    u += coefficients[i] * c[i];
                // Windows with no positive product score 0 by rule and do not count towards the
                // minimum.
                if (u >= 1e-9f)
                    minimum = std::min(minimum, s);
                scores[static_cast<size_t>(y) * columns + x] = s;
            }
        }
    }
    // Scaling by the template's own energy maps a score of selfEnergy to 16384 and half of it to
    // 8192. If no counted score lies below selfEnergy, the surface is flat at 16384 and the
    // ranking is left to the later stage.
    const bool scaled = selfEnergy > minimum && selfEnergy > 0;
    const float scale = scaled ? 16384.0f / selfEnergy : 1.0f;
    if (!surface.SetSize(rowsOut, true))
        return -64;
    for (int y = 0; y < rowsOut; ++y) {
        if (!surface[y].SetSize(columns, true))
            return -64;
        for (int x = 0; x < columns; ++x)
            surface[y][x] = scaled ? static_cast<short>(scores[static_cast<size_t>(y) * columns + x] * scale) : 16384;
    }
    return Cancelled() ? -70 : 0;
}

// Scores only the grid points at first and then fills the cells between them, computing inner
// placements just where a corner is close to a full match.
int CIntegralImageCorrelationAlgorithm::ComputeGridSurface(const CRowSet& rows, CRowSet& reduced,
                                                           CScoreSurface& surface, float nearPerfect, int step) {
    const int g = coarseFactor;
    const int r0 = RowSetHeight(rows) / g, k0 = RowSetWidth(rows) / g;
    const int rowsOut = r0 - coarseHeight + 1, columns = k0 - coarseWidth + 1;
    if (rowsOut < 1 || columns < 1 || r0 < 2 || k0 < 2)
        return -4;
    if (g != 1) {
        if (int e = MeanSample(rows, reduced, g, true); e != 0)
            return e;
    } else {
        reduced = rows;
    }
    CIntegralImages integrals;
    if (int e = ComputeIntegralImages(reduced, integrals); e != 0)
        return e;
    static CTimingStatistic* sampleStatistic = Statistic("CRectangleAreaCorrelationAlgorithm::SampleLine");
    std::vector<int> gridY, gridX;
    {
        CTimingScope scope(sampleStatistic);
        gridY = SampleLine(rowsOut, step);
        gridX = SampleLine(columns, step);
    }
    if (!surface.SetSize(rowsOut, true))
        return -64;
    for (int y = 0; y < rowsOut; ++y) {
        if (!surface[y].SetSize(columns, true))
            return -64;
        std::fill(surface[y].GetData(), surface[y].GetData() + columns, kUnset);
    }
    std::vector<float> grid(gridY.size() * gridX.size());
    float minimum = selfEnergy;
    for (size_t i = 0; i < gridY.size(); ++i) {
        if (Cancelled())
            return -70;
        for (size_t j = 0; j < gridX.size(); ++j) {
            const float s = ComputeOneCorrelation(gridX[j], gridY[i], integrals);
            grid[i * gridX.size() + j] = s;
            minimum = std::min(minimum, s);
        }
    }
    const bool scaled = minimum < selfEnergy && selfEnergy > 0;
    const float scale = scaled ? 16384.0f / selfEnergy : 1.0f;
    for (size_t i = 0; i < gridY.size(); ++i)
        for (size_t j = 0; j < gridX.size(); ++j)
            surface[gridY[i]][gridX[j]] = scaled ? static_cast<short>(grid[i * gridX.size() + j] * scale) : 16384;

    // With nearPerfect at 0.99 the limit is 16220.
    const short nearLimit = static_cast<short>(nearPerfect * 16384.0f);
    for (size_t i = 0; i + 1 < gridY.size(); ++i) {
        if (Cancelled())
            return -70;
        const int y0 = gridY[i], y1 = gridY[i + 1];
        for (size_t j = 0; j + 1 < gridX.size(); ++j) {
            const int x0 = gridX[j], x1 = gridX[j + 1];
            // The best corner decides for the whole cell. Up to the limit, its value is spread
            // over the cell without further work; above it, placements still unset are computed
            // one by one. Corners are not visited and keep their own scores. On an edge shared by
            // two cells, a weak cell overwrites what is there, while a strong one fills only the
            // gaps.
            const short z = std::max({surface[y0][x0], surface[y0][x1], surface[y1][x0], surface[y1][x1]});
            auto visit = [&](int x, int y) {
                short& v = surface[y][x];
                if (z <= nearLimit)
                    v = z;
                else if (v < 0)
                    v = static_cast<short>(ComputeOneCorrelation(x, y, integrals) * scale);
            };
            for (int x = x0 + 1; x < x1; ++x) {
                visit(x, y0);
                visit(x, y1);
            }
            for (int y = y0 + 1; y < y1; ++y) {
                if (Cancelled())
                    return -70;
                for (int x = x0; x <= x1; ++x)
                    visit(x, y);
            }
        }
    }
    return 0;
}

int CIntegralImageCorrelationAlgorithm::ComputeApproximateSurface(const CRowSet& rows, CRowSet& reduced,
                                                                  CScoreSurface& surface, bool grid) {
    return grid ? ComputeGridSurface(rows, reduced, surface, 0.99f, 4) : ComputeDenseSurface(rows, reduced, surface);
}

// Works in two stages: peaks of the coarse surface above a threshold, then the best pixel
// correlation near each peak at the reduced level. Positions come out in full-resolution pixels,
// in the order of the coarse peaks.
int CIntegralImageCorrelationAlgorithm::ComputeTopCandidates(const CRowSet& rows, CScoreSurface& surface,
                                                                  CZorArray<_IPOINT>& positions, CZorArray<int>& scores,
                                                                  float x, int n, int d) {
    static CTimingStatistic* statistic = Statistic("CIntegralImageCorrelationAlgorithm::ComputeTopCandidates");
    CTimingScope scope(statistic);
    // Squaring lowers the threshold for sampled images: a minimum score of 0.8 arrives as 0.76 and
    // becomes 0.5776. The same x filters the refined scores below.
    if (factor > 1)
        x = x * x;
    if (templateRows.GetSize() == 0)
        return -75;
    // The spacing is at least half the shorter template side, then divided by factor. A 64 × 48
    // template with a requested distance of 10 and factor 2 gives 24 / 2 = 12.
    d = std::max(d, std::min(RowSetWidth(templateRows), RowSetHeight(templateRows)) / 2) / factor;
    if (surface.GetSize() == 0)
        return -75;
    const double cells = static_cast<double>(surface.GetSize()) * surface[0].GetSize();
    // A distance of 0 places no limit on the count.
    if (d > 0) {
        // Allows ten times as many candidates as discs of radius d would fill the surface by area:
        // 442 for 200 × 100 cells and d = 12.
        const int limit = static_cast<int>(10.0 * cells / (kPi * d * d));
        if (n > limit)
            n = std::max(limit, 1);
    }
    n = std::max(n, 0);
    if (!positions.SetSize(n, true))
        return -64;
    const short threshold = static_cast<short>(x * 16384.0f);
    int found = 0;
    for (int i = 0; i < n; ++i) {
        // Ending at the first value below the threshold relies on FindBestMatch delivering peaks
        // best first.
        const short v = FindBestMatch(surface, positions[i], d);
        // A surface without a positive value leaves the position untouched: nothing found.
        if (v < threshold || v <= 0)
            break;
        if (Cancelled()) {
            positions.SetSize(0, true);
            scores.SetSize(0, true);
            return -70;
        }
        found = i + 1;
    }
    if (Cancelled())
        return -70;
    CRowSet reduced;
    if (factor == 1)
        reduced = rows;
    else if (int e = MeanSample(rows, reduced, factor, true); e != 0)
        return e;
    KeepFirst(positions, found);
    if (!scores.SetSize(found, true))
        return -64;
    if (reducedTemplate.GetSize() == 0)
        return -75;
    // The offsets tried run from -(r - 1) to r - 1: d = 12 gives ±5, or 121 placements, and d of
    // 16 or more gives ±7. Below d = 4 only the peak itself is tried.
    int r = d < 16 ? d / 2 : 8;
    if (r < 2)
        r = 1;
    const int maxX = RowSetWidth(reduced) - RowSetWidth(reducedTemplate);
    const int maxY = RowSetHeight(reduced) - RowSetHeight(reducedTemplate);
    // Surface cells are coarse pixels, while the correlation runs on pixels sampled by factor; the
    // ratio is 2 for sampled templates and 1 at full resolution.
    const int toReduced = coarseFactor / factor;
    int accepted = 0;
    for (int i = 0; i < found; ++i) {
        const int cx = positions[i].x * toReduced, cy = positions[i].y * toReduced;
        // If no offset lies inside the image, best stays at -1 and the candidate fails the test
        // against any non-negative x.
        float best = -1.0f;
        int bx = cx, by = cy;
        for (int dy = -(r - 1); dy <= r - 1; ++dy)
            for (int dx = -(r - 1); dx <= r - 1; ++dx) {
                const int px = cx + dx, py = cy + dy;
                if (px < 0 || py < 0 || px > maxX || py > maxY)
                    continue;
                const float s = Correlate(reduced, reducedTemplate, static_cast<uint32_t>(reducedSum),
                                          reducedVariance, px, py);
                if (s > best) {
                    best = s;
                    bx = px;
                    by = py;
                }
            }
        // accepted never passes i, so compacting in place cannot overwrite a peak that is still to
        // be read. A correlation of 0.75 is stored as 22500.
        if (best > x) {
            positions[accepted].x = static_cast<int16_t>(factor * bx);
            positions[accepted].y = static_cast<int16_t>(factor * by);
            scores[accepted] = static_cast<int>(best * 30000.0f);
            ++accepted;
        }
        if (Cancelled())
            return -70;
    }
    KeepFirst(positions, accepted);
    KeepFirst(scores, accepted);
    return 0;
}

// Checks the sizes, builds the score surface whole or in bands, and passes it on for peak picking.
int CIntegralImageCorrelationAlgorithm::ComputeCandidates(const CRowSet& image, CZorArray<_IPOINT>& positions,
                                                          CZorArray<int>& scores, float minimumScore,
                                                          int maximumCount, int minimumDistance) {
    static CTimingStatistic* statistic = Statistic("CRectangleAreaCorrelationAlgorithm::ComputeCandidates");
    CTimingScope scope(statistic);
    const int g = coarseFactor > 0 ? coarseFactor : 1;
    const int h = coarseHeight, w = coarseWidth;
    const int r0 = RowSetHeight(image) / g, k0 = RowSetWidth(image) / g;
    if (r0 < h || k0 < w || r0 < 2 || k0 < 2)
        return -4;
    if (h < 2 || w < 2)
        return -3;
    if (Cancelled())
        return -70;
    lastBands.SetSize(0, true);
    CScoreSurface surface;
    CRowSet reduced;
    // Bands are used only at full resolution, on images of at least 100000 pixels that are at
    // least eight templates high.
    if (g > 1 || static_cast<int64_t>(r0) * k0 < 100000 || r0 < 8 * h) {
        if (int e = ComputeApproximateSurface(image, reduced, surface, g < 2); e != 0)
            return e;
    } else {
        const int total = r0 - h + 1, columns = k0 - w + 1;
        if (!surface.SetSize(total, true))
            return -64;
        // Four bands share the rows, and three seam bands supply the placements that straddle two
        // of them. For r0 = 1000 and h = 100, b is 251: band 0 covers placements 0 to 151, the
        // first seam starts at 251 - 100 + 1 = 152 and covers up to 250, and band 1 goes on from
        // 251.
        const int b = r0 / 4 + 1;
        Band bands[7];
        int count = 0;
        for (int i = 0; i < 4; ++i)
            bands[count++] = {i * b, std::min((i + 1) * b, r0) - i * b};
        for (int i = 1; i <= 3; ++i)
            bands[count++] = {i * b - h + 1, 2 * h - 2};
        lastBands.SetSize(count, true);
        for (int i = 0; i < count; ++i) {
            lastBands[i] = bands[i];
            // A band shorter than the template has no placement of its own.
            if (bands[i].rows < h)
                continue;
            CRowSet part;
            if (!part.SetSize(bands[i].rows, true))
                return -64;
            for (int y = 0; y < bands[i].rows; ++y)
                part[y] = image[bands[i].first + y];
            CScoreSurface partSurface;
            CRowSet partReduced;
            if (int e = ComputeApproximateSurface(part, partReduced, partSurface, true); e != 0)
                return e;
            // Row y of a band's surface is placement first + y of the image. Scores are scaled by
            // the template's energy and not by the band's own peak, so rows from different bands
            // can be compared.
            for (int y = 0; y < partSurface.GetSize(); ++y)
                surface[bands[i].first + y] = partSurface[y];
        }
        // A row of the wrong length would break the peak search, so one that was not filled
        // completely is reported as lack of memory.
        for (int y = 0; y < total; ++y)
            if (surface[y].GetSize() != columns)
                return -64;
    }
    if (Cancelled())
        return -70;
    // The 5 % margin keeps borderline matches in play, so the scores that come back can lie below
    // minimumScore.
    if (int e = ComputeTopCandidates(image, surface, positions, scores, minimumScore * 0.95f, maximumCount,
                                          minimumDistance);
        e != 0)
        return e;
    // Refinement moves candidates independently of one another, so two of them can end up closer
    // than their peaks were; the distance is therefore enforced again, now in full-resolution
    // pixels.
    RemoveCloseCandidates(positions, scores, minimumDistance);
    return Cancelled() ? -70 : 0;
}
