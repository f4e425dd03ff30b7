// Result tables: resizing, formatting, stored forms and the product sub-command 'Z'.
#include "comms/resultstr/product_result_data.h"
#include "comms/resultstr/result_tables.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace {

// Stores the high byte first, the order in which the records and commands below hold their 16-bit
// numbers: 9010 is 0x2332 and becomes 0x23, 0x32.
Bytes U16(uint16_t v) {
    return {uint8_t(v >> 8), uint8_t(v)};
}

// Joins the parts in the order given, so a record can be spelled out field by field, mixing U16
// values with single bytes and quoted strings.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The expected texts show the layout: tabs stand between the cells of a row, a newline ends each
// row, and an empty cell still keeps its place.
TEST(ResultTables, ResizeKeepsCellsAndFormatsRowsAndColumns) {
    EnsureKSInit();
    ClearProductStore();
    CProduct* product = CreateProduct(nullptr);
    AddProduct(product);
    product->m_passCount = 5;

    CTrellNodeTable t;
    ASSERT_EQ(t.Resize(2, 2), 0);
    t.cells[0][0].format = "a";
    t.cells[1][1].format = "p=%i<-1.PassCount>";
    // Growing by a column, then by a row, then shrinking again must leave the two filled cells at
    // the row and column where they were set. A cell that is added starts with error mode '#'.
    ASSERT_EQ(t.Resize(2, 3), 0);
    ASSERT_EQ(t.Resize(3, 3), 0);
    EXPECT_EQ(t.cells[2].size(), 3u);
    EXPECT_EQ(t.cells[2][2].errorMode, '#');
    ASSERT_EQ(t.Resize(2, 3), 0);
    // This parameter does not resolve, so the cell's error mode decides what is written, here '#'.
    // Format still answers 0: a parameter without a value is not a failure of the table.
    t.cells[0][2].format = "%i<9.Nothing>";
    EXPECT_EQ(t.Format(product, nullptr), 0);
    EXPECT_EQ(std::string(t.text), "a\t\t#\n\tp=5\t\n");
    // No product: every parameter is an invalid tool, written as the cell's error mode says.
    t.cells[0][2].errorMode = 'm';
    // The mode belongs to the cell: [0][2] now writes "Invalid Tool", while [1][1] still has the
    // default mode and puts '#' after its fixed text "p=".
    t.Format(nullptr, nullptr);
    EXPECT_EQ(std::string(t.text), "a\t\tInvalid Tool\n\tp=#\t\n");

    // A refused resize must leave the table at its former size, hence the check of rows
    // afterwards.
    EXPECT_EQ(t.Resize(65535, 65535), -2);
    EXPECT_EQ(t.rows, 2);
    ClearProductStore();
}

TEST(ResultTables, ManagerRoundTripsAndRefusesHugeSizes) {
    CTrellNodeManager m;
    // The id and linkId differ so that a swap of the two would show after loading. The name
    // contains a comma and the quote character that also delimits stored strings.
    auto t = std::make_unique<CTrellNodeTable>();
    t->id = 4;
    t->linkId = 9;
    t->name = "Gauges, \"left\"";
    t->Resize(1, 2);
    t->cells[0][1].format = "%f8.2<-1.PassPercent>";
    t->cells[0][1].zeroPad = 1;
    m.tables.push_back(std::move(t));

    uint8_t block[4096];
    CZorRawOutStream out(block, sizeof block);
    ASSERT_EQ(m.Save(out), 0);
    CTrellNodeManager copy;
    // The reader gets just the bytes that were written, not the whole block, so loading cannot
    // lean on the unused rest.
    CZorRawInStream in(block, out.GetLength());
    ASSERT_EQ(copy.Load(in), 0);
    ASSERT_EQ(copy.tables.size(), 1u);
    const CTrellNodeTable& c = *copy.tables.front();
    EXPECT_EQ(c.id, 4);
    EXPECT_EQ(c.linkId, 9);
    EXPECT_STREQ(c.name, "Gauges, \"left\"");
    EXPECT_EQ(c.columns, 2);
    EXPECT_STREQ(c.cells[0][1].format, "%f8.2<-1.PassPercent>");
    EXPECT_EQ(c.cells[0][1].zeroPad, 1);

    // A stored size of 60000 x 60000 cells is refused, not allocated.
    const Bytes huge = Cat({U16(9010),
                            U16(1),
                            U16(9011),
                            U16(1),
                            U16(9014),
                            {'"', '"'},
                            U16(9015),
                            U16(0),
                            U16(9012),
                            U16(60000),
                            U16(60000)});
    CZorRawInStream hin(huge.data(), int(huge.size()));
    // The refused load goes into a manager that already holds table 4, so the checks after it also
    // show that a failed load does not clear or replace anything.
    EXPECT_EQ(copy.Load(hin), -2);
    ASSERT_EQ(copy.tables.size(), 1u);
    EXPECT_EQ(copy.tables.front()->id, 4);
    // A cell cut short answers -3.
    const Bytes cut = Cat({U16(9010),
                           U16(1),
                           U16(9011),
                           U16(1),
                           U16(9014),
                           {'"', '"'},
                           U16(9015),
                           U16(0),
                           U16(9012),
                           U16(1),
                           U16(1),
                           U16(9013),
                           U16(0),
                           U16(0),
                           {'#', 0}});
    CZorRawInStream cin(cut.data(), int(cut.size()));
    // The only cell stops after its mode byte and the byte behind it; the quoted format is absent.
    EXPECT_EQ(copy.Load(cin), -3);
}

// A record cut anywhere, or one that claims tables it does not hold, is refused whole: nothing of it
// is taken and the tables loaded before stay.
TEST(ResultTables, RecordThatEndsEarlyIsRefusedWholeAndTheTablesKept) {
    CTrellNodeManager saved;
    // Two tables are stored so that many of the cuts fall after a complete first table. Taking
    // over that first table alone would change the count checked after each load.
    for (int16_t id : {3, 5}) {
        auto t = std::make_unique<CTrellNodeTable>();
        t->id = id;
        t->name = "T";
        t->Resize(1, 2);
        t->cells[0][0].format = "%i<-1.PassCount>";
        saved.tables.push_back(std::move(t));
    }
    uint8_t block[4096];
    CZorRawOutStream out(block, sizeof block);
    ASSERT_EQ(saved.Save(out), 0);
    CTrellNodeManager m;
    CZorRawInStream whole(block, out.GetLength());
    ASSERT_EQ(m.Load(whole), 0);
    ASSERT_EQ(m.tables.size(), 2u);
    // Tries every proper prefix, from no bytes to one byte short of the whole. The full length is
    // left out because that load succeeds, as shown just before.
    for (int length = 0; length < out.GetLength(); ++length) {
        CZorRawInStream in(block, length);
        EXPECT_NE(m.Load(in), 0) << length;
        ASSERT_EQ(m.tables.size(), 2u) << length;
    }
    // A manager tag and a count of 65535 with nothing behind them.
    const Bytes empty = Cat({U16(0), U16(0xFFFF)});
    CZorRawInStream ein(empty.data(), int(empty.size()));
    EXPECT_NE(m.Load(ein), 0);
    EXPECT_EQ(m.tables.size(), 2u);
    EXPECT_STREQ(m.Find(5)->cells[0][0].format, "%i<-1.PassCount>");
}

// Tables that each fit but together pass the manager's total are refused, the tables kept as they
// were; a size with no cells behind it claims nothing and fails when the data runs out.
TEST(ResultTables, ManagerTotalIsBoundedAndSizesWithoutDataClaimNothing) {
    // Builds a stored table up to its size, without cells: 18 bytes, whatever number of cells the
    // size claims.
    auto header = [](uint16_t id, uint16_t rows, uint16_t columns) {
        return Cat({U16(9011), U16(id), U16(9014), {'"', '"'}, U16(9015), U16(0), U16(9012), U16(rows),
                    U16(columns)});
    };
    auto cell = Cat({U16(9013), U16(0), U16(0), {'#', 0, '"', 'x', '"'}});
    CTrellNodeManager m;
    // A record with one complete cell loads, which shows that the hand-built layout is right. Its
    // table 7 is also what the later refusals must leave in place.
    Bytes one = Cat({U16(9010), U16(1), header(7, 1, 1), cell});
    CZorRawInStream oin(one.data(), int(one.size()));
    ASSERT_EQ(m.Load(oin), 0);
    ASSERT_EQ(m.tables.size(), 1u);

    // Two tables of 40,000 cells each, every cell present.
    Bytes two = Cat({U16(9010), U16(2)});
    for (uint16_t id : {1, 2}) {
        const Bytes h = header(id, 200, 200);
        two.insert(two.end(), h.begin(), h.end());
        for (int i = 0; i < 200 * 200; ++i)
            two.insert(two.end(), cell.begin(), cell.end());
    }
    CZorRawInStream tin(two.data(), int(two.size()));
    // The data is complete, so only the sum of 80,000 cells can be the reason for the refusal. The
    // answer is -2, as for a single table that is too large.
    EXPECT_EQ(m.Load(tin), -2);
    ASSERT_EQ(m.tables.size(), 1u);
    EXPECT_EQ(m.tables.front()->id, 7);

    // Sizes alone: 255 x 255 cells claimed four times over a few dozen bytes.
    Bytes claims = Cat({U16(9010), U16(4)});
    for (uint16_t id : {1, 2, 3, 4}) {
        const Bytes h = header(id, 255, 255);
        claims.insert(claims.end(), h.begin(), h.end());
    }
    CZorRawInStream cin(claims.data(), int(claims.size()));
    // The record claims 260,100 cells in 76 bytes. The answer is -3 and not -2: the missing data
    // ends the load, not the size claimed.
    EXPECT_EQ(m.Load(cin), -3);
    ASSERT_EQ(m.tables.size(), 1u);
    EXPECT_EQ(m.tables.front()->id, 7);
    // Table 7 goes first so that the total below comes from the large table alone.
    m.tables.clear();

    // The same bound holds for a resize over the command path's check.
    auto big = std::make_unique<CTrellNodeTable>();
    // 62,500 cells pass the limit for one table, yet adding another 100 x 100 would exceed the
    // manager's total. Resize cannot see that total, so it has to be compared separately.
    ASSERT_EQ(big->Resize(250, 250), 0);
    m.tables.push_back(std::move(big));
    EXPECT_GT(m.TotalCost() + CTrellNodeTable::Cost(100, 100), CTrellNodeManager::kMaxTotalCells);
}

// Takes the sub-command letter off the request, because TrellNodeManagerCommand expects to start
// at the product handle that Head puts next.
int RunZ(TMState* s) {
    StreamReadByte(s->request); // the 'Z' after 'P'
    return TrellNodeManagerCommand(s);
}

// Gives each test one stored product and a session with all rights. Tests send a command through
// Run and then look at its answer, its replies and the product's tables.
class TableCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureKSInit();
        ClearProductStore();
        product = CreateProduct(nullptr);
        AddProduct(product);
        ASSERT_TRUE(session.ok);
        session.state.rights = 0xFFFFFFFF;
    }
    void TearDown() override {
        // This call takes the product pointer, so it comes before the store is emptied.
        ForgetProductResultData(product);
        ClearProductStore();
    }
    Bytes Head(uint16_t id, char letter) {
        return Cat({{'Z'}, U16(GetProductHandle(product)), U16(id), {uint8_t(letter)}});
    }
    // Replies are collected after each command even if the caller does not want them; otherwise
    // they would turn up among those of the next command.
    int Run(uint16_t id, char letter, const Bytes& args = {}, std::vector<Bytes>* replies = nullptr) {
        const int r = session.Run(RunZ, 'P', Cat({Head(id, letter), args}));
        std::vector<Bytes> got = session.Replies();
        if (replies)
            *replies = got;
        return r;
    }
    CTrellNodeManager& Tables() { return *GetProductResultTables(product); }

    CProduct* product = nullptr;
    TestSession session;
};

// Follows one table through its life. The answers seen are 0 for done, 6 for a table, cell or link
// id that cannot be used, and 2 for missing rights.
TEST_F(TableCommandTest, AddRenameResizeEditQueryDelete) {
    std::vector<Bytes> replies;
    ASSERT_EQ(Run(7, 'A', {}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Cat({U16(9011), U16(7)}));
    // The same id again gives a free one.
    ASSERT_EQ(Run(7, 'A', {}, &replies), 0);
    // The reply is the tag in bytes 0 and 1, then the id actually given in bytes 2 and 3, high
    // byte first. A client has to read it, since the id may differ from the one requested.
    const uint16_t other = uint16_t(replies[0][2] << 8 | replies[0][3]);
    EXPECT_NE(other, 7);
    EXPECT_EQ(Tables().tables.size(), 2u);
    EXPECT_EQ(Tables().Find(int16_t(other))->linkId, int16_t(other));

    EXPECT_EQ(Run(7, 'N', {'"', 'T', '1', '"'}), 0);
    EXPECT_STREQ(Tables().Find(7)->name, "T1");
    EXPECT_EQ(Run(7, 'S', Cat({U16(2), U16(3)})), 0);
    EXPECT_EQ(Run(7, 's', Cat({U16(1), U16(2), {'m', 0, '"', 'x', '"'}})), 0);
    EXPECT_STREQ(Tables().Find(7)->cells[1][2].format, "x");
    // With 2 rows and 3 columns the last cell is [1][2]. Row 2 and column 3 are the first ones
    // outside, tested one at a time.
    EXPECT_EQ(Run(7, 's', Cat({U16(2), U16(0), {'m', 0, '"', 'x', '"'}})), 6);
    EXPECT_EQ(Run(7, 's', Cat({U16(0), U16(3), {'m', 0, '"', 'x', '"'}})), 6);

    EXPECT_EQ(Run(7, 'I', U16(7)), 0);
    EXPECT_EQ(Tables().Find(7)->linkId, 7);
    // A table may link to its own id or to an unused number such as 30, but not to one that
    // another table holds.
    EXPECT_EQ(Run(7, 'I', U16(other)), 6);
    EXPECT_EQ(Run(7, 'I', U16(30)), 0);
    EXPECT_EQ(Tables().Find(7)->linkId, 30);

    ASSERT_EQ(Run(7, 'q', {}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    CTrellNodeTable back;
    // The reply to 'q' is one table in its stored form without the manager's tag and count, so the
    // table's own Load reads it.
    CZorRawInStream in(replies[0].data(), int(replies[0].size()));
    ASSERT_EQ(back.Load(in), 0);
    EXPECT_EQ(back.rows, 2);
    EXPECT_EQ(back.columns, 3);
    EXPECT_EQ(back.linkId, 30);

    EXPECT_EQ(Run(7, 'T'), 0);
    EXPECT_EQ(Run(7, 'R'), 0);
    EXPECT_EQ(Run(7, 'R'), 6);
    EXPECT_EQ(Run(7, 'k'), 6);
    session.state.rights = 0;
    // Without rights, removing is refused while querying still works. The order matters: had the
    // removal gone through, the query would find no table.
    EXPECT_EQ(Run(other, 'R'), 2);
    EXPECT_EQ(Run(other, 'q'), 0);
}

TEST_F(TableCommandTest, DownloadInChunksAndUpload) {
    std::vector<Bytes> replies;
    ASSERT_EQ(Run(0, 'Q', {}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Cat({U16(9010), U16(0)}));

    // A table large enough to need several reply messages.
    ASSERT_EQ(Run(1, 'A'), 0);
    // 120 cells with formats of 21 characters make 2,520 bytes for the formats alone. That also
    // guarantees the upload below a full first chunk of 1000 bytes and several more messages.
    ASSERT_EQ(Run(1, 'S', Cat({U16(12), U16(10)})), 0);
    for (auto& row : Tables().Find(1)->cells)
        for (auto& cell : row)
            cell.format = "%f8.2<-1.PassPercent>";
    ASSERT_EQ(Run(0, 'Q', {}, &replies), 0);
    ASSERT_GE(replies.size(), 2u);
    Bytes whole;
    for (const Bytes& r : replies)
        whole.insert(whole.end(), r.begin(), r.end());

    // Upload it back in chunks of 1000 bytes after removing it: control 0 per chunk, then 1.
    ASSERT_EQ(Run(1, 'R'), 0);
    constexpr size_t kChunk = 1000;
    Bytes first = Cat({{0}, Bytes(whole.begin(), whole.begin() + long(kChunk))});
    // The camera answers each chunk with a status byte 0, then reads the next message.
    std::thread client([&] {
        // The first chunk travels with the command, so this starts at the second. With 2,600 bytes
        // it would send 1000 to 1999, then 2000 to 2599, and at 3000 the closing control 1.
        for (size_t at = kChunk;; at += kChunk) {
            uint8_t type = 0;
            Bytes content;
            ASSERT_TRUE(session.Next(&type, &content));
            EXPECT_EQ(content, Bytes{0});
            Bytes frame = {0xA8, 0, 0};
            if (at < whole.size()) {
                frame.push_back(0);
                frame.insert(frame.end(), whole.begin() + long(at),
                             whole.begin() + long(std::min(whole.size(), at + kChunk)));
            } else {
                frame.push_back(1);
            }
            frame.push_back(0x0D);
            // The length is filled in last, once the content is known. It counts everything after
            // the three leading bytes, including the final 0x0D: a full chunk gives 1 + 1000 + 1 =
            // 1002.
            frame[1] = uint8_t((frame.size() - 3) >> 8);
            frame[2] = uint8_t(frame.size() - 3);
            send(session.peer, frame.data(), frame.size(), 0);
            if (at >= whole.size())
                break;
        }
    });
    const int r = session.Run(RunZ, 'P', Cat({Head(0, 'W'), first}));
    // The client must be done before the replies are collected, because both read from the same
    // session.
    client.join();
    session.Replies();
    EXPECT_EQ(r, 0);
    ASSERT_EQ(Tables().tables.size(), 1u);
    EXPECT_EQ(Tables().Find(1)->rows, 12);
    // The last cell is right only if the chunks were joined in order, without losing or repeating
    // bytes at the borders.
    EXPECT_STREQ(Tables().Find(1)->cells[11][9].format, "%f8.2<-1.PassPercent>");

    // An upload cut short after its first table (the count claims one more) is refused and leaves
    // the tables as they were.
    ASSERT_EQ(Run(1, 'R'), 0);
    ASSERT_EQ(Run(2, 'A'), 0);
    ASSERT_EQ(Run(0, 'Q', {}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    Bytes claimsMore = replies[0];
    // Bytes 2 and 3 hold the table count, so this raises it from 1 to 2 while the data still holds
    // one table.
    claimsMore[3] = uint8_t(claimsMore[3] + 1);
    std::thread finisher([&] {
        uint8_t type = 0;
        Bytes content;
        ASSERT_TRUE(session.Next(&type, &content));
        // Sends control 1 straight after the first status byte. The length 2 covers the control
        // byte and the closing 0x0D.
        const Bytes frame = {0xA8, 0, 2, 1, 0x0D};
        send(session.peer, frame.data(), frame.size(), 0);
    });
    const int cutAnswer = session.Run(RunZ, 'P', Cat({Head(0, 'W'), {0}, claimsMore}));
    finisher.join();
    session.Replies();
    EXPECT_NE(cutAnswer, 0);
    ASSERT_EQ(Tables().tables.size(), 1u);
    EXPECT_NE(Tables().Find(2), nullptr);

    // Control 2 right away abandons; a bad control byte answers 1; tables stay.
    EXPECT_EQ(Run(0, 'W', {2}), 0);
    EXPECT_EQ(Run(0, 'W', {7}), 1);
    EXPECT_EQ(Tables().tables.size(), 1u);
}

} // namespace
