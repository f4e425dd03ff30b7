#pragma once
// What the Position Line and Counting Line tools share: the taught profile section (teaching it,
// correlating the live profile with it, its stored record) and the parabola that places a peak.

#include "imaging/profile/smooth_line.h"
#include "vision/search/line_correlation.h"

#include <cstdint>

class CAlarm;
class CPolymorph;
class CShapeOPPpoints;
class CZORImage;
class CZorIStream;
class CZorOStream;

// The position of a peak at index i from a parabola through it and its neighbours, in 1/1024
// sample, and the parabola's height. Widths up to 4 read forward differences, whose peaks lie half
// a sample early.
// The sampling width of a line tool's region: its parameter, a float any record may set, as whole
// pixels in [0, 32767]; not a number gives 0.
int RegionProfileWidth(const CPolymorph& region);

int InterpolatePeak(const int16_t* values, int i, int width, int& peak);

// Teaches the pattern from the section [start, end] (fractions of the path) of the profile sampled
// along the segment or arc, and the colour pattern too on a colour image. The grey template is
// emptied first. 0; -70 the deadline expired while the colour arc was sampled; -78 the shape is
// neither segment nor arc.
int TeachLinePattern(CLineCorrelationAlgorithm& pattern, int correlationMethod, const CShapeOPPpoints* shape,
                     const CZORImage* image, int width, float start, float end, const CSmoothLine& profile,
                     CSmoothLine& colourProfile, CAlarm* deadline);

// Scores of the pattern at every position of the live profile (colour when asked and a colour
// pattern is taught); a closed path is wrapped so that matches may cross its seam.
void CorrelateLineProfile(CLineCorrelationAlgorithm& pattern, bool colour, bool closed,
                          const CSmoothLine& profile, const CSmoothLine& colourProfile, CZorArray<short>& scores);

// The grey template's record: its length (int32) and its samples.
int ReadPatternRecord(CZorIStream& stream, CLineCorrelationAlgorithm& pattern, int correlationMethod);
void WritePatternRecord(CZorOStream& stream, CLineCorrelationAlgorithm& pattern);
