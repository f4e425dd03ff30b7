/*
 * Answers the 'I' requests of a terminal session. ImageCommand takes the letter off the request
 * and hands an Io to the matching handler, which reads its fields in wire order, writes its
 * replies and returns a status: 0 for done, 1 for malformed or failed, 2 for a missing right, and
 * other codes in some handlers. Several letters read a value when only the closing CR follows and
 * change it otherwise. Slots are read under a use that must be given back on each path. The freeze
 * of 'L' is remembered in the session until 'U' or EndImageCommandSession ends it.
 */
#include "comms/image/image_command.h"

#include "comms/image/image_transfer.h"
#include "foundation/hooks/program_links.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/users/access_list.h"
#include "foundation/version/version_info.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/calib_store/reflectance_cal.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr int kReplyTimeoutMs = 2000;
// Masks for HasAccessRights. Changes ask for 16; 'w' with save byte 1, 'v' 4, 't' 4 and a 'T' that
// ends in a save ask for 128 as well.
constexpr uint32_t kRightChange = 16;
constexpr uint32_t kRightSave = 128;
constexpr uint8_t CR = 0x0D;

SpectralCommandHooks g_spectral; // set once at start-up
PROGRAM_LINK("SpectralCommandHooks.points", g_spectral.points);
PROGRAM_LINK("SpectralCommandHooks.gains", g_spectral.gains);

// What a handler needs of one request. The pointers are borrowed from the session; ImageCommand
// checks the two streams for null before it builds this.
struct Io {
    TMState* session;
    CMsgStream* in;
    CMsgStream* out;
    CPort* peer;

    // Sends what has been written to out so far. A handler that calls it several times answers
    // with several messages, so the grouping of the writes between calls is part of the protocol.
    void Reply(int timeoutMs = kReplyTimeoutMs) const { MsgStreamSendReply(out, peer, timeoutMs); }
    // Peeks, so the CR stays in the stream. An exhausted stream gives false, not true: where a
    // missing CR should also count as the end, test Available() too or use AtEnd.
    bool NextIsCr() const { return in->Available() > 0 && StreamPeekByte(in) == CR; }
    // Nothing but the message's closing CR is left.
    bool AtEnd() const { return in->Available() == 0 || (in->Available() == 1 && NextIsCr()); }
};

bool Allowed(TMState* s, uint32_t mask) {
    return HasAccessRights(s, mask);
}

// Kept images of the history and the searches: results -3..63.
constexpr int kKeptLow = -3;
constexpr int kKeptHigh = 63;

int VersionReply(const Io& io) {
    char text[201];
    FormatVersionString(text, sizeof text);
    StreamWriteString(io.out, text);
    io.Reply();
    return 0;
}

// The channel means of a 41 x 41 square near the image's centre; the largest keeps its gain and the
// others are raised to it, then all are scaled so that the smallest is 1000.
int WhiteBalance(const Io& io) {
    // The slot found comes with a use already taken; the release after the loops gives it back,
    // before either return that follows.
    const int slot = FindNewestImageWithResult(kKeptLow, kKeptHigh);
    if (slot < 0)
        return -3;
    CImage* image = GetImageSlot(slot);
    // For a window of 0..639 by 0..479 this gives 319 and 240, so the square covers columns
    // 299..339 and rows 220..260. The loop bounds clip it to the window.
    const int cx = (image->x1 - image->x0) / 2, cy = (image->y1 - image->y0 + 1) / 2;
    const int planes[3] = {PLANE_RED, PLANE_GREEN, PLANE_BLUE};
    double mean[3] = {};
    int n = 0;
    for (int y = std::max<int>(cy - 20, image->y0); y <= std::min<int>(cy + 20, image->y1); ++y)
        for (int x = std::max<int>(cx - 20, image->x0); x <= std::min<int>(cx + 20, image->x1); ++x) {
            for (int k = 0; k < 3; ++k) {
                // A plane the image lacks is replaced by grey. On a grey image the three sums are
                // then equal and the gains keep their ratios.
                const int p = image->HasPlane(planes[k]) ? planes[k] : PLANE_GREY;
                // mean holds sums and is not divided by n: the three channels share the same n and
                // only their ratios are used below.
                mean[k] += image->GetPlaneRows(p)[y][x];
            }
            ++n;
        }
    ReleaseImageSlotUse(slot);
    // The clipped square can be empty, and without a pixel there is nothing to compare.
    if (n == 0)
        return -2;
    double gain[3] = {double(GetColourGain0()), double(GetColourGain1()), double(GetColourGain2())};
    // With gains 1500, 1200, 1000 and sums in the ratio 100 : 200 : 150, the second channel is
    // largest and keeps 1200; the others become 200 * 1500 / 100 = 3000 and 200 * 1000 / 150 =
    // 1333. A channel whose sum is 0 keeps its gain, as it can't be divided by.
    const int largest = int(std::max_element(mean, mean + 3) - mean);
    for (int k = 0; k < 3; ++k)
        if (k != largest && mean[k] > 0)
            gain[k] = mean[largest] * gain[k] / mean[k];
    // Continuing those numbers, the smallest is 1200, and scaling by 1000 / 1200 gives 2500, 1000
    // and 1111. A smallest gain of 0 skips the scaling, which would divide by it.
    const double smallest = *std::min_element(gain, gain + 3);
    if (smallest > 0)
        for (double& g : gain)
            g = g * 1000 / smallest;
    uint32_t g[3];
    // The cap comes after the scaling, so a channel that reaches 7999 no longer keeps its ratio to
    // the others. The fraction is cut off.
    for (int k = 0; k < 3; ++k)
        g[k] = uint32_t(std::min(7999.0, gain[k]));
    SetColourGains(g[0], g[1], g[2], true);
    io.session->settingsChanged = 1;
    return 0;
}

// The first message gives the current driver's id and the counts, then one message follows for
// each driver. Anything but a closing CR after the letter is refused.
int DriverList(const Io& io) {
    if (!io.NextIsCr())
        return 1;
    CCcdDriver* current = GetCurrentCameraDriver();
    const int count = GetCameraDriverCount();
    // -1 stands for no current driver.
    StreamWriteShort(io.out, current ? current->m_driverId : int16_t(-1));
    StreamWriteUChar(io.out, uint8_t(count));
    StreamWriteUChar(io.out, uint8_t(GetSlotReserve()));
    StreamWriteUChar(io.out, uint8_t(GetImagePoolSize()));
    io.Reply();
    for (int i = 0; i < count; ++i) {
        CCcdDriver* d = GetCameraDriver(i);
        // Skipped drivers send nothing, so fewer messages than the announced count can follow.
        if (!d)
            continue;
        StreamWriteShort(io.out, d->m_driverId);
        StreamWriteShort(io.out, d->m_width);
        StreamWriteShort(io.out, d->m_height);
        StreamWriteShort(io.out, 1000);
        StreamWriteShort(io.out, 1000);
        StreamWriteString(io.out, d->m_name);
        io.Reply();
    }
    return 0;
}

// An index alone reads the setting and needs no right; an index with a value sets it on the
// current driver. The status of the driver function is passed on as the command's status.
int DriverSetting(const Io& io) {
    const int16_t index = StreamReadShort(io.in);
    if (io.AtEnd()) {
        int32_t v[3] = {};
        const int r = GetCurrentDriverSetting(index, &v[0], &v[1], &v[2]);
        if (r != 0)
            return r;
        // The three values are narrowed to 16 bits for the reply.
        for (int32_t x : v)
            StreamWriteShort(io.out, int16_t(x));
        io.Reply();
        return 0;
    }
    if (!Allowed(io.session, kRightChange))
        return 2;
    const int16_t value = StreamReadShort(io.in);
    // Set before the driver is asked, so a value the driver turns down marks the settings changed
    // too.
    io.session->settingsChanged = 1;
    return DriverSetSetting(GetCurrentCameraDriver(), index, value);
}

// One line of the history list. The caller must hold a use of the slot, since the image is read
// here without taking one. An image without a product sends handle -1.
void WriteHistoryEntry(const Io& io, int slot) {
    CImage* image = GetImageSlot(slot);
    StreamWriteUInt(io.out, uint32_t(image->m_imageNumber));
    StreamWriteChar(io.out, int8_t(image->m_statusCode));
    const CProduct* product = image->m_product;
    StreamWriteShort(io.out, product ? int16_t(product->m_handle) : int16_t(-1));
    StreamWriteShort(io.out, int16_t(slot));
    StreamWriteShort(io.out, image->m_failedSensor);
    StreamWriteChar(io.out, int8_t(image->m_inspectionByte));
    StreamWriteUChar(io.out, image->m_clientByte);
    StreamWriteInt(io.out, image->m_clientWord);
}

// With only the CR it sends the keep policy and then one message for each kept image; with an
// image id it sends three messages on that image: its state and time stamps, its imaging
// parameters, its name.
int History(const Io& io) {
    if (io.NextIsCr()) {
        StreamWriteUChar(io.out, uint8_t(GetKeepPolicy()));
        io.Reply();
        // Walks the kept list from its last position to its first. A position without a slot, or a
        // slot whose use can't be taken, is passed over and the list goes on.
        for (int pos = GetKeptImageCount() - 1; pos >= 0; --pos) {
            const int slot = GetKeptImageSlot(pos);
            if (slot < 0 || AddImageSlotUse(slot) < 0)
                continue;
            const int8_t result = GetImageSlotResult(slot);
            if (result >= kKeptLow && result <= kKeptHigh) {
                WriteHistoryEntry(io, slot);
                io.Reply();
            }
            // Stands outside the result test, because the use was taken before the result was
            // known.
            ReleaseImageSlotUse(slot);
        }
        return 0;
    }
    // The id must be the last field. It is checked before the slot is looked up, so a malformed
    // request takes no use that would have to be given back.
    const int32_t id = int32_t(StreamReadUInt(io.in));
    if (!io.NextIsCr())
        return 1;
    const int slot = AddImageUseById(id);
    if (slot < 0)
        return 1;
    CImage* image = GetImageSlot(slot);
    const CProduct* product = image->m_product;
    StreamWriteShort(io.out, product ? int16_t(product->m_handle) : int16_t(-1));
    StreamWriteShort(io.out, image->useCounter.load());
    StreamWriteChar(io.out, int8_t(image->m_statusCode));
    image->m_timeStamps.Write(*io.out);
    io.Reply();
    const CImagingParams& p = image->m_params;
    StreamWriteUInt(io.out, p.ExposureTime);
    StreamWriteUChar(io.out, p.AntibloomingEnabled);
    StreamWriteUChar(io.out, p.IlluminationEnabled);
    for (int16_t v : p.AcquisitionWindow)
        StreamWriteShort(io.out, v);
    StreamWriteUInt(io.out, p.DelayAfterTrigger);
    StreamWriteShort(io.out, int16_t(p.AntiBloomingLevel));
    StreamWriteShort(io.out, int16_t(p.Gain));
    StreamWriteUInt(io.out, p.ActiveStrobes);
    io.Reply();
    // The local string must outlive text, which points into it until quoted has been built.
    const CZORString name = image->GetName();
    const char* text = name;
    std::string quoted = "\"";
    // A null name is sent as an empty pair of quotes.
    quoted += text ? text : "";
    quoted += "\"";
    StreamWriteString(io.out, quoted.c_str());
    io.Reply();
    ReleaseImageSlotUse(slot);
    return 0;
}

// Window and format of 'S' and 's', then the image of the slot (whose use the caller took).
int SendSlotImage(const Io& io, int slot) {
    int16_t window[4];
    for (int16_t& v : window)
        v = StreamReadShort(io.in);
    // Five bytes are read to stay in step with the request, but just the first three are used:
    // encoding, row step and column step. DefaultImageRequestFormat fills in the rest.
    uint8_t request[5];
    for (uint8_t& b : request)
        b = StreamReadUChar(io.in);
    ImageFormat format;
    DefaultImageRequestFormat(request[0], request[1], request[2], format.bytes);
    int r = 0;
    {
        // The inner block destroys the draw, which is attached to the slot's image, before the use
        // that holds the image is given back.
        CImageDraw draw;
        draw.AttachImage(GetImageSlot(slot), false);
        r = SendImage(io.out, io.peer, &draw, format, 0, window);
    }
    ReleaseImageSlotUse(slot);
    // Any error of SendImage becomes status 1; the client doesn't see whether arguments or
    // transport failed.
    return r == 0 ? 0 : 1;
}

// Sends three messages whose first value, 0, 1 or 2, tells them apart: slot counts, memory sizes,
// and the needs of the current driver.
int PoolStatus(const Io& io) {
    StreamWriteUInt(io.out, 0);
    StreamWriteUInt(io.out, uint32_t(GetImagePoolSize()));
    StreamWriteUInt(io.out, uint32_t(GetSlotReserve()));
    StreamWriteUInt(io.out, uint32_t(GetKeptImageCount()));
    StreamWriteUInt(io.out, GetRequestedSlotReserve());
    io.Reply();
    int32_t minimum = 0, standard = 0, maximum = 0;
    AcqGetModelMemorySizes(&minimum, &standard, &maximum);
    StreamWriteUInt(io.out, 1);
    StreamWriteUInt(io.out, GetAllocatedImageMemory());
    StreamWriteUInt(io.out, GetImageMemorySize());
    for (int32_t v : {minimum, standard, maximum})
        StreamWriteUInt(io.out, uint32_t(v));
    io.Reply();
    CCcdDriver* driver = GetCurrentCameraDriver();
    uint32_t bytes = 0;
    int32_t rows = 0, setting6 = 0, minRows = 0, defaultRows = 0, maxRows = 0;
    if (driver) {
        // Rounds up to a multiple of 64: 1000 becomes 1063 & ~63 = 1024, while 1024 stays 1024. A
        // colour camera counts four times that.
        bytes = (uint32_t(DriverGetImageBufferSize(driver)) + 63) & ~63u;
        if (IsColorCamera())
            bytes *= 4;
        GetDriverRowLimits(driver, &rows, &setting6, &minRows, &defaultRows, &maxRows);
    }
    // Without a driver the zeros set above go out, so the message keeps its length.
    StreamWriteUInt(io.out, 2);
    StreamWriteUInt(io.out, bytes);
    for (int32_t v : {rows, setting6, minRows, defaultRows, maxRows})
        StreamWriteUInt(io.out, uint32_t(v));
    io.Reply();
    return 0;
}

// Looks up one counter by its letter. 0 is also a possible value, so the caller must look at known
// to recognise a bad letter. n and b are divided by 100 with rounding: 249 gives 2 and 250 gives
// 3.
uint32_t StatisticOf(const InspectionStatistics& s, char letter, bool* known) {
    *known = true;
    switch (letter) {
    case 't': return s.t;
    case 'm': return s.m;
    case 'c': return s.c;
    case 'f': return s.f;
    case 'q': return s.q;
    case 'i': return s.i;
    case 'n': return (s.n + 50) / 100;
    case 'x': return s.x;
    case 'a': return s.a;
    case 'b': return (s.b + 50) / 100;
    default: *known = false; return 0;
    }
}

// No argument sends ten values, one letter sends that value, 'z' resets everything, and 'z' with
// letters resets just those fields. Reading needs no right.
int Statistics(const Io& io) {
    // One copy serves the whole reply, so the values in it come from the same call.
    const InspectionStatistics s = GetInspectionStatistics();
    if (io.NextIsCr() || io.in->Available() == 0) {
        bool known;
        for (char c : {'t', 'm', 'c', 'f', 'q', 'i', 'n', 'x', 'a', 'b'})
            StreamWriteUInt(io.out, StatisticOf(s, c, &known));
        io.Reply();
        return 0;
    }
    const char letter = char(StreamReadByte(io.in));
    if (letter != 'z') {
        bool known;
        const uint32_t v = StatisticOf(s, letter, &known);
        if (!known)
            return 1;
        StreamWriteUInt(io.out, v);
        io.Reply();
        return 0;
    }
    if (!Allowed(io.session, kRightChange))
        return 2;
    if (io.NextIsCr() || io.in->Available() == 0) {
        ResetInspectionStatistics();
        return 0;
    }
    // The letters are collected and checked first; an unknown one ends the command before any
    // field has been reset.
    std::string letters;
    while (io.in->Available() > 0 && !io.NextIsCr()) {
        const char c = char(StreamReadByte(io.in));
        if (!std::strchr("abcfimnqtx", c))
            return 1;
        letters += c;
    }
    ResetInspectionStatisticsFields(letters.c_str());
    return 0;
}

// Sends the three gains, or takes three gains and a save byte.
int ColourGains(const Io& io) {
    if (io.NextIsCr()) {
        StreamWriteUInt(io.out, GetColourGain0());
        StreamWriteUInt(io.out, GetColourGain1());
        StreamWriteUInt(io.out, GetColourGain2());
        io.Reply();
        return 0;
    }
    if (!Allowed(io.session, kRightChange))
        return 2;
    uint32_t g[3];
    for (uint32_t& v : g)
        v = StreamReadUInt(io.in);
    const uint8_t save = StreamReadUChar(io.in);
    // Both rights are checked before the gains are touched, so a refused save leaves them as they
    // were. A save byte other than 1 sets the gains without saving.
    if (save == 1 && !Allowed(io.session, kRightSave))
        return 2;
    SetColourGains(g[0], g[1], g[2], save == 1);
    io.session->settingsChanged = 1;
    return 0;
}

int SoftwareTriggerFlag(const Io& io) {
    CCcdDriver* driver = GetCurrentCameraDriver();
    if (io.NextIsCr()) {
        // Without a current driver the answer is 0.
        StreamWriteInt(io.out, driver && driver->IsSoftwareTrigger() ? 1 : 0);
        io.Reply();
        return 0;
    }
    if (!Allowed(io.session, kRightChange))
        return 2;
    SetSoftwareTrigger(StreamReadInt(io.in) != 0);
    io.session->settingsChanged = 1;
    return 0;
}

// Missing arguments count as 0. The driver's result travels inside the reply, so the status is 0
// even when that result reports a failure.
int CameraSetting(const Io& io) {
    if (!Allowed(io.session, kRightChange))
        return 2;
    uint32_t a = 0, b = 0;
    if (!io.AtEnd()) {
        a = StreamReadUInt(io.in);
        if (!io.AtEnd())
            b = StreamReadUInt(io.in);
    }
    CImagingParams params;
    // The setting is applied together with the imaging parameters of the session's product.
    GetProductImagingParams(static_cast<CProduct*>(io.session->sessionProduct), params);
    StreamWriteInt(io.out, ApplyCameraSetting(GetCurrentCameraDriver(), params, int32_t(a), int32_t(b)));
    io.Reply();
    io.session->settingsChanged = 1;
    return 0;
}

// The save of 'v' 4 and -3: followed by CR or a non-zero byte it saves (right 128); a 0 byte only
// marks the settings changed.
bool SaveRequested(const Io& io) {
    // A byte other than the CR is consumed by the test, so this can be asked once for each
    // request.
    if (io.in->Available() == 0)
        return false;
    return io.NextIsCr() || StreamReadUChar(io.in) != 0;
}

int FieldOfViewBalance(const Io& io) {
    CFOVBalance& fov = GetFOVBalance();
    if (io.NextIsCr()) {
        StreamWriteUChar(io.out, fov.IsReferenceValid() ? 1 : 0);
        StreamWriteUChar(io.out, fov.IsBackgroundValid() ? 1 : 0);
        io.Reply();
        return 0;
    }
    if (!Allowed(io.session, kRightChange))
        return 2;
    const int32_t sub = StreamReadInt(io.in);
    // Set before the sub-command is looked at, so a failed or unknown one marks it too. For 'v' 4
    // with a 0 byte this is the whole effect.
    io.session->settingsChanged = 1;
    // Runs a teaching step on the newest kept image and turns its result into a status: positive
    // gives 0, anything else or no image gives 1. The use that came with the slot is given back
    // here.
    auto withNewest = [&](auto teach) {
        const int slot = FindNewestImageWithResult(kKeptLow, kKeptHigh);
        if (slot < 0)
            return 1;
        const int r = teach(GetImageSlot(slot));
        ReleaseImageSlotUse(slot);
        return r > 0 ? 0 : 1;
    };
    switch (sub) {
    case 0:
        return withNewest([&](CImage* image) { return fov.TeachReference(image); });
    case 6:
        return withNewest([&](CImage* image) { return fov.TeachBackground(image); });
    case 4:
        if (!SaveRequested(io))
            return 0;
        if (!Allowed(io.session, kRightSave))
            return 2;
        return fov.SaveNow() ? 0 : 1;
    case 5:
        fov.LoadOrClear();
        return 0;
    case 7:
        return fov.SendReferenceImage(io.session) == 1 ? 0 : 1;
    case 8:
        return fov.SendBackgroundImage(io.session) == 1 ? 0 : 1;
    case 9:
        return fov.ReceiveReferenceImage(io.session) == 1 ? 0 : 1;
    case 10:
        return fov.ReceiveBackgroundImage(io.session) == 1 ? 0 : 1;
    case -1:
        return fov.AllocateReference(false, nullptr) ? 0 : 1;
    case -2:
        return fov.AllocateBackground(false, nullptr) ? 0 : 1;
    case -3:
        // Without a registered handler the sub-command fails like an unknown one.
        return g_spectral.gains ? g_spectral.gains(io.session) : 1;
    default:
        return 1;
    }
}

int ReflectanceCalibration(const Io& io) {
    CReflectanceCal& cal = GetReflectanceCal();
    if (io.NextIsCr()) {
        StreamWriteUChar(io.out, cal.IsCalibrated() ? 1 : 0);
        StreamWriteUChar(io.out, cal.IsApplied() ? 1 : 0);
        io.Reply();
        return 0;
    }
    if (!Allowed(io.session, kRightChange))
        return 2;
    const int32_t sub = StreamReadInt(io.in);
    // Six values are read whatever the sub-command is, though just sub 0 uses them.
    int32_t v[6];
    for (int32_t& x : v)
        x = StreamReadInt(io.in);
    io.session->settingsChanged = 1;
    switch (sub) {
    case 0:
        return cal.SetCalibrationPoint(v[0], v[1], v[2], v[3], v[4], v[5]) ? 0 : 1;
    case 1:
        return cal.BuildLuts() ? 0 : 1;
    case 2:
        cal.SetEnabled(true);
        return 0;
    case 3:
        cal.SetEnabled(false);
        return 0;
    case 4:
        if (!Allowed(io.session, kRightSave))
            return 2;
        return cal.Save() ? 0 : 1;
    case 5:
        return cal.Load() ? 0 : 1;
    case -1:
        cal.Init();
        return 0;
    default:
        return 1;
    }
}

// Unlike the other calibration queries, sending the tables also needs the right to change.
int ReflectanceTables(const Io& io) {
    CReflectanceCal& cal = GetReflectanceCal();
    if (!Allowed(io.session, kRightChange))
        return 2;
    if (io.NextIsCr()) {
        // The tables take several replies. SendTables fills one, and a transfer phase other than 0
        // after it means that more is to come, so at least one reply is sent. A failed send ends
        // the loop.
        do {
            cal.SendTables(io.session);
            if (MsgStreamSendReply(io.out, io.peer, 16000) != 0)
                return 1;
        } while (cal.GetTransferPhase() != 0);
        return 0;
    }
    // As long as ReceiveTables gives false, the command ends with 0 and the save below is not
    // considered.
    if (!cal.ReceiveTables(io.session))
        return 0;
    // The same rule as SaveRequested: a CR or a non-zero byte saves, a 0 byte or nothing at all
    // doesn't.
    if (io.in->Available() > 0 && (io.NextIsCr() || StreamReadUChar(io.in) != 0)) {
        if (!Allowed(io.session, kRightSave))
            return 2;
        return cal.Save() ? 0 : 1;
    }
    return 0;
}

} // namespace

void DefaultImageRequestFormat(uint8_t encoding, uint8_t rowStep, uint8_t columnStep, uint8_t out[6]) {
    out[0] = encoding;
    // SendImage drops out[1] bits for encoding 2, so 0 keeps all eight, while encodings 1 and 4
    // take it as the number of top bits to keep, so there it must be 8.
    out[1] = encoding == 2 ? 0 : 8;
    out[2] = rowStep;
    out[3] = columnStep;
    out[4] = 0;
    out[5] = 0;
}

// Entry point of the group. A request without a letter, empty or just a CR, is answered with the
// version text. Letters that both read and change check the right in their handler; the others
// check it here.
int ImageCommand(TMState* session) {
    if (!session || !session->request || !session->reply)
        return 1;
    // Replies go to the peer if the session has one, else to its own port.
    const Io io{session, session->request, session->reply, session->peer ? session->peer : session->port};
    if (io.in->Available() == 0)
        return VersionReply(io);
    const char letter = char(StreamReadByte(io.in));
    const bool change = Allowed(session, kRightChange);
    switch (letter) {
    case '\r':
        return VersionReply(io);
    case 'A':
        return change ? WhiteBalance(io) : 2;
    case 'C':
        return DriverList(io);
    case 'D': {
        if (!change)
            return 2;
        const uint8_t policy = StreamReadUChar(io.in);
        // The CR is demanded before the policy is set, so a request with extra fields changes
        // nothing.
        if (!io.NextIsCr())
            return 1;
        SetKeepPolicy(policy);
        session->settingsChanged = 1;
        return 0;
    }
    case 'G':
        return DriverSetting(io);
    case 'L':
        if (!change)
            return 2;
        // A session can hold one freeze at a time. The flag lets 'U' or the end of the session
        // match it with one TrimKeptImages.
        if (session->imageShrinkPending)
            return 1;
        FreezeKeptList();
        session->imageShrinkPending = 1;
        return 0;
    case 'P':
        if (!change)
            return 2;
        SetRequestedSlotReserve(StreamReadUInt(io.in));
        session->settingsChanged = 1;
        return 0;
    case 'Q':
        return History(io);
    case 'R':
        if (!change)
            return 2;
        // Keeps the low byte of the result, so a negative code reaches the client as 256 plus the
        // code.
        return FreeKeptImageById(StreamReadInt(io.in)) & 0xFF;
    case 'S': {
        // The use taken here is given back by SendSlotImage.
        const int slot = AddImageUseById(StreamReadInt(io.in));
        if (slot < 0)
            return 1;
        return SendSlotImage(io, slot);
    }
    case 's': {
        // No user images: results -2..63.
        const int slot = FindNewestImageWithResult(-2, kKeptHigh);
        if (slot < 0)
            return 1;
        return SendSlotImage(io, slot);
    }
    case 'T':
        return ReflectanceTables(io);
    case 't':
        return ReflectanceCalibration(io);
    case 'U':
        if (!change)
            return 2;
        // Refused unless this session did the freeze, so one session can't end another's.
        if (!session->imageShrinkPending)
            return 1;
        session->imageShrinkPending = 0;
        TrimKeptImages();
        return 0;
    case 'v':
        return FieldOfViewBalance(io);
    case 'W':
        return g_spectral.points ? g_spectral.points(session) : 1;
    case 'b':
        return PoolStatus(io);
    case 'c':
        return CameraSetting(io);
    case 'i':
        return Statistics(io);
    case 'l':
        if (!change)
            return 2;
        // A refused record returns -8, which the mask turns into status 248.
        return ReceiveImageRecord(session) & 0xFF;
    case 'p':
        if (!change)
            return 2;
        SetImageMemorySize(StreamReadUInt(io.in));
        session->settingsChanged = 1;
        return 0;
    case 'w':
        return ColourGains(io);
    case 'x':
        return SoftwareTriggerFlag(io);
    default:
        return 1;
    }
}

// Replaces both handlers at once; a null member makes its command answer 1.
void SetSpectralCommandHooks(const SpectralCommandHooks& hooks) {
    g_spectral = hooks;
}

// To be called when a session ends. A client that sent 'L' and left without 'U' would otherwise
// leave the kept list frozen, and an unfinished download would keep its slot. A session that holds
// neither is left as it is.
void EndImageCommandSession(TMState* session) {
    if (!session)
        return;
    EndImageDownload(session);
    if (session->imageShrinkPending) {
        session->imageShrinkPending = 0;
        TrimKeptImages();
    }
}
