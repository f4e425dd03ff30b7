// The Data Link driver over a loopback session: result strings out, framed commands in.
#include "comms/resultstr/data_link_driver.h"
#include "comms/resultstr/result_strings.h"
#include "comms/terminal/system_terminal.h"
#include "comms/terminal/terminal_driver.h"
#include "foundation/tests/users_test_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

std::atomic<bool> g_enabled{false};

// Far above the time of any answer the driver sends; a read that expects bytes returns as they come.
constexpr int kAnswerMs = 10000;

// Bytes the peer receives within ms, and those that follow them closely.
std::string ReadFor(int fd, int ms) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return got;
        char buffer[512];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, size_t(n));
        ms = 150;
    }
}

class DataLinkDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ok);
        // Requests that are not data-link commands go to the system terminal's groups.
        RegisterBuiltInTerminalCommandGroups();
        g_enabled = false;
        SetDataLinkInspectionQuery([] { return g_enabled.load(); });
        InitDataLinkResult();
        session.state.networkSession = 1;
        session.state.runState = TM_RUNNING;
        session.state.resultOutput = 1; // cleared by the driver at start
        driver = std::thread([this] {
            DataLinkDriver(&session.state);
            finished = true;
        });
        // Let the session take the event count before anything is stored.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The session's state belongs to the driver's thread while it runs: the test ends it the way a
    // client does, by hanging up.
    void TearDown() override {
        if (driver.joinable()) {
            if (session.peer >= 0)
                shutdown(session.peer, SHUT_RDWR);
            driver.join();
        }
        SetDataLinkInspectionQuery(nullptr);
    }

    TestSession session;
    std::thread driver;
    std::atomic<bool> finished{false};
};

TEST_F(DataLinkDriverTest, SendsNewStringsOnlyWhenEnabledOrSwitchedOn) {
    // Switched off by the driver at start: a held string is not sent.
    StoreLastDataLinkString("held\r\n");
    EXPECT_EQ(ReadFor(session.peer, 300), "");

    g_enabled = true;
    StoreLastDataLinkString("");
    EXPECT_EQ(ReadFor(session.peer, 300), "");
    StoreLastDataLinkString("fails=1\r\n");
    EXPECT_EQ(ReadFor(session.peer, kAnswerMs), "fails=1\r\n");

    g_enabled = false;
    // 'T' 'P' 'M' switches the session's output on; the status comes back first.
    const uint8_t on[] = {0xA8, 0, 4, 'T', 'P', 'M', 0x0D};
    ASSERT_EQ(send(session.peer, on, sizeof on, 0), ssize_t(sizeof on));
    EXPECT_EQ(ReadFor(session.peer, kAnswerMs), std::string("\n\xA9\x00\x02\x00\x0D", 6));
    StoreLastDataLinkString("fails=2\r\n");
    EXPECT_EQ(ReadFor(session.peer, kAnswerMs), "fails=2\r\n");
}

TEST_F(DataLinkDriverTest, AnswersFramedCommandsAfterALineFeed) {
    // A letter without a command group: status 6 after the line feed.
    const uint8_t frame[] = {0xA8, 0, 2, '~', 0x0D};
    ASSERT_EQ(send(session.peer, frame, sizeof frame, 0), ssize_t(sizeof frame));
    const std::string got = ReadFor(session.peer, kAnswerMs);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], '\n');
    EXPECT_EQ(uint8_t(got[1]), 0xA9);
    EXPECT_NE(got.find('\x06'), std::string::npos);
}

TEST_F(DataLinkDriverTest, QueuedRequestsAreEachAnsweredInOrder) {
    // Plain lines and framed commands sent in one go: each one its line feed, each frame its answer.
    const std::string line = "plain\r";
    const std::string frame("\xA8\x00\x02~\x0D", 5);
    std::string burst;
    for (int i = 0; i < 4; ++i)
        burst += line + frame;
    ASSERT_EQ(send(session.peer, burst.data(), burst.size(), 0), ssize_t(burst.size()));
    std::string got;
    for (int i = 0; i < 8 && got.size() < 4 * 7; ++i)
        got += ReadFor(session.peer, kAnswerMs);
    const std::string answer = std::string("\n\n\xA9\x00\x02\x06\x0D", 7);
    EXPECT_EQ(got, answer + answer + answer + answer);
}

TEST_F(DataLinkDriverTest, EndsWhenThePeerHangsUp) {
    close(session.peer);
    session.peer = -1;
    for (int i = 0; i < 1500 && !finished; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(finished);
    driver.join();
    EXPECT_EQ(session.state.runState, TM_END);
}

} // namespace
