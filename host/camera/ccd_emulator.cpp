/*
 * Emulates the camera's CCD drivers, with one global object per sensor family. Each family's
 * constructor hands its geometry and accepted imager types to SetGeometry, and Probe matches those
 * types against the model's identity. Buffer sizes come from the width of a full-sensor window,
 * which depends on the family's own alignment and padding. SetBuffer and SetParams must come
 * before StartAcquisition, which requests an image for the stored slot. The imaging parameters are
 * one object shared by all the drivers, so the last SetParams holds for whichever driver starts
 * next.
 */
#include "host/camera/ccd_emulator.h"

#include "foundation/version/model_identity.h"
#include "inspection/acquisition/acquisition_controller.h"

#include <algorithm>

namespace {

int32_t g_pending = 0;

// Each list ends with -1, which Probe relies on to stop. No type appears in two lists, so a model
// matches at most one family.
constexpr int32_t kKq16Types[] = {15, 17, -1};
constexpr int32_t kKq17Types[] = {16, -1};
constexpr int32_t kKq2Types[] = {5, 6, 7, 8, -1};
constexpr int32_t kKq3Types[] = {9, 10, -1};
constexpr int32_t kKq4Types[] = {11, 12, -1};
constexpr int32_t kKq5Types[] = {13, -1};
constexpr int32_t kKq0Types[] = {3, 4, -1};

// Width of a full-sensor window of R rows, as the family lays its rows out.
int FullWidth(CCcdDriver& d, int32_t rows) {
    const int16_t window[4] = {0, 0, int16_t(d.m_width - 1), int16_t(rows - 1)};
    return d.GetWindowWidth(window);
}

// Buffers padded by three rows and rounded up to 64 bytes.
int32_t PaddedRowsSize(int width, int32_t rows) {
    // The product is taken in 64 bits before narrowing. Width 646 with 480 rows gives 646 * 483 =
    // 312018, rounded up to 312064.
    return static_cast<int32_t>((int64_t(width) * (rows + 3) + 63) / 64 * 64);
}

} // namespace

// ---- CCcdEmulator ----

int32_t CCcdEmulator::ImagerType() {
    return GetModelIdentity().imagerType;
}

// Keeps the types pointer without copying the list, so the array must outlive the driver.
void CCcdEmulator::SetGeometry(const char* name, int16_t id, int16_t width, int16_t height,
                               int32_t defaultRows, int32_t minRows, int32_t maxRows, float pitch,
                               const int32_t* types) {
    m_name = name;
    m_driverId = id;
    m_width = width;
    m_height = height;
    m_rows = defaultRows;
    m_defaultRows = defaultRows;
    m_minRows = minRows;
    m_maxRows = maxRows;
    m_pixelPitch = pitch;
    m_imagerTypes = types;
}

int CCcdEmulator::Reset() {
    g_pending = 0;
    return 0;
}

int CCcdEmulator::SetParams(const CImagingParams& params) {
    GetEmulatorImagingParams().Assign(params);
    return 0;
}

int CCcdEmulator::SetBuffer(int slot) {
    m_slot = slot;
    return 0;
}

int CCcdEmulator::StartAcquisition(int mode) {
    m_mode = mode;
    return RequestEmulatedImage(m_slot, GetEmulatorImagingParams(), mode) ? 0 : -1;
}

int CCcdEmulator::SetSetting(int index, int32_t value) {
    SetCameraSetting(index, value);
    return 0;
}

int CCcdEmulator::GetSetting(int index, int32_t* a, int32_t* b, int32_t* c) {
    if (!a || !b || !c)
        return -2;
    // Stays -1 in all three outputs if the lookup writes nothing.
    int32_t value = -1;
    GetCameraSetting(index, &value);
    *a = *b = *c = value;
    return 0;
}

// Setting 6 overrides the default row count, held within the family's limits: with limits 2 to
// 480, 5000 becomes 480. The height follows the result, so later full-window sizes shrink with it.
void CCcdEmulator::ClampRows() {
    int32_t rows = m_defaultRows;
    GetCameraSetting(6, &rows);
    rows = std::min(std::max(rows, m_minRows), m_maxRows);
    m_rows = rows;
    m_height = static_cast<int16_t>(rows);
}

int CCcdEmulator::Probe() {
    const int32_t type = ImagerType();
    for (const int32_t* t = m_imagerTypes; t && *t != -1; ++t)
        if (*t == type)
            return 0;
    return -1;
}

// Builds a table indexed by sensor row, not window row. Rows outside the window repeat its nearest
// edge row: for a window of rows 100 to 199, entries 0 to 100 point at the first buffer row and
// entries from 199 on at the last.
int CCcdEmulator::FillRowTable(const int16_t window[4], uint8_t** table, uint8_t* base) {
    if (!table || !base)
        return -1;
    // Aligned on a copy, so the caller's window stays as it was.
    int16_t w[4] = {window[0], window[1], window[2], window[3]};
    AlignWindow(w);
    const int step = GetWindowWidth(w);
    // Shifted back by the left edge, so sensor column w[0] lands m_hOffset bytes into the buffer
    // row.
    uint8_t* start = base + m_hOffset - w[0];
    const int32_t rows = RowTableRows();
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t k = std::clamp<int32_t>(y - w[1], 0, std::max(0, w[3] - w[1]));
        table[y] = start + int64_t(k) * step;
    }
    return 0;
}

// ---- Families ----

int CCcdSony::GetImageBufferSize() {
    const int32_t rows = GetRows();
    return static_cast<int>((int64_t(FullWidth(*this, rows)) * rows) & ~int64_t(15)) + 32;
}

CCcdKq16::CCcdKq16() {
    SetGeometry("ZORKq16dummyCCD", 116, 640, 480, 480, 2, 480, 7.4e-6f, kKq16Types);
}

int CCcdKq16::GetImageBufferSize() {
    m_bufferSize = PaddedRowsSize(FullWidth(*this, GetRows()), GetRows());
    return m_bufferSize;
}

CCcdKq2::CCcdKq2() {
    SetGeometry("ZORKq2dummyCCD", 101, 640, 480, 480, 2, 480, 5.6e-6f, kKq2Types);
}

// Widens the window to even starts and odd ends, so columns and rows come in pairs: columns 3 to
// 10 become 2 to 11.
int CCcdKq2::AlignWindow(int16_t w[4]) {
    w[0] = int16_t(w[0] & ~1);
    w[1] = int16_t(w[1] & ~1);
    w[2] = int16_t(w[2] | 1);
    w[3] = int16_t(w[3] | 1);
    return 0;
}

int CCcdKq2::GetWindowWidth(const int16_t window[4]) {
    int16_t w[4] = {window[0], window[1], window[2], window[3]};
    AlignWindow(w);
    return w[2] - w[0] + 7;
}

int CCcdKq2::GetImageBufferSize() {
    // Only type 8 uses the padded layout; with 480 rows it needs 312064 bytes, the others 310112.
    if (ImagerType() != 8)
        return CCcdSony::GetImageBufferSize();
    m_bufferSize = PaddedRowsSize(FullWidth(*this, GetRows()), GetRows());
    return m_bufferSize;
}

CCcdKq3::CCcdKq3() {
    SetGeometry("ZORKq3dummyCCD", 103, 1024, 768, 768, 2, 768, 4.65e-6f, kKq3Types);
}

CCcdKq4::CCcdKq4() {
    SetGeometry("ZORKq4dummyCCD", 102, 1280, 1024, 1024, 2, 1024, 4.65e-6f, kKq4Types);
}

CCcdKq17::CCcdKq17() {
    SetGeometry("ZORKq17dummyCCD", 117, 640, 480, 480, 1, 480, 7.8e-6f, kKq17Types);
}

int CCcdKq17::GetImageBufferSize() {
    if (ImagerType() != 16)
        return 0;
    // Uses the row count copied by the last ClampRows: 480 rows give 308160 + 64 = 308224.
    return ((m_ownRows * 642 + 15) & ~31) + 64;
}

void CCcdKq17::ClampRows() {
    CCcdEmulator::ClampRows();
    m_ownRows = m_rows;
}

CCcdKq5::CCcdKq5() {
    SetGeometry("ZORKq5dummyCCD", 104, 2048, 1024, 1024, 1, 8190, 7.0e-6f, kKq5Types);
}

int CCcdKq5::GetImageBufferSize() {
    if (ImagerType() != 13)
        return 0;
    const int32_t rows = GetRows();
    return static_cast<int>((int64_t(FullWidth(*this, rows)) * rows) & ~int64_t(15)) + 32;
}

// A zero word12 counts as unset and also replaces the exposure time; otherwise both are left
// alone.
CImagingParams& CCcdKq5::ApplyParamDefaults(CImagingParams& params) {
    if (params.word12 == 0) {
        params.word12 = 1;
        params.ExposureTime = 50;
    }
    return params;
}

void CCcdKq5::ClampRows() {
    CCcdEmulator::ClampRows();
    m_ownRows = m_rows;
}

CCcdKq0::CCcdKq0() {
    SetGeometry("ZORKq0dummyCCD", 100, 640, 480, 480, 2, 480, 7.4e-6f, kKq0Types);
    m_hOffset = 38;
}

int CCcdKq0::AlignWindow(int16_t w[4]) {
    w[0] = 0;
    if (w[2] < 639)
        w[2] = std::min<int16_t>(int16_t(w[2] | 1), 639);
    return 0;
}

int CCcdKq0::GetWindowWidth(const int16_t w[4]) {
    // A right edge of 639 gives 709, cut down to 704, a multiple of 32.
    return (w[2] + 70) & ~31;
}

int CCcdKq0::GetImageBufferSize() {
    const int32_t type = ImagerType();
    if (type != 3 && type != 4)
        return 0;
    const int32_t rows = GetRows();
    return static_cast<int>((int64_t(FullWidth(*this, rows)) * rows) & ~int64_t(31)) + 64;
}

// ---- The global drivers, in table order ----

namespace {

CCcdKq16 g_kq16;
CCcdKq17 g_kq17;
CCcdKq2 g_kq2;
CCcdKq3 g_kq3;
CCcdKq4 g_kq4;
CCcdKq5 g_kq5;
CImagingParams g_emulatorParams;
CCcdKq0 g_kq0;

} // namespace

// The drivers are globals, so callers must not delete them. An index out of range gives null.
CCcdEmulator* GetEmulatedDriver(int index) {
    CCcdEmulator* drivers[kEmulatedDriverCount] = {&g_kq16, &g_kq17, &g_kq2, &g_kq3, &g_kq4, &g_kq5, &g_kq0};
    return index >= 0 && index < kEmulatedDriverCount ? drivers[index] : nullptr;
}

void RegisterEmulatedCcdDrivers() {
    for (int i = 0; i < kEmulatedDriverCount; ++i)
        RegisterCcdDriver(GetEmulatedDriver(i));
}

CImagingParams& GetEmulatorImagingParams() {
    return g_emulatorParams;
}
