#pragma once
// Diagnostic data series of a sensor for a client to plot: a header record 32, data records 34 of
// at most 20 elements, and a trailer record 33, naming the series by its image, product and sensor.
// Each writer answers the result of its last send.

#include <cstdint>

class CMsgStream;
class CPort;

enum : uint8_t { PLOT_RECORD_HEADER = 32, PLOT_RECORD_TRAILER = 33, PLOT_RECORD_DATA = 34 };
constexpr int kPlotElementsPerRecord = 20;

// Who the series belongs to, where it goes, and the caller's header values.
struct PlotSeries {
    int slot = -1;
    int16_t productHandle = -1;
    int16_t sensorId = -1;
    int32_t selector = 0;
    CMsgStream* stream = nullptr;
    CPort* port = nullptr;
    int32_t axis[4] = {};
    double scale = 1.0;
    const char* title = nullptr;
    int32_t last = 0;
};

int SendByteSeries(const PlotSeries& s, const uint8_t* bytes, int count);
int SendRawByteSeries(const PlotSeries& s, const uint8_t* bytes, int count);
// Samples along a path: after each sample the pointer moves by the next offset.
int SendPathByteSeries(const PlotSeries& s, const uint8_t* start, const int32_t* steps, int count);
// As above with chain-code directions 0..8 over the slot image's rows.
int SendChainByteSeries(const PlotSeries& s, const uint8_t* start, const uint8_t* directions, int count);
int SendPathDifferenceSeries(const PlotSeries& s, const uint8_t* start, const int32_t* steps, int count);
int SendChainDifferenceSeries(const PlotSeries& s, const uint8_t* start, const uint8_t* directions, int count);
int SendShortSeries(const PlotSeries& s, const int16_t* values, int count);
int SendIntSeriesRange(const PlotSeries& s, int8_t type, const uint32_t* values, int size, int start, int end);
int SendHistogram(const PlotSeries& s, int8_t type, const uint32_t values[256]);
int SendUIntSeries(const PlotSeries& s, const uint32_t* values, int count);
int SendTripleSeries(const PlotSeries& s, const uint8_t* a, const uint8_t* b, const uint8_t* c, int count);
struct PlotPoint {
    int32_t x;
    int32_t y;
    float value;
};
int SendBlobSeries(const PlotSeries& s, const uint8_t* bytes, int count, const PlotPoint* points, int pointCount);
