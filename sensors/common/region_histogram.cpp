/*
 * Counts the grey values of the pixels under a shape, and sends a finished histogram to a client.
 * RegionGreyHistogram turns the shape into rows of runs, clips them to the image window and reads
 * the pixels they cover. SendToolHistogram shares no state with it: the caller keeps the 256 bins
 * between the two calls.
 */
#include "sensors/common/region_histogram.h"

#include "comms/image/plot_data.h"
#include "foundation/msg/tm_state.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/shape_opp_points.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"

#include <algorithm>

int RegionGreyHistogram(const CShapeOPPpoints* shape, CImageDraw& image, uint32_t bins[256]) {
    // Cleared before the first return, so the caller gets zeros rather than old counts when the
    // region fails.
    std::fill(bins, bins + 256, 0u);
    if (!shape)
        return SENSOR_ERR_OUTSIDE;
    CRunRegion region;
    if (const int r = shape->BuildRegion(region, 1, 0); r < 0)
        return r;
    const _POINTPAIR w = image.GetWindow();
    // The counting loop has no bounds test of its own and relies on this clipping.
    region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    CZORImage* source = image.GetImage();
    uint8_t** rows = source ? source->GetRows() : nullptr;
    if (region.IsEmpty() || !rows)
        return SENSOR_ERR_OUTSIDE;
    for (int k = 0; k < region.RowCount(); ++k) {
        const CRunRow& row = region.rows[k];
        // Region rows count from bounds.y0: with y0 = 40, k = 2 reads image row 42. Runs include
        // both end columns.
        const uint8_t* pixels = rows[region.bounds.y0 + k];
        for (int i = 0; i < row.count; ++i)
            for (int x = row.runs[i].x0; x <= row.runs[i].x1; ++x)
                ++bins[pixels[x]];
    }
    return 0;
}

int SendToolHistogram(CSensor& sensor, CImageDraw& image, CSensorOutput& output, TMState* session,
                      CPort* port, const uint32_t bins[256], int32_t marker, int kind) {
    if (!session || !session->reply || !port)
        return SENSOR_ERR_STREAM;
    PlotSeries series;
    series.slot = image.GetImageIndex();
    series.productHandle = static_cast<int16_t>(GetProductHandle(sensor.m_product));
    series.sensorId = static_cast<int16_t>(sensor.m_id);
    series.selector = output.m_outputNumber;
    series.stream = session->reply;
    series.port = port;
    series.axis[0] = marker;
    return SendHistogram(series, static_cast<int8_t>(kind), bins) < 0 ? int(SENSOR_ERR_STREAM) : 0;
}
