// Weighted sums of point coordinates up to the second order, the common ground of the
// least-squares line and circle fits.
#pragma once

struct CPointMoments {
    double w = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;

    void Add(double wi, double x, double y) {
        w += wi;
        sx += wi * x;
        sy += wi * y;
        sxx += wi * x * x;
        syy += wi * y * y;
        sxy += wi * x * y;
    }
};
