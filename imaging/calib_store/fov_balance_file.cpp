// "FOV_BALANCE_DATA.def" and the transfer of the balance images over a terminal session.
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/calib_store/versioned_file.h"
#include "imaging/image/zor_image.h"

#include <atomic>

namespace {

constexpr int kReplyTimeoutMs = 10000;
constexpr int kUserPollMs = 10;
// Sent in place of an image that is not there.
constexpr int32_t kNoImage = -3;

// The hook and check save the camera's balance, so they are registered once per run whichever loads.
std::atomic<bool> g_hooksRegistered{false};

int SaveBalanceHook() {
    return GetFOVBalance().Save(true) ? 0 : CParamFileStream::ErrFile;
}

bool SaveBalanceCheck() {
    return GetFOVBalance().SaveNow();
}

CPort* ReplyPort(TMState* session) {
    return session->peer ? session->peer : session->port;
}

} // namespace

bool CFOVBalance::Save(bool force) {
    if (!force && m_changed == 0)
        return true;
    // Cleared before writing, so that a change made meanwhile is saved next time.
    const uint8_t changed = m_changed.exchange(0);
    const bool ok = SaveVersionedFile(kFileName, kFileVersion,
                                      [this](CParamFileStream& file) { return Write(file) == 0; });
    if (!ok && changed)
        m_changed = 1;
    return ok;
}

bool CFOVBalance::SaveNow() {
    if (Save(true)) {
        m_savePending = 0;
        return true;
    }
    return Save(false);
}

bool CFOVBalance::Load() {
    if (!g_hooksRegistered.exchange(true)) {
        RegisterSaveHook(&SaveBalanceHook);
        RegisterSaveCheck(&SaveBalanceCheck);
    }
    FreeImages();
    CParamFileStream file;
    if (!OpenVersionedFile(file, kFileName, kFileVersion))
        return false;
    // A damaged record counts as no file: Read has dropped what it could not complete.
    if (Read(file) != 0)
        return false;
    m_changed = 0;
    return true;
}

void CFOVBalance::LoadOrClear() {
    if (!Load()) {
        AllocateReference(false, nullptr);
        AllocateBackground(false, nullptr);
    }
    m_savePending = 0;
}

int CFOVBalance::SendImage(TMState* session, CSlot& slot, uint8_t code) {
    if (!session || !session->reply)
        return 1;
    CMsgStream* out = session->reply;
    {
        CUse use(slot);
        if (use.Valid()) {
            slot.image->SendToChannel(session, code);
        } else {
            out->WriteUChar(code);
            out->WriteInt(kNoImage);
            MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs);
        }
    }
    // The next code ends the image.
    out->WriteUChar(static_cast<uint8_t>(code + 1));
    MsgStreamSendReply(out, ReplyPort(session), kReplyTimeoutMs);
    return 1;
}

int CFOVBalance::SendReferenceImage(TMState* session) {
    return SendImage(session, m_reference, 7);
}

int CFOVBalance::SendBackgroundImage(TMState* session) {
    return SendImage(session, m_background, 8);
}

int CFOVBalance::ReceiveImage(TMState* session, CSlot& slot) {
    if (!session || !session->request)
        return 1;
    if (slot.valid == 0 || !slot.image) {
        Release(slot);
        slot.image = NewCameraKindImage();
        if (!slot.image) {
            MarkChanged();
            return 1;
        }
    } else {
        // A header record resizes the image: nobody may read it meanwhile.
        slot.valid = 0;
        while (slot.users.load() > 0)
            KSSleep(kUserPollMs);
    }
    const bool ok = slot.image->ReceiveFromChannel(session);
    // Marked for every record: a save between two records must not make the next one look saved.
    MarkChanged();
    if (ok)
        slot.valid = 1;
    else
        Release(slot);
    return 1;
}

int CFOVBalance::ReceiveReferenceImage(TMState* session) {
    return ReceiveImage(session, m_reference);
}

int CFOVBalance::ReceiveBackgroundImage(TMState* session) {
    return ReceiveImage(session, m_background);
}
