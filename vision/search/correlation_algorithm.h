#pragma once
// Template search by normalised grey-level correlation over rectangular areas. Images travel as
// row sets (one byte array per row, all of one length, row 0 at the top) that the algorithm
// shares and never writes. Scores are r² in 0..1, stored as trunc(r² × 30000).

#include "foundation/base/zor_array.h"
#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CAlarm;

using CRowSet = CZorArray<CZorArray<unsigned char>>;
using CScoreSurface = CZorArray<CZorArray<short>>;
// Positions (_IPOINT) are placements: the column and row of the template's top-left corner.

// Views on height rows of width bytes, stride bytes apart; false on no memory.
bool MakeRowSetView(const uint8_t* first, int width, int height, int stride, CRowSet& rows);
inline int RowSetWidth(const CRowSet& rows) { return rows.GetSize() > 0 ? rows[0].GetSize() : 0; }
inline int RowSetHeight(const CRowSet& rows) { return rows.GetSize(); }

// Keeps the first n entries of a candidate list.
template <class T> void KeepFirst(CZorArray<T>& list, int n) {
    if (n >= list.GetSize())
        return;
    CZorArray<T> kept;
    if (n > 0 && kept.SetSize(n, true))
        for (int i = 0; i < n; ++i)
            kept[i] = list[i];
    list = kept;
}

class CCorrelationAlgorithm {
public:
    virtual ~CCorrelationAlgorithm() = default;
    virtual int SetTemplate(const CRowSet& templateRows, uint8_t samplingFactor) = 0;
    // Best placements first; a failed search leaves the lists unspecified.
    virtual int ComputeCandidates(const CRowSet& searchRows, CZorArray<_IPOINT>& positions, CZorArray<int>& scores,
                                  float minimumScore, int maximumCount, int minimumDistance) = 0;
};

class CRectangleAreaCorrelationAlgorithm : public CCorrelationAlgorithm {
public:
    explicit CRectangleAreaCorrelationAlgorithm(uint8_t samplingFactor);
    ~CRectangleAreaCorrelationAlgorithm() override;

    void SetCancel(CAlarm* alarm) { cancel = alarm; }
    // 0, -3 (template too small for the factor), -64, -70 (cancelled).
    int SetTemplate(const CRowSet& templateRows, uint8_t samplingFactor) override;
    // 0, -4 (search area too small), -64, -70.
    int ComputeCandidates(const CRowSet& searchRows, CZorArray<_IPOINT>& positions, CZorArray<int>& scores,
                          float minimumScore, int maximumCount, int minimumDistance) override;
    // Refines one candidate at full resolution around its reduced-level placement; 0 or -70.
    int FineTunningPosition(const CRowSet& searchRows, _IPOINT& position, float& score);
    void FreeSamples();

    // r² of the template placed at (x, y) of the image rows; 0 when cancelled.
    float ComputeNormalizedCrossCorrelation(const CRowSet& image, const CRowSet& templ, uint32_t templateSum,
                                            float templateVariance, int x, int y, bool block);
    int MeanSample(const CRowSet& in, CRowSet& out, int factor, bool block);
    short FindBestMatch(CScoreSurface& surface, _IPOINT& position, int distance);
    int ComputeTopCandidates(CScoreSurface& surface, CZorArray<_IPOINT>& positions, CZorArray<int>& scores,
                             float threshold, int maximumCount, int distance);
    static void ComputeTemplateMoments(const CRowSet& rows, uint32_t& sum, float& variance);
    int ComputeCorrelationSurface(const CRowSet& searchRows, CRowSet& reducedRows, CScoreSurface& surface);
    static void RemoveCloseCandidates(CZorArray<_IPOINT>& positions, CZorArray<int>& scores, int distance);

    uint8_t GetSamplingFactor() const { return factor; }
    const CRowSet& GetReducedTemplate() const { return reducedTemplate; }

protected:
    bool Cancelled() const;
    // The correlation without its timing: the surface loops call it at every placement. Row sums
    // of the image window may come precomputed (sums and dot products of each row's run).
    float Correlate(const CRowSet& image, const CRowSet& templ, uint32_t templateSum, float templateVariance,
                    int x, int y, const int32_t* const* rowSums = nullptr,
                    const int32_t* const* rowSquares = nullptr) const;

    float templateVariance = 0.0f;
    CAlarm* cancel = nullptr;
    CRowSet templateRows;
    uint8_t factor;
    uint8_t meanSampling = 1;
    uint8_t blockSampling = 1;
    CRowSet reducedTemplate;
    int32_t reducedSum = 0;
    float reducedVariance = 0.0f;
    uint32_t templateSum = 0;
};
