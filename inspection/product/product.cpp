/*
 * Keeps the program's products in one ring behind the global lock and carries them from creation
 * or file load through selection, field changes and saving to destruction. Searches hand out
 * counted references, and a product is freed once it is marked deleted and its last reference is
 * given back. The selected and power-on products are held by such references too. Setters mark a
 * product modified, which is what a save of changed products goes by, and imaging changes to the
 * selected product also refresh the acquisition. Work belonging to other modules, such as reading
 * and writing the product format, runs through a table of hooks that has to be installed before
 * products are loaded.
 */
#include "inspection/product/product.h"
#include "foundation/hooks/program_links.h"

#include "foundation/alarm/alarm.h"
#include "foundation/base/global_lock_guard.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/dir_cursor.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/params/save_registry.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform_list.h"
#include "imaging/image/image.h"
#include "imaging/image/image_services.h"
#include "inspection/sensor/sensor.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr const char* kProductDir = "/product";
constexpr const char* kPowerOnFile = "POWERON_PRODUCT.def";

// Shared state of all functions here. The ring starts at head, and inspection and powerOn each own
// one reference to their product, so replacing either means releasing the old one.
struct Store {
    // Busy-flag waiters wait on it; signalled on every busy-flag change.
    CProduct* head = nullptr;
    // Last number handed out by NewProductId, kept within 15 bits so that it also fits a
    // non-negative int16_t id.
    uint16_t handleCounter = 0;
    CProduct* inspection = nullptr;
    CProduct* powerOn = nullptr;
    ProductStoreHooks hooks;
};

// Built on first use, so code that runs during static initialisation can already reach the store.
Store& S() {
    static Store store;
    return store;
}

// The store lives under the global lock, like every shared list: its hooks
// (acquisition, sync) and the acquisition's product calls take that lock too,
// so a second lock here would only add a lock-order inversion.
using Guard = CGlobalLockGuard;

// Does nothing for null or for a product that is not selected, so setters can call it
// unconditionally. Callers hold the store lock, which keeps the selection from moving between the
// test and the hook.
void RefreshIfInspected(const CProduct* product) {
    if (product && product == S().inspection && S().hooks.refreshAcquisition)
        S().hooks.refreshAcquisition();
}

// Changes one imaging field under the store lock; marks the product modified when it changed.
template <class Change> int ChangeImaging(CProduct* product, bool markModified, Change change) {
    // Null selects the shared defaults, which carry no modified flag. SetProductLineTrigger gets
    // here with the lock already held, so the lock has to allow nested taking by one thread.
    Guard g;
    CImagingParams& p = product ? product->m_imaging : GetDefaultImagingParams();
    // The change has to stay first in this condition: it does the actual writing, and must run for
    // the defaults and for unmarked changes too.
    if (change(p) && product && markModified)
        product->m_modified = 1;
    // Runs even when the value was already equal.
    RefreshIfInspected(product);
    return 0;
}

// Tells whether the field really changed, so that storing an equal value does not mark a product
// for saving.
template <class T> bool Assign(T& field, T value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

// The ring is circular in both directions, so the last product is head->m_prev and no tail pointer
// is needed. With A and B linked, adding C makes B->C->A, and A's m_prev becomes C. The list takes
// no reference of its own.
void LinkAtEnd(CProduct* p) {
    CProduct*& head = S().head;
    if (!head) {
        head = p;
        p->m_next = p->m_prev = p;
        return;
    }
    CProduct* last = head->m_prev;
    p->m_next = head;
    p->m_prev = last;
    last->m_next = p;
    head->m_prev = p;
}

// A product alone in the ring points to itself, so a null m_next can only mean that it is not
// linked.
bool IsLinked(const CProduct* p) {
    return p->m_next != nullptr;
}

// A product that is not linked is left alone. Frees nothing and ignores the reference count;
// RemoveProductFromList checks that first.
void Unlink(CProduct* p) {
    CProduct*& head = S().head;
    if (!IsLinked(p))
        return;
    if (p->m_next == p) {
        head = nullptr;
    } else {
        // The head must move on before the neighbours are joined, or the store would keep pointing
        // at a product outside the ring.
        if (head == p)
            head = p->m_next;
        p->m_prev->m_next = p->m_next;
        p->m_next->m_prev = p->m_prev;
    }
    // Null links are what IsLinked tests, so a second Unlink does nothing and NextProduct finds no
    // successor.
    p->m_next = p->m_prev = nullptr;
}

// The handle, not the product id or name, makes the file name, so renaming a product or changing
// its id keeps its file. Handle 7 gives /product/p_7.prd.
void ProductFileName(const CProduct* p, char* buffer, size_t size) {
    std::snprintf(buffer, size, "%s/p_%u.prd", kProductDir, static_cast<unsigned>(p->m_handle));
}

// Registered by InitProducts as a save check; true when every modified product and its references
// went through without a save error.
bool SaveCheck() {
    return SaveAllProducts(false) == 0;
}

// Afterwards the products count as having no file: SetPowerOnProduct refuses them and
// DeleteProductFile returns -1 until they are saved again.
void ClearAllStoredFlags() {
    Guard g;
    for (CProduct* p = S().head; p;) {
        ClearProductStoredFlag(p);
        p = p->m_next == S().head ? nullptr : p->m_next;
    }
}

const CResultDesc kProductResults[kProductResultCount] = {
    {"Name", "LZOR/String;", 0, -1, -1},
    {"ExposureTime", "I", 100, -1, -1},
    {"AntibloomingEnabled", "Z", 101, -1, -1},
    {"IlluminationEnabled", "Z", 103, -1, -1},
    {"IlluminationLevel", "I", 104, -1, -1},
    {"ActiveStrobes", "S", 105, -1, -1},
    {"Gain", "S", 106, -1, -1},
    {"DigitizingRate", "S", 107, -1, -1},
    {"AcquisitionWindow", "LZOR/Window;", 108, -1, -1},
    {"AcquisitionWindow.X0", "S", 108, 0, 0},
    {"AcquisitionWindow.Y0", "S", 108, 1, 2},
    {"AcquisitionWindow.X1", "S", 108, 2, 4},
    {"AcquisitionWindow.Y1", "S", 108, 3, 6},
    {"PassCount", "I", 200, -1, -1},
    {"FailCount", "I", 201, -1, -1},
    {"InspectionCount", "I", 203, -1, -1},
    {"PassPercent", "D", 204, -1, -1},
    {"FailPercent", "D", 205, -1, -1},
    {"LastResult", "I", 202, -1, -1},
};

} // namespace

// ---- output settings ----

int CProductOutputSettings::Read(CZorIStream& s) {
    uint32_t stamp = 0;
    s.ReadUInt(&stamp);
    // A wrong stamp is refused before any setting is touched, so the object keeps its former
    // values.
    if (stamp != kStamp)
        return -1;
    // The fields carry no names in the stream, so their order and widths must match Write exactly.
    // A change to one side needs the same change to the other, and files already written follow
    // the old layout.
    s.ReadUInt(&timeoutPulse);
    s.ReadInt(&timeoutMode);
    s.ReadUInt(&timeoutTime);
    s.ReadUInt(&timeoutCount);
    s.ReadInt(&outputDelayType);
    s.ReadUInt(&outputDelayTime);
    s.ReadUInt(&outputDelayCount);
    s.ReadInt(&outputMode);
    s.ReadUInt(&firstPulse);
    s.ReadUInt(&secondPulse);
    s.ReadUInt(&spare1);
    s.ReadUInt(&spare2);
    return 0;
}

// The stamp goes first because Read decides by it whether the rest can be understood. The spare
// fields are written as well, to keep the record length that Read expects.
int CProductOutputSettings::Write(CZorOStream& s) const {
    s.WriteUInt(kStamp);
    s.WriteUInt(timeoutPulse);
    s.WriteInt(timeoutMode);
    s.WriteUInt(timeoutTime);
    s.WriteUInt(timeoutCount);
    s.WriteInt(outputDelayType);
    s.WriteUInt(outputDelayTime);
    s.WriteUInt(outputDelayCount);
    s.WriteInt(outputMode);
    s.WriteUInt(firstPulse);
    s.WriteUInt(secondPulse);
    s.WriteUInt(spare1);
    s.WriteUInt(spare2);
    return 0;
}

// Accepts 0 to 3; a refused value leaves the old mode in place, as in the two setters below.
bool CProductOutputSettings::SetTimeoutMode(int32_t mode) {
    if (mode < 0 || mode > 3)
        return false;
    timeoutMode = mode;
    return true;
}

bool CProductOutputSettings::SetTimeoutTime(uint32_t ms) {
    if (ms > 60000)
        return false;
    timeoutTime = ms;
    return true;
}

bool CProductOutputSettings::SetTimeoutCount(uint32_t n) {
    if (n > 600000)
        return false;
    timeoutCount = n;
    return true;
}

// Turns the timeout settings into a deadline for one inspection. The tick and encoder modes count
// from the second stamp of the set: a start tick of 5000 with a timeoutTime of 200 arms the alarm
// at 5200.
void CProductOutputSettings::MakeAlarm(CProductAlarm& alarm, const CImageTimeStampSet& stamps) const {
    const CImageTimeStamp& start = stamps.stamps[1];
    switch (timeoutMode) {
    case CProductAlarm::kTicks:
        alarm.Arm(CProductAlarm::kTicks, static_cast<int32_t>(start.tick + timeoutTime));
        break;
    case CProductAlarm::kEncoder:
        alarm.Arm(CProductAlarm::kEncoder, static_cast<int32_t>(start.encoder + timeoutCount));
        break;
    case CProductAlarm::kTicksFromNow:
        // Counts from the moment of this call instead of the image's stamp. The sum is formed
        // unsigned, so it wraps when the tick counter is near its end instead of overflowing a
        // signed value.
        alarm.Arm(CProductAlarm::kTicksFromNow,
                  static_cast<int32_t>(static_cast<uint32_t>(KSGetTicks()) + timeoutTime));
        break;
    default:
        alarm.Arm(CProductAlarm::kUntimed, 0);
        break;
    }
}

// ---- the product ----

CProduct::CProduct(bool withHandle) {
    // Products read from a file are made without a handle, so loading uses up no numbers and the
    // name is left to the reader. A new product starts with the same number as handle and id.
    if (withHandle) {
        m_handle = NewProductId();
        m_name.Format("Product%d", m_handle);
    }
    m_productId = static_cast<int16_t>(m_handle);
}

// The extensions go first, then the hook is told while the sensors are still attached, and the
// sensors go last. The ring is not touched here, so a linked product must be unlinked before it is
// deleted.
CProduct::~CProduct() {
    for (CProductExtension*& e : m_extensions) {
        delete e;
        e = nullptr;
    }
    void (*destroyed)(CProduct*) = nullptr;
    {
        Guard g;
        // Copied under the lock and called after this guard ends; a caller that deletes the
        // product under its own guard still holds the lock during the call.
        destroyed = S().hooks.productDestroyed;
    }
    if (destroyed)
        destroyed(this);
    while (m_sensorRing) {
        CSensor* s = m_sensorRing;
        // Unlinking moves m_sensorRing on to the next sensor or to null, which is what ends the
        // loop.
        UnlinkSensor(this, s);
        delete s;
    }
}

// Not scoped like Guard: each call needs its own UnlockProductList on every way out.
void LockProductList() {
    KSLock();
}

void UnlockProductList() {
    KSUnlock();
}

// Counts on from the last number and wraps from 0x7FFF to 0, skipping numbers in use. If 5 was
// last and 6 is taken, the result is 7. Because the counter moves on, two products created before
// either is added still get different numbers.
uint16_t NewProductId() {
    Guard g;
    uint16_t& counter = S().handleCounter;
    for (int tries = 0; tries <= 0x8000; ++tries) {
        counter = static_cast<uint16_t>((counter + 1) & 0x7FFF);
        bool taken = false;
        for (CProduct* p = S().head; p && !taken;) {
            // Both are compared because the constructor uses the number as handle and as id, and
            // an id can have been changed since. Deleted products still in the ring keep their
            // numbers reserved.
            taken = p->m_handle == counter || p->m_productId == static_cast<int16_t>(counter);
            p = p->m_next == S().head ? nullptr : p->m_next;
        }
        if (!taken)
            break;
    }
    return counter;
}

namespace {

// Gives the first match in ring order that is not marked deleted. The reference is added under the
// same lock as the search, so the product cannot be freed in between; the caller must give it back
// with ReleaseProductRef.
template <class Match> CProduct* FindLive(Match match) {
    Guard g;
    for (CProduct* p = S().head; p;) {
        if (!p->m_deleted && match(p)) {
            ++p->m_refCount;
            return p;
        }
        // Reaching the head again ends the walk, since a ring has no null at its end.
        p = p->m_next == S().head ? nullptr : p->m_next;
    }
    return nullptr;
}

} // namespace

CProduct* FindProductByHandle(int handle) {
    // Handles use 15 bits, so this also turns away -1 and the 0xFFFF that GetProductHandle gives
    // for null.
    if (handle < 0 || (handle & 0x8000))
        return nullptr;
    return FindLive([handle](CProduct* p) { return p->m_handle == handle; });
}

CProduct* FindProductById(int id) {
    if (id < 0 || (id & 0x8000))
        return nullptr;
    return FindLive([id](CProduct* p) { return p->m_productId == id; });
}

CProduct* FindProductByName(const char* name) {
    if (!name)
        return nullptr;
    // Only the searched name is trimmed, not the stored ones. The comparison is case-sensitive,
    // and a name of blanks alone finds nothing.
    CZORString wanted(name);
    wanted.TrimLeft();
    wanted.TrimRight();
    if (wanted.IsEmpty())
        return nullptr;
    return FindLive([&wanted](CProduct* p) { return std::strcmp(p->m_name, wanted) == 0; });
}

CProduct* FirstProduct() {
    return FindLive([](CProduct*) { return true; });
}

// Steps to the next live product and stops at the head instead of wrapping, so a loop from
// FirstProduct ends. With releaseGiven the caller's reference moves along the list, one held at a
// time.
CProduct* NextProduct(CProduct* product, bool releaseGiven) {
    if (!product)
        return nullptr;
    Guard g;
    CProduct* next = nullptr;
    if (IsLinked(product)) {
        for (CProduct* p = product->m_next; p && p != S().head; p = p->m_next) {
            if (!p->m_deleted) {
                ++p->m_refCount;
                next = p;
                break;
            }
        }
    }
    // Released only after the successor is found and counted, because this may free the given
    // product together with its links.
    if (releaseGiven)
        ReleaseProductRef(product);
    return next;
}

CProduct* GetInspectionProduct() {
    Guard g;
    if (S().inspection)
        ++S().inspection->m_refCount;
    return S().inspection;
}

CProduct* GetPowerOnProduct() {
    Guard g;
    if (S().powerOn)
        ++S().powerOn->m_refCount;
    return S().powerOn;
}

// Adds no reference and takes no lock, so the pointer is good only while something else keeps the
// product selected or counted.
CProduct* PeekInspectionProduct() {
    return S().inspection;
}

// Null is refused without harm, which SelectInspectionProduct and SetPowerOnProduct rely on when
// they clear their selection.
int RetainProduct(CProduct* product) {
    if (!product)
        return -1;
    Guard g;
    ++product->m_refCount;
    return 0;
}

int ReleaseProductRef(CProduct* product) {
    if (!product)
        return -1;
    Guard g;
    --product->m_refCount;
    // Both conditions are needed: a product with no references stays listed until it is marked
    // deleted. The caller must not use the pointer after this call unless it holds another
    // reference.
    if (product->m_refCount <= 0 && product->m_deleted) {
        RemoveProductFromList(product);
        delete product;
    }
    return 0;
}

int RemoveProductFromList(CProduct* product) {
    if (!product)
        return -1;
    Guard g;
    // Runs before the count is tested, so references given back by the hook no longer stand in the
    // way. It runs even if the removal is then refused with -3.
    if (S().hooks.freeKeptImages)
        S().hooks.freeKeptImages(product);
    if (product->m_refCount > 0)
        return -3;
    Unlink(product);
    return 0;
}

int CountLiveProducts() {
    Guard g;
    int n = 0;
    for (CProduct* p = S().head; p;) {
        n += p->m_deleted ? 0 : 1;
        p = p->m_next == S().head ? nullptr : p->m_next;
    }
    return n;
}

// Includes deleted products and adds no reference, unlike FirstProduct and NextProduct. Null
// starts at the head, and null comes back after the last; hold the list lock over the whole walk.
CProduct* WalkProductList(CProduct* after) {
    Guard g;
    if (!after)
        return S().head;
    return after->m_next && after->m_next != S().head ? after->m_next : nullptr;
}

// Hides the product from searches at once and gives back the caller's reference, so the caller
// must own one. With a count of 2 it stays in memory at 1 until the other holder releases it. The
// file is not touched.
int DeleteProduct(CProduct* product) {
    if (!product)
        return -1;
    Guard g;
    product->m_deleted = 1;
    return ReleaseProductRef(product);
}

uint16_t GetProductHandle(const CProduct* p) {
    return p ? p->m_handle : 0xFFFF;
}
int GetProductId(const CProduct* p) {
    return p ? p->m_productId : -1;
}
int GetProductRefCount(const CProduct* p) {
    return p ? p->m_refCount : -1;
}
int IsProductStored(const CProduct* p) {
    return p ? p->m_stored : -1;
}
int IsProductDeleted(const CProduct* p) {
    return p ? p->m_deleted : -1;
}
void ClearProductStoredFlag(CProduct* p) {
    if (p)
        p->m_stored = 0;
}
CSensor* GetProductSensorRing(const CProduct* p) {
    return p ? p->m_sensorRing : nullptr;
}
uint32_t GetProductCombineMask(const CProduct* p) {
    return p ? p->m_combineMask : 0;
}
uint16_t GetProductTransformId(const CProduct* p) {
    return p ? static_cast<uint16_t>(p->m_transformId) : 0xFFFF;
}

int GetProductStats(const CProduct* p, uint32_t out[3]) {
    if (!p)
        return -1;
    // The inspection thread changes them under the global lock.
    CGlobalLockGuard lock;
    out[0] = p->m_passCount;
    out[1] = p->m_failCount;
    // Packs the last result into the low byte and the second result into the next: 1 and 2 give
    // 0x0201. The casts to uint8_t keep a negative result from spreading its sign into the higher
    // bits.
    out[2] = static_cast<uint8_t>(p->m_lastResult) |
             (static_cast<uint32_t>(static_cast<uint8_t>(p->m_secondResult)) << 8);
    return 0;
}

// The product is not in the ring yet, so no search finds it before AddProduct. Without a template
// it copies the current defaults; later changes to these do not reach it.
CProduct* CreateProduct(const CProduct* imagingTemplate) {
    auto* p = new (std::nothrow) CProduct(true);
    if (!p)
        return nullptr;
    Guard g;
    p->m_imaging.Assign(imagingTemplate ? imagingTemplate->m_imaging : GetDefaultImagingParams());
    return p;
}

int16_t AddProduct(CProduct* product) {
    if (!product)
        return -1;
    Guard g;
    // The camera driver's own defaults apply once drivers register them.
    LinkAtEnd(product);
    return static_cast<int16_t>(product->m_handle);
}

// ---- busy flags ----

int LockProduct(CProduct* product, int flag) {
    if (!product || flag < 0 || flag > 1)
        return -1;
    // Poll outside the lock so that the holder can clear the flag.
    for (;;) {
        {
            Guard g;
            if (product->m_busy[flag] == 0) {
                product->m_busy[flag] = 1;
                ++product->m_refCount;
                return 0;
            }
        }
        KSSleep(1);
    }
}

int UnlockProduct(CProduct* product, int flag) {
    if (!product || flag < 0 || flag > 1)
        return -1;
    Guard g;
    // The reference belongs to the set flag, so an extra call with the flag clear must not release
    // anything. The release may free a product deleted in the meantime.
    if (product->m_busy[flag]) {
        product->m_busy[flag] = 0;
        ReleaseProductRef(product);
    }
    return 0;
}

// ---- field changes ----

int SetProductName(CProduct* p, const char* name) {
    if (!p)
        return -1;
    Guard g;
    // Null counts as an empty name. An equal name leaves the modified flag alone, so it causes no
    // needless save.
    if (std::strcmp(p->m_name, name ? name : "") != 0) {
        p->m_name = name ? name : "";
        p->m_modified = 1;
    }
    return 0;
}

int SetProductDescription(CProduct* p, const char* text) {
    if (!p)
        return -1;
    Guard g;
    if (std::strcmp(p->m_description, text ? text : "") != 0) {
        p->m_description = text ? text : "";
        p->m_modified = 1;
    }
    return 0;
}

int SetAuxiliaryFlag(CProduct* p, uint8_t flag) {
    if (!p)
        return -1;
    Guard g;
    if (Assign(p->m_auxiliary, flag))
        p->m_modified = 1;
    return 0;
}

int SetProductId(CProduct* p, int id) {
    if (!p)
        return -1;
    Guard g;
    // Negative ids are not checked, so several products can share -1, and FindProductById never
    // finds them. An id used by another live product is refused before anything changes.
    if (id >= 0) {
        for (CProduct* q = S().head; q;) {
            if (q != p && !q->m_deleted && q->m_productId == id)
                return -1;
            q = q->m_next == S().head ? nullptr : q->m_next;
        }
    }
    if (Assign(p->m_productId, static_cast<int16_t>(id)))
        p->m_modified = 1;
    return 0;
}

int SetProductTransform(CProduct* p, int id) {
    if (!p)
        return -1;
    Guard g;
    if (p->m_transformId == static_cast<int16_t>(id))
        return 0;
    CTransformList& list = GetTransformList();
    // Both transforms are looked up before the id is replaced, since each sensor needs the old and
    // the new one to convert what it keeps.
    const CTransform* oldT = &list.FindById(p->m_transformId);
    const CTransform* newT = &list.FindById(id);
    p->m_transformId = static_cast<int16_t>(id);
    p->m_modified = 1;
    for (CSensor* s = FirstSensor(p); s; s = NextSensor(p, s))
        s->OnTransformChanged(newT, oldT);
    return 0;
}

int SetProductCombineMask(CProduct* p, uint32_t mask) {
    if (!p)
        return -1;
    Guard g;
    if (Assign(p->m_combineMask, mask))
        p->m_modified = 1;
    return 0;
}

int SetProductModified(CProduct* p, uint8_t flag) {
    if (!p)
        return -1;
    Guard g;
    p->m_modified = flag;
    return 0;
}

// Clears the counts of the product and its sensors and the status in both output buffers. The last
// results stay, and the product is not marked modified.
int ResetProductCounts(CProduct* p) {
    if (!p)
        return -1;
    Guard g;
    p->m_passCount = 0;
    p->m_failCount = 0;
    for (CSensor* s = FirstSensor(p); s; s = NextSensor(p, s)) {
        s->m_passCount = 0;
        s->m_failCount = 0;
        for (int b = 0; b < 2; ++b) {
            if (CSensorOutput* o = s->GetOutput(b, 0))
                o->m_status = 0;
        }
    }
    return 0;
}

// ---- imaging parameters ----

CImagingParams& GetDefaultImagingParams() {
    static CImagingParams defaults;
    return defaults;
}

int GetProductImagingParams(const CProduct* p, CImagingParams& out) {
    Guard g;
    out.Assign(p ? p->m_imaging : GetDefaultImagingParams());
    return 0;
}

// Always marks the product modified, as the whole set is assigned without comparing it first.
int SetProductImagingParams(CProduct* p, const CImagingParams& params) {
    return ChangeImaging(p, true, [&](CImagingParams& r) {
        r.Assign(params);
        return true;
    });
}

int SetProductExposure(CProduct* p, uint32_t v, bool mark) {
    return ChangeImaging(p, mark, [v](CImagingParams& r) { return Assign(r.ExposureTime, v); });
}
int SetProductGain(CProduct* p, uint16_t v, bool mark) {
    return ChangeImaging(p, mark, [v](CImagingParams& r) { return Assign(r.Gain, v); });
}
int SetProductActiveStrobes(CProduct* p, uint32_t v) {
    return ChangeImaging(p, true, [v](CImagingParams& r) { return Assign(r.ActiveStrobes, v); });
}
int SetIlluminationEnabled(CProduct* p, uint8_t v) {
    return ChangeImaging(p, true, [v](CImagingParams& r) { return Assign(r.IlluminationEnabled, v); });
}
int SetAntibloomingEnabled(CProduct* p, uint8_t v) {
    return ChangeImaging(p, true, [v](CImagingParams& r) { return Assign(r.AntibloomingEnabled, v); });
}
int SetAntiBloomingLevel(CProduct* p, uint16_t v) {
    return ChangeImaging(p, true, [v](CImagingParams& r) { return Assign(r.AntiBloomingLevel, v); });
}
int SetDigitizingRate(CProduct* p, uint16_t v) {
    return ChangeImaging(p, true, [v](CImagingParams& r) { return Assign(r.DigitizingRate, v); });
}
int SetImagingWord12(CProduct* p, int32_t v) {
    return ChangeImaging(p, true, [v](CImagingParams& r) { return Assign(r.word12, v); });
}
int SetImagingWord56(CProduct* p, uint32_t v) {
    return ChangeImaging(p, true, [v](CImagingParams& r) { return Assign(r.word56, v); });
}

int SetIlluminationLevel(CProduct* p, uint16_t level) {
    // Checked before the lock is taken; 2000 is still accepted, and anything above leaves the old
    // level.
    if (level > 2000)
        return -1;
    return ChangeImaging(p, true, [level](CImagingParams& r) { return Assign(r.IlluminationLevel, level); });
}

int SetProductTriggerDelay(CProduct* p, int32_t type, uint32_t time, uint32_t count) {
    return ChangeImaging(p, true, [=](CImagingParams& r) {
        bool c = Assign(r.TriggerDelayType, type);
        // The operator |= evaluates its right side every time; a short-circuiting || would skip
        // the remaining fields after the first change.
        c |= Assign(r.DelayAfterTrigger, time);
        c |= Assign(r.CountAfterTrigger, count);
        return c;
    });
}

int SetProductLineTrigger(CProduct* p, int32_t type, uint32_t time, uint32_t count) {
    Guard g;
    CImagingParams& r = p ? p->m_imaging : GetDefaultImagingParams();
    // Has to be worked out before the change overwrites the old type. The outer guard keeps the
    // selection and type as they are until the hook has run.
    const bool stopLineScan = r.LineTriggerType == 1 && type == 0 && p && p == S().inspection;
    ChangeImaging(p, true, [=](CImagingParams& q) {
        bool c = Assign(q.LineTriggerType, type);
        c |= Assign(q.LineTriggerTime, time);
        c |= Assign(q.LineTriggerCount, count);
        return c;
    });
    if (stopLineScan && S().hooks.abortAcquisition)
        S().hooks.abortAcquisition();
    return 0;
}

int SetProductWindow(CProduct* p, const int16_t window[4]) {
    int16_t w[4] = {window[0], window[1], window[2], window[3]};
    // Corners are put in order before clamping, so X0 <= X1 and Y0 <= Y1 hold afterwards. On a 640
    // by 480 sensor, {700, 10, -5, 20} becomes {-5, 10, 700, 20} and then {0, 10, 639, 20}.
    if (w[0] > w[2])
        std::swap(w[0], w[2]);
    if (w[1] > w[3])
        std::swap(w[1], w[3]);
    int16_t width = 0;
    int16_t height = 0;
    // Without a known sensor size the window is only ordered, not limited.
    if (GetDriverSensorSize(GetCurrentCameraDriver(), &width, &height) && width > 0 && height > 0) {
        for (int i = 0; i < 4; ++i) {
            // Even indices are x and take the width, odd ones y and take the height. The limit is
            // the last pixel, hence the minus one.
            const int16_t limit = static_cast<int16_t>((i % 2 == 0 ? width : height) - 1);
            w[i] = w[i] < 0 ? int16_t(0) : (w[i] > limit ? limit : w[i]);
        }
    }
    return ChangeImaging(p, true, [&w](CImagingParams& r) {
        bool c = false;
        for (int i = 0; i < 4; ++i)
            c |= Assign(r.AcquisitionWindow[i], w[i]);
        return c;
    });
}

int SetProductAutoImage(CProduct* p, const CBrightnessControl& control, bool mark) {
    return ChangeImaging(p, mark, [&control](CImagingParams& r) {
        // Compared before the copy, since afterwards the two would no longer differ.
        const bool c = std::memcmp(&r.AutoImage, &control, sizeof control) != 0;
        r.AutoImage = control;
        return c;
    });
}

// Stored as given: unlike SetProductWindow, this neither orders the corners nor limits them to the
// sensor.
int SetProductStatisticsWindow(CProduct* p, const int16_t window[4]) {
    return ChangeImaging(p, true, [window](CImagingParams& r) {
        bool c = false;
        for (int i = 0; i < 4; ++i)
            c |= Assign(r.statistics.window[i], window[i]);
        return c;
    });
}

int SetProductStatisticsMarking(CProduct* p, int32_t mode) {
    return ChangeImaging(p, true,
                         [mode](CImagingParams& r) { return Assign(r.statistics.markingMode, mode); });
}

uint32_t GetProductExposure(const CProduct* p) {
    Guard g;
    return p ? p->m_imaging.ExposureTime : GetDefaultImagingParams().ExposureTime;
}

uint16_t GetProductGain(const CProduct* p) {
    Guard g;
    return p ? p->m_imaging.Gain : GetDefaultImagingParams().Gain;
}

int RunBrightnessControl(const CImage& image, CProduct* product) {
    if (!product)
        return -1;
    // Starts from the values the image was taken with, not the product's present ones, which may
    // have changed since. Compute's result says which one to apply, so one image changes exposure
    // or gain but not both.
    uint32_t exposure = image.m_params.ExposureTime;
    uint16_t gain = image.m_params.Gain;
    switch (image.m_params.AutoImage.Compute(image, &exposure, &gain)) {
    case 1:
        // Not marked modified, so automatic adjustment alone does not cause the product to be
        // saved.
        return SetProductExposure(product, exposure, false);
    case 2:
        return SetProductGain(product, gain, false);
    default:
        return 0;
    }
}

// ---- output settings ----

int SetProductOutputDelay(CProduct* p, int32_t type, uint32_t time, uint32_t count) {
    if (!p)
        return -4;
    // Limits are inclusive, and one value out of range refuses all three, so the delay is never
    // half changed.
    if (type < 0 || type > 3 || time > 10000 || count > 10000)
        return -1;
    Guard g;
    bool c = Assign(p->m_output.outputDelayType, type);
    c |= Assign(p->m_output.outputDelayTime, time);
    c |= Assign(p->m_output.outputDelayCount, count);
    if (c)
        p->m_modified = 1;
    RefreshIfInspected(p);
    return 0;
}

int GetProductOutputDelay(const CProduct* p, int32_t* type, uint32_t* time, uint32_t* count) {
    if (!p)
        return -4;
    Guard g;
    *type = p->m_output.outputDelayType;
    *time = p->m_output.outputDelayTime;
    *count = p->m_output.outputDelayCount;
    return 0;
}

int SetProductOutputSettings(CProduct* p, const CProductOutputSettings& settings) {
    if (!p)
        return -4;
    Guard g;
    // Copies the whole block without the range checks of the single setters. Unlike
    // SetProductOutputDelay, it refreshes the acquisition only on a real change.
    if (std::memcmp(&p->m_output, &settings, sizeof settings) != 0) {
        p->m_output = settings;
        p->m_modified = 1;
        RefreshIfInspected(p);
    }
    return 0;
}

// ---- selection and power-on ----

int SelectInspectionProduct(CProduct* product) {
    Guard g;
    RetainProduct(product);
    CProduct* old = S().inspection;
    // Only the step from no selection to a product wakes the controller, not a change from one
    // product to another.
    if (!old && product && S().hooks.wakeSyncController)
        S().hooks.wakeSyncController();
    CProduct* chosen = product;
    if (product) {
        // A listed product with the same id takes precedence over the object passed in. The
        // lookup's reference then replaces the one taken above, leaving exactly one for the store,
        // also when both are the same product.
        if (CProduct* live = FindProductById(product->m_productId)) {
            ReleaseProductRef(product);
            chosen = live;
        }
    }
    S().inspection = chosen;
    // Released after the switch: the old product may be freed here, and nothing may still select
    // it. When the same product is selected again, its new reference already protects it.
    ReleaseProductRef(old);
    if (S().hooks.refreshAcquisition)
        S().hooks.refreshAcquisition();
    if (S().hooks.productSelected)
        S().hooks.productSelected(GetProductId(chosen));
    return 0;
}

int SetPowerOnProduct(CProduct* product) {
    Guard g;
    // The power-on file holds nothing but the handle, so at the next start the product must be
    // loadable from its own file.
    if (product && !product->m_stored)
        return -1;
    RetainProduct(product);
    CProduct* old = S().powerOn;
    S().powerOn = product;
    ReleaseProductRef(old);
    // Writes -1 for null, which FindProductByHandle turns away at the next start.
    SavePowerOnProduct(product ? product->m_handle : -1);
    return 0;
}

// Gives 0 when the file cannot be opened and -1 when it opens but the handle cannot be read.
int LoadPowerOnProduct() {
    CParamFileStream file;
    if (file.Open(kPowerOnFile, 1) != 0)
        return 0;
    int32_t handle = -1;
    file.ReadInt(&handle);
    const bool ok = file.GetError() == 0 && !static_cast<CZorIStream&>(file).HasFailed();
    file.Close();
    return ok ? handle : -1;
}

bool SavePowerOnProduct(int handle) {
    CParamFileStream file;
    if (file.Open(kPowerOnFile, 2) != 0)
        return false;
    file.WriteInt(handle);
    // Success is decided by closing, not by the write call before it.
    return file.Close() == 0;
}

// ---- product values ----

const CResultDesc* GetProductResultTable() {
    return kProductResults;
}

// Fills only the member of v that suits the id and returns -75 for null or an unknown id. It runs
// under the lock, so the counts behind a percentage belong together.
int GetProductValue(CProduct* p, int id, int secondId, CResultValue& v) {
    if (!p)
        return -75;
    Guard g;
    const CImagingParams& r = p->m_imaging;
    const uint32_t total = p->m_passCount + p->m_failCount;
    switch (id) {
    case 0:
        v.string = p->m_name;
        return 0;
    case 100:
        v.number.i32 = static_cast<int32_t>(r.ExposureTime);
        return 0;
    case 101:
        v.number.i8 = static_cast<int8_t>(r.AntibloomingEnabled);
        return 0;
    case 102:
        v.number.i16 = static_cast<int16_t>(r.AntiBloomingLevel);
        return 0;
    case 103:
        v.number.i8 = static_cast<int8_t>(r.IlluminationEnabled);
        return 0;
    case 104:
        v.number.i32 = r.IlluminationLevel;
        return 0;
    case 105:
        v.number.i16 = static_cast<int16_t>(r.ActiveStrobes);
        return 0;
    case 106:
        v.number.i16 = static_cast<int16_t>(r.Gain);
        return 0;
    case 107:
        v.number.i16 = static_cast<int16_t>(r.DigitizingRate);
        return 0;
    case 108:
        v.data = r.AcquisitionWindow;
        // The element is given only for a second id of 0 to 3; with -1 the number in v stays as it
        // was.
        if (secondId >= 0 && secondId < 4)
            v.number.i16 = r.AcquisitionWindow[secondId];
        return 0;
    case 200:
        v.number.i32 = static_cast<int32_t>(p->m_passCount);
        return 0;
    case 201:
        v.number.i32 = static_cast<int32_t>(p->m_failCount);
        return 0;
    case 202:
        v.number.i32 = p->m_lastResult;
        return 0;
    case 203:
        v.number.i32 = static_cast<int32_t>(total);
        return 0;
    case 204:
    case 205: {
        // No inspection yet: 0 / 0, not a number.
        const double part = id == 204 ? p->m_passCount : p->m_failCount;
        // Three passes and one fail give 3 * 100.0 / 4 = 75.0. The 100.0 makes this a
        // floating-point division.
        v.number.d = total ? part * 100.0 / total : std::numeric_limits<double>::quiet_NaN();
        return 0;
    }
    default:
        return -75;
    }
}

// ---- hooks and files ----

ProductStoreHooks GetProductStoreHooks() {
    // Returns a copy made under the lock, so the caller can use it after a later
    // SetProductStoreHooks.
    Guard g;
    return S().hooks;
}

void SetProductStoreHooks(const ProductStoreHooks& hooks) {
    Guard g;
    S().hooks = hooks;
}

static_assert(sizeof(ProductStoreHooks) == 9 * sizeof(void*), "a new hook: declare it below");
PROGRAM_LINK("ProductStoreHooks.refreshAcquisition", GetProductStoreHooks().refreshAcquisition);
PROGRAM_LINK("ProductStoreHooks.wakeSyncController", GetProductStoreHooks().wakeSyncController);
PROGRAM_LINK("ProductStoreHooks.productSelected", GetProductStoreHooks().productSelected);
PROGRAM_LINK("ProductStoreHooks.freeKeptImages", GetProductStoreHooks().freeKeptImages);
PROGRAM_LINK("ProductStoreHooks.abortAcquisition", GetProductStoreHooks().abortAcquisition);
PROGRAM_LINK("ProductStoreHooks.readProduct", GetProductStoreHooks().readProduct);
PROGRAM_LINK("ProductStoreHooks.writeProduct", GetProductStoreHooks().writeProduct);
PROGRAM_LINK("ProductStoreHooks.groupSensors", GetProductStoreHooks().groupSensors);
PROGRAM_LINK("ProductStoreHooks.productDestroyed", GetProductStoreHooks().productDestroyed);

// Returns -7 only when the directory cannot be used. Without a readProduct hook nothing is loaded
// and the result is still 0.
int LoadAllProducts() {
    CDirCursor dir;
    // The listing runs in the current directory.
    if (dir.EnsureDirectory(kProductDir, true) != 0)
        return -7;
    if (!S().hooks.readProduct)
        return 0;
    for (const char* name = dir.FindFirst("*.prd"); name; name = dir.FindNext()) {
        char path[CDirCursor::kMaxPath + 2];
        std::snprintf(path, sizeof path, "%s/%s", kProductDir, name);
        CParamFileStream file;
        // A file that cannot be read is skipped and left as it is: nothing on the flash is lost.
        if (file.Open(path, 1) != 0) {
            std::printf("Product file %s cannot be opened: skipped\n", path);
            continue;
        }
        auto* p = new (std::nothrow) CProduct(false);
        if (!p)
            break;
        // Sensors are grouped only after a successful read; either failure discards the object but
        // keeps its file.
        const bool ok = S().hooks.readProduct(file, p) == 0 &&
                        (!S().hooks.groupSensors || S().hooks.groupSensors(p) == 0);
        file.Close();
        Guard g;
        if (ok) {
            AddProduct(p);
            // The ring holds no reference, so the one the new object came with is dropped here. A
            // plain decrement is enough, as the product stays listed.
            --p->m_refCount;
        } else {
            std::printf("Product file %s is damaged or of another version: skipped\n", path);
            delete p;
        }
    }
    return 0;
}

namespace {

int WriteProductFile(CProduct* p) {
    CDirCursor dir;
    if (dir.EnsureDirectory(kProductDir, false) != 0 || !S().hooks.writeProduct)
        return -7;
    char path[64];
    ProductFileName(p, path, sizeof path);
    // The old file stays until the new one is closed complete, so a crash mid-save loses nothing.
    CParamFileStream file;
    if (file.Open(path, 2) != 0)
        return -7;
    // Held through writing, closing and the flag changes, so no setter can slip in a change that
    // would then be marked as saved.
    Guard g;
    const int r = S().hooks.writeProduct(file, p);
    // Close comes first in the condition so that it runs even when writing failed. On failure the
    // flags stay as they were, and a modified product is tried again at the next save.
    if (file.Close() != 0 || r != 0)
        return -7;
    p->m_stored = 1;
    p->m_modified = 0;
    return 0;
}

} // namespace

int SaveProduct(CProduct* p) {
    if (!p)
        return -1;
    // The file keeps each region's current shape and pose from the display buffer's outputs, which
    // a re-inspection there rewrites: its busy flag keeps one off meanwhile. Taken without the
    // global lock held, as its holder needs that lock to give it back.
    LockProduct(p, 1);
    const int r = WriteProductFile(p);
    UnlockProduct(p, 1);
    return r;
}

// Collects the products under the lock and saves them after it is released, since SaveProduct may
// have to wait for a busy flag whose holder needs that lock.
int SaveAllProducts(bool all) {
    GetTransformList().Save();
    std::vector<CProduct*> chosen;
    {
        Guard g;
        for (CProduct* p = S().head; p;) {
            if ((all || p->m_modified) && !p->m_deleted) {
                ++p->m_refCount; // kept until saved, whatever the list does meanwhile
                chosen.push_back(p);
            }
            p = p->m_next == S().head ? nullptr : p->m_next;
        }
    }
    int r = 0;
    for (CProduct* p : chosen) {
        // After the first failure no more products are saved, but the loop goes on because every
        // collected reference must be given back.
        if (r == 0 && SaveProduct(p) != 0)
            r = -1;
        ReleaseProductRef(p);
    }
    return r;
}

// Removes the file only; the product stays in the list and usable.
int DeleteProductFile(CProduct* p) {
    if (!p || !p->m_stored)
        return -1;
    char path[64];
    ProductFileName(p, path, sizeof path);
    FsDelete(path);
    Guard g;
    p->m_stored = 0;
    return 0;
}

// Products must be loaded before the power-on handle can be looked up, and the hooks must be set
// before either. If the handle finds no product, nothing is selected.
void InitProducts() {
    LoadAllProducts();
    const int handle = LoadPowerOnProduct();
    if (CProduct* p = FindProductByHandle(handle)) {
        Guard g;
        CProduct* old = S().powerOn;
        S().powerOn = p; // the lookup's reference
        ReleaseProductRef(old);
        // Takes a reference of its own, so the product ends up with one for the power-on role and
        // one for the selection.
        SelectInspectionProduct(p);
    }
    RegisterSaveCheck(SaveCheck);
    SetClearStoredProductsHook(ClearAllStoredFlags);

    // An unset statistics window starts at the centre 60 % of the sensor.
    CImagingParams& d = GetDefaultImagingParams();
    int16_t width = 0;
    int16_t height = 0;
    // A first corner of -1 marks the window as unset. For a 640 by 480 sensor the result is {128,
    // 96, 512, 384}, given to the statistics and the brightness control alike.
    if (d.statistics.window[0] == -1 && GetDriverSensorSize(GetCurrentCameraDriver(), &width, &height)) {
        const int16_t w[4] = {static_cast<int16_t>(0.2 * width), static_cast<int16_t>(0.2 * height),
                              static_cast<int16_t>(0.8 * width), static_cast<int16_t>(0.8 * height)};
        for (int i = 0; i < 4; ++i) {
            d.statistics.window[i] = w[i];
            d.AutoImage.window[i] = w[i];
        }
    }
}

// Destroys the listed products whatever their reference counts, so no one may keep using a product
// pointer afterwards.
void ClearProductStore() {
    // Deselected the usual way first, so that what follows the selection (the acquisition) gives
    // its reference back instead of keeping a product destroyed below.
    Guard g;
    if (S().inspection)
        SelectInspectionProduct(nullptr);
    S().inspection = nullptr;
    // Cleared without a release, because the loop below frees the products regardless of their
    // counts.
    S().powerOn = nullptr;
    while (S().head) {
        CProduct* p = S().head;
        // Unlinking first moves the head on, which ends the loop, and keeps the ring free of a
        // product under destruction.
        Unlink(p);
        delete p;
    }
    // The next product created gets number 1 again.
    S().handleCounter = 0;
    GetDefaultImagingParams() = CImagingParams();
}
