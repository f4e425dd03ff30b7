#pragma once
// Byte and 16-bit histograms over buffers and strided rectangles.

#include <cstdint>

int HistogramOfBytes(int32_t* histogram, const uint8_t* bytes, int n);
int HistogramAddBytes(int32_t* histogram, const uint8_t* bytes, int n);
int HistogramOfRect(int32_t* histogram, const uint8_t* start, int width, int rows, int stride);
// Returns width * rows, or 0 when the histogram is missing.
int HistogramAddRect(int width, int32_t* histogram, const uint8_t* start, int rows, int stride);

// 65536 bins; strides are in elements.
int Histogram16AddValues(int32_t* histogram, const uint16_t* values, int n);
int Histogram16OfValues(int32_t* histogram, const uint16_t* values, int n);
int Histogram16OfRect(int32_t* histogram, const uint16_t* start, int width, int rows, int stride);
int Histogram16AddRect(int width, int32_t* histogram, const uint16_t* start, int rows, int stride);
