// Which tools of its product a script reads: by-name Sensor references in the class file.
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "script/vm/java_class.h"

#include <gtest/gtest.h>

namespace {

class PlainSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
};

// The destructor unregisters the module, so the instance that the next test's fixture builds does
// not meet a stale entry for type 5301.
class PlainModule : public CSensorModule {
public:
    PlainModule() : CSensorModule(5301, 1, "Plain", 0) {}
    ~PlainModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new PlainSensor(this); }
};

class SensorReferences : public ::testing::Test {
protected:
    void SetUp() override {
        ClearProductStore();
        product = CreateProduct(nullptr);
        AddProduct(product);
        // The tests go on using the raw pointer after this reference is given up, so it is valid
        // only while the product stays in the store.
        ReleaseProductRef(product);
    }
    // Runs before the fixture's members are destroyed, so the store is emptied while the module
    // that created the tools still exists.
    void TearDown() override { ClearProductStore(); }
    CSensor* Add(const char* name) {
        CSensor* s = module.CreateSensor();
        s->CreateInitialOutputs();
        AddSensorToProduct(product, s);
        // With a null name m_name stays as created, and the tool is found only under the display
        // name generated for it.
        if (name)
            s->m_name = name;
        return s;
    }
    // A class whose pool names the given Sensor fields.
    CJavaClass Class(std::initializer_list<const char*> fields) {
        CJavaClass cls;
        CConstantPool& pool = cls.m_pool;
        for (const char* f : fields)
            pool.AddFieldref("LZOR/Sensor;", f, "LZOR/Sensor;");
        pool.AddFieldref("LZOR/Point;", "Edge1", "I"); // another class: not a tool
        return cls;
    }
    PlainModule module;
    CProduct* product = nullptr;
};

TEST_F(SensorReferences, ToolsAreFoundByDisplayName) {
    CSensor* edge = Add("Edge1");
    CSensor* unnamed = Add(nullptr);
    CSensor* script = Add("Script");
    CZORString generated = unnamed->GetDisplayName();
    ASSERT_FALSE(generated.IsEmpty());
    EXPECT_EQ(FindSensorByDisplayName(product, "Edge1"), edge);
    EXPECT_EQ(FindSensorByDisplayName(product, generated), unnamed);
    EXPECT_EQ(FindSensorByDisplayName(product, ""), nullptr);
    EXPECT_EQ(FindSensorByDisplayName(product, "edge1"), nullptr);
    EXPECT_EQ(FindSensorByDisplayName(nullptr, "Edge1"), nullptr);

    // Of the four names, "Edge1" and the generated one give an id each. "Script" is the asking
    // tool itself and "Missing" matches no tool, so two ids remain.
    CJavaClass cls = Class({"Edge1", "Script", "Missing", generated});
    CSensorIdList ids;
    EXPECT_TRUE(cls.CollectSensorReferences(ids, script));
    ASSERT_EQ(ids.GetCount(), 2); // not the script's own tool, nothing for a missing name
    EXPECT_TRUE(ids.Contains(edge->m_id));
    EXPECT_TRUE(ids.Contains(unnamed->m_id));

    CSensorIdList none;
    EXPECT_FALSE(cls.CollectSensorReferences(none, nullptr));
    // Never added to a product, so clearing the store would not free it and the test deletes it
    // itself.
    CSensor* loose = module.CreateSensor();
    EXPECT_FALSE(cls.CollectSensorReferences(none, loose)); // no product
    delete loose;
}

} // namespace
