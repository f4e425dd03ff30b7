#pragma once
// Grey statistics of one image channel over a region, filled by the histogram queries.

#include <cstdint>

class CZorIStream;
class CZorOStream;

struct CChannelStatistics {
    double mean = 0.0;
    uint8_t mode = 0;
    uint8_t minimum = 0;
    uint8_t maximum = 0;
    uint8_t range = 0;
    uint8_t median = 0;
    // Sample standard deviation x 1000, truncated.
    int32_t deviation = 0;

    void Clear() { *this = CChannelStatistics(); }
    // Mean, the five level bytes, the deviation. Both answer true (the stream keeps its state).
    bool Write(CZorOStream& stream) const;
    bool Read(CZorIStream& stream);
    // Weighted merge; false and unchanged when the weights sum to 0 or less. The deviations are
    // added rather than averaged: stored colours and the clients comparing them rely on it.
    bool Merge(const CChannelStatistics& other, int32_t ownWeight, int32_t otherWeight);
};
