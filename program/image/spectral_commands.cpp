// 'I' 'W' and 'I' 'v' -3: the spectral calibration's points and wavelength gains over the terminal.
#include "program/image/spectral_commands.h"

#include "comms/image/image_command.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/users/access_list.h"
#include "imaging/image/image.h"
#include "inspection/acquisition/image_pool.h"
#include "vision/spectral/spectral_calibration.h"

namespace {

constexpr uint32_t kRightChange = 16;
constexpr uint32_t kRightSave = 128;
constexpr uint8_t CR = 0x0D;

// Replies go to the peer if there is one, otherwise to the port itself.
CPort* Peer(TMState* s) {
    return s->peer ? s->peer : s->port;
}

// Only peeks, so the CR stays in the request. Available() is tested first so that an empty request
// is not peeked.
bool NextIsCr(CMsgStream* in) {
    return in->Available() > 0 && StreamPeekByte(in) == CR;
}

// Followed by CR or a non-zero byte: save.
bool SaveRequested(CMsgStream* in) {
    if (in->Available() == 0)
        return false;
    // A flag byte is consumed, a CR is not. A flag of 0 means no save.
    return NextIsCr(in) || StreamReadUChar(in) != 0;
}

} // namespace

// An empty request or a bare CR asks for the points; anything else starts with a sub-command
// number and needs the change right. Returns 0 when done, 1 on failure and 2 when a right is
// missing.
int SpectralPointsCommand(TMState* s) {
    CMsgStream* in = s->request;
    CSpectralCalibration& cal = GetSpectralCalibration();
    if (NextIsCr(in) || in->Available() == 0) {
        StreamWriteUChar(s->reply, cal.CalibratedFromImage() ? 1 : 0);
        StreamWriteUChar(s->reply, uint8_t(cal.GetPointCount()));
        for (int i = 0; i < cal.GetPointCount(); ++i) {
            // Wavelength goes out before pixel, while sub-command 1 below reads pixel before
            // wavelength.
            StreamWriteInt(s->reply, int32_t(cal.GetPoints()[i].wavelength));
            StreamWriteInt(s->reply, int32_t(cal.GetPoints()[i].pixel));
        }
        MsgStreamSendReply(s->reply, Peer(s), 2000);
        return 0;
    }
    if (!HasAccessRights(s, kRightChange))
        return 2;
    s->settingsChanged = 1;
    switch (StreamReadInt(in)) {
    case 0:
        return cal.SetDefaultPoints() ? 0 : 1;
    case 1: {
        // The pairs the count announces must all be in the request before anything changes.
        const int n = in->Available() > 0 ? StreamReadUChar(in) : -1;
        // Each pair is two 4-byte integers, so 3 points need 24 bytes. AllocPoints comes last, so
        // a short request leaves the existing points alone.
        if (n < 0 || in->Available() < 8 * n || !cal.AllocPoints(n))
            return 1;
        for (int i = 0; i < n; ++i) {
            // Separate statements fix the order of the two reads; as arguments of one call their
            // order would be unspecified.
            const int16_t pixel = int16_t(StreamReadInt(in));
            const int16_t wavelength = int16_t(StreamReadInt(in));
            cal.SetPoint(i, wavelength, pixel);
        }
        return cal.Fit() ? 0 : 1;
    }
    case 2:
        // Saving needs its own right on top of the change right tested above.
        if (!HasAccessRights(s, kRightSave))
            return 2;
        return cal.Save() ? 0 : 1;
    case 3:
        return cal.Load() ? 0 : 1;
    case 4: {
        const int slot = FindNewestImageWithResult(-3, 63);
        if (slot < 0)
            return 1;
        const bool ok = cal.CalibrateFromImage(GetImageSlot(slot));
        // Released before the result is examined, so the slot's use ends on failure too.
        ReleaseImageSlotUse(slot);
        return ok ? 0 : 1;
    }
    default:
        return 1;
    }
}

int SpectralGainsCommand(TMState* s) {
    CMsgStream* in = s->request;
    CSpectralCalibration& cal = GetSpectralCalibration();
    for (int i = 0; i < CSpectralCalibration::kGainSlots; ++i) {
        const double v = StreamReadDouble(in);
        // Written as a negation so that NaN ends the list as well as zero and negative numbers.
        // The ending value is consumed; a full list of kGainSlots gains needs none, and the save
        // flag follows directly.
        if (!(v > 0))
            break;
        // Gains are kept as integers in units of 1/10000, rounded to nearest: 1.25 becomes 12500.
        cal.SetWavelengthGain(i, int32_t(v * 10000 + 0.5));
    }
    // Runs once after the loop, when the new wavelength gains are all in place.
    cal.UpdatePixelGains();
    if (!SaveRequested(in))
        return 0;
    if (!HasAccessRights(s, kRightSave))
        return 2;
    return cal.Save() ? 0 : 1;
}
