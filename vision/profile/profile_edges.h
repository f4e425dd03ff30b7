#pragma once
// Edge operators on sampled grey profiles: threshold transitions (the profile crosses a level and
// stays on the new side for a minimum run of samples) and gradient peaks with sub-pixel
// positions. Plain functions without state.
//
// Transition polarity is judged in the search direction: a bright transition found scanning
// backwards is a fall from bright to dark in the profile's own order. Composite operators take a
// type: 0 either polarity, 1 and 2 as each operator lists. Sub-pixel positions are computed in
// 1/1024 sample and delivered as samples.

#include "foundation/base/zor_array.h"

#include <cstdint>

class ISmoothLine;
class CImageDraw;

// Searches from pos towards end (exclusive; backwards when end < pos) for a run of run samples
// at or above (bright) / below (dark) the level after a sample on the other side. pos receives
// the run's first sample on success.
bool FindBrightTransition(int level, int run, const uint8_t* samples, int& pos, int end);
bool FindDarkTransition(int level, int run, const uint8_t* samples, int& pos, int end);
// Bright when the sample at pos is below the level, else dark.
bool FindNextTransition(int level, int run, const uint8_t* samples, int& pos, int end);

// The lists are sized to the number found. False for an empty profile.
bool FindAllTransitions(int level, int type, int run, CZorArray<short>& list, const ISmoothLine& profile);
bool FindAllTransitionsReversed(int level, int type, int run, CZorArray<short>& list, const ISmoothLine& profile);
// Type 1: dark transitions in the first half, bright in the second; type 2 the reverse.
bool FindTransitionsInHalves(int level, int type, int run, CZorArray<short>& list1, CZorArray<short>& list2,
                             const ISmoothLine& profile);
// The first from the start and (when last is given) the last scanning back to just past the
// first; outputs written only when both are found.
bool FindFirstAndLastTransitions(int level, int type, int run, const ISmoothLine& profile, short* first,
                                 short* last);
// Backwards from the middle, then (when after is given) forwards from the middle.
bool FindTransitionsNearestCenter(int level, int type, int run, const ISmoothLine& profile, short* before,
                                  short* after);

// Forward differences for width up to 4 (the last repeated), centred differences over
// (width - 2) | 1 samples above; false for an empty profile or one shorter than width above 4.
bool ComputeGradientProfile(const ISmoothLine& profile, CZorArray<short>& out, int width);
// The same differences of n >= 2 samples into g (n values).
void FillGradientProfile(const uint8_t* samples, int n, int width, short* g);

// Peaks scanning from pos: positive (g >= strength, rising into it, the first of a plateau),
// negative, or either. With stop the first peak, otherwise the last; pos receives it.
bool FindPositiveGradientPeak(int strength, const short* g, int count, int& pos, bool stop);
bool FindNegativeGradientPeak(int strength, const short* g, int count, int& pos, bool stop);
bool FindGradientPeak(int strength, const short* g, int count, int& pos, bool stop);
// Parabola through the peak and its neighbours: the position in 1/1024 sample; height receives
// the interpolated peak value.
int InterpolateGradientPeak(const short* g, int count, int i, int width, int* height);

bool FindAllGradientEdges(int strength, int type, int width, CZorArray<float>& list, const CZorArray<short>& g);
// Type 1: negative peaks in the first half, positive in the second; type 2 the reverse.
bool FindGradientEdgesInHalves(int strength, int type, int width, CZorArray<float>& list1,
                               CZorArray<float>& list2, const CZorArray<short>& g);
// Type 1: positive first, negative last; type 2 the reverse.
bool FindFirstAndLastGradientEdges(int strength, int type, int width, const CZorArray<short>& g, float* first,
                                   float* last);
// Type 1: negative before the middle, positive after; type 2 the reverse.
bool FindGradientEdgesNearestCenter(int strength, int type, int width, const CZorArray<short>& g, float* before,
                                    float* after);
// The peak of largest magnitude beyond the strength (|g|, g or -g by type); the first on ties.
bool FindStrongestGradientEdge(int strength, int type, int width, float* out, const CZorArray<short>& g);
bool FindStrongestGradientEdgesInHalves(int strength, int type, int width, float* out1, float* out2,
                                        const CZorArray<short>& g);

// A cross of the given half size at the profile's point pos: green, or red for a dark sample
// (by level) or a negative gradient (mode 0), red for other modes.
void MarkProfileEdge(int mode, int level, int pos, CImageDraw& drawing, const ISmoothLine& profile,
                     int gradientValue, bool byLevel, int size);
