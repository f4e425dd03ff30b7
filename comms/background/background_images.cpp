// Image streaming of a background terminal: it picks a kept image, re-runs the image's product on it
// to draw the markings into its own image draw, sends the records of that image, then streams the
// pixels: a preview sized to the measured link throughput, then the full image in bands, never
// letting the port's queue grow beyond about a quarter of the target time's worth of bytes.
#include "comms/background/background_context.h"
#include "comms/background/background_terminal.h"
#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/result_tables.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/port.h"
#include "foundation/port/port_api.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/run/inspection_thread.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sync/sync_controller.h"

#include <algorithm>
#include <atomic>

namespace {

// BackgroundImageStep drives the stream one piece per call: it checks the port's backlog, lets
// SelectNextImage pick an image while the image state is 1, and sends one part. ShowImage takes a
// use of the slot, renders it and arms the preview; SendImagePart then moves the shared transfer
// state from preview (1) through the bands (2 and up) back to 0. The use held on the shown slot
// keeps the image across calls until another replaces it or DropShownImage lets it go. Slot and
// image id change under the global lock, the rest of the transfer without it.
constexpr int kThroughputIntervalMs = 5000;
constexpr uint8_t CR = 0x0D;
constexpr int kMinBandRows = 200;

std::atomic<SequenceImageLoader> g_loader{nullptr};
PROGRAM_LINK("SetSequenceImageLoader", g_loader.load());

// The session's peer port is preferred when one is set, and the records choose their port the same
// way, so pixels and records stay in one sequence.
CPort* Port(const CBackgroundTerminal& t) {
    return t.session->peer ? t.session->peer : t.session->port;
}

// Decides, per sensor, how much the re-run marks.
class CBGMarkingSelector : public CImageDraw::CMarkingSelector {
public:
    CBGMarkingSelector(CImageDraw* draw, const CBackgroundTerminal& t, CProduct* product)
        : CMarkingSelector(draw), m_t(t), m_product(product) {}

    // The marking mode first picks a level for the sensor, then the filter keeps it or turns it
    // into 0. With mode 7 and filter 4, sensor 7 gets level 1 if it is not enabled and 0 if it is,
    // while sensor 8 gets 0 either way. Without a product, a sensor or an overlay nothing is
    // marked.
    int GetMarkingLevel(CSensor* sensor, int result) override {
        if (!m_product || !m_t.overlayInUse || !sensor)
            return 0;
        int level;
        switch (m_t.markingMode) {
        case -10:
            level = m_t.markingLevel == -1 ? 1 : m_t.markingLevel;
            break;
        case -4:
            level = 1;
            break; // sensors keep no marking setting of their own: detailed marks
        case -9:
            level = 4;
            break;
        case -7:
            level = 3;
            break;
        case -6:
            level = 2;
            break;
        case -5:
            level = 1;
            break;
        case -3:
            // Modes -3 and -2 are opposites: the first marks sensors that are not enabled, the
            // second those that are.
            level = sensor->m_enabled ? 0 : 1;
            break;
        case -2:
            level = sensor->m_enabled ? 1 : 0;
            break;
        default:
            // A mode of 0 or more is a sensor id and marks that sensor alone. Mode -1 also lands
            // here and marks nothing.
            level = m_t.markingMode >= 0 && sensor->m_id == uint16_t(m_t.markingMode) ? 1 : 0;
            break;
        }
        switch (m_t.markingFilter) {
        case 0:
            return level;
        case 1:
            return 0;
        case 2:
            return sensor->m_id == uint16_t(m_t.markingSensor) ? level : 0;
        case 3:
            return sensor->m_enabled ? level : 0;
        case 4:
            return sensor->m_enabled ? 0 : level;
        case 5:
            // Filters 5 and 6 split on the sign of the result: 5 keeps the level for results of 0
            // or more, 6 for negative ones.
            return result < 0 ? 0 : level;
        case 6:
            return result >= 0 ? 0 : level;
        default:
            return level; // item sets are not kept by this camera's products
        }
    }

private:
    const CBackgroundTerminal& m_t;
    CProduct* m_product;
};

bool HasSensors(CProduct* p) {
    return p && FirstSensor(p) != nullptr;
}

// The re-run for display: markings into the terminal's draw, results into output buffer 1, and the
// display verdict combined from the sensors' bits as the inspection combines them.
void RenderImage(CBackgroundTerminal& t, int slot, bool sendRecords) {
    // Taken before the locks, so the duration includes waiting for them and sending the records.
    // SelectNextImage spaces its picks by this duration.
    const int32_t start = KSGetTicks();
    CProduct* p = FindProductByHandle(t.imageProduct);
    // Markings need the overlay, and so do the statistics of record 10, which run with the same
    // draw. Marking mode -1 or a product without sensors therefore does without it unless that
    // record is subscribed.
    t.overlayInUse =
        (t.markingMode != -1 && p && GetProductHandle(p) != 0xFFFF && HasSensors(p)) || t.counters[10] > 0;
    // The results lock is taken before the product's lock 1 and released after it. Both are held
    // until the records are sent, because those read the outputs in buffer 1.
    LockInspectionResults();
    if (p)
        LockProduct(p, 1);
    CImage* image = GetImageSlot(slot);
    // The old overlay comes off before the image changes, and the buffer goes back on after the
    // colour mode is set, so it is attached to the new image in its new mode.
    t.draw.SetOverlayBuffer(nullptr);
    // The re-run works as the inspection does: a tool may leave its work image (filtered, edges) to show.
    t.draw.AttachImage(image, true);
    t.draw.SetColorOverlay(t.colourPlanes != 0);
    t.draw.SetOverlayBuffer(t.overlayInUse ? t.transferBuffer : nullptr);
    t.displayVerdict = -2;
    if (p) {
        CBGMarkingSelector selector(&t.draw, t, p);
        CInspectionContext ctx;
        ctx.imageManager = &t.draw;
        ctx.transformId = p->m_transformId;
        CRerunDeadline deadline(p->m_output, ctx);
        // While inspections are on hold, the sensors start from SENSOR_NOT_INSPECTED and touched
        // stays 0, which makes the verdict 16.
        const int initial = GetInspectionHoldCount() > 0 ? SENSOR_NOT_INSPECTED : 0;
        uint32_t touched = 0, andBits = 0x1FFFF, orBits = 0;
        for (CSensor* s = FirstSensor(p); s; s = NextSensor(p, s)) {
            if (s->m_replicationGroup != -1)
                continue;
            t.draw.m_sensorTiming = RUN_RERUN;
            ctx.runKind = RUN_RERUN;
            ctx.outputBuffer = 1;
            const uint32_t bits = s->m_passBits | s->m_failBits;
            const int status = s->RunInspection(ctx, initial);
            t.draw.ReleaseScratchImages();
            if (initial == 0)
                touched |= bits;
            // A sensor with a positive status has no vote: its bits may count as touched, but
            // andBits and orBits stay as they were.
            if (status > 0)
                continue;
            const uint32_t g = status < 0 ? s->m_failBits : s->m_passBits;
            orBits |= g;
            // A bit drops out of andBits when a sensor owns it but did not give it. If two sensors
            // own bit 0 and one of them gives it, orBits has bit 0 set and andBits has it cleared.
            andBits &= ~bits | g;
        }
        // Bits in the product's mask must be given by every voting sensor that owns them; for the
        // others one sensor is enough. In the case above the verdict is 16 with bit 0 in the mask
        // and -1 without. The touched test keeps a bit that no sensor owns from counting as given,
        // since andBits starts with it set.
        const uint32_t mask = p->m_combineMask;
        const uint32_t resultBits = (andBits & touched & mask) | (~mask & orBits);
        t.displayVerdict = (touched & 1) && (resultBits & 1) ? int8_t(-1) : int8_t(16);
        {
            CGlobalLockGuard lock;
            p->m_secondResult = t.displayVerdict;
        }
        if (CTrellNodeManager* tables = GetProductResultTables(p))
            tables->FormatAll(p, image);
        if (t.counters[10] > 0) {
            // Works on the terminal's own copy, from which SendRenderRecords later fills record
            // 10.
            t.imaging = p->m_imaging;
            t.imaging.statistics.Run(*image, &t.draw);
        }
    }
    // Read before the records go out, so the figure is the backlog without them.
    t.transfer.queued = PortGetWriteQueued(Port(t));
    if (sendRecords)
        SendRenderRecords(t, p);
    if (p) {
        // Buffer 1 is reset after SendRenderRecords, which still reads it.
        for (CSensor* s = FirstSensor(p); s; s = NextSensor(p, s))
            s->ResetOutputs(1);
        UnlockProduct(p, 1);
    }
    UnlockInspectionResults();
    if (p)
        ReleaseProductRef(p);
    t.transfer.renderEnd = KSGetTicks();
    t.transfer.renderDuration = t.transfer.renderEnd - start;
}

// The slot has to be swapped in before RenderImage runs, because SendRenderRecords finds the image
// through it. The caller's own use of the slot is left alone and must be released by the caller.
void ShowImage(CBackgroundTerminal& t, int slot) {
    if (!t.fixedProduct) {
        CProduct* product = GetImageSlotProduct(slot);
        t.imageProduct = product ? int16_t(GetProductHandle(product)) : int16_t(-1);
    }
    // The new use comes before the old one is released, so showing the same slot again does not
    // drop its last use in between.
    AddImageSlotUse(slot);
    int old;
    {
        CGlobalLockGuard lock;
        old = t.transfer.slot;
        t.transfer.slot = slot;
        t.transfer.imageId = GetImageSlotImageId(slot);
    }
    if (old >= 0)
        ReleaseImageSlotUse(old);
    t.transfer.state = 0;
    RenderImage(t, slot, true);
    if (t.windowSubscribed)
        StartImageTransfer(t);
    // An idle terminal moves to state 2, which finishes this transfer without picking further
    // images.
    if (t.imageState == 0)
        t.imageState = 2;
}

// The port cannot drain to what a quarter of the target time carries within twice that time.
bool Congested(CBackgroundTerminal& t) {
    // With the defaults, a 1000 ms target and 4000 bytes per 1000 ms, the backlog allowed is 1000
    // * 4000 / (1000 * 4) = 1000 bytes. It is capped at 4000. A network session gets at least
    // 1500, and 5000 once the link carries more than 20 bytes a millisecond.
    const BgTransfer& tr = t.transfer;
    const int32_t interval = std::max<int32_t>(tr.throughputMs, 1);
    int64_t allowed = int64_t(tr.targetMs) * tr.throughputBytes / (int64_t(interval) * 4);
    allowed = std::min<int64_t>(allowed, 4000);
    if (t.session->networkSession)
        allowed = tr.throughputBytes / interval > 20 ? 5000 : std::max<int64_t>(allowed, 1500);
    CPort* port = Port(t);
    PortSetWriteTimeout(port, int(std::min<uint32_t>(tr.targetMs * 2, 300000)));
    const int r = PortWaitWriteDrain(port, int(allowed));
    if (r != 0)
        PortResetStatus(port);
    return r != 0;
}

int ImageWindow(int slot, int16_t w[4]) {
    return GetImageSlotWindow(slot, w);
}

// Sends the current window as one part, then sets up what the next call sends. After the preview
// come bands if refinement is on; state 0 means the image is finished. The work image stays locked
// from the first plane until the state has been updated.
void SendImagePart(CBackgroundTerminal& t) {
    BgTransfer& tr = t.transfer;
    CPort* port = Port(t);
    int32_t ms = 0, written = 0, read = 0;
    PortGetThroughput(port, &ms, &written, &read);
    int16_t image[4];
    ImageWindow(tr.slot, image);
    CImage* source = GetImageSlot(tr.slot);
    const int32_t start = KSGetTicks();
    t.draw.LockWorkImage();
    ImageFormat format;
    format.bytes[0] = tr.encoding;
    format.bytes[1] = tr.bits;
    // The first decimation pair is swapped on its way out: bytes 2 to 5 take entries 1, 0, 2 and
    // 3, which for a preview are dy, dx, dx, dy.
    format.bytes[2] = tr.decimation[1];
    format.bytes[3] = tr.decimation[0];
    format.bytes[4] = tr.decimation[2];
    format.bytes[5] = tr.decimation[3];
    int planes[4];
    int count = 0;
    // With an overlay but no colour planes, the overlay plane is sent alone. A colour image with
    // colour planes asked for goes out as four planes, anything else as grey.
    if (t.overlayInUse && t.colourPlanes == 0) {
        planes[count++] = PLANE_OVERLAY;
    } else if (source && source->IsColor() && t.colourPlanes) {
        for (int p : {PLANE_RED, PLANE_GREEN, PLANE_BLUE, PLANE_GREY})
            planes[count++] = p;
    } else {
        planes[count++] = PLANE_GREY;
    }
    for (int i = 0; i < count; ++i) {
        t.draw.SelectPlane(planes[i]);
        SendImage(t.session->reply, port, &t.draw, format, t.displayVerdict, tr.window, &t.stats);
        SendControlInt(t, 17, tr.imageId);
    }
    // In colour mode the markings follow as a separate part with encoding 5, after the pixel
    // planes and without a control 17.
    if (t.overlayInUse && t.colourPlanes) {
        ImageFormat overlay;
        overlay.bytes[0] = 5;
        t.draw.SelectPlane(PLANE_OVERLAY);
        SendImage(t.session->reply, port, &t.draw, overlay, t.displayVerdict, tr.window, &t.stats);
    }
    t.draw.SelectPlane(PLANE_GREY);
    const int32_t took = KSGetTicks() - start;
    // A running average that gives the newest part a weight of one sixteenth: an average of 160 ms
    // and a part of 320 ms give (2400 + 320) / 16 = 170.
    tr.averageSend = (tr.averageSend * 15 + took) / 16;
    const bool lastRow = tr.window[3] >= image[3];
    if (tr.state == 1 || lastRow)
        SendControlInt(t, 21, tr.imageId);
    // The rate read at the start is taken over after more than 5 seconds, and the port's counters
    // then restart. With no measured time the previous rate stays.
    if (KSGetTicks() - tr.statsReset > kThroughputIntervalMs && ms > 0) {
        tr.throughputMs = ms;
        tr.throughputBytes = written;
        PortResetStatistics(port);
        tr.statsReset = KSGetTicks();
    }
    // A preview is full when it covered the whole image, undecimated, at 8 or 24 bits. No bands
    // follow it, and control 19 is sent at once.
    const bool full = tr.window[0] == image[0] && tr.window[1] == image[1] && tr.window[2] == image[2] &&
                      tr.window[3] == image[3] && (tr.bits == 8 || tr.bits == 24) && tr.dx == 0 && tr.dy == 0;
    const bool thin = tr.window[0] == tr.window[2] || tr.window[1] == tr.window[3];
    if (thin || (tr.state >= 2 && lastRow) || (tr.state < 2 && full))
        SendControlInt(t, 19, tr.imageId);
    // Bands about twice the target time long, never fewer than 200 rows unless the image ends first.
    const int32_t interval = std::max<int32_t>(tr.throughputMs, 1);
    // For a width of 640 and a 1000 ms target, 1000000 bytes per 1000 ms give 2000000 / 640 = 3125
    // rows. At 4000 bytes per 1000 ms the result is 12, which is raised to 200.
    auto bandRows = [&](int width) {
        const int64_t rows = int64_t(tr.targetMs) * tr.throughputBytes * 2 / interval / std::max(width, 1);
        return int(std::max<int64_t>(kMinBandRows, rows));
    };
    if (tr.state == 1) {
        tr.state = 2;
        if (full || !tr.refine) {
            tr.state = 0;
        } else {
            tr.window[0] = image[0];
            tr.window[2] = image[2];
            tr.window[1] = image[1];
            // Window edges are inclusive, hence the minus one: 200 rows from row 0 end at row 199.
            tr.window[3] = int16_t(std::min<int>(image[3], image[1] + bandRows(image[2] - image[0]) - 1));
            tr.encoding = 0;
            tr.bits = 8;
            std::fill(std::begin(tr.decimation), std::end(tr.decimation), 0);
            tr.dx = tr.dy = 0;
        }
    } else if (tr.state >= 2) {
        if (lastRow) {
            tr.state = 0;
        } else {
            const int first = tr.window[3] + 1;
            tr.window[1] = int16_t(first);
            tr.window[3] = int16_t(std::min<int>(image[3], first + bandRows(image[2] - image[0] + 1) - 1));
            ++tr.state;
        }
    }
    // Without the hold flag the slot is let go here. Image state 2 falls back to idle, while state
    // 1 stays so that the next step picks again.
    if (tr.state == 0) {
        if (!t.holdFlag)
            DropShownImage(t);
        if (t.imageState == 2)
            t.imageState = 0;
    }
    tr.sendDuration = KSGetTicks() - start;
    t.draw.UnlockWorkImage();
}

} // namespace

// Estimates the milliseconds needed at one byte per pixel left after decimation, then turns three
// quarters of that time, counted in target times, into an encoding. Without a measured rate the
// time is taken as 1000.
PreviewChoice ChoosePreviewEncoding(uint32_t pixels, int dx, int dy, int32_t throughputMs,
                                    int32_t throughputBytes, uint32_t targetMs, uint32_t highestLevel) {
    PreviewChoice c;
    if (throughputBytes > 0 && throughputMs > 0)
        c.t = int32_t(int64_t(pixels) / ((dx + 1) * (dy + 1)) * throughputMs / throughputBytes);
    else
        c.t = 1000;
    c.f = int32_t(int64_t(c.t) * 3 / (int64_t(std::max<uint32_t>(targetMs, 1)) * 4));
    const uint32_t L = highestLevel;
    const int32_t f = c.f;
    // The longer the estimate, the fewer bits, but highestLevel stops the descent early. For 640
    // by 480 at 4000 bytes per 1000 ms, t is 76800 and, for a 1000 ms target, f is 57; with
    // highestLevel 3 the choice is still encoding 1 at 6 bits.
    if (f < 1 || L <= 1) {
        c.encoding = 0, c.bits = 8;
    } else if (f < 2 || L <= 2) {
        c.encoding = 3, c.bits = 8;
    } else if (f < 4 || L <= 3) {
        c.encoding = 1, c.bits = 6;
    } else if (f < 8 || L <= 4) {
        c.encoding = 1, c.bits = 4;
    } else if (f < 16 || L <= 5) {
        c.encoding = 4, c.bits = 3;
    } else {
        c.encoding = 4, c.bits = 2;
    }
    return c;
}

// Arms the preview without sending anything; the next SendImagePart does that. Called during a
// transfer, it starts the same image over.
void StartImageTransfer(CBackgroundTerminal& t) {
    BgTransfer& tr = t.transfer;
    if (tr.slot < 0)
        return;
    tr.state = 1;
    std::copy(t.window, t.window + 4, tr.window);
    ClampWindowToImageSlot(tr.slot, tr.window);
    tr.dx = t.dx;
    tr.dy = t.dy;
    tr.refine = t.refine;
    const uint32_t pixels = uint32_t(t.window[2] - t.window[0] + 1) * uint32_t(t.window[3] - t.window[1] + 1);
    const PreviewChoice c = ChoosePreviewEncoding(pixels, t.dx, t.dy, tr.throughputMs, tr.throughputBytes,
                                                  tr.targetMs, tr.highestLevel);
    tr.encoding = c.encoding;
    tr.bits = c.bits;
    tr.decimation[0] = t.dx;
    tr.decimation[1] = t.dy;
    tr.decimation[2] = t.dx;
    tr.decimation[3] = t.dy;
}

// The slot is withdrawn under the global lock, then the draw is detached, and the use is released
// last, so the draw does not point at an image that could be reused. A second call finds -1 and
// releases nothing. The image id is kept for SelectNextImage to compare with.
void DropShownImage(CBackgroundTerminal& t) {
    int slot;
    {
        CGlobalLockGuard lock;
        slot = t.transfer.slot;
        t.transfer.slot = -1;
    }
    t.transfer.state = 0;
    if (slot >= 0) {
        t.draw.SetOverlayBuffer(nullptr);
        t.draw.AttachImage(nullptr, false);
        ReleaseImageSlotUse(slot);
    }
}

// Request -2 picks by the selection mode, -1 takes the shown slot again, and another value names a
// slot. Whichever way it was found, the slot carries one use here that is released on both exits.
// Request -1 has to come with force, since its image id equals the one shown.
bool SelectNextImage(CBackgroundTerminal& t, int request, bool force) {
    BgTransfer& tr = t.transfer;
    int slot = -1;
    if (request == -2) {
        if (t.selectionMode == 4) {
            // Mode 4 stops on a result from 15 to 127: play ends, and image state 0 lets ShowImage
            // set 2, so this image is sent and no other is picked after it. Without a match the
            // normal pick below goes on.
            slot = FindNextImageWithResult(tr.imageId, 15, 127);
            if (slot >= 0) {
                if (t.playFlag) {
                    ChangePlayRequests(false);
                    t.playFlag = 0;
                    t.resultsState = 2;
                }
                t.imageState = 0;
                PortPutByte(Port(t), CR);
                SendControlByte(t, 6, 0);
            }
        }
        if (slot < 0) {
            // A preview that has not gone out yet is not replaced too soon. With renderSpacing 300
            // and a render of 40 ms, picks are refused until more than 120 ms have passed since it
            // ended.
            const int32_t since = KSGetTicks() - tr.renderEnd;
            if (tr.state == 1 && int64_t(since) * 100 <= int64_t(tr.renderSpacing) * tr.renderDuration)
                return false;
            // Mode 5 steps forward from the last shown image; the other modes jump to the newest
            // match and may pass over images.
            slot = t.selectionMode == 5 ? FindNextImageWithResult(tr.imageId, t.resultLow, t.resultHigh)
                                        : FindNewestImageWithResult(t.resultLow, t.resultHigh);
        }
    } else if (request == -1) {
        slot = tr.slot;
        if (slot >= 0)
            AddImageSlotUse(slot);
    } else {
        slot = request;
        AddImageSlotUse(slot);
    }
    if (slot < 0)
        return false;
    // The image shown last counts as shown after its transfer let it go, so that an image is
    // not streamed over and over while nothing new comes.
    if (!force && GetImageSlotImageId(slot) == tr.imageId) {
        ReleaseImageSlotUse(slot);
        return false;
    }
    ShowImage(t, slot);
    ReleaseImageSlotUse(slot);
    return true;
}

void BackgroundImageStep(CBackgroundTerminal& t, bool* sent) {
    if (t.imageState == 0)
        return;
    if (t.transfer.slot >= 0 && Congested(t)) {
        // Only see whether the client is still there; the stream waits, the camera does not.
        PortGetWriteQueued(Port(t));
        return;
    }
    bool shown = false;
    if (t.imageState == 1) {
        shown = SelectNextImage(t, -2, false);
        if (shown && t.oneShot)
            t.imageState = 2;
    }
    // One part goes out per call, for a new image or an unfinished transfer, so a large image is
    // spread over several calls.
    if (t.windowSubscribed && t.transfer.slot >= 0 && (shown || t.transfer.state != 0)) {
        PortPutByte(Port(t), CR);
        SendImagePart(t);
        *sent = true;
        if (t.oneShot && t.transfer.state == 0 && t.playFlag) {
            ChangePlayRequests(false);
            t.playFlag = 0;
        }
    }
    // The id outlives the slot, so this control is right even if the transfer has already ended
    // and dropped the image.
    if (shown) {
        SendControlInt(t, 1, t.transfer.imageId);
        *sent = true;
    }
}

// Returns 1 if there is no camera driver, loader or free slot, or if loading or showing fails. A
// failed load gives the slot back. The image is marked valid before the slot is released to the
// pool, and force shows it whatever its id.
int LoadAndShowFile(CBackgroundTerminal& t, int32_t a, int32_t b, const char* name) {
    SequenceImageLoader loader = g_loader.load();
    if (!GetCurrentCameraDriver() || !loader)
        return 1;
    const int slot = TakeFreeImageSlot();
    if (slot < 0)
        return 1;
    CImage* image = GetImageSlot(slot);
    if (!loader(name, *image, t.imageProduct, a, b != 0)) {
        FreeImageSlot(slot);
        return 1;
    }
    image->valid = 1;
    if (ReleaseImageSlot(slot) != 0)
        return 1;
    return SelectNextImage(t, slot, true) ? 0 : 1;
}

void SetSequenceImageLoader(SequenceImageLoader loader) {
    g_loader = loader;
}

SequenceImageLoader GetSequenceImageLoader() {
    return g_loader.load();
}
