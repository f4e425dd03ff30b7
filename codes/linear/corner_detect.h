#pragma once
// Follows an edge of the image pixel by pixel, both ways from a point on it, until the edge bends
// or fades: the corners of a code's first or last bar, so that a code's bar height is measured
// along its bars and not only where scan lines happened to cross it.

#include "imaging/geometry/packed_point.h"

#include <cstdint>
#include <vector>

class CCornerDetect {
public:
    virtual ~CCornerDetect() = default;

    // The image rows and window, and the search bounds: the region's box shrunk by 2 pixels at the
    // left and top and 3 at the right and bottom (and kept 3 pixels inside the image).
    int Setup(uint8_t* const* rows, const CIntRect& window, const CIntRect& regionBox);
    // 0 with both corners; -20 no usable edge, a loop or an angle that does not fit; -21 start
    // outside the bounds; -25 a trace too long; -64 no memory. The main direction runs from a to b
    // (across the edge); expectedAngle -10000 for none.
    int FindCorner(CPackedPoint start, CPackedPoint a, CPackedPoint b, CPackedPoint& corner0,
                   CPackedPoint& corner1, int minContrast, int polarity, int expectedAngle);

    int m_lookBack = 5;
    int m_bendLimit = 25;
    CIntRect m_bounds;

private:
    // One trace to one side; its corner and its second point. During a run of the tool a trace
    // already made on its image comes back whole: lines through the same bars start the same ones.
    int Trace(CPackedPoint start, int main, int side, int minContrast, int polarity, CPackedPoint& corner,
              CPackedPoint& second);
    // The trace itself; written tells which of corner (1) and second (2) it set.
    int Follow(CPackedPoint start, int main, int side, int minContrast, int polarity, CPackedPoint& corner,
               CPackedPoint& second, int& written);
    bool Inside(int x, int y) const {
        return x >= m_bounds.x0 && x <= m_bounds.x1 && y >= m_bounds.y0 && y <= m_bounds.y1;
    }

    uint8_t* const* m_rows = nullptr;
    std::vector<CPackedPoint> m_points;
};
