#pragma once
// Numeric side of the recognition engine's support library: the candidate filters that count probe
// comparisons for many origins at once, rounding, small statistics and a random generator.

#include <cstdint>

// ---- Rounding and small routines ----

int32_t FloorToInt(double x);
int32_t CeilToInt(double x);
// Half away from zero.
int32_t RoundToInt(double x);
inline int32_t MaxInt(int32_t a, int32_t b) {
    return a > b ? a : b;
}
inline int32_t MinInt(int32_t a, int32_t b) {
    return a < b ? a : b;
}
inline float MaxFloat(float a, float b) {
    return a > b ? a : b;
}
inline float MinFloat(float a, float b) {
    return a < b ? a : b;
}
double SinDeg(double degrees);
double CosDeg(double degrees);
double TanDeg(double degrees);
double Atan2Deg(double y, double x);
// Index of the highest set bit, 0 when none is set.
int32_t HighestSetBit(uint32_t value);
float NextRandom(int32_t* seed);
float MedianFloat(const float* values, int32_t n);
int32_t MedianInt(const int32_t* values, int32_t n);
float MeanFloat(const float* values, int32_t n);
double NormalCdf(double x);
void FitLineInt(const int32_t* x, const int32_t* y, int32_t n, float* slope, float* intercept);
void FitLineFloat(const float* x, const float* y, int32_t n, float* slope, float* intercept);
// work: n floats of scratch (medians are found in it).
float CorrelateSeries(int32_t n, const float* x, const float* y, float* work, int32_t kind);
// values are grey levels 0..255; labels 0 and 1 count, others are ignored.
float RankSeparation(int32_t n, const uint8_t* values, const int32_t* labels);
using SelectCompare = int (*)(void* context, int32_t i, int32_t j); // <0, 0, >0 like strcmp
using SelectSwap = void (*)(void* context, int32_t i, int32_t j);
int32_t SelectKth(void* context, int32_t k, int32_t n, SelectCompare compare, SelectSwap swap);

// ---- Candidate filters ----

// One filter call: a candidate c is kept when the number of pairs (j, l) with
// testTables[l][c] >= refTables[j][c] is at most the threshold. Kept candidates stay in their order.
struct FilterJob {
    int32_t testCount = 0;
    const uint8_t* const* testTables = nullptr;
    int32_t refCount = 0;
    const uint8_t* const* refTables = nullptr;
    intptr_t* candidates = nullptr;
    int32_t candidateCount = 0;
    int32_t threshold = 0;
    int32_t* counts = nullptr;    // forms B and D
    int32_t* histogram = nullptr; // 256 bins, forms C and D
    uint8_t* gather = nullptr;    // testCount bytes, form A
};

void FilterCandidates(FilterJob* job);
void FilterCandidatesCounted(FilterJob* job);
void FilterCandidatesHistogram(FilterJob* job);
void FilterCandidatesHistogramCounted(FilterJob* job);

using CustomFilter = int (*)(FilterJob* job);
// Picks the form by the larger probe count against the limit and by the evaluation kind; -1 with
// nothing done for an empty side or a kind that has no form for the job.
int RunFilter(FilterJob* job, int32_t limit, int32_t kind, CustomFilter custom);
int RunCountedFilter(FilterJob* job, int32_t limit, int32_t kind, CustomFilter custom);
