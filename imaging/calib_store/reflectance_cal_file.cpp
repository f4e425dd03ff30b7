// "REFLECTANCE_CAL.def" and the transfer of the tables over a terminal session.
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "imaging/calib_store/reflectance_cal.h"
#include "imaging/calib_store/versioned_file.h"

#include <atomic>

namespace {

// Room one more entry needs beside what the framing adds.
constexpr int kEntryRoom = 10;

// The hook saves the camera's calibration, so it is registered once per run whichever loads.
std::atomic<bool> g_hookRegistered{false};

int SaveReflectanceHook() {
    return GetReflectanceCal().Save() ? 0 : CParamFileStream::ErrFile;
}

} // namespace

bool CReflectanceCal::Save() {
    return SaveVersionedFile(kFileName, kFileVersion, [this](CParamFileStream& file) { return Write(file); });
}

bool CReflectanceCal::Load() {
    if (!g_hookRegistered.exchange(true))
        RegisterSaveHook(&SaveReflectanceHook);
    Init();
    CParamFileStream file;
    if (!OpenVersionedFile(file, kFileName, kFileVersion))
        return false;
    if (Read(file))
        return true;
    Init();
    return false;
}

int CReflectanceCal::SendTables(TMState* session) {
    if (!session || !session->reply)
        return 1;
    CMsgStream* out = session->reply;
    if (m_transferPhase == 0 || m_transferPhase > 3 || m_transferPosition < 0 ||
        m_transferPosition >= m_tableSize) {
        m_transferPhase = 1;
        m_transferPosition = 0;
    }
    out->WriteInt(m_tableSize);
    out->WriteUChar(m_transferPhase);
    out->WriteInt(m_transferPosition);
    const uint16_t* table = GetTable(m_transferPhase);
    // Entries 0 to n - 2 travel, as in the file.
    const int32_t end = m_tableSize - 1;
    while (table && out->FreeSpace() >= kEntryRoom && m_transferPosition < end)
        out->WriteUShort(table[m_transferPosition++]);
    if (!table || m_transferPosition >= end) {
        if (m_transferPhase == 1)
            m_transferPhase = IsColor() && table ? 2 : 0;
        else
            m_transferPhase = m_transferPhase == 2 ? 3 : 0;
        m_transferPosition = 0;
    }
    return 1;
}

bool CReflectanceCal::ReceiveTables(TMState* session) {
    if (!session || !session->request)
        return false;
    CMsgStream* in = session->request;
    uint8_t phase = 0;
    if (in->ReadUChar(&phase) != 0)
        return false;
    int32_t position = 0;
    if (phase == 1) {
        uint8_t flags[3] = {};
        for (uint8_t& f : flags)
            if (in->ReadUChar(&f) != 0)
                return false;
        m_calibrated = flags[0];
        m_enabled = flags[1];
        m_color = flags[2];
    } else if (in->ReadInt(&position) != 0) {
        return false;
    }
    uint16_t* table = GetTable(phase);
    // Colour tables are taken only for a colour calibration; a start outside the table is refused.
    if (!table || (phase != 1 && !IsColor()) || position < 0 || position >= m_tableSize)
        return false;
    uint16_t entry = 0;
    while (in->Available() > 1 && position < m_tableSize && in->ReadUShort(&entry) == 0)
        table[position++] = entry;
    const bool last = IsColor() ? phase == 3 : phase == 1;
    return last && position == m_tableSize - 1;
}
