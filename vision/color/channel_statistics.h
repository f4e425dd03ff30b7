#pragma once
// Statistics of one image channel (grey, red, green or blue) over a region. A plain record,
// copied by value; the histograms fill it and the thresholding outputs and colour samples hold it.

#include <cstdint>

class CZorIStream;
class CZorOStream;

struct CChannelStatistics {
    double mean = 0.0;     // 0..255, possibly corrected by the reflectance calibration
    uint8_t mode = 0;      // most frequent level
    uint8_t minimum = 0;   // lowest level present
    uint8_t maximum = 0;   // highest level present
    uint8_t range = 0;     // maximum - minimum
    uint8_t median = 0;    // first level whose cumulative count exceeds half the total
    int32_t deviation = 0; // sample standard deviation x 1000, truncated

    void Clear() { *this = CChannelStatistics(); }
    // Mean, the five level bytes, the deviation. Both answer true (the stream keeps its state).
    bool Write(CZorOStream& stream) const;
    bool Read(CZorIStream& stream);
    // Weighted merge; false and unchanged when the weights sum to 0 or less. The deviations are
    // added rather than averaged: stored colours and the clients comparing them rely on it.
    bool Merge(const CChannelStatistics& other, int32_t ownWeight, int32_t otherWeight);
};
