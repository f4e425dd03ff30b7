/*
 * Keeps the calibration's flags and tables in memory and streams them behind a calibrated byte.
 * Init allocates the tables or clears them, and Read needs them in place before it can fill them.
 * Write and Read share one layout, so a change to one must be matched in the other.
 */
#include "imaging/calib_store/reflectance_cal.h"

#include "foundation/stream/zor_stream.h"

#include <algorithm>
#include <new>

CReflectanceCal::CReflectanceCal() {
    Init();
}

void CReflectanceCal::Init() {
    m_enabled = 0;
    m_calibrated = 0;
    if (HasTables()) {
        for (auto& table : m_tables)
            std::fill_n(table.get(), m_tableSize, uint16_t(0));
        return;
    }
    for (auto& table : m_tables) {
        table.reset(new (std::nothrow) uint16_t[size_t(m_tableSize)]());
        if (!table) {
            // HasTables looks at the first table only, so a partial allocation is dropped whole to
            // keep that test true for all three.
            for (auto& t : m_tables)
                t.reset();
            return;
        }
    }
}

uint16_t* CReflectanceCal::GetTable(int index) const {
    return index >= 1 && index <= 3 ? m_tables[index - 1].get() : nullptr;
}

bool CReflectanceCal::Write(CZorOStream& stream) const {
    // Without tables there is nothing calibrated to store.
    const bool calibrated = m_calibrated && HasTables();
    int r = stream.WriteUChar(calibrated ? 1 : 0);
    if (!calibrated)
        return r == 0;
    // Taken once, because another thread may set the flag: the stored byte and the number of
    // tables written must agree.
    const bool colour = m_color != 0;
    r |= stream.WriteUChar(m_enabled);
    r |= stream.WriteUChar(colour ? 1 : 0);
    // The last entry of each table is not stored.
    for (int t = 0; t < (colour ? 3 : 1) && r == 0; ++t)
        for (int32_t i = 0; i < m_tableSize - 1 && r == 0; ++i)
            r |= stream.WriteUShort(m_tables[t][i]);
    return r == 0;
}

// Flags and entries are stored as they arrive, so a failure midway leaves a mixed state, which
// Load clears with Init.
bool CReflectanceCal::Read(CZorIStream& stream) {
    if (!HasTables())
        return false;
    uint8_t calibrated = 0;
    if (stream.ReadUChar(&calibrated) != 0)
        return false;
    m_calibrated = calibrated;
    if (!calibrated)
        return true;
    uint8_t enabled = 0;
    uint8_t colour = 0;
    if (stream.ReadUChar(&enabled) != 0 || stream.ReadUChar(&colour) != 0)
        return false;
    m_enabled = enabled;
    m_color = colour;
    for (int t = 0; t < (colour ? 3 : 1); ++t)
        for (int32_t i = 0; i < m_tableSize - 1; ++i)
            if (stream.ReadUShort(&m_tables[t][i]) != 0)
                return false;
    return true;
}

CReflectanceCal& GetReflectanceCal() {
    static CReflectanceCal calibration;
    return calibration;
}

void SetGlobalReflectanceColor(bool colour) {
    GetReflectanceCal().SetColor(colour);
}
