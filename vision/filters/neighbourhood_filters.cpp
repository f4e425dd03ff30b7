#include "vision/filters/neighbourhood_filters.h"

#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"
#include "vision/filters/vectorised_row.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

namespace {

template <bool Max> inline uint8_t Pick(uint8_t a, uint8_t b) {
    return Max ? (a > b ? a : b) : (a < b ? a : b);
}

// The 3 x 3 form: column extremes of three rows, then three neighbouring columns.
template <bool Max>
int Morph3x3(uint8_t* const* src, uint8_t* const* dst, const CIntRect& r, CAlarm* cancel,
             bool (*expired)(CAlarm*)) {
    const int w = r.Width();
    std::unique_ptr<uint8_t[]> column(new (std::nothrow) uint8_t[w]);
    if (!column)
        return FILTER_ERR_PREPARE;
    uint8_t* c = column.get();
    for (int y = r.y0; y <= r.y1; ++y) {
        if (expired(cancel))
            return FILTER_ERR_CANCELLED;
        const uint8_t* s0 = src[y > r.y0 ? y - 1 : y] + r.x0;
        const uint8_t* s1 = src[y] + r.x0;
        const uint8_t* s2 = src[y < r.y1 ? y + 1 : y] + r.x0;
        for (int x = 0; x < w; ++x)
            c[x] = Pick<Max>(Pick<Max>(s0[x], s1[x]), s2[x]);
        uint8_t* d = dst[y] + r.x0;
        if (w == 1) {
            d[0] = c[0];
            continue;
        }
        d[0] = Pick<Max>(c[0], c[1]);
        for (int x = 1; x < w - 1; ++x)
            d[x] = Pick<Max>(Pick<Max>(c[x - 1], c[x]), c[x + 1]);
        d[w - 1] = Pick<Max>(c[w - 2], c[w - 1]);
    }
    return 0;
}

// d = the extreme of a and b, value by value; compiled apart so that it is vectorised.
VECTORISED_ROW void MaxRows(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict d,
                            int n) {
    for (int x = 0; x < n; ++x)
        d[x] = a[x] > b[x] ? a[x] : b[x];
}

VECTORISED_ROW void MinRows(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict d,
                            int n) {
    for (int x = 0; x < n; ++x)
        d[x] = a[x] < b[x] ? a[x] : b[x];
}

template <bool Max> inline void PickRows(const uint8_t* a, const uint8_t* b, uint8_t* d, int n) {
    if constexpr (Max)
        MaxRows(a, b, d, n);
    else
        MinRows(a, b, d, n);
}

// The extreme over a window of 2k + 1 along a row, the window cut to the row. The row is padded
// with k neutral values on each side (which is what cutting the window does to a minimum or a
// maximum); extremes over 2, 4, 8 ... neighbours are built by doubling, and two overlapping ones
// of the largest power of two not above the window cover it. Each step is one vectorised pass.
template <bool Max> struct RowExtreme {
    static constexpr uint8_t kNeutral = Max ? 0 : 255;
    std::vector<uint8_t> first, second;

    // n values of s to d (d may be s).
    void Line(const uint8_t* s, uint8_t* d, int n, int k) {
        const int m = 2 * k + 1;
        int length = n + 2 * k;
        first.assign(static_cast<size_t>(length), kNeutral);
        second.resize(static_cast<size_t>(length));
        std::copy(s, s + n, first.begin() + k);
        uint8_t* a = first.data();
        uint8_t* b = second.data();
        int span = 1;
        for (; 2 * span <= m; span *= 2) {
            PickRows<Max>(a, a + span, b, length - span);
            length -= span;
            std::swap(a, b);
        }
        PickRows<Max>(a, a + (m - span), d, n);
    }
};

// Along y at O(1) per pixel whatever k (van Herk / Gil-Werman), whole rows at a time: the
// column, padded like a row above, is split into blocks of one window; the extreme of a window
// is that of the end of one block (suffix) and the start of the next (prefix). Two blocks are kept
// at a time, so the work stays in cache: once block b + 1 is made, the rows of block b are
// complete and each goes on to row(y, values) at once. A source row is read for the last time by
// the block that holds it, before any row it reaches is handed on, so source and target may be one
// image.
template <bool Max, class Emit>
int ColumnsExtreme(uint8_t* const* src, const CIntRect& r, int k, CAlarm* cancel, bool (*expired)(CAlarm*),
                   Emit&& emit) {
    constexpr uint8_t kNeutral = RowExtreme<Max>::kNeutral;
    const int w = r.Width(), n = r.Height();
    const int m = 2 * k + 1;
    const int blocks = (n + 2 * k + m - 1) / m;
    // Per slot (block parity): the prefixes g and the suffixes h of one block, m rows each.
    std::unique_ptr<uint8_t[]> gh(new (std::nothrow) uint8_t[size_t(4) * m * w]);
    std::unique_ptr<uint8_t[]> neutral(new (std::nothrow) uint8_t[size_t(w)]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size_t(w)]);
    if (!gh || !neutral || !out)
        return FILTER_ERR_PREPARE;
    std::fill(neutral.get(), neutral.get() + w, kNeutral);
    const auto row = [&](int i) -> const uint8_t* {
        const int y = i - k;
        return y >= 0 && y < n ? src[r.y0 + y] + r.x0 : neutral.get();
    };
    // Row i (padded) of the prefixes or suffixes, in the slot of its block.
    const auto g = [&](int i) { return gh.get() + (size_t((i / m) % 2) * 2 * m + size_t(i % m)) * w; };
    const auto h = [&](int i) { return gh.get() + (size_t((i / m) % 2) * 2 * m + m + size_t(i % m)) * w; };
    for (int block = 0; block < blocks; ++block) {
        if (expired(cancel))
            return FILTER_ERR_CANCELLED;
        const int b = block * m;
        std::copy(row(b), row(b) + w, g(b));
        for (int i = b + 1; i < b + m; ++i)
            PickRows<Max>(g(i - 1), row(i), g(i), w);
        std::copy(row(b + m - 1), row(b + m - 1) + w, h(b + m - 1));
        for (int i = b + m - 2; i >= b; --i)
            PickRows<Max>(h(i + 1), row(i), h(i), w);
        // Rows y of the previous block take its suffixes and this block's prefixes; the last
        // block also completes its own rows (their prefixes lie in it).
        const int first = block == 0 ? 0 : b - m;
        const int last = std::min(n, block + 1 == blocks ? b + m : b);
        for (int y = first; y < last; ++y) {
            PickRows<Max>(h(y), g(y + 2 * k), out.get(), w);
            emit(y, out.get());
        }
    }
    return 0;
}

// The window (2kx + 1) x (2ky + 1) cut to the rectangle: columns first, then each finished row
// along x.
template <bool Max>
int Separable(uint8_t* const* src, uint8_t* const* dst, const CIntRect& r, int kx, int ky, CAlarm* cancel,
              bool (*expired)(CAlarm*)) {
    const int w = r.Width(), n = r.Height();
    RowExtreme<Max> line;
    const auto emit = [&](int y, const uint8_t* m) {
        uint8_t* d = dst[r.y0 + y] + r.x0;
        if (kx > 0)
            line.Line(m, d, w, kx);
        else
            std::copy(m, m + w, d);
    };
    if (ky > 0)
        return ColumnsExtreme<Max>(src, r, ky, cancel, expired, emit);
    // Rows alone: each row is copied out before it is written, so it may be its own target.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size_t(w)]);
    if (!copy)
        return FILTER_ERR_PREPARE;
    for (int y = 0; y < n; ++y) {
        if (expired(cancel))
            return FILTER_ERR_CANCELLED;
        std::copy(src[r.y0 + y] + r.x0, src[r.y0 + y] + r.x0 + w, copy.get());
        emit(y, copy.get());
    }
    return 0;
}

uint8_t MedianOf(uint8_t* v, int n) {
    // At most nine values: insertion sort.
    for (int i = 1; i < n; ++i)
        for (int j = i; j > 0 && v[j - 1] > v[j]; --j)
            std::swap(v[j - 1], v[j]);
    return n % 2 ? v[n / 2] : static_cast<uint8_t>((v[n / 2 - 1] + v[n / 2]) / 2);
}

inline uint8_t Med3(uint8_t a, uint8_t b, uint8_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

} // namespace

int CMorphologyFilter::Run(CPackedPoint corner0, CPackedPoint corner1, int kx, int ky, CAlarm* cancel,
                           bool maximum) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    kx = std::max(kx, 0);
    ky = std::max(ky, 0);
    if (kx == 0 && ky == 0)
        return m_target->CopyRect(m_source, CPackedPoint(r.x0, r.y0), CPackedPoint(r.x1, r.y1), 4)
                   ? 0
                   : FILTER_ERR_PLANE;
    const int w = r.Width(), h = r.Height();
    // A window wider than the rectangle (w < 2 kx + 1, written so a size from a record cannot
    // overflow) is cut to it.
    if (kx > (w - 1) / 2)
        kx = w / 2;
    if (ky > (h - 1) / 2)
        ky = h / 2;
    const bool square3 = kx == 1 && ky == 1;
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        if (kx == 0 && ky == 0) {
            for (int y = r.y0; y <= r.y1; ++y)
                std::copy(src[y] + r.x0, src[y] + r.x1 + 1, dst[y] + r.x0);
            return 0;
        }
        if (square3)
            return maximum ? Morph3x3<true>(src, dst, r, cancel, Expired)
                           : Morph3x3<false>(src, dst, r, cancel, Expired);
        return maximum ? Separable<true>(src, dst, r, kx, ky, cancel, Expired)
                       : Separable<false>(src, dst, r, kx, ky, cancel, Expired);
    });
}

int CMedianFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    const int w = r.Width();
    std::vector<uint8_t> lo(w), mid(w), hi(w);
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        // Interior: sort each column of three once per row, then combine three columns.
        uint8_t* __restrict l = lo.data();
        uint8_t* __restrict m = mid.data();
        uint8_t* __restrict h = hi.data();
        for (int y = r.y0 + 1; y <= r.y1 - 1; ++y) {
            const uint8_t* __restrict a = src[y - 1] + r.x0;
            const uint8_t* __restrict b = src[y] + r.x0;
            const uint8_t* __restrict c = src[y + 1] + r.x0;
            for (int x = 0; x < w; ++x) {
                const uint8_t p = std::min(a[x], b[x]), q = std::max(a[x], b[x]);
                l[x] = std::min(p, c[x]);
                const uint8_t t = std::max(p, c[x]);
                m[x] = std::min(q, t);
                h[x] = std::max(q, t);
            }
            uint8_t* __restrict d = dst[y] + r.x0;
            for (int x = 1; x < w - 1; ++x) {
                const uint8_t maxOfMins = std::max(std::max(l[x - 1], l[x]), l[x + 1]);
                const uint8_t minOfMaxes = std::min(std::min(h[x - 1], h[x]), h[x + 1]);
                d[x] = Med3(maxOfMins, Med3(m[x - 1], m[x], m[x + 1]), minOfMaxes);
            }
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        // The frame: the window cut to the rectangle (also every pixel of a rectangle under 3 x 3).
        auto edge = [&](int x, int y) {
            uint8_t v[9];
            int n = 0;
            for (int yy = std::max<int>(y - 1, r.y0); yy <= std::min<int>(y + 1, r.y1); ++yy)
                for (int xx = std::max<int>(x - 1, r.x0); xx <= std::min<int>(x + 1, r.x1); ++xx)
                    v[n++] = src[yy][xx];
            dst[y][x] = MedianOf(v, n);
        };
        for (int x = r.x0; x <= r.x1; ++x)
            edge(x, r.y0);
        if (Expired(cancel))
            return int(FILTER_ERR_CANCELLED);
        if (r.y1 != r.y0)
            for (int x = r.x0; x <= r.x1; ++x)
                edge(x, r.y1);
        for (int y = r.y0 + 1; y <= r.y1 - 1; ++y)
            edge(r.x0, y);
        if (Expired(cancel))
            return int(FILTER_ERR_CANCELLED);
        if (r.x1 != r.x0)
            for (int y = r.y0 + 1; y <= r.y1 - 1; ++y)
                edge(r.x1, y);
        return 0;
    });
}

CConvolveFilter::CConvolveFilter() {
    m_kernel.SetSize(3, true);
    for (int i = 0; i < 3; ++i) {
        m_kernel[i].SetSize(3, true);
        for (int j = 0; j < 3; ++j)
            m_kernel[i][j] = 1;
    }
}

bool CConvolveFilter::SetKernel(const Kernel& kernel, int divisor, int negativeMode) {
    m_kernel = kernel;
    m_divisor = divisor == 0 ? 1 : divisor;
    m_negativeMode = negativeMode;
    return true;
}

int CConvolveFilter::Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    return Convolve(r, nullptr, cancel);
}

int CConvolveFilter::ApplyInRegion(const CRunRegion& region, CAlarm* cancel) {
    CIntRect r;
    if (!PrepareRegion(region, r))
        return FILTER_ERR_PREPARE;
    return Convolve(r, &region, cancel);
}

namespace {

// One row of a 3 x 3 convolution (the three-row path of a whole rectangle): the coefficients in
// registers and no branch in the pixel loop, compiled apart with vectorisation on. Results are cut
// to 0..255, negatives to 0 or taken as magnitudes; a divisor that is no power of two divides.
VECTORISED_ROW void ConvolveRow3(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* d, int x0,
                                 int x1, const int* k, int shift, int divisor, bool clip) {
    const int k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7],
              k8 = k[8];
    const auto sum = [&](int x) {
        return k0 * a[x - 1] + k1 * a[x] + k2 * a[x + 1] + k3 * b[x - 1] + k4 * b[x] + k5 * b[x + 1] +
               k6 * c[x - 1] + k7 * c[x] + k8 * c[x + 1];
    };
    if (shift >= 0 && clip) {
        for (int x = x0; x <= x1; ++x)
            d[x] = static_cast<uint8_t>(std::min(std::max(sum(x) >> shift, 0), 255));
    } else if (shift >= 0) {
        for (int x = x0; x <= x1; ++x)
            d[x] = static_cast<uint8_t>(std::min(std::abs(sum(x) >> shift), 255));
    } else {
        for (int x = x0; x <= x1; ++x) {
            const int v = sum(x) / divisor;
            d[x] = static_cast<uint8_t>(std::min(clip ? std::max(v, 0) : std::abs(v), 255));
        }
    }
}

// The 3 x 3 row again in 16-bit lanes (twice the lanes of the row above), for kernels whose sums
// always lie within +-32767: the partial sums may wrap, but the arithmetic is modulo 2^16 and the
// final sum fits, so it is the same integer.
VECTORISED_ROW void ConvolveRow3Narrow(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* d,
                                       int x0, int x1, const int* k, int shift, bool clip) {
    const int k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7],
              k8 = k[8];
    const auto sum = [&](int x) {
        return static_cast<int16_t>(k0 * a[x - 1] + k1 * a[x] + k2 * a[x + 1] + k3 * b[x - 1] + k4 * b[x] +
                                    k5 * b[x + 1] + k6 * c[x - 1] + k7 * c[x] + k8 * c[x + 1]);
    };
    if (clip) {
        for (int x = x0; x <= x1; ++x) {
            const int16_t v = static_cast<int16_t>(sum(x) >> shift);
            d[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    } else {
        for (int x = x0; x <= x1; ++x) {
            const int16_t v = static_cast<int16_t>(sum(x) >> shift);
            const int16_t m = static_cast<int16_t>(v < 0 ? -v : v);
            d[x] = static_cast<uint8_t>(m > 255 ? 255 : m);
        }
    }
}

// A 3 x 3 product kernel in 16-bit lanes, as the row above allows: the column factor down three
// rows into v (n + 2 values), then the row factor across v, shifted and cut to pixels. The same
// integer sums in another order, again modulo 2^16.
VECTORISED_ROW void ColumnTaps3Narrow(const uint8_t* __restrict a, const uint8_t* __restrict b,
                                      const uint8_t* __restrict c, int16_t* __restrict v, int n, int c0,
                                      int c1, int c2) {
    for (int x = 0; x < n; ++x)
        v[x] = static_cast<int16_t>(c0 * a[x] + c1 * b[x] + c2 * c[x]);
}

VECTORISED_ROW void RowTaps3NarrowShift(const int16_t* __restrict v, uint8_t* __restrict d, int n, int r0,
                                        int r1, int r2, int shift, bool clip) {
    const auto sum = [&](int x) { return static_cast<int16_t>(r0 * v[x] + r1 * v[x + 1] + r2 * v[x + 2]); };
    if (clip) {
        for (int x = 0; x < n; ++x) {
            const int16_t s = static_cast<int16_t>(sum(x) >> shift);
            d[x] = static_cast<uint8_t>(s < 0 ? 0 : s > 255 ? 255 : s);
        }
    } else {
        for (int x = 0; x < n; ++x) {
            const int16_t s = static_cast<int16_t>(sum(x) >> shift);
            const int16_t m = static_cast<int16_t>(s < 0 ? -s : s);
            d[x] = static_cast<uint8_t>(m > 255 ? 255 : m);
        }
    }
}

} // namespace

namespace {

// acc[x] += k * s[x]: one kernel coefficient over a row.
VECTORISED_ROW void AddScaledBytes(int32_t* __restrict acc, const uint8_t* __restrict s, int n, int32_t k) {
    for (int x = 0; x < n; ++x)
        acc[x] += k * s[x];
}

VECTORISED_ROW void AddScaledInts(int32_t* __restrict acc, const int32_t* __restrict s, int n, int32_t k) {
    for (int x = 0; x < n; ++x)
        acc[x] += k * s[x];
}

// All taps of a short row or column kernel in one pass (the tap count fixed, so the compiler
// unrolls it and vectorises across x): out[x] = sum of c[j] * s[x + j], and the same down h rows.
#define ROW_TAPS(W)                                                                                          \
    VECTORISED_ROW void RowTaps##W(const uint8_t* __restrict s, int32_t* __restrict out, int n,              \
                                   const int* k) {                                                           \
        int32_t c[W];                                                                                        \
        for (int j = 0; j < W; ++j)                                                                          \
            c[j] = k[j];                                                                                     \
        for (int x = 0; x < n; ++x) {                                                                        \
            int32_t t = 0;                                                                                   \
            for (int j = 0; j < W; ++j)                                                                      \
                t += c[j] * s[x + j];                                                                        \
            out[x] = t;                                                                                      \
        }                                                                                                    \
    }                                                                                                        \
    VECTORISED_ROW void ColumnTaps##W(const int32_t* const* rows, int32_t* __restrict out, int n,            \
                                      const int* k) {                                                        \
        int32_t c[W];                                                                                        \
        const int32_t* r[W];                                                                                 \
        for (int j = 0; j < W; ++j) {                                                                        \
            c[j] = k[j];                                                                                     \
            r[j] = rows[j];                                                                                  \
        }                                                                                                    \
        for (int x = 0; x < n; ++x) {                                                                        \
            int32_t t = 0;                                                                                   \
            for (int j = 0; j < W; ++j)                                                                      \
                t += c[j] * r[j][x];                                                                         \
            out[x] = t;                                                                                      \
        }                                                                                                    \
    }
// The same with 16-bit row sums, for row kernels whose sums always fit (twice the lanes).
#define ROW_TAPS_16(W)                                                                                       \
    VECTORISED_ROW void RowTaps16_##W(const uint8_t* __restrict s, int16_t* __restrict out, int n,           \
                                      const int* k) {                                                        \
        int16_t c[W];                                                                                        \
        for (int j = 0; j < W; ++j)                                                                          \
            c[j] = static_cast<int16_t>(k[j]);                                                               \
        for (int x = 0; x < n; ++x) {                                                                        \
            int16_t t = 0;                                                                                   \
            for (int j = 0; j < W; ++j)                                                                      \
                t = static_cast<int16_t>(t + c[j] * s[x + j]);                                               \
            out[x] = t;                                                                                      \
        }                                                                                                    \
    }                                                                                                        \
    VECTORISED_ROW void ColumnTaps16_##W(const int16_t* const* rows, int32_t* __restrict out, int n,         \
                                         const int* k) {                                                     \
        int32_t c[W];                                                                                        \
        const int16_t* r[W];                                                                                 \
        for (int j = 0; j < W; ++j) {                                                                        \
            c[j] = k[j];                                                                                     \
            r[j] = rows[j];                                                                                  \
        }                                                                                                    \
        for (int x = 0; x < n; ++x) {                                                                        \
            int32_t t = 0;                                                                                   \
            for (int j = 0; j < W; ++j)                                                                      \
                t += c[j] * r[j][x];                                                                         \
            out[x] = t;                                                                                      \
        }                                                                                                    \
    }
ROW_TAPS(3)
ROW_TAPS(5)
ROW_TAPS(7)
ROW_TAPS_16(3)
ROW_TAPS_16(5)
ROW_TAPS_16(7)
#undef ROW_TAPS
#undef ROW_TAPS_16

using RowTaps16Function = void (*)(const uint8_t*, int16_t*, int, const int*);
using ColumnTaps16Function = void (*)(const int16_t* const*, int32_t*, int, const int*);

RowTaps16Function RowTaps16For(int w) {
    return w == 3 ? RowTaps16_3 : w == 5 ? RowTaps16_5 : w == 7 ? RowTaps16_7 : nullptr;
}
ColumnTaps16Function ColumnTaps16For(int h) {
    return h == 3 ? ColumnTaps16_3 : h == 5 ? ColumnTaps16_5 : h == 7 ? ColumnTaps16_7 : nullptr;
}

using RowTapsFunction = void (*)(const uint8_t*, int32_t*, int, const int*);
using ColumnTapsFunction = void (*)(const int32_t* const*, int32_t*, int, const int*);

RowTapsFunction RowTapsFor(int w) {
    return w == 3 ? RowTaps3 : w == 5 ? RowTaps5 : w == 7 ? RowTaps7 : nullptr;
}
ColumnTapsFunction ColumnTapsFor(int h) {
    return h == 3 ? ColumnTaps3 : h == 5 ? ColumnTaps5 : h == 7 ? ColumnTaps7 : nullptr;
}

// Sums to pixels: shifted (rounding towards minus infinity) when shift >= 0, else divided
// (truncating); negatives to 0 (clip) or their magnitude; then cut to 255. A positive divisor
// below 2^16 divides by multiplying with its reciprocal: in single precision when every sum is
// below 2^20 in magnitude (small), else in double, where the quotient may be off by one and the
// remainder (taken modulo 2^32, it is small) puts it right.
VECTORISED_ROW void SumsToPixels(const int32_t* __restrict acc, uint8_t* __restrict d, int n, int shift,
                                 int divisor, bool clip, bool small) {
    const auto put = [&](int x, int32_t q) {
        const int v = q < 0 ? (clip ? 0 : -q) : q;
        d[x] = static_cast<uint8_t>(v > 255 ? 255 : v);
    };
    const auto corrected = [divisor](int32_t sum, int32_t q) {
        const int32_t rest =
            static_cast<int32_t>(static_cast<uint32_t>(sum) - static_cast<uint32_t>(q) * uint32_t(divisor));
        if (sum >= 0)
            q += (rest >= divisor ? 1 : 0) - (rest < 0 ? 1 : 0);
        else
            q += (rest > 0 ? 1 : 0) - (rest <= -divisor ? 1 : 0);
        return q;
    };
    if (shift >= 0) {
        for (int x = 0; x < n; ++x)
            put(x, acc[x] >> shift);
    } else if (divisor > 0 && divisor < 65536 && small) {
        // |sum| < 2^20: (sum ± 1/2) / divisor lies at least 1/(2 divisor) from every integer and
        // the single-precision product is within 1/(8 divisor) of it, so its truncation is the
        // truncated quotient without a correction.
        const float inverse = 1.0f / static_cast<float>(divisor);
        for (int x = 0; x < n; ++x) {
            const float half = acc[x] < 0 ? -0.5f : 0.5f;
            put(x, static_cast<int32_t>((static_cast<float>(acc[x]) + half) * inverse));
        }
    } else if (divisor > 0 && divisor < 65536) {
        const double inverse = 1.0 / divisor;
        for (int x = 0; x < n; ++x)
            put(x, corrected(acc[x], static_cast<int32_t>(static_cast<double>(acc[x]) * inverse)));
    } else {
        for (int x = 0; x < n; ++x)
            put(x, acc[x] / divisor);
    }
}

// A non-negative product kernel whose sums never pass 65535 runs in 16-bit lanes: the column
// factor first (a running sum down the columns for a box), then the row factor across those
// column sums, the same integers added in another order. The divisor is a multiply-high with a
// fix-up step, exact for every 16-bit sum and divisor (checked over all of them).
struct Divide16 {
    uint16_t multiplier = 1;
    int shift1 = 0, shift2 = 0;
    explicit Divide16(int divisor) {
        int l = 0;
        while ((1 << l) < divisor)
            ++l;
        multiplier = static_cast<uint16_t>(
            (uint64_t{1} << 16) * ((uint64_t{1} << l) - uint64_t(divisor)) / uint64_t(divisor) + 1);
        shift1 = std::min(l, 1);
        shift2 = std::max(l - 1, 0);
    }
};

VECTORISED_ROW void StartColumnSums16(uint16_t* __restrict v, const uint8_t* __restrict s, int n) {
    for (int x = 0; x < n; ++x)
        v[x] = s[x];
}

VECTORISED_ROW void AddColumnSums16(uint16_t* __restrict v, const uint8_t* __restrict s, int n) {
    for (int x = 0; x < n; ++x)
        v[x] = static_cast<uint16_t>(v[x] + s[x]);
}

// The window moves one row down: the row that enters is added, the one that leaves taken away.
VECTORISED_ROW void SlideColumnSums16(uint16_t* __restrict v, const uint8_t* __restrict in,
                                      const uint8_t* __restrict out, int n) {
    for (int x = 0; x < n; ++x)
        v[x] = static_cast<uint16_t>(v[x] + in[x] - out[x]);
}

VECTORISED_ROW void WeightedColumnSums16(const uint8_t* const* rows, uint16_t* __restrict v, int n, int h,
                                         const int* k) {
    for (int x = 0; x < n; ++x)
        v[x] = 0;
    for (int i = 0; i < h; ++i) {
        const uint8_t* __restrict s = rows[i];
        const uint16_t c = static_cast<uint16_t>(k[i]);
        if (c != 0)
            for (int x = 0; x < n; ++x)
                v[x] = static_cast<uint16_t>(v[x] + c * s[x]);
    }
}

// The row factor across the column sums, divided and cut to 255, in one pass.
#define ROW_TAPS_DIVIDE_16(W)                                                                                \
    VECTORISED_ROW void RowTapsDivide16_##W(const uint16_t* __restrict v, uint8_t* __restrict d, int n,      \
                                            const int* k, uint16_t m, int s1, int s2) {                      \
        uint16_t c[W];                                                                                       \
        for (int j = 0; j < W; ++j)                                                                          \
            c[j] = static_cast<uint16_t>(k[j]);                                                              \
        for (int x = 0; x < n; ++x) {                                                                        \
            uint16_t t = 0;                                                                                  \
            for (int j = 0; j < W; ++j)                                                                      \
                t = static_cast<uint16_t>(t + c[j] * v[x + j]);                                              \
            const uint16_t high = static_cast<uint16_t>((uint32_t{t} * m) >> 16);                            \
            const uint16_t q =                                                                               \
                static_cast<uint16_t>((high + (static_cast<uint16_t>(t - high) >> s1)) >> s2);               \
            d[x] = static_cast<uint8_t>(q > 255 ? 255 : q);                                                  \
        }                                                                                                    \
    }
ROW_TAPS_DIVIDE_16(1)
ROW_TAPS_DIVIDE_16(2)
ROW_TAPS_DIVIDE_16(3)
ROW_TAPS_DIVIDE_16(4)
ROW_TAPS_DIVIDE_16(5)
ROW_TAPS_DIVIDE_16(6)
ROW_TAPS_DIVIDE_16(7)
#undef ROW_TAPS_DIVIDE_16

using RowTapsDivide16Function = void (*)(const uint16_t*, uint8_t*, int, const int*, uint16_t, int, int);

RowTapsDivide16Function RowTapsDivide16For(int w) {
    static const RowTapsDivide16Function byWidth[] = {nullptr,           RowTapsDivide16_1, RowTapsDivide16_2,
                                                      RowTapsDivide16_3, RowTapsDivide16_4, RowTapsDivide16_5,
                                                      RowTapsDivide16_6, RowTapsDivide16_7};
    return w >= 1 && w <= 7 ? byWidth[w] : nullptr;
}

// A kernel that is the product of a column and a row of integers (k[i][j] = column[i] * row[j]),
// as box and binomial smoothing kernels are: the sum is then the column's weighting of row sums,
// the same integers added in another order.
bool FactorKernel(const std::vector<int>& k, int w, int h, std::vector<int>& column, std::vector<int>& row) {
    int pivot = -1;
    for (size_t i = 0; i < k.size() && pivot < 0; ++i)
        if (k[i] != 0)
            pivot = static_cast<int>(i);
    if (pivot < 0)
        return false;
    const int pi = pivot / w, pj = pivot % w;
    // The row through the first non-zero coefficient, reduced by its common divisor.
    int g = 0;
    for (int j = 0; j < w; ++j)
        g = std::gcd(g, k[size_t(pi) * w + j]);
    row.assign(size_t(w), 0);
    for (int j = 0; j < w; ++j)
        row[j] = k[size_t(pi) * w + j] / g;
    column.assign(size_t(h), 0);
    for (int i = 0; i < h; ++i) {
        const int c = k[size_t(i) * w + pj];
        if (c % row[pj] != 0)
            return false;
        column[i] = c / row[pj];
        for (int j = 0; j < w; ++j)
            if (k[size_t(i) * w + j] != column[i] * row[j])
                return false;
    }
    return true;
}

} // namespace

int CConvolveFilter::Convolve(const CIntRect& r, const CRunRegion* region, CAlarm* cancel) {
    const int h = m_kernel.GetSize();
    const int w = h ? m_kernel[0].GetSize() : 0;
    for (int i = 0; i < h; ++i)
        if (m_kernel[i].GetSize() < w)
            return FILTER_ERR_PREPARE;
    const CIntRect area(r.x0 + w / 2, r.y0 + h / 2, r.x1 - w / 2, r.y1 - h / 2);
    // A power-of-two divisor of a 3 x 3 kernel shifts (rounding towards minus infinity).
    int shift = -1;
    if (w == 3 && h == 3 && m_divisor > 0 && (m_divisor & (m_divisor - 1)) == 0)
        for (shift = 0; (1 << shift) != m_divisor; ++shift) {
        }
    std::vector<int> k(static_cast<size_t>(w) * h);
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            k[size_t(i) * w + j] = m_kernel[i][j];
    const bool clip = m_negativeMode != 0;
    const int divisor = m_divisor;
    int64_t largest = 0;
    for (int c : k)
        largest += int64_t{std::abs(c)} * 255;
    const bool small = largest < (int64_t{1} << 20);
    // Row pointers and fixed inner loops: each coefficient adds one source row into a row of
    // integer sums, which then become pixels.
    std::vector<int32_t> sums(static_cast<size_t>(std::max(r.Width(), 1)));
    auto RowOfSums = [&](uint8_t* const* src, uint8_t* d, int y, int x0, int n) {
        std::fill(sums.begin(), sums.begin() + n, 0);
        for (int i = 0; i < h; ++i) {
            const uint8_t* s = src[y + i - h / 2] + x0 - w / 2;
            for (int j = 0; j < w; ++j)
                if (const int c = k[size_t(i) * w + j]; c != 0)
                    AddScaledBytes(sums.data(), s + j, n, c);
        }
        SumsToPixels(sums.data(), d + x0, n, shift, divisor, clip, small);
    };
    auto ConvolveRows = [&](uint8_t* const* src, uint8_t* const* dst) {
        for (int y = area.y0; y <= area.y1; ++y) {
            RowOfSums(src, dst[y], y, area.x0, area.Width());
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    };
    // A product kernel: the row sums of the h source rows a target row needs are kept in a ring,
    // each computed once.
    std::vector<int> column, rowFactor;
    const bool separable = !region && FactorKernel(k, w, h, column, rowFactor);
    std::vector<int32_t> ring;
    std::vector<int16_t> ring16;
    // Row sums in 16 bits when no partial sum of the row kernel can leave them.
    auto ConvolveSeparable16 = [&](uint8_t* const* src, uint8_t* const* dst) {
        const int n = area.Width();
        const int top = area.y0 - h / 2;
        const RowTaps16Function rowTaps = RowTaps16For(w);
        const ColumnTaps16Function columnTaps = ColumnTaps16For(h);
        ring16.assign(size_t(h) * n, 0);
        std::vector<const int16_t*> window(size_t(h), nullptr);
        const auto slot = [&](int sy) { return ring16.data() + size_t((sy - top) % h) * n; };
        for (int sy = top; sy < top + h - 1; ++sy)
            rowTaps(src[sy] + area.x0 - w / 2, slot(sy), n, rowFactor.data());
        for (int y = area.y0; y <= area.y1; ++y) {
            const int newest = y - h / 2 + h - 1;
            rowTaps(src[newest] + area.x0 - w / 2, slot(newest), n, rowFactor.data());
            for (int i = 0; i < h; ++i)
                window[i] = slot(y + i - h / 2);
            columnTaps(window.data(), sums.data(), n, column.data());
            SumsToPixels(sums.data(), dst[y] + area.x0, n, shift, divisor, clip, small);
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    };
    int rowWeight = 0;
    for (int c : rowFactor)
        rowWeight += std::abs(c);
    const bool narrowRows = separable && rowWeight * 255 <= 32767 && RowTaps16For(w) && ColumnTaps16For(h);
    auto ConvolveSeparable = [&](uint8_t* const* src, uint8_t* const* dst) {
        if (narrowRows)
            return ConvolveSeparable16(src, dst);
        const int n = area.Width();
        const int top = area.y0 - h / 2;
        if (ring.size() < size_t(h) * n)
            ring.assign(size_t(h) * n, 0);
        const auto slot = [&](int sy) { return ring.data() + size_t((sy - top) % h) * n; };
        const RowTapsFunction rowTaps = RowTapsFor(w);
        const ColumnTapsFunction columnTaps = ColumnTapsFor(h);
        std::vector<const int32_t*> window(size_t(h), nullptr);
        const auto rowSums = [&](int sy) {
            int32_t* out = slot(sy);
            const uint8_t* s = src[sy] + area.x0 - w / 2;
            if (rowTaps) {
                rowTaps(s, out, n, rowFactor.data());
                return;
            }
            std::fill(out, out + n, 0);
            for (int j = 0; j < w; ++j)
                if (rowFactor[j] != 0)
                    AddScaledBytes(out, s + j, n, rowFactor[j]);
        };
        for (int sy = top; sy < top + h - 1; ++sy)
            rowSums(sy);
        for (int y = area.y0; y <= area.y1; ++y) {
            // The window of target row y is rows y - h / 2 ... y - h / 2 + h - 1; its last one
            // takes the slot of the one the window has just left.
            rowSums(y - h / 2 + h - 1);
            if (columnTaps) {
                for (int i = 0; i < h; ++i)
                    window[i] = slot(y + i - h / 2);
                columnTaps(window.data(), sums.data(), n, column.data());
            } else {
                std::fill(sums.begin(), sums.begin() + n, 0);
                for (int i = 0; i < h; ++i)
                    if (column[i] != 0)
                        AddScaledInts(sums.data(), slot(y + i - h / 2), n, column[i]);
            }
            SumsToPixels(sums.data(), dst[y] + area.x0, n, shift, divisor, clip, small);
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    };
    bool unsigned16 = separable && shift < 0 && divisor >= 1 && divisor <= 65535 && RowTapsDivide16For(w);
    int64_t weight = 0, columnWeight = 0;
    bool box = true;
    for (int c : rowFactor)
        unsigned16 = unsigned16 && c >= 0;
    for (int c : column) {
        unsigned16 = unsigned16 && c >= 0;
        columnWeight += c;
        box = box && c == 1;
    }
    for (int c : rowFactor)
        weight += int64_t{c} * columnWeight * 255;
    unsigned16 = unsigned16 && weight <= 65535;
    std::vector<uint16_t> columnSums;
    auto ConvolveUnsigned16 = [&](uint8_t* const* src, uint8_t* const* dst) {
        const int n = area.Width(), span = n + w - 1, left = area.x0 - w / 2;
        const Divide16 by(divisor);
        const RowTapsDivide16Function rowTaps = RowTapsDivide16For(w);
        columnSums.assign(size_t(span) + 16, 0);
        uint16_t* v = columnSums.data();
        std::vector<const uint8_t*> window(size_t(h), nullptr);
        for (int y = area.y0; y <= area.y1; ++y) {
            const int top = y - h / 2;
            if (box && y > area.y0) {
                SlideColumnSums16(v, src[top + h - 1] + left, src[top - 1] + left, span);
            } else if (box) {
                StartColumnSums16(v, src[top] + left, span);
                for (int i = 1; i < h; ++i)
                    AddColumnSums16(v, src[top + i] + left, span);
            } else {
                for (int i = 0; i < h; ++i)
                    window[i] = src[top + i] + left;
                WeightedColumnSums16(window.data(), v, span, h, column.data());
            }
            rowTaps(v, dst[y] + area.x0, n, rowFactor.data(), by.multiplier, by.shift1, by.shift2);
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    };
    // The 3 x 3 row keeps the shifting divisors; every other kernel and divisor goes by rows of sums.
    const bool threeRows = w == 3 && h == 3 && !region && shift >= 0;
    // Sums within +-32767 (both signs bounded apart) run in 16-bit lanes; a product kernel, as the
    // binomial (Gaussian) and box kernels are, then as a column pass and a row pass.
    int64_t positive = 0, negative = 0;
    for (int c : k)
        (c > 0 ? positive : negative) += int64_t{std::abs(c)} * 255;
    const bool narrow3 = threeRows && positive <= 32767 && negative <= 32767;
    const bool separable3 = narrow3 && separable && column.size() == 3 && rowFactor.size() == 3;
    std::vector<int16_t> columnSums3(separable3 ? size_t(std::max(area.Width(), 0)) + 2 : 0);
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        if (!region)
            for (int y = r.y0; y <= r.y1; ++y) {
                if (y < area.y0 || y > area.y1) {
                    std::fill(dst[y] + r.x0, dst[y] + r.x1 + 1, uint8_t{0});
                    continue;
                }
                for (int x = r.x0; x < std::min<int>(area.x0, r.x1 + 1); ++x)
                    dst[y][x] = 0;
                for (int x = std::max<int>(area.x1 + 1, r.x0); x <= r.x1; ++x)
                    dst[y][x] = 0;
            }
        if (!threeRows && !region)
            return area.x1 < area.x0 || area.y1 < area.y0 ? 0
                   : unsigned16                           ? ConvolveUnsigned16(src, dst)
                   : separable                            ? ConvolveSeparable(src, dst)
                                                          : ConvolveRows(src, dst);
        for (int y = area.y0; y <= area.y1; ++y) {
            uint8_t* d = dst[y];
            if (separable3) {
                const int n = area.Width();
                if (n <= 0)
                    continue;
                ColumnTaps3Narrow(src[y - 1] + area.x0 - 1, src[y] + area.x0 - 1, src[y + 1] + area.x0 - 1,
                                  columnSums3.data(), n + 2, column[0], column[1], column[2]);
                RowTaps3NarrowShift(columnSums3.data(), d + area.x0, n, rowFactor[0], rowFactor[1],
                                    rowFactor[2], shift, clip);
            } else if (narrow3) {
                ConvolveRow3Narrow(src[y - 1], src[y], src[y + 1], d, area.x0, area.x1, k.data(), shift,
                                   clip);
            } else if (threeRows) {
                ConvolveRow3(src[y - 1], src[y], src[y + 1], d, area.x0, area.x1, k.data(), shift, m_divisor,
                             m_negativeMode != 0);
            } else {
                const int i = y - region->bounds.y0;
                if (i < 0 || i >= region->RowCount())
                    continue;
                const CRunRow& row = region->rows[i];
                for (int n = 0; n < row.count; ++n) {
                    const int x0 = std::max<int>(row.runs[n].x0, area.x0),
                              x1 = std::min<int>(row.runs[n].x1, area.x1);
                    if (x1 >= x0)
                        RowOfSums(src, d, y, x0, x1 - x0 + 1);
                }
            }
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    });
}
