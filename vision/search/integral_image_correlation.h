#pragma once
// A faster candidate search: template and windows are projected onto the polynomials of order 2
// in the window coordinates (1, x, y, x², xy, y²), whose moments every window gets in constant
// time from integral images. The approximate scores pick candidates; each is then confirmed by
// the exact correlation in a small neighbourhood.

#include "vision/search/correlation_algorithm.h"

#include <vector>

// The integral images of the six basis functions over one row set, in basis order, each
// width × height wrapping 32-bit sums in one block.
struct CIntegralImages {
    int width = 0;
    int height = 0;
    std::vector<int> values;
    const int* Plane(int k) const { return values.data() + static_cast<size_t>(k) * width * height; }
    int* Plane(int k) { return values.data() + static_cast<size_t>(k) * width * height; }
};

class CIntegralImageCorrelationAlgorithm : public CRectangleAreaCorrelationAlgorithm {
public:
    // Only order 2 has its projection tables; the tool builds (1, 1, 2).
    CIntegralImageCorrelationAlgorithm(uint8_t samplingFactor, uint8_t coarseFactor, uint8_t order);
    ~CIntegralImageCorrelationAlgorithm() override = default;

    // 0, -3 (coarse template below 2 × 2), -64, -70.
    int SetTemplate(const CRowSet& templateRows, uint8_t samplingFactor) override;
    // 0, -3, -4, -64, -70, -75 (nothing taught).
    int ComputeCandidates(const CRowSet& searchRows, CZorArray<_IPOINT>& positions, CZorArray<int>& scores,
                          float minimumScore, int maximumCount, int minimumDistance) override;

    // The six integral images of the basis functions, in basis order.
    int ComputeIntegralImages(const CRowSet& rows, CIntegralImages& out);
    // The centred moments of the window at (x, y) of size w × h.
    void ComputeLocalMoments(int x, int y, int w, int h, const CIntegralImages& integrals, float* centred) const;
    float ComputeApproximateSelfCorrelation(const float* centred) const;
    // The approximate score of one placement, 0..E.
    float ComputeOneCorrelation(int x, int y, const CIntegralImages& integrals) const;
    // Picks candidates on the approximate surface and confirms each by the exact correlation
    // around it; threshold is the minimum score already multiplied by 0.95.
    using CRectangleAreaCorrelationAlgorithm::ComputeTopCandidates;
    int ComputeTopCandidates(const CRowSet& rows, CScoreSurface& surface, CZorArray<_IPOINT>& positions,
                             CZorArray<int>& scores, float threshold, int maximumCount, int distance);
    // The approximate surface scaled so that E reads 16384; -1 marks values never computed.
    int ComputeApproximateSurface(const CRowSet& rows, CRowSet& reducedRows, CScoreSurface& surface, bool grid);

    float GetSelfEnergy() const { return selfEnergy; }
    int GetCoarseWidth() const { return coarseWidth; }
    int GetCoarseHeight() const { return coarseHeight; }
    uint8_t GetCoarseFactor() const { return coarseFactor; }
    // The band layout of the last search: first search row of each band and seam, and its rows.
    struct Band {
        int first;
        int rows;
    };
    const CZorArray<Band>& GetLastBands() const { return lastBands; }

private:
    int ComputeOneIntegralImage(const CRowSet& rows, int xPower, const int* yWeights, int* out);
    int ComputeDenseSurface(const CRowSet& rows, CRowSet& reducedRows, CScoreSurface& surface);
    int ComputeGridSurface(const CRowSet& rows, CRowSet& reducedRows, CScoreSurface& surface, float nearPerfect,
                           int step);

    float ScoreOf(const float* centred) const;
    void Centre(int x, int y, const uint32_t* raw, float* centred) const;

    uint8_t order;
    uint8_t coarseFactor;
    int momentCount;
    int coarseWidth = 0;
    int coarseHeight = 0;
    float q[10] = {};
    float coefficients[6] = {};
    float selfEnergy = 0.0f;
    CZorArray<Band> lastBands;
};

// x raised to an integer power by repeated squaring; 1 / x^|n| for negative n.
float IntPower(float x, int n);
