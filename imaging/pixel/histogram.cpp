/*
 * Counts how often each byte or 16-bit value occurs in a buffer or a strided rectangle. The Add
 * functions raise the bins already there, so calls can be chained over several areas; the Of
 * functions zero the bins first and then count the same way. Values index the bins unchecked, so
 * the caller must supply 256 or 65536 of them.
 */
#include "imaging/pixel/histogram.h"

#include <cstring>

namespace {

template <typename T> void Count(int32_t* histogram, const T* values, int n) {
    int i = 0;
    // Four values a turn, the rest below: n = 10 takes two turns and then two single steps.
    for (; i + 4 <= n; i += 4) {
        ++histogram[values[i]];
        ++histogram[values[i + 1]];
        ++histogram[values[i + 2]];
        ++histogram[values[i + 3]];
    }
    for (; i < n; ++i)
        ++histogram[values[i]];
}

template <typename T> int CountRect(int width, int32_t* histogram, const T* start, int rows, int stride) {
    if (!histogram || !start || width <= 0 || rows <= 0)
        return 0;
    // The stride counts elements of T, not bytes, and the product is formed in intptr_t so that a
    // large rectangle does not overflow int.
    for (int r = 0; r < rows; ++r)
        Count(histogram, start + static_cast<intptr_t>(r) * stride, width);
    return width * rows;
}

} // namespace

// Returns n as given even when a null pointer kept anything from being counted, unlike the
// rectangle functions, which return 0.
int HistogramAddBytes(int32_t* histogram, const uint8_t* bytes, int n) {
    if (histogram && bytes && n > 0)
        Count(histogram, bytes, n);
    return n;
}

int HistogramOfBytes(int32_t* histogram, const uint8_t* bytes, int n) {
    if (histogram)
        std::memset(histogram, 0, 256 * sizeof(int32_t));
    return HistogramAddBytes(histogram, bytes, n);
}

int HistogramAddRect(int width, int32_t* histogram, const uint8_t* start, int rows, int stride) {
    return CountRect(width, histogram, start, rows, stride);
}

// The bins are cleared before the rectangle is checked, so a null start or an empty size still
// leaves a zeroed histogram.
int HistogramOfRect(int32_t* histogram, const uint8_t* start, int width, int rows, int stride) {
    if (histogram)
        std::memset(histogram, 0, 256 * sizeof(int32_t));
    return CountRect(width, histogram, start, rows, stride);
}

int Histogram16AddValues(int32_t* histogram, const uint16_t* values, int n) {
    if (histogram && values && n > 0)
        Count(histogram, values, n);
    return n;
}

int Histogram16OfValues(int32_t* histogram, const uint16_t* values, int n) {
    if (histogram)
        std::memset(histogram, 0, 65536 * sizeof(int32_t));
    return Histogram16AddValues(histogram, values, n);
}

int Histogram16AddRect(int width, int32_t* histogram, const uint16_t* start, int rows, int stride) {
    return CountRect(width, histogram, start, rows, stride);
}

int Histogram16OfRect(int32_t* histogram, const uint16_t* start, int width, int rows, int stride) {
    if (histogram)
        std::memset(histogram, 0, 65536 * sizeof(int32_t));
    return CountRect(width, histogram, start, rows, stride);
}
