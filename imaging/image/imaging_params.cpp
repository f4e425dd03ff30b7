/*
 * Reads, writes and sends the settings used to take an image, and works out brightness corrections
 * and image statistics from the grey plane. The parameter record contains a brightness record and
 * a statistics record, each starting with its own stamp that must match before its fields are
 * read. Field order is the format, so the Read and Write of a record have to change together.
 * Compute and Run both clamp their window to the image and build a histogram of it; Compute then
 * adjusts exposure or gain, while Run measures grey range, median and focus.
 */
#include "imaging/image/imaging_params.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/base_image_data.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kReplyTimeoutMs = 2000;

int ReadWindow(CZorIStream& s, int16_t w[4]) {
    int r = 0;
    for (int i = 0; i < 4; ++i)
        r |= s.ReadShort(&w[i]);
    return r;
}

void WriteWindow(CZorOStream& s, const int16_t w[4]) {
    for (int i = 0; i < 4; ++i)
        s.WriteShort(w[i]);
}

// The record's window clamped to the image; false when nothing of it lies inside.
bool ClampWindow(const CBaseImageData& image, const int16_t w[4], CIntRect& rect) {
    // A reversed window is refused here, before clipping.
    rect = CIntRect(w[0], w[1], w[2], w[3]);
    if (rect.x0 > rect.x1 || rect.y0 > rect.y1)
        return false;
    return image.ClipRect(rect);
}

// 256-bin histogram of the grey plane over a rectangle, both corners included.
bool Histogram(const CBaseImageData& image, const CIntRect& r, uint32_t hist[256], uint32_t* total) {
    uint8_t** rows = image.GetRows();
    if (!rows)
        return false;
    for (int i = 0; i < 256; ++i)
        hist[i] = 0;
    *total = 0;
    // Row pointers are indexed by absolute image coordinates, so the rectangle is used without
    // subtracting the window origin.
    for (int y = r.y0; y <= r.y1; ++y) {
        const uint8_t* row = rows[y];
        for (int x = r.x0; x <= r.x1; ++x)
            ++hist[row[x]];
    }
    *total = static_cast<uint32_t>((r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1));
    return true;
}

} // namespace

// A wrong stamp answers 1 before any field is changed.
int CBrightnessControl::Read(CZorIStream& s) {
    uint32_t stamp = 0;
    s.ReadUInt(&stamp);
    if (stamp != kStamp)
        return 1;
    s.ReadInt(&mode);
    ReadWindow(s, window);
    s.ReadInt(&target);
    s.ReadInt(&percentile);
    s.ReadInt(&gainMinimum);
    s.ReadInt(&gainMaximum);
    s.ReadInt(&exposureMinimum);
    s.ReadInt(&exposureMaximum);
    // Reversed limits are repaired differently: gain 80 to 20 is swapped to 20 to 80, while
    // exposure 500 to 300 becomes 300 to 300. Compute relies on minimum not exceeding maximum when
    // it clamps.
    if (gainMinimum > gainMaximum) {
        const int32_t t = gainMinimum;
        gainMinimum = gainMaximum;
        gainMaximum = t;
    }
    if (exposureMinimum > exposureMaximum)
        exposureMinimum = exposureMaximum;
    return 0;
}

// The stamp is left out when Send passes the record to a peer; a stream meant for Read needs it.
int CBrightnessControl::Write(CZorOStream& s, bool withStamp) const {
    if (withStamp)
        s.WriteUInt(kStamp);
    s.WriteInt(mode);
    WriteWindow(s, window);
    s.WriteInt(target);
    s.WriteInt(percentile);
    s.WriteInt(gainMinimum);
    s.WriteInt(gainMaximum);
    s.WriteInt(exposureMinimum);
    s.WriteInt(exposureMaximum);
    return 0;
}

// Changes at most one setting per call and tells which: 0 for none, 1 for exposure, 2 for gain.
// The caller passes in the current values, and 1 or 2 is also returned when clamping leaves the
// value as it was.
int CBrightnessControl::Compute(const CBaseImageData& image, uint32_t* exposure, uint16_t* gain) const {
    if (mode == 0)
        return 0;
    CIntRect r;
    if (!ClampWindow(image, window, r))
        return 0;
    if ((r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1) < 4)
        return 0;
    uint32_t hist[256];
    uint32_t total = 0;
    if (!Histogram(image, r, hist, &total) || total == 0)
        return 0;
    // The percentile is in thousandths of a percent: 50000 of 1000 pixels needs 500. The measured
    // level is the first grey value at which the running count reaches that number.
    const int needed = static_cast<int>(percentile / 100000.0 * total);
    int level = 0;
    uint32_t sum = 0;
    for (; level < 256; ++level) {
        sum += hist[level];
        if (sum >= static_cast<uint32_t>(needed))
            break;
    }
    // The target uses the same scale and is rounded to a grey level: 50000 gives (12750000 +
    // 50000) / 100000 = 128.
    const int targetLevel = (target * 255 + 50000) / 100000;
    if (targetLevel == level)
        return 0;
    // A black image has no measurable level: brighten by the largest step.
    double ratio = level == 0 ? 1.1 : static_cast<double>(targetLevel) / level;
    // One call changes a setting by at most a tenth. Level 64 with target 128 asks for 2.0 but
    // gets 1.1, so a large error takes several images to correct.
    if (ratio < 0.9)
        ratio = 0.9;
    if (ratio > 1.1)
        ratio = 1.1;

    bool adjustExposure = mode == 1;
    // Mode 1 adjusts exposure and mode 2 gain, while mode 3 chooses anew each time. To darken, it
    // lowers exposure until that equals its minimum, then gain. To brighten, it raises exposure
    // while gain is at its minimum, and gain otherwise.
    if (mode == 3) {
        if (ratio < 1.0)
            adjustExposure = static_cast<int64_t>(*exposure) != exposureMinimum;
        else
            adjustExposure = *gain == gainMinimum;
    } else if (mode != 1 && mode != 2) {
        return 0;
    }
    if (adjustExposure) {
        // 64-bit arithmetic lets the unsigned exposure be compared with the signed limits. An
        // exposure of 1000 at ratio 1.1 becomes 1100, or 1050 if that is the maximum.
        int64_t v = static_cast<int64_t>(*exposure * ratio);
        v = v < exposureMinimum ? exposureMinimum : (v > exposureMaximum ? exposureMaximum : v);
        *exposure = static_cast<uint32_t>(v);
        return 1;
    }
    int64_t v = static_cast<int64_t>(*gain * ratio);
    v = v < gainMinimum ? gainMinimum : (v > gainMaximum ? gainMaximum : v);
    *gain = static_cast<uint16_t>(v);
    return 2;
}

int CImageStatistics::Read(CZorIStream& s) {
    uint32_t stamp = 0;
    s.ReadUInt(&stamp);
    if (stamp != kStamp)
        return -1;
    s.ReadInt(&markingMode);
    ReadWindow(s, window);
    return 0;
}

int CImageStatistics::Write(CZorOStream& s) const {
    s.WriteUInt(kStamp);
    s.WriteInt(markingMode);
    WriteWindow(s, window);
    return 0;
}

// When the run is disabled, the window misses the image or there are no rows, the method returns
// early and the earlier results stay in place.
void CImageStatistics::Run(const CBaseImageData& image, CImageDraw* draw) {
    if (disabled)
        return;
    CIntRect r;
    if (!ClampWindow(image, window, r))
        return;
    // Mode 0 measures without drawing. Other modes raise a marking level of 0 or less to 1 before
    // they draw.
    if (markingMode == 0)
        draw = nullptr;
    else if (draw && draw->GetMarkingLevel() <= 0)
        draw->SetMarkingLevel(1);
    uint32_t hist[256];
    uint32_t total = 0;
    if (!Histogram(image, r, hist, &total) || total == 0)
        return;
    // Finds the darkest and brightest grey values that occur; values from 20 to 200 give a range
    // of 180.
    int low = 0;
    while (low < 255 && hist[low] == 0)
        ++low;
    int high = 255;
    while (high > 0 && hist[high] == 0)
        --high;
    greyRange = high - low;
    uint32_t sum = 0;
    median = 0;
    for (int i = 0; i < 256; ++i) {
        sum += hist[i];
        // The sum must exceed half the pixels: with 9 pixels the fifth in order decides, with 10
        // the sixth.
        if (sum > total / 2) {
            median = i;
            break;
        }
    }

    uint8_t** rows = image.GetRows();
    if (draw && markingMode == 1) {
        // Each pixel in the grey of its equalised level; the darkest levels would read as colours.
        uint8_t colour[256];
        // 64 bits are needed because the product with 255 would overflow 32 bits above 16843009
        // pixels.
        uint64_t cumulative = 0;
        for (int i = 0; i < 256; ++i) {
            cumulative += hist[i];
            const int level = int(cumulative * 255 / total);
            colour[i] = uint8_t(
                draw->GetColorIndex(level < 8 ? 0 : level, level < 8 ? 0 : level, level < 8 ? 0 : level));
        }
        for (int y = r.y0; y <= r.y1; ++y)
            for (int x = r.x0; x <= r.x1; ++x)
                draw->SetPixel(x, y, colour[rows[y][x]]);
    }

    // Focus: median Sobel magnitude of the edge pixels above the threshold.
    int16_t edgeColour[256];
    // Caches one colour index per edge strength, with -1 for not yet looked up. The wider type
    // keeps -1 distinct from the indices 0 to 255.
    std::fill(std::begin(edgeColour), std::end(edgeColour), int16_t(-1));
    uint32_t edges[256] = {};
    uint32_t counted = 0;
    // The outermost pixels are skipped because each step reads all eight neighbours, which must
    // lie inside the rectangle. A window less than 3 pixels wide or high therefore has no edges
    // and gets focus 0.
    for (int y = r.y0 + 1; y < r.y1; ++y) {
        const uint8_t* n = rows[y - 1];
        const uint8_t* c = rows[y];
        const uint8_t* s = rows[y + 1];
        for (int x = r.x0 + 1; x < r.x1; ++x) {
            // A vertical step from 100 on the left to 120 on the right gives gx = 40 + 20 + 20 =
            // 80 and gy = 0.
            const int gx = 2 * (c[x + 1] - c[x - 1]) + n[x + 1] + s[x + 1] - n[x - 1] - s[x - 1];
            const int gy = 2 * (s[x] - n[x]) + s[x - 1] + s[x + 1] - n[x - 1] - n[x + 1];
            const int m = std::abs(gx) + std::abs(gy);
            if (m > edgeThreshold) {
                // gx alone can reach 1020, so stronger edges all share the last bin.
                const int capped = m > 255 ? 255 : m;
                ++edges[capped];
                ++counted;
                if (draw && markingMode == 2) {
                    if (edgeColour[capped] < 0) {
                        // Maps strength to the upper half of the grey scale: 40 is drawn as 148
                        // and 255 as 255.
                        const int grey = capped / 2 + 128;
                        edgeColour[capped] = int16_t(draw->GetColorIndex(grey, grey, grey));
                    }
                    draw->SetPixel(x, y, uint8_t(edgeColour[capped]));
                }
            }
        }
    }
    // With 20 edge pixels or fewer the median is not used and focus is reported as 0.
    if (counted <= 20) {
        focus = 0;
        return;
    }
    sum = 0;
    int med = 0;
    for (int i = 0; i < 256; ++i) {
        sum += edges[i];
        if (sum > counted / 2) {
            med = i;
            break;
        }
    }
    // Edges counted are above the threshold, so with a threshold below 255 the result is at least
    // 1. A median of 90 and a threshold of 30 give 60.
    focus = med - edgeThreshold;
}

int CImagingParams::Read(CZorIStream& s) {
    uint32_t stamp = 0;
    s.ReadUInt(&stamp);
    // Both stamps share the same layout except for word56 at the end, which is read only with the
    // newer one; an older record leaves the current word56 unchanged.
    if (stamp != kStampOld && stamp != kStamp)
        return 1;
    s.ReadInt(&TriggerDelayType);
    s.ReadUInt(&DelayAfterTrigger);
    s.ReadUInt(&CountAfterTrigger);
    s.ReadInt(&word12);
    s.ReadInt(&LineTriggerType);
    s.ReadUInt(&LineTriggerTime);
    s.ReadUInt(&LineTriggerCount);
    s.ReadUInt(&ExposureTime);
    s.ReadUChar(&AntibloomingEnabled);
    s.ReadUChar(&IlluminationEnabled);
    s.ReadUInt(&ActiveStrobes);
    ReadWindow(s, AcquisitionWindow);
    s.ReadUShort(&AntiBloomingLevel);
    s.ReadUShort(&Gain);
    s.ReadUShort(&DigitizingRate);
    s.ReadUShort(&IlluminationLevel);
    // The nested records check their own stamps, and a mismatch is passed on as 1. By then the
    // fields above have already been replaced.
    if (AutoImage.Read(s) != 0)
        return 1;
    if (statistics.Read(s) != 0)
        return 1;
    if (stamp == kStamp)
        s.ReadUInt(&word56);
    return 0;
}

int CImagingParams::Write(CZorOStream& s) const {
    // Records are written with the newer stamp because word56 is always appended.
    s.WriteUInt(kStamp);
    s.WriteInt(TriggerDelayType);
    s.WriteUInt(DelayAfterTrigger);
    s.WriteUInt(CountAfterTrigger);
    s.WriteInt(word12);
    s.WriteInt(LineTriggerType);
    s.WriteUInt(LineTriggerTime);
    s.WriteUInt(LineTriggerCount);
    s.WriteUInt(ExposureTime);
    s.WriteUChar(AntibloomingEnabled);
    s.WriteUChar(IlluminationEnabled);
    s.WriteUInt(ActiveStrobes);
    WriteWindow(s, AcquisitionWindow);
    s.WriteUShort(AntiBloomingLevel);
    s.WriteUShort(Gain);
    s.WriteUShort(DigitizingRate);
    s.WriteUShort(IlluminationLevel);
    AutoImage.Write(s, true);
    statistics.Write(s);
    s.WriteUInt(word56);
    return 0;
}

// Sends the settings as three messages: the plain values, the brightness record and the statistics
// record. The first failure ends the transfer with its code, when the peer may already have the
// earlier messages. A missing session or reply stream answers -1.
int CImagingParams::Send(TMState* session) const {
    if (!session || !session->reply)
        return -1;
    CMsgStream* out = session->reply;
    CPort* peer = session->peer ? session->peer : session->port;
    // This order differs from the one in Write, starting with word12, and narrow fields are
    // widened to 32 bits, so the receiver cannot decode it with Read.
    const uint32_t words[] = {static_cast<uint32_t>(word12),
                              static_cast<uint32_t>(TriggerDelayType),
                              DelayAfterTrigger,
                              CountAfterTrigger,
                              static_cast<uint32_t>(LineTriggerType),
                              LineTriggerTime,
                              LineTriggerCount,
                              ExposureTime,
                              Gain,
                              DigitizingRate,
                              IlluminationEnabled,
                              ActiveStrobes,
                              IlluminationLevel,
                              AntibloomingEnabled,
                              AntiBloomingLevel};
    for (uint32_t w : words)
        out->WriteUInt(w);
    for (int16_t v : AcquisitionWindow)
        out->WriteInt(v);
    out->WriteInt(static_cast<int32_t>(word56));
    int r = MsgStreamSendReply(out, peer, kReplyTimeoutMs);
    if (r < 0)
        return r;
    AutoImage.Write(*out, false);
    r = MsgStreamSendReply(out, peer, kReplyTimeoutMs);
    if (r < 0)
        return r;
    statistics.Write(*out);
    r = MsgStreamSendReply(out, peer, kReplyTimeoutMs);
    return r < 0 ? r : 0;
}
