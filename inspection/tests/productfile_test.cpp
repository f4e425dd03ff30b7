// Product files: every section written and read back through the store, damaged files skipped and
// left in place, the power-on product, and the terminal layer's section hooks.
#include "foundation/params/param_file_stream.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/tests/params_test_flash.h"
#include "inspection/grouping/sensor_sets.h"
#include "inspection/product/product.h"
#include "inspection/productfile/product_file.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class FileSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
};

// Constructing a CSensorModule registers its type and this destructor takes it out again, so a
// type can be loaded from a file just as long as its module object lives. The unknown type case
// below depends on that.
class FileModule : public CSensorModule {
public:
    explicit FileModule(int16_t type) : CSensorModule(type, 1, "FileTest", 0) {}
    ~FileModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new FileSensor(this); }
};

// Gives the bytes as stored, without unpacking them. A file that cannot be opened and a file of
// length zero both give an empty string, so the tests can use empty() to check that a file is
// absent.
std::string ReadRaw(const char* name) {
    std::string bytes;
    FsFile* f = FsOpen(name, "r");
    if (!f)
        return bytes;
    char chunk[4096];
    size_t n = 0;
    while ((n = FsRead(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    FsClose(f);
    return bytes;
}

// A void helper, because ASSERT macros return from the function they stand in. A failure here ends
// this helper but not the calling test.
void WriteRaw(const char* name, const std::string& bytes) {
    FsFile* f = FsOpen(name, "w");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(bytes.size(), FsWrite(bytes.data(), 1, bytes.size(), f));
    ASSERT_EQ(0, FsClose(f));
}

class ProductFileTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        ClearProductStore();
        InstallProductFileHooks();
    }
    void TearDown() override {
        ClearProductStore();
        // Section hooks are not part of the store and outlive a test, so the sections get empty
        // hooks back; otherwise the lambdas of the hook test would run in later ones.
        for (int i = 0; i < PRODUCT_SECTION_COUNT; ++i)
            SetProductFileSection(static_cast<ProductFileSection>(i), {});
        FlashTest::TearDown();
    }

    // The creation reference is given back once the store holds the product, so the returned
    // pointer is borrowed and must not be used after ClearProductStore. On a cleared store the
    // handles count up from 1.
    CProduct* Add(const char* name) {
        CProduct* p = CreateProduct(nullptr);
        SetProductName(p, name);
        AddProduct(p);
        ReleaseProductRef(p);
        return p;
    }

    CSensor* AddSensor(CProduct* p, const char* name) {
        CSensor* s = CreateSensor(module.GetType());
        s->SetName(name);
        AddSensorToProduct(p, s);
        return s;
    }

    // Drops the products in memory and reads them back from flash, so product and sensor pointers
    // from before the call are dead afterwards. The result is borrowed from the store, and callers
    // check it for null.
    CProduct* Reload(int handle) {
        ClearProductStore();
        EXPECT_EQ(0, LoadAllProducts());
        CProduct* p = FindProductByHandle(handle);
        ReleaseProductRef(p);
        return p;
    }

    FileModule module{5101};
};

TEST_F(ProductFileTest, EverySectionReadsBackAndTheFileIsNamedByHandle) {
    CProduct* p = nullptr;
    // Seven products bring the handle to 7 while the product id is set to 20 below, so the file
    // name shows which of the two it is built from.
    for (int i = 0; i < 7; ++i)
        p = Add("filler");
    ASSERT_EQ(7, p->m_handle);
    SetProductName(p, "Cap \"blue\", line 2");
    SetProductDescription(p, "two\nlines");
    SetProductId(p, 20);
    SetAuxiliaryFlag(p, 1);
    SetProductCombineMask(p, 0x12345678);
    SetProductExposure(p, 4321, true);
    SetProductGain(p, 77, true);
    SetProductOutputDelay(p, 2, 300, 400);
    CSensor* a = AddSensor(p, "Edge A");
    CSensor* b = AddSensor(p, "Blob B");
    b->m_imageSource.id = a->m_id;
    b->m_timeLimit1 = 123;
    auto* set = new CProductItem;
    set->name = "Marks";
    set->description = "first \"two\"";
    set->sensorIds = {a->m_id, b->m_id};
    ASSERT_EQ(0, GetProductSensorSets(p)->AddSet(set));
    // A run-time counter with a nonzero value, to show that it is not stored: after the reload it
    // reads 0.
    p->m_passCount = 9;

    ASSERT_EQ(0, SaveProduct(p));
    EXPECT_EQ(1, p->m_stored);
    EXPECT_EQ(0, p->m_modified);
    EXPECT_FALSE(ReadRaw("/product/p_7.prd").empty());
    EXPECT_TRUE(ReadRaw("/product/p_20.prd").empty());

    CProduct* r = Reload(7);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, CountLiveProducts());
    EXPECT_EQ(20, r->m_productId);
    EXPECT_EQ(1, r->m_auxiliary);
    EXPECT_EQ(0x12345678u, r->m_combineMask);
    EXPECT_EQ(-1, r->m_transformId);
    EXPECT_STREQ("Cap \"blue\", line 2", r->m_name);
    EXPECT_STREQ("two\nlines", r->m_description);
    EXPECT_EQ(4321u, r->m_imaging.ExposureTime);
    EXPECT_EQ(77, r->m_imaging.Gain);
    EXPECT_EQ(2, r->m_output.outputDelayType);
    EXPECT_EQ(300u, r->m_output.outputDelayTime);
    EXPECT_EQ(1, r->m_stored);
    EXPECT_EQ(0, r->m_modified);
    EXPECT_EQ(0u, r->m_passCount);
    EXPECT_EQ(254, static_cast<uint8_t>(r->m_lastResult));

    CSensor* ra = FirstSensor(r);
    ASSERT_NE(nullptr, ra);
    CSensor* rb = NextSensor(r, ra);
    ASSERT_NE(nullptr, rb);
    EXPECT_EQ(nullptr, NextSensor(r, rb));
    EXPECT_STREQ("Edge A", ra->m_name);
    EXPECT_STREQ("Blob B", rb->m_name);
    EXPECT_EQ(ra->m_id, rb->m_imageSource.id);
    EXPECT_EQ(123, rb->m_timeLimit1);
    EXPECT_EQ(r, rb->m_product);

    CProductItemList* sets = GetProductSensorSets(r);
    ASSERT_EQ(1, sets->GetCount());
    const CProductItem* rs = sets->FindSet(7);
    ASSERT_NE(nullptr, rs);
    EXPECT_STREQ("first \"two\"", rs->description);
    EXPECT_TRUE(sets->HasKey(7, rb->m_id));

    // Saved again unchanged, the file is the same byte for byte.
    const std::string first = ReadRaw("/product/p_7.prd");
    ASSERT_EQ(0, SaveProduct(r));
    EXPECT_EQ(first, ReadRaw("/product/p_7.prd"));
}

TEST_F(ProductFileTest, GroupingOrdersTheSensorsOfALoadedProduct) {
    CProduct* p = Add("Order");
    CSensor* a = AddSensor(p, "first");
    CSensor* b = AddSensor(p, "second");
    a->m_imageSource.id = b->m_id; // a runs on b's image: b must run first
    ASSERT_EQ(0, SaveProduct(p));
    // The handle is read from p before Reload clears the store and p with it.
    CProduct* r = Reload(p->m_handle);
    ASSERT_NE(nullptr, r);
    // The sensors were added as first, second, so this order can come only from the image
    // dependency.
    EXPECT_STREQ("second", FirstSensor(r)->m_name);
}

// Builds a raw product file content and stores it compressed.
void StoreContent(const char* name, void (*fill)(CZorOStream&)) {
    CParamFileStream f;
    ASSERT_EQ(0, f.Open(name, CParamFileStream::Writing));
    fill(f);
    ASSERT_EQ(0, f.Close());
}

TEST_F(ProductFileTest, DamagedFilesAreSkippedAndLeftAsTheyAre) {
    CProduct* good = Add("Good");
    AddSensor(good, "kept");
    CProduct* victim = Add("Victim");
    AddSensor(victim, "v");
    ASSERT_EQ(0, SaveProduct(good));
    ASSERT_EQ(0, SaveProduct(victim));
    const std::string whole = ReadRaw("/product/p_2.prd");
    ASSERT_GT(whole.size(), 20u);

    std::string flipped = whole;
    flipped[whole.size() / 2] ^= 0x5A;
    std::string unknownType;
    {
        // Same product with a sensor whose type this camera does not offer.
        CSensor* s = FirstSensor(victim);
        // Registered just inside this block: the product can be saved with type 5102, but when the
        // file is loaded later no module offers that type.
        FileModule other(5102);
        CSensor* foreign = other.CreateSensor();
        foreign->CreateInitialOutputs();
        AddSensorToProduct(victim, foreign);
        ASSERT_EQ(0, SaveProduct(victim));
        unknownType = ReadRaw("/product/p_2.prd");
        // The sensor has to leave the product before it is deleted, and before its module goes out
        // of scope, or the product would keep a dangling pointer.
        UnlinkSensor(victim, foreign);
        delete foreign;
        (void)s;
    }
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", std::string()},
        {"truncated", whole.substr(0, whole.size() - 6)},
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"byte flipped", flipped},
        {"not compressed", std::string("plain text, not a product")},
        {"unknown sensor type", unknownType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteRaw("/product/p_2.prd", c.bytes);
        ClearProductStore();
        // 0 is expected even with a damaged file present: one bad file does not fail the load, and
        // handle 1 still comes back.
        EXPECT_EQ(0, LoadAllProducts());
        EXPECT_EQ(1, CountLiveProducts());
        CProduct* g = FindProductByHandle(1);
        EXPECT_NE(nullptr, g);
        ReleaseProductRef(g);
        EXPECT_EQ(c.bytes, ReadRaw("/product/p_2.prd"));
    }

    // Stamps: only the current one loads.
    for (uint32_t stamp : {0x2007080Fu, 0x20070811u}) {
        // StoreContent takes a plain function pointer, so the lambda must not capture. A static
        // can be used inside it without a capture.
        static uint32_t s_stamp;
        s_stamp = stamp;
        StoreContent("/product/p_2.prd", [](CZorOStream& s) {
            s.WriteUInt(s_stamp);
            s.WriteShort(2);
        });
        ClearProductStore();
        LoadAllProducts();
        EXPECT_EQ(1, CountLiveProducts());
    }
}

TEST_F(ProductFileTest, PowerOnProductIsSelectedAtStartUp) {
    Add("One");
    CProduct* two = Add("Two");
    EXPECT_EQ(-1, SetPowerOnProduct(two)); // only a stored product can be the power-on product
    ASSERT_EQ(0, SaveAllProducts(true));
    ASSERT_EQ(0, SetPowerOnProduct(two));
    ClearProductStore();
    InitProducts();
    CProduct* on = GetPowerOnProduct();
    CProduct* inspected = GetInspectionProduct();
    ASSERT_NE(nullptr, on);
    EXPECT_EQ(2, on->m_handle);
    EXPECT_STREQ("Two", on->m_name);
    EXPECT_EQ(on, inspected);
    // Both getters hand out a counted reference, so two releases are due although both pointers
    // name the same product.
    ReleaseProductRef(on);
    ReleaseProductRef(inspected);
    EXPECT_EQ(2, CountLiveProducts());
}

// The terminal layer's sections travel between the store's sections, in their place.
int g_created = 0;
TEST_F(ProductFileTest, SectionHooksWriteAndReadInTheirPlace) {
    ProductFileSectionHooks lists;
    lists.create = [](CProduct*) {
        ++g_created;
        return 0;
    };
    lists.write = [](CZorOStream& s, CProduct*) { return s.WriteUInt(0xA1A1A1A1); };
    // A read hook must take exactly the bytes its write hook put out, here four, or the sections
    // after it would be read from the wrong place. What it found is passed out through
    // m_description.
    lists.read = [](CZorIStream& s, CProduct* p) {
        uint32_t v = 0;
        s.ReadUInt(&v);
        p->m_description = v == 0xA1A1A1A1 ? "lists" : "lost";
        return 0;
    };
    ProductFileSectionHooks strings;
    strings.write = [](CZorOStream& s, CProduct*) { return s.WriteString("\"rs\""); };
    strings.read = [](CZorIStream& s, CProduct* p) {
        // The four characters include the two quotes; the fifth byte stays zero and ends the
        // string.
        char buffer[5] = {};
        s.Read(buffer, 4);
        if (std::string(buffer) == "\"rs\"")
            p->m_combineMask = 0xC0DE;
        return 0;
    };
    SetProductFileSection(PRODUCT_SECTION_REGISTER_LISTS, lists);
    SetProductFileSection(PRODUCT_SECTION_RESULT_STRINGS, strings);
    CProduct* p = Add("Hooks");
    AddSensor(p, "after the sections");
    ASSERT_EQ(0, SaveProduct(p));
    // Set to zero after Add, so that the count covers just the product built by the reload.
    g_created = 0;
    CProduct* r = Reload(p->m_handle);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, g_created);
    EXPECT_STREQ("lists", r->m_description);
    EXPECT_EQ(0xC0DEu, r->m_combineMask);
    ASSERT_NE(nullptr, FirstSensor(r));
    EXPECT_STREQ("after the sections", FirstSensor(r)->m_name);
}

} // namespace
