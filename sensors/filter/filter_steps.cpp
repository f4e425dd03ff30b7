/*
 * Runs single steps of an image filter sequence and streams their parameters. A CFilterItem
 * carries a type and the record belonging to it: Read fetches the type first and then picks the
 * record, and ProcessFilter hands the item to Dispatch, which sets up the matching filter over the
 * box between two packed corners. Steps return 0 on success; among the errors, -70 is used for a
 * passed deadline, -64 mostly for failed allocation and -78 mostly for images that a filter
 * refuses. Bad stored values are limited or refused when a step runs, so saving an item writes
 * back what was read.
 */
#include "sensors/filter/filter_steps.h"

#include "foundation/os/ks_os.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/zor_image.h"
#include "imaging/pixel/row_kernels.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "sensors/color/cs_sensor.h"
#include "vision/filters/blob_filters.h"
#include "vision/filters/edge_detection.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/filters/point_filters.h"
#include "vision/filters/reconstruct_filter.h"
#include "vision/filters/scale_filters.h"
#include "vision/filters/subtract_filter.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

constexpr int kReshuffleSplit = 200;

bool Expired(CAlarm* deadline) {
    return CIPFilters::Expired(deadline);
}

// Percentages and radii as the filters can take them; the stored records keep what was read.
int Percent(int32_t v) {
    return std::clamp<int32_t>(v, 0, 100);
}
int Radius(uint32_t v) {
    // The comparison is unsigned, so a huge stored radius such as 4294967295 becomes 32767 and
    // cannot turn negative in the cast.
    return static_cast<int>(std::min<uint32_t>(v, 0x7FFF));
}

// A kernel of r rows of c coefficients; false without memory.
bool BuildKernel(CConvolveFilter::Kernel& k, int rows, int columns,
                 int8_t (*coefficient)(int, int, const void*), const void* context) {
    if (!k.SetSize(rows, true))
        return false;
    for (int i = 0; i < rows; ++i) {
        if (!k[i].SetSize(columns, true))
            return false;
        // coefficient is a plain function pointer, so the lambdas passed in cannot capture; their
        // table arrives through context instead.
        for (int j = 0; j < columns; ++j)
            k[i][j] = coefficient(i, j, context);
    }
    return true;
}

int Convolve(CZORImage* source, CZORImage* target, CPackedPoint c0, CPackedPoint c1,
             const CConvolveFilter::Kernel& k, int divisor, bool clipNegative, CAlarm* deadline) {
    CConvolveFilter filter;
    filter.SetKernel(k, divisor, clipNegative ? 1 : 0);
    if (!filter.SetImages(source, target))
        return -78;
    return filter.Apply(c0, c1, deadline);
}

int FixedKernel(CZORImage* source, CZORImage* target, CPackedPoint c0, CPackedPoint c1,
                const int8_t (&values)[3][3], int divisor, CAlarm* deadline) {
    CConvolveFilter::Kernel k;
    // The 3 x 3 array decays to a pointer to rows of three, which is the type the lambda casts
    // back to.
    if (!BuildKernel(
            k, 3, 3, [](int i, int j, const void* v) { return static_cast<const int8_t(*)[3]>(v)[i][j]; },
            values))
        return -64;
    return Convolve(source, target, c0, c1, k, divisor, false, deadline);
}

// Border cells of a 3 x 3 window clockwise from the top-left corner.
constexpr int kBorder[8][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}, {1, 0}};

// Builds one of eight compass kernels: three neighbouring border cells get 5, the other five -3
// and the centre 0. The sum is 3 * 5 - 5 * 3 = 0, so an even area gives no response.
void KirschKernel(int n, int8_t (&k)[3][3]) {
    for (auto& row : k)
        for (int8_t& v : row)
            v = -3;
    k[1][1] = 0;
    for (int i = 0; i < 3; ++i) {
        // The modulo lets the group of three wrap round the corner: n = 0 marks the top row, n = 7
        // marks the left, top-left and top cells.
        const int* cell = kBorder[(n + i) % 8];
        k[cell[0]][cell[1]] = 5;
    }
}

// Keeps for each pixel the strongest of the eight directions. Direction 0 is written straight into
// the target, the other seven go through a temporary image and are merged in by maximum.
int Kirsch(CZORImage* source, CZORImage* target, CPackedPoint c0, CPackedPoint c1, CAlarm* deadline) {
    int8_t values[3][3];
    KirschKernel(0, values);
    // The divisor of 16 keeps the largest response within a byte: 15 * 255 / 16 is 239. This pass
    // has to come first, because the merge below reads the target.
    if (const int r = FixedKernel(source, target, c0, c1, values, 16, deadline); r != 0)
        return r;
    CZORImage* raw = nullptr;
    if (!source->CreateSameKind(&raw) || !raw)
        return -64;
    // Takes ownership at once, so each early return below frees the temporary image.
    std::unique_ptr<CZORImage> temporary(raw);
    int first = 0, last = -1;
    if (!target->GetPlaneRange(&first, &last))
        return -78;
    const CIntRect box = CIPFilters::RectOf(c0, c1);
    // Starts at 1 because direction 0 is already in the target.
    for (int n = 1; n < 8; ++n) {
        KirschKernel(n, values);
        CConvolveFilter::Kernel k;
        if (!BuildKernel(
                k, 3, 3, [](int i, int j, const void* v) { return static_cast<const int8_t(*)[3]>(v)[i][j]; },
                values))
            return -64;
        CConvolveFilter filter;
        filter.SetKernel(k, 16, 0);
        if (!filter.SetImages(source, temporary.get()))
            return -78;
        if (const int r = filter.Apply(c0, c1, deadline); r != 0)
            return r;
        // Both images are windowed on the box cut to the source.
        const int x0 = std::max<int>(box.x0, std::max(target->x0, temporary->x0));
        const int x1 = std::min<int>(box.x1, std::min(target->x1, temporary->x1));
        const int y0 = std::max<int>(box.y0, std::max(target->y0, temporary->y0));
        const int y1 = std::min<int>(box.y1, std::min(target->y1, temporary->y1));
        for (int p = first; p <= last; ++p) {
            uint8_t** t = target->GetPlaneRows(p);
            uint8_t** s = temporary->GetPlaneRows(p);
            // An empty width must be skipped, since it would give MaxOfRows a length of zero or
            // less. An empty height simply runs no rows.
            if (!t || !s || x1 < x0)
                continue;
            // The target row is both an input and the output, so the maximum builds up over the
            // seven passes.
            for (int y = y0; y <= y1; ++y)
                MaxOfRows(t[y] + x0, x1 - x0 + 1, t[y] + x0, s[y] + x0);
        }
    }
    return 0;
}

int SizeTarget(CZORImage* source, CZORImage* target, CPackedPoint c0, CPackedPoint c1) {
    if (!source || !target)
        return -78;
    // The target takes the box as its window and the source's pixel size; failure here is reported
    // as lack of memory.
    return target->SetWindow(c0, c1, source->bytesPerPixel) ? 0 : -64;
}

int Morphology(bool erode, CZORImage* source, CZORImage* target, CPackedPoint c0, CPackedPoint c1, int rx,
               int ry, CAlarm* deadline) {
    if (erode) {
        CErodeFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return f.Apply(c0, c1, rx, ry, deadline);
    }
    CDilateFilter f;
    if (!f.SetImages(source, target))
        return -78;
    return f.Apply(c0, c1, rx, ry, deadline);
}

// The first pass writes into an image its filter owns; the second reads it into the target.
int MorphologyPair(bool erodeFirst, CZORImage* source, CZORImage* target, CPackedPoint c0, CPackedPoint c1,
                   int rx, int ry, CAlarm* deadline) {
    // Both filters live until the function returns. That matters because the intermediate image
    // belongs to the first one and is still read by the second pass.
    CErodeFilter erode;
    CDilateFilter dilate;
    CMorphologyFilter& first = erodeFirst ? static_cast<CMorphologyFilter&>(erode) : dilate;
    if (!first.SetImages(source, nullptr))
        return -78;
    const int r = erodeFirst ? erode.Apply(c0, c1, rx, ry, deadline) : dilate.Apply(c0, c1, rx, ry, deadline);
    if (r != 0)
        return r;
    // The second pass is the opposite operation with the same box and radii. Erosion followed by
    // dilation is a morphological opening, the other order a closing.
    return Morphology(!erodeFirst, first.GetTarget(), target, c0, c1, rx, ry, deadline);
}

int IntensityStep(const IntensityParams& p, CZORImage* source, CZORImage* target, CPackedPoint c0,
                  CPackedPoint c1, CAlarm* deadline) {
    if (!source || !target || !target->SetWindow(c0, c1, source->bytesPerPixel))
        return -78;
    // Modes up to 4 only copy. 1 to 3 select a single plane; 0, 4 and negative values all pass 4,
    // the value the plain copy step uses.
    if (p.Mode <= 4) {
        const int plane = p.Mode >= 1 && p.Mode <= 3 ? p.Mode : 4;
        return target->CopyRect(source, c0, c1, plane) ? 0 : -78;
    }
    CIntensityFilter filter;
    if (!filter.SetImages(source, target))
        return -78;
    // The choice follows the image, not Mode. Since Read fetches the weights just for mode 5 and
    // the gain just for mode 6, a grey image in mode 5 works with whatever Gain already holds.
    if (source->IsColor())
        return filter.Apply(c0, c1, deadline, static_cast<int>(p.WeightRed * 256),
                            static_cast<int>(p.WeightGreen * 256), static_cast<int>(p.WeightBlue * 256));
    // Factors are passed in 1/256 units and cut, not rounded: 0.5 becomes 128 and 0.3 becomes 76.
    return filter.Apply(c0, c1, deadline, static_cast<int>(p.Gain * 256), 0, 0);
}

bool Counted(const CInspectionContext* ctx) {
    // Teaching is tied to live runs, so a test run or a call without a context cannot overwrite
    // the stored balance images.
    return ctx && ctx->runKind == RUN_LIVE;
}

// Works in two phases: an optional teach under the exclusive lock, then the correction under a
// shared lock. The locks are skipped when no sensor is given, and so is teaching.
int FovStep(bool reference, const FovParams& p, CSensor* sensor, CInspectionContext* ctx, CZORImage* source,
            CZORImage* target, CPackedPoint c0, CPackedPoint c1, CAlarm* deadline) {
    CFOVBalance& balance = GetFOVBalance();
    // The teach bits are signed bytes. A negative one such as -1 becomes 255 here and fails the
    // test for less than 128, which turns teaching off.
    const int bit = static_cast<uint8_t>(reference ? p.ReferenceTeachBit : p.BackgroundTeachBit);
    if (sensor && ctx && Counted(ctx) && bit < 128 && sensor->IsTrainingRequested(ctx->imageManager, bit)) {
        sensor->LockExclusive(-1);
        CZORImage* image = ctx->imageManager ? ctx->imageManager->GetSourceImage() : nullptr;
        if (reference)
            balance.TeachReference(image);
        else
            balance.TeachBackground(image);
        const bool stored = balance.SaveNow();
        // Released before the result is examined, so that a failed save does not leave the sensor
        // locked.
        sensor->Unlock();
        if (!stored)
            return -64;
    }
    if (sensor)
        sensor->LockShared(-1);
    // From here on the branches set result instead of returning, because the shared lock must be
    // given back at the end.
    int result = 0;
    if (reference ? !balance.IsReferenceValid() : !balance.IsBackgroundValid()) {
        // Nothing has been taught yet, so there is nothing to correct with.
        result = -1;
    } else if (!source || !target || !target->SetWindow(c0, c1, source->bytesPerPixel)) {
        result = -64;
    } else if (reference) {
        const bool ok = balance.ApplyReference(source, target, c0.ToWord(), c1.ToWord(), deadline);
        // The deadline is looked at first: a run that ended late reports -70 whether or not the
        // correction succeeded.
        result = Expired(deadline) ? -70 : ok ? 0 : -78;
    } else {
        // Outside the taught background nothing is subtracted: those pixels are 0.
        target->Fill(0);
        const bool ok = balance.SubtractBackground(source, target, c0.ToWord(), c1.ToWord(),
                                                   p.BackgroundClipNegative, deadline);
        result = Expired(deadline) ? -70 : ok ? 0 : -78;
    }
    if (sensor)
        sensor->Unlock();
    return result;
}

int ColorFilterStep(const ColorFilterParams& p, CSensor* sensor, CZORImage* source, CZORImage* target,
                    CPackedPoint c0, CPackedPoint c1, CAlarm* deadline) {
    CClusterData* colour = nullptr;
    // An id of 0xFFFF means that no colour tool is chosen. Without a tool, or with one of another
    // type, colour stays null and the step ends with -2.
    CSensor* tool = sensor && p.ColorToolId != 0xFFFF ? sensor->FindSibling(p.ColorToolId) : nullptr;
    // The module type is compared before the cast, since the id could name any kind of sensor.
    if (tool && tool->GetModuleId() == CCSSensor::kType)
        colour = static_cast<CCSSensor*>(tool)->GetColor(p.ColorIndex);
    if (!colour || !colour->Table())
        return -2;
    CColorClassRecord record;
    record.kind = colour->colorMode == 1 ? 1 : 0;
    record.table = colour->Table();
    // A colour table works only on a colour image and a grey table only on a grey one; a mismatch
    // is refused before the filter touches a pixel.
    if (!source || (record.kind == 1) != source->IsColor())
        return -75;
    // A table of the other length would be read past its end.
    if (colour->TableLength() !=
        (record.kind == 1 ? CClusterData::kColorTableSize : CClusterData::kGreyTableSize))
        return -75;
    CColorFilter filter;
    if (!filter.SetImages(source, target))
        return -78;
    return filter.Apply(&record, c0, c1, deadline, p.RemoveColor ? 1 : 0);
}

int ReshuffleStep(CZORImage* source, CZORImage* target, CPackedPoint c0, CPackedPoint c1, CAlarm* deadline) {
    CReshuffleFilter filter;
    if (!filter.SetImages(source, target))
        return -78;
    return filter.Apply(c0, c1, deadline, kReshuffleSplit);
}

// Maps a step type to its filter. Nearly all cases follow one pattern: build the filter on the
// stack, bind source and target, give up with -78 if they are refused, then apply it to the box.
int Dispatch(CSensor* sensor, CInspectionContext* ctx, CZORImage* source, CZORImage* target, CPackedPoint c0,
             CPackedPoint c1, const CFilterItem& item, CAlarm* deadline) {
    switch (item.type) {
    case STEP_COPY:
        if (const int r = SizeTarget(source, target, c0, c1); r != 0)
            return r;
        return target->CopyRect(source, c0, c1, 4) ? 0 : -78;
    case STEP_GRADIENT:
    case STEP_GRADIENT_Y:
    case STEP_GRADIENT_X: {
        CGradientFilter f;
        if (!f.SetImages(source, target))
            return -78;
        if (item.type == STEP_GRADIENT)
            return f.Apply(c0, c1, deadline, 1);
        return item.type == STEP_GRADIENT_Y ? f.ApplyVertical(c0, c1, deadline, 1)
                                            : f.ApplyHorizontal(c0, c1, deadline, 1);
    }
    case STEP_SMOOTH: {
        // The weights add up to 8 * 7 + 8 = 64, the divisor, so an even area keeps its level.
        static const int8_t smooth[3][3] = {{7, 7, 7}, {7, 8, 7}, {7, 7, 7}};
        return FixedKernel(source, target, c0, c1, smooth, 64, deadline);
    }
    case STEP_LAPLACE: {
        // The weights add up to 0, so only differences from the neighbours leave a response.
        static const int8_t laplace[3][3] = {{-1, -1, -1}, {-1, 8, -1}, {-1, -1, -1}};
        return FixedKernel(source, target, c0, c1, laplace, 1, deadline);
    }
    case STEP_GRADIENT_SUBTRACT: {
        CGradientFilter gradient;
        // With only a source set, the gradient goes into an image reached through GetTarget. The
        // gradient filter must therefore stay alive until the subtraction has used that image as
        // its reference.
        if (!gradient.SetSource(source))
            return -78;
        if (const int r = gradient.Apply(c0, c1, deadline, 1); r != 0)
            return r;
        CSubtractFilter subtract;
        subtract.SetReferenceImage(gradient.GetTarget());
        if (!subtract.SetImages(source, target))
            return -78;
        return subtract.Subtract(c0, c1, deadline, true, false);
    }
    case STEP_MEDIAN: {
        CMedianFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return f.Apply(c0, c1, deadline);
    }
    case STEP_KIRSCH:
        return Kirsch(source, target, c0, c1, deadline);
    case STEP_CONVOLVE: {
        const ConvolveParams& p = item.convolve;
        // The stored kernel has five rows of five: other sizes are refused, the record kept.
        if (p.Rows < 1 || p.Rows > ConvolveParams::kSide || p.Columns < 1 ||
            p.Columns > ConvolveParams::kSide)
            return -75;
        CConvolveFilter::Kernel k;
        if (!BuildKernel(
                k, p.Rows, p.Columns,
                [](int i, int j, const void* v) {
                    // The stride is 5 whatever Columns says, so a 3 x 3 kernel uses entries 0 to
                    // 2, 5 to 7 and 10 to 12. Only the low byte counts: 255 becomes -1 and 200
                    // becomes -56.
                    return static_cast<int8_t>(static_cast<const ConvolveParams*>(v)->Kernel[i * 5 + j] &
                                               0xFF);
                },
                &p))
            return -64;
        // A stored divisor of 0 is taken as 1 to avoid dividing by zero.
        return Convolve(source, target, c0, c1, k, p.Divisor == 0 ? 1 : p.Divisor, p.ClipNegative, deadline);
    }
    case STEP_ERODE:
    case STEP_DILATE:
        return Morphology(item.type == STEP_ERODE, source, target, c0, c1, Radius(item.morphology.RadiusX),
                          Radius(item.morphology.RadiusY), deadline);
    case STEP_ERODE_DILATE:
    case STEP_DILATE_ERODE:
        // Both passes share one pair of radii, limited on the way in.
        return MorphologyPair(item.type == STEP_ERODE_DILATE, source, target, c0, c1,
                              Radius(item.morphology.RadiusX), Radius(item.morphology.RadiusY), deadline);
    case STEP_RECONSTRUCT_ASCENDING:
    case STEP_RECONSTRUCT_DESCENDING: {
        CReconstructFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return item.type == STEP_RECONSTRUCT_ASCENDING ? f.ReconstructAscending(c0, c1, 4, deadline)
                                                       : f.ReconstructDescending(c0, c1, 4, deadline);
    }
    case STEP_AGGREGATION:
        // Reports success without touching the target.
        return 0;
    case STEP_INTENSITY:
        return IntensityStep(item.intensity, source, target, c0, c1, deadline);
    case STEP_FOV_REFERENCE:
    case STEP_FOV_BACKGROUND:
        return FovStep(item.type == STEP_FOV_REFERENCE, item.fov, sensor, ctx, source, target, c0, c1,
                       deadline);
    case STEP_COLOR_FILTER:
        return ColorFilterStep(item.colorFilter, sensor, source, target, c0, c1, deadline);
    case STEP_INVERSE_LOG: {
        CInverseLogFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return f.Apply(c0, c1, deadline);
    }
    case STEP_EDGE_DETECTION:
        // Only the percentage is limited; the distance goes to the edge detection as stored.
        return RunEdgeDetection(source, target, c0, c1, item.edge.Distance,
                                Percent(item.edge.ThresholdPercent), item.edge.Binary, true, deadline);
    case STEP_BLOB_FILTER: {
        CBlobExtractParams params = item.blob.Blob;
        CIPBlobFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return f.Apply(c0, c1, Percent(item.blob.LevelPercent), params, deadline);
    }
    case STEP_SEGMENTATION: {
        CBlobExtractParams params = item.segmentation.Blob;
        // Set on a local copy: segmentation runs with this value whatever the record says, and the
        // record itself stays as loaded.
        params.eightConnected = 0;
        CIPSegmentationFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return f.Apply(c0, c1, item.segmentation.EdgeThreshold, item.segmentation.EdgeDistance, params,
                       deadline);
    }
    case STEP_HISTOGRAM_EQUALIZE: {
        CHistEqualizeFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return f.Apply(c0, c1, deadline);
    }
    case STEP_RESHUFFLE:
        return ReshuffleStep(source, target, c0, c1, deadline);
    case STEP_FLIP: {
        CFlipFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return f.Apply(c0, c1, deadline, item.flip.FlipMode);
    }
    case STEP_LINEAR_STRETCH: {
        const StretchParams& p = item.stretch;
        // Low and high alternate per channel in the order red, green, blue. Swapping two entries
        // would still compile, so keep the order when editing.
        const uint8_t ranges[6] = {p.LowRed, p.HighRed, p.LowGreen, p.HighGreen, p.LowBlue, p.HighBlue};
        CLinearStretchFilter f;
        if (!f.SetImages(source, target))
            return -78;
        return f.Apply(c0, c1, ranges, deadline, p.SingleRange);
    }
    default:
        // Unknown types pass as success and leave the target as it was.
        return 0;
    }
}

} // namespace

// ---- records ----

ConvolveParams::ConvolveParams() {
    // The whole stored square is filled, so enlarging Rows or Columns later finds coefficients of
    // 1 and not stray values.
    for (int32_t& v : Kernel)
        v = 1;
}

bool ConvolveParams::Read(CZorIStream& s) {
    bool ok = true;
    // With &= instead of && each read is still attempted after a failure, and one failure is
    // enough to make the result false. The other records do the same.
    ok &= s.ReadInt(&Rows) == 0;
    ok &= s.ReadInt(&Columns) == 0;
    ok &= s.ReadInt(&Divisor) == 0;
    ok &= s.ReadBool(&ClipNegative) == 0;
    // The full square is read whatever Rows and Columns say, which keeps the record at a fixed
    // length. Write does likewise.
    for (int32_t& v : Kernel)
        ok &= s.ReadInt(&v) == 0;
    return ok;
}

void ConvolveParams::Write(CZorOStream& s) const {
    s.WriteInt(Rows);
    s.WriteInt(Columns);
    s.WriteInt(Divisor);
    s.WriteBool(ClipNegative);
    for (int32_t v : Kernel)
        s.WriteInt(v);
}

bool MorphologyParams::Read(CZorIStream& s) {
    bool ok = true;
    ok &= s.ReadUInt(&RadiusX) == 0;
    ok &= s.ReadUInt(&RadiusY) == 0;
    return ok;
}

void MorphologyParams::Write(CZorOStream& s) const {
    s.WriteUInt(RadiusX);
    s.WriteUInt(RadiusY);
}

bool IntensityParams::Read(CZorIStream& s) {
    bool ok = true;
    ok &= s.ReadShort(&Mode) == 0;
    // Mode decides how long the record is: three weights for 5, one gain for 6, nothing more
    // otherwise. Write has to branch the same way, or the items that follow would be read from the
    // wrong place.
    if (Mode == 5) {
        ok &= s.ReadDouble(&WeightRed) == 0;
        ok &= s.ReadDouble(&WeightGreen) == 0;
        ok &= s.ReadDouble(&WeightBlue) == 0;
    } else if (Mode == 6) {
        ok &= s.ReadDouble(&Gain) == 0;
    }
    return ok;
}

void IntensityParams::Write(CZorOStream& s) const {
    s.WriteShort(Mode);
    if (Mode == 5) {
        s.WriteDouble(WeightRed);
        s.WriteDouble(WeightGreen);
        s.WriteDouble(WeightBlue);
    } else if (Mode == 6) {
        s.WriteDouble(Gain);
    }
}

bool FovParams::Read(CZorIStream& s) {
    bool ok = true;
    // Goes through a plain char because that is what ReadChar fills; the cast to int8_t then keeps
    // negative values negative even where char is unsigned.
    char c = 0;
    ok &= s.ReadChar(&c) == 0;
    ReferenceTeachBit = static_cast<int8_t>(c);
    ok &= s.ReadChar(&c) == 0;
    BackgroundTeachBit = static_cast<int8_t>(c);
    ok &= s.ReadBool(&BackgroundClipNegative) == 0;
    return ok;
}

void FovParams::Write(CZorOStream& s) const {
    s.WriteChar(static_cast<char>(ReferenceTeachBit));
    s.WriteChar(static_cast<char>(BackgroundTeachBit));
    s.WriteBool(BackgroundClipNegative);
}

bool ColorFilterParams::Read(CZorIStream& s) {
    bool ok = true;
    ok &= s.ReadUShort(&ColorToolId) == 0;
    ok &= s.ReadInt(&ColorIndex) == 0;
    ok &= s.ReadBool(&RemoveColor) == 0;
    return ok;
}

void ColorFilterParams::Write(CZorOStream& s) const {
    // Stores only the id and index of the colour. The tool is looked up again on each run, so it
    // may be changed or removed in between.
    s.WriteUShort(ColorToolId);
    s.WriteInt(ColorIndex);
    s.WriteBool(RemoveColor);
}

bool CEdgeDetectParams::Read(CZorIStream& s) {
    bool ok = s.ReadInt(&Distance) == 0;
    ok &= s.ReadInt(&ThresholdPercent) == 0;
    ok &= s.ReadBool(&Binary) == 0;
    return ok;
}

bool CEdgeDetectParams::Write(CZorOStream& s) const {
    s.WriteInt(Distance);
    s.WriteInt(ThresholdPercent);
    s.WriteBool(Binary);
    return true;
}

namespace {
// Shared by the blob and segmentation records, so a change here alters the starting values of
// both.
void BlobStepDefaults(CBlobExtractParams& b) {
    b.eightConnected = 0;
    b.keepEdgeBlobs = 1;
    b.polarity = 1;
    b.minimumArea = 10;
    b.maximumArea = -1;
}
} // namespace

BlobFilterParams::BlobFilterParams() {
    BlobStepDefaults(Blob);
}

bool BlobFilterParams::Read(CZorIStream& s) {
    bool ok = true;
    ok &= s.ReadInt(&LevelPercent) == 0;
    // The nested record signals success with 0, whereas the records in this group return true,
    // hence the comparison.
    ok &= Blob.Read(s) == 0;
    return ok;
}

void BlobFilterParams::Write(CZorOStream& s) {
    s.WriteInt(LevelPercent);
    Blob.Write(s);
}

bool FlipParams::Read(CZorIStream& s) {
    bool ok = true;
    char c = 0;
    ok &= s.ReadChar(&c) == 0;
    FlipMode = static_cast<int8_t>(c);
    return ok;
}

void FlipParams::Write(CZorOStream& s) const {
    s.WriteChar(static_cast<char>(FlipMode));
}

SegmentationParams::SegmentationParams() {
    BlobStepDefaults(Blob);
    // The one default in which segmentation differs from the blob filter step.
    Blob.stepKind[0] = 1;
}

bool SegmentationParams::Read(CZorIStream& s) {
    bool ok = true;
    // Distance comes before threshold in the stream, while the filter call in Dispatch takes the
    // threshold first. Both are integers, so a mix-up would go unnoticed by the compiler.
    ok &= s.ReadInt(&EdgeDistance) == 0;
    ok &= s.ReadInt(&EdgeThreshold) == 0;
    ok &= Blob.Read(s) == 0;
    return ok;
}

void SegmentationParams::Write(CZorOStream& s) {
    s.WriteInt(EdgeDistance);
    s.WriteInt(EdgeThreshold);
    Blob.Write(s);
}

bool StretchParams::Read(CZorIStream& s) {
    bool ok = true;
    // Six single bytes, low before high for each channel, then the flag.
    ok &= s.ReadUChar(&LowRed) == 0;
    ok &= s.ReadUChar(&HighRed) == 0;
    ok &= s.ReadUChar(&LowGreen) == 0;
    ok &= s.ReadUChar(&HighGreen) == 0;
    ok &= s.ReadUChar(&LowBlue) == 0;
    ok &= s.ReadUChar(&HighBlue) == 0;
    ok &= s.ReadBool(&SingleRange) == 0;
    return ok;
}

void StretchParams::Write(CZorOStream& s) const {
    s.WriteUChar(LowRed);
    s.WriteUChar(HighRed);
    s.WriteUChar(LowGreen);
    s.WriteUChar(HighGreen);
    s.WriteUChar(LowBlue);
    s.WriteUChar(HighBlue);
    s.WriteBool(SingleRange);
}

// Needs type to be set already, since it alone selects the record. Types without parameters
// consume nothing and count as read.
bool CFilterItem::ReadParams(CZorIStream& s) {
    switch (type) {
    case STEP_CONVOLVE:
        return convolve.Read(s);
    case STEP_ERODE:
    case STEP_DILATE:
    case STEP_ERODE_DILATE:
    case STEP_DILATE_ERODE:
        return morphology.Read(s);
    case STEP_INTENSITY:
        return intensity.Read(s);
    case STEP_FOV_REFERENCE:
    case STEP_FOV_BACKGROUND:
        return fov.Read(s);
    case STEP_COLOR_FILTER:
        return colorFilter.Read(s);
    case STEP_EDGE_DETECTION:
        return edge.Read(s);
    case STEP_BLOB_FILTER:
        return blob.Read(s);
    case STEP_FLIP:
        return flip.Read(s);
    case STEP_SEGMENTATION:
        return segmentation.Read(s);
    case STEP_LINEAR_STRETCH:
        return stretch.Read(s);
    default:
        return true;
    }
}

void CFilterItem::WriteParams(CZorOStream& s) {
    // The cases must match those in ReadParams one for one. A type written here but not read there
    // would shift all that follows in the stream.
    switch (type) {
    case STEP_CONVOLVE:
        convolve.Write(s);
        break;
    case STEP_ERODE:
    case STEP_DILATE:
    case STEP_ERODE_DILATE:
    case STEP_DILATE_ERODE:
        morphology.Write(s);
        break;
    case STEP_INTENSITY:
        intensity.Write(s);
        break;
    case STEP_FOV_REFERENCE:
    case STEP_FOV_BACKGROUND:
        fov.Write(s);
        break;
    case STEP_COLOR_FILTER:
        colorFilter.Write(s);
        break;
    case STEP_EDGE_DETECTION:
        edge.Write(s);
        break;
    case STEP_BLOB_FILTER:
        blob.Write(s);
        break;
    case STEP_FLIP:
        flip.Write(s);
        break;
    case STEP_SEGMENTATION:
        segmentation.Write(s);
        break;
    case STEP_LINEAR_STRETCH:
        stretch.Write(s);
        break;
    default:
        break;
    }
}

bool CFilterItem::Read(CZorIStream& s) {
    // The type must come first. If it cannot be read, the short circuit leaves the records
    // untouched, as there is no telling which one follows.
    return s.ReadUChar(&type) == 0 && ReadParams(s);
}

bool CFilterItem::Write(CZorOStream& s) {
    s.WriteUChar(type);
    WriteParams(s);
    return true;
}

// Entry point for one step. It unpacks the two corner words, and source, target and error handling
// are left to the step that Dispatch selects.
int ProcessFilter(CSensor* sensor, CInspectionContext* ctx, CZORImage* source, CZORImage* target,
                  uint32_t corner0, uint32_t corner1, const CFilterItem& item, CAlarm* deadline) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("ProcessFilter");
    const uint32_t started = KSGetMicroTicks();
    const int result = Dispatch(sensor, ctx, source, target, CPackedPoint::FromWord(corner0),
                                CPackedPoint::FromWord(corner1), item, deadline);
    // Failed steps are timed as well. The unsigned subtraction survives one wrap of the tick
    // counter: from 0xFFFFFFF0 to 0x10 it gives 32.
    AddTimingSample(statistic, static_cast<int32_t>(KSGetMicroTicks() - started));
    return result;
}
