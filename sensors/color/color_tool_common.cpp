/*
 * Helpers for both colour tools, holding no state between calls: a deadline test, level scaling, a
 * flag list reader and a histogram upload that stops at the first failing step.
 */
#include "sensors/color/color_tool_common.h"

#include "foundation/alarm/alarm.h"
#include "inspection/sensor/sensor.h"
#include "sensors/common/record_reader.h"
#include "sensors/common/region_histogram.h"

bool ColorToolExpired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

int ColorToolScaled(double mean) {
    // The cast truncates: a mean of 127.5 gives 5000, and 255 gives 10000.
    return static_cast<int>(mean * 10000.0 / 255.0);
}

int ReadColorToolFlags(CZorIStream& s, std::vector<uint8_t>& flags) {
    CRecordReader r(s);
    int8_t n = 0;
    if (!r(n).Ok())
        return SENSOR_ERR_STREAM;
    flags.clear();
    // The count is signed, so a negative one leaves the list empty.
    for (int i = 0; i < n; ++i) {
        uint8_t f = 0;
        if (!r(f).Ok())
            return SENSOR_ERR_STREAM;
        flags.push_back(f);
    }
    return 0;
}

int SendColorToolHistogram(CSensor& sensor, const CShapeOPPpoints* shape, CImageDraw& image,
                           CSensorOutput& output, int matchIndex, TMState* session, CPort* port) {
    uint32_t bins[256];
    if (const int r = RegionGreyHistogram(shape, image, bins); r != 0)
        return r;
    return SendToolHistogram(sensor, image, output, session, port, bins, matchIndex * 25, 1);
}
