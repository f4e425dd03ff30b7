#pragma once
// Gradient filters: neighbour differences at a distance (CGradientFilter), and edge detection
// (CEdgeDetection): magnitude and direction, non-maximum suppression along the gradient, and
// hysteresis, or a binary edge image.
//
// Direction bytes are the direction angle halved (0..179 directed, 0..90 undirected), measured
// from +y (downwards) towards +x; 255 marks a magnitude below the minimum. Magnitudes come from
// the square-root table and lie in 0..199.

#include "vision/filters/ip_filters.h"

class CGradientFilter : public CIPFilters {
public:
    // Prepares the rectangle and computes the outer (grown by the distance, cut to the source)
    // and inner rectangles. The distance is clamped to 1..10 and written back.
    bool Setup(CPackedPoint corner0, CPackedPoint corner1, int& distance);
    // The larger of the horizontal and vertical differences; 0, -64, -70.
    int Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int distance);
    int ApplyVertical(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int distance);
    int ApplyHorizontal(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int distance);
    int ApplyInRegion(const CRunRegion& region, CAlarm* cancel, int distance);

    const CIntRect& GetInner() const { return m_inner; }
    const CIntRect& GetOuter() const { return m_outer; }

private:
    int Both(const CIntRect& rect, const CRunRegion* region, CAlarm* cancel, int d);
    int OneWay(const CIntRect& rect, CAlarm* cancel, int d, bool vertical);

    CIntRect m_inner, m_outer, m_rect;
    int m_deficit[4] = {0, 0, 0, 0}; // left, right, top, bottom
};

class CEdgeDetection : public CIPFilters {
public:
    CEdgeDetection();

    // Gradient (Sobel or central differences), then suppression; the target receives the thinned
    // magnitudes. Threshold 0 or less means a minimum magnitude of 10.
    bool Detect(CZORImage* direction, CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int distance,
                int threshold, int directionMode, bool sobel);
    bool DetectInRegion(CZORImage* direction, const CRunRegion& region, CAlarm* cancel, int distance, int threshold);
    bool SuppressNonMaxima(CZORImage* direction, int threshold, CAlarm* cancel);
    // Keeps edges above `high` and those linked to them through the direction neighbours.
    bool Hysteresis(CZORImage* direction, int high);
    // A binary edge image: edges 255 (second flag) or 1 on 0 with edgesOnBlack, else 0 on a copy
    // of the source (second flag) or on 1.
    bool ApplyAsFilter(CPackedPoint corner0, CPackedPoint corner1, int distance, bool edgesOnBlack, bool second,
                       int thresholdPercent, CAlarm* cancel);
    bool ApplyAsFilterInRegion(const CRunRegion& region, int distance, bool edgesOnBlack, bool second,
                               int thresholdPercent, CAlarm* cancel);

    int GetEdgeCount() const { return m_edgeCount; }
    int GetMaxMagnitude() const { return m_maxMagnitude; }
    CZORImage* GetMagnitudeImage() const { return m_gradient.GetTarget(); }
    const CIntRect& GetProcessingRect() const { return m_processing; }

private:
    bool Setup(CZORImage* direction, CIntRect rect, int& distance, int minimum, int mode);
    void ComputeGradient(CZORImage* direction, int d, const CRunRegion* region);
    void ComputeSobelGradient(CZORImage* direction, int d);
    bool MarkEdges(CZORImage* direction, bool edgesOnBlack, bool second, int thresholdPercent, CAlarm* cancel);
    int Direction(int gx, int gy) const;
    // Whether the magnitude at (x, y) beats its neighbours along its direction.
    bool IsMaximum(uint8_t* const* magnitude, uint8_t* const* direction, int x, int y) const;

    int m_edgeCount = 0;
    int m_lowThreshold = 0;
    int m_minimum = 10;
    bool m_undirected = false;
    CGradientFilter m_gradient;
    CIntRect m_processing;
    int m_maxMagnitude = 0;
};

// The filter tool's edge step and the gradient-edge threshold: -78 when the images cannot be set,
// -70 when cancelled, -64 when the filter fails, else 0.
int RunEdgeDetection(CZORImage* source, CZORImage* target, CPackedPoint corner0, CPackedPoint corner1, int distance,
                     int thresholdPercent, bool edgesOnBlack, bool second, CAlarm* cancel);
