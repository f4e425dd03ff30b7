// The "Terminal" and "DataLink" services end to end inside this process:
// started through the registry on free loopback ports and driven by plain
// client sockets.
#include "comms/terminal/tcp_terminal.h"
#include "comms/terminal/terminal_records.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"
#include "program/compose_program.h"
#include "services/inetd/inet_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Picks a free port and keeps it reserved through the returned socket (bound
// with reuse allowed, never listening), so that no other process takes it
// before the service listens there.
int FreePort(int* reservation) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the system picks a free one. getsockname then tells
    // which one it was.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *reservation = s;
    return ntohs(a.sin_port);
}

// Tries up to 100 times with 20 ms between tries, about two seconds in all, so a service that is
// not listening yet does not fail the test. Returns -1 when it gives up, and otherwise a socket
// the caller must close.
int Connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 100; ++i) {
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            return s;
        // A socket whose connect failed is not reliably usable for another try, so each try gets a
        // new one.
        close(s);
        s = socket(AF_INET, SOCK_STREAM, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(s);
    return -1;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE that
// would end the test process. The ASSERT leaves just this helper, not the test that called it.
void Send(int s, const std::string& bytes) {
    ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Everything until the answer ends with the session's '?' or '!' after a line
// end, or until ms pass without more bytes; "<closed>" appended when the
// server closed the connection.
std::string Answer(int s, int ms = 3000) {
    std::string got;
    for (;;) {
        // The wait starts again with each chunk, so ms limits the silence between chunks and not
        // the whole answer.
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return got;
        char buffer[4096];
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error such as a reset. Both count as
        // closed, and the bytes that came before are kept in front of the marker.
        if (n <= 0)
            return got + "<closed>";
        got.append(buffer, static_cast<size_t>(n));
        // The end is looked for in the last two bytes received so far, which finds it even when
        // the answer arrives in several pieces. "\r\n?" and a binary frame followed by its mark,
        // "\r?", both match.
        size_t len = got.size();
        if (len >= 2 && (got[len - 2] == '\n' || got[len - 2] == '\r') &&
            (got[len - 1] == '?' || got[len - 1] == '!'))
            return got;
    }
}

// Frames a request as the byte A8, a two-byte length with the high byte first, the payload and a
// closing CR. The length counts that CR: "G" becomes A8 00 02 47 0D.
std::string Binary(const std::string& payload) {
    size_t len = payload.size() + 1;
    return std::string{'\xA8', static_cast<char>(len >> 8), static_cast<char>(len)} + payload + "\r";
}

// Looks every 10 ms for up to about five seconds. The server ends a session on its own time after
// the client closes, so a single look at the count could come too early.
bool WaitActive(int n) {
    for (int i = 0; i < 500; ++i) {
        if (GetActiveTcpTerminalSessions() == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The services are started once for the whole suite and all tests share them, together with the
// flash directory and the count of active sessions. A test that leaves a session open or a setting
// changed would therefore disturb the ones after it.
class TerminalService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KSInit();
        // The process id in the directory name keeps test runs going on at the same time out of
        // each other's flash file.
        home = std::filesystem::temp_directory_path() / ("terminal-service-" + std::to_string(getpid()));
        std::filesystem::create_directories(home);
        SetFlashFileName((home / "flash.bin").c_str());
        InitFlashStore();
        // The first reservation is still held while the second port is picked, so the two ports
        // differ.
        terminalPort = FreePort(&reservations[0]);
        dataLinkPort = FreePort(&reservations[1]);
        ComposeProgram();
        // The ports are set before InitTerminals so that the services come up on the reserved
        // ones.
        SetTerminalServicePorts(terminalPort, dataLinkPort);
        InitTerminals();
    }
    static void TearDownTestSuite() {
        for (int r : reservations)
            close(r);
        std::filesystem::remove_all(home);
    }

    // The test's sockets are closed by now, but the sessions may take a moment to end. Waiting for
    // zero keeps them out of the next test's count.
    void TearDown() override { EXPECT_TRUE(WaitActive(0)); }

    // Reads the greeting as well, so that the next Answer belongs to the first request the test
    // sends.
    int Open() {
        int s = Connect(terminalPort);
        EXPECT_GE(s, 0);
        EXPECT_EQ(Answer(s), "System Terminal Driver\r\n?");
        return s;
    }

    static inline std::filesystem::path home;
    static inline int terminalPort;
    static inline int dataLinkPort;
    static inline int reservations[2] = {-1, -1};
};

TEST_F(TerminalService, TextLinesAndUnknownLetters) {
    int s = Open();
    Send(s, "\r");
    EXPECT_EQ(Answer(s), "\r\n?");
    Send(s, "hello\r");
    EXPECT_EQ(Answer(s), "\r\n!");
    // Text requests get their status as text, "% 6 ", where the binary request below gets it as a
    // byte in a frame.
    for (const char* request : {"$H\r", "$q\r", "$cxx\r"}) {
        Send(s, request);
        EXPECT_EQ(Answer(s), "\r\n% 6 \r\n!") << request;
    }
    Send(s, Binary("G"));
    // The status frame is A9, the length 00 02, the status 01 and a CR. The explicit size 8 is
    // needed because the text contains a zero byte, at which a plain literal would end.
    EXPECT_EQ(Answer(s), std::string("\r\n\xA9\x00\x02\x01\r!", 8));
    close(s);
}

TEST_F(TerminalService, DriverListIdleTimeoutAndEnd) {
    int s = Open();
    Send(s, Binary("TQ"));
    std::string list = Answer(s);
    EXPECT_NE(list.find("System Driver"), std::string::npos) << list;
    // The list's length is not fixed, so just its end is compared: a frame with status 0 and the
    // '?' that marks success.
    EXPECT_EQ(list.substr(list.size() - 6), std::string("\xA9\x00\x02\x00\r?", 6));

    // 'T' 'O' sets the time-out; without an argument it is read back.
    Send(s, Binary(std::string("TO\x00\x00\x13\x88", 6)));
    EXPECT_EQ(Answer(s), std::string("\r\n\xA9\x00\x02\x00\r?", 8));
    Send(s, Binary("TO"));
    // The value comes back as four bytes, high byte first: 00 00 13 88 is 5000 ms. Its frame has
    // length 5 for those four bytes and the CR, and the status frame follows it.
    EXPECT_EQ(Answer(s), std::string("\r\n\xA8\x00\x05\x00\x00\x13\x88\r\xA9\x00\x02\x00\r?", 16));

    // On a TCP session the mode cannot change.
    Send(s, Binary(std::string("TD\x01\r", 4)));
    EXPECT_EQ(Answer(s), std::string("\r\n\xA9\x00\x02\x01\r!", 8));

    Send(s, Binary("TT\r"));
    EXPECT_EQ(Answer(s), std::string("\r\n\xA9\x00\x02\x00\r?", 8));
    // The request is acknowledged first and the connection closed after that, so the close shows
    // up as an answer of its own.
    EXPECT_EQ(Answer(s), "<closed>");
    close(s);
}

TEST_F(TerminalService, SessionIdlesOutAfterItsTimeout) {
    int s = Open();
    Send(s, Binary(std::string("TO\x00\x00\x05\xDC", 6))); // 1500 ms
    EXPECT_EQ(Answer(s), std::string("\r\n\xA9\x00\x02\x00\r?", 8));
    auto start = Clock::now();
    // The wait of 6000 ms is longer than the session's 1500 ms. Had the server not closed, the
    // result would be an empty string and not the marker.
    EXPECT_EQ(Answer(s, 6000), "<closed>");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The server may start its count a little before the clock is read here, hence 1400 and not
    // 1500. The upper limit leaves room for a slow machine.
    EXPECT_GE(ms, 1400);
    EXPECT_LE(ms, 4000);
    close(s);
}

// Two sessions are open at once, and just the first enters command mode. The same line "dir" is a
// command in one and refused as plain text in the other.
TEST_F(TerminalService, ConsoleIsPerSessionAndRoundTripsAFile) {
    int a = Open();
    int b = Open();
    Send(a, "$cmd\r");
    EXPECT_EQ(Answer(a), "\r\n\r\nEntering Command Mode...\r\n\n?");
    // The other session's text lines stay plain text.
    Send(b, "dir\r");
    EXPECT_EQ(Answer(b), "\r\n!");

    Send(a, "fopen -w+ note.txt\r");
    EXPECT_EQ(Answer(a), "\r\n\r\n?");
    Send(a, "fputs note.txt hello\r");
    // The five letters are written with their closing zero byte, which makes 6. The read below
    // shows it as the final 00.
    EXPECT_EQ(Answer(a), "\r\n\r\n\r\nFile: note.txt\r\n\r\nWrote 6 bytes to file\r\n?");
    // The file position stands after the written bytes, so without the rewind the read would not
    // start at the first letter.
    Send(a, "rewind note.txt\r");
    Answer(a);
    Send(a, "fread note.txt 1 6\r");
    EXPECT_EQ(Answer(a), "\r\n\r\n\r\nFile: note.txt\r\n\r\n68656C6C6F00\r\n\nRead 6 bytes from file\r\n?");
    Send(a, "fclose note.txt\r");
    EXPECT_EQ(Answer(a), "\r\n\r\n?");
    Send(a, "fclose note.txt\r");
    EXPECT_EQ(Answer(a), "\r\n\r\n\r\nFile does not exist!\r\n!");
    Send(a, "dir\r");
    std::string listing = Answer(a);
    EXPECT_NE(listing.find("                6   note.txt\r\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\r\nFree Space:            "), std::string::npos) << listing;
    Send(a, "del note.txt\r");
    EXPECT_EQ(Answer(a), "\r\n\r\n?");
    Send(a, "exit\r");
    EXPECT_EQ(Answer(a), "\r\n\r\n\r\nExiting Command Mode...\r\n?");
    Send(a, "dir\r");
    EXPECT_EQ(Answer(a), "\r\n!");
    close(a);
    close(b);
}

// Fills all the session slots, then checks that one more connection on either port is closed
// without a greeting. The two services thus draw on the same slots.
TEST_F(TerminalService, ThirtyThirdSessionIsClosedAndSlotsComeBack) {
    std::vector<int> sessions;
    for (int i = 0; i < MAX_TCP_TERMINAL_SESSIONS; ++i)
        sessions.push_back(Open());
    int extra = Connect(terminalPort);
    EXPECT_EQ(Answer(extra, 2000), "<closed>");
    close(extra);
    int dataLink = Connect(dataLinkPort);
    EXPECT_EQ(Answer(dataLink, 1000), "<closed>");
    close(dataLink);
    // The others keep working.
    Send(sessions[5], "\r");
    EXPECT_EQ(Answer(sessions[5]), "\r\n?");
    close(sessions.back());
    sessions.pop_back();
    // The slot comes free only once the server has noticed the close. Opening at once could still
    // be turned away.
    ASSERT_TRUE(WaitActive(MAX_TCP_TERMINAL_SESSIONS - 1));
    sessions.push_back(Open());
    for (int s : sessions)
        close(s);
}

TEST_F(TerminalService, AbruptDisconnectsAndGarbageLeakNoSlot) {
    // These requests break off or make no sense: a frame that announces 65535 bytes and sends
    // none, 3000 characters without a line end, a frame of length zero, a console command cut in
    // the middle. The last entry is built with its size because it contains zero bytes.
    const std::vector<std::string> junk = {"",
                                           "\xA8\xFF\xFF",
                                           "\xA8\x00\x10TQ",
                                           "$TB 0",
                                           std::string(3000, 'x'),
                                           "\x00\x01\x02\xFB\xA9\xAA\x28",
                                           "$cmd\rfopen -r",
                                           std::string("\xA8\x00\x00", 3)};
    for (int i = 0; i < 1000; ++i) {
        // One connection in ten goes to the DataLink port, 100 of the 1000. That port sends no
        // greeting, so waiting for one there would just cost the full time-out.
        bool dataLink = i % 10 == 0;
        int s = Connect(dataLink ? dataLinkPort : terminalPort);
        ASSERT_GE(s, 0);
        // Paced by the server, so that the listener's short backlog never
        // makes the client wait for a retransmitted connect.
        if (!dataLink)
            Answer(s);
        const std::string& bytes = junk[static_cast<size_t>(i) % junk.size()];
        if (!bytes.empty())
            send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        linger hard{1, 0}; // reset, not an orderly close
        setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(s);
    }
    // No active session may remain, and then the full number must open again. A slot lost in any
    // of the 1000 rounds would show in one of the two.
    ASSERT_TRUE(WaitActive(0));
    std::vector<int> sessions;
    for (int i = 0; i < MAX_TCP_TERMINAL_SESSIONS; ++i)
        sessions.push_back(Open());
    for (int s : sessions)
        close(s);
}

// The record starts zeroed, and snprintf cuts a text that is too long and still ends it with a
// zero.
UserRecord User(uint8_t type, const char* name, const char* password, uint32_t rights) {
    UserRecord u{};
    u.type = type;
    u.rights = rights;
    std::snprintf(u.name, sizeof u.name, "%s", name);
    std::snprintf(u.password, sizeof u.password, "%s", password);
    return u;
}

TEST_F(TerminalService, RightsComeFromTheUserListAndLogin) {
    CZorArray<UserRecord> list(2);
    list[0] = User(USER_NAMED, "admin", "secret", ALL_RIGHTS);
    list[1] = User(USER_NAMED, "guest", "", 0);
    // The list goes in before the session opens, so the first requests already run under it.
    SetUserList(list, 0);
    int s = Open();
    // The default user holds no right: no console, no terminal settings.
    Send(s, "$cmd\r");
    EXPECT_EQ(Answer(s), "\r\n% 2 \r\n!");
    Send(s, Binary(std::string("TB\x00\x00\x00\x00\x00\x25\x80\r", 10)));
    EXPECT_EQ(Answer(s), std::string("\r\n\xA9\x00\x02\x02\r!", 8));

    Send(s, Binary("Aladmin wrong"));
    std::string refused = Answer(s);
    ASSERT_GE(refused.size(), 10u);
    // The two bytes skipped are the CR LF before the frame. Length 9 covers a four-byte result,
    // four bytes of rights and the CR. The result is 3 for the wrong password and 0 for the right
    // one, which also returns all rights.
    EXPECT_EQ(refused.substr(2, 7), std::string("\xA8\x00\x09\x00\x00\x00\x03", 7)) << refused;
    Send(s, Binary("Aladmin secret"));
    std::string accepted = Answer(s);
    ASSERT_GE(accepted.size(), 10u);
    EXPECT_EQ(accepted.substr(2, 11), std::string("\xA8\x00\x09\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 11))
        << accepted;
    Send(s, "$cmd\r");
    EXPECT_EQ(Answer(s), "\r\n\r\nEntering Command Mode...\r\n\n?");
    close(s);
    ASSERT_TRUE(WaitActive(0));
    // The user list is shared by the whole process, and other tests enter command mode without a
    // login. It is emptied after the session has ended.
    SetUserList(CZorArray<UserRecord>(), 0);
}

TEST_F(TerminalService, DataLinkPortSendsNoGreeting) {
    int s = Connect(dataLinkPort);
    ASSERT_GE(s, 0);
    // An empty string means 500 ms of silence on a connection that is still open. A close would
    // have added the marker.
    EXPECT_EQ(Answer(s, 500), "");
    EXPECT_TRUE(WaitActive(1));
    close(s);
}

} // namespace

namespace {

// The lines run in order in one session, and many depend on the files, the directory and the
// position that earlier lines left behind. Moving or removing a row can change the result of later
// ones.
TEST_F(TerminalService, ConsoleLinesAnswerTheirTexts) {
    int s = Open();
    Send(s, "$cmd\r");
    Answer(s);
    struct Case {
        std::string line;
        std::string contains; // empty: only the result is checked
        char result;
    };
    // The refused fputc lines write nothing. "414" writes the one byte 41 and drops the odd digit,
    // and the good fwrite adds two bytes, so ftell reports 3. After the seek to 0, fgetc returns
    // that 41.
    const Case cases[] = {
        {"help", "    drive                         chgdrv\r\n", '?'},
        {"help dir", "Displays contents of current working directory", '?'},
        {"dir /?", "dir [drive][path][[filename][extension]]\r\n", '?'},
        {"xyz", "", '!'},
        {std::string(77, 'd'), "", '!'},
        {"mkdir sub", "\r\nCreated new directory <sub>\r\n", '?'},
        {"cd sub", "", '?'},
        {"dir", "Directory is empty\r\n", '?'},
        {"fopen -w+ a.txt", "", '?'},
        {"fputc a.txt 4", "\r\nCommand error!\r\n", '!'},
        {"fputc a.txt 4g", "\r\nMust be hex byte!", '!'},
        {"fputc a.txt 414", "\r\nIgnoring extra bytes\r\nWrote 1 byte to file\r\n", '?'},
        {"fwrite a.txt 2 2 0102", "\r\nData must be in hex bytes and correct length!\r\n", '!'},
        {"fwrite a.txt 1 2 010", "(even number of nibbles)", '!'},
        {"fwrite a.txt 1 2 0102", "\r\nWrote 2 bytes to file\r\n", '?'},
        {"ftell a.txt", "\r\nFile position at 3\r\n", '?'},
        {"fseek a.txt 0 END", "\r\nCommand syntax error!\r\n", '!'},
        {"fgets a.txt 70000", "\r\nCan only read up to 65536 characters!\r\n", '!'},
        {"fread a.txt 300 1", "Cannot support data items of size greater than 256\r\n", '!'},
        {"fseek a.txt 0 SEEK_SET", "", '?'},
        {"fgetc a.txt", "41\r\n", '?'},
        {"fputs b.txt hi", "\r\nFile does not exist!\r\n", '!'},
        {"fputs", "", '?'},
        {"rename a.txt b.txt", "File access error: file is open for read or write!\r\n", '!'},
        {"fclose a.txt", "", '?'},
        {"rename a.txt b.txt", "", '?'},
        {"del *.txt", "", '?'},
        {"del b.txt", "Error: file or directory not found!\r\n", '!'},
        {"cd ..", "", '?'},
        {"rd sub", "", '?'},
        {"q:", "\r\nInvalid Drive Specified", '!'},
    };
    for (const Case& c : cases) {
        Send(s, c.line + "\r");
        std::string got = Answer(s);
        // The check must stop here on an empty answer, since back() on an empty string is
        // undefined.
        ASSERT_FALSE(got.empty()) << c.line;
        EXPECT_EQ(got.back(), c.result) << c.line << ": " << got;
        if (!c.contains.empty()) {
            EXPECT_NE(got.find(c.contains), std::string::npos) << c.line << ": " << got;
        }
    }
    // Eight console files at most.
    for (int i = 0; i < 8; ++i) {
        // a.txt was closed in the table above, so all eight places are free when this loop starts.
        // The ninth open is the one that fails.
        Send(s, "fopen -w f" + std::to_string(i) + ".txt\r");
        EXPECT_EQ(Answer(s).back(), '?');
    }
    Send(s, "fopen -w f8.txt\r");
    EXPECT_NE(Answer(s).find("\r\nUnrecoverable error in file management!\r\n"), std::string::npos);
    close(s);
}

} // namespace
