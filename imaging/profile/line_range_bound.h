#pragma once
// Least and greatest grey value of blocks of an image's window, long along one axis and short
// across it: a cheap upper bound on the range of the samples an antialiased line takes, for a
// caller that only needs to know the range is small. Every sample of CAntialiasLine is a weighted
// mean of two pixels of the line's box, so it lies within the values of the blocks those pixels
// fall in; a line is looked up in the blocks long along its major axis.

#include "imaging/geometry/packed_point.h"

#include <cstdint>
#include <vector>

struct CSampleImage;

// The greatest less the least of count > 0 samples.
int SampleRange(const uint8_t* samples, int count);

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
        int along = 0, across = 0;            // counts
        std::vector<uint8_t> least, greatest; // [across][along]
    };
    CIntRect m_window;
    Blocks m_level;   // long in x, for lines nearer level
    Blocks m_upright; // long in y
};
