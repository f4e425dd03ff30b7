/*
 * Counts pixels by their joint red, green and blue value and finds the most frequent colour. Both
 * accumulations clear the bins, map each visited pixel to a bin with BinOf, pass it to the
 * inherited Count and leave the total to Finish, so the presence and exclude-zero settings of the
 * base class apply here too. GetColorMode then reads the bins and turns the winning bin number
 * back into a colour.
 */
#include "vision/histogram/color_histogram.h"

#include "imaging/geometry/run_region.h"
#include "imaging/pixel/pixel_math.h"

CColorHistogram::CColorHistogram() : CHistogram(65536, 0) {
    m_firstUsed = 64;
    m_lastUsed = 32;
}

bool CColorHistogram::ClearColor() {
    boxLow[0] = boxLow[1] = boxLow[2] = 0;
    boxHigh[0] = kRedMask;
    boxHigh[1] = kGreenMask;
    boxHigh[2] = kBlueMask;
    return Clear();
}

int CColorHistogram::AddRect(const uint8_t* const* red, const uint8_t* const* green, const uint8_t* const* blue,
                             const CIntRect& rect) {
    if (!ClearColor())
        return -1;
    const int w = rect.Width(), h = rect.Height();
    if (!red || !green || !blue || w <= 0 || h <= 0)
        return Finish(0);
    for (int y = rect.y0; y <= rect.y1; ++y) {
        const uint8_t *r = red[y], *g = green[y], *b = blue[y];
        for (int x = rect.x0; x <= rect.x1; ++x)
            Count(BinOf(r[x], g[x], b[x]));
    }
    return Finish(w * h);
}

int CColorHistogram::AddRegionSampled(const uint8_t* const* red, const uint8_t* const* green,
                                      const uint8_t* const* blue, const CRunRegion& region, CPackedPoint first,
                                      CPackedPoint last, int xSampling, int ySampling) {
    if (!ClearColor())
        return -1;
    if (!red || !green || !blue || region.IsEmpty() || last.y < first.y)
        return Finish(0);
    int total = 0;
    const int top = region.bounds.y0, rowCount = region.RowCount();
    ForSampled(last.y - first.y + 1, ySampling, [&](int k) {
        const int y = first.y + k, i = y - top;
        if (i < 0 || i >= rowCount)
            return;
        const CRunRow& row = region.rows[i];
        const uint8_t *r = red[y], *g = green[y], *b = blue[y];
        for (int j = 0; j < row.count; ++j) {
            const int x0 = row.runs[j].x0, n = row.runs[j].x1 - x0 + 1;
            // Sampling starts anew in each run, so a run's first and last pixel are taken at any
            // factor.
            if (n > 0)
                total += ForSampled(n, xSampling, [&](int q) { Count(BinOf(r[x0 + q], g[x0 + q], b[x0 + q])); });
        }
    });
    return Finish(total);
}

void CColorHistogram::GetColorMode(int& red, int& green, int& blue, int& count, int& magnitude, bool includeLast) {
    Settle();
    if (m_total <= 0 || !m_bins)
        return;
    int best = includeLast ? 65535 : 0;
    int bestCount = m_bins[best];
    for (int b = 0; b < 65535; ++b)
        if (m_bins[b] > bestCount) {
            best = b;
            bestCount = m_bins[b];
        }
    // Without includeLast the last bin, the brightest colour, takes over only when no other bin
    // holds more than one pixel.
    if (bestCount <= 1 && m_bins[65535] > bestCount) {
        best = 65535;
        bestCount = m_bins[65535];
    }
    // Unpacks the bin to the low end of its colour step: 200, 100, 50 falls in bin 52006, which
    // gives back 200, 100, 48.
    red = (best >> 8) & 0xF8;
    green = (best >> 3) & 0xFC;
    blue = (best & 0x1F) << 3;
    count = bestCount;
    magnitude = IntSqrt(red * red + green * green + blue * blue);
}
