// Result strings and result tables joined to the product commands, the end of a product and the
// inspection thread's hooks.
#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/result_strings.h"
#include "comms/resultstr/result_tables.h"
#include "foundation/tests/users_test_session.h"
#include "inspection/dio/digital_io.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"
#include "inspection/run/inspection_thread.h"
#include "program/resultstr/result_links.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each test starts with an emptied store holding one product, and with a session that has all 32
// right bits set. The product pointer is borrowed from the store's list, so it is valid only until
// ClearProductStore runs.
class ResultLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallResultStringLinks();
        ClearProductStore();
        ASSERT_TRUE(session.ok);
        session.state.rights = 0xFFFFFFFF;
        product = CreateProduct(nullptr);
        ASSERT_NE(product, nullptr);
        AddProduct(product);
        ReleaseProductRef(product); // the list keeps it
    }
    void TearDown() override { ClearProductStore(); }

    // 'P' <letter> <handle> <id> <sub-letter>
    int Run(char letter, uint16_t id, char sub, std::vector<Bytes>* replies) {
        const uint16_t h = product->m_handle;
        // Handle and id go out high byte first: id 5 becomes the bytes 00 05.
        const Bytes body = {uint8_t(letter),  uint8_t(h >> 8), uint8_t(h),
                            uint8_t(id >> 8), uint8_t(id),     uint8_t(sub)};
        const int r = session.Run(ProductCommand, 'P', body);
        *replies = session.Replies();
        return r;
    }

    TestSession session;
    CProduct* product = nullptr;
};

TEST_F(ResultLinksTest, SubCommandsReachTheProductsManagers) {
    std::vector<Bytes> replies;
    ASSERT_EQ(Run('d', 0, 'A', &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 3u);
    // The last two of the three reply bytes hold the new id, high byte first, so 00 07 would read
    // as 7.
    const uint16_t id = uint16_t(replies[0][1] << 8 | replies[0][2]);
    ASSERT_NE(GetProductDataLinks(product)->Find(id), nullptr);

    ASSERT_EQ(Run('Z', 5, 'A', &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    // The reply is the two-byte tag followed by the requested id 5, again high byte first.
    EXPECT_EQ(replies[0], (Bytes{TRELL_TAG_ID >> 8, TRELL_TAG_ID & 0xFF, 0x00, 0x05}));
    EXPECT_NE(GetProductResultTables(product)->Find(5), nullptr);
    // Another product's managers stay empty.
    CProduct* other = CreateProduct(nullptr);
    AddProduct(other);
    EXPECT_EQ(GetProductDataLinks(other)->Count(), 0);
    EXPECT_TRUE(GetProductResultTables(other)->tables.empty());
    ReleaseProductRef(other);
}

TEST_F(ResultLinksTest, AProductsEndDropsItsStringsAndTables) {
    std::vector<Bytes> replies;
    ASSERT_EQ(Run('d', 0, 'A', &replies), 0);
    ASSERT_EQ(Run('Z', 1, 'A', &replies), 0);
    ASSERT_EQ(GetProductDataLinks(product)->Count(), 1);
    // Just the address is kept, and the member is set to null because clearing the store ends the
    // product.
    CProduct* gone = product;
    product = nullptr;
    ClearProductStore();
    // The address only serves as a key here: a product made there later starts clean.
    EXPECT_EQ(GetProductDataLinks(gone)->Count(), 0);
    EXPECT_TRUE(GetProductResultTables(gone)->tables.empty());
    // The two lookups went by the address of a product that has ended, so whatever they keep under
    // it is dropped again.
    ForgetProductResultData(gone);
}

TEST_F(ResultLinksTest, EveryInspectionStoresTheStringsItsResultSelects) {
    CDataLinkManager* m = GetProductDataLinks(product);
    // The cases below show what the condition does: 1 is sent with each flag value tested, 2 only
    // with OutPass, 3 only with OutFail.
    auto add = [m](const char* format, uint8_t condition) {
        auto s = std::make_unique<CDataLinkString>();
        s->id = m->NewStringId();
        s->expression.format = format;
        s->condition = condition;
        m->strings.push_back(std::move(s));
    };
    add("F=%i<-1.FailCount>;", 1);
    add("pass;", 2);
    add("fail;", 3);
    // RunMode prints 0 here, while the value name that does not exist prints as "#", which gives
    // "run=0;#".
    add("run=%i<-2.RunMode>;%i<-2.NoSuchValue>", 1);
    product->m_failCount = 3;

    const InspectionResultHooks hooks = GetInspectionResultHooks();
    ASSERT_NE(hooks.initDataLinkResult, nullptr);
    ASSERT_NE(hooks.sendDataLinkStrings, nullptr);
    const struct {
        uint32_t flags;
        const char* text;
    } cases[] = {
        {OutFail, "F=3;fail;run=0;#"},
        {OutPass, "F=3;pass;run=0;#"},
        {0, "F=3;run=0;#"},
    };
    for (const auto& c : cases) {
        // The chosen strings are joined in list order. OutFail picks the first, third and fourth:
        // "F=3;", then "fail;", then "run=0;#".
        hooks.sendDataLinkStrings(product, nullptr, c.flags, 0);
        CZORString text;
        ASSERT_EQ(GetLastDataLinkString(text), 0);
        EXPECT_EQ(std::string(text), c.text) << c.flags;
    }
    // Initialising empties the stored text, yet reading it back still returns 0.
    hooks.initDataLinkResult();
    CZORString text;
    ASSERT_EQ(GetLastDataLinkString(text), 0);
    EXPECT_TRUE(text.IsEmpty());
}

} // namespace
