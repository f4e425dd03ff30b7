#pragma once
// Exact correlations of template rows with image rows at every placement of a row, the inner
// work of the exhaustive correlation search: out[x] = sum over i < w of image[x + i] * templ[i].
// Integers throughout, so every variant gives the same values; the vectorised ones read image
// rows widened to 16 bits with zeros after their end.

#include "vision/search/correlation_algorithm.h"

#include <cstdint>
#include <vector>

class CRowCorrelator {
public:
    enum class Variant { Portable, Avx2, Avx512 };
    // The fastest variant this processor runs.
    static Variant Best();
    static bool Runs(Variant variant);
    // Room an output row needs beyond its n values (whole blocks are stored).
    static constexpr int kOutputPadding = 64;

    explicit CRowCorrelator(Variant variant = Best()) : variant(variant) {}
    // False on no memory. The template comes first: the image keeps sums of its width.
    bool SetTemplate(const CRowSet& templ);
    bool SetImage(const CRowSet& image);
    // Image row r against template row j at placements 0 .. n - 1 (n <= image width - template
    // width + 1); out holds n + kOutputPadding values.
    void Correlate(int r, int j, int n, int32_t* out) const;
    // The same values added in single precision to total[x] (n + kOutputPadding of them); scratch
    // holds n + kOutputPadding values.
    void Accumulate(int r, int j, int n, float* total, int32_t* scratch) const;

private:
    Variant variant;
    int templateWidth = 0;
    int pairCount = 0;
    int quadCount = 0;
    int imageWidth = 0;
    int stride = 0;
    std::vector<const uint8_t*> imageRows;
    std::vector<const uint8_t*> templateRows;
    std::vector<int16_t> widened;     // image rows, 16 bits, zero padded
    std::vector<uint32_t> pairs;      // template rows as 16-bit pairs (t[2k], t[2k + 1])
    std::vector<uint32_t> quads;      // template rows less 128 as signed byte quadruples
    std::vector<uint8_t> paddedImage; // image rows, zero padded, for the byte quadruples
    std::vector<int32_t> windowSums;  // per image row, its pixels under the template at each placement
};
