#include "vision/filters/neighbourhood_filters.h"

#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

// GCC compiles these rows apart with its vectoriser on (its -O2 leaves them scalar); clang
// vectorises them at its usual level.
#if defined(__GNUC__) && !defined(__clang__)
#define VECTORISED_ROW __attribute__((noinline, optimize("O3")))
#else
#define VECTORISED_ROW __attribute__((noinline))
#endif

template <bool Max> inline uint8_t Pick(uint8_t a, uint8_t b) {
    return Max ? (a > b ? a : b) : (a < b ? a : b);
}

// One pass of the separable form: each pixel takes the extreme of itself and its two neighbours
// along the pass (neighbours outside [0, n) left out), rows along x or columns along y.
template <bool Max>
void PassX(uint8_t* const* src, uint8_t* const* dst, const CIntRect& r, std::vector<uint8_t>& line) {
    const int w = r.Width();
    for (int y = r.y0; y <= r.y1; ++y) {
        const uint8_t* s = src[y] + r.x0;
        line.assign(s, s + w);
        uint8_t* d = dst[y] + r.x0;
        if (w == 1) {
            d[0] = line[0];
            continue;
        }
        d[0] = Pick<Max>(line[0], line[1]);
        for (int x = 1; x < w - 1; ++x)
            d[x] = Pick<Max>(Pick<Max>(line[x - 1], line[x]), line[x + 1]);
        d[w - 1] = Pick<Max>(line[w - 2], line[w - 1]);
    }
}

template <bool Max>
void PassY(uint8_t* const* src, uint8_t* const* dst, const CIntRect& r, std::vector<uint8_t>& a,
           std::vector<uint8_t>& b) {
    const int w = r.Width();
    // Rows are read before they are overwritten (source and destination may be one image).
    a.assign(src[r.y0] + r.x0, src[r.y0] + r.x0 + w);
    for (int y = r.y0; y <= r.y1; ++y) {
        const uint8_t* below = y < r.y1 ? src[y + 1] + r.x0 : nullptr;
        b.assign(src[y] + r.x0, src[y] + r.x0 + w);
        uint8_t* d = dst[y] + r.x0;
        const uint8_t* above = y > r.y0 ? a.data() : nullptr;
        for (int x = 0; x < w; ++x) {
            uint8_t v = b[x];
            if (above)
                v = Pick<Max>(v, above[x]);
            if (below)
                v = Pick<Max>(v, below[x]);
            d[x] = v;
        }
        a.swap(b);
    }
}

// The 3 x 3 form: column extremes of three rows, then three neighbouring columns.
template <bool Max>
int Morph3x3(uint8_t* const* src, uint8_t* const* dst, const CIntRect& r, CAlarm* cancel, bool (*expired)(CAlarm*)) {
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

template <bool Max>
int Separable(uint8_t* const* src, uint8_t* const* dst, uint8_t* const* tmp, const CIntRect& r, int kx, int ky,
              CAlarm* cancel, bool (*expired)(CAlarm*)) {
    std::vector<uint8_t> a, b;
    const int passes = kx + ky;
    // The first pass writes the target when the count is odd, so the last one ends there.
    uint8_t* const* out = passes % 2 ? dst : tmp;
    uint8_t* const* in = src;
    for (int p = 0; p < passes; ++p) {
        if (expired(cancel))
            return FILTER_ERR_CANCELLED;
        if (p < ky)
            PassY<Max>(in, out, r, a, b);
        else
            PassX<Max>(in, out, r, a);
        in = out;
        out = out == dst ? tmp : dst;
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

int CMorphologyFilter::Run(CPackedPoint corner0, CPackedPoint corner1, int kx, int ky, CAlarm* cancel, bool maximum) {
    CIntRect r = RectOf(corner0, corner1);
    if (!Prepare(r))
        return FILTER_ERR_PREPARE;
    kx = std::max(kx, 0);
    ky = std::max(ky, 0);
    if (kx == 0 && ky == 0)
        return m_target->CopyRect(m_source, CPackedPoint(r.x0, r.y0), CPackedPoint(r.x1, r.y1), 4) ? 0 : FILTER_ERR_PLANE;
    const int w = r.Width(), h = r.Height();
    if (w < 2 * kx + 1)
        kx = w / 2;
    if (h < 2 * ky + 1)
        ky = h / 2;
    const bool square3 = kx == 1 && ky == 1;
    CImageBuffer temporary;
    if (!square3 && !temporary.SetWindow(CPackedPoint(r.x0, r.y0), CPackedPoint(r.x1, r.y1), 1))
        return FILTER_ERR_PREPARE;
    return ForEachPlane([&](uint8_t** src, uint8_t** dst, int, int) {
        if (kx == 0 && ky == 0) {
            for (int y = r.y0; y <= r.y1; ++y)
                std::copy(src[y] + r.x0, src[y] + r.x1 + 1, dst[y] + r.x0);
            return 0;
        }
        if (square3)
            return maximum ? Morph3x3<true>(src, dst, r, cancel, Expired) : Morph3x3<false>(src, dst, r, cancel, Expired);
        uint8_t** tmp = temporary.GetRows();
        return maximum ? Separable<true>(src, dst, tmp, r, kx, ky, cancel, Expired)
                       : Separable<false>(src, dst, tmp, r, kx, ky, cancel, Expired);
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
VECTORISED_ROW void ConvolveRow3(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint8_t* d, int x0, int x1,
                                 const int* k, int shift, int divisor, bool clip) {
    const int k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6], k7 = k[7], k8 = k[8];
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
    auto pixel = [&](uint8_t* const* src, int x, int y) {
        int sum = 0;
        for (int i = 0; i < h; ++i) {
            const uint8_t* s = src[y + i - h / 2] + x - w / 2;
            const int* kr = &k[size_t(i) * w];
            for (int j = 0; j < w; ++j)
                sum += kr[j] * s[j];
        }
        int v = shift >= 0 ? (sum >> shift) : sum / m_divisor;
        if (v < 0)
            v = m_negativeMode ? 0 : -v;
        return static_cast<uint8_t>(v > 255 ? 255 : v);
    };
    const bool threeRows = w == 3 && h == 3 && !region;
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
        for (int y = area.y0; y <= area.y1; ++y) {
            uint8_t* d = dst[y];
            if (threeRows) {
                ConvolveRow3(src[y - 1], src[y], src[y + 1], d, area.x0, area.x1, k.data(), shift, m_divisor,
                             m_negativeMode != 0);
            } else if (!region) {
                for (int x = area.x0; x <= area.x1; ++x)
                    d[x] = pixel(src, x, y);
            } else {
                const int i = y - region->bounds.y0;
                if (i < 0 || i >= region->RowCount())
                    continue;
                const CRunRow& row = region->rows[i];
                for (int n = 0; n < row.count; ++n) {
                    const int x0 = std::max<int>(row.runs[n].x0, area.x0), x1 = std::min<int>(row.runs[n].x1, area.x1);
                    for (int x = x0; x <= x1; ++x)
                        d[x] = pixel(src, x, y);
                }
            }
            if (Expired(cancel))
                return int(FILTER_ERR_CANCELLED);
        }
        return 0;
    });
}
