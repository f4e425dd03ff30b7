// Matrix size from the clock sides' spectra, the warp grid and the three warps, and the module
// reductions of the work image.
#include "codes/matrix/data_matrix_find.h"

#include "imaging/pixel/histogram.h"
#include "imaging/profile/bilinear_sampler.h"
#include "vision/transform/fast_transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kMaxGridRows = 1008;

float Distance(const ProbePoint& a, const ProbePoint& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// The columns x rows of the rectangles the sizing reads.
constexpr int kRectangleShapes[6][2] = {{18, 8}, {32, 8}, {26, 12}, {36, 12}, {36, 16}, {48, 16}};

// The sizing's axial non-uniformity of a grid whose side means are h and g.
float GridAxialNonuniformity(float h, float g, int columns, int rows) {
    const float u = std::max(h, g) / static_cast<float>(columns),
                w = std::min(h, g) / static_cast<float>(rows);
    return u + w > 0 ? 2 * std::fabs(u - w) / (u + w) : 1.0f;
}

// Power of a side profile at f periods over its length (sample 0 and sample 127 are the two
// corners), the profile's mean taken out so that it does not leak into the off-bin frequencies.
// The cosine and sine of the phase 2 pi f n / 127 for every half-integer f the sizing asks (the bins 4
// to 63 and half a bin either side), made once: a learning run sizes many candidates, and the same
// expression as below gives the same values bit for bit.
struct PeriodPhases {
    static constexpr int kFirst = 7, kLast = 127; // 2 f
    double c[kLast - kFirst + 1][128], s[kLast - kFirst + 1][128];
};

double Phase(double f, int n) {
    return 2 * 3.14159265358979323846 * f * n / 127;
}

const PeriodPhases& SharedPeriodPhases() {
    static const std::unique_ptr<PeriodPhases> phases = [] {
        auto t = std::make_unique<PeriodPhases>();
        for (int twice = PeriodPhases::kFirst; twice <= PeriodPhases::kLast; ++twice)
            for (int n = 0; n < 128; ++n) {
                const double phase = Phase(twice / 2.0, n);
                t->c[twice - PeriodPhases::kFirst][n] = std::cos(phase);
                t->s[twice - PeriodPhases::kFirst][n] = std::sin(phase);
            }
        return t;
    }();
    return *phases;
}

double PeriodPower(const int profile[128], double f) {
    double mean = 0;
    for (int n = 0; n < 128; ++n)
        mean += profile[n];
    mean /= 128;
    double re = 0, im = 0;
    const double twice = 2 * f;
    if (twice == std::floor(twice) && twice >= PeriodPhases::kFirst && twice <= PeriodPhases::kLast) {
        const PeriodPhases& t = SharedPeriodPhases();
        const int row = static_cast<int>(twice) - PeriodPhases::kFirst;
        for (int n = 0; n < 128; ++n) {
            re += (profile[n] - mean) * t.c[row][n];
            im += (profile[n] - mean) * t.s[row][n];
        }
        return re * re + im * im;
    }
    for (int n = 0; n < 128; ++n) {
        const double phase = Phase(f, n);
        re += (profile[n] - mean) * std::cos(phase);
        im += (profile[n] - mean) * std::sin(phase);
    }
    return re * re + im * im;
}

// The plane projective map taking the unit square's corners (0,0), (1,0), (1,1), (0,1) to P0..P3:
// x = (h0 u + h1 v + h2) / w, y = (h3 u + h4 v + h5) / w, w = h6 u + h7 v + 1. False for a
// parallelogram (the map is affine and the even grid along the sides is already exact), a degenerate
// quadrilateral, or one whose map turns inside out over the square (w not positive at a corner).
bool SlantMap(const CDMQuad& q, double h[8]) {
    const double x0 = q.corners[0].x, y0 = q.corners[0].y, x1 = q.corners[1].x, y1 = q.corners[1].y;
    const double x2 = q.corners[2].x, y2 = q.corners[2].y, x3 = q.corners[3].x, y3 = q.corners[3].y;
    const double sx = x0 - x1 + x2 - x3, sy = y0 - y1 + y2 - y3;
    const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
    const double den = dx1 * dy2 - dx2 * dy1;
    if (den == 0)
        return false;
    const double g = (sx * dy2 - dx2 * sy) / den, k = (dx1 * sy - sx * dy1) / den;
    // Below this the projective spacing differs from the even one by far less than a sample.
    if (std::fabs(g) < 1e-4 && std::fabs(k) < 1e-4)
        return false;
    if (1 + g <= 0 || 1 + k <= 0 || 1 + g + k <= 0)
        return false;
    h[0] = x1 - x0 + g * x1;
    h[1] = x3 - x0 + k * x3;
    h[2] = x0;
    h[3] = y1 - y0 + g * y1;
    h[4] = y3 - y0 + k * y3;
    h[5] = y0;
    h[6] = g;
    h[7] = k;
    return true;
}

} // namespace

void CDMQuad::Rotate(int r) {
    const CDMQuad old = *this;
    switch (r & 3) {
    case 1:
        for (int k = 0; k < 4; ++k)
            corners[k] = old.corners[(k + 1) % 4];
        break;
    case 2:
        for (int k = 0; k < 4; ++k)
            corners[k] = old.corners[(k + 2) % 4];
        break;
    case 3:
        for (int k = 0; k < 4; ++k)
            corners[k] = old.corners[(k + 3) % 4];
        break;
    default:
        break;
    }
}

void CDMQuad::Inset(CDMQuad& out, int step, int rows, int columns) const {
    const float p = static_cast<float>(std::max(2 * step * rows - 2, 1));
    const float q = static_cast<float>(std::max(2 * step * columns - 2, 1));
    const ProbePoint* P = corners;
    auto at = [](const ProbePoint& base, ProbePoint a, float fa, ProbePoint b, float fb) {
        return ProbePoint{base.x + a.x * fa + b.x * fb, base.y + a.y * fa + b.y * fb};
    };
    auto sub = [](const ProbePoint& a, const ProbePoint& b) { return ProbePoint{a.x - b.x, a.y - b.y}; };
    out.corners[0] = at(P[0], sub(P[3], P[0]), 1 / p, sub(P[1], P[0]), 1 / q);
    out.corners[1] = at(P[1], sub(P[2], P[1]), 1 / p, sub(P[1], P[0]), -1 / q);
    out.corners[2] = at(P[2], sub(P[2], P[1]), -1 / p, sub(P[2], P[3]), -1 / q);
    out.corners[3] = at(P[3], sub(P[2], P[3]), 1 / q, sub(P[3], P[0]), -1 / p);
}

void CDataMatrixFind::GetLeftRightPoints(ProbePoint* out, ProbePoint from, ProbePoint to, int count) {
    const int intervals = count - 1 > 1 ? count - 1 : 1;
    const ProbePoint step{(to.x - from.x) / intervals, (to.y - from.y) / intervals};
    ProbePoint p = from;
    for (int i = 0; i < count; ++i) {
        out[i] = p;
        p.x += step.x;
        p.y += step.y;
    }
}

bool CDataMatrixFind::Warp(WarpKind kind, uint8_t* work, const CDMQuad& quad, int columns, int rows, int step,
                           int ring) {
    const int R = rows * step, C = columns * step;
    if (!work || !pixels || R < 1 || C < 1 || R > kMaxGridRows ||
        static_cast<long long>(R) * C > kWorkImageBytes)
        return false;
    // The samplers read a pixel and its right and lower neighbours without checks: every corner
    // (and so every grid point) must keep them inside the window.
    for (const ProbePoint& p : quad.corners)
        if (!(p.x >= 0 && p.y >= 0 && p.x <= width - 2 && p.y <= height - 2))
            return false;
    const int K = ring * step;
    ProbePoint left[kMaxGridRows], right[kMaxGridRows];
    GetLeftRightPoints(left, quad.corners[0], quad.corners[3], R);
    GetLeftRightPoints(right, quad.corners[1], quad.corners[2], R);
    auto sampleRun = [&](uint8_t* out, ProbePoint at, ProbePoint d, int n) {
        switch (kind) {
        case kWarpFloat:
            SampleBilinearSteps(out, at.x, at.y, d.x, d.y, n, pixels, pitch);
            break;
        case kWarpScaled: {
            int64_t X = static_cast<int64_t>(at.x * 1024.0f), Y = static_cast<int64_t>(at.y * 1024.0f);
            const int64_t dx = static_cast<int64_t>(d.x * 1024.0f), dy = static_cast<int64_t>(d.y * 1024.0f);
            int k = SampleQ10Fours(out, n, X, Y, dx, dy, pixels, width, height, pitch);
            X += k * dx;
            Y += k * dy;
            for (; k < n; ++k) {
                const int px = static_cast<int>(X >> 10), py = static_cast<int>(Y >> 10);
                const uint8_t* p = pixels + static_cast<ptrdiff_t>(py) * pitch + px;
                out[k] = static_cast<uint8_t>(Q10Bilinear(static_cast<int32_t>(X & 1023),
                                                          static_cast<int32_t>(Y & 1023), p[0], p[1],
                                                          p[pitch], p[pitch + 1]));
                X += dx;
                Y += dy;
            }
            break;
        }
        case kWarpInt: {
            float x = at.x + 0.5f, y = at.y + 0.5f;
            for (int k = 0; k < n; ++k) {
                const int px = std::clamp(static_cast<int>(x), 0, width - 1);
                const int py = std::clamp(static_cast<int>(y), 0, height - 1);
                out[k] = pixels[static_cast<ptrdiff_t>(py) * pitch + px];
                x += d.x;
                y += d.y;
            }
            break;
        }
        }
    };
    // A quadrilateral that is not a parallelogram is a plane seen at a slant: its modules shrink
    // toward the far sides, and an even grid along the sides drifts by up to a module in the middle
    // of a large symbol. The grid then follows the projective map through the four corners: exact
    // at every few samples, straight between them (a far smaller error than a sample).
    double h[8];
    if (SlantMap(quad, h)) {
        const double du = 1.0 / (C - 1 > 0 ? C - 1 : 1), dv = 1.0 / (R - 1 > 0 ? R - 1 : 1);
        const int piece = std::max(step, 4);
        auto at = [&](int k, double v) {
            const double u = k * du, w = h[6] * u + h[7] * v + 1;
            return ProbePoint{static_cast<float>((h[0] * u + h[1] * v + h[2]) / w),
                              static_cast<float>((h[3] * u + h[4] * v + h[5]) / w)};
        };
        // A piece's end point is the next piece's start: mapped once.
        auto sampleSpan = [&](uint8_t* row, int from, int to, double v) {
            ProbePoint a = at(from, v);
            for (int k = from; k < to; k += piece) {
                const int n = std::min(piece, to - k);
                const ProbePoint b = at(k + n, v);
                sampleRun(row + k, a, {(b.x - a.x) / n, (b.y - a.y) / n}, n);
                a = b;
            }
        };
        for (int i = 0; i < R; ++i) {
            uint8_t* row = work + static_cast<ptrdiff_t>(i) * C;
            const double v = i * dv;
            if (ring <= 0 || i < K || i >= R - K || 2 * K >= C) {
                sampleSpan(row, 0, C, v);
            } else {
                sampleSpan(row, 0, K, v);
                sampleSpan(row, C - K, C, v);
            }
        }
        return true;
    }
    const float span = static_cast<float>(C - 1 > 0 ? C - 1 : 1);
    for (int i = 0; i < R; ++i) {
        const ProbePoint d{(right[i].x - left[i].x) / span, (right[i].y - left[i].y) / span};
        uint8_t* row = work + static_cast<ptrdiff_t>(i) * C;
        if (ring <= 0 || i < K || i >= R - K || 2 * K >= C) {
            if (kind == kWarpFloat && ring > 0)
                SampleBilinearSegment(row, left[i].x, left[i].y, right[i].x, right[i].y, C, pixels, pitch);
            else
                sampleRun(row, left[i], d, C);
        } else {
            sampleRun(row, left[i], d, K);
            sampleRun(row + (C - K), {left[i].x + d.x * (C - K), left[i].y + d.y * (C - K)}, d, K);
        }
    }
    return true;
}

bool CDataMatrixFind::GetMatrixSize() {
    CDMQuad& q = m_current.quad;
    const float a = Distance(q.corners[3], q.corners[2]), b = Distance(q.corners[0], q.corners[1]);
    const float c = Distance(q.corners[0], q.corners[3]), e = Distance(q.corners[1], q.corners[2]);
    int columns = knownColumns, rows = knownRows;
    if (autoSize) {
        // Power of each side's profile near it, by frequency; 64-bit, as a bright clock side's
        // squares reach the int range.
        int64_t power[4][128] = {};
        CFastTransform<int>& transform = GetSharedFastTransform();
        uint8_t strip[128 * 5];
        int profiles[4][128], spectrum[128];
        for (int r = 0; r < 4; ++r) {
            int* profile = profiles[r];
            CDMQuad s = q;
            s.Rotate(r);
            s.corners[3] = {s.corners[0].x + 0.02f * (s.corners[3].x - s.corners[0].x),
                            s.corners[0].y + 0.02f * (s.corners[3].y - s.corners[0].y)};
            s.corners[2] = {s.corners[1].x + 0.02f * (s.corners[2].x - s.corners[1].x),
                            s.corners[1].y + 0.02f * (s.corners[2].y - s.corners[1].y)};
            if (!Warp(kWarpFloat, strip, s, 128, 5, 1))
                return false;
            for (int j = 0; j < 128; ++j) {
                int sum = 2;
                for (int k = 0; k < 5; ++k)
                    sum += strip[k * 128 + j];
                profile[j] = sum / 5;
            }
            transform.Forward(spectrum, profile);
            for (int j = 4; j < 64; ++j)
                power[r][j] += static_cast<int64_t>(spectrum[j]) * spectrum[j] +
                               static_cast<int64_t>(spectrum[64 + j]) * spectrum[64 + j];
        }
        int best = -1, runner = -1;
        int64_t bestScore = -1, runnerScore = -1;
        for (int j = 4; j < 64; ++j) {
            int64_t score = power[0][j] + power[1][j];
            if (j < 32)
                score += (power[2][2 * j] + power[3][2 * j]) / 2;
            if (score > bestScore && power[0][j] > 0 && power[1][j] > 0) {
                runner = best;
                runnerScore = bestScore;
                best = j;
                bestScore = score;
            } else if (score > runnerScore && j != best) {
                runner = j;
                runnerScore = score;
            }
        }
        if (best < 0)
            return false;
        int count = 2 * best;
        const int second = 2 * runner;
        // The transform's bins are whole periods along a side, so they only see even module
        // counts. The older square symbols have odd sizes 9..49, whose clock sides end on a half
        // period: when such a symbol is allowed, the clock sides' power half a period either side
        // of the best bin decides whether the count is odd.
        if (squareOnly && eccType != 0 && symbology != 2) {
            double peak = 0, below = 0, above = 0;
            for (int r = 0; r < 2; ++r) {
                peak += PeriodPower(profiles[r], best);
                below += PeriodPower(profiles[r], best - 0.5);
                above += PeriodPower(profiles[r], best + 0.5);
            }
            if (below > peak && below >= above && count - 1 >= 9 && count - 1 <= 49)
                count -= 1;
            else if (above > peak && above > below && count + 1 <= 49)
                count += 1;
        }
        if (squareOnly) {
            columns = rows = count;
        } else {
            // Every count maps onto one of kRectangleShapes (RectangleGridCanPass relies on it).
            switch (count) {
            case 8:
                columns = second == 32 ? 32 : 18, rows = 8;
                break;
            case 12:
                columns = second == 36 ? 36 : 26, rows = 12;
                break;
            case 16:
                columns = second == 36 ? 36 : 48, rows = 16;
                break;
            case 18:
                columns = 18, rows = 8;
                break;
            case 26:
                columns = 26, rows = 12;
                break;
            case 32:
                columns = 32, rows = 8;
                break;
            case 36:
                columns = 36, rows = second == 12 ? 12 : 16;
                break;
            case 48:
                columns = 48, rows = 16;
                break;
            default:
                columns = 36, rows = 12;
                break;
            }
        }
    }
    float h = (b + a) / 2, g = (e + c) / 2;
    if (columns != rows && g > h) {
        // The longer side pair runs along the columns.
        q.Rotate(1);
        std::swap(h, g);
    }
    const int lo = squareOnly ? 9 : 8, hi = squareOnly ? 144 : 48;
    if (columns < lo || columns > hi || rows < lo || rows > hi)
        return false;
    m_current.columns = columns;
    m_current.rows = rows;
    m_current.sideLengths[0] = h;
    m_current.sideLengths[1] = g;
    m_current.moduleSize = (h / columns + g / rows) / 2;
    const float an = GridAxialNonuniformity(h, g, columns, rows);
    m_current.axialNonuniformity = an;
    return an * 100 <= maxAxialNonuniformity;
}

bool CDataMatrixFind::RectangleGridCanPass() const {
    if (!autoSize || squareOnly)
        return true;
    // The sizing's own side means and figure, for each shape its counts can map to; its quarter
    // turn only swaps the means, which the figure takes as larger and smaller.
    const CDMQuad& q = m_current.quad;
    const float a = Distance(q.corners[3], q.corners[2]), b = Distance(q.corners[0], q.corners[1]);
    const float c = Distance(q.corners[0], q.corners[3]), e = Distance(q.corners[1], q.corners[2]);
    const float h = (b + a) / 2, g = (e + c) / 2;
    for (const auto& shape : kRectangleShapes)
        if (GridAxialNonuniformity(h, g, shape[0], shape[1]) * 100 <= maxAxialNonuniformity)
            return true;
    return false;
}

int GetBlockMean(const uint8_t* block, int step, int pitch) {
    int sum = 0;
    for (int y = 0; y < step; ++y)
        for (int x = 0; x < step; ++x)
            sum += block[y * pitch + x];
    return (sum + step * step / 2) / (step * step);
}

void GetBlockHistogram(const uint8_t* block, int step, int pitch, int32_t histogram[256]) {
    HistogramOfRect(histogram, block, step, step, pitch);
}

int GetBlockMedian(const uint8_t* block, int step, int pitch) {
    int32_t histogram[256];
    GetBlockHistogram(block, step, pitch, histogram);
    int running = 0;
    for (int v = 0; v < 256; ++v) {
        running += histogram[v];
        if (running >= step * step / 2)
            return v;
    }
    return 255;
}

void GetBlockQuartileMeans(const uint8_t* block, int step, int pitch, int means[4]) {
    std::vector<int> values;
    values.reserve(static_cast<size_t>(step) * step);
    for (int y = 0; y < step; ++y)
        for (int x = 0; x < step; ++x)
            values.push_back(block[y * pitch + x]);
    std::sort(values.begin(), values.end());
    const int n = static_cast<int>(values.size());
    for (int q = 0; q < 4; ++q) {
        const int from = q * n / 4, to = (q + 1) * n / 4;
        int sum = 0;
        for (int i = from; i < to; ++i)
            sum += values[i];
        means[q] = to > from ? sum / (to - from) : 0;
    }
}

int CountBrightPixels(const uint8_t* block, int side, int pitch, int level) {
    int n = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            n += block[y * pitch + x] >= level;
    return n;
}

void SampleModulesMean(uint8_t* values, const uint8_t* work, int columns, int rows, int ring, int step) {
    const int pitch = columns * step;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            if (ring > 0 && r >= ring && r < rows - ring && c >= ring && c < columns - ring)
                continue;
            const uint8_t* block = work + static_cast<ptrdiff_t>(r) * step * pitch + c * step;
            values[r * columns + c] =
                step <= 1 ? block[0] : static_cast<uint8_t>(GetBlockMean(block, step, pitch));
        }
}
