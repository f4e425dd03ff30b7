/*
 * Implements the Window and Image objects of the script language: their fields, their
 * construction, and the natives that acquire, inspect, save and process images. Most Image natives
 * run only in a background run and pop their arguments last to first, with the image itself at the
 * end. An Image refers to a pool slot through its handle and reaches the pixels through its view,
 * so a slot has to be acquired before pixel work can start. The processing natives settle a
 * rectangle first and then call the plain pixel functions, which know nothing about the frame.
 * Those functions expect a rectangle that already fits the image.
 */
#include "script/lib/image_natives.h"

#include "foundation/os/ks_os.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "imaging/workimage/bordered_image.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/run/inspection_thread.h"
#include "inspection/sync/sync_controller.h"
#include "script/lib/native_pop.h"
#include "script/lib/product_natives.h"
#include "script/vm/jvm_runtime.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kNoImage = -11;

// The position in the list is the field number. A null or unknown name gives -1, and the
// comparison is case-sensitive.
int Lookup(const char* name, const char* const* names, int count) {
    for (int i = 0; name && i < count; ++i)
        if (std::strcmp(name, names[i]) == 0)
            return i;
    return -1;
}

// Takes 64 bits so that a large filter sum is clamped and not wrapped: 300 becomes 255 and -5
// becomes 0.
uint8_t Clamp255(int64_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

int PopWindow(CJVMFrame* f, jWindow** out) {
    return PopObjectOf(f, "LZOR/Window;", out);
}

int PopImage(CJVMFrame* f, jImage** out) {
    return PopObjectOf(f, "LZOR/Image;", out);
}

// An array argument of one element kind; -23 for another kind.
int PopArrayOf(CJVMFrame* f, int32_t kind, jArray** out) {
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    if (!o->m_isArray || static_cast<jArray*>(o)->m_kind != kind) {
        // The caller never sees a rejected object, so its reference has to be given back here.
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *out = static_cast<jArray*>(o);
    return 0;
}

// Releases the popped references on every way out.
struct Held {
    // Keep does not compare count with this size, so a native may hold at most four objects; the
    // natives here keep up to three.
    jObject* objects[4] = {};
    int count = 0;
    // Takes over the popped reference without adding one, so the native must not release the
    // object itself.
    template <class T> T* Keep(T* o) {
        objects[count++] = o;
        return o;
    }
    ~Held() {
        for (int i = 0; i < count; ++i)
            jObject::Release(objects[i]);
    }
};

// The view's current window as x1, y1, x2, y2.
void ViewWindow(const jImage& image, int16_t rect[4]) {
    const _POINTPAIR w = image.m_view.GetWindow();
    rect[0] = w.first.x;
    rect[1] = w.first.y;
    rect[2] = w.second.x;
    rect[3] = w.second.y;
}

// The region of a processing native: a Window clamped and ordered to the image, else the view's window.
void Region(const jImage& image, const jWindow* window, int16_t rect[4]) {
    if (!window) {
        ViewWindow(image, rect);
        return;
    }
    // Works on a copy, so clamping does not change the corners stored in the script's Window.
    std::memcpy(rect, window->m_corner, sizeof window->m_corner);
    ClampWindowToImageSlot(image.m_handle, rect);
}

uint8_t** Rows(const jImage& image) {
    return image.m_view.GetRowTable();
}

// Frees a slot the object holds unless the inspection core or the history owns it.
void DropSlot(jImage& image) {
    if (image.m_ownsSlot && image.m_handle >= 0 && image.m_handle < kImagePoolSlots)
        FreeHeldImageSlot(image.m_handle);
    // The flag returns to true so that a slot acquired later is freed again, even if the previous
    // one belonged to someone else.
    image.m_handle = -1;
    image.m_ownsSlot = true;
}

// Opens a native that is reserved for background runs. Any other run ends with JVM_ERR_MISSING
// before an argument is popped.
#define BACKGROUND_FRAME                                                                                     \
    NATIVE_FRAME                                                                                             \
    if (!run->m_background)                                                                                  \
        return JVM_ERR_MISSING;

// Pops `this` (after the arguments were popped), keeping it in held; -11 pushed when it holds no image.
#define POP_HELD_IMAGE(self)                                                                                 \
    jImage* self = nullptr;                                                                                  \
    if (int rc = PopImage(f, &self); rc != 0)                                                                \
        return rc;                                                                                           \
    held.Keep(self);                                                                                         \
    if (f->m_error != 0)                                                                                     \
        return f->m_error;

// Pops an optional Window and `this`, then maps the region through a table made by make(table).
template <class Make> int MapWith(CJVMRunTime* run, bool withWindow, Make make) {
    // The caller must already have popped the arguments that follow the Window, because the Window
    // and the image are taken from the top of the frame here.
    CJVMFrame* f = run->CurrentFrame();
    Held held;
    jWindow* window = nullptr;
    if (withWindow) {
        if (int rc = PopWindow(f, &window); rc != 0)
            return rc;
        held.Keep(window);
    }
    POP_HELD_IMAGE(self)
    uint8_t table[256];
    // A nonzero answer from make goes to the script as the result, before a pixel is touched.
    if (int pushed = make(table); pushed != 0)
        return f->PushInt(pushed);
    // Tested before the region is worked out, since that step needs the slot handle and the view.
    if (!self->Holds())
        return f->PushInt(kNoImage);
    int16_t rect[4];
    Region(*self, window, rect);
    MapRect(Rows(*self), rect, table);
    return f->PushInt(0);
}

int ThresholdNative(CJVMRunTime* run, bool withWindow) {
    BACKGROUND_FRAME
    int32_t v[5];
    // The five ints are the last arguments, so they must leave the frame before MapWith pops the
    // Window and the image.
    for (int i = 4; i >= 0; --i)
        f->PopInt(&v[i]);
    return MapWith(run, withWindow, [&](uint8_t* table) {
        BuildThresholdTable(v[0], v[1], v[2], v[3], v[4], table);
        return 0;
    });
}

int MapNative(CJVMRunTime* run, bool withWindow) {
    BACKGROUND_FRAME
    Held held;
    jWindow* window = nullptr;
    if (withWindow) {
        if (int rc = PopWindow(f, &window); rc != 0)
            return rc;
        held.Keep(window);
    }
    // The table needs exactly 256 entries because MapRect indexes it with the raw pixel value.
    // Another length gets the same -11 as an image without a slot.
    jArray* lut = nullptr;
    if (int rc = PopArrayOf(f, JARRAY_BYTE, &lut); rc != 0)
        return rc;
    held.Keep(lut);
    POP_HELD_IMAGE(self)
    if (!self->Holds() || lut->m_length != 256)
        return f->PushInt(kNoImage);
    int16_t rect[4];
    Region(*self, window, rect);
    MapRect(Rows(*self), rect, lut->m_data);
    return f->PushInt(0);
}

int NegateNative(CJVMRunTime* run, bool withWindow) {
    BACKGROUND_FRAME
    return MapWith(run, withWindow, [](uint8_t* table) {
        // Mirrors the grey scale: 0 becomes 255 and 200 becomes 55, so negating twice restores the
        // pixels.
        for (int p = 0; p < 256; ++p)
            table[p] = static_cast<uint8_t>(255 - p);
        return 0;
    });
}

int MorphNative(CJVMRunTime* run, bool withWindow, bool dilate) {
    BACKGROUND_FRAME
    Held held;
    int32_t v[4];
    for (int i = 3; i >= 0; --i)
        f->PopInt(&v[i]);
    jWindow* window = nullptr;
    if (withWindow) {
        if (int rc = PopWindow(f, &window); rc != 0)
            return rc;
        held.Keep(window);
    }
    POP_HELD_IMAGE(self)
    if (!self->Holds())
        return f->PushInt(kNoImage);
    int16_t rect[4];
    Region(*self, window, rect);
    // The script gets the answer of MorphRect unchanged: 0 when the pixels were rewritten, -1 when
    // a step failed.
    return f->PushInt(MorphRect(Rows(*self), rect, v[0], v[1], v[2], v[3], dilate));
}

// Runs a 3 by 3 filter with int or double coefficients. The doubles are turned into integer
// weights first, so both forms share one pixel loop.
int FilterNative(CJVMRunTime* run, bool withWindow, bool doubles) {
    BACKGROUND_FRAME
    Held held;
    jArray* k = nullptr;
    if (int rc = PopArrayOf(f, doubles ? JARRAY_DOUBLE : JARRAY_INT, &k); rc != 0)
        return rc;
    held.Keep(k);
    jWindow* window = nullptr;
    if (withWindow) {
        if (int rc = PopWindow(f, &window); rc != 0)
            return rc;
        held.Keep(window);
    }
    POP_HELD_IMAGE(self)
    if (!self->Holds() || k->m_length != 9)
        return f->PushInt(kNoImage);
    int32_t weights[9];
    // Double coefficients become weights 32 times as large, and passing the same flag on tells
    // FilterRect to divide the sum again. Both copies rely on the length check above, which
    // guarantees nine elements.
    if (doubles) {
        double c[9];
        std::memcpy(c, k->m_data, sizeof c);
        if (DoubleFilterWeights(c, weights) != 0)
            return f->PushInt(-1);
    } else {
        std::memcpy(weights, k->m_data, sizeof weights);
    }
    int16_t rect[4];
    Region(*self, window, rect);
    return f->PushInt(FilterRect(Rows(*self), rect, weights, doubles));
}

int CombineNative(CJVMRunTime* run, bool withWindow, bool add) {
    BACKGROUND_FRAME
    Held held;
    jWindow* window = nullptr;
    if (withWindow) {
        if (int rc = PopWindow(f, &window); rc != 0)
            return rc;
        held.Keep(window);
    }
    jImage* other = nullptr;
    if (int rc = PopImage(f, &other); rc != 0)
        return rc;
    held.Keep(other);
    POP_HELD_IMAGE(self)
    if (!self->Holds() || !other->Holds())
        return f->PushInt(kNoImage);
    int16_t rect[4];
    // The same coordinates index both row tables, so a given Window is cut to the other image here
    // and to this image below.
    if (window) {
        std::memcpy(rect, window->m_corner, sizeof rect);
        ClampWindowToImageSlot(other->m_handle, rect);
    } else {
        ViewWindow(*self, rect);
    }
    ClampWindowToImageSlot(self->m_handle, rect);
    CombineRect(Rows(*self), Rows(*other), rect, add);
    return f->PushInt(0);
}

} // namespace

// ---- Window ----

int WindowFieldIndex(const char* name) {
    // The order matches m_corner, so a field number is also the corner index: "X2" is 2 and reads
    // m_corner[2].
    static const char* const names[] = {"X1", "Y1", "X2", "Y2"};
    return Lookup(name, names, 4);
}

int jWindow::GetField(CJVMRunTime* run, int fieldIndex) {
    if (fieldIndex < 0 || fieldIndex > 3)
        return jObject::GetField(run, fieldIndex);
    return run->CurrentFrame()->PushInt(m_corner[fieldIndex]);
}

int jWindow::PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) {
    if (fieldIndex < 0 || fieldIndex > 3)
        return jObject::PutField(run, fieldIndex, value);
    // The call owns the reference inside the value; since it is not stored, it is released before
    // the error is returned.
    if (value.tag != JVM_TAG_INT32) {
        if (value.tag == JVM_TAG_REFERENCE)
            jObject::Release(value.AsReference());
        return JVM_ERR_TYPE;
    }
    // Only the low 16 bits are kept: 70000 is stored as 4464.
    m_corner[fieldIndex] = static_cast<int16_t>(value.AsInt());
    return 0;
}

int NativeWindowNew(CJVMRunTime* run) {
    NATIVE_FRAME
    jWindow* w = new (std::nothrow) jWindow();
    if (!w)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(w);
}

// Fills an object made by NativeWindowNew. The corners are written only if the ints were popped
// without a frame error and MarkInitialized agreed, so a failing call leaves them as they were.
int NativeWindowInit(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t v[4];
    for (int i = 3; i >= 0; --i)
        f->PopInt(&v[i]);
    jWindow* self = nullptr;
    if (int rc = PopWindow(f, &self); rc != 0)
        return rc;
    int rc = f->m_error != 0 ? f->m_error : self->MarkInitialized();
    if (rc == 0)
        for (int i = 0; i < 4; ++i)
            self->m_corner[i] = static_cast<int16_t>(v[i]);
    jObject::Release(self);
    return rc;
}

// ---- Image fields ----

int ImageFieldIndex(const char* name) {
    // The positions are the case numbers in GetField and PutField, for example 5 for "Gain". A new
    // name belongs at the end, together with a new count in the lookup; inserting one earlier
    // would shift the later fields.
    static const char* const names[] = {"AfterSyncDelay",
                                        "AntiBloomingEnabled",
                                        "AntiBloomingLevel",
                                        "DigitizingRate",
                                        "ExposureTime",
                                        "Gain",
                                        "Handle",
                                        "ID",
                                        "IlluminationEnabled",
                                        "X1",
                                        "X2",
                                        "Y1",
                                        "Y2",
                                        "ActiveStrobes",
                                        "ImageName",
                                        "TriggerDelayType",
                                        "DelayAfterTrigger",
                                        "CountAfterTrigger",
                                        "LineTriggerType",
                                        "LineTriggerTime",
                                        "LineTriggerCount",
                                        "AcquisitionTimeout"};
    return Lookup(name, names, 22);
}

// Gives the slot back with the object, unless DropSlot finds that the object does not own it.
jImage::~jImage() {
    DropSlot(*this);
}

int jImage::GetField(CJVMRunTime* run, int fieldIndex) {
    CJVMFrame* f = run->CurrentFrame();
    const CImagingParams& p = m_params;
    int32_t v = 0;
    switch (fieldIndex) {
    // Fields 0 and 16 are two names for one value, so writing either changes both.
    case 0:
    case 16:
        v = static_cast<int32_t>(p.DelayAfterTrigger);
        break;
    case 1:
        v = p.AntibloomingEnabled;
        break;
    case 3:
        v = p.DigitizingRate;
        break;
    case 4:
        v = static_cast<int32_t>(p.ExposureTime);
        break;
    case 5:
        v = p.Gain;
        break;
    case 6:
        v = m_handle;
        break;
    case 7:
        v = m_id;
        break;
    case 8:
        v = p.IlluminationEnabled;
        break;
    // The fields run X1, X2, Y1, Y2, but the array holds x1, y1, x2, y2. That is why field 10 uses
    // element 2 and field 11 uses element 1, here and in PutField.
    case 9:
        v = p.AcquisitionWindow[0];
        break;
    case 10:
        v = p.AcquisitionWindow[2];
        break;
    case 11:
        v = p.AcquisitionWindow[1];
        break;
    case 12:
        v = p.AcquisitionWindow[3];
        break;
    case 13:
        v = static_cast<int32_t>(p.ActiveStrobes);
        break;
    case 14: {
        // The name is stored with the slot and not with the object, so an image without a slot has
        // an empty name.
        CImage* slot = m_handle >= 0 ? GetImageSlot(m_handle) : nullptr;
        const CZORString name = slot ? slot->GetName() : CZORString();
        return PushNewString(f, name, name.GetLength());
    }
    case 15:
        v = p.TriggerDelayType;
        break;
    case 17:
        v = static_cast<int32_t>(p.CountAfterTrigger);
        break;
    case 18:
        v = p.LineTriggerType;
        break;
    case 19:
        v = static_cast<int32_t>(p.LineTriggerTime);
        break;
    case 20:
        v = static_cast<int32_t>(p.LineTriggerCount);
        break;
    case 21:
        v = m_timeout;
        break;
    // Field 2, "AntiBloomingLevel", has no case of its own and goes to the base class like an
    // unknown number.
    default:
        return jObject::GetField(run, fieldIndex);
    }
    return f->PushInt(v);
}

int jImage::PutField(CJVMRunTime* run, int fieldIndex, const CJVMSlot& value) {
    // Outside a background run the parameters cannot be written here; the base class decides what
    // to answer, as it does for field 2 and unknown numbers.
    if (!run->m_background || fieldIndex < 0 || fieldIndex > 21 || fieldIndex == 2)
        return jObject::PutField(run, fieldIndex, value);
    if (value.tag != JVM_TAG_INT32) {
        if (value.tag == JVM_TAG_REFERENCE)
            jObject::Release(value.AsReference());
        return JVM_ERR_TYPE;
    }
    // The int is converted to the width of its target: a Gain of 65537 is stored as 1, and an
    // ExposureTime of -1 as 4294967295.
    const int32_t v = value.AsInt();
    CImagingParams& p = m_params;
    switch (fieldIndex) {
    case 0:
    case 16:
        p.DelayAfterTrigger = static_cast<uint32_t>(v);
        break;
    case 1:
        p.AntibloomingEnabled = static_cast<uint8_t>(v);
        break;
    case 3:
        p.DigitizingRate = static_cast<uint16_t>(v);
        break;
    case 4:
        p.ExposureTime = static_cast<uint32_t>(v);
        break;
    case 5:
        p.Gain = static_cast<uint16_t>(v);
        break;
    // Handle, ID and ImageName describe the slot the object holds, so a script can read them but
    // not set them.
    case 6:
    case 7:
    case 14:
        return JVM_ERR_READ_ONLY;
    case 8:
        p.IlluminationEnabled = static_cast<uint8_t>(v);
        break;
    case 9:
        p.AcquisitionWindow[0] = static_cast<int16_t>(v);
        break;
    case 10:
        p.AcquisitionWindow[2] = static_cast<int16_t>(v);
        break;
    case 11:
        p.AcquisitionWindow[1] = static_cast<int16_t>(v);
        break;
    case 12:
        p.AcquisitionWindow[3] = static_cast<int16_t>(v);
        break;
    case 13:
        p.ActiveStrobes = static_cast<uint32_t>(v);
        break;
    case 15:
        p.TriggerDelayType = v;
        break;
    case 17:
        p.CountAfterTrigger = static_cast<uint32_t>(v);
        break;
    case 18:
        p.LineTriggerType = v;
        break;
    case 19:
        p.LineTriggerTime = static_cast<uint32_t>(v);
        break;
    case 20:
        p.LineTriggerCount = static_cast<uint32_t>(v);
        break;
    // The timeout is kept outside the imaging parameters because NativeImageAcquire passes it as a
    // separate argument.
    case 21:
        m_timeout = v;
        break;
    default:
        break;
    }
    return 0;
}

// ---- Pixel work ----

void BuildThresholdTable(int32_t a, int32_t b, int32_t m, int32_t c, int32_t w, uint8_t table[256]) {
    // Values below c - w map to a, those up to and including c + w to m, and the rest to b. With c
    // = 100 and w = 10, 0 to 89 give a, 90 to 110 give m and 111 to 255 give b. The 64-bit
    // arithmetic prevents overflow, and the limits 256 and 255 keep the loops inside the table.
    const int64_t lo = std::min<int64_t>(int64_t(c) - w, 256);
    const int64_t hi = std::min<int64_t>(int64_t(c) + w, 255);
    int64_t i = 0;
    for (; i < lo; ++i)
        table[i] = static_cast<uint8_t>(a);
    // A negative lo starts the band at 0: c = 5 and w = 10 give lo = -5, so no entry gets a and
    // the band covers 0 to 15. With a negative w, hi is below lo, the band is empty and b follows
    // a directly.
    i = std::max<int64_t>(lo, 0);
    if (i <= hi)
        for (; i <= hi; ++i)
            table[i] = static_cast<uint8_t>(m);
    for (; i < 256; ++i)
        table[i] = static_cast<uint8_t>(b);
}

// Both corners are inclusive and are not checked here, so the rectangle must lie inside the image.
// Missing rows are skipped, and a rectangle with swapped corners changes nothing.
void MapRect(uint8_t* const* rows, const int16_t rect[4], const uint8_t table[256]) {
    if (!rows)
        return;
    for (int y = rect[1]; y <= rect[3]; ++y)
        if (uint8_t* row = rows[y])
            for (int x = rect[0]; x <= rect[2]; ++x)
                row[x] = table[row[x]];
}

int DoubleFilterWeights(const double coefficients[9], int32_t weights[9]) {
    // The comparison is written in the negative so that NaN is refused as well. All nine values
    // are checked before the first weight is written, so a failure leaves weights untouched.
    for (int i = 0; i < 9; ++i)
        if (!(coefficients[i] >= -1024.0 && coefficients[i] <= 1023.2396875))
            return -1;
    // The cast drops the fraction: 1.5 becomes 48, while 0.1 gives 3.2 and is stored as 3, an
    // effective 0.09375.
    for (int i = 0; i < 9; ++i)
        weights[i] = static_cast<int32_t>(coefficients[i] * 32.0);
    return 0;
}

// Only pixels with all eight neighbours inside the rectangle are filtered, so its outermost rows
// and columns keep their values. Columns 0 to 9 give a width of 8. A rectangle less than three
// pixels wide or high is left alone and still counts as success.
int FilterRect(uint8_t* const* rows, const int16_t rect[4], const int32_t weights[9], bool scaled) {
    const int width = rect[2] - rect[0] - 1;
    const int height = rect[3] - rect[1] - 1;
    if (!rows || width <= 0 || height <= 0)
        return 0;
    // Results are collected in a separate buffer because each sum needs unfiltered neighbours;
    // writing in place would feed new values into the next pixels. If the allocation fails, the
    // image is unchanged.
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[size_t(width) * size_t(height)]);
    if (!out)
        return -1;
    for (int y = rect[1] + 1; y < rect[3]; ++y) {
        const uint8_t* r[3] = {rows[y - 1], rows[y], rows[y + 1]};
        uint8_t* o = out.get() + size_t(y - rect[1] - 1) * size_t(width);
        for (int x = rect[0] + 1; x < rect[2]; ++x) {
            int64_t s = 0;
            // The weights are stored row by row: index 0 belongs to the upper left neighbour, 4 to
            // the pixel itself and 8 to the lower right one.
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i)
                    s += int64_t(weights[j * 3 + i]) * r[j][x - 1 + i];
            // The scaled sum is 32 times too large, so 8192 corresponds to 256. With a single
            // centre weight of 48, a pixel of 100 gives 4800, shifted to 150, and a pixel of 200
            // gives 9600, which becomes 255.
            if (scaled)
                o[x - rect[0] - 1] = s >= 8192 ? 255 : s < 0 ? 0 : static_cast<uint8_t>(s >> 5);
            else
                o[x - rect[0] - 1] = Clamp255(s);
        }
    }
    for (int y = rect[1] + 1; y < rect[3]; ++y)
        std::memcpy(rows[y] + rect[0] + 1, out.get() + size_t(y - rect[1] - 1) * size_t(width),
                    size_t(width));
    return 0;
}

// Thresholds the rectangle into a scratch image, grows or shrinks the result there, and writes it
// back as two grey values. The rows are only read until the last step, so each -1 leaves the image
// as it was.
int MorphRect(uint8_t* const* rows, const int16_t rect[4], int32_t steps, int32_t level, int32_t value0,
              int32_t value1, bool dilate) {
    if (!rows)
        return -1;
    const CIntRect bounds(rect[0], rect[1], rect[2], rect[3]);
    CRunRegion region;
    if (!region.FromRect(bounds, true))
        return -1;
    CBorderedImage scratch;
    if (scratch.ThresholdRegion(rows, region.rows, bounds, level, 0, 0, 1, 0) != 0)
        return -1;
    if ((dilate ? scratch.Dilate(steps, steps) : scratch.Erode(steps, steps)) != 0)
        return -1;
    // Scratch pixels that are zero become value0 and all others value1; both are cut to their low
    // 8 bits.
    const uint8_t out[2] = {static_cast<uint8_t>(value0), static_cast<uint8_t>(value1)};
    for (int y = rect[1]; y <= rect[3]; ++y)
        for (int x = rect[0]; x <= rect[2]; ++x)
            rows[y][x] = out[*scratch.Pixel(x, y) != 0];
    return 0;
}

void CombineRect(uint8_t* const* rows, uint8_t* const* other, const int16_t rect[4], bool add) {
    if (!rows || !other)
        return;
    // Sums and differences are formed as int and then clamped, so 200 + 100 gives 255 and 50 - 80
    // gives 0. Only rows is written, the other image stays as it is.
    for (int y = rect[1]; y <= rect[3]; ++y)
        for (int x = rect[0]; x <= rect[2]; ++x)
            rows[y][x] = Clamp255(add ? int(rows[y][x]) + other[y][x] : int(rows[y][x]) - other[y][x]);
}

void CopyRect(uint8_t* const* rows, const int16_t bounds[4], uint8_t* const* source, const int16_t window[4],
              int32_t x, int32_t y) {
    if (!rows || !source)
        return;
    // The copy is cut at the right and lower edge of the target: a source window from 10 to 29 is
    // 20 wide, but with x = 630 and a right bound of 639 only 10 columns are copied.
    const int64_t sourceWidth = int64_t(window[2]) - window[0] + 1;
    const int64_t sourceHeight = int64_t(window[3]) - window[1] + 1;
    const int64_t width = std::min<int64_t>(sourceWidth, int64_t(bounds[2]) - x + 1);
    const int64_t height = std::min<int64_t>(sourceHeight, int64_t(bounds[3]) - y + 1);
    // A target position left of or above the bounds is not clipped; nothing is copied at all.
    if (x < bounds[0] || y < bounds[1] || width <= 0 || height <= 0)
        return;
    // Source and target may be the same image, and then the two spans of a row can overlap, which
    // memmove allows.
    for (int64_t j = 0; j < height; ++j)
        std::memmove(rows[y + j] + x, source[window[1] + j] + window[0], size_t(width));
}

// ---- Image natives ----

int NativeImageNew(CJVMRunTime* run) {
    BACKGROUND_FRAME
    jImage* image = new (std::nothrow) jImage();
    if (!image)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(image);
}

int NativeImageInit(CJVMRunTime* run) {
    NATIVE_FRAME
    jImage* self = nullptr;
    if (int rc = PopImage(f, &self); rc != 0)
        return rc;
    // The starting values are set only if MarkInitialized accepts the call, so a refused one
    // cannot overwrite the handle of a slot the object already holds.
    const int rc = self->MarkInitialized();
    if (rc == 0) {
        // The object starts with the parameters obtained for a null product; the handle -1 means
        // that it holds no slot yet.
        GetProductImagingParams(nullptr, self->m_params);
        self->m_handle = -1;
        self->m_id = -1;
        self->m_timeout = -1;
    }
    jObject::Release(self);
    return rc;
}

int NativeImageAcquire(CJVMRunTime* run) {
    BACKGROUND_FRAME
    Held held;
    POP_HELD_IMAGE(self)
    if (self->m_handle >= 0) {
        if (GetImageSlotState(self->m_handle) == ImageSlotKept)
            return f->PushInt(-16);
        DropSlot(*self);
    }
    const int slot = AcquireUserImage(self->m_params, self->m_timeout);
    // By now the object has no handle, so clearing m_bound leaves it consistently without an
    // image. The script gets -18.
    if (slot < 0) {
        self->m_bound = false;
        return f->PushInt(-18);
    }
    // The view is attached to the new slot before m_bound is set, so the object is never marked as
    // bound while its view still refers to the previous image.
    self->m_handle = slot;
    self->m_view.AttachImage(GetImageSlot(slot), false);
    self->m_bound = true;
    self->m_id = GetImageSlotImageId(slot);
    return f->PushInt(slot);
}

int NativeImageInspect(CJVMRunTime* run) {
    BACKGROUND_FRAME
    Held held;
    jProduct* product = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/Product;", &product); rc != 0)
        return rc;
    held.Keep(product);
    POP_HELD_IMAGE(self)
    if (!IsSystemEnabled() || !self->Holds())
        return f->PushInt(kNoImage);
    CImage* image = GetImageSlot(self->m_handle);
    // A slot that cannot be found answers -11 and one in the kept state -16, both before the
    // product or the result of the slot is changed.
    if (!image || GetImageSlotState(self->m_handle) == ImageSlotKept)
        return f->PushInt(image ? -16 : kNoImage);
    if (image->m_product)
        ReleaseProduct(image->m_product);
    RetainProduct(product->m_product);
    image->m_product = product->m_product;
    // The result is reset first, so the slot does not show the outcome of an earlier inspection
    // while this one runs.
    SetImageSlotResult(self->m_handle, ImageResultNotInspected);
    // Stamp 3 and time 0 are taken just before the inspection, stamp 8 and time 1 just after it,
    // so the pairs enclose the work of InspectProduct.
    image->m_timeStamps.stamps[3].Capture();
    image->m_timeStamps.times[0] = KSGetThreadRunTime();
    const int result = InspectProduct(self->m_view, product->m_product, 1);
    image->m_timeStamps.stamps[8].Capture();
    image->m_timeStamps.times[1] = KSGetThreadRunTime();
    return f->PushInt(result);
}

int NativeImageSave(CJVMRunTime* run) {
    BACKGROUND_FRAME
    Held held;
    POP_HELD_IMAGE(self)
    if (self->m_handle < 0 || self->m_handle >= kImagePoolSlots)
        return f->PushInt(kNoImage);
    // The state is checked and the slot handed over under one hold of the pool's lock.
    const int rc = ReleaseHeldImageSlot(self->m_handle);
    // After these two codes the object keeps its handle and still holds the slot; the other codes
    // go on to clear it.
    if (rc == -4 || rc == -5)
        return f->PushInt(rc == -4 ? -16 : -17);
    // The object gives up its claim here, otherwise its destructor would try to free the slot.
    self->m_handle = -1;
    static const int kAnswer[4] = {0, kNoImage, -12, -13};
    // Codes 0 to -3 are negated to index the table: 0 answers 0, -1 answers -11, -2 answers -12
    // and -3 answers -13. A code outside that range answers -11.
    return f->PushInt(rc <= 0 && rc >= -3 ? kAnswer[-rc] : kNoImage);
}

int NativeImageGetWindow(CJVMRunTime* run) {
    NATIVE_FRAME
    jImage* self = nullptr;
    if (int rc = PopImage(f, &self); rc != 0)
        return rc;
    int16_t rect[4];
    ViewWindow(*self, rect);
    // The corners were copied out first, because giving up the reference may destroy the image and
    // its view.
    jObject::Release(self);
    jWindow* w = new (std::nothrow) jWindow(rect[0], rect[1], rect[2], rect[3]);
    if (!w)
        return JVM_ERR_NO_MEMORY;
    return f->PushReference(w);
}

// Changes only the parameters used by the next acquisition; the pixels and the view of an image
// already held stay as they are.
int NativeImageSetWindow(CJVMRunTime* run) {
    BACKGROUND_FRAME
    Held held;
    jWindow* window = nullptr;
    if (int rc = PopWindow(f, &window); rc != 0)
        return rc;
    held.Keep(window);
    POP_HELD_IMAGE(self)
    std::memcpy(self->m_params.AcquisitionWindow, window->m_corner, sizeof window->m_corner);
    return f->PushInt(0);
}

int NativeImageSetAutoExposureParams(CJVMRunTime* run) {
    BACKGROUND_FRAME
    Held held;
    int32_t v[7];
    for (int i = 6; i >= 0; --i)
        f->PopInt(&v[i]);
    jWindow* window = nullptr;
    if (int rc = PopWindow(f, &window); rc != 0)
        return rc;
    held.Keep(window);
    POP_HELD_IMAGE(self)
    CBrightnessControl& b = self->m_params.AutoImage;
    // The mode is the last of the seven ints and therefore sits in v[6]; the first six follow the
    // order of the assignments below.
    b.mode = v[6];
    std::memcpy(b.window, window->m_corner, sizeof b.window);
    b.target = v[0];
    b.percentile = v[1];
    b.gainMinimum = v[2];
    b.gainMaximum = v[3];
    b.exposureMinimum = v[4];
    b.exposureMaximum = v[5];
    return 0;
}

// The natives from here to NativeImageAddWindow only choose the flags of a shared worker. The
// forms with Window in their name make it pop one more argument; the others process the view's
// current window.
int NativeImageMap(CJVMRunTime* run) {
    return MapNative(run, false);
}
int NativeImageMapWindow(CJVMRunTime* run) {
    return MapNative(run, true);
}
int NativeImageThreshold(CJVMRunTime* run) {
    return ThresholdNative(run, false);
}
int NativeImageThresholdWindow(CJVMRunTime* run) {
    return ThresholdNative(run, true);
}
int NativeImageNegate(CJVMRunTime* run) {
    return NegateNative(run, false);
}
int NativeImageNegateWindow(CJVMRunTime* run) {
    return NegateNative(run, true);
}
int NativeImageErode(CJVMRunTime* run) {
    return MorphNative(run, false, false);
}
int NativeImageErodeWindow(CJVMRunTime* run) {
    return MorphNative(run, true, false);
}
int NativeImageDilate(CJVMRunTime* run) {
    return MorphNative(run, false, true);
}
int NativeImageDilateWindow(CJVMRunTime* run) {
    return MorphNative(run, true, true);
}
int NativeImageFilterInt(CJVMRunTime* run) {
    return FilterNative(run, false, false);
}
int NativeImageFilterIntWindow(CJVMRunTime* run) {
    return FilterNative(run, true, false);
}
int NativeImageFilterDouble(CJVMRunTime* run) {
    return FilterNative(run, false, true);
}
int NativeImageFilterDoubleWindow(CJVMRunTime* run) {
    return FilterNative(run, true, true);
}
// The result is this image minus the one passed as argument, and it replaces the pixels of this
// image.
int NativeImageSubtract(CJVMRunTime* run) {
    return CombineNative(run, false, false);
}
int NativeImageSubtractWindow(CJVMRunTime* run) {
    return CombineNative(run, true, false);
}
int NativeImageAdd(CJVMRunTime* run) {
    return CombineNative(run, false, true);
}
int NativeImageAddWindow(CJVMRunTime* run) {
    return CombineNative(run, true, true);
}

int NativeImageCopy(CJVMRunTime* run) {
    BACKGROUND_FRAME
    Held held;
    int32_t x = 0, y = 0;
    f->PopInt(&y);
    f->PopInt(&x);
    jWindow* window = nullptr;
    if (int rc = PopWindow(f, &window); rc != 0)
        return rc;
    held.Keep(window);
    jImage* source = nullptr;
    if (int rc = PopImage(f, &source); rc != 0)
        return rc;
    held.Keep(source);
    POP_HELD_IMAGE(self)
    if (!self->Holds() || !source->Holds() || x < 0 || y < 0)
        return f->PushInt(kNoImage);
    // The source window is cut to the source image, so reading stays inside it; the target side is
    // limited by bounds in CopyRect.
    int16_t from[4];
    std::memcpy(from, window->m_corner, sizeof from);
    ClampWindowToImageSlot(source->m_handle, from);
    int16_t bounds[4];
    if (GetImageSlotWindow(self->m_handle, bounds) != 0)
        return f->PushInt(kNoImage);
    // The planes are copied one by one only if both images are colour. In a mixed or grey pair,
    // just the rows that the two views show are copied.
    if (self->m_view.IsColor() && source->m_view.IsColor()) {
        for (int plane : {PLANE_GREY, PLANE_RED, PLANE_GREEN, PLANE_BLUE}) {
            uint8_t** s = GetImageSlotRows(source->m_handle, plane);
            // A missing source plane answers -1, and the planes copied before it stay changed.
            if (!s)
                return f->PushInt(-1);
            CopyRect(GetImageSlotRows(self->m_handle, plane), bounds, s, from, x, y);
        }
        return f->PushInt(0);
    }
    if (!Rows(*source))
        return f->PushInt(-1);
    CopyRect(Rows(*self), bounds, Rows(*source), from, x, y);
    return f->PushInt(0);
}

int NativeImageClear(CJVMRunTime* run) {
    BACKGROUND_FRAME
    Held held;
    POP_HELD_IMAGE(self)
    if (!self->Holds())
        return f->PushInt(kNoImage);
    int16_t rect[4];
    // Clears the whole window of the slot, not the view's current window that the other natives
    // use when no Window is given.
    if (GetImageSlotWindow(self->m_handle, rect) != 0)
        return f->PushInt(kNoImage);
    // A table of zeros maps each pixel value to 0, so MapRect does the clearing and skips missing
    // rows as usual.
    uint8_t table[256] = {};
    MapRect(Rows(*self), rect, table);
    return f->PushInt(0);
}
