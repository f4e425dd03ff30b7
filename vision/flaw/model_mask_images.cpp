/*
 * Teaches, stores and applies a reference image and its tolerance image for comparing a part by
 * picture difference. Train copies the taught window and either derives the tolerance from local
 * contrast or starts it at zero, after which AddShiftedToMask can raise it. ThresholdDifference
 * turns a finished difference image into a 0/1 image. Both images are addressed with the same
 * coordinates and plane numbers, so they have to share window, kind and one byte per pixel.
 */
#include "vision/flaw/model_mask_images.h"

#include "foundation/alarm/alarm.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/color_image.h"
#include "vision/histogram/histogram_mgr.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

CZORImage* NewImage(bool colour) {
    if (colour)
        return new (std::nothrow) CColorImage3();
    return new (std::nothrow) CImageBuffer();
}

// Window corners are inclusive, so x1 equal to x0 is a valid image one pixel wide.
bool HoldsPixels(const CZORImage* image) {
    return image && image->valid && image->totalBytes > 0 && image->x1 >= image->x0 && image->y1 >= image->y0;
}

bool SameWindow(const CZORImage& a, const CZORImage& b) {
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

bool StoreRegionMeans(CZORImage& image, const CRunRegion& region) {
    CHistogramMgr histogram(CHistogramMgr::KIND_GREY);
    return histogram.IsValid() && histogram.ComputeRegionPlaneMeans(image, region);
}

// Tolerance pixels outside the region open on the camera models that inspect the region only.
constexpr int32_t kRegionOnlyToleranceBit = 0x1000;

} // namespace

void CModelMaskImages::Release() {
    delete tolerance;
    delete reference;
    tolerance = nullptr;
    reference = nullptr;
}

void CModelMaskImages::Reset() {
    valid = 0;
    Release();
}

bool CModelMaskImages::IsColor() const {
    return reference && reference->IsColor();
}

// The valid flag is not enough: Allocate sets it before either image has a window.
bool CModelMaskImages::IsEmpty() const {
    return !valid || !HoldsPixels(reference) || !HoldsPixels(tolerance);
}

// The old pair is gone even when the allocation fails, and a half-built pair is never kept.
bool CModelMaskImages::Allocate(bool colour) {
    Reset();
    reference = NewImage(colour);
    tolerance = NewImage(colour);
    if (!reference || !tolerance) {
        Release();
        return false;
    }
    reference->SetName("Model");
    tolerance->SetName("Mask");
    valid = 1;
    return true;
}

int CModelMaskImages::Write(CZorOStream& stream) const {
    // The flag depends on the images being present, not on their having pixels. An incomplete pair
    // is stored as a single false, which Read takes as the whole record.
    const bool stored = valid && reference && tolerance;
    if (stream.WriteBool(stored) != 0)
        return -78;
    if (!stored)
        return 0;
    if (stream.WriteBool(IsColor()) != 0)
        return -78;
    if (reference->Write(stream) != 0 || tolerance->Write(stream) != 0)
        return -78;
    return 0;
}

int CModelMaskImages::Read(CZorIStream& stream) {
    bool stored = false;
    if (stream.ReadBool(&stored) != 0)
        return -78;
    // Only the flag is cleared here; the images stay in place, but IsEmpty now reports the pair as
    // empty.
    if (!stored) {
        valid = 0;
        return 0;
    }
    Reset();
    bool colour = false;
    if (stream.ReadBool(&colour) != 0)
        return -78;
    if (!Allocate(colour)) {
        Reset();
        return -64;
    }
    int result = reference->Read(stream);
    // The tolerance follows the reference in the stream, so it is read only if the reference came
    // through whole.
    if (result == 0)
        result = tolerance->Read(stream);
    // A damaged record must not leave images that later steps would address as one window.
    if (result == 0 && (!SameWindow(*reference, *tolerance) || reference->bytesPerPixel != 1 ||
                        tolerance->bytesPerPixel != 1))
        result = -78;
    if (result != 0) {
        Reset();
        return result;
    }
    reference->SetName("Model");
    tolerance->SetName("Mask");
    valid = 1;
    return 0;
}

// Failures before Allocate leave the earlier pair untouched; from there on it is lost. The new
// images keep the source image's coordinates, so a pixel has the same x and y in all three.
bool CModelMaskImages::Train(const CZORImage& image, const CRunRegion& region, bool buildTolerance) {
    // A copy of the bounds, which ClipRect cuts to the image; region.bounds stays whole for the
    // comparison below.
    CIntRect box = region.bounds;
    if (region.IsEmpty() || !image.ClipRect(box))
        return false;
    CRunRegion clipped;
    if (clipped.CopyFrom(region) < 0)
        return false;
    // Only a region reaching past the image is cut: the cut reads runs end-exclusive and would drop
    // one-pixel runs of a region that already fits.
    const CIntRect& b = region.bounds;
    if ((b.x0 < image.x0 || b.y0 < image.y0 || b.x1 > image.x1 || b.y1 > image.y1) &&
        clipped.ClipToRect(CIntRect(image.x0, image.y0, image.x1, image.y1)) < 0)
        return false;
    const bool colour = image.IsColor();
    if (!Allocate(colour))
        return false;
    const CPackedPoint origin(box.x0, box.y0), end(box.x1, box.y1);
    bool copied = reference->SetWindow(origin, end, 1);
    int first = 0, last = 0;
    PairPlanes(colour, &first, &last);
    for (int plane = first; copied && plane <= last; ++plane) {
        uint8_t** src = image.GetPlaneRows(plane);
        uint8_t** dst = reference->GetPlaneRows(plane);
        if (!src || !dst || image.bytesPerPixel != 1) {
            copied = false;
            break;
        }
        // The whole box is copied, including pixels outside the region; the region limits just the
        // means. The + 1 is there because std::copy excludes its end: columns 10 to 19 are ten
        // bytes.
        for (int y = box.y0; y <= box.y1; ++y)
            std::copy(src[y] + box.x0, src[y] + box.x1 + 1, dst[y] + box.x0);
    }
    if (!copied || !StoreRegionMeans(*reference, clipped)) {
        Reset();
        return false;
    }
    if (buildTolerance) {
        if (!BuildToleranceFromReference())
            return false;
        // A tolerance of 255 accepts any difference, so pixels of the box outside the region no
        // longer count on these models.
        if (GetModelIdentity().modelCode & kRegionOnlyToleranceBit)
            tolerance->FillOutsideRegion(clipped, 255);
    } else {
        if (!tolerance->SetWindow(origin, end, 1)) {
            Reset();
            return false;
        }
        // Zero accepts no difference at all and is also the neutral start for adding images into
        // the mask.
        tolerance->Fill(0);
    }
    // Taken last, so that the means describe the finished tolerance, including any fill outside
    // the region.
    if (!StoreRegionMeans(*tolerance, clipped)) {
        Reset();
        return false;
    }
    reference->level = image.level;
    tolerance->level = image.level;
    return true;
}

// Gives strong edges a wide tolerance, since a small shift of the part changes pixels most there,
// while evenly lit areas get close to none.
bool CModelMaskImages::BuildToleranceFromReference() {
    if (!HoldsPixels(reference) || !tolerance)
        return false;
    if (!tolerance->SetWindow(CPackedPoint(reference->x0, reference->y0), CPackedPoint(reference->x1, reference->y1),
                              1)) {
        Reset();
        return false;
    }
    // The border has no neighbours on both sides and is skipped by the loops, so it keeps this
    // 255.
    tolerance->Fill(255);
    tolerance->level = reference->level;
    // At two columns or fewer there is no inner pixel, and the whole tolerance stays at 255. Too
    // few rows have the same effect, because the row loop then does not run.
    if (reference->x1 - reference->x0 <= 1)
        return true;
    const bool colour = reference->IsColor();
    int first = 0, last = 0;
    PairPlanes(colour, &first, &last);
    for (int plane = first; plane <= last; ++plane) {
        uint8_t** r = reference->GetPlaneRows(plane);
        uint8_t** t = tolerance->GetPlaneRows(plane);
        if (!r || !t)
            return false;
        for (int y = reference->y0 + 1; y < reference->y1; ++y) {
            for (int x = reference->x0 + 1; x < reference->x1; ++x) {
                const int across = std::abs(r[y][x - 1] - r[y][x + 1]);
                const int along = std::abs(r[y - 1][x] - r[y + 1][x]);
                // Neighbours 100 and 140 across, 90 and 80 along give max(40, 10) * 110 / 100 =
                // 44. A contrast of 240 would give 264 and is capped at 255 before the cast, which
                // would otherwise wrap. Integer division drops the fraction, so a contrast below
                // 10 gains nothing.
                t[y][x] = static_cast<uint8_t>(std::min(255, std::max(across, along) * 110 / 100));
            }
        }
    }
    return true;
}

// Mask pixel (x, y) receives image pixel (x + dx, y + dy).
bool CModelMaskImages::AddShiftedToMask(const CZORImage& image, int dx, int dy) {
    if (!HoldsPixels(tolerance) || !HoldsPixels(&image))
        return false;
    // The loops cover the overlap of the mask with the image moved back by the shift. With both at
    // columns 0 to 99 and dx = 3, columns 0 to 96 are changed. Without an overlap nothing is
    // added, and the call still succeeds.
    const int left = std::max<int>(tolerance->x0, image.x0 - dx);
    const int top = std::max<int>(tolerance->y0, image.y0 - dy);
    const int right = std::min<int>(tolerance->x1, image.x1 - dx);
    const int bottom = std::min<int>(tolerance->y1, image.y1 - dy);
    const bool colour = tolerance->IsColor();
    if (colour != image.IsColor() || image.bytesPerPixel != 1)
        return false;
    int first = 0, last = 0;
    PairPlanes(colour, &first, &last);
    for (int plane = first; plane <= last; ++plane) {
        uint8_t** t = tolerance->GetPlaneRows(plane);
        uint8_t** s = image.GetPlaneRows(plane);
        if (!t || !s)
            return false;
        // The sum is capped before the cast: 200 + 100 is stored as 255, not as 44.
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x)
                t[y][x] = static_cast<uint8_t>(std::min(255, t[y][x] + s[y + dy][x + dx]));
    }
    return true;
}

// The difference image is changed too when it is in colour and has an intensity plane. A cancelled
// run returns false with the work image partly written.
bool CModelMaskImages::ThresholdDifference(CZORImage* difference, CImageBuffer* work, int threshold,
                                           CAlarm* cancel) {
    if (!HoldsPixels(difference) || !work || threshold < 0 || threshold > 255 || difference->bytesPerPixel != 1)
        return false;
    const CPackedPoint origin(difference->x0, difference->y0), end(difference->x1, difference->y1);
    // The work image must cover the difference window with one byte per pixel.
    if (!work->GetRows() || work->bytesPerPixel != 1 || !work->ContainsPoint(origin.x, origin.y) ||
        !work->ContainsPoint(end.x, end.y)) {
        if (!work->SetWindow(origin, end, 1))
            return false;
    }
    uint8_t table[256];
    // The threshold itself counts as a flaw: at 25, a difference of 24 gives 0 and 25 gives 1. A
    // threshold of 0 marks every pixel of the window.
    for (int i = 0; i < 256; ++i)
        table[i] = i >= threshold ? 1 : 0;
    uint8_t** out = work->GetRows();
    const bool colour = difference->IsColor();
    // A colour difference may come without an intensity plane; the result is then not written
    // back.
    uint8_t** grey = difference->HasPlane(PLANE_GREY) ? difference->GetPlaneRows(PLANE_GREY) : nullptr;
    uint8_t** planes[3] = {difference->GetPlaneRows(PLANE_RED), difference->GetPlaneRows(PLANE_GREEN),
                           difference->GetPlaneRows(PLANE_BLUE)};
    if (colour && (!planes[0] || !planes[1] || !planes[2]))
        return false;
    if (!colour && !grey)
        return false;
    for (int y = difference->y0; y <= difference->y1; ++y) {
        if (cancel && cancel->IsExpired())
            return false;
        for (int x = difference->x0; x <= difference->x1; ++x) {
            if (!colour) {
                out[y][x] = table[grey[y][x]];
                continue;
            }
            // One deviating plane is enough to mark the pixel: differences of 10, 40 and 25 count
            // as 40.
            const uint8_t c = std::max({planes[0][y][x], planes[1][y][x], planes[2][y][x]});
            out[y][x] = table[c];
            if (grey)
                grey[y][x] = c;
        }
    }
    work->valid = 1;
    // The level comes from the taught reference where there is one, so the result is labelled with
    // the level the pair was trained on.
    work->level = reference ? reference->level : difference->level;
    return true;
}
