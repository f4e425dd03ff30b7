/*
 * Turns arrays of samples into one header record, a run of data records and one trailer record,
 * written to the caller's stream and sent one record at a time through its port. The header goes
 * first, because it resets the stream and announces the element count; the trailer repeats the
 * identity fields, and its send gives the writer's result. Path and chain writers first gather
 * pixels into a temporary vector, then join the plain byte or short writer. Nothing is kept
 * between calls, but a series occupies its stream from header to trailer, so two series must not
 * be interleaved on one stream.
 */
#include "comms/image/plot_data.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "inspection/acquisition/image_pool.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kTimeoutMs = 2000;
constexpr int kLongTimeoutMs = 10000;

// Element types the fixed writers put in the header. The integer range and the histogram take
// theirs from the caller instead.
enum : int8_t { TYPE_BYTES = 0, TYPE_SHORTS = 2, TYPE_COUNTED_UINTS = 7, TYPE_TRIPLE = 23, TYPE_BLOB = 24 };

// A negative slot means the series has no image, and the records then carry -1.
int32_t ImageIdOf(const PlotSeries& s) {
    return s.slot >= 0 ? GetImageSlotImageId(s.slot) : -1;
}

// The header; short forms carry only the count and one caller value.
int Header(const PlotSeries& s, int8_t type, int32_t count, bool shortForm, int timeoutMs) {
    CMsgStream* out = s.stream;
    MsgStreamReset(out);
    StreamWriteUChar(out, PLOT_RECORD_HEADER);
    StreamWriteInt(out, ImageIdOf(s));
    StreamWriteShort(out, s.productHandle);
    StreamWriteShort(out, s.sensorId);
    StreamWriteInt(out, s.selector);
    StreamWriteChar(out, type);
    StreamWriteChar(out, 3);
    StreamWriteInt(out, count);
    // The short form ends after axis[0], so scale, title and last never reach the client from the
    // writers that use it.
    if (shortForm) {
        StreamWriteInt(out, s.axis[0]);
    } else {
        for (int32_t v : s.axis)
            StreamWriteInt(out, v);
        StreamWriteDouble(out, s.scale);
        // A null title writes no string at all, and the byte 9 then follows the scale directly.
        if (s.title)
            StreamWriteString(out, s.title);
        StreamPutByte(out, 9);
        StreamWriteInt(out, s.last);
    }
    return MsgStreamSendAsync(out, s.port, timeoutMs);
}

int Trailer(const PlotSeries& s) {
    CMsgStream* out = s.stream;
    StreamWriteUChar(out, PLOT_RECORD_TRAILER);
    StreamWriteInt(out, ImageIdOf(s));
    StreamWriteShort(out, s.productHandle);
    StreamWriteShort(out, s.sensorId);
    StreamWriteChar(out, 0);
    return MsgStreamSendAsync(out, s.port, kTimeoutMs);
}

// Data records of up to 20 elements; write(i) writes element i.
template <class Write> int Records(const PlotSeries& s, int count, Write&& write, int timeoutMs = kTimeoutMs) {
    int r = 0;
    for (int first = 0; first < count; first += kPlotElementsPerRecord) {
        StreamWriteUChar(s.stream, PLOT_RECORD_DATA);
        const int n = std::min(kPlotElementsPerRecord, count - first);
        for (int i = first; i < first + n; ++i)
            write(i);
        r = MsgStreamSendAsync(s.stream, s.port, timeoutMs);
    }
    return r;
}

int Bytes(const PlotSeries& s, const uint8_t* bytes, int count) {
    if (!s.stream || !s.port || count < 0)
        return -1;
    Header(s, TYPE_BYTES, count, false, kTimeoutMs);
    Records(s, count, [&](int i) { StreamWriteUChar(s.stream, bytes[i]); });
    return Trailer(s);
}

// Reads before it steps, so the first sample is *start and the last step moves the pointer without
// a read. steps still needs count entries, and a negative count gives no samples.
std::vector<uint8_t> SamplePath(const uint8_t* p, const int32_t* steps, int count) {
    std::vector<uint8_t> samples(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        samples[size_t(i)] = *p;
        p += steps[i];
    }
    return samples;
}

// Turns directions into pointer offsets. With a stride of 640, direction 1 is 641 (next row, one
// pixel on) and 5 is -641; 8 and anything above it stay in place. Without a slot the stride is 0,
// so only the column part of a direction remains.
std::vector<int32_t> ChainSteps(const PlotSeries& s, const uint8_t* directions, int count) {
    const int32_t stride = s.slot >= 0 ? GetImageSlotStride(s.slot) : 0;
    const int32_t offsets[9] = {1, stride + 1, stride, stride - 1, -1, -stride - 1, -stride, 1 - stride, 0};
    std::vector<int32_t> steps(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        steps[size_t(i)] = offsets[std::min<int>(directions[i], 8)];
    return steps;
}

// Neighbouring differences, one fewer than the samples: 10, 250, 5 gives 240, -245. They span -255
// to 255, hence shorts. Zero or one sample still sends a header with count 0 and a trailer.
int Differences(const PlotSeries& s, const std::vector<uint8_t>& samples) {
    std::vector<int16_t> d;
    for (size_t i = 1; i < samples.size(); ++i)
        d.push_back(int16_t(samples[i] - samples[i - 1]));
    return SendShortSeries(s, d.data(), int(d.size()));
}

} // namespace

int SendByteSeries(const PlotSeries& s, const uint8_t* bytes, int count) {
    return Bytes(s, bytes, count);
}

int SendRawByteSeries(const PlotSeries& s, const uint8_t* bytes, int count) {
    return Bytes(s, bytes, count);
}

int SendPathByteSeries(const PlotSeries& s, const uint8_t* start, const int32_t* steps, int count) {
    const std::vector<uint8_t> samples = SamplePath(start, steps, count);
    return Bytes(s, samples.data(), count);
}

int SendChainByteSeries(const PlotSeries& s, const uint8_t* start, const uint8_t* directions, int count) {
    const std::vector<int32_t> steps = ChainSteps(s, directions, count);
    return SendPathByteSeries(s, start, steps.data(), count);
}

int SendPathDifferenceSeries(const PlotSeries& s, const uint8_t* start, const int32_t* steps, int count) {
    return Differences(s, SamplePath(start, steps, count));
}

int SendChainDifferenceSeries(const PlotSeries& s, const uint8_t* start, const uint8_t* directions, int count) {
    const std::vector<int32_t> steps = ChainSteps(s, directions, count);
    return Differences(s, SamplePath(start, steps.data(), count));
}

int SendShortSeries(const PlotSeries& s, const int16_t* values, int count) {
    if (!s.stream || !s.port || count < 0)
        return -1;
    Header(s, TYPE_SHORTS, count, false, kTimeoutMs);
    Records(s, count, [&](int i) { StreamWriteShort(s.stream, values[i]); });
    return Trailer(s);
}

// The header announces the requested range, the data only its part inside the array. With size
// 100, start 90 and end 120, it says 31 elements and one record with the 10 values 90 to 99
// follows.
int SendIntSeriesRange(const PlotSeries& s, int8_t type, const uint32_t* values, int size, int start, int end) {
    if (!s.stream || !s.port)
        return -1;
    // A copy, because the caller's series is const and the range replaces its first two axis
    // values.
    PlotSeries h = s;
    h.axis[0] = start;
    h.axis[1] = end;
    Header(h, type, end - start + 1, false, kTimeoutMs);
    // Sending stops at the end of the array.
    const int first = std::max(start, 0);
    const int count = std::max(0, std::min(end, size - 1) - first + 1);
    Records(s, count, [&](int i) { StreamWriteUInt(s.stream, values[first + i]); });
    return Trailer(s);
}

// Always 256 values: twelve full records and a last one of 16.
int SendHistogram(const PlotSeries& s, int8_t type, const uint32_t values[256]) {
    if (!s.stream || !s.port)
        return -1;
    Header(s, type, 256, true, kTimeoutMs);
    Records(s, 256, [&](int i) { StreamWriteUInt(s.stream, values[i]); });
    return Trailer(s);
}

int SendUIntSeries(const PlotSeries& s, const uint32_t* values, int count) {
    if (!s.stream || !s.port || count < 0)
        return -1;
    Header(s, TYPE_COUNTED_UINTS, count, true, kLongTimeoutMs);
    for (int first = 0; first < count; first += kPlotElementsPerRecord) {
        const int n = std::min(kPlotElementsPerRecord, count - first);
        StreamWriteUChar(s.stream, PLOT_RECORD_DATA);
        // Each record states its own element count here, which Records() does not write, so the
        // loop is spelled out.
        StreamWriteInt(s.stream, n);
        for (int i = first; i < first + n; ++i)
            StreamWriteUInt(s.stream, values[i]);
        MsgStreamSendAsync(s.stream, s.port, kLongTimeoutMs);
    }
    return Trailer(s);
}

int SendTripleSeries(const PlotSeries& s, const uint8_t* a, const uint8_t* b, const uint8_t* c, int count) {
    if (!s.stream || !s.port || count < 0)
        return -1;
    PlotSeries h = s;
    h.axis[0] = count;
    Header(h, TYPE_TRIPLE, count, true, kLongTimeoutMs);
    // The three series follow one another, and each starts a fresh record. With count 25 the
    // records hold 20, 5, 20, 5, 20, 5, and nothing in them names the series, so their order and
    // the header's count must tell them apart.
    for (const uint8_t* series : {a, b, c})
        Records(s, count, [&](int i) { StreamWriteUChar(s.stream, series[i]); });
    return Trailer(s);
}

int SendBlobSeries(const PlotSeries& s, const uint8_t* bytes, int count, const PlotPoint* points, int pointCount) {
    if (!s.stream || !s.port || count < 0 || pointCount < 0)
        return -1;
    Header(s, TYPE_BLOB, count, false, kTimeoutMs);
    for (int first = 0; first < count; first += kPlotElementsPerRecord) {
        StreamWriteUChar(s.stream, PLOT_RECORD_DATA);
        // The nibble after the record code tells the parts apart: 0 for bytes, 1 for the number of
        // points, 2 for the points.
        StreamWriteNibble(s.stream, 0);
        for (int i = first; i < std::min(count, first + kPlotElementsPerRecord); ++i)
            StreamWriteUChar(s.stream, bytes[i]);
        MsgStreamSendAsync(s.stream, s.port, kTimeoutMs);
    }
    // The header counts only the bytes, so the number of points travels in a record of its own,
    // sent even when it is zero.
    StreamWriteUChar(s.stream, PLOT_RECORD_DATA);
    StreamWriteNibble(s.stream, 1);
    StreamWriteInt(s.stream, pointCount);
    MsgStreamSendAsync(s.stream, s.port, kTimeoutMs);
    for (int first = 0; first < pointCount; first += kPlotElementsPerRecord) {
        StreamWriteUChar(s.stream, PLOT_RECORD_DATA);
        StreamWriteNibble(s.stream, 2);
        for (int i = first; i < std::min(pointCount, first + kPlotElementsPerRecord); ++i) {
            StreamWriteInt(s.stream, points[i].x);
            StreamWriteInt(s.stream, points[i].y);
            StreamWriteFloat(s.stream, points[i].value);
        }
        MsgStreamSendAsync(s.stream, s.port, kTimeoutMs);
    }
    return Trailer(s);
}
