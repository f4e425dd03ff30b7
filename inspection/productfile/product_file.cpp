/*
 * Saves one product to a stream and loads it back as a fixed run of fields, so WriteProduct and
 * ReadProduct must make matching calls in the same order. A change to one needs the same change in
 * the other, and a new kProductFileStamp if older files are to be refused rather than misread.
 * Three sections go through hooks kept in a table under a mutex, with a fixed empty form where a
 * hook is null. The product store comes in through ReadHook and WriteHook, which turn the bool
 * results into 0 or -1.
 */
#include "inspection/productfile/product_file.h"
#include "foundation/hooks/program_links.h"

#include "foundation/params/param_file_stream.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform_list.h"
#include "inspection/grouping/sensor_grouping.h"
#include "inspection/grouping/sensor_sets.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"

#include <mutex>

namespace {

// Both limits are handed to ReadQuotedString when loading; WriteProduct does not apply them.
constexpr int kMaxName = 200;
constexpr int kMaxDescription = 2000;
// Empty forms of the terminal layer's sections: result tables start with tag 9010 and a count,
// result strings with version 1 and a count.
constexpr uint16_t kResultTableTag = 9010;
constexpr uint8_t kResultStringVersion = 1;

std::mutex g_sectionMutex;
ProductFileSectionHooks g_sections[PRODUCT_SECTION_COUNT];

// Returns a copy so that the hook runs after the lock is released. std::mutex is not recursive, so
// a hook that called SetProductFileSection with the lock held would deadlock.
ProductFileSectionHooks Section(ProductFileSection n) {
    std::lock_guard<std::mutex> g(g_sectionMutex);
    return g_sections[n];
}

// Register lists leave no bytes here, and ReadEmptySection takes none for them, so both sides stay
// in step without hooks.
void WriteEmptySection(CZorOStream& s, ProductFileSection n) {
    switch (n) {
    case PRODUCT_SECTION_RESULT_TABLES:
        s.WriteUShort(kResultTableTag);
        s.WriteUShort(0);
        break;
    case PRODUCT_SECTION_RESULT_STRINGS:
        s.WriteUChar(kResultStringVersion);
        s.WriteUShort(0);
        break;
    default:
        break; // register lists: written only by their owner
    }
}

// Without a reader only the empty form can be skipped; anything else leaves the stream failed.
void ReadEmptySection(CZorIStream& s, ProductFileSection n) {
    uint16_t count = 0;
    if (n == PRODUCT_SECTION_RESULT_TABLES) {
        uint16_t tag = 0;
        s.ReadUShort(&tag);
        s.ReadUShort(&count);
    } else if (n == PRODUCT_SECTION_RESULT_STRINGS) {
        uint8_t version = 0;
        s.ReadUChar(&version);
        s.ReadUShort(&count);
    }
}

// The hook's result is not used: WriteProduct judges the whole file by the stream's error state at
// the end.
void WriteSection(CZorOStream& s, CProduct* p, ProductFileSection n) {
    const ProductFileSectionHooks hooks = Section(n);
    if (hooks.write)
        hooks.write(s, p);
    else
        WriteEmptySection(s, n);
}

void ReadSection(CZorIStream& s, CProduct* p, ProductFileSection n) {
    const ProductFileSectionHooks hooks = Section(n);
    if (hooks.read)
        hooks.read(s, p);
    else
        ReadEmptySection(s, n);
}

int ReadHook(CZorIStream& stream, CProduct* product) {
    if (!ReadProduct(product, stream))
        return -1;
    // A file cut short or changed after its sensor list is damaged as well.
    auto* file = dynamic_cast<CParamFileStream*>(&stream);
    // Only a parameter file can be asked whether it is whole; for any other stream the cast gives
    // null and a successful ReadProduct is enough.
    return !file || file->IsCompleteAndIntact() ? 0 : -1;
}

int WriteHook(CZorOStream& stream, CProduct* product) {
    return WriteProduct(product, stream) ? 0 : -1;
}

} // namespace

// Replaces the whole record, so a member left null in the argument also removes the hook
// registered before. A section number out of range is ignored.
void SetProductFileSection(ProductFileSection section, const ProductFileSectionHooks& hooks) {
    if (section < 0 || section >= PRODUCT_SECTION_COUNT)
        return;
    std::lock_guard<std::mutex> g(g_sectionMutex);
    g_sections[section] = hooks;
}

PROGRAM_LINK("SetProductFileSection(PRODUCT_SECTION_REGISTER_LISTS).write",
             g_sections[PRODUCT_SECTION_REGISTER_LISTS].write);
PROGRAM_LINK("SetProductFileSection(PRODUCT_SECTION_REGISTER_LISTS).read",
             g_sections[PRODUCT_SECTION_REGISTER_LISTS].read);
PROGRAM_LINK("SetProductFileSection(PRODUCT_SECTION_RESULT_TABLES).write",
             g_sections[PRODUCT_SECTION_RESULT_TABLES].write);
PROGRAM_LINK("SetProductFileSection(PRODUCT_SECTION_RESULT_TABLES).read",
             g_sections[PRODUCT_SECTION_RESULT_TABLES].read);
PROGRAM_LINK("SetProductFileSection(PRODUCT_SECTION_RESULT_STRINGS).write",
             g_sections[PRODUCT_SECTION_RESULT_STRINGS].write);
PROGRAM_LINK("SetProductFileSection(PRODUCT_SECTION_RESULT_STRINGS).read",
             g_sections[PRODUCT_SECTION_RESULT_STRINGS].read);

// The product is marked stored and unmodified only after the last check, so a failed write leaves
// m_modified as it was.
bool WriteProduct(CProduct* p, CZorOStream& s) {
    if (!p)
        return false;
    s.WriteUInt(kProductFileStamp);
    // The handle is stored signed and ReadProduct refuses negative ones, so it must stay within 0
    // to 32767: 40000 would be written as -25536.
    s.WriteShort(static_cast<int16_t>(p->m_handle));
    s.WriteShort(p->m_productId);
    s.WriteBool(p->m_auxiliary != 0);
    s.WriteUInt(p->m_combineMask);
    s.WriteShort(p->m_transformId);
    p->m_imaging.Write(s);
    p->m_output.Write(s);
    s.WriteString(QuoteString(p->m_name));
    s.WriteString(QuoteString(p->m_description));
    // Written for every product, so that the reader, which always reads them, stays in step.
    WriteSection(s, p, PRODUCT_SECTION_REGISTER_LISTS);
    WriteSection(s, p, PRODUCT_SECTION_RESULT_TABLES);
    WriteSection(s, p, PRODUCT_SECTION_RESULT_STRINGS);
    // ReadProduct loads a set list in every case, so a product without one still has to write a
    // zero in its place.
    if (CProductItemList* sets = GetProductSensorSets(p))
        sets->Save(s);
    else
        s.WriteInt(0);
    // A failing sensor ends the list early; the stream error reports it.
    SaveProductSensors(p->m_sensorRing, &s);
    // A parameter file also has an error code of its own, which is checked besides the general
    // stream state.
    auto* file = dynamic_cast<CParamFileStream*>(&s);
    if (s.HasFailed() || (file && file->GetError() != 0))
        return false;
    p->m_modified = 0;
    p->m_stored = 1;
    return true;
}

// Works in stages and stops at the first one that fails; fields filled up to then keep their new
// values.
bool ReadProduct(CProduct* p, CZorIStream& s) {
    if (!p)
        return false;
    // Counters and results are not part of the file, so they start afresh here, before the first
    // read can fail. The sensor id counter has to be zero before the sensors are loaded further
    // down.
    p->m_sensorIdCounter = 0;
    p->m_passCount = 0;
    p->m_failCount = 0;
    p->m_busy[0] = p->m_busy[1] = 0;
    // As a signed byte 254 becomes -2, so comparisons with these fields must allow for the sign.
    p->m_lastResult = static_cast<int8_t>(254);
    p->m_secondResult = static_cast<int8_t>(254);
    p->m_stored = 1;

    // Checked before anything else is read, since the fields after it have meaning only in this
    // layout.
    uint32_t stamp = 0;
    if (s.ReadUInt(&stamp) != 0 || stamp != kProductFileStamp)
        return false;
    // Starts negative so that a handle that was never filled in is refused below.
    int16_t handle = -1;
    bool auxiliary = false;
    s.ReadShort(&handle);
    s.ReadShort(&p->m_productId);
    s.ReadBool(&auxiliary);
    s.ReadUInt(&p->m_combineMask);
    s.ReadShort(&p->m_transformId);
    // A header read past the end of the file is refused, not taken as zeros.
    if (s.HasFailed() || s.AtEnd() || handle < 0)
        return false;
    p->m_handle = static_cast<uint16_t>(handle);
    p->m_auxiliary = auxiliary ? 1 : 0;
    // A transform that lost its calibration cannot place the sensors: work uncalibrated.
    if (p->m_transformId != -1 && GetTransformList().FindById(p->m_transformId).NeedsCalibration())
        p->m_transformId = -1;
    if (p->m_imaging.Read(s) != 0 || p->m_output.Read(s) != 0)
        return false;
    p->m_name = ReadQuotedString(s, kMaxName);
    p->m_description = ReadQuotedString(s, kMaxDescription);
    // Sections and sensors must still follow, so reaching the end here means the file was cut
    // short.
    if (s.HasFailed() || s.AtEnd())
        return false;

    // The create hook is called whenever it is registered, even if no read hook is, and it must
    // come before ReadSection.
    const ProductFileSectionHooks lists = Section(PRODUCT_SECTION_REGISTER_LISTS);
    if (lists.create && lists.create(p) != 0)
        return false;
    ReadSection(s, p, PRODUCT_SECTION_REGISTER_LISTS);
    ReadSection(s, p, PRODUCT_SECTION_RESULT_TABLES);
    ReadSection(s, p, PRODUCT_SECTION_RESULT_STRINGS);
    // Unlike the writer, the reader cannot do without the list: nothing else here could take its
    // bytes off the stream before the sensors.
    CProductItemList* sets = GetProductSensorSets(p);
    if (!sets)
        return false;
    // A stream error in here is caught by the HasFailed check after the sensors.
    sets->Load(s);

    if (LoadProductSensors(s, p->m_sensorRing, p) != 0 || s.HasFailed())
        return false;
    // This also covers a transform id reset to -1 above: that does not count as a modification.
    p->m_modified = 0;
    return true;
}

// Reads the record, changes three members and sets it back, so hooks installed by others, such as
// those of WireInspectionCycle, are kept.
void InstallProductFileHooks() {
    ProductStoreHooks hooks = GetProductStoreHooks();
    hooks.readProduct = ReadHook;
    hooks.writeProduct = WriteHook;
    hooks.groupSensors = GroupSensors;
    SetProductStoreHooks(hooks);
}
