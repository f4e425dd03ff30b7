/*
 * Finds a grey template in an image by normalised correlation, scored as r² so that brightness and
 * contrast matter little. SetTemplate must succeed first: it fixes factor and stores rows and
 * moments at full and reduced size. ComputeCandidates then reduces the image by the same factor,
 * fills a surface with one score per placement, takes off the best cells and thins out close ones;
 * FineTunningPosition can sharpen a position at full resolution. Surface scores are r² times
 * 30000, fine scores r² itself. Long steps poll cancel and return -70.
 */
#include "vision/search/correlation_algorithm.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stats/timing_statistic.h"
#include "imaging/pixel/row_kernels.h"
#include "vision/filters/vectorised_row.h"
#include "vision/search/row_correlator.h"

#include <algorithm>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

int32_t SumOfBytes(const uint8_t* p, int n) {
    int32_t s = 0;
    for (int i = 0; i < n; ++i)
        s += p[i];
    return s;
}

// Callers keep the result in a function-local static, so each name is registered once, on first
// use.
CTimingStatistic* Statistic(const char* name) {
    return RegisterTimingStatistic(name);
}

// The exact sum of a[i]·b[i], inlined into the placement loop: the same value as
// DotProductOfBytes, sixteen bytes per step where the processor allows.
inline uint32_t DotRow(const uint8_t* a, const uint8_t* b, int n) {
    int i = 0;
    uint32_t sum = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // Widening with zero keeps the bytes positive for the signed 16-bit multiply. Each 32-bit
        // lane gains at most 4 · 65025 = 260100 per step.
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero)));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero)));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    // Takes the last n % 16 bytes, or the whole row without SSE2.
    for (; i < n; ++i)
        sum += static_cast<uint32_t>(a[i]) * b[i];
    return sum;
}

// The sums of squares of one more row (each below 2^31), in single precision.
VECTORISED_ROW void AddSquares(const int32_t* __restrict squares, float* __restrict sxx, int n) {
    for (int x = 0; x < n; ++x)
        sxx[x] += static_cast<float>(squares[x]);
}

// One row's window sums in, another's (when given) out, modulo 2^32 as the sums are kept.
VECTORISED_ROW void AddColumn(uint32_t* __restrict sx, const int32_t* __restrict in,
                              const int32_t* __restrict out, int n) {
    if (out)
        for (int x = 0; x < n; ++x)
            sx[x] += static_cast<uint32_t>(in[x]) - static_cast<uint32_t>(out[x]);
    else
        for (int x = 0; x < n; ++x)
            sx[x] += static_cast<uint32_t>(in[x]);
}

// r² from the window's sums (sxy and sxx added row by row in single precision, in row order).
inline float ScoreOfSums(float sxy, uint32_t sx, float sxx, uint32_t sum, float variance, float n) {
    const float mean = static_cast<float>(sx) / n;
    // Covariance and both variances are left undivided by n, which cancels in the ratio. Window 0
    // 10 against template 0 20: covariance 200 - 20 · 5 = 100, vx 100 - 10 · 5 = 50, variance 200,
    // so r² = 10000 / 10000 = 1.
    const float covariance = sxy - static_cast<float>(sum) * mean;
    if (covariance < 0)
        return 0.0f; // anti-correlation never matches
    const float vx = sxx - static_cast<float>(sx) * mean;
    // Without contrast the ratio would divide by about zero. Two flat areas that get this far
    // count as a full match whatever their grey levels; one flat and one textured count as none.
    const bool flatImage = vx < 1e-9f, flatTemplate = variance < 1e-9f;
    if (flatImage && flatTemplate)
        return 1.0f;
    if (flatImage || flatTemplate)
        return 0.0f;
    // Rounding can lift the ratio just above 1; the cap also keeps r² times 30000 within a short.
    return std::min(covariance * covariance / (vx * variance), 1.0f);
}

} // namespace

// The rows point into the caller's pixels, so those must outlive the set. On failure some rows may
// already be attached.
bool MakeRowSetView(const uint8_t* first, int width, int height, int stride, CRowSet& rows) {
    if (width < 0 || height < 0 || !rows.SetSize(height, true))
        return false;
    for (int y = 0; y < height; ++y) {
        // The views are only ever read.
        rows[y].Attach(const_cast<uint8_t*>(first + static_cast<ptrdiff_t>(y) * stride), width);
        if (width > 0 && rows[y].GetSize() != width)
            return false;
    }
    return true;
}

CRectangleAreaCorrelationAlgorithm::CRectangleAreaCorrelationAlgorithm(uint8_t samplingFactor)
    : factor(samplingFactor) {}

CRectangleAreaCorrelationAlgorithm::~CRectangleAreaCorrelationAlgorithm() {
    FreeSamples();
}

// Only the rows go; factor, sums and variances keep their values until SetTemplate writes them.
void CRectangleAreaCorrelationAlgorithm::FreeSamples() {
    templateRows.SetSize(0, true);
    reducedTemplate.SetSize(0, true);
}

bool CRectangleAreaCorrelationAlgorithm::Cancelled() const {
    // Without an alarm nothing is ever cancelled.
    return cancel && cancel->IsExpired();
}

void CRectangleAreaCorrelationAlgorithm::ComputeTemplateMoments(const CRowSet& rows, uint32_t& sum,
                                                                float& variance) {
    const int w = RowSetWidth(rows), h = RowSetHeight(rows);
    uint32_t s = 0;
    float q = 0.0f;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = rows[y].GetData();
        s += static_cast<uint32_t>(SumOfBytes(row, w));
        q += static_cast<float>(static_cast<uint32_t>(DotProductOfBytes(row, row, w)));
    }
    sum = s;
    const float n = static_cast<float>(w) * static_cast<float>(h);
    // The sum of squared deviations, not divided by n, as ScoreOfSums expects; an empty template
    // gives 0.
    variance = n > 0 ? q - static_cast<float>(s) * static_cast<float>(s) / n : 0.0f;
}

int CRectangleAreaCorrelationAlgorithm::MeanSample(const CRowSet& in, CRowSet& out, int f, bool /*block*/) {
    static CTimingStatistic* statistic = Statistic("CRectangleAreaCorrelationAlgorithm::MeanSample");
    CTimingScope scope(statistic);
    // Emptied before in is read, so the two must not be the same object.
    out.SetSize(0, true);
    if (f < 1)
        return -64;
    // Rows and columns that do not fill a block are dropped: 10 x 7 pixels with f = 3 give 3 x 2.
    const int rows = RowSetHeight(in) / f, columns = RowSetWidth(in) / f;
    if (!out.SetSize(rows, true))
        return -64;
    const int area = f * f;
    std::vector<int> sums(columns);
    for (int i = 0; i < rows; ++i) {
        if (Cancelled())
            return -70;
        if (!out[i].SetSize(columns, true))
            return -64;
        std::fill(sums.begin(), sums.end(), 0);
        for (int l = 0; l < f; ++l) {
            const uint8_t* src = in[i * f + l].GetData();
            for (int k = 0; k < columns; ++k)
                for (int m = 0; m < f; ++m)
                    sums[k] += src[k * f + m];
        }
        uint8_t* dst = out[i].GetData();
        // The mean is cut, not rounded: with f = 2, 10 11 11 11 sums to 43 and gives 10.
        for (int k = 0; k < columns; ++k)
            dst[k] = static_cast<uint8_t>(sums[k] / area);
    }
    return 0;
}

int CRectangleAreaCorrelationAlgorithm::SetTemplate(const CRowSet& rows, uint8_t samplingFactor) {
    const int w = RowSetWidth(rows), h = RowSetHeight(rows);
    int f = samplingFactor;
    const int m = std::min(w, h), big = std::max(w, h);
    // The smaller side must keep at least one sample, which also keeps m / f from being a zero
    // divisor below.
    if (f < 1 || m / f == 0)
        return -3;
    const int c = big / f;
    // A longer reduced side above 64 raises the factor, less so for elongated templates. From f =
    // 1, 200 x 200 gives 3 / 1 + 1 = 4 and so 50 x 50; 640 x 160 gives 10 / 4 + 1 = 3; 400 x 40
    // gives 6 / 10 + 1 = 1, so the short side keeps its 40 samples.
    if (c > 64)
        f = static_cast<uint8_t>(f * ((c / 64) / (c / (m / f)) + 1));
    if (f < 1)
        return -3; // the grown factor wrapped in its byte
    // The errors above leave the earlier template in place. From here it is replaced, so after a
    // later error no search may run until SetTemplate succeeds.
    factor = static_cast<uint8_t>(f);
    FreeSamples();
    templateRows = rows;
    ComputeTemplateMoments(templateRows, templateSum, templateVariance);
    if (Cancelled())
        return -70;
    if (f == 1) {
        reducedTemplate = templateRows;
        reducedSum = static_cast<int32_t>(templateSum);
        reducedVariance = templateVariance;
    } else {
        // Checked again because the factor may have grown.
        if (w < f || h < f)
            return -3;
        if (int e = MeanSample(templateRows, reducedTemplate, f, true); e != 0)
            return e;
        if (Cancelled())
            return -70;
        uint32_t s;
        ComputeTemplateMoments(reducedTemplate, s, reducedVariance);
        reducedSum = static_cast<int32_t>(s);
    }
    return Cancelled() ? -70 : 0;
}

// There is no bounds check: the whole window at x, y must lie inside the image. The row tables,
// given both or not at all, hold each row's sum and sum of squares for a window starting at each
// column, and replace the pixel loops.
float CRectangleAreaCorrelationAlgorithm::Correlate(const CRowSet& image, const CRowSet& templ, uint32_t sum,
                                                    float variance, int x, int y,
                                                    const int32_t* const* rowSums,
                                                    const int32_t* const* rowSquares) const {
    const int w = RowSetWidth(templ), h = RowSetHeight(templ);
    const float n = static_cast<float>(w) * static_cast<float>(h);
    float sxy = 0.0f, sxx = 0.0f;
    uint32_t sx = 0;
    for (int j = 0; j < h; ++j) {
        const uint8_t* run = image[y + j].GetData() + x;
        sxy += static_cast<float>(DotRow(run, templ[j].GetData(), w));
        if (rowSums) {
            sx += static_cast<uint32_t>(rowSums[y + j][x]);
            sxx += static_cast<float>(static_cast<uint32_t>(rowSquares[y + j][x]));
        } else {
            sx += static_cast<uint32_t>(SumOfBytes(run, w));
            sxx += static_cast<float>(static_cast<uint32_t>(DotProductOfBytes(run, run, w)));
        }
    }
    return ScoreOfSums(sxy, sx, sxx, sum, variance, n);
}

float CRectangleAreaCorrelationAlgorithm::ComputeNormalizedCrossCorrelation(const CRowSet& image,
                                                                            const CRowSet& templ,
                                                                            uint32_t sum, float variance,
                                                                            int x, int y, bool /*block*/) {
    static CTimingStatistic* statistic =
        Statistic("CRectangleAreaCorrelationAlgorithm::ComputeNormalizedCrossCorrelation");
    CTimingScope scope(statistic);
    // The cancel check of every template row, done once: a cancelled correlation reads 0.
    if (Cancelled())
        return 0.0f;
    return Correlate(image, templ, sum, variance, x, y);
}

int CRectangleAreaCorrelationAlgorithm::ComputeCorrelationSurface(const CRowSet& image, CRowSet& reduced,
                                                                  CScoreSurface& surface) {
    // The image must be reduced exactly as the template was, or their samples would differ in
    // scale.
    if (factor == 1) {
        reduced = image;
    } else if (int e = MeanSample(image, reduced, factor, true); e != 0) {
        return e;
    }
    const int tw = RowSetWidth(reducedTemplate), th = RowSetHeight(reducedTemplate);
    const int iw = RowSetWidth(reduced), ih = RowSetHeight(reduced);
    // One cell for each position where the template lies fully inside: 100 columns and a 30-wide
    // template give 71.
    const int rows = ih - th + 1, columns = iw - tw + 1;
    if (rows < 1 || columns < 1)
        return -4;
    // Each image row's run sums and run dot products at every column, exact integers: the
    // placements then add them row by row in the same order as a direct computation would.
    std::vector<int32_t> sums(static_cast<size_t>(ih) * columns), squares(static_cast<size_t>(ih) * columns);
    std::vector<const int32_t*> sumRows(ih), squareRows(ih);
    for (int y = 0; y < ih; ++y) {
        const uint8_t* row = reduced[y].GetData();
        int32_t* s = &sums[static_cast<size_t>(y) * columns];
        int32_t* q = &squares[static_cast<size_t>(y) * columns];
        int32_t a = SumOfBytes(row, tw), b = DotProductOfBytes(row, row, tw);
        for (int x = 0; x < columns; ++x) {
            s[x] = a;
            q[x] = b;
            // Slides the window by one pixel, the entering one in and the leaving one out. At the
            // last placement row[x + tw] would lie past the end of the row.
            if (x + 1 < columns) {
                const int out = row[x], in = row[x + tw];
                a += in - out;
                b += in * in - out * out;
            }
        }
        sumRows[y] = s;
        squareRows[y] = q;
    }
    if (!surface.SetSize(rows, true))
        return -64;
    // A row of placements at a time: each template row's exact dot products at every column,
    // added into the row's sums in template-row order, as each placement's own loop adds them.
    CRowCorrelator correlator;
    if (!correlator.SetTemplate(reducedTemplate) || !correlator.SetImage(reduced))
        return -64;
    // Only the first columns entries are read back; the padding gives Accumulate room for its
    // output.
    const size_t padded = static_cast<size_t>(columns) + CRowCorrelator::kOutputPadding;
    std::vector<int32_t> scratch(padded);
    std::vector<float> sxy(padded), sxx(columns);
    // The window's pixel sums are exact integers: slid down the image a row at a time.
    std::vector<uint32_t> sx(columns, 0u);
    // The sums for y = 0. Each later y adds the row entering below and removes the one leaving
    // above: with th = 3 and y = 1, row 3 goes in and row 0 out.
    for (int j = 0; j < th; ++j)
        AddColumn(sx.data(), sumRows[j], nullptr, columns);
    const float n = static_cast<float>(tw) * static_cast<float>(th);
    for (int y = 0; y < rows; ++y) {
        if (Cancelled())
            return -70;
        if (!surface[y].SetSize(columns, true))
            return -64;
        if (y > 0)
            AddColumn(sx.data(), sumRows[y + th - 1], sumRows[y - 1], columns);
        // Rebuilt for each y rather than slid: these are floats, and adding and removing rows
        // would pile up rounding errors.
        std::fill(sxy.begin(), sxy.end(), 0.0f);
        std::fill(sxx.begin(), sxx.end(), 0.0f);
        for (int j = 0; j < th; ++j) {
            correlator.Accumulate(y + j, j, columns, sxy.data(), scratch.data());
            AddSquares(squareRows[y + j], sxx.data(), columns);
        }
        short* out = surface[y].GetData();
        for (int x = 0; x < columns; ++x)
            out[x] = static_cast<short>(
                ScoreOfSums(sxy[x], sx[x], sxx[x], static_cast<uint32_t>(reducedSum), reducedVariance, n) *
                30000.0f);
    }
    return 0;
}

short CRectangleAreaCorrelationAlgorithm::FindBestMatch(CScoreSurface& surface, _IPOINT& position,
                                                        int distance) {
    static CTimingStatistic* statistic = Statistic("CRectangleAreaCorrelationAlgorithm::FindBestMatch");
    CTimingScope scope(statistic);
    // Only cells above 0 can win, and the first in row order wins a tie.
    short best = 0;
    int bx = 0, by = 0;
    const int rows = surface.GetSize();
    for (int y = 0; y < rows; ++y) {
        const short* row = surface[y].GetData();
        const int columns = surface[y].GetSize();
        for (int x = 0; x < columns; ++x)
            if (row[x] > best) {
                best = row[x];
                bx = x;
                by = y;
            }
    }
    if (best > 0 && !Cancelled()) {
        position.x = static_cast<int16_t>(bx);
        position.y = static_cast<int16_t>(by);
        // Clears a square around the hit so that the next call finds another peak: distance 10
        // gives 6 cells each way, 13 x 13. The surface is used up by this.
        const int reach = distance / 2 + 1;
        for (int y = std::max(0, by - reach); y <= std::min(rows - 1, by + reach); ++y) {
            short* row = surface[y].GetData();
            for (int x = std::max(0, bx - reach); x <= std::min(surface[y].GetSize() - 1, bx + reach); ++x)
                row[x] = 0;
        }
    }
    return best;
}

int CRectangleAreaCorrelationAlgorithm::ComputeTopCandidates(CScoreSurface& surface,
                                                             CZorArray<_IPOINT>& positions,
                                                             CZorArray<int>& scores, float x, int n, int d) {
    static CTimingStatistic* statistic =
        Statistic("CRectangleAreaCorrelationAlgorithm::ComputeTopCandidates");
    CTimingScope scope(statistic);
    // The threshold below compares x² with r². On a reduced image x is squared once more, which
    // lowers the bar: x = 0.5 gives 7500 at factor 1 but 1875 above it.
    if (factor > 1)
        x = x * x;
    // The spacing is at least half the template's shorter side, turned from pixels into cells: an
    // 80 x 60 template with d = 10 and factor 4 gives 30 / 4 = 7.
    d = std::max(d, std::min(RowSetWidth(templateRows), RowSetHeight(templateRows)) / 2) / factor;
    const int64_t cells =
        static_cast<int64_t>(surface.GetSize()) * (surface.GetSize() ? surface[0].GetSize() : 0);
    n = static_cast<int>(std::min<int64_t>(n, cells));
    n = std::max(n, 0);
    if (!positions.SetSize(n, true) || !scores.SetSize(n, true))
        return -64;
    const int threshold = static_cast<int>(x * x * 30000.0f);
    int accepted = 0;
    for (int i = 0; i < n; ++i) {
        if (Cancelled())
            return -70;
        const short v = FindBestMatch(surface, positions[i], d);
        scores[i] = v;
        // Cells are only ever cleared, so later maxima cannot be higher and the first one at or
        // below the threshold ends the search. accepted does not count it, so KeepFirst cuts it
        // off.
        if (v <= threshold)
            break;
        positions[i].x = static_cast<int16_t>(positions[i].x * factor);
        positions[i].y = static_cast<int16_t>(positions[i].y * factor);
        accepted = i + 1;
    }
    KeepFirst(positions, accepted);
    KeepFirst(scores, accepted);
    return 0;
}

void CRectangleAreaCorrelationAlgorithm::RemoveCloseCandidates(CZorArray<_IPOINT>& positions,
                                                               CZorArray<int>& scores, int d) {
    const int n = std::min(positions.GetSize(), scores.GetSize());
    // Highest score first, so that the pass below keeps the better of two close hits.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (scores[i] < scores[j]) {
                std::swap(scores[i], scores[j]);
                std::swap(positions[i], positions[j]);
            }
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        bool close = false;
        // Close means under d on both axes: with d = 10, (9, 3) is dropped beside (0, 0) and (10,
        // 0) stays. kept never passes i, so compacting in place overwrites nothing unread.
        for (int k = 0; k < kept && !close; ++k)
            close = std::abs(positions[i].x - positions[k].x) < d &&
                    std::abs(positions[i].y - positions[k].y) < d;
        if (close)
            continue;
        positions[kept] = positions[i];
        scores[kept] = scores[i];
        ++kept;
    }
    KeepFirst(positions, kept);
    KeepFirst(scores, kept);
}

int CRectangleAreaCorrelationAlgorithm::ComputeCandidates(const CRowSet& image, CZorArray<_IPOINT>& positions,
                                                          CZorArray<int>& scores, float minimumScore,
                                                          int maximumCount, int minimumDistance) {
    static CTimingStatistic* statistic = Statistic("CRectangleAreaCorrelationAlgorithm::ComputeCandidates");
    CTimingScope scope(statistic);
    const int rows = RowSetHeight(image) / factor, columns = RowSetWidth(image) / factor;
    // Compared in reduced cells, where the search takes place.
    if (rows < RowSetHeight(reducedTemplate) || columns < RowSetWidth(reducedTemplate) || rows < 2 ||
        columns < 2)
        return -4;
    CRowSet reduced;
    CScoreSurface surface;
    if (int e = ComputeCorrelationSurface(image, reduced, surface); e != 0)
        return e;
    if (Cancelled())
        return -70;
    // The minimum is relaxed by 5 %, so hits slightly under it can be returned. scores hold r²
    // times 30000, not r.
    if (int e = ComputeTopCandidates(surface, positions, scores, minimumScore * 0.95f, maximumCount,
                                     minimumDistance);
        e != 0)
        return e;
    // The surface step clears only about half its distance around a hit, so hits closer than
    // minimumDistance can remain.
    RemoveCloseCandidates(positions, scores, minimumDistance);
    return Cancelled() ? -70 : 0;
}

int CRectangleAreaCorrelationAlgorithm::FineTunningPosition(const CRowSet& image, _IPOINT& position,
                                                            float& score) {
    static CTimingStatistic* statistic = Statistic("CRectangleAreaCorrelationAlgorithm::FineTunningPosition");
    CTimingScope scope(statistic);
    // At factor 1 the coarse search has already tried each pixel position, so position and score
    // stay as given.
    if (factor == 1)
        return 0;
    const int w = RowSetWidth(templateRows), h = RowSetHeight(templateRows);
    const int maxX = RowSetWidth(image) - w, maxY = RowSetHeight(image) - h;
    // Coarse positions are factor pixels apart, so factor - 1 each way covers the gap; factor 4
    // costs up to 7 x 7 = 49 correlations.
    const int reach = factor - 1;
    _IPOINT best = position;
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
            if (Cancelled())
                return -70;
            const int x = position.x + dx, y = position.y + dy;
            // A hit near the border has neighbours outside the image, which Correlate would read
            // without checking.
            if (x < 0 || y < 0 || x > maxX || y > maxY)
                continue;
            const float r2 = Correlate(image, templateRows, templateSum, templateVariance, x, y);
            // score comes in as the value to beat, on the 0 to 1 scale of r² and not times 30000.
            // If nothing exceeds it, the position stays.
            if (r2 > score) {
                score = r2;
                best.x = static_cast<int16_t>(x);
                best.y = static_cast<int16_t>(y);
            }
        }
    position = best;
    return 0;
}
