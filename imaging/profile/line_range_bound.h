#pragma once
// Least and greatest grey value of blocks of an image's window, long along one axis and short
// across it: a cheap upper bound on the range of the samples an antialiased line takes, for a
// caller that only needs to know the range is small. Every sample of CAntialiasLine is a weighted
// mean of two pixels of the line's box, so it lies within the values of the blocks those pixels
// fall in; a line is looked up in the blocks long along its major axis.

#include "imaging/geometry/packed_point.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct CSampleImage;

// The least and the greatest of count > 0 samples.
void SampleExtremes(const uint8_t* samples, int count, int& least, int& greatest);

class CLineRangeBound {
public:
    // Reads the grey plane of the view's window; false when there is none.
    bool Build(const CSampleImage& image);
    const CIntRect& Window() const { return m_window; }
    // An upper bound on the greatest less the least sample of the antialiased line a -> b; once
    // the bound passes limit, some value above limit. 255 for a line with an end off the window.
    int Bound(CPackedPoint a, CPackedPoint b, int limit) const;

private:
    // Blocks are 128 pixels along and 16 across.
    static constexpr int kAlong = 7, kAcross = 4;
    struct Blocks {
        int along = 0, across = 0; // counts
        // [level][across][along]: the least (low byte) and greatest (high byte) of the 2^level
        // blocks across from this one, so that any run of blocks across is two look-ups.
        std::vector<uint16_t> ranges;
        int levels = 0;
        // The range of blocks c0..c1 across: two runs of 2^level that together cover them.
        uint16_t Run(int block, int c0, int c1) const {
            const int level = 31 - __builtin_clz(unsigned(c1 - c0 + 1));
            const std::size_t plane = std::size_t(along) * across * level;
            const uint16_t u = ranges[plane + std::size_t(c0) * along + block];
            const uint16_t v = ranges[plane + std::size_t(c1 - (1 << level) + 1) * along + block];
            return static_cast<uint16_t>((u & 0xFF) < (v & 0xFF) ? u & 0xFF : v & 0xFF) |
                   static_cast<uint16_t>((u >> 8) > (v >> 8) ? u & 0xFF00 : v & 0xFF00);
        }
    };
    CIntRect m_window;
    Blocks m_level;   // long in x, for lines nearer level
    Blocks m_upright; // long in y
};
