// The 2D Reader's SnowFlake path: the region binarised with the tool's threshold selection into a
// bordered image, handed to the dot-code reader as its two-level work image, and drawn into the
// overlay with the reader's marks when asked.
#include "codes/matrix/reader2d_sensor.h"
#include "codes/matrix/snowflake_reader.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/shape_opp_points.h"
#include "imaging/workimage/bordered_image.h"
#include "inspection/sensor/inspection_context.h"
#include "vision/threshold/threshold_mgr.h"

#include <memory>
#include <new>

namespace {

// The settings are copied whole under the shared lock, so the caller works on one consistent set
// and holds no lock while using it. When ok comes back false the returned values are only the
// struct's defaults, so ok must be checked first.
SnowFlakeReaderParams CopyParams(CSensor& sensor, const SnowFlakeReaderParams& source, bool& ok) {
    SnowFlakeReaderParams p;
    ok = sensor.LockShared(5000);
    if (ok) {
        p = source;
        sensor.Unlock();
    }
    return p;
}

} // namespace

int CReader2DSensor::SetupSnowFlakeReader(CSnowFlakeReader& reader) {
    bool ok = false;
    const SnowFlakeReaderParams p = CopyParams(*this, SnowFlake, ok);
    // This return comes before the first setter, so after a timeout the reader still has what
    // SetDefaults gave it.
    if (!ok)
        return SENSOR_ERR_TIMEOUT;
    reader.SetBinarization(2, 0);
    reader.SetPolarity(p.Color);
    reader.SetSizeUpper(p.SizeUpper);
    reader.SetSizeLower(p.SizeLower);
    reader.SetScaleA(p.ScaleA);
    reader.SetScaleB(p.ScaleB);
    reader.SetOption1(p.Option[0]);
    reader.SetOption2(p.Option[1]);
    reader.SetOption4(p.Option[2]);
    reader.SetOption8(p.Option[3]);
    // Density is stored as a table index and is turned into the density value here; InspectSF
    // makes the opposite conversion for its result.
    reader.SetDensity(SnowFlakeDensityOfIndex(p.Density));
    reader.SetFormat(p.Format);
    reader.SetEccLevel(p.ECC);
    reader.SetDensitySearch(p.DensityOption);
    reader.SetMode(p.Mode);
    return 0;
}

int CReader2DSensor::BinarizeSnowFlakeRegion(CInspectionContext& ctx, CThresholdMgr& manager,
                                             const CRunRegion& region, CBorderedImage& target, bool dark) {
    if (target.Allocate(region.bounds, 0) != 0)
        return SENSOR_ERR_MEMORY;
    // The two values swap with the polarity so that a dot becomes 1 either way: dark passes 1 and
    // 0, light passes 0 and 1. The locating code tests bit 0 for a dot.
    const int r = manager.BinarizeRegion(*ctx.imageManager, target.rowTable, CPackedPoint(0, 0), region,
                                         dark ? 1 : 0, dark ? 0 : 1);
    // The target covers the region's whole bounding box, so what lies between the runs has to be
    // cleared or the surroundings could be taken for dots.
    target.FillOutsideRuns(region.rows, region.bounds, 0);
    return r;
}

void CReader2DSensor::DrawBinarizedRegion(CImageDraw& view, const CBorderedImage& image) {
    uint32_t flags = 0;
    if (LockShared(5000)) {
        flags = SnowFlake.DrawFlags;
        Unlock();
    }
    // A failed lock leaves flags at 0, so it ends here as well and nothing is drawn.
    if (flags == 0 || !image.pixels)
        return;
    uint8_t colours[256];
    // Bit 0 of flags works twice: it gives pixels without a selected bit the colour 10 instead of
    // 0, and it selects pixel bit 0. With flags 17, a pixel of 0 is drawn 10, one of 1 is drawn
    // 255 and one of 17 is drawn 6.
    const uint8_t start = (flags & 1) ? 10 : 0;
    for (uint8_t& c : colours)
        c = start;
    // Later classes win: a pixel's colour names its highest selected bit.
    const uint8_t byBit[8] = {255, 1, 2, 4, 6, 5, 3, 7};
    for (int v = 0; v < 255; ++v)
        for (int bit = 0; bit < 8; ++bit)
            if ((flags >> bit & 1) && (v >> bit & 1))
                colours[v] = byBit[bit];
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.width; ++x)
            view.SetPixel(image.originX + x, image.originY + y, colours[image.rowTable[y][x]]);
}

int CReader2DSensor::InspectSF(CInspectionContext& ctx, CReader2DOutput::CSFOutput& record) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CReader2DSensor::InspectSF");
    CTimingScope timing(statistic);
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    CImageDraw* im = ctx.imageManager;
    CThresholdMgr manager;
    if (!manager.IsValid() || !im || !ctx.pixelRegion)
        return SENSOR_ERR_MEMORY;
    CRunRegion region;
    if (const int r = ctx.pixelRegion->BuildRegion(region, 1, 0); r < 0)
        return r;
    const _POINTPAIR w = im->GetWindow();
    if (!region.IsEmpty())
        region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    if (const int r = manager.Configure(m_threshold, this, ctx.runKind != RUN_LIVE ? 1 : 0, &ctx.deadlines1);
        r != 0)
        return r == -7 ? int(SENSOR_ERR_MEMORY) : int(SENSOR_ERR_INVALID);
    const CIntRect& b = region.bounds;
    if (const int r = manager.ComputeThresholdOverRegion(*im, region, CPackedPoint(b.x0, b.y0),
                                                         CPackedPoint(b.x1, b.y1), 10000, 10000);
        r != 0)
        return r == SENSOR_ERR_TIMEOUT ? int(SENSOR_ERR_TIMEOUT) : int(SENSOR_ERR_INVALID);
    uint8_t color = 0;
    if (!LockShared(5000))
        return SENSOR_ERR_TIMEOUT;
    color = SnowFlake.Color;
    Unlock();
    CBorderedImage binary;
    if (const int r = BinarizeSnowFlakeRegion(ctx, manager, region, binary, color == 0); r != 0)
        return r;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    std::unique_ptr<CSnowFlakeReader> reader(new (std::nothrow) CSnowFlakeReader);
    if (!reader)
        return SENSOR_ERR_MEMORY;
    reader->SetDefaults();
    if (const int r = SetupSnowFlakeReader(*reader); r != 0)
        return r;
    // The work image is the bordered image row by row, its border columns included.
    reader->SetImageSize(binary.pitch, binary.rows);
    int result = kErrNoReader;
    // The pointer starts one byte before the first pixel, on the left border column, to agree with
    // the pitch-wide size set above. The reader's x is therefore one more than the column in
    // binary.
    if (reader->Decode(nullptr, binary.rowTable[0] - 1) == 1) {
        record.Text = reader->GetText();
        record.ECC = static_cast<uint8_t>(reader->GetEccLevel());
        record.DensityIndex = static_cast<uint8_t>(SnowFlakeDensityIndex(reader->GetDensityType()));
        record.Format = static_cast<uint8_t>(reader->GetFormat());
        result = 0;
    }
    // Drawing waits until after Decode because the reader puts its marks into these same pixels.
    // It happens whether or not a symbol was read, but not after the earlier returns.
    if (im->GetMarkingLevel() == 1)
        DrawBinarizedRegion(*im, binary);
    return result;
}
