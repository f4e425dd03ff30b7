// Product store: handles and ids, lookups, reference counts, busy flags, selection, values.
#include "foundation/stream/piece_table_stream.h"
#include "inspection/product/product.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

// The store is shared by the whole process, so each test clears it before and after its own work.
class ProductStore : public ::testing::Test {
protected:
    // The hooks are replaced first, so that clearing the store already runs without the earlier
    // ones.
    void SetUp() override {
        // The store alone: without the hooks the inspection cycle's wiring installs for good.
        SetProductStoreHooks(ProductStoreHooks{});
        ClearProductStore();
    }
    void TearDown() override { ClearProductStore(); }

    // A product in the list, holding no reference (as loaded ones do).
    CProduct* Add() {
        // CreateProduct hands back a product with one reference. It is released only after
        // AddProduct, and the list keeps the product at a count of 0.
        CProduct* p = CreateProduct(nullptr);
        AddProduct(p);
        ReleaseProductRef(p);
        return p;
    }
};

TEST_F(ProductStore, NewHandleSkipsHandlesAndIds) {
    CProduct* a = Add(); // handle 1
    CProduct* b = Add(); // handle 2
    ASSERT_EQ(1, a->m_handle);
    ASSERT_EQ(2, b->m_handle);
    EXPECT_EQ(0, SetProductId(b, 3));
    EXPECT_STREQ("Product1", a->m_name);
    // 3 is product b's id now, so the next handle is 4.
    LockProductList();
    // The list is locked by the caller around NewProductId.
    EXPECT_EQ(4, NewProductId());
    UnlockProductList();
}

TEST_F(ProductStore, IdsAreUniqueAmongLiveProducts) {
    CProduct* a = Add();
    CProduct* b = Add();
    EXPECT_EQ(0, SetProductId(a, 5));
    EXPECT_EQ(-1, SetProductId(b, 5));
    // -1 stands for no id. It can be set without a check for duplicates, and looking it up below
    // finds nothing even though b has it.
    EXPECT_EQ(0, SetProductId(b, -1));
    EXPECT_EQ(-1, SetProductId(nullptr, 1));
    CProduct* found = FindProductById(5);
    EXPECT_EQ(a, found);
    // A successful lookup takes a reference that the caller has to release.
    ReleaseProductRef(found);
    EXPECT_EQ(nullptr, FindProductById(-1));
    EXPECT_EQ(nullptr, FindProductByHandle(0x8001));
}

TEST_F(ProductStore, LookupsTakeReferencesAndSkipDeleted) {
    CProduct* a = Add();
    CProduct* b = Add();
    SetProductName(b, "Bolt");
    // Spaces around the name are ignored, and a name of spaces alone finds nothing.
    CProduct* f = FindProductByName("  Bolt ");
    EXPECT_EQ(b, f);
    // The one reference is the lookup's own, since being listed does not count.
    EXPECT_EQ(1, GetProductRefCount(b));
    ReleaseProductRef(f);
    EXPECT_EQ(nullptr, FindProductByName("   "));

    // A deleted product that is still the inspection product stays listed until released.
    SelectInspectionProduct(a);
    CProduct* h = FindProductByHandle(a->m_handle);
    // DeleteProduct also uses up the reference from the lookup, so h is not released again. The
    // selection's reference keeps a valid for the next lines.
    DeleteProduct(h);
    EXPECT_EQ(1, CountLiveProducts());
    EXPECT_EQ(nullptr, FindProductById(a->m_handle));
    CProduct* first = FirstProduct();
    EXPECT_EQ(b, first);
    EXPECT_EQ(nullptr, NextProduct(first, true));
    SelectInspectionProduct(nullptr); // last reference: unlinked and destroyed
    EXPECT_EQ(1, CountLiveProducts());
}

TEST_F(ProductStore, SelectionPrefersTheLiveProductWithTheSameId) {
    CProduct* a = Add();
    SelectInspectionProduct(a);
    CProduct* i = GetInspectionProduct();
    EXPECT_EQ(a, i);
    // One reference belongs to the selection and one to the pointer just returned.
    EXPECT_EQ(2, GetProductRefCount(a));
    ReleaseProductRef(i);
    SelectInspectionProduct(nullptr);
    // A count of 0 does not destroy a product that is not marked as deleted, so a can still be
    // read here.
    EXPECT_EQ(0, GetProductRefCount(a));
    EXPECT_EQ(nullptr, PeekInspectionProduct());
}

TEST_F(ProductStore, PowerOnNeedsAStoredProduct) {
    CProduct* a = Add();
    // The product was only created in memory, so it is refused and no power-on product is set.
    EXPECT_EQ(-1, SetPowerOnProduct(a));
    EXPECT_EQ(nullptr, GetPowerOnProduct());
}

TEST_F(ProductStore, ReferenceCountReachesZeroOnceUnderTwoThreads) {
    CProduct* p = Add();
    constexpr int kRounds = 20000;
    // Takes 40000 references, which the two threads give back in 20000 releases each, so exactly
    // one release reaches zero.
    for (int i = 0; i < 2 * kRounds; ++i)
        RetainProduct(p);
    LockProductList();
    // The flag is set directly, under the list lock, so that the reference count stays at exactly
    // 40000.
    p->m_deleted = 1; // destroyed by the last release only
    UnlockProductList();
    std::atomic<int> go{0};
    auto worker = [&] {
        // Both threads spin here until go is set, so that their releases overlap as much as
        // possible.
        while (!go.load())
            ;
        for (int i = 0; i < kRounds; ++i)
            ReleaseProductRef(p);
    };
    std::thread t1(worker), t2(worker);
    go = 1;
    t1.join();
    t2.join();
    // Destroyed exactly once (ASan reports a double free or a leak otherwise) and unlinked.
    EXPECT_EQ(0, CountLiveProducts());
    EXPECT_EQ(nullptr, FirstProduct());
}

TEST_F(ProductStore, BusyFlagWaitsForItsHolder) {
    CProduct* p = Add();
    ASSERT_EQ(0, LockProduct(p, 0));
    std::atomic<int> state{0};
    std::thread t([&] {
        state = 1;
        LockProduct(p, 0);
        state = 2;
        UnlockProduct(p, 0);
    });
    // Waits until the thread is running, so that the pause below is spent on its attempt to take
    // the flag.
    while (state.load() == 0)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // State 2 is impossible while this thread holds the flag, so a slow machine cannot make this
    // check fail.
    EXPECT_EQ(1, state.load());
    // The holder counts as one reference, and the waiting thread has not added its own. Both are
    // gone after the last unlock.
    EXPECT_EQ(1, GetProductRefCount(p));
    UnlockProduct(p, 0);
    t.join();
    EXPECT_EQ(2, state.load());
    EXPECT_EQ(0, GetProductRefCount(p));
    EXPECT_EQ(-1, LockProduct(nullptr, 0));
    // Only the flag number is wrong here: 0 worked on the same product above.
    EXPECT_EQ(-1, LockProduct(p, 2));
}

TEST_F(ProductStore, FieldChangesMarkModifiedOnlyOnChange) {
    CProduct* p = Add();
    p->m_modified = 0;
    // The last argument false changes the exposure without marking the product as modified.
    SetProductExposure(p, p->m_imaging.ExposureTime + 1, false);
    EXPECT_EQ(0, p->m_modified);
    SetProductCombineMask(p, p->m_combineMask);
    EXPECT_EQ(0, p->m_modified);
    // 2001 is one above the highest level. It is refused as a whole and not clamped, so the level
    // stays at 1000.
    EXPECT_EQ(-1, SetIlluminationLevel(p, 2001));
    EXPECT_EQ(1000, p->m_imaging.IlluminationLevel);
    EXPECT_EQ(0, SetIlluminationLevel(p, 2000));
    EXPECT_EQ(1, p->m_modified);

    EXPECT_EQ(-4, SetProductOutputDelay(nullptr, 0, 0, 0));
    // Output number 4 is out of range, and so is a delay of 10001, while 10000 is accepted for
    // both delays. A null product has its own code, -4.
    EXPECT_EQ(-1, SetProductOutputDelay(p, 4, 0, 0));
    EXPECT_EQ(-1, SetProductOutputDelay(p, 1, 10001, 0));
    EXPECT_EQ(0, SetProductOutputDelay(p, 1, 10000, 10000));

    const int16_t w[4] = {50, 60, 10, 20};
    // The corners (50, 60) and (10, 20) are given in reverse, and the setter puts the smaller
    // coordinates first.
    SetProductWindow(p, w);
    EXPECT_EQ(10, p->m_imaging.AcquisitionWindow[0]);
    EXPECT_EQ(50, p->m_imaging.AcquisitionWindow[2]);
    EXPECT_EQ(20, p->m_imaging.AcquisitionWindow[1]);

    // A null product addresses the default record.
    SetProductGain(nullptr, 4321, true);
    EXPECT_EQ(4321, GetDefaultImagingParams().Gain);
    CProduct* q = CreateProduct(nullptr);
    // A new product starts with a copy of the default record, so it shows the changed gain.
    EXPECT_EQ(4321, q->m_imaging.Gain);
    delete q;
}

TEST_F(ProductStore, ValuesAndPercentages) {
    CProduct* p = Add();
    CResultValue v;
    EXPECT_EQ(0, GetProductValue(p, 204, -1, v));
    // Nothing has been counted yet, so there is no percentage and the value is NaN, though the
    // call succeeds.
    EXPECT_TRUE(std::isnan(v.number.d));
    p->m_passCount = 3;
    p->m_failCount = 1;
    EXPECT_EQ(0, GetProductValue(p, 205, -1, v));
    // One failure among 3 + 1 inspections is 25 %. The caller has to read the member of number
    // that fits the value: d here, i16 and i32 below.
    EXPECT_DOUBLE_EQ(25.0, v.number.d);
    EXPECT_EQ(0, GetProductValue(p, 108, 2, v));
    EXPECT_EQ(32767, v.number.i16);
    EXPECT_EQ(0, GetProductValue(p, 202, -1, v));
    EXPECT_EQ(-2, v.number.i32);
    // An unknown value number is reported as -75.
    EXPECT_EQ(-75, GetProductValue(p, 999, -1, v));
    EXPECT_STREQ("AcquisitionWindow.Y1", GetProductResultTable()[12].name);
}

TEST(ProductOutputSettings, StreamRoundTripAndStamp) {
    CProductOutputSettings a;
    a.timeoutMode = 3;
    // The spare word must survive the round trip as well, so its content is not lost when settings
    // are saved again.
    a.spare2 = 77;
    CPieceTableStream s;
    a.Write(s);
    CProductOutputSettings b;
    EXPECT_EQ(0, b.Read(s));
    EXPECT_EQ(3, b.timeoutMode);
    EXPECT_EQ(77u, b.spare2);
    s.WriteUInt(0x12345678);
    // The stream holds a number that is not a valid stamp, so Read refuses it.
    EXPECT_EQ(-1, b.Read(s));
    EXPECT_FALSE(b.SetTimeoutMode(4));
    EXPECT_FALSE(b.SetTimeoutTime(60001));
    EXPECT_FALSE(b.SetTimeoutCount(600001));
}

} // namespace
