// CReflectanceCal: the camera's one reflectance calibration, one lookup table for grey or three for
// red, green and blue, kept in "REFLECTANCE_CAL.def" and moved to and from the configuration
// client in resumable parts.
//
// Stream form: the calibrated byte; when calibrated, the enabled and colour bytes, then entries
// 0 to n - 2 of the first table and, when colour, of the second and third, as u16.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class CZorIStream;
class CZorOStream;
class ISmoothLine;
struct TMState;

class CReflectanceCal {
public:
    static constexpr int32_t kDefaultTableSize = 1024;
    static constexpr uint32_t kFileVersion = 0x20040625;
    static constexpr const char* kFileName = "REFLECTANCE_CAL.def";

    CReflectanceCal();
    ~CReflectanceCal() = default;
    CReflectanceCal(const CReflectanceCal&) = delete;
    CReflectanceCal& operator=(const CReflectanceCal&) = delete;

    // Zeroed tables of the table size, neither calibrated nor enabled. Tables already held are
    // cleared in place, so a reader on another thread never sees them freed. Without memory the
    // calibration is left without tables.
    void Init();
    // True when the stream reported no error; false without tables.
    bool Read(CZorIStream& stream);
    bool Write(CZorOStream& stream) const;
    // Set whenever the image manager attaches an image: whether that image is colour.
    void SetColor(bool colour) { m_color = colour ? 1 : 0; }

    // A calibration point in grey units 1..255: (in1 -> out1) for grey or red, and, when the other
    // four lie in 1..255 as well, green and blue (which makes the calibration colour). False for
    // a first pair out of range or without tables.
    bool SetCalibrationPoint(int in1, int in2, int in3, int out1, int out2, int out3);
    // Turns the entered points into full tables (one point: a straight line to the top entry;
    // more: a cubic curve through them). The calibrated flag becomes the result.
    bool BuildLuts();
    void SetEnabled(bool enabled) { m_enabled = enabled ? 1 : 0; }
    bool IsApplied() const { return m_enabled && m_calibrated; }
    // Calibrated value of a grey value, on table 1 (grey and red), 2 (green) or 3 (blue).
    double CorrectMono(double v) const { return Correct(0, v); }
    double CorrectRed(double v) const { return Correct(0, v); }
    double CorrectGreen(double v) const { return Correct(1, v); }
    double CorrectBlue(double v) const { return Correct(2, v); }
    // Every sample through CorrectMono, when the calibration is applied.
    bool CorrectProfile(ISmoothLine& profile) const;

    // The file: Load registers Save as a save hook once, resets, then reads; a missing or foreign
    // file or a damaged record leaves the calibration reset.
    bool Load();
    bool Save();

    // Writes the next part of the tables into the session's reply; the caller sends it and calls
    // again until the phase is back at 0. Returns 1.
    int SendTables(TMState* session);
    // Stores one part from the session's request; true when the last table is complete.
    bool ReceiveTables(TMState* session);

    bool HasTables() const { return m_tables[0] != nullptr; }
    bool IsCalibrated() const { return m_calibrated != 0; }
    bool IsEnabled() const { return m_enabled != 0; }
    bool IsColor() const { return m_color != 0; }
    int32_t GetTableSize() const { return m_tableSize; }
    // Table 1 (grey or red), 2 or 3; null without tables or for another index.
    uint16_t* GetTable(int index) const;
    uint8_t GetTransferPhase() const { return m_transferPhase; }
    int32_t GetTransferPosition() const { return m_transferPosition; }

private:
    double Correct(int table, double v) const;
    bool BuildLut(uint16_t* table) const;
    bool FindEquationOfSplineAndFillLUT(uint16_t* table, int count) const;

    // The image manager sets the colour flag from the inspection thread while a terminal reads it.
    std::atomic<uint8_t> m_color{0};
    std::atomic<uint8_t> m_enabled{0};
    std::atomic<uint8_t> m_calibrated{0};
    int32_t m_tableSize = kDefaultTableSize;
    std::unique_ptr<uint16_t[]> m_tables[3];
    // Where SendTables goes on: phase 0 idle, 1 to 3 the table being sent.
    uint8_t m_transferPhase = 0;
    int32_t m_transferPosition = 0;
};

CReflectanceCal& GetReflectanceCal();
// The image services' hook for attached images.
void SetGlobalReflectanceColor(bool colour);
