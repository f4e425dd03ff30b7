// The 'P' command group over a loopback session, as the dispatcher calls it.
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"
#include "inspection/tests/product_session_test_util.h"

#include <gtest/gtest.h>

namespace {

class ProductCommandTest : public ProductSessionTest<ProductCommand, 'P'> {
protected:
    // 'P' 'A' with a name; the new handle.
    int16_t AddProduct(const std::string& name) {
        Bytes body = {'A'};
        AppendText(body, name);
        std::vector<Bytes> replies;
        EXPECT_EQ(0, Run(body, &replies));
        EXPECT_EQ(1u, replies.size());
        return replies.empty() ? -1 : S16At(replies[0], 0);
    }
};

TEST_F(ProductCommandTest, CreateListSelectDelete) {
    const int16_t h = AddProduct("Bolt");
    EXPECT_EQ(1, h);
    EXPECT_EQ(1, session.state.settingsChanged);
    EXPECT_EQ(2, AddProduct(""));

    std::vector<Bytes> replies;
    ASSERT_EQ(0, Run({'Q'}, &replies));
    ASSERT_EQ(3u, replies.size());
    EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), replies[0]);
    EXPECT_EQ(1, S16At(replies[1], 0));
    EXPECT_EQ(std::string("Bolt"), std::string(replies[1].begin() + 2, replies[1].end()));
    EXPECT_EQ(std::string("Product2"), std::string(replies[2].begin() + 2, replies[2].end()));

    // Select the session product by name, then make it the inspection product.
    Bytes byName = {'S', 'N'};
    AppendText(byName, "Bolt");
    EXPECT_EQ(0, Run(byName));
    Bytes inspect = {'I'};
    AppendU16(inspect, 0xFFFE); // -2: the session's product
    EXPECT_EQ(0, Run(inspect));
    ASSERT_EQ(0, Run({'Q'}, &replies));
    EXPECT_EQ((Bytes{0, 1, 0, 1, 0xFF, 0xFF}), replies[0]);

    Bytes unknown = {'S', 'I'};
    AppendU16(unknown, 77);
    EXPECT_EQ(1, Run(unknown));
    Bytes trailing = {'D'};
    AppendU16(trailing, 2);
    trailing.push_back('x');
    EXPECT_EQ(1, Run(trailing));

    Bytes del = {'D'};
    AppendU16(del, 2);
    EXPECT_EQ(0, Run(del));
    EXPECT_EQ(1, CountLiveProducts());
    EXPECT_EQ(1, Run(del)); // gone
}

TEST_F(ProductCommandTest, ExposureRangeAndDefaultRecord) {
    AddProduct("Cap");
    Bytes select = {'S'};
    AppendU16(select, 1);
    ASSERT_EQ(0, Run(select));

    Bytes tooLong = {'P', 0xFF, 0xFE, 'E'};
    AppendU32(tooLong, 2000000);
    EXPECT_EQ(6, Run(tooLong));
    CProduct* p = FindProductByHandle(1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(8300u, p->m_imaging.ExposureTime);

    Bytes ok = {'P', 0x00, 0x01, 'E'};
    AppendU32(ok, 5000);
    ok.push_back(' ');
    ok.push_back('G');
    AppendU16(ok, 999); // below the gain range: stops with 6 after the exposure
    EXPECT_EQ(6, Run(ok));
    EXPECT_EQ(5000u, p->m_imaging.ExposureTime);
    EXPECT_EQ(2000, p->m_imaging.Gain);

    Bytes level = {'P', 0x00, 0x01, 'L'};
    AppendU16(level, 2001);
    EXPECT_EQ(1, Run(level));

    // -1 addresses the default record; product-only letters read and ignore their values.
    Bytes defaults = {'P', 0xFF, 0xFF, 'o'};
    AppendU32(defaults, 2);
    AppendU32(defaults, 3);
    AppendU32(defaults, 4);
    defaults.push_back('E');
    AppendU32(defaults, 4444);
    EXPECT_EQ(0, Run(defaults));
    EXPECT_EQ(4444u, GetDefaultImagingParams().ExposureTime);

    Bytes missing = {'P', 0x00, 0x07, 'E'};
    AppendU32(missing, 1);
    EXPECT_EQ(1, Run(missing));
    Bytes cut = {'P', 0x00, 0x01, 'E', 0x00};
    EXPECT_EQ(1, Run(cut));
    EXPECT_EQ(5000u, p->m_imaging.ExposureTime);
    Bytes marking = {'P', 0x00, 0x01, 'f', 'm'};
    AppendU32(marking, 3);
    EXPECT_EQ(0, Run(marking));
    EXPECT_EQ(3, p->m_imaging.statistics.markingMode);
    Bytes cutMarking = {'P', 0x00, 0x01, 'f', 'm', 0x00, 0x00};
    EXPECT_EQ(1, Run(cutMarking));
    EXPECT_EQ(3, p->m_imaging.statistics.markingMode);

    session.state.rights = 0;
    EXPECT_EQ(2, Run(ok));

    std::vector<Bytes> replies;
    session.state.rights = 0xFFFFFFFF;
    Bytes query = {'Q', 0x00, 0x01};
    ASSERT_EQ(0, Run(query, &replies));
    // Name, flags and sections, transform, three imaging replies, counts, description.
    ASSERT_EQ(8u, replies.size());
    EXPECT_EQ(2, replies[1][0]); // the session and this test hold one each; the query not counted
    EXPECT_EQ(5000u, U32At(replies[3], 7 * 4));
    ReleaseProductRef(p);
}

TEST_F(ProductCommandTest, UnknownLettersAndCounts) {
    EXPECT_EQ(1, Run({'Z'}));
    EXPECT_EQ(1, Run({'x'}));
    AddProduct("A");
    std::vector<Bytes> replies;
    Bytes counts = {'q', 0x00, 0x01};
    ASSERT_EQ(0, Run(counts, &replies));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(9u, replies[0].size());
    EXPECT_EQ(0xFE, replies[0][8]);
    // Re-run needs a session product and the held image of a background terminal.
    EXPECT_EQ(6, Run({'L'}));
}

// A later module's sub-command: answers the byte that follows its letter.
int EchoNextByte(TMState* s) {
    return s->request->Available() > 0 ? StreamReadByte(s->request) : -1;
}

int AnswerSeven(TMState*) {
    return 7;
}

TEST_F(ProductCommandTest, RegisteredSubCommands) {
    EXPECT_EQ(1, Run({'k', 42}));
    ASSERT_TRUE(RegisterProductSubCommand('k', EchoNextByte));
    EXPECT_EQ(42, Run({'k', 42}));
    EXPECT_EQ('\r', Run({'k'})); // the frame's end
    // Taken letters, the group's own letters and bad arguments are refused and change nothing.
    EXPECT_FALSE(RegisterProductSubCommand('k', AnswerSeven));
    EXPECT_EQ(5, Run({'k', 5}));
    for (char own : {'A', 'D', 'Q', 'q'})
        EXPECT_FALSE(RegisterProductSubCommand(own, AnswerSeven)) << own;
    EXPECT_FALSE(RegisterProductSubCommand('m', nullptr));
    EXPECT_FALSE(RegisterProductSubCommand(static_cast<char>(0xC8), AnswerSeven));
    EXPECT_FALSE(RegisterProductSubCommand('\0', AnswerSeven));
    EXPECT_EQ(1, Run({'m'}));
    EXPECT_EQ(1, Run({0xC8}));
}

} // namespace
