#pragma once
// Scan lines across a box: families of parallel lines at a nominal angle and at angles stepping
// away from it on both sides, then the whole grid again shifted by one pixel, until every pass
// is done. Optionally confined to a band between two lines, with short lines skipped.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CTwoDScanner {
public:
    virtual ~CTwoDScanner() = default;

    void Init(int angle, int spacing, int angleStep, CPackedPoint a, CPackedPoint b, int halfRange,
              int minLength);
    // Lines a·x + b·y = c (first) and d·x + e·y = f (second).
    void SetBand(double a, double b, double c, double d, double e, double f);
    // 0 with the next line; -65 when the pattern is exhausted.
    int NextLine(_POINTPAIR& line);

    struct Sweep {
        int angle = 0;
        bool first = true;
        int top = 0, bottom = 0, step = 0;
    };

    CPackedPoint m_a, m_b;
    int m_angle = 0;
    bool m_folded = false;
    int m_angleStep = 1;
    int m_halfRange = 90;
    int m_spacing = 1;
    int m_pass = 0;
    Sweep m_sweeps[2]; // lower, upper
    int m_current = 0;
    _POINTPAIR m_horizontal{};
    bool m_band = false;
    int m_bandMin[2] = {0, 0}, m_bandMax[2] = {0, 0};
    int m_minLength = 0;

private:
    void Restart();
    void FirstOffsets(Sweep& s);
    int SweepLine(Sweep& s, _POINTPAIR& line);
    bool WithinLimit(int which) const;
};
