/*
 * Gives scripts access to the image under inspection: they read single pixels, lines and windows,
 * ask for focus statistics, and queue marks to be drawn. The natives pop their arguments from the
 * current frame, last argument first, then check the run and the coordinates. They answer by
 * pushing a value for the script or by returning a nonzero code that ends the run. The readers
 * work directly on the view's row table, while the mark natives fill a CScriptDrawItem and pass it
 * through one shared queueing step. References popped from the frame belong to the native, so they
 * must be released or handed on along every path.
 */
#include "script/lib/image_access_natives.h"

#include "imaging/geometry/chain_code.h"
#include "imaging/geometry/line_math.h"
#include "imaging/image/image.h"
#include "inspection/acquisition/image_pool.h"
#include "script/lib/geometry_natives.h"
#include "script/lib/image_natives.h"
#include "script/lib/native_pop.h"
#include "script/sensor/script_sensor.h"
#include "script/vm/jvm_runtime.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr uint8_t kReaderColour = 4;
constexpr uint8_t kLineObjectColour = 2;

// Both corners are inclusive: a window from 0 to 639 accepts x = 639 and rejects 640. The first
// corner must hold the smaller coordinates, otherwise no point passes.
bool Inside(const _POINTPAIR& w, int32_t x, int32_t y) {
    return x >= w.first.x && x <= w.second.x && y >= w.first.y && y <= w.second.y;
}

// On success the caller owns the reference and must release it. On failure *out is left alone and
// an object of the wrong kind is released here, so callers start from a null pointer.
int PopArrayOf(CJVMFrame* f, int32_t kind, jArray** out) {
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    if (!o->m_isArray || static_cast<jArray*>(o)->m_kind != kind) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *out = static_cast<jArray*>(o);
    return 0;
}

// Copies the digital line's pixels into buffer; the run-ending code, or the value to push in *pushed.
int ReadLine(CJVMRunTime* run, jArray* buffer, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint8_t colour,
             int* pushed) {
    CImageDraw* view = run->GetImage();
    uint8_t** rows = view ? view->GetRowTable() : nullptr;
    if (!rows)
        return JVM_ERR_CONSTANT;
    // Checking the two ends is enough: the window is a rectangle, so the pixels between them lie
    // inside it too. The check must come before rows[y1] is used.
    const _POINTPAIR w = view->GetWindow();
    if (!Inside(w, x1, y1) || !Inside(w, x2, y2))
        return JVM_ERR_INDEX;
    const _POINTPAIR line{CPackedPoint(x1, y1), CPackedPoint(x2, y2)};
    std::unique_ptr<int[]> steps;
    // The steps are computed with this view's pitch, so they only fit rows of the same view.
    const int n = LineStepsAlloc(line, steps, view->GetPitch());
    if (n <= 0)
        return JVM_ERR_NO_MEMORY;
    // A short buffer does not end the run: the script gets -1 and its array stays unchanged.
    if (buffer->m_length < n) {
        *pushed = -1;
        return 0;
    }
    // The whole array is cleared, so elements behind the end of a short line read 0 and not the
    // values of an earlier call. The length can serve as a byte count because the callers accept
    // byte arrays only.
    std::memset(buffer->m_data, 0, static_cast<size_t>(buffer->m_length));
    uint8_t* cursor = buffer->m_data;
    // The start pixel is stored by hand, and the copy along the steps continues at index 1 of the
    // buffer.
    const uint8_t* start = rows[y1] + x1;
    *cursor++ = *start;
    CopyPixelsAlongOffsets(steps.get(), n, start, cursor);
    // Drawing comes after the copy, so it cannot influence the values handed to the script.
    if (run->MarkingsEnabled())
        view->DrawLine(x1, y1, x2, y2, 0, colour);
    *pushed = 0;
    return 0;
}

// Pops the arguments of a mark native into item (arrays taken over) and queues it when the run may
// mark; the value pushed, or a run-ending code.
int QueueMark(CJVMRunTime* run, CScriptDrawItem* item, bool checkCoordinates, bool emptyAnswer255) {
    CJVMFrame* f = run->CurrentFrame();
    // Clears the pointers as well, so the caller's item does not keep references that were already
    // given back.
    auto drop = [&]() {
        jObject::Release(item->xs);
        jObject::Release(item->ys);
        item->xs = item->ys = nullptr;
    };
    // These two answers come before the image and coordinate checks, so a run that does not mark
    // gets its 0 or 1 even for coordinates outside the window.
    if (run->m_background) {
        drop();
        return f->PushInt(0);
    }
    if (run->OutputsSuppressed() == 0) {
        drop();
        return f->PushInt(1);
    }
    CImageDraw* view = run->GetImage();
    if (!view || !view->GetRowTable()) {
        drop();
        return JVM_ERR_CONSTANT;
    }
    if (checkCoordinates) {
        const _POINTPAIR w = view->GetWindow();
        // Kind 2 is a line and has a second end to check; the pixel mark uses x and y alone.
        if (!Inside(w, item->x, item->y) || (item->kind == 2 && !Inside(w, item->x2, item->y2))) {
            drop();
            return JVM_ERR_INDEX;
        }
    } else {
        // The shorter array decides: 5 x values with 3 y values count as 3 points. Only the empty
        // case is caught here, the coordinates inside the arrays are not compared with the window.
        const int32_t n = item->xs->m_length < item->ys->m_length ? item->xs->m_length : item->ys->m_length;
        if (n == 0) {
            drop();
            return f->PushInt(emptyAnswer255 ? 255 : 0);
        }
    }
    auto* out = static_cast<CScriptOutput*>(run->m_output);
    // The queued mark must outlive this call, so it is a heap copy of the caller's item. The array
    // references go with it, which is why the success path does not call drop.
    CScriptDrawItem* queued = out ? new (std::nothrow) CScriptDrawItem(*item) : nullptr;
    if (!queued) {
        drop();
        return f->PushInt(0);
    }
    out->AddMark(queued);
    return f->PushInt(255);
}

// Pops every argument before looking at an error, so both arrays can be released in one place. A
// frame error is reported first, then the code of the y array, then that of the x array.
int MarkWithArrays(CJVMRunTime* run, int kind, bool emptyAnswer255) {
    NATIVE_FRAME
    int32_t colour = 0;
    f->PopInt(&colour);
    CScriptDrawItem item;
    item.kind = kind;
    item.colour = static_cast<uint8_t>(colour);
    const int ysRc = PopArrayOf(f, JARRAY_INT, &item.ys);
    const int xsRc = PopArrayOf(f, JARRAY_INT, &item.xs);
    f->PopInt(&item.y);
    f->PopInt(&item.x);
    if (f->m_error != 0 || ysRc != 0 || xsRc != 0) {
        jObject::Release(item.xs);
        jObject::Release(item.ys);
        return f->m_error != 0 ? f->m_error : ysRc != 0 ? ysRc : xsRc;
    }
    return QueueMark(run, &item, false, emptyAnswer255);
}

} // namespace

int NativeInspectionImage(CJVMRunTime* run) {
    NATIVE_FRAME
    if (run->m_background)
        return JVM_ERR_MISSING;
    jImage* image = new (std::nothrow) jImage();
    if (!image)
        return JVM_ERR_NO_MEMORY;
    CImageDraw* view = run->GetImage();
    const int slot = view ? view->GetImageIndex() : -1;
    // Without a valid slot the object is still pushed in the state its constructor left it, so the
    // script gets an Image and not an error.
    if (slot >= 0 && GetImageSlot(slot)) {
        image->m_handle = slot;
        image->m_id = GetImageSlotImageId(slot);
        GetImageSlotImagingParams(slot, image->m_params);
        // The inspection owns the slot: the object must never free it.
        image->m_ownsSlot = false;
    }
    return f->PushReference(image);
}

int NativeGetImageID(CJVMRunTime* run) {
    NATIVE_FRAME
    if (run->m_background)
        return JVM_ERR_TYPE;
    CImageDraw* view = run->GetImage();
    // Without a view the script reads -1 as the id.
    return f->PushInt(view ? GetImageSlotImageId(view->GetImageIndex()) : -1);
}

int NativeImagePixel(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t x = 0, y = 0;
    f->PopInt(&y);
    f->PopInt(&x);
    if (f->m_error != 0)
        return f->m_error;
    if (run->m_background) {
        f->PushInt(-1);
        return JVM_ERR_TYPE;
    }
    CImageDraw* view = run->GetImage();
    uint8_t** rows = view ? view->GetRowTable() : nullptr;
    if (!rows)
        return JVM_ERR_NULL;
    // The window test must stay first: it keeps a y outside the image from indexing the row table.
    if (!Inside(view->GetWindow(), x, y) || !rows[y])
        return JVM_ERR_INDEX;
    // The pixel is unsigned, so the script sees 0 to 255 and not a signed byte.
    return f->PushInt(rows[y][x]);
}

// Copies a rectangle into an array of byte arrays, one per image row, and outlines it when
// markings are enabled. The two corners may be given in either order.
int NativeGetImageWindow(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t c[4];
    for (int i = 3; i >= 0; --i)
        f->PopInt(&c[i]);
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    // Releases the outer array on every return below; the row arrays are only borrowed from it.
    struct Hold {
        jObject* o;
        ~Hold() { jObject::Release(o); }
    } hold{o};
    if (run->m_background)
        return JVM_ERR_TYPE;
    if (!o->m_isArray || static_cast<jArray*>(o)->m_kind != JARRAY_REFERENCE)
        return JVM_ERR_TYPE;
    auto* buffer = static_cast<jArray*>(o);
    CImageDraw* view = run->GetImage();
    uint8_t** rows = view ? view->GetRowTable() : nullptr;
    if (!rows)
        return JVM_ERR_CONSTANT;
    const _POINTPAIR w = view->GetWindow();
    if (!Inside(w, c[0], c[1]) || !Inside(w, c[2], c[3]))
        return JVM_ERR_INDEX;
    // Both corners count: (10, 20) and (4, 25) give width 7, height 6, left 4 and top 20.
    const int32_t width = std::abs(c[2] - c[0]) + 1, height = std::abs(c[3] - c[1]) + 1;
    const int32_t left = c[0] < c[2] ? c[0] : c[2], top = c[1] < c[3] ? c[1] : c[3];
    bool fits = buffer->m_length >= height;
    // All row arrays are measured before the first copy, so a buffer that is too small gets -1
    // with nothing written. A null row passes this loop and ends the run in the next one.
    for (int32_t i = 0; fits && i < height; ++i) {
        // The element width must be 1, because the copy below uses the pixel width as its byte
        // count.
        jObject* row = buffer->References()[i];
        if (row && (!row->m_isArray || jArray::ElementWidth(static_cast<jArray*>(row)->m_kind) != 1 ||
                    static_cast<jArray*>(row)->m_length < width))
            fits = false;
    }
    if (!fits)
        return f->PushInt(-1);
    for (int32_t i = 0; i < height; ++i) {
        auto* row = static_cast<jArray*>(buffer->References()[i]);
        if (!row || !rows[top + i])
            return JVM_ERR_NULL;
        std::memcpy(row->m_data, rows[top + i] + left, static_cast<size_t>(width));
    }
    if (run->MarkingsEnabled()) {
        view->DrawLine(c[0], c[1], c[0], c[3], 0, kReaderColour);
        view->DrawLine(c[0], c[3], c[2], c[3], 0, kReaderColour);
        view->DrawLine(c[2], c[3], c[2], c[1], 0, kReaderColour);
        view->DrawLine(c[2], c[1], c[0], c[1], 0, kReaderColour);
    }
    return f->PushInt(0);
}

int NativeGetImageLine(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t c[4];
    for (int i = 3; i >= 0; --i)
        f->PopInt(&c[i]);
    jArray* buffer = nullptr;
    if (int rc = PopArrayOf(f, JARRAY_BYTE, &buffer); rc != 0)
        return rc;
    int pushed = 0;
    int rc = run->m_background ? JVM_ERR_TYPE
                               : ReadLine(run, buffer, c[0], c[1], c[2], c[3], kReaderColour, &pushed);
    // Released whether or not the read succeeded; the value still to be pushed is a plain int and
    // does not depend on the buffer.
    jObject::Release(buffer);
    return rc != 0 ? rc : f->PushInt(pushed);
}

int NativeGetImageLineOfLine(CJVMRunTime* run) {
    NATIVE_FRAME
    jArray* buffer = nullptr;
    // Both references are popped before either code is tested, so the holder below covers them on
    // all paths.
    const int bufferRc = PopArrayOf(f, JARRAY_BYTE, &buffer);
    jObject* line = nullptr;
    const int lineRc = f->PopReference(&line);
    struct Hold {
        jObject* a;
        jObject* b;
        ~Hold() {
            jObject::Release(a);
            jObject::Release(b);
        }
    } hold{buffer, line};
    if (bufferRc != 0 || lineRc != 0)
        return bufferRc != 0 ? bufferRc : lineRc;
    // GetLineCorners is only called on an object whose class has been confirmed.
    if (!line->IsClass("LZOR/Line;"))
        return JVM_ERR_TYPE;
    if (run->m_background)
        return JVM_ERR_TYPE;
    int16_t c[4];
    GetLineCorners(line, c);
    int pushed = 0;
    const int rc = ReadLine(run, buffer, c[0], c[1], c[2], c[3], kLineObjectColour, &pushed);
    return rc != 0 ? rc : f->PushInt(pushed);
}

int NativeImageFocus(CJVMRunTime* run) {
    NATIVE_FRAME
    jArray* result = nullptr;
    const int resultRc = PopArrayOf(f, JARRAY_INT, &result);
    int32_t threshold = 0, mode = 0;
    f->PopInt(&mode);
    f->PopInt(&threshold);
    jObject* window = nullptr;
    const int windowRc = f->PopReference(&window);
    struct Hold {
        jObject* a;
        jObject* b;
        ~Hold() {
            jObject::Release(a);
            jObject::Release(b);
        }
    } hold{result, window};
    if (resultRc != 0 || windowRc != 0 || f->m_error != 0)
        return f->m_error != 0 ? f->m_error : resultRc != 0 ? resultRc : windowRc;
    if (!window->IsClass("LZOR/Window;"))
        return JVM_ERR_TYPE;
    CImageDraw* view = run->GetImage();
    CZORImage* image = view ? view->GetImage() : nullptr;
    // A background run or a missing image is an ordinary -1 for the script and does not end the
    // run.
    if (run->m_background || !image)
        return f->PushInt(-1);
    CImageStatistics stats;
    std::memcpy(stats.window, static_cast<jWindow*>(window)->m_corner, sizeof stats.window);
    stats.edgeThreshold = threshold;
    stats.markingMode = mode;
    stats.Run(*image, view);
    // The result needs four elements; a shorter array is not written and the script gets -1.
    if (result->m_length < 4)
        return f->PushInt(-1);
    auto* r = reinterpret_cast<int32_t*>(result->m_data);
    r[0] = stats.greyRange;
    r[1] = stats.median;
    r[2] = stats.focus;
    r[3] = 0;
    return f->PushInt(0);
}

int NativeMarkImagePixel(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t colour = 0;
    CScriptDrawItem item;
    f->PopInt(&colour);
    f->PopInt(&item.y);
    f->PopInt(&item.x);
    if (f->m_error != 0)
        return f->m_error;
    item.kind = 0;
    item.colour = static_cast<uint8_t>(colour);
    return QueueMark(run, &item, true, false);
}

int NativeMarkImageLine(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t colour = 0;
    CScriptDrawItem item;
    f->PopInt(&colour);
    f->PopInt(&item.y2);
    f->PopInt(&item.x2);
    f->PopInt(&item.y);
    f->PopInt(&item.x);
    if (f->m_error != 0)
        return f->m_error;
    item.kind = 2;
    item.colour = static_cast<uint8_t>(colour);
    return QueueMark(run, &item, true, false);
}

int NativeMarkImagePoints(CJVMRunTime* run) {
    return MarkWithArrays(run, 1, false);
}

// An empty polyline answers 255, as if it had been queued, while an empty set of points answers 0.
int NativeMarkImagePolyline(CJVMRunTime* run) {
    return MarkWithArrays(run, 3, true);
}
