#pragma once
// Colour signature distance: two colour models compared as signatures, each cluster a feature
// weighted by its share of the region, by the Earth Mover's Distance (the least total work, flow
// times ground distance, that turns one weight distribution into the other, over the total flow),
// solved as a transportation problem by the transportation simplex method.

#include <cstdint>
#include <vector>

class CAlarm;
class CClusterData;

struct CRgbFeature {
    int32_t red = 0, green = 0, blue = 0;
};
struct CColorFeature {
    CClusterData* cluster = nullptr;
    int32_t intensityTolerance = 0;
};

template <class F> struct CSignature {
    std::vector<F> features;
    std::vector<float> weights;
    int Count() const { return static_cast<int>(features.size()); }
    void Add(const F& f, float w) {
        features.push_back(f);
        weights.push_back(w);
    }
};

template <class F> struct CSignaturePair {
    CSignature<F> first, second;
};
using CSignaturePairGrey = CSignaturePair<int32_t>;
using CSignaturePairRgb = CSignaturePair<CRgbFeature>;
using CSignaturePairColor = CSignaturePair<CColorFeature>;

// One non-zero flow between a feature of the first and one of the second signature.
struct CSignatureFlow {
    int32_t from = 0, to = 0;
    float amount = 0.0f;
};

constexpr int kMaxSignatureFeatures = 100;
// Flows never outnumber the basic variables of the largest problem.
constexpr int kMaxSignatureFlows = 2 * (kMaxSignatureFeatures + 1);

void ClearSignatureWorkGrey(CSignaturePairGrey& pair);
void ClearSignatureWorkRgb(CSignaturePairRgb& pair);
void ClearSignatureWorkColor(CSignaturePairColor& pair);

// The distance, or -1 on failure or cancellation. flows (room for kMaxSignatureFlows) may be null.
float ColorSignatureDistanceGrey(const CSignaturePairGrey& pair, CSignatureFlow* flows, int* flowCount,
                                 CAlarm* cancel);
float ColorSignatureDistanceRgb(const CSignaturePairRgb& pair, CSignatureFlow* flows, int* flowCount,
                                CAlarm* cancel);
float ColorSignatureDistanceColor(const CSignaturePairColor& pair, CSignatureFlow* flows, int* flowCount,
                                  CAlarm* cancel);
