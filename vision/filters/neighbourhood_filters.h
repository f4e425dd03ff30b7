#pragma once
// Filters over a window of source pixels: erosion (the local maximum: it shrinks dark features
// on a bright background), dilation (the local minimum), the 3 x 3 median and convolution with
// an integer kernel. Windows are cut to the rectangle.

#include "foundation/base/zor_array.h"
#include "vision/filters/ip_filters.h"

class CMorphologyFilter : public CIPFilters {
protected:
    // Max (erosion) or min (dilation) over [x - kx, x + kx] x [y - ky, y + ky] cut to the rectangle.
    int Run(CPackedPoint corner0, CPackedPoint corner1, int kx, int ky, CAlarm* cancel, bool maximum);
};

class CErodeFilter : public CMorphologyFilter {
public:
    // 0; -64 preparation or memory; -70 cancelled; -78 the copy for kx = ky = 0 failed.
    int Apply(CPackedPoint corner0, CPackedPoint corner1, int kx, int ky, CAlarm* cancel) {
        return Run(corner0, corner1, kx, ky, cancel, true);
    }
    int Erode(CPackedPoint corner0, CPackedPoint corner1, int n, CAlarm* cancel) {
        return Apply(corner0, corner1, n, n, cancel);
    }
};

class CDilateFilter : public CMorphologyFilter {
public:
    int Apply(CPackedPoint corner0, CPackedPoint corner1, int kx, int ky, CAlarm* cancel) {
        return Run(corner0, corner1, kx, ky, cancel, false);
    }
    int Dilate(CPackedPoint corner0, CPackedPoint corner1, int n, CAlarm* cancel) {
        return Apply(corner0, corner1, n, n, cancel);
    }
};

// The exact 3 x 3 median inside; at the rectangle's edges the median of the window cut to the
// rectangle, an even count taking the mean of its two middle values rounded down.
class CMedianFilter : public CIPFilters {
public:
    int Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel);
};

class CConvolveFilter : public CIPFilters {
public:
    using Kernel = CZorArray<CZorArray<int8_t>>;

    // 3 x 3 ones, divisor 9, negative results as their absolute value.
    CConvolveFilter();
    // Shares the caller's kernel; a divisor of 0 becomes 1. Non-zero negative mode turns negative
    // results into 0.
    bool SetKernel(const Kernel& kernel, int divisor, int negativeMode);
    // The area shrunk by half the kernel on each side is computed, the rest of the target is 0.
    int Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel);
    int ApplyInRegion(const CRunRegion& region, CAlarm* cancel);

private:
    int Convolve(const CIntRect& rect, const CRunRegion* region, CAlarm* cancel);

    Kernel m_kernel;
    int m_divisor = 9;
    int m_negativeMode = 0;
};
