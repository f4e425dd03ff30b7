// Outline mode: modules marked as rings or outlines are not grey blocks, so the warped symbol is
// scanned row by row and column by column with a ridge probe; the runs between accepted ridges
// become module counts, and several candidate matrices are tried on the decoder.
#include "codes/matrix/data_matrix_find.h"

#include "foundation/stats/timing_statistic.h"
#include "foundation/thread/timing_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Fills v over [from, to) of a run array of n bytes, clipped to it.
void FillRun(uint8_t* runs, int n, int from, int to, uint8_t v) {
    // Both ends are clamped, so a ridge position outside the line cannot write past the array; a
    // range that ends up empty or reversed writes nothing.
    from = std::clamp(from, 0, n);
    to = std::clamp(to, 0, n);
    if (to > from)
        std::memset(runs + from, v, static_cast<size_t>(to - from));
}

// Runs of a run array, walked from one end, as modules of their value: each run of r samples is
// max(1, round(r modules / n)) modules; put(k, v) writes module k; the rest takes the last value.
template <typename Put> void RunsToModules(const uint8_t* runs, int n, int modules, bool fromEnd, Put put) {
    int written = 0, at = 0;
    // Reads one sample before any check, so n must be at least 1.
    uint8_t last = runs[fromEnd ? n - 1 : 0];
    while (at < n && written < modules) {
        const uint8_t v = runs[fromEnd ? n - 1 - at : at];
        int r = 0;
        while (at < n && runs[fromEnd ? n - 1 - at : at] == v) {
            ++r;
            ++at;
        }
        // With n = 100 and 10 modules, 14 samples give 1 module and 15 give 2. A sliver still
        // takes a whole module, which pushes the later runs along; the cap on written keeps put
        // inside the line.
        const int count = std::max(1, static_cast<int>(static_cast<double>(r) * modules / n + 0.5));
        for (int k = 0; k < count && written < modules; ++k)
            put(written++, v);
        last = v;
    }
    while (written < modules)
        put(written++, last);
}

} // namespace

// Scans one line of the work image twice, once from each end, and flips the run value at each
// accepted ridge. The forward pass starts with 1, the backward pass with first. Returns the mean
// of the two ridge counts, rounded up; 0 also means that the probe acquired nothing.
int CDataMatrixFind::OutlineScan(uint8_t* forward, uint8_t* backward, int N, int modules, bool vertical,
                                 int imageWidth, int imageHeight, int at, int scanWidth, uint8_t first) {
    if (modules < 1 || N < 2)
        return 0;
    // Whole samples per module, and a little over half of that as the tolerance: 70 samples for 10
    // modules give c = 7 and d = 4.
    const int c = N / modules, d = (c + 2) / 2;
    CProbe probe;
    probe.SetImage(WorkImage(), imageWidth, imageHeight, imageWidth);
    // The scan starts d samples inside the line, and a column is scanned from the bottom up, so
    // its origin is the bottom row.
    probe.start = vertical ? ProbePoint{static_cast<float>(at), static_cast<float>(N - d)}
                           : ProbePoint{static_cast<float>(d), static_cast<float>(at)};
    probe.direction = vertical ? ProbePoint{0.0f, -1.0f} : ProbePoint{1.0f, 0.0f};
    probe.length = N - c - 1;
    probe.width = std::max(1, scanWidth);
    probe.widthStep = 1;
    probe.polarity = scanProbe.polarity;
    probe.SetRidgeKernel(13);
    // Returns before either array is touched, so the caller's fill values stand for the whole
    // line.
    if (probe.DoIntProbe2Outline(darkOnLight != 0) != CProbe::kAcquired)
        return 0;
    probe.ComputeThreshold(minEdgeStrength);
    probe.ComputeThreshold(probe.threshold);
    // Positions along the scan from its origin: x, or a column's y counted from the bottom.
    auto position = [&] {
        return vertical ? N - static_cast<int>(probe.edgePoint.y) : static_cast<int>(probe.edgePoint.x);
    };
    // p is the last accepted ridge and q the one before it. Starting q at -2d makes the 3d test
    // equal to the d test for the first ridge.
    int p = 0, q = -2 * d, k = 0;
    uint8_t v = 1;
    while (k < modules && probe.FindNthEdge()) {
        const int x = position();
        // A ridge must lie d past the last one, 3d past the one before, and not ahead of the
        // count: with N = 70 and 10 modules, the fourth ridge (k = 3) needs x >= 24. This drops
        // double responses to one drawn edge.
        if (x - p >= d && x - q >= 3 * d && x >= static_cast<int>((k + 0.5) * N / modules)) {
            FillRun(forward, N, p, x, v);
            ++k;
            v = !v;
            q = p;
            p = x;
        }
    }
    FillRun(forward, N, p, N, v);
    // The mirror of the forward start: before = N + 2d again leaves only the d test and the
    // position test for the first ridge.
    int e = N, before = N + 2 * d, n = 0;
    v = first;
    while (n < modules && probe.FindNthEdgeReversed(true)) {
        const int x = position();
        if (e - x >= d && before - x >= 3 * d && N - x >= static_cast<int>(N * (n + 0.5) / modules)) {
            FillRun(backward, N, x, e, v);
            ++n;
            v = !v;
            before = e;
            e = x;
        }
    }
    // What lies between the last accepted ridge and the origin takes the value now due.
    FillRun(backward, N, 0, e, v);
    return (n + k + 1) / 2;
}

// Finds which way round the symbol lies by counting ridges along its four sides: two adjacent
// sides should alternate and the other two should be nearly plain. On success the quad is turned
// in place, so that corners 0-1 and 1-2 bound the alternating sides; on failure it stays as it
// was.
bool CDataMatrixFind::CheckMatrixBorderOutline(CDMQuad& quad) {
    const int rows = m_current.rows, columns = m_current.columns, L = std::max(rows, columns);
    const ProbePoint* P = quad.corners;
    const float ex = (std::fabs(P[0].x - P[2].x) + std::fabs(P[1].x - P[3].x)) / 2;
    const float ey = (std::fabs(P[0].y - P[2].y) + std::fabs(P[1].y - P[3].y)) / 2;
    // At least 7 samples for each module of the longer dimension, so that small symbols still
    // leave room for the ridge spacing tests.
    const int G = std::max(static_cast<int>(std::max(ex, ey)), 7 * L);
    const int o = (G / L + 2) / 2, y = (o + 1) / 2;
    int runs[4] = {0, 0, 0, 0};
    std::vector<uint8_t> forward(static_cast<size_t>(G)), backward(static_cast<size_t>(G));
    CDMQuad q = quad;
    // Weights 1 and 3 over 4L put the strip between a quarter and three quarters of a module deep
    // in a square symbol: for L = 10, from 1/40 to 3/40 of the side, where a module is 4/40.
    const float f = 4.0f * static_cast<float>(L);
    for (int side = 0; side < 4; ++side) {
        const ProbePoint* C = q.corners;
        auto mix = [&](ProbePoint a, ProbePoint b, float wb) {
            return ProbePoint{((f - wb) * a.x + wb * b.x) / f, ((f - wb) * a.y + wb * b.y) / f};
        };
        CDMQuad strip;
        strip.corners[0] = mix(C[0], C[3], 1);
        strip.corners[1] = mix(C[1], C[2], 1);
        strip.corners[2] = mix(C[1], C[2], 3);
        strip.corners[3] = mix(C[0], C[3], 3);
        // Each warp overwrites the work image, so the strip is scanned before the next side is
        // warped. A failed warp leaves the count at 0.
        if (Warp(kWarpInt, WorkImage(), strip, G, o + 2, 1))
            runs[side] = OutlineScan(forward.data(), backward.data(), G, columns, false, G, o + 2, y, o, 1);
        q.Rotate(1);
    }
    const int Q = columns / 4, R = rows / 4;
    int best = -1, deviation = 0;
    for (int s = 0; s < 4; ++s) {
        const int a = runs[s], b = runs[(s + 1) % 4], c = runs[(s + 2) % 4], e = runs[(s + 3) % 4];
        // The quarters are whole numbers: for 18 columns Q is 4, so a must be 13 to 19. The two
        // plain sides only need fewer ridges than modules.
        if (!(3 * Q < a && a < 5 * Q && 3 * R < b && b < 5 * R && c < columns && e < rows))
            continue;
        // Distance from the ideal counts: columns, rows, 0 and 0. On a tie the earlier rotation
        // stays.
        const int dev = std::abs(a - columns) + std::abs(b - rows) + c + e;
        if (best < 0 || dev < deviation) {
            best = s;
            deviation = dev;
        }
    }
    if (best < 0)
        return false;
    const int B = rows + rows / 4 + columns / 4 + columns;
    int score = minBorderScore;
    // The score falls in a line from 100 at no deviation to minBorderScore at B. For 16 x 16, B is
    // 40, so a deviation of 10 with a minimum of 60 scores 90. Beyond B the minimum stays.
    if (deviation <= B)
        score += static_cast<int>((1.0 - static_cast<double>(deviation) / B) * (100 - minBorderScore));
    m_current.score = score;
    quad.Rotate(best);
    m_current.level = level;
    m_current.windowStart = windowStart;
    m_current.windowEnd = windowEnd;
    return true;
}

// Reads the symbol along its rows or columns into two rows x columns matrices, F from the forward
// runs and K from the backward runs. It relies on the quad already being turned by
// CheckMatrixBorderOutline, and writes neither matrix when the warp fails.
bool CDataMatrixFind::OutlineDecoder(uint8_t* F, uint8_t* K, bool vertical) {
    const int rows = m_current.rows, columns = m_current.columns, L = std::max(rows, columns);
    const ProbePoint* P = m_current.quad.corners;
    const float sx = std::fabs(P[1].x - P[3].x) + std::fabs(P[0].x - P[2].x);
    const float sy = std::fabs(P[1].y - P[3].y) + std::fabs(P[0].y - P[2].y);
    // sx adds both diagonals' extents, so half of it is the mean width; it is capped at 400
    // samples, then raised to 7 per module if needed.
    const int W = std::max(sx >= 800 ? 400 : static_cast<int>(sx / 2), 7 * L);
    const int H = std::max(sy >= 800 ? 400 : static_cast<int>(sy / 2), 7 * L);
    if (!Warp(kWarpInt, WorkImage(), m_current.quad, W, H, 1))
        return false;
    const int N = vertical ? H : W, modules = vertical ? rows : columns;
    std::vector<uint8_t> A(static_cast<size_t>(N)), Bk(static_cast<size_t>(N));
    const int lines = vertical ? columns : rows;
    const int scanWidth = vertical ? (W / columns) / 2 + 1 : (H / rows) / 2 + 1;
    for (int i = 0; i < lines; ++i) {
        // The value of the clock module where the backward scan begins: even columns start with 1
        // at the top, and rows alternate upward from 1 at the bottom right.
        const uint8_t v = vertical ? (i % 2 == 0) : ((rows - i) % 2 == 1);
        const int at =
            vertical ? static_cast<int>((i + 0.5) * W / columns) : static_cast<int>(H * (i + 0.5) / rows);
        // The forward fill is 1 because that scan starts on the solid L. If the scan finds no
        // line, these fills become a uniform row or column.
        std::fill(A.begin(), A.end(), 1);
        std::fill(Bk.begin(), Bk.end(), v);
        OutlineScan(A.data(), Bk.data(), N, modules, vertical, W, H, at, scanWidth, v);
        if (vertical) {
            // Forward runs from the bottom up, backward runs from the top down.
            RunsToModules(A.data(), N, rows, false,
                          [&](int k, uint8_t b) { F[(rows - 1 - k) * columns + i] = b; });
            RunsToModules(Bk.data(), N, rows, true, [&](int k, uint8_t b) { K[k * columns + i] = b; });
        } else {
            RunsToModules(A.data(), N, columns, false, [&](int k, uint8_t b) { F[i * columns + k] = b; });
            // Walking from the far end makes k = 0 the rightmost module, so rounding errors build
            // up toward the left here and toward the right in F.
            RunsToModules(Bk.data(), N, columns, true,
                          [&](int k, uint8_t b) { K[i * columns + (columns - 1 - k)] = b; });
        }
    }
    return true;
}

void CDataMatrixFind::DecodeMatrixOutline() {
    const int rows = m_current.rows, columns = m_current.columns;
    StripBorderModules(BitMatrix(), rows, columns);
    if (DecodeMatrix(columns, rows, BitMatrix()) == 0)
        decoded = 1;
    KeepResult();
}

// Tries M as read, then once for each line whose border module disagrees, with only that line
// inverted. The test looks at the end opposite the scan's start, since the start value was
// imposed: the clock for forward matrices, the L (solidTest) for backward ones.
void CDataMatrixFind::OutlineDecodeBinMatrix(const uint8_t* M, bool solidTest, bool vertical) {
    const int rows = m_current.rows, columns = m_current.columns, n = rows * columns;
    const int lines = vertical ? columns : rows;
    bool stale = true;
    for (int i = 0; i < lines && !decoded; ++i) {
        // An attempt strips and decodes the bit matrix in place, so it is reloaded after each one;
        // lines skipped by the test leave the copy intact.
        if (stale) {
            std::memcpy(BitMatrix(), M, static_cast<size_t>(n));
            stale = false;
        }
        const bool always = vertical ? i == 0 : (i == 0 || i == rows - 1);
        if (!always) {
            // The L and the clock tell each line's polarity: a line that agrees is kept as read.
            bool passes;
            if (vertical) {
                const uint8_t expected = i % 2 == 0;
                passes = solidTest ? M[(rows - 1) * columns + i] == 1 : M[i] == expected;
            } else {
                const uint8_t expected = (rows - 1 - i) % 2 == 0;
                passes = solidTest ? M[i * columns] == 1 : M[i * columns + columns - 1] == expected;
            }
            if (passes)
                continue;
            // Values alternate from ridge to ridge, so one missed or extra ridge inverts all that
            // follows; inverting the line corrects that part.
            for (int k = 0; k < (vertical ? rows : columns); ++k) {
                uint8_t& b = vertical ? BitMatrix()[k * columns + i] : BitMatrix()[i * columns + k];
                b = !b;
            }
        }
        DecodeMatrixOutline();
        if (!vertical)
            ++attempts;
        stale = true;
    }
}

// Where the two readings differ, the line with fewer disagreements wins: a row with 5 against a
// column with 2 takes Vm, and a tie keeps Hm. Border modules are left out of the tallies.
void MergeOutlineMatrices(uint8_t* out, const uint8_t* Hm, const uint8_t* Vm, int rows, int columns) {
    std::vector<uint8_t> rowTally(static_cast<size_t>(rows), 0), columnTally(static_cast<size_t>(columns), 0);
    for (int r = 1; r < rows - 1; ++r)
        for (int c = 1; c < columns - 1; ++c)
            if (Hm[r * columns + c] != Vm[r * columns + c]) {
                ++rowTally[static_cast<size_t>(r)];
                ++columnTally[static_cast<size_t>(c)];
            }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int i = r * columns + c;
            out[i] = Hm[i] != Vm[i] && rowTally[static_cast<size_t>(r)] > columnTally[static_cast<size_t>(c)]
                         ? Vm[i]
                         : Hm[i];
        }
}

// Goes from the cheapest candidates to the merged one and stops at the first that decodes: row
// readings forward then backward, column readings likewise, then the merge of both forward
// readings.
bool CDataMatrixFind::WarpAndDecodeOutline(bool retry) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CDataMatrixFind::WarpAndDecodeOutline");
    CTimingScope timing(statistic);
    decoded = 0;
    if (!CheckCorners() || !GetMatrixSize())
        return false;
    const int rows = m_current.rows, columns = m_current.columns;
    // The border check also turns the quad and sets the score, so it must come before any reading.
    if (rows < 8 || columns < 8 || !CheckMatrixBorderOutline(m_current.quad))
        return false;
    const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(columns);
    std::vector<uint8_t> hf(n), hb(n), vf(n), vb(n);
    if (OutlineDecoder(hf.data(), hb.data(), false)) {
        OutlineDecodeBinMatrix(hf.data(), false, false);
        if (!decoded)
            OutlineDecodeBinMatrix(hb.data(), true, false);
    }
    bool vertical = false;
    // The result is kept because the merge needs a filled vf as well as hf.
    if (!decoded && (vertical = OutlineDecoder(vf.data(), vb.data(), true))) {
        OutlineDecodeBinMatrix(vf.data(), false, true);
        if (!decoded)
            OutlineDecodeBinMatrix(vb.data(), true, true);
    }
    if (!decoded && vertical) {
        MergeOutlineMatrices(BitMatrix(), hf.data(), vf.data(), rows, columns);
        DecodeMatrixOutline();
        ++attempts;
    }
    // Drawn before the failure return, so that a retry shows its matrix even when nothing decoded.
    if (retry || (decoded && (drawFlags & 0x20))) {
        CDMQuad inset;
        m_current.quad.Inset(inset, m_current.samplingStep, rows, columns);
        DrawSampledMatrix(BitMatrix(), inset, columns, rows, m_current.samplingStep);
    }
    if (!decoded)
        return false;
    // Polarity and the learning flag change only after a successful decode.
    m_current.darkOnLight = darkOnLight;
    learning = 0;
    return true;
}
