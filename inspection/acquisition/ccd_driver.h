#pragma once
// The camera driver interface, the table of drivers (entered by RegisterCcdDriver
// when the program is composed), the persistent camera settings and colour gains
// ("CCD_PARAMS.def"), and the current driver chosen once at start-up.

#include "imaging/image/imaging_params.h"

#include <cstdint>

class CCcdDriver {
public:
    CCcdDriver();
    virtual ~CCcdDriver() = default;
    CCcdDriver(const CCcdDriver&) = delete;
    CCcdDriver& operator=(const CCcdDriver&) = delete;

    // Windows are x0, y0, x1, y1, both corners included.
    virtual int AlignWindow(int16_t window[4]) = 0;
    virtual int GetImageBufferSize() = 0;
    virtual int GetLargestImageBufferSize() { return GetImageBufferSize(); }
    virtual int GetWindowWidth(const int16_t window[4]) = 0;
    // For every sensor row, where the window's first pixel of that row lies.
    virtual int FillRowTable(const int16_t window[4], uint8_t** table, uint8_t* base) = 0;
    virtual int16_t ApplySetting(const CImagingParams&, int32_t, int32_t) { return 0; }
    virtual int Reset() {
        m_pending = 0;
        return 0;
    }
    // 0 accepted, 1 accepted later (the driver calls ICImageSetupComplete), else an error.
    virtual int SetParams(const CImagingParams& params) = 0;
    virtual int SetBuffer(int slot) = 0;
    virtual int StartAcquisition(int mode) = 0;
    // 0 when this driver's sensor is present.
    virtual int Probe() = 0;
    virtual int Start() { return 0; }
    virtual int SetSetting(int, int32_t) { return -1; }
    virtual int GetSetting(int, int32_t*, int32_t*, int32_t*) { return -1; }
    // -1 error, 1 an acquisition has already fired, 0 otherwise.
    virtual int ArmTrigger(uint32_t) { return 0; }
    virtual int SetSyncSource(int32_t) { return 0; }
    virtual void SetAuxValue(int32_t) {}
    virtual CImagingParams& ApplyParamDefaults(CImagingParams& params) {
        params.word12 = 0;
        return params;
    }
    virtual void GetRowLimits(int32_t* rows, int32_t* setting6, int32_t* minimum, int32_t* defaultRows,
                              int32_t* maximum);
    virtual int32_t GetRows() { return m_rows; }
    virtual void GetExtraSettings(int32_t* a, int32_t* b, int32_t* c, bool fill);
    virtual void SetSoftwareTrigger(bool flag) { m_softwareTrigger = flag; }
    virtual bool IsSoftwareTrigger() { return m_softwareTrigger != 0; }
    // Metres.
    virtual void GetPixelPitch(float* width, float* height) = 0;
    virtual int AbortAcquisition() { return -1; }
    virtual void ClampRows() {}

    int16_t m_driverId = 0;
    const char* m_name = "";
    int16_t m_width = 0;
    int16_t m_height = 0;
    int32_t m_rows = 0;
    int32_t m_minRows = 0;
    int32_t m_defaultRows = 0;
    int32_t m_maxRows = 0;
    uint8_t m_softwareTrigger = 0;
    int32_t m_pending = 0;
};

constexpr int kMaxCameraDrivers = 9;
constexpr int kCameraSettingCount = 10;
constexpr uint32_t kCcdParamsStamp = 0x20050121;
constexpr const char* kCcdParamsFile = "CCD_PARAMS.def";

// Enters a driver at the end of the table; a driver already in it, or one past the
// table's size, is not entered again.
void RegisterCcdDriver(CCcdDriver* driver);

// Start-up: counts the drivers, loads the settings, registers the save hook and
// the image classes' driver services, clamps every driver's rows.
void InitCameraDrivers();
// Starts the first present driver; false when none starts.
bool StartCameraDriver();
// The current driver itself is read through GetCurrentCameraDriver() of the image services.
int GetCameraDriverCount();
CCcdDriver* GetCameraDriver(int index);
CCcdDriver* FindCameraDriverById(int16_t id);
int GetMaxImageBufferSizeOfDrivers();

// Null-safe calls.
int DriverAlignWindow(CCcdDriver* driver, int16_t window[4]);
int DriverGetImageBufferSize(CCcdDriver* driver);
int DriverGetLargestImageBufferSize(CCcdDriver* driver);
int DriverGetWindowWidth(CCcdDriver* driver, const int16_t window[4]);
int DriverFillRowTable(CCcdDriver* driver, const int16_t window[4], uint8_t** table, uint8_t* base);
int DriverSetParams(CCcdDriver* driver, const CImagingParams& params);
int DriverSetBuffer(CCcdDriver* driver, int slot);
int DriverStartAcquisition(CCcdDriver* driver, int mode);
int DriverProbe(CCcdDriver* driver);
int DriverStart(CCcdDriver* driver);
int DriverSetSetting(CCcdDriver* driver, int index, int32_t value);
int DriverGetSetting(CCcdDriver* driver, int index, int32_t* a, int32_t* b, int32_t* c);
int DriverArmTrigger(CCcdDriver* driver, uint32_t mask);
int DriverSetSyncSource(CCcdDriver* driver, int32_t value);
void DriverSetAuxValue(CCcdDriver* driver, int32_t value);
void DriverSetSoftwareTrigger(CCcdDriver* driver, bool flag);
void SetSettingOnAllDrivers(int index, int32_t value);
int GetCurrentDriverSetting(int index, int32_t* a, int32_t* b, int32_t* c);
void GetDriverRowLimits(CCcdDriver* driver, int32_t* rows, int32_t* setting6, int32_t* minimum,
                        int32_t* defaultRows, int32_t* maximum);
int ClampToCameraWindow(CCcdDriver* driver, int16_t rect[4]);

int GetCameraSetting(int index, int32_t* value);
int SetCameraSetting(int index, int32_t value);
void SetColourGains(uint32_t g0, uint32_t g1, uint32_t g2, bool save);
uint32_t GetColourGain0();
uint32_t GetColourGain1();
uint32_t GetColourGain2();
bool LoadCcdParams();
bool SaveCcdParams();
// Imager types of colour sensors.
bool IsColorCcdKindValue(int32_t kind);

// Tests: forget the current driver and settings (the table itself is static).
void ResetCameraDriverState();
// Tests: makes a driver current without probing.
void SetCurrentCameraDriverForTest(CCcdDriver* driver);
