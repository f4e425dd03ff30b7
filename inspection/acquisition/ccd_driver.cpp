/*
 * Holds the table of camera drivers, picks the one to use, and keeps the camera settings and
 * colour gains that are saved to the parameter file. Drivers are registered first;
 * InitCameraDrivers then counts them, loads the file and hands the image classes a set of service
 * functions, and StartCameraDriver later probes the drivers in registration order and makes the
 * first one that starts current. Lookups and loops go by the stored count, which is refreshed only
 * at those two steps and by a test helper, so a driver registered afterwards stays invisible to
 * them until the next count. Nothing here locks the table itself.
 */
#include "inspection/acquisition/ccd_driver.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/acquisition_hooks.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"

#include "foundation/os/ks_os.h"

#include <algorithm>

namespace {

// Entries in drivers are packed from index 0, and the first null ends the list. A setting of -1
// means "not set", so -1 cannot be stored as a real value.
struct DriverTable {
    CCcdDriver* drivers[kMaxCameraDrivers] = {};
    int count = 0;
    CCcdDriver* current = nullptr;
    int32_t settings[kCameraSettingCount];
    uint32_t gains[3] = {1000, 1000, 1000};
    bool hookRegistered = false;

    DriverTable() { std::fill(std::begin(settings), std::end(settings), -1); }
};

DriverTable& Table() {
    static DriverTable table;
    return table;
}

int CountDrivers() {
    int n = 0;
    while (n < kMaxCameraDrivers && Table().drivers[n])
        ++n;
    return n;
}

int SaveHook() {
    // Turns the bool result into the status code the save registry gets: 0 for success, -8 for
    // failure.
    return SaveCcdParams() ? 0 : -8;
}

// The image classes reach the drivers through these.
int ServiceImageSize(CCcdDriver* driver) {
    return driver->GetImageBufferSize();
}
int ServiceFillRowTable(CCcdDriver* driver, const int16_t window[4], uint8_t* plane, uint8_t** rows) {
    // The service takes the plane before the row table, the driver the other way round; both are
    // byte pointers of different depth, so keep the swap when either signature changes.
    return driver->FillRowTable(window, rows, plane);
}
bool ServiceSensorSize(const CCcdDriver* driver, int16_t* width, int16_t* height) {
    *width = driver->m_width;
    *height = driver->m_height;
    return true;
}
CCcdDriver* ServiceCurrentDriver() {
    return Table().current;
}
bool ServiceIsColor(const ModelIdentity& identity) {
    return IsColorCcdKindValue(identity.imagerType);
}
void ServiceReleaseProduct(CProduct* product) {
    // Falls back to ReleaseProductRef, not to the ReleaseProduct call that AcqReleaseProduct uses.
    if (GetAcquisitionHooks().releaseProduct)
        GetAcquisitionHooks().releaseProduct(product);
    else
        ReleaseProductRef(product);
}
uint32_t ServiceEncoder() {
    return GetAcquisitionHooks().readEncoderCount ? GetAcquisitionHooks().readEncoderCount() : 0;
}

} // namespace

CCcdDriver::CCcdDriver() {
    m_softwareTrigger = 0;
}

void RegisterCcdDriver(CCcdDriver* driver) {
    DriverTable& t = Table();
    // Since entries are packed, a duplicate is met before the first free place, so one pass both
    // rejects duplicates and appends. With all nine places taken the loop ends without entering
    // the driver. Registration order is also the probing order.
    for (CCcdDriver*& entry : t.drivers) {
        if (entry == driver)
            return;
        if (!entry) {
            entry = driver;
            return;
        }
    }
}

void CCcdDriver::GetRowLimits(int32_t* rows, int32_t* setting6, int32_t* minimum, int32_t* defaultRows,
                              int32_t* maximum) {
    *rows = m_rows;
    *setting6 = m_defaultRows;
    // GetCameraSetting leaves its output alone when the setting is unset, so the default written
    // just before survives. With m_defaultRows 480 and setting 6 at -1 the caller gets 480; with
    // setting 6 at 200 it gets 200.
    GetCameraSetting(6, setting6);
    *minimum = m_minRows;
    *defaultRows = m_defaultRows;
    *maximum = m_maxRows;
}

// Settings 7 to 9 that are unset leave the caller's variables as they were, and so does fill ==
// false; the caller must initialize all three.
void CCcdDriver::GetExtraSettings(int32_t* a, int32_t* b, int32_t* c, bool fill) {
    if (!fill)
        return;
    GetCameraSetting(7, a);
    GetCameraSetting(8, b);
    GetCameraSetting(9, c);
}

void InitCameraDrivers() {
    DriverTable& t = Table();
    t.count = CountDrivers();
    // Settings start as unset, so a missing or unreadable file leaves each of them at -1. The
    // gains are not reset here and keep their present values in that case.
    std::fill(std::begin(t.settings), std::end(t.settings), -1);
    LoadCcdParams();
    // Guards against a second registration of the save hook when this start-up step runs again.
    if (!t.hookRegistered) {
        RegisterSaveHook(SaveHook);
        t.hookRegistered = true;
    }
    ImageServices services;
    services.getImageSize = ServiceImageSize;
    services.fillRowTable = ServiceFillRowTable;
    services.getSensorSize = ServiceSensorSize;
    services.getCurrentDriver = ServiceCurrentDriver;
    services.getMaxImageBufferSize = GetMaxImageBufferSizeOfDrivers;
    services.isColorCcdKind = ServiceIsColor;
    services.releaseProduct = ServiceReleaseProduct;
    services.readEncoderCount = ServiceEncoder;
    RegisterImageServices(services);
    // Comes after the file is loaded, so a driver's ClampRows can already consult the saved
    // settings.
    for (int i = 0; i < t.count; ++i)
        t.drivers[i]->ClampRows();
}

bool StartCameraDriver() {
    DriverTable& t = Table();
    t.count = CountDrivers();
    for (int i = 0; i < t.count; ++i) {
        CCcdDriver* driver = t.drivers[i];
        // A non-zero probe means this driver's sensor is absent; the next one is tried.
        if (driver->Probe() != 0)
            continue;
        // The driver is made current, and known to the controller, before the pool is set up and
        // the camera started, so code reached from those two steps can already find it. If Start
        // fails, the next present driver replaces it in both places; if none is left, both are
        // cleared after the loop.
        t.current = driver;
        SetAcquisitionDriver(driver);
        SetupImagePool(driver);
        if (driver->Start() != 0)
            continue;
        KSSleep(10);
        // ApplyParamDefaults changes the shared default imaging parameters in place, so the
        // product list is locked meanwhile. The refresh follows because a null product is given
        // those defaults as its parameters.
        LockProductList();
        driver->ApplyParamDefaults(GetDefaultImagingParams());
        UnlockProductList();
        RefreshAcquisitionProduct();
        return true;
    }
    t.current = nullptr;
    SetAcquisitionDriver(nullptr);
    return false;
}

int GetCameraDriverCount() {
    return Table().count;
}

CCcdDriver* GetCameraDriver(int index) {
    // A negative index or one at or past the count gives null.
    return index >= 0 && index < Table().count ? Table().drivers[index] : nullptr;
}

CCcdDriver* FindCameraDriverById(int16_t id) {
    for (int i = 0; i < Table().count; ++i)
        if (Table().drivers[i]->m_driverId == id)
            return Table().drivers[i];
    return nullptr;
}

int GetMaxImageBufferSizeOfDrivers() {
    // Takes the maximum over all counted drivers, present or not, so the result does not depend on
    // which camera is found later; it is 0 with no drivers.
    int largest = 0;
    for (int i = 0; i < Table().count; ++i)
        largest = std::max(largest, Table().drivers[i]->GetLargestImageBufferSize());
    return largest;
}

int DriverAlignWindow(CCcdDriver* d, int16_t window[4]) {
    // This wrapper and those below answer -1 without a driver, except where noted.
    return d ? d->AlignWindow(window) : -1;
}
int DriverGetImageBufferSize(CCcdDriver* d) {
    return d ? d->GetImageBufferSize() : -1;
}
int DriverGetLargestImageBufferSize(CCcdDriver* d) {
    return d ? d->GetLargestImageBufferSize() : -1;
}
int DriverGetWindowWidth(CCcdDriver* d, const int16_t window[4]) {
    return d ? d->GetWindowWidth(window) : -1;
}
int DriverFillRowTable(CCcdDriver* d, const int16_t window[4], uint8_t** table, uint8_t* base) {
    return d ? d->FillRowTable(window, table, base) : -1;
}
int DriverSetParams(CCcdDriver* d, const CImagingParams& params) {
    return d ? d->SetParams(params) : -1;
}
int DriverSetBuffer(CCcdDriver* d, int slot) {
    return d ? d->SetBuffer(slot) : -1;
}
int DriverStartAcquisition(CCcdDriver* d, int mode) {
    return d ? d->StartAcquisition(mode) : -1;
}
int DriverProbe(CCcdDriver* d) {
    return d ? d->Probe() : -1;
}
int DriverStart(CCcdDriver* d) {
    return d ? d->Start() : -1;
}
int DriverSetSetting(CCcdDriver* d, int index, int32_t value) {
    return d ? d->SetSetting(index, value) : -1;
}
int DriverGetSetting(CCcdDriver* d, int index, int32_t* a, int32_t* b, int32_t* c) {
    return d ? d->GetSetting(index, a, b, c) : -1;
}
int DriverArmTrigger(CCcdDriver* d, uint32_t mask) {
    // Without a driver the answer is 0, which in ArmTrigger's contract means neither an error nor
    // an acquisition already fired. DriverSetSyncSource likewise treats a missing driver as
    // success.
    return d ? d->ArmTrigger(mask) : 0;
}
int DriverSetSyncSource(CCcdDriver* d, int32_t value) {
    return d ? d->SetSyncSource(value) : 0;
}
void DriverSetAuxValue(CCcdDriver* d, int32_t value) {
    if (d)
        d->SetAuxValue(value);
}
void DriverSetSoftwareTrigger(CCcdDriver* d, bool flag) {
    if (d)
        d->SetSoftwareTrigger(flag);
}

void SetSettingOnAllDrivers(int index, int32_t value) {
    // Results are ignored, as the base class answers -1 for drivers that do not support a setting.
    for (int i = 0; i < Table().count; ++i)
        Table().drivers[i]->SetSetting(index, value);
}

int GetCurrentDriverSetting(int index, int32_t* a, int32_t* b, int32_t* c) {
    // -2 tells "no current driver" apart from the -1 that a driver's default GetSetting returns.
    if (Table().count == 0 || !Table().current)
        return -2;
    return Table().current->GetSetting(index, a, b, c);
}

void GetDriverRowLimits(CCcdDriver* d, int32_t* rows, int32_t* setting6, int32_t* minimum,
                        int32_t* defaultRows, int32_t* maximum) {
    if (!d) {
        *rows = *setting6 = *minimum = *defaultRows = *maximum = 0;
        return;
    }
    d->GetRowLimits(rows, setting6, minimum, defaultRows, maximum);
}

int ClampToCameraWindow(CCcdDriver* d, int16_t rect[4]) {
    if (!d)
        return -1;
    // Corners are put in order before limiting. On a 640 x 480 sensor {700, 10, 100, 500} becomes
    // {100, 10, 700, 500} and then {100, 10, 639, 479}; the limits are width - 1 and height - 1
    // because both corners belong to the window.
    if (rect[0] > rect[2])
        std::swap(rect[0], rect[2]);
    if (rect[1] > rect[3])
        std::swap(rect[1], rect[3]);
    const int16_t maxX = int16_t(d->m_width - 1);
    const int16_t maxY = int16_t(d->m_height - 1);
    for (int i : {0, 2})
        rect[i] = std::min(rect[i], maxX);
    for (int i : {1, 3})
        rect[i] = std::min(rect[i], maxY);
    return 0;
}

int GetCameraSetting(int index, int32_t* value) {
    if (index < 0 || index >= kCameraSettingCount)
        return -2;
    // An unset setting still returns 0 and leaves *value untouched, so callers put their default
    // there first, as GetRowLimits does.
    if (Table().settings[index] != -1)
        *value = Table().settings[index];
    return 0;
}

int SetCameraSetting(int index, int32_t value) {
    if (index < 0 || index >= kCameraSettingCount)
        return -2;
    // The file is rewritten only on a real change. Storing -1 makes the setting unset again. The
    // return value reports only whether the index was valid.
    if (Table().settings[index] != value) {
        Table().settings[index] = value;
        SaveCcdParams();
    }
    return 0;
}

void SetColourGains(uint32_t g0, uint32_t g1, uint32_t g2, bool save) {
    // Gains are capped at 7999, here and when loaded. With save false they change in memory only,
    // but the next save for another reason writes them too.
    Table().gains[0] = std::min(g0, 7999u);
    Table().gains[1] = std::min(g1, 7999u);
    Table().gains[2] = std::min(g2, 7999u);
    if (save)
        SaveCcdParams();
}

uint32_t GetColourGain0() {
    return Table().gains[0];
}
uint32_t GetColourGain1() {
    return Table().gains[1];
}
uint32_t GetColourGain2() {
    return Table().gains[2];
}

// Returns false only when the file cannot be opened; a foreign or cut file gives true and leaves
// the table unchanged.
bool LoadCcdParams() {
    CParamFileStream file;
    if (file.Open(kCcdParamsFile, 1) != 0)
        return false;
    uint32_t stamp = 0;
    if (file.ReadUInt(&stamp) != 0 || stamp != kCcdParamsStamp) {
        file.Close();
        return true; // a foreign file still counts as read
    }
    // Fields are taken only once the whole record is in hand, so a cut file changes nothing.
    uint32_t gains[3] = {};
    int32_t count = 0;
    int32_t settings[kCameraSettingCount];
    // Starts from the present values, so a file with fewer settings keeps the rest: a count of 6
    // replaces settings 0 to 5 and leaves 6 to 9.
    std::copy(std::begin(Table().settings), std::end(Table().settings), settings);
    bool ok = file.ReadUInt(&gains[0]) == 0 && file.ReadUInt(&gains[1]) == 0 &&
              file.ReadUInt(&gains[2]) == 0 && file.ReadInt(&count) == 0;
    // Keeps the reads inside the array: a stored count of 12 reads ten values and ignores the
    // others, a negative one reads none.
    count = std::clamp(count, 0, kCameraSettingCount);
    for (int i = 0; ok && i < count; ++i)
        ok = file.ReadInt(&settings[i]) == 0;
    file.Close();
    if (ok) {
        for (int i = 0; i < 3; ++i)
            Table().gains[i] = std::min(gains[i], 7999u);
        std::copy(std::begin(settings), std::end(settings), Table().settings);
    }
    return true;
}

bool SaveCcdParams() {
    CParamFileStream file;
    if (file.Open(kCcdParamsFile, 2) != 0)
        return false;
    // The order must match LoadCcdParams: stamp, three gains, count, settings. Results are OR-ed,
    // so one non-zero status stays visible in r to the end.
    int r = file.WriteUInt(kCcdParamsStamp);
    for (uint32_t g : Table().gains)
        r |= file.WriteUInt(g);
    r |= file.WriteInt(kCameraSettingCount);
    for (int32_t s : Table().settings)
        r |= file.WriteInt(s);
    // Close stands first in the condition so that it runs even after a failed write.
    return file.Close() == 0 && r == 0;
}

bool IsColorCcdKindValue(int32_t kind) {
    return kind == 6 || kind == 8 || kind == 10 || kind == 12 || kind == 17;
}

// Leaves the registered drivers, their count and the save-hook flag alone, and does not write the
// parameter file.
void ResetCameraDriverState() {
    DriverTable& t = Table();
    t.current = nullptr;
    std::fill(std::begin(t.settings), std::end(t.settings), -1);
    t.gains[0] = t.gains[1] = t.gains[2] = 1000;
}

void SetCurrentCameraDriverForTest(CCcdDriver* driver) {
    Table().current = driver;
    // Recounts because GetCurrentDriverSetting refuses to work while the count is 0, even with a
    // current driver.
    Table().count = CountDrivers();
}
