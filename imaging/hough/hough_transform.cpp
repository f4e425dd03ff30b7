/*
 * Moves points into a frame centred on the origin and takes lines found there back to image
 * coordinates. SetPoints fixes scale and origin and ClipLineToRegion uses both, so a line must be
 * clipped while the point set it was found in is still loaded. In the normalised case origin is in
 * scaled units, which is why clipping adds it before dividing by scale.
 */
#include "imaging/hough/hough_transform.h"

#include "imaging/shape/straight_shapes.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

template <class P, class S>
CHoughTransform<P, S>::CHoughTransform(CPackedPoint corner1, CPackedPoint corner2, bool normalise)
    : normalised(normalise) {
    if (normalised) {
        x0 = y0 = -8192;
        x1 = y1 = 8192;
    } else {
        x0 = corner1.x;
        y0 = corner1.y;
        x1 = corner2.x;
        y1 = corner2.y;
    }
}

template <class P, class S> bool CHoughTransform<P, S>::SetPoints(const CZorArray<P>& input) {
    const int n = input.GetSize();
    if (n <= 0)
        return false;
    if (!points.SetSize(n, true)) {
        // Emptied so that a search sees no points, whatever the failed call left behind.
        points.SetSize(0, true);
        return false;
    }
    if (!normalised) {
        scale = 1;
        origin.Set(static_cast<float>((x0 + x1) * 0.5), static_cast<float>((y0 + y1) * 0.5));
        for (int i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<P, _IPOINT>) {
                points[i].x = static_cast<int16_t>(input[i].x - static_cast<int>(origin.x));
                points[i].y = static_cast<int16_t>(input[i].y - static_cast<int>(origin.y));
            } else {
                points[i].x = input[i].x - origin.x;
                points[i].y = input[i].y - origin.y;
            }
        }
        return true;
    }
    double xmin = input[0].x, xmax = xmin, ymin = input[0].y, ymax = ymin;
    for (int i = 1; i < n; ++i) {
        xmin = std::min<double>(xmin, input[i].x);
        xmax = std::max<double>(xmax, input[i].x);
        ymin = std::min<double>(ymin, input[i].y);
        ymax = std::max<double>(ymax, input[i].y);
    }
    // The + 1 gives a single or repeated point an extent of 1, so the division below never meets
    // zero. The longer side sets one scale for both axes, which keeps angles.
    const double extent = std::max(xmax - xmin + 1, ymax - ymin + 1);
    if constexpr (std::is_same_v<P, _IPOINT>) {
        scale = static_cast<int>(16384 / static_cast<int>(extent));
        // Multiplying before halving keeps the half of an odd sum: x from 100 to 611 gives scale
        // 32 and 32 * 711 / 2 = 11376, so x runs from -8176 to 8176.
        const int cx = scale * static_cast<int>(xmax + xmin) / 2;
        const int cy = scale * static_cast<int>(ymax + ymin) / 2;
        origin.Set(static_cast<float>(cx), static_cast<float>(cy));
        for (int i = 0; i < n; ++i) {
            points[i].x = static_cast<int16_t>(input[i].x * scale - cx);
            points[i].y = static_cast<int16_t>(input[i].y * scale - cy);
        }
    } else {
        scale = static_cast<float>(16384.0f / static_cast<float>(extent));
        origin.Set(static_cast<float>((xmax + xmin) * scale * 0.5), static_cast<float>((ymax + ymin) * scale * 0.5));
        for (int i = 0; i < n; ++i) {
            points[i].x = scale * input[i].x - origin.x;
            points[i].y = scale * input[i].y - origin.y;
        }
    }
    return true;
}

template <class P, class S>
bool CHoughTransform<P, S>::ClipLineToRegion(CShapeOPPpointsLS& segment, double a, double b, double c) const {
    const double hw = (x1 - x0) >> 1, hh = (y1 - y0) >> 1;
    const double cx = origin.x, cy = origin.y;
    // Moves the constant to the uncentred frame: with origin (50, 50), a = 0, b = -1 and c = 10, o
    // is 60 and the line is y = 60.
    const double o = c - a * cx - b * cy;
    const double s = static_cast<double>(scale);
    int found = 0;
    auto accept = [&](double x, double y) {
        CShapePoint& end = found == 0 ? segment.point1 : segment.point2;
        end.Set(static_cast<float>(x / s), static_cast<float>(y / s));
        ++found;
    };
    // A vertical line meets no side edge and a horizontal one no top or bottom edge.
    if (b != 0) {
        for (double x : {cx - hw, cx + hw}) {
            const double y = -(a * x + o) / b;
            // The strict limits leave a corner to no edge, so it cannot be accepted twice as both
            // ends.
            if (-hh < y - cy && y - cy < hh) {
                accept(x, y);
                if (found == 2)
                    break;
            }
        }
    }
    if (a != 0 && found < 2) {
        for (double y : {cy - hh, cy + hh}) {
            const double x = -(o + b * y) / a;
            if (-hw < x - cx && x - cx < hw) {
                accept(x, y);
                if (found == 2)
                    break;
            }
        }
    }
    // point1 may already be overwritten here, so the segment counts only when the result is true.
    if (found < 2)
        return false;
    segment.UpdateBoundingBox();
    return true;
}

// The bodies are visible only here; another point type needs a line here and an extern one in the
// header.
template class CHoughTransform<FPOINT, float>;
template class CHoughTransform<_IPOINT, int>;
