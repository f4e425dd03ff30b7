/*
 * Builds the header of a plot series for a tool's output and sends a profile, its histogram,
 * gradient, scores or colour samples with it. ToolPlotSeries fills the identifying fields, the
 * stream and the port; the senders take that header by value, so the axis values they set stay out
 * of the caller's copy and one header can serve several sends. A sender first checks stream and
 * port, then prepares its data, and passes the transport's result through Status.
 */
#include "sensors/common/profile_plot.h"

#include "foundation/msg/tm_state.h"
#include "imaging/draw/image_draw.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "vision/threshold/threshold_mgr.h"

namespace {

// Folds a transport result into the senders' answer: a negative count becomes SENSOR_ERR_STREAM,
// while 0 or a positive count such as 512 becomes 0.
int Status(const PlotSeries& s, int sent) {
    return !s.stream || !s.port || sent < 0 ? int(SENSOR_ERR_STREAM) : 0;
}

} // namespace

PlotSeries ToolPlotSeries(const CSensor& sensor, CImageDraw& image, const CSensorOutput& output,
                          TMState* session, CPort* port) {
    PlotSeries series;
    series.slot = image.GetImageIndex();
    series.productHandle = static_cast<int16_t>(GetProductHandle(sensor.m_product));
    series.sensorId = static_cast<int16_t>(sensor.m_id);
    series.selector = output.m_outputNumber;
    // A null session is accepted and leaves the stream null, which the senders later answer with
    // SENSOR_ERR_STREAM.
    series.stream = session ? session->reply : nullptr;
    series.port = port;
    return series;
}

void SetProfileAxis(PlotSeries& series, const CThresholdingSensorOutput& output) {
    const CChannelStatistics& stats = output.GetStatistics();
    series.axis[0] = output.m_thresholdLevel;
    series.axis[1] = stats.range;
    series.axis[2] = stats.minimum;
    series.axis[3] = stats.maximum;
    series.scale = 1.0;
    series.last = 0;
}

int SendProfileBytes(PlotSeries series, const CThresholdingSensorOutput& output,
                     const CZorArray<uint8_t>& profile) {
    SetProfileAxis(series, output);
    if (!series.stream || !series.port)
        return SENSOR_ERR_STREAM;
    return Status(series, SendByteSeries(series, profile.GetData(), profile.GetSize()));
}

int SendProfileHistogram(PlotSeries series, const CThresholdingSensorOutput& output,
                         const CZorArray<uint8_t>& profile) {
    if (!series.stream || !series.port)
        return SENSOR_ERR_STREAM;
    // The bins must start at zero, and a byte index cannot pass 255. An empty profile still sends
    // 256 zero bins.
    uint32_t bins[256] = {};
    for (int i = 0; i < profile.GetSize(); ++i)
        ++bins[profile[i]];
    series.axis[0] = output.m_thresholdLevel;
    return Status(series, SendHistogram(series, 1, bins));
}

int SendProfileGradient(PlotSeries series, const CThresholdingSensorOutput& output,
                        const CZorArray<int16_t>& gradient) {
    SetProfileAxis(series, output);
    if (!series.stream || !series.port)
        return SENSOR_ERR_STREAM;
    return Status(series, SendShortSeries(series, gradient.GetData(), gradient.GetSize()));
}

int SendProfileScores(PlotSeries series, const CZorArray<short>& scores, int minScorePercent) {
    if (!series.stream || !series.port)
        return SENSOR_ERR_STREAM;
    CZorArray<uint32_t> values;
    // An empty score list skips the allocation and is sent as a series of length 0.
    if (scores.GetSize() > 0 && !values.SetSize(scores.GetSize(), false))
        return SENSOR_ERR_MEMORY;
    // Without the clamp a score of -1 would turn into 4294967295 in the unsigned series.
    for (int i = 0; i < scores.GetSize(); ++i)
        values[i] = static_cast<uint32_t>(scores[i] > 0 ? scores[i] : 0); // as drawn: below zero is no match
    // Brings the percentage to the scale of the scores: 60 gives 60 * 30000 / 100 = 18000.
    // Multiplying first keeps the integer division from dropping the fraction.
    series.axis[0] = minScorePercent * 30000 / 100;
    return Status(series, SendUIntSeries(series, values.GetData(), values.GetSize()));
}

int SendColourProfile(PlotSeries series, const CZorArray<uint8_t>& colour) {
    if (!series.stream || !series.port)
        return SENSOR_ERR_STREAM;
    // Integer division drops an incomplete last pixel: 10 bytes give 3 pixels.
    const int n = colour.GetSize() / 3;
    CZorArray<uint8_t> planes[3];
    for (CZorArray<uint8_t>& p : planes)
        if (n > 0 && !p.SetSize(n, false))
            return SENSOR_ERR_MEMORY;
    // Splits the interleaved samples into planes: pixel 2, channel 1 comes from byte 7.
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            planes[c][i] = colour[i * 3 + c];
    return Status(series,
                  SendTripleSeries(series, planes[0].GetData(), planes[1].GetData(), planes[2].GetData(), n));
}
