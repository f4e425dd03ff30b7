// Sensor base: tagged parameters, outputs, results, the registry and the sensor ring.
#include "foundation/base/global_lock_guard.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/version/model_identity.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace {

class TestSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
};

// Being constructed registers the module and being destroyed takes it out, so a local module is
// known to the registry for the length of its scope.
class TestModule : public CSensorModule {
public:
    TestModule(int16_t type, const char* name) : CSensorModule(type, 1, name, 0) {}
    ~TestModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new TestSensor(this); }
};

// The module may be null for tests that need no sensor type. EXPECT is used since ASSERT cannot
// stand in a function that returns a value.
std::unique_ptr<TestSensor> MakeSensor(CSensorModule* module = nullptr) {
    auto s = std::make_unique<TestSensor>(module);
    EXPECT_EQ(0, s->CreateInitialOutputs());
    return s;
}

TEST(SensorTags, EveryBaseTagRoundTripsAndOrderIsTheFileOrder) {
    TestModule module(65, "Statistics");
    auto a = MakeSensor(&module);
    a->m_id = 7;
    a->SetName("Edge \"A\", left");
    a->SetDescription("line 1\nline 2");
    a->m_passBits = 0x11;
    a->m_failBits = 0x22;
    a->m_enabled = 0;
    a->m_scaleSource.enabled = 1;
    a->m_scaleSource.mode = 2;
    a->m_scaleSource.sourceId = 3;
    a->m_scaleSource.factor = {2.5f, "mm"};
    a->m_scaleCalibration.enabled = 1;
    a->m_scaleCalibration.knownSize = 12.5f;
    a->m_scaleCalibration.inputBit = 9;
    a->m_scaleCalibration.scale = {0.25f, "in"};
    a->m_timeLimit1 = 10;
    a->m_timeLimit2 = 20;
    a->m_thirdTime = 30;
    a->m_imageSource.id = 4;

    CPieceTableStream s;
    EXPECT_EQ(0, a->SaveAll(s));
    int16_t type = 0;
    // SaveAll puts the sensor type in front, while LoadAll expects it to be gone already: a reader
    // needs the type first to know which sensor to create.
    s.ReadShort(&type);
    EXPECT_EQ(65, type);

    auto b = MakeSensor(&module);
    ASSERT_EQ(0, b->LoadAll(s));
    // Reading takes the bytes out of the stream, so zero left over means that LoadAll used up
    // exactly what SaveAll wrote.
    EXPECT_EQ(0u, s.GetLength());
    EXPECT_EQ(7, b->m_id);
    EXPECT_STREQ("Edge \"A\", left", b->m_name);
    EXPECT_STREQ("line 1\nline 2", b->m_description);
    EXPECT_EQ(0x11u, b->m_passBits);
    EXPECT_EQ(0x22u, b->m_failBits);
    EXPECT_EQ(0, b->m_enabled);
    EXPECT_EQ(2, b->m_scaleSource.mode);
    EXPECT_EQ(3, b->m_scaleSource.sourceId);
    EXPECT_FLOAT_EQ(2.5f, b->m_scaleSource.factor.value);
    EXPECT_STREQ("mm", b->m_scaleSource.factor.unit);
    EXPECT_FLOAT_EQ(12.5f, b->m_scaleCalibration.knownSize);
    EXPECT_EQ(9, b->m_scaleCalibration.inputBit);
    EXPECT_STREQ("in", b->m_scaleCalibration.scale.unit);
    EXPECT_EQ(10, b->m_timeLimit1);
    EXPECT_EQ(20, b->m_timeLimit2);
    EXPECT_EQ(30, b->m_thirdTime);
    EXPECT_EQ(4, b->m_imageSource.id);
}

TEST(SensorTags, EmptyNameSavesAsToolNumberAndUnknownTagsAreRefused) {
    auto a = MakeSensor();
    a->m_id = 7;
    CPieceTableStream s;
    // The substitute name is made from the writer's id while saving; b is given no id here and
    // receives the finished text.
    a->Save(s, CSensor::TAG_NAME);
    auto b = MakeSensor();
    EXPECT_EQ(0, b->Load(s, CSensor::TAG_NAME));
    EXPECT_STREQ("Tool7", b->m_name);

    for (int tag : {1, 244, 250, 254}) {
        EXPECT_EQ(-75, a->Save(s, tag)) << tag;
        EXPECT_EQ(-75, b->Load(s, tag)) << tag;
    }
    // Without a region binding a region cannot be loaded.
    EXPECT_EQ(-75, b->Load(s, CSensor::TAG_REGION));
}

TEST(SensorTags, OverlongNameIsCutOnRead) {
    auto a = MakeSensor();
    // 500 characters go in and 191 to 200 must come back: the reader shortens the name.
    a->SetName(std::string(500, 'x').c_str());
    CPieceTableStream s;
    a->Save(s, CSensor::TAG_NAME);
    auto b = MakeSensor();
    b->Load(s, CSensor::TAG_NAME);
    EXPECT_LT(b->m_name.GetLength(), 201);
    EXPECT_GT(b->m_name.GetLength(), 190);
}

TEST(SensorOutputs, AppendStopsAtTheLimitAndResetKeepsOne) {
    auto s = MakeSensor();
    // Starts at 1 because CreateInitialOutputs already made the first output; with 999 more the
    // buffer is at kMaxOutputs.
    for (int i = 1; i < CSensor::kMaxOutputs; ++i)
        ASSERT_NE(nullptr, s->AppendOutput(0));
    EXPECT_EQ(nullptr, s->AppendOutput(0));
    EXPECT_EQ(nullptr, s->AppendOutput(2));
    // The fill index is the number of the last output, not the count: 1000 outputs give 999.
    EXPECT_EQ(999, s->m_fillIndex[0]);
    // Not replicated: every number answers output 0.
    EXPECT_EQ(s->GetOutput(0, 0), s->GetOutput(0, 5));
    // A nonzero group turns numbered access on: number 5 is now an output of its own, and 1000,
    // one past the end, gives null.
    s->m_replicationGroup = 3;
    EXPECT_NE(s->GetOutput(0, 0), s->GetOutput(0, 5));
    EXPECT_EQ(nullptr, s->GetOutput(0, 1000));
    EXPECT_TRUE(s->SetOutputIndex(0, 999));
    EXPECT_FALSE(s->SetOutputIndex(0, 1000));
    // Both indexes must go back along with the outputs, or the selected index 999 would point past
    // the single one left.
    s->ResetOutputs(0);
    EXPECT_EQ(1, s->GetOutputCount(0));
    EXPECT_EQ(0, s->m_fillIndex[0]);
    EXPECT_EQ(0, s->m_selectedIndex[0]);
}

TEST(SensorResults, BaseIdsAndFailedOutputs) {
    auto s = MakeSensor();
    CSensorOutput* o = s->GetOutput(0, 0);
    o->m_status = 100;
    CResultValue v;
    EXPECT_EQ(0, s->GetResult(-2, -1, v, 0, 0));
    EXPECT_STREQ("PASS", v.string);
    // Frame results need a valid frame.
    EXPECT_EQ(-75, s->GetResult(1700, -1, v, 0, 0));
    o->m_frameValid = 1;
    // The point (3, 3) lies at 45 degrees and the direction (0, 1) at 90; the results below are in
    // degrees.
    o->m_frame.origin = CShapePoint(3.0f, 3.0f);
    o->m_frame.direction = CShapePoint(0.0f, 1.0f);
    EXPECT_EQ(0, s->GetResult(1770, -1, v, 0, 0));
    EXPECT_DOUBLE_EQ(45.0, v.number.d);
    EXPECT_EQ(0, s->GetResult(1703, -1, v, 0, 0));
    EXPECT_DOUBLE_EQ(90.0, v.number.d);
    EXPECT_EQ(0, s->GetResult(1921, -1, v, 0, 0)); // no scale record: answered without a value
    EXPECT_EQ(-75, s->GetResult(4242, -1, v, 0, 0));
    o->m_status = -70;
    // The failure is in the return value, but the status itself is still delivered in v.
    EXPECT_EQ(-77, s->GetResult(-1, -1, v, 0, 0));
    EXPECT_EQ(-70, v.number.i32);
    EXPECT_EQ(0, s->GetResult(-1, -1, v, 2, 0)); // re-runs read buffer 1
}

TEST(SensorResults, DescriptorLookup) {
    auto s = MakeSensor();
    EXPECT_STREQ("ResultString", s->FindResultById(-2, -1)->name);
    EXPECT_EQ(-1, s->FindResultByName("Result", false)->resultId);
    // With true the beginning of a name is enough; with false the whole name must match, so Result
    // above does not hit ResultString.
    EXPECT_EQ(-2, s->FindResultByName("ResultS", true)->resultId);
    EXPECT_EQ(nullptr, s->FindResultByName("Nope", false));
}

TEST(SensorLock, SharedAndExclusive) {
    auto s = MakeSensor();
    EXPECT_TRUE(s->LockExclusive(0));
    EXPECT_FALSE(s->LockShared(0));
    // The lock does not nest: even the thread that holds it is refused, here after a wait with a
    // limit.
    EXPECT_FALSE(s->LockExclusive(20));
    EXPECT_EQ(0, s->Unlock());
    EXPECT_TRUE(s->LockShared(0));
    EXPECT_TRUE(s->LockShared(0));
    EXPECT_FALSE(s->LockExclusive(0));
    // Unlock returns the number of holds left: two shared holds give 1, then 0.
    EXPECT_EQ(1, s->Unlock());
    EXPECT_EQ(0, s->Unlock());
    EXPECT_EQ(0, s->Unlock()); // never below zero
}

// A product is saved under the global lock and may wait there for a tool: whoever holds the tool
// must still be able to let it go.
TEST(SensorLock, AHolderLetsGoWhileAWaiterHoldsTheGlobalLock) {
    auto s = MakeSensor();
    ASSERT_TRUE(s->LockExclusive(0));
    std::atomic<bool> waiting{false};
    std::promise<bool> shared;
    std::future<bool> got = shared.get_future();
    std::thread saver([&] {
        CGlobalLockGuard lock;
        // Set after the global lock is taken and before the wait for the sensor. The holder may
        // therefore run before or during that wait, and both must work.
        waiting = true;
        shared.set_value(s->LockShared(-1));
    });
    while (!waiting)
        std::this_thread::yield();
    // Lets go from another thread than the one that locked, so the lock must not be tied to a
    // thread. If Unlock needed the global lock, it would wait for the saver, which in turn waits
    // for it.
    std::thread holder([&] { s->Unlock(); });
    if (got.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "the holder cannot let go while the waiter holds the global lock\n");
        // Neither thread could be joined, and destroying a std::thread that is still joinable ends
        // in std::terminate, so the process leaves at once without running destructors.
        std::_Exit(1); // both threads are stuck for good
    }
    EXPECT_TRUE(got.get());
    holder.join();
    saver.join();
    // Gives back the shared hold that the saver took and left standing.
    EXPECT_EQ(0, s->Unlock());
}

TEST(SensorRing, IdsWrapAndSkipIdsInUse) {
    CProduct product(false);
    TestModule module(5, "Math");
    auto* a = new TestSensor(&module);
    auto* b = new TestSensor(&module);
    auto* c = new TestSensor(&module);
    product.m_sensorIdCounter = 0x7FFE;
    EXPECT_EQ(0x7FFF, AddSensorToProduct(&product, a));
    product.m_sensorIdCounter = 0x7FFE;
    EXPECT_EQ(0, AddSensorToProduct(&product, b)); // 0x7FFF is taken, wraps to 0
    product.m_sensorIdCounter = 0x7FFF;
    // After 0x7FFF the count wraps to 0, which b holds, so c gets 1.
    EXPECT_EQ(1, AddSensorToProduct(&product, c));
    // Without a product the answer is an error code in an unsigned 16-bit id: -75 is 0xFFB5.
    EXPECT_EQ(0xFFB5, NewSensorId(nullptr));
    EXPECT_EQ(b, FindSensorById(&product, 0));
    EXPECT_EQ(b, a->FindSibling(0));
    EXPECT_EQ(0, UnlinkSensor(&product, a));
    EXPECT_EQ(b, FirstSensor(&product));
    EXPECT_EQ(c, NextSensor(&product, b));
    EXPECT_EQ(nullptr, NextSensor(&product, c));
    // An unlinked sensor is no longer in the product's ring, so the test has to free it.
    delete a;
}

TEST(SensorRing, ProductSensorsRoundTripAndUnknownTypeFails) {
    TestModule module(62, "Datum");
    CProduct product(false);
    for (int i = 0; i < 3; ++i) {
        auto* s = new TestSensor(&module);
        ASSERT_EQ(0, s->CreateInitialOutputs());
        AddSensorToProduct(&product, s);
    }
    CPieceTableStream stream;
    ASSERT_EQ(0, SaveProductSensors(product.m_sensorRing, &stream));
    EXPECT_EQ(-64, SaveProductSensors(product.m_sensorRing, nullptr));

    CProduct copy(false);
    ASSERT_EQ(0, LoadProductSensors(stream, copy.m_sensorRing, &copy));
    int n = 0;
    for (CSensor* s = FirstSensor(&copy); s; s = NextSensor(&copy, s), ++n)
        EXPECT_EQ(n + 1, s->m_id);
    EXPECT_EQ(3, n);

    CPieceTableStream unknown;
    unknown.WriteShort(99);
    CProduct other(false);
    EXPECT_EQ(-75, LoadProductSensors(unknown, other.m_sensorRing, &other));
}

TEST(SensorRegistry, LookupAndModelFilter) {
    const int before = GetSensorModuleCount();
    {
        TestModule spectro(19, "Spectrograph");
        TestModule flaw(26, "Flexible Flaw Detection");
        TestModule ocr(13, "OCR");
        TestModule qline(46, "Edge qLine Find");
        EXPECT_EQ(before + 4, GetSensorModuleCount());
        EXPECT_STREQ("Edge qLine Find", GetSensorModuleAt(0)->GetDisplayName());
        EXPECT_EQ(&ocr, FindSensorModule(0x1000D)); // compared as 16-bit
        EXPECT_EQ(nullptr, FindSensorModule(77));
        EXPECT_EQ(nullptr, GetSensorModuleAt(-1));

        CSensor* s = CreateSensor(13);
        ASSERT_NE(nullptr, s);
        // Creating by type also makes the first output in both buffers, which
        // TestModule::CreateSensor by itself does not do.
        EXPECT_EQ(1, s->GetOutputCount(0));
        EXPECT_EQ(1, s->GetOutputCount(1));
        delete s;
        EXPECT_EQ(nullptr, CreateSensor(77));

        const int32_t oldCode = GetModelIdentity().modelCode;
        GetModelIdentity().modelCode = 3; // deny list: 19, 26, 46
        FilterSensorModules();
        EXPECT_EQ(before + 1, GetSensorModuleCount());
        EXPECT_EQ(&ocr, GetSensorModuleAt(0));
        EXPECT_EQ(nullptr, FindSensorModule(26));
        // The model code is shared by the whole process and must be put back for later tests.
        GetModelIdentity().modelCode = oldCode;
        // Unregistered by hand here and again by the destructor; the count below shows that the
        // second time changes nothing, as for the three modules the filter removed.
        UnregisterSensorModule(&ocr);
    }
    EXPECT_EQ(before, GetSensorModuleCount());
}

TEST(SensorRegistry, AllowListKeepsOnlyListed) {
    const int before = GetSensorModuleCount();
    TestModule ocr(13, "OCR");
    TestModule script(9, "Script");
    const int32_t oldCode = GetModelIdentity().modelCode;
    GetModelIdentity().modelCode = 514;
    const int16_t* allow = nullptr;
    const int16_t* deny = nullptr;
    GetModelModuleList(allow, deny);
    ASSERT_NE(nullptr, allow);
    EXPECT_EQ(nullptr, deny);
    FilterSensorModules();
    EXPECT_EQ(&ocr, FindSensorModule(13));
    EXPECT_EQ(nullptr, FindSensorModule(9));
    GetModelIdentity().modelCode = oldCode;
    UnregisterSensorModule(&ocr);
    EXPECT_EQ(before, GetSensorModuleCount());
}

TEST(ResultDesc, ListScalarAndReference) {
    static const CResultDesc t1[] = {{"A", "I", 1, -1, 0}, {"B", "[D", 2, -1, -1}};
    static const CResultDesc t2[] = {{"C", "Z", 3, 4, 0}, {"D", "S", 1, -1, 2}};
    CResultDescList list;
    EXPECT_EQ(0, list.AddTable(t1, 2));
    EXPECT_EQ(1, list.AddTable(t2, 2));
    // Positions run on across tables, so 2 is the first entry of t2. The list hands out the table
    // entries themselves, not copies, so a table must outlive the list.
    EXPECT_EQ(&t2[0], list.GetAt(2));
    EXPECT_EQ(nullptr, list.GetAt(4));
    EXPECT_EQ(nullptr, list.GetAt(-1));
    EXPECT_EQ(&t1[0], list.FindById(1, -1)); // first in numbering order
    EXPECT_EQ(&t2[0], list.FindById(3, 4));
    EXPECT_EQ(&t2[1], list.FindByName("D"));
    EXPECT_TRUE(t1[1].IsArray());
    EXPECT_STREQ("D", t1[1].GetElementType());

    const uint8_t data[4] = {0x12, 0x34, 0x56, 0x78};
    CResultValue v;
    v.data = data;
    EXPECT_FALSE(LoadResultScalar(v, t2[0]));
    EXPECT_TRUE(LoadResultScalar(v, t2[1]));
    uint16_t expected;
    // Builds the expected value from the two bytes at offset 2, 0x56 and 0x78, in the machine's
    // own byte order, so the check holds for either order.
    std::memcpy(&expected, data + 2, 2);
    EXPECT_EQ(expected, static_cast<uint16_t>(v.number.i16));

    CPieceTableStream s;
    s.WriteShort(-1);
    s.WriteShort(7);
    CResultRef ref;
    EXPECT_TRUE(ref.Load(s));
    // The -1 comes back as an unsigned 16-bit value, and the 7 shows up in neither id: resultId is
    // -1.
    EXPECT_EQ(0xFFFF, ref.sensorId);
    EXPECT_EQ(-1, ref.resultId);
}

} // namespace
