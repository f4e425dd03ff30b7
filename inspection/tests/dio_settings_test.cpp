/*
 * Sends digital I/O commands through a test session and checks the returned code as well as the
 * state they leave behind. Every test starts on a newly installed board, with kRightDigitalIo as
 * the session's rights. Run hands a body to DigitalIoCommand, and Replies is called after each
 * Run, so a reply count belongs to one command. The file test also loads the saved settings back,
 * on the same board and on one of another size.
 */
#include "foundation/params/param_file_stream.h"
#include "foundation/tests/users_test_session.h"
#include "inspection/dio/dio_settings.h"
#include "inspection/tests/dio_test_board.h"

#include <gtest/gtest.h>

namespace {

class DigitalIoSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no command runs on a
        // session that did not open.
        ASSERT_TRUE(flash.ok);
        ASSERT_TRUE(session.ok);
        TestBoard::Install();
        session.state.rights = kRightDigitalIo;
    }
    int Run(const Bytes& body) { return session.Run(DigitalIoCommand, 'D', body); }
    TestFlash flash;
    TestSession session;
};

TEST_F(DigitalIoSettings, ForceAllChannelsAndIgnoreOnePastTheEnd) {
    Bytes body = {'f'};
    AppendU32(body, 0xFFFFFFFF);
    body.push_back(1);
    body.push_back(1);
    EXPECT_EQ(Run(body), 0);
    session.Replies();
    // The channel number 0xFFFFFFFF reaches all 8 channels, which gives bits 0 to 7.
    EXPECT_EQ(TestBoard::written, 0xFFu);
    EXPECT_TRUE(session.state.settingsChanged);

    body = {'f'};
    AppendU32(body, 8); // the channel count
    body.push_back(1);
    body.push_back(0);
    EXPECT_EQ(Run(body), 0);
    session.Replies();
    // Channels run from 0 to 7, so number 8 is accepted with 0 but leaves the forced values alone.
    EXPECT_EQ(GetForcedOutputValues(), 0xFFu);
}

TEST_F(DigitalIoSettings, EdgeTimesAndRights) {
    Bytes body = {'D', 3, 0, 0, 0, 20};
    EXPECT_EQ(Run(body), 0);
    session.Replies();
    uint16_t rise = 1, fall = 1;
    GetLineEdgeTimes(3, &rise, &fall);
    EXPECT_EQ(rise, 0);
    EXPECT_EQ(fall, 20);
    body = {'D', 8, 0, 1, 0, 1}; // past the lines
    EXPECT_EQ(Run(body), 1);
    session.Replies();
    session.state.rights = 0;
    // The line is valid here, so the 2 comes from the missing right; a bad line gave 1.
    EXPECT_EQ(Run({'D', 3, 0, 5, 0, 5}), 2);
    session.Replies();
    EXPECT_EQ(Run({'q'}), 0); // reading needs no right
    std::vector<Bytes> replies = session.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(U32At(replies[0], 0), 8u);
    EXPECT_EQ(Run({'Z'}), 1);
    session.Replies();
}

TEST_F(DigitalIoSettings, PolarityWantsCrAfterTheNumber) {
    Bytes body = {'I'};
    AppendU32(body, 0x5);
    EXPECT_EQ(Run(body), 0); // the frame's end byte is the CR
    session.Replies();
    EXPECT_EQ(GetInputPolarity(), 0x5u);
    body.push_back('x');
    EXPECT_EQ(Run(body), 1);
    session.Replies();
}

TEST_F(DigitalIoSettings, HistoryOfTheLastSecondsOldestFirst) {
    SetOutputFunctions(OutPass, 0, 0, 0);
    // OutFail is set and OutPass cleared, so the newest record must show OutFail alone.
    SetOutputFunctions(OutFail, 0, OutPass, 0);
    Bytes body = {'H'};
    AppendU32(body, 0);
    EXPECT_EQ(Run(body), 0);
    std::vector<Bytes> replies = session.Replies();
    ASSERT_GE(replies.size(), 3u);
    uint32_t count = U32At(replies[0], 0);
    EXPECT_EQ(count, replies.size() - 1);
    EXPECT_LE(count, 100u);
    const Bytes& last = replies.back(); // u64 time, u32 in, u32 out, u64 flags, u64 functions
    ASSERT_EQ(last.size(), 32u);
    // The functions start at 8 + 4 + 4 + 8 = 24, high half first.
    uint64_t functions = uint64_t{U32At(last, 24)} << 32 | U32At(last, 28);
    EXPECT_EQ(functions & (OutPass | OutFail), uint64_t{OutFail});
}

TEST_F(DigitalIoSettings, FileRoundTripsAndForeignCountsAreRefused) {
    SetInputLineFunction(5, 9);
    SetLineEdgeTimes(5, 3, 4);
    SetOutputLineFunction(2, 10);
    SetOutputPolarity(0x3);
    Bytes name = {'P', 'S'};
    AppendU32(name, 2);
    AppendText(name, "\"Reject, gate\"");
    EXPECT_EQ(Run(name), 0);
    session.Replies();
    EXPECT_EQ(Run({'s'}), 0);
    session.Replies();

    // Reinstalling wipes the live settings, so the values checked below can only come from the
    // file.
    TestBoard::Install();
    EXPECT_EQ(GetInputLineFunction(5), -1);
    ASSERT_EQ(LoadDigitalIoSettings(), 0);
    EXPECT_EQ(GetInputLineFunction(5), 9);
    uint16_t rise = 0, fall = 0;
    GetLineEdgeTimes(5, &rise, &fall);
    EXPECT_EQ(rise, 3);
    EXPECT_EQ(fall, 4);
    EXPECT_EQ(GetOutputLineFunction(2), 10);
    EXPECT_EQ(GetOutputPolarity(), 0x3u);
    EXPECT_STREQ(GetIoLineName(2), "Reject, gate");

    // Written with 8 lines: not applied on a board of 12.
    TestBoard::Install(12, 8);
    EXPECT_NE(LoadDigitalIoSettings(), 0);
    EXPECT_EQ(GetInputLineFunction(5), -1);

    EXPECT_EQ(Run({'R'}), 0);
    session.Replies();
    EXPECT_EQ(GetOutputLineFunction(4), 3);
}

} // namespace
