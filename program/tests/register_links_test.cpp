// Register tokens fed by the product store: values fetched by reference,
// converted and written into the Modbus image as after an inspection.
#include "comms/modbus/modbus_image.h"
#include "comms/register/register_list.h"
#include "inspection/product/product.h"
#include "program/fieldbus/register_links.h"

#include <gtest/gtest.h>

namespace {

// Gives each test an empty product store, installed links, fresh Modbus maps and one product with
// known counts.
class RegisterLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearProductStore();
        InstallRegisterLinks();
        InitModbusMaps();
        product = CreateProduct(nullptr);
        ASSERT_NE(product, nullptr);
        SetProductName(product, "Lid check");
        // With 7 passes and 3 fails the pass percentage is 7 / 10, the 70.0 expected for result
        // 204 below.
        product->m_passCount = 7;
        product->m_failCount = 3;
    }
    void TearDown() override {
        delete product;
        ClearProductStore();
    }

    // Builds a token by hand. The default secondId of -1 matches the product values used here that
    // have no second id.
    static CRegisterToken Reference(int16_t source, int16_t resultId, int16_t secondId = -1) {
        CRegisterToken t(TOKEN_RESULT);
        t.source = source;
        t.resultId = resultId;
        t.secondId = secondId;
        return t;
    }

    CProduct* product = nullptr;
};

// Covers three kinds of value: an integer (201, the fail count), a text (0, the name) and a double
// (204, the pass percentage). Each has its own result variable, so nothing carries over from the
// fetch before.
TEST_F(RegisterLinksTest, ProductValuesArriveWithTheirSignature) {
    RegisterResultValue v;
    ASSERT_EQ(FetchRegisterResult(product, nullptr, Reference(-1, 201), &v), 0);
    EXPECT_STREQ(v.signature, "I");
    EXPECT_EQ(v.integer, 3);

    RegisterResultValue name;
    ASSERT_EQ(FetchRegisterResult(product, nullptr, Reference(-1, 0), &name), 0);
    EXPECT_STREQ(name.signature, "LZOR/String;");
    EXPECT_STREQ(name.text, "Lid check");

    RegisterResultValue percent;
    ASSERT_EQ(FetchRegisterResult(product, nullptr, Reference(-1, 204), &percent), 0);
    EXPECT_STREQ(percent.signature, "D");
    EXPECT_DOUBLE_EQ(percent.real, 70.0);
}

// Each call fails at a different point: source 0, an unknown resultId, a known resultId with a
// wrong secondId, a missing image, a missing sensor and a null product. Only the missing sensor
// gives -3.
TEST_F(RegisterLinksTest, UnknownReferencesAreRefused) {
    RegisterResultValue v;
    EXPECT_EQ(FetchRegisterResult(product, nullptr, Reference(0, 201), &v), -4);
    EXPECT_EQ(FetchRegisterResult(product, nullptr, Reference(-1, 999), &v), -4);
    EXPECT_EQ(FetchRegisterResult(product, nullptr, Reference(-1, 201, 2), &v), -4);
    EXPECT_EQ(FetchRegisterResult(product, nullptr, Reference(-3, 1), &v), -4); // no image
    EXPECT_EQ(FetchRegisterResult(product, nullptr, Reference(42, 1), &v), -3); // no such sensor
    EXPECT_EQ(FetchRegisterResult(nullptr, nullptr, Reference(-1, 201), &v), -4);
}

// Runs the whole path from token through fetch to the Modbus image, for a number and a text at
// separate addresses.
TEST_F(RegisterLinksTest, ModbusListWritesTheFailCountAfterAnInspection) {
    CModbusRegisterList list(nullptr);
    auto count = CRegisterList::NewToken(TOKEN_RESULT);
    count->source = -1;
    count->resultId = 201;
    count->secondId = -1;
    count->registerType = REG_I32;
    count->address = 100;
    ASSERT_EQ(list.AddToken(std::move(count)), 0);
    auto name = CRegisterList::NewToken(TOKEN_RESULT);
    name->source = -1;
    name->resultId = 0;
    name->secondId = -1;
    name->registerType = REG_STRING;
    // Room for 4 characters including the terminator, so "Lid check" arrives as "Lid".
    name->count = 4;
    name->address = 200;
    ASSERT_EQ(list.AddToken(std::move(name)), 0);

    EXPECT_EQ(list.UpdateTokens(product, nullptr), 0);
    // Starts at a value the product never has, so a read that stored nothing could not pass for a
    // fail count.
    int32_t fails = -1;
    ASSERT_EQ(ModbusReadInt(100, &fails), 0);
    EXPECT_EQ(fails, 3);
    CZORString text;
    ASSERT_EQ(ModbusReadString(200, &text, -1), 0);
    EXPECT_STREQ(text, "Lid"); // cut to count - 1 characters

    // A second update must fetch the count afresh: the register changes from 3 to 4 without the
    // token being added again.
    product->m_failCount = 4;
    list.UpdateTokens(product, nullptr);
    ModbusReadInt(100, &fails);
    EXPECT_EQ(fails, 4);
}

} // namespace
