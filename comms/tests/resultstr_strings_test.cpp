// Result strings: send conditions, stored forms, the latest result text, formatting over a
// real product and sensor, and the product sub-command 'd'.
#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/result_format.h"
#include "comms/resultstr/result_strings.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"
#include "inspection/sensor/sensor.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Inspect does nothing, so the output status stays at what a test writes into it.
class TestSensor : public CSensor {
public:
    TestSensor() : CSensor(nullptr) {}
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
};

// A product with one sensor whose output status the test sets; released by the store clear.
struct TestProduct {
    TestProduct() {
        EnsureKSInit();
        ClearProductStore();
        product = CreateProduct(nullptr);
        AddProduct(product);
        SetProductName(product, "Bolt");
        sensor = new TestSensor;
        sensor->CreateInitialOutputs();
        AddSensorToProduct(product, sensor);
        sensor->SetName("Gauge");
    }
    ~TestProduct() {
        // The result data is dropped while the product still exists; after the store clear the
        // pointer is no longer valid.
        ForgetProductResultData(product);
        ClearProductStore();
    }
    CProduct* product;
    TestSensor* sensor;
};

// Returns only the bytes written, not the whole block, so front() and back() are the record's own
// first and last tags.
Bytes Serialise(const CDataLinkString& s) {
    uint8_t block[4096];
    CZorRawOutStream out(block, sizeof block);
    s.Save(out);
    return Bytes(block, block + out.GetLength());
}

TEST(ResultStrings, SendConditions) {
    constexpr uint32_t kPass = 1u << 3, kFail = 1u << 4;
    // Condition 0 never sends and 1 sends regardless; 2 needs flag bit 3 and 3 needs flag bit 4.
    // From 4 to 35 the value picks output bit c - 4, so 35 tests bit 31, and 36 sends nothing. The
    // top values pick flag bit c - 228: 228 tests bit 0 and 255 tests bit 27.
    struct {
        uint8_t c;
        uint32_t flags, outputs;
        bool sent;
    } cases[] = {
        {0, kPass, ~0u, false},  {1, 0, 0, true},       {2, kPass, 0, true},      {2, kFail, 0, false},
        {3, kFail, 0, true},     {3, kPass, 0, false},  {4, 0, 1, true},          {4, kPass, 2, false},
        {35, 0, 1u << 31, true}, {36, ~0u, ~0u, false}, {255, 1u << 27, 0, true}, {228, 1, 0, true},
        {228, 2, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataLinkSendCondition(c.c, c.flags, c.outputs), c.sent) << int(c.c);
}

TEST(ResultStrings, RecordRoundTripsAndPartialRecordsKeepTheRest) {
    CDataLinkString s;
    s.id = 7;
    s.flag = -3;
    s.expression.format = "n=%i<-1.PassCount>\\r\\n";
    s.expression.zeroPad = 1;
    s.expression.errorMode = 'm';
    s.condition = 3;
    s.text = "line, \"quoted\"";
    s.xml = 1;
    const Bytes b = Serialise(s);
    // Fields between the two tags are optional, so the end tag is what tells Load that a record is
    // complete.
    EXPECT_EQ(b.front(), CDataLinkString::TAG_ID);
    EXPECT_EQ(b.back(), CDataLinkString::TAG_END);

    CDataLinkString copy;
    CZorRawInStream in(b.data(), int(b.size()));
    ASSERT_EQ(copy.Load(in), 0);
    EXPECT_EQ(copy.id, 7);
    EXPECT_EQ(copy.flag, -3);
    EXPECT_STREQ(copy.expression.format, s.expression.format);
    EXPECT_EQ(copy.expression.zeroPad, 1);
    EXPECT_EQ(copy.expression.errorMode, 'm');
    EXPECT_EQ(copy.condition, 3);
    EXPECT_STREQ(copy.text, s.text);
    EXPECT_EQ(copy.xml, 1);

    // Tags 1 and 4 only: the rest keeps its values.
    const Bytes partial = {1, 0, 9, 4, 2, 255};
    // 1,0,9 sets id 9, high byte first; 4,2 sets condition 2; 255 ends the record. Loaded over a
    // filled object, the text must survive; loaded into a new one, the same bytes show the
    // defaults.
    CZorRawInStream pin(partial.data(), int(partial.size()));
    ASSERT_EQ(copy.Load(pin), 0);
    EXPECT_EQ(copy.id, 9);
    EXPECT_EQ(copy.condition, 2);
    EXPECT_STREQ(copy.text, s.text);
    CDataLinkString fresh;
    CZorRawInStream fin(partial.data(), int(partial.size()));
    ASSERT_EQ(fresh.Load(fin), 0);
    EXPECT_EQ(fresh.expression.errorMode, '#');
    EXPECT_EQ(fresh.xml, 0);

    // The codes differ: unknown tag 7 gives -1, a stream that ends between fields gives -3, and an
    // expression that ends before its quoted text gives -1 again.
    const Bytes badTag = {1, 0, 9, 7, 255};
    CZorRawInStream bin(badTag.data(), int(badTag.size()));
    EXPECT_EQ(fresh.Load(bin), -1);
    const Bytes cut = {1, 0, 9};
    CZorRawInStream cin(cut.data(), int(cut.size()));
    EXPECT_EQ(fresh.Load(cin), -3);
    const Bytes brokenExpression = {3, '#', 0};
    CZorRawInStream ein(brokenExpression.data(), int(brokenExpression.size()));
    EXPECT_EQ(fresh.Load(ein), -1);
}

// Both the number 1 and the character '0' (48) turn zero padding on; the other rows, '1' included,
// load as 0.
TEST(ResultStrings, ZeroPadByteIsNormalised) {
    const struct { uint8_t stored, loaded; } cases[] = {{0, 0}, {1, 1}, {'0', 1}, {2, 0}, {'1', 0}};
    for (const auto& c : cases) {
        const Bytes b = {'#', c.stored, '"', 'x', '"'};
        CStrExpression e;
        CZorRawInStream in(b.data(), int(b.size()));
        ASSERT_TRUE(e.Load(in));
        EXPECT_EQ(e.zeroPad, c.loaded) << int(c.stored);
    }
}

TEST(ResultStrings, ListLoadKeepsStringsBeforeAFailingRecord) {
    CDataLinkManager m;
    CDataLinkString a;
    a.id = 1;
    CDataLinkString b;
    b.id = 2;
    // The list starts with a two-byte count, high byte first. It announces three records but the
    // third fails, so Load returns -1 with two strings in place.
    Bytes list = {1, 0, 3};
    for (const auto& s : {a, b}) {
        const Bytes r = Serialise(s);
        list.insert(list.end(), r.begin(), r.end());
    }
    list.push_back(99); // the third record starts with an unknown tag
    CZorRawInStream in(list.data(), int(list.size()));
    EXPECT_EQ(m.Load(in), -1);
    EXPECT_EQ(m.Count(), 2);

    uint8_t block[4096];
    CZorRawOutStream out(block, sizeof block);
    // Save writes the count of strings actually held, 2, so the copy loads without error.
    ASSERT_EQ(m.Save(out), 0);
    CDataLinkManager copy;
    CZorRawInStream back(block, out.GetLength());
    ASSERT_EQ(copy.Load(back), 0);
    ASSERT_EQ(copy.Count(), 2);
    EXPECT_EQ(copy.strings.back()->id, 2);
}

TEST(ResultStrings, InspectionJoinsTheStringsThatHoldAndSignalsTheText) {
    TestProduct t;
    t.product->m_failCount = 4;
    CDataLinkManager m;
    auto add = [&](uint16_t id, const char* format, uint8_t condition) {
        auto s = std::make_unique<CDataLinkString>();
        s->id = id;
        s->expression.format = format;
        s->condition = condition;
        m.strings.push_back(std::move(s));
    };
    add(1, "fails=%i<-1.FailCount>;", 1);
    add(2, "%s<3.ResultString>|", 2);
    add(3, "only-on-fail;", 3);
    add(4, "%s<-1.Name>\\r\\n", 1);
    t.sensor->m_id = 3;

    InitDataLinkResult();
    int32_t seen = 0;
    // Takes the current event count into seen without waiting, so the later waits return 0 only if
    // a new text has been stored since.
    KSWaitEventCounter(GetDataLinkEvent(), seen, 0);
    // Flag bit 3 satisfies condition 2 but not 3, so strings 1, 2 and 4 are joined in list order.
    SendDataLinkStrings(&m, t.product, nullptr, 1u << 3, 0);
    EXPECT_EQ(KSWaitEventCounter(GetDataLinkEvent(), seen, 0), 0);
    CZORString text;
    ASSERT_EQ(GetLastDataLinkString(text), 0);
    EXPECT_EQ(std::string(text), "fails=4;PASS|Bolt\r\n");

    t.sensor->GetOutput(0, 0)->m_status = -70;
    // Bit 4 swaps string 2 for string 3; the unconditional strings 1 and 4 stay around it.
    SendDataLinkStrings(&m, t.product, nullptr, 1u << 4, 0);
    EXPECT_EQ(KSWaitEventCounter(GetDataLinkEvent(), seen, 0), 0);
    GetLastDataLinkString(text);
    EXPECT_EQ(std::string(text), "fails=4;only-on-fail;Bolt\r\n");

    // Without a product nothing is stored.
    SendDataLinkStrings(&m, nullptr, nullptr, 1u << 3, 0);
    // The count has not moved since the last wait, so the wait with no timeout returns non-zero.
    EXPECT_NE(KSWaitEventCounter(GetDataLinkEvent(), seen, 0), 0);
}

TEST(ResultStrings, ProductSourceNamesSensorsAndReportsFailedTools) {
    TestProduct t;
    t.sensor->m_id = 3;
    t.sensor->GetOutput(0, 0)->m_status = -70;
    // Status -70 makes the fetch report a failed tool, which 'm' shows as a message and 'v' as the
    // number. 65539 is 65536 + 3: cut to 16 bits it would hit sensor 3, so the expected answer is
    // an error.
    const struct {
        const char* format;
        char mode;
        int xml;
        const char* expected;
    } cases[] = {
        {"%i<3.Result>", 'm', 0, "Tool Failed"},
        {"%i<3.Result>", 'v', 0, "-70"},
        {"%i<4.Result>", 'm', 0, "Invalid Parameter"},
        {"%i<65539.Result>", 'm', 0, "Invalid Parameter"},
        {"%i<-1.Missing>", 'm', 0, "Invalid Parameter"},
        {"%i<-2.Serial>", 'm', 0, "Invalid Parameter"},
        {"%i<3.Result>", 'v', 1,
         "<ZOR_DATALINK_STRING string_id = \"5\">\r\n<ZOR_SENSOR_PARAMETER datatype = \"integer\" "
         "sensor_name = "
         "\"Gauge\" param_name = \"Result\">-70</ZOR_SENSOR_PARAMETER>\r\n</ZOR_DATALINK_STRING>\r\n"},
    };
    for (const auto& c : cases) {
        CZORString out;
        FormatResultString(c.format, out, t.product, nullptr, 0, c.mode, 0, c.xml, 5);
        EXPECT_EQ(std::string(out), c.expected) << c.format;
    }
}

// ---- 'd' over a loopback session ----

int RunD(TMState* s) {
    StreamReadByte(s->request); // the 'd' after 'P'
    // The command expects the stream just behind its letter, at the product handle.
    return DataLinkManagerCommand(s);
}

class DataLinkCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ok);
        session.state.rights = 0xFFFFFFFF;
        handle = static_cast<int16_t>(GetProductHandle(t.product));
    }
    // Runs before the members are destroyed, so the session lets go of the product while it still
    // exists.
    void TearDown() override { ReleaseSessionProduct(&session.state); }

    // The body is 'd', handle, string id, letter, then the arguments, with both numbers high byte
    // first: handle 4321 goes out as 10 E1 hex and -2 as FF FE. Selector 0x7FFF is not sent; it
    // stands for the fixture's own product.
    int Run(uint16_t id, char letter, const Bytes& args = {}, std::vector<Bytes>* replies = nullptr,
            int16_t selector = 0x7FFF) {
        Bytes body = {'d'};
        const int16_t h = selector == 0x7FFF ? handle : selector;
        body.push_back(uint8_t(uint16_t(h) >> 8));
        body.push_back(uint8_t(h));
        body.push_back(uint8_t(id >> 8));
        body.push_back(uint8_t(id));
        body.push_back(uint8_t(letter));
        body.insert(body.end(), args.begin(), args.end());
        const int r = session.Run(RunD, 'P', body);
        std::vector<Bytes> got = session.Replies();
        if (replies)
            *replies = got;
        return r;
    }
    CDataLinkManager& Strings() { return *GetProductDataLinks(t.product); }

    TestProduct t;
    TestSession session;
    int16_t handle = 0;
};

TEST_F(DataLinkCommandTest, AddQueryEditDelete) {
    CDataLinkString one;
    one.id = 1;
    CDataLinkString two;
    two.id = 2;
    EXPECT_EQ(Run(0, 'C', Serialise(one)), 0);
    EXPECT_EQ(Run(0, 'C', Serialise(two)), 0);

    // The shared counter stands at 0 in a fresh process; ids 1 and 2 are taken.
    std::vector<Bytes> replies;
    // 'A' picks the id itself and answers with the byte 1 and that id, high byte first. Ids in use
    // are skipped, which makes it 3.
    EXPECT_EQ(Run(0, 'A', {}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 3u);
    EXPECT_EQ(replies[0][0], 1);
    const uint16_t added = uint16_t(replies[0][1] << 8 | replies[0][2]);
    EXPECT_EQ(added, 3);
    EXPECT_EQ(Strings().Count(), 3);

    // 's' with tags 4 and 3 only.
    Bytes fields = {4, 2, 3, 'm', 1, '"', 'h', 'i', '"', 255};
    // The id travels in the command head, so the record needs no tag 1. 4,2 sets the condition; 3
    // opens the expression with mode 'm', padding 1 and the quoted text; 255 ends the record.
    EXPECT_EQ(Run(added, 's', fields), 0);
    EXPECT_EQ(Strings().Find(added)->condition, 2);
    EXPECT_STREQ(Strings().Find(added)->expression.format, "hi");

    EXPECT_EQ(Run(added, 'q', {}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    CDataLinkString back;
    CZorRawInStream in(replies[0].data(), int(replies[0].size()));
    ASSERT_EQ(back.Load(in), 0);
    EXPECT_EQ(back.id, added);
    EXPECT_EQ(back.condition, 2);

    EXPECT_EQ(Run(0, 'Q', {}, &replies), 0);
    EXPECT_EQ(replies.size(), 3u);

    EXPECT_EQ(Run(2, 'R'), 0);
    // The string is already gone, so a second delete ends in status 6, as does a query for it.
    EXPECT_EQ(Run(2, 'R'), 6);
    EXPECT_EQ(Run(2, 'q'), 6);
    EXPECT_EQ(Run(0, 'c'), 0);
    EXPECT_EQ(Strings().Count(), 0);
}

TEST_F(DataLinkCommandTest, BadInputAndRights) {
    EXPECT_EQ(Run(0, 'C', {1, 0, 5, 77, 255}), 6); // unknown tag
    EXPECT_EQ(Run(0, 'C', {1, 0}), 1);             // record cut short
    EXPECT_EQ(Run(0, 'x'), 6);                     // unknown letter
    EXPECT_EQ(Run(0, 'Q', {}, nullptr, -1), 1);    // no product
    EXPECT_EQ(Run(0, 'Q', {}, nullptr, 4321), 1);  // unknown handle
    EXPECT_EQ(Run(0, 'Q', {}, nullptr, -2), 1);    // the session has no product
    EXPECT_EQ(Strings().Count(), 0);

    // A broken upload leaves the list as it was.
    CDataLinkString one;
    one.id = 1;
    EXPECT_EQ(Run(0, 'C', Serialise(one)), 0);
    // The bytes are count 2, a complete record with id 4, then unknown tag 9.
    // CDataLinkManager::Load keeps what it read before a failure; this command must keep the old
    // list instead.
    EXPECT_EQ(Run(0, 'S', {1, 0, 2, 1, 0, 4, 255, 9}), 6);
    EXPECT_EQ(Strings().Count(), 1);
    // A complete upload replaces the list and does not add to it: string 1 is gone and only 8
    // remains.
    EXPECT_EQ(Run(0, 'S', {1, 0, 1, 1, 0, 8, 255}), 0);
    ASSERT_EQ(Strings().Count(), 1);
    EXPECT_EQ(Strings().strings.front()->id, 8);

    // Without rights 'A' ends in 2, but both queries still return 0; 'q' relies on id 8 from the
    // upload above.
    session.state.rights = 0;
    EXPECT_EQ(Run(0, 'A'), 2);
    EXPECT_EQ(Run(0, 'Q'), 0);
    EXPECT_EQ(Run(8, 'q'), 0);
}

} // namespace
