#pragma once
// CContourTracer: turns a thinned edge-strength image and its edge-direction image into ordered
// chains of edge pixels. Each chain is the seed, the points walked forward from it, then the
// points walked backward from it, stored consecutively.

#include "vision/contour/model_contour.h"

#include <cstdint>

class CAlarm;
class CZORImage;

struct CTracedChain {
    int32_t first;      // the seed
    int32_t forwardEnd; // last point of the forward walk
    int32_t last;
    uint8_t meanStrength;
};

class CContourTracer {
public:
    CContourTracer() = default;
    ~CContourTracer() { Reset(); }
    CContourTracer(const CContourTracer&) = delete;
    CContourTracer& operator=(const CContourTracer&) = delete;

    void Reset();
    // Traces every chain of pixels at or above the threshold. The strength image is consumed
    // (traced pixels become 0). False for a zero capacity, no memory, or cancel (polled per row).
    bool Trace(int32_t threshold, int32_t capacity, CZORImage* strength, CZORImage* direction,
               CAlarm* cancel);

    int32_t minLength = 10;
    CGrowArray<CContourPoint> points{kStepContourPoint};
    CGrowArray<CTracedChain> chains{kStepChain};
    int32_t tracedCount = 0;
    CZORImage* strengthImage = nullptr;
    CZORImage* directionImage = nullptr;

private:
    bool TraceChain(int x, int y);
};

// The 45-degree sector code (0..7) of a direction byte.
int DirectionCode(int direction);
