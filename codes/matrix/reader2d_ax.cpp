// The 2D Reader's Ambrotex paths: with a fixed size (and a cell polarity) the DataMatrix finder
// locates and samples the symbol; otherwise the region's neighbourhood is cropped and the Ambrotex
// decoder locates, samples and decodes by itself, marking what it found into the crop for the overlay.
#include "codes/matrix/ambrotex_decoder.h"
#include "codes/matrix/reader2d_sensor.h"

#include "foundation/stats/timing_statistic.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/line_math.h"
#include "imaging/image/zor_image.h"
#include "imaging/shape/shape_opp_points.h"
#include "inspection/sensor/inspection_context.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Reads a symbol in the sensor's region by one of two routes. With a fixed size and a locate mode
// other than 2, InspectAX presets the shared DataMatrix settings and runs InspectDM, whose level
// setup calls SetupAmbrotexFinder when the reader type is 2. Otherwise it copies a grey crop, has
// the decoder work in that copy and maps the corners back to image coordinates. Both routes build
// the decoder's records with MakeAmbrotexRecords, from settings copied under the shared hold and
// used after its release.
struct ContextDeleter {
    void operator()(AxContext* c) const { AxFreeContext(c); }
};

constexpr int kCropMargin = 8;
// Together with the height limit this bounds the grey copy at 800 x 600 = 480000 bytes.
constexpr int kCropMaxWidth = 800;
constexpr int kCropMaxHeight = 600;

} // namespace

// Fills the three records by position, so the order inside the word arrays is the layout itself
// and must not be rearranged. Each record is reset first, which leaves the words not written here
// at their defaults. InspectAX overrides some option words afterwards.
void CReader2DSensor::MakeAmbrotexRecords(const AmbrotexReaderParams& p, AxSymbolRecord& symbol,
                                          AxOptionsRecord& options, AxDrawRecord& draw) {
    symbol = AxSymbolRecord{};
    const int16_t words[9] = {p.FixedSize, p.MatrixSize,  p.SpareA, p.IndexContrast, p.LocateMode,
                              p.EDACLevel, p.SymbolCount, p.SpareC, p.Compression};
    std::memcpy(symbol.w, words, sizeof words);
    // Copied as raw bytes because the value lies across several 16-bit words; words 9 to 11 stay
    // at their defaults.
    std::memcpy(&symbol.w[12], &p.SpareDouble, sizeof p.SpareDouble);
    options = AxOptionsRecord{};
    const int16_t opts[17] = {p.SymbolType, p.OptionA,     p.OptionB,   p.BitsPerCell,  p.SampleWidth,
                              p.WindowLeft, p.WindowRight, p.WindowTop, p.WindowBottom, p.OptionC,
                              p.OptionD,    p.OptionE,     p.OptionF,   p.OptionG,      p.OptionH,
                              p.OptionI,    p.OptionJ};
    std::memcpy(options.w, opts, sizeof opts);
    // The no-read text and the serial settings keep their places; nothing reads them.
    std::memcpy(&options.w[17], p.NoReadText, sizeof p.NoReadText);
    // The text has words 17 to 56, so it may take at most 80 bytes; from here on the writes would
    // overwrite the tail of a longer one.
    options.w[57] = p.SpareD;
    std::memcpy(&options.w[58], &p.BaudRate, sizeof p.BaudRate);
    options.w[60] = static_cast<int16_t>(p.Parity);
    options.w[61] = p.DataBits;
    options.w[62] = p.StopBits;
    options.w[63] = p.SpareE;
    draw = AxDrawRecord{};
    std::memcpy(draw.w, p.DrawColors, sizeof p.DrawColors);
    std::memcpy(draw.w + 4, p.DrawSpare, sizeof p.DrawSpare);
}

// Runs after TransferFinderSettings and replaces the symbol size set there, now with explicit
// columns and rows where the matrix size is a known one. Called anew for each level, so each gets
// its own decoder context.
int CReader2DSensor::SetupAmbrotexFinder(CDataMatrixFind& f, const DataMatrixReaderParams& p) {
    AmbrotexReaderParams a;
    if (!LockShared(5000))
        return SENSOR_ERR_TIMEOUT;
    a = Ambrotex;
    Unlock();
    int columns = 0, rows = 0;
    if (a.FixedSize != 0) {
        // Even sizes from 10 to 48 are square: 24 gives 24 columns and 24 rows. A size that fits
        // neither case leaves both at 0.
        if (a.MatrixSize % 2 == 0 && a.MatrixSize >= 10 && a.MatrixSize <= 48)
            columns = rows = a.MatrixSize;
        else if (a.MatrixSize == 13 || a.MatrixSize == 17 || a.MatrixSize == 21) {
            // These three are tall: 13 gives 8 columns and 26 rows, 17 gives 10 and 34, 21 gives
            // 12 and 42.
            columns = (a.MatrixSize + 3) / 2;
            rows = 2 * a.MatrixSize;
        }
    }
    f.SetSymbolSize(p.SymbolSize, (p.LearnFlags & 0x80) != 0, columns, rows);
    AxSymbolRecord symbol;
    AxOptionsRecord options;
    AxDrawRecord draw;
    MakeAmbrotexRecords(a, symbol, options, draw);
    AxContext* context = AxAllocContext();
    if (!context)
        return SENSOR_ERR_MEMORY;
    f.SetAmbrotexContext(symbol, options, draw, context);
    return 0;
}

// On the crop route the record stays untouched until a decode succeeds. On the finder route it
// takes the finder's values even when InspectDM reports a failure, unless the deadline has passed.
int CReader2DSensor::InspectAX(CInspectionContext& ctx, CReader2DOutput::CAXOutput& record) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CReader2DSensor::InspectAX");
    CTimingScope timing(statistic);
    AmbrotexReaderParams p;
    if (!LockShared(5000))
        return SENSOR_ERR_TIMEOUT;
    p = Ambrotex;
    Unlock();
    CImageDraw* im = ctx.imageManager;
    if (!im || !ctx.pixelRegion)
        return SENSOR_ERR_MEMORY;

    if (p.FixedSize != 0 && p.LocateMode != 2) {
        // The finder path: the DataMatrix settings become the ones the finder needs for this run.
        // Other threads read them, so they change under the exclusive hold.
        if (!LockExclusive(5000))
            return SENSOR_ERR_TIMEOUT;
        DataMatrix = DataMatrixReaderParams{};
        // The polarity is fixed by the locate mode, 0 giving type 2 and the rest type 1; it holds
        // during the learn because bit 4 is not among the learn flags.
        DataMatrix.ModuleType = p.LocateMode == 0 ? 2 : 1;
        // 0x49 is 0x40 + 8 + 1: mirroring, side lengths and symbol type are left open for the
        // finder, while size, binarize method and sampling step are not.
        DataMatrix.LearnFlags = 0x49;
        DataMatrix.EdgeGap = 1;
        // Makes InspectDM treat the run as a learn, without which the open bits above would have
        // no effect.
        DataMatrix.LearnPending = 1;
        DataMatrix.MinBorderScore = 95;
        DataMatrix.MaxSkew = 6;
        DataMatrix.MaxAxialNonuniformity = 10;
        // Bit 0x40 makes InspectDM sample the best failed attempt once more so that it can be
        // drawn.
        DataMatrix.FinderDrawFlags = p.DrawColors[0] != 0 ? 0x60 : 4;
        Unlock();
        if (ctx.deadlines1.IsExpired())
            return SENSOR_ERR_TIMEOUT;
        // The finder fills a DataMatrix record; the Ambrotex record takes what the two share.
        CReader2DOutput::CDMOutput found;
        // With the owner passed on, InspectDM sets the output's frame itself; this route does not
        // touch it again.
        found.Owner = record.Owner;
        const int r = InspectDM(ctx, found);
        if (ctx.deadlines1.IsExpired())
            return SENSOR_ERR_TIMEOUT;
        record.Text = found.Text;
        record.BorderIntegrity = found.BorderIntegrity;
        record.NumErrors = found.NumErrors;
        record.MinSideLength = found.MinSideLength;
        record.MaxSideLength = found.MaxSideLength;
        record.SideLengthMin = found.SideLengthMin;
        record.SideLengthMax = found.SideLengthMax;
        record.SpareValue = found.SpareValue;
        record.SymbolSkew = found.SymbolSkew;
        record.AxialNonuniformity = found.AxialNonuniformity;
        record.Polarity = found.Polarity;
        record.SamplingStepUsed = found.SamplingStepUsed;
        record.BinarizeMethodUsed = found.BinarizeMethodUsed;
        std::memcpy(record.Corners, found.Corners, sizeof record.Corners);
        record.CornersValid = found.CornersValid;
        record.NumErrors32 = record.NumErrors;
        return r;
    }

    CZORImage* image = im->GetCurrentImage();
    uint8_t* const* rows = im->GetRowTable();
    if (!image || !rows)
        return SENSOR_ERR_MEMORY;
    const _POINTPAIR w = im->GetWindow();
    const CIntRect window(w.first.x, w.first.y, w.second.x, w.second.y);
    CIntRect box = ctx.pixelRegion->GetBoundingBox();
    // Intersects two rectangles with inclusive ends, so x0 == x1 is still one pixel wide; false
    // means that nothing is left.
    auto clip = [](CIntRect& r, const CIntRect& to) {
        r.x0 = std::max(r.x0, to.x0);
        r.y0 = std::max(r.y0, to.y0);
        r.x1 = std::min(r.x1, to.x1);
        r.y1 = std::min(r.y1, to.y1);
        return r.x0 <= r.x1 && r.y0 <= r.y1;
    };
    if (!clip(box, window))
        return SENSOR_ERR_OUTSIDE;
    CIntRect crop(box.x0 - kCropMargin, box.y0 - kCropMargin, box.x1 + kCropMargin, box.y1 + kCropMargin);
    // The result needs no check: the crop contains the box, which is already known to overlap the
    // window.
    clip(crop, window);
    // A crop that is too wide gives up its left margin first and is then cut on the right. A box
    // from 100 to 899 gives 92 to 907, 816 wide; dropping the left margin leaves 808, and the cut
    // ends it at 899.
    if (crop.x1 - crop.x0 + 1 > kCropMaxWidth) {
        crop.x0 = std::max(box.x0, window.x0);
        if (crop.x1 - crop.x0 + 1 > kCropMaxWidth)
            crop.x1 = crop.x0 + kCropMaxWidth - 1;
    }
    if (crop.y1 - crop.y0 + 1 > kCropMaxHeight) {
        crop.y0 = std::max(box.y0, window.y0);
        if (crop.y1 - crop.y0 + 1 > kCropMaxHeight)
            crop.y1 = crop.y0 + kCropMaxHeight - 1;
    }
    // The window words below are relative to the crop, so the box must shrink with it.
    clip(box, crop);
    const int cw = crop.x1 - crop.x0 + 1, ch = crop.y1 - crop.y0 + 1;
    // Zero-filled, so the text reads as empty until the decoder writes to it.
    std::unique_ptr<char[]> text(new (std::nothrow) char[kAxTextBytes]());
    std::unique_ptr<uint8_t[]> grey(new (std::nothrow) uint8_t[static_cast<size_t>(cw) * ch]);
    if (!text || !grey)
        return SENSOR_ERR_MEMORY;
    // Grey levels 0..4 become 5, so that the decoder's marks 1..4 never meet an image pixel.
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            const uint8_t v = rows[crop.y0 + y][crop.x0 + x];
            grey[static_cast<size_t>(y) * cw + x] = v < 5 ? 5 : v;
        }
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    AxSymbolRecord symbol;
    AxOptionsRecord options;
    AxDrawRecord draw;
    MakeAmbrotexRecords(p, symbol, options, draw);
    options.w[AX_BITS_PER_CELL] = static_cast<int16_t>(p.BitsPerCell * 2);
    // Inclusive positions inside the crop replace the window from the settings: a box starting at
    // 100 in a crop starting at 92 gives 8.
    options.w[AX_WINDOW_LEFT] = static_cast<int16_t>(box.x0 - crop.x0);
    options.w[AX_WINDOW_RIGHT] = static_cast<int16_t>(box.x1 - crop.x0);
    options.w[AX_WINDOW_TOP] = static_cast<int16_t>(box.y0 - crop.y0);
    options.w[AX_WINDOW_BOTTOM] = static_cast<int16_t>(box.y1 - crop.y0);
    const bool marking = im->GetMarkingLevel() == 1;
    if (!marking)
        draw = AxDrawRecord{};
    // Must outlive the decode, because the error count and the corners are read from it
    // afterwards; the deleter frees it on every return.
    std::unique_ptr<AxContext, ContextDeleter> context(AxAllocContext());
    if (!context)
        return SENSOR_ERR_MEMORY;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    const AxExtraRecord extra{};
    const int decoded =
        AxDecodeImage(cw, ch, grey.get(), text.get(), &symbol, &options, &draw, &extra, context.get());
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    // Stands before the check of the decode result, so a failed read shows its marks too. The
    // whole crop is redrawn, unmarked pixels as their grey value.
    if (marking && (p.DrawColors[0] || p.DrawColors[1] || p.DrawColors[2] || p.DrawColors[3])) {
        static const uint8_t kMarkColour[5] = {0, 1, 4, 2, 6};
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                const uint8_t v = grey[static_cast<size_t>(y) * cw + x];
                if (v < 5)
                    im->SetPixel(crop.x0 + x, crop.y0 + y, kMarkColour[v]);
                else
                    im->SetPixelRgb(crop.x0 + x, crop.y0 + y, v, v, v);
            }
    }
    if (decoded < 1)
        return kErrNoReader;
    if (ctx.deadlines1.IsExpired())
        return SENSOR_ERR_TIMEOUT;
    record.Text = text.get();
    // The 0.1 keeps the cast from dropping a count that lies just below a whole number: 2.95
    // becomes 3, and 3 stays 3.
    record.NumErrors32 = static_cast<int32_t>(AxGetErrorCount(context.get()) + 0.1);
    int16_t corners[8];
    AxGetCorners(context.get(), corners);
    // The decoder counts rows upwards from the crop's bottom row; its corners 2 and 3 trade places.
    const int order[4] = {0, 1, 3, 2};
    for (int i = 0; i < 4; ++i) {
        const int k = order[i];
        // With a crop starting at x 92 and ending at y 499, the decoder's corner (12, 10) becomes
        // (104, 489).
        record.Corners[i] = {static_cast<float>(crop.x0 + corners[2 * k]),
                             static_cast<float>(crop.y1 - corners[2 * k + 1])};
    }
    // Taken afresh because the box above may have been cut to the crop; the corners are tested
    // against the region's box within the window.
    CIntRect again = ctx.pixelRegion->GetBoundingBox();
    if (!clip(again, window))
        return SENSOR_ERR_OUTSIDE;
    bool inside = true;
    for (const auto& c : record.Corners)
        inside = inside && IsDoublePointInRect(CDoublePoint{c.x, c.y}, again);
    // A corner outside only clears this flag; the read still counts as a success.
    record.CornersValid = inside ? 1 : 0;
    if (CReader2DOutput* out = record.Owner) {
        // The frame has its origin at corner 3 and its first axis, of unit length, towards corner
        // 2.
        const CShapePoint origin(record.Corners[3].x, record.Corners[3].y);
        const CShapePoint along(record.Corners[2].x - record.Corners[3].x,
                                record.Corners[2].y - record.Corners[3].y);
        out->m_frame = CShapeOffset(origin, along.Normalized());
        out->m_frameValid = 1;
    }
    return 0;
}
