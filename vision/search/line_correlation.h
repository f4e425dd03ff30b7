#pragma once
// Matches a taught intensity profile against the live profile sampled along the same path:
// a score for every shift of the template along the live profile (30000 perfect, 15000 no
// correlation, 0 inverted in the correlation mode), and two ways to turn scores into matches.

#include "foundation/base/zor_array.h"

#include <cstdint>
#include <memory>

class CSmoothLine;
class ISmoothLine;

class CLineCorrelationAlgorithm {
public:
    enum { kNormalised = 0, kAbsoluteDifference = 1, kSquaredDifference = 2 };

    explicit CLineCorrelationAlgorithm(int16_t mode);
    ~CLineCorrelationAlgorithm();
    CLineCorrelationAlgorithm(const CLineCorrelationAlgorithm&) = delete;
    CLineCorrelationAlgorithm& operator=(const CLineCorrelationAlgorithm&) = delete;

    void Init(int16_t mode);
    // Fills the taught grey profile (sized by the owner) from the given profile, from sample start.
    bool LoadTemplate(const ISmoothLine& profile, int start);
    // Template moments for the correlation mode.
    void PrepareTemplate();
    static bool ComputeProfileMoments(const CZorArray<unsigned char>& profile, int32_t& sum, float& variance,
                                      float& maximum, uint8_t& flat);
    void ComputeCorrelation(CZorArray<short>& scores, const CZorArray<unsigned char>& live) const;
    void ComputeRGBCorrelation(CZorArray<short>& scores, const CZorArray<unsigned char>& live) const;
    // One match per run of scores above percent, at its first highest score.
    static bool SelectCorrelationMatches(float percent, CZorArray<short>& matches, const CZorArray<short>& scores,
                                         bool wrap);
    // Local maxima above percent, thinned outward from the strongest to a minimum separation.
    static bool FindMatches(float percent, CZorArray<short>& matches, const CZorArray<short>& scores, bool wrap,
                            int separation);
    static short SignedCorrelationScore(float windowVariance, float covariance, float templateVariance,
                                        bool templateFlat);

    CSmoothLine& GreyTemplate() { return *greyTemplate; }
    CSmoothLine& ColorTemplate() { return *colorTemplate; }

    uint8_t taught = 0;

private:
    float greyVariance = 0.0f;
    uint8_t greyFlat = 0;
    float greyMaximum = 0.0f;
    int16_t mode = 0;
    std::unique_ptr<CSmoothLine> greyTemplate;
    std::unique_ptr<CSmoothLine> colorTemplate;
    int32_t greySum = 0;
    int32_t colorSum = 0;
    float colorVariance = 0.0f;
    float colorMaximum = 0.0f;
    uint8_t colorFlat = 0;
};
