#pragma once
// The plot series of the profile tools (edge line, position line, counting line): the sampled grey
// profile, its histogram, its gradient, the colour samples and the scores of a pattern search, each
// named by the run's image, the tool's product, the tool and the output.

#include "comms/image/plot_data.h"
#include "foundation/base/zor_array.h"

#include <cstdint>

class CImageDraw;
class CPort;
class CSensor;
class CSensorOutput;
class CThresholdingSensorOutput;
struct TMState;

// The series header of the sensor's output; stream and port stay null without a session.
PlotSeries ToolPlotSeries(const CSensor& sensor, CImageDraw& image, const CSensorOutput& output,
                          TMState* session, CPort* port);

// The header values of a profile: threshold level, grey range, minimum and maximum.
void SetProfileAxis(PlotSeries& series, const CThresholdingSensorOutput& output);

// Each answers 0 when sent, -78 when the session cannot take it.
int SendProfileBytes(PlotSeries series, const CThresholdingSensorOutput& output,
                     const CZorArray<uint8_t>& profile);
// 256 bins of the profile's bytes, the threshold level as marker, series kind 1.
int SendProfileHistogram(PlotSeries series, const CThresholdingSensorOutput& output,
                         const CZorArray<uint8_t>& profile);
int SendProfileGradient(PlotSeries series, const CThresholdingSensorOutput& output,
                        const CZorArray<int16_t>& gradient);
// Scores of 0..30000 with the minimum score (percent) as marker.
int SendProfileScores(PlotSeries series, const CZorArray<short>& scores, int minScorePercent);
// Three samples a pixel: three series of the first, second and third bytes; -64 when short of memory.
int SendColourProfile(PlotSeries series, const CZorArray<uint8_t>& colour);
