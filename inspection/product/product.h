#pragma once
// Products (inspection programs) and the product store: one circular list of reference-counted
// products, the inspection product, the power-on product, and the product files under "/product".

#include "foundation/base/zor_string.h"
#include "imaging/image/imaging_params.h"
#include "imaging/image/result_desc.h"

#include <cstdint>

class CProductAlarm;
class CSensor;
struct CImageTimeStampSet;
class CZorIStream;
class CZorOStream;

// Time-out, output delay and output mode of a product.
struct CProductOutputSettings {
    static constexpr uint32_t kStamp = 0x20040323;

    uint32_t timeoutPulse = 10;
    int32_t timeoutMode = 1; // 0 none, 1 from trigger, 2 encoder from trigger, 3 from start
    uint32_t timeoutTime = 60000;
    uint32_t timeoutCount = 2000;
    int32_t outputDelayType = 0;
    uint32_t outputDelayTime = 2000;
    uint32_t outputDelayCount = 2000;
    int32_t outputMode = 0;
    uint32_t firstPulse = 10;
    uint32_t secondPulse = 10;
    uint32_t spare1 = 10;
    uint32_t spare2 = 10;

    // 0; -1 for a wrong stamp.
    int Read(CZorIStream& stream);
    int Write(CZorOStream& stream) const;
    bool SetTimeoutMode(int32_t mode);
    bool SetTimeoutTime(uint32_t ms);
    bool SetTimeoutCount(uint32_t n);
    // Arms the product's time-out for an image taken at the stamps' trigger (stamp 1).
    void MakeAlarm(CProductAlarm& alarm, const CImageTimeStampSet& stamps) const;
};

// Per-product data of other modules (sensor sets, register lists):
// created by its module on first use, destroyed with the product.
class CProductExtension {
public:
    virtual ~CProductExtension() = default;
};
enum ProductExtensionSlot : int {
    PRODUCT_EXT_SENSOR_SETS,
    PRODUCT_EXT_REGISTER_LISTS,
    PRODUCT_EXT_COUNT
};

class CProduct {
public:
    explicit CProduct(bool withHandle);
    ~CProduct();
    CProduct(const CProduct&) = delete;
    CProduct& operator=(const CProduct&) = delete;

    uint16_t m_handle = 0xFFFF;
    uint8_t m_deleted = 0;
    uint8_t m_busy[2] = {0, 0};
    CImagingParams m_imaging;
    CSensor* m_sensorRing = nullptr;
    uint32_t m_passCount = 0;
    uint32_t m_failCount = 0;
    int8_t m_lastResult = -2; // -1 pass, 16 fail, -2 never inspected
    int8_t m_secondResult = -2;
    uint32_t m_combineMask = 0xFFFFFFFF;
    uint16_t m_sensorIdCounter = 0;
    int16_t m_transformId = -1;
    CProductOutputSettings m_output;
    CZORString m_name;
    CZORString m_description;
    CProduct* m_next = nullptr;
    CProduct* m_prev = nullptr;
    int32_t m_refCount = 1;
    int16_t m_productId = -1;
    uint8_t m_stored = 0;
    uint8_t m_modified = 1;
    uint8_t m_auxiliary = 0;
    CProductExtension* m_extensions[PRODUCT_EXT_COUNT] = {};
};

// Store semaphore; the store functions take it themselves and it nests.
void LockProductList();
void UnlockProductList();

// Lookups; each returned product carries a reference the caller releases with ReleaseProduct.
uint16_t NewProductId();
CProduct* FindProductByHandle(int handle);
CProduct* FindProductById(int id);
CProduct* FindProductByName(const char* name);
CProduct* FirstProduct();
CProduct* NextProduct(CProduct* product, bool releaseGiven);
CProduct* GetInspectionProduct();
CProduct* GetPowerOnProduct();
// Unreferenced peek for the acquisition and sync code.
CProduct* PeekInspectionProduct();
int RetainProduct(CProduct* product);
// Drops one reference; the last release of a deleted product unlinks and destroys it.
int ReleaseProductRef(CProduct* product);
int RemoveProductFromList(CProduct* product);
int CountLiveProducts();
// Every listed product, deleted ones included, without references; hold the list lock around
// the walk. Null after the last.
CProduct* WalkProductList(CProduct* after);
// Marks a product deleted and releases the caller's reference.
int DeleteProduct(CProduct* product);

uint16_t GetProductHandle(const CProduct* product);
int GetProductId(const CProduct* product);
int GetProductRefCount(const CProduct* product);
int IsProductStored(const CProduct* product);
int IsProductDeleted(const CProduct* product);
void ClearProductStoredFlag(CProduct* product);
CSensor* GetProductSensorRing(const CProduct* product);
uint32_t GetProductCombineMask(const CProduct* product);
uint16_t GetProductTransformId(const CProduct* product);
int GetProductStats(const CProduct* product, uint32_t out[3]);

CProduct* CreateProduct(const CProduct* imagingTemplate);
int16_t AddProduct(CProduct* product);

int LockProduct(CProduct* product, int flag);
int UnlockProduct(CProduct* product, int flag);

int SetProductName(CProduct* product, const char* name);
int SetProductDescription(CProduct* product, const char* text);
int SetAuxiliaryFlag(CProduct* product, uint8_t flag);
int SetProductId(CProduct* product, int id);
int SetProductTransform(CProduct* product, int id);
int SetProductCombineMask(CProduct* product, uint32_t mask);
int ResetProductCounts(CProduct* product);
int SetProductModified(CProduct* product, uint8_t flag);

// Imaging parameters; a null product means the default record.
CImagingParams& GetDefaultImagingParams();
int GetProductImagingParams(const CProduct* product, CImagingParams& out);
int SetProductImagingParams(CProduct* product, const CImagingParams& params);
int SetProductExposure(CProduct* product, uint32_t value, bool markModified);
int SetProductGain(CProduct* product, uint16_t value, bool markModified);
int SetProductActiveStrobes(CProduct* product, uint32_t value);
int SetIlluminationEnabled(CProduct* product, uint8_t value);
int SetAntibloomingEnabled(CProduct* product, uint8_t value);
int SetAntiBloomingLevel(CProduct* product, uint16_t value);
int SetDigitizingRate(CProduct* product, uint16_t value);
int SetImagingWord12(CProduct* product, int32_t value);
int SetImagingWord56(CProduct* product, uint32_t value);
int SetIlluminationLevel(CProduct* product, uint16_t level);
int SetProductTriggerDelay(CProduct* product, int32_t type, uint32_t time, uint32_t count);
int SetProductLineTrigger(CProduct* product, int32_t type, uint32_t time, uint32_t count);
int SetProductWindow(CProduct* product, const int16_t window[4]);
// Under the store lock, refreshing the acquisition of the inspected product; a script's change leaves
// the product unmarked.
int SetProductAutoImage(CProduct* product, const CBrightnessControl& control, bool markModified = true);
int SetProductStatisticsWindow(CProduct* product, const int16_t window[4]);
int SetProductStatisticsMarking(CProduct* product, int32_t mode);
uint32_t GetProductExposure(const CProduct* product);
uint16_t GetProductGain(const CProduct* product);

int SetProductOutputDelay(CProduct* product, int32_t type, uint32_t time, uint32_t count);
int GetProductOutputDelay(const CProduct* product, int32_t* type, uint32_t* time, uint32_t* count);
// Applies a changed output setting: marks the product modified when the record differs.
int SetProductOutputSettings(CProduct* product, const CProductOutputSettings& settings);

// Applies the brightness control of an image's record to the product it was inspected for.
int RunBrightnessControl(const class CImage& image, CProduct* product);

int SelectInspectionProduct(CProduct* product);
int SetPowerOnProduct(CProduct* product);
int LoadPowerOnProduct();
bool SavePowerOnProduct(int handle);

// Product values for register tokens, scripts and result strings.
constexpr int kProductResultCount = 19;
const CResultDesc* GetProductResultTable();
int GetProductValue(CProduct* product, int id, int secondId, CResultValue& value);

// Hooks of later modules: the acquisition set-up refresh, the sync controller, the digital I/O,
// the image pool's kept images, the product file reader and writer, and the end of a product.
struct ProductStoreHooks {
    void (*refreshAcquisition)() = nullptr;
    void (*wakeSyncController)() = nullptr;
    void (*productSelected)(int productId) = nullptr;
    void (*freeKeptImages)(CProduct* product) = nullptr;
    void (*abortAcquisition)() = nullptr;
    int (*readProduct)(CZorIStream& stream, CProduct* product) = nullptr;
    int (*writeProduct)(CZorOStream& stream, CProduct* product) = nullptr;
    int (*groupSensors)(CProduct* product) = nullptr;
    // Drops what other modules keep by product, so that a product later made at the same
    // address starts clean.
    void (*productDestroyed)(CProduct* product) = nullptr;
};
// Several modules fill their own members: read, change, set.
ProductStoreHooks GetProductStoreHooks();
void SetProductStoreHooks(const ProductStoreHooks& hooks);

// Files.
int LoadAllProducts();
int SaveProduct(CProduct* product);
int SaveAllProducts(bool all);
int DeleteProductFile(CProduct* product);
// Start-up step: loads the products, selects the power-on product, registers the save check.
void InitProducts();
// Empties the store (tests and shutdown): destroys every product regardless of references.
void ClearProductStore();
