/*
 * Runs the audit event logger against hand-built settings bytes, a closed port and a real loopback
 * listener, and checks what its record calls answer while it is stopped or trying to connect. The
 * connection tests fill in address, port and enable flag directly and then call Start, which needs
 * them in place. The logger's thread changes state on its own, so the tests poll for the change
 * with a time limit. The last test sends audit commands through terminal sessions, with a user
 * list, login pause and clocks that are process-wide and are put back at its end.
 */
#include "services/audit/fda_event_logger.h"

#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"
#include "foundation/users/access_list.h"
#include "foundation/users/login_guard.h"
#include "inspection/sync/sync_controller.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The string is built with the written length, so zero bytes would count and a status longer or
// shorter than two bytes fails the comparison.
std::string Status(CFDAEventLogger& logger) {
    char block[4] = {};
    CZorRawOutStream out(block, sizeof block);
    logger.StatusReporter().WriteStatus(&out);
    return std::string(block, out.GetLength());
}

// Builds the settings record with the high byte first: stamp, enable byte, address, port. The
// stamp 0x20040625 becomes 20 04 06 25, and a whole record has 4 + 1 + 4 + 2 = 11 bytes. With
// portBytes 1 the record ends in the middle of the port.
std::string Settings(uint32_t stamp, uint8_t enabled, uint32_t address, int portBytes) {
    std::string s;
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<char>(stamp >> (8 * i)));
    s.push_back(static_cast<char>(enabled));
    for (int i = 3; i >= 0; --i)
        s.push_back(static_cast<char>(address >> (8 * i)));
    const char port[2] = {char(0xA0), char(0x28)}; // 41000
    s.append(port, static_cast<size_t>(portBytes));
    return s;
}

} // namespace

// The second record differs from the good one only in its stamp, the third only in its missing
// last byte.
TEST(AuditLogger, SettingsAreTakenOnlyWhole) {
    ASSERT_EQ(KSInit(), 0);
    struct Case {
        std::string bytes;
        int result;
        bool taken;
    } cases[] = {
        {Settings(0x20040625, 1, 0x7F000001, 2), 0, true},
        {Settings(0x20040626, 1, 0x7F000001, 2), -79, false},
        {Settings(0x20040625, 1, 0x7F000001, 1), -3, false},
    };
    for (const Case& c : cases) {
        // A new logger for each case, so that a refused record is compared with the initial values
        // and not with what the first case loaded.
        CFDAEventLogger logger;
        CZorRawInStream in(c.bytes.data(), static_cast<int>(c.bytes.size()));
        // Compares only zero with non-zero: -79 and -3 just have to come back as a failure.
        EXPECT_EQ(logger.LoadSettingsFrom(in) != 0, c.result != 0);
        EXPECT_EQ(logger.m_enabled.load(), c.taken);
        // The cut record does contain a full enable byte and address. Neither may reach the
        // fields, so the loader has to read to the end before it stores anything.
        EXPECT_EQ(logger.m_serverAddress.load(), c.taken ? 0x7F000001u : 0u);
        EXPECT_EQ(logger.m_serverPort.load(), c.taken ? 41000 : FDA_DEFAULT_PORT);
    }
}

TEST(AuditLogger, RecordsAnswerByStateUntilConnectedAndStatusFollows) {
    ASSERT_EQ(KSInit(), 0);
    CFDAEventLogger logger;
    TMState session;
    // Stopped: the login code must be able to go on.
    EXPECT_EQ(Status(logger), std::string("\x04\x03", 2));
    // While stopped, the answer depends on the call and its arguments: a null user name gives 4
    // where a real one gives 0, and an empty custom text gives 0 where "x" gives 1.
    EXPECT_EQ(logger.LogUserLogin(1, "u", "", nullptr), 3);
    EXPECT_EQ(logger.LogLoginFailure(1, "u"), 0);
    EXPECT_EQ(logger.LogLoginFailure(1, nullptr), 4);
    EXPECT_EQ(logger.LogUserLogout(&session), 0);
    EXPECT_EQ(logger.LogCustomEvent("", nullptr, nullptr), 0);
    EXPECT_EQ(logger.LogCustomEvent("x", nullptr, nullptr), 1);
    // Enabled without an address: no thread.
    logger.m_enabled = true;
    logger.Start();
    EXPECT_EQ(logger.State(), FDA_STOPPED);

    // A server that never accepts: the logger keeps trying, records are refused meanwhile.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(listener); // nothing listens on that port any more
    // The logger's fields hold host byte order, unlike the sockaddr, hence INADDR_LOOPBACK without
    // htonl and the port through ntohs.
    logger.m_serverAddress = INADDR_LOOPBACK;
    logger.m_serverPort = ntohs(address.sin_port);
    logger.Start();
    // Waits at most 400 * 25 ms = 10 s for the thread to leave the stopped state.
    for (int i = 0; i < 400 && logger.State() == FDA_STOPPED; ++i)
        KSSleep(25);
    EXPECT_NE(logger.State(), FDA_CONNECTED);
    EXPECT_EQ(Status(logger), std::string("\x04\x01", 2));
    EXPECT_EQ(logger.LogUserLogin(1, "u", "", nullptr), 2);
    EXPECT_EQ(logger.LogLoginFailure(1, "u"), 3);
    // Switched off while trying: status 4 until the thread has ended, then 3.
    logger.m_enabled = false;
    for (int i = 0; i < 400 && logger.State() != FDA_STOPPED; ++i)
        KSSleep(25);
    EXPECT_EQ(logger.State(), FDA_STOPPED);
    EXPECT_EQ(Status(logger), std::string("\x04\x03", 2));
}

// The logger starts before the system parameters are read: the server must not get a connection-up
// record that names no camera, so the logger connects only once the device name is known.
TEST(AuditLogger, ConnectionUpWaitsForTheDeviceName) {
    ASSERT_EQ(KSInit(), 0);
    ASSERT_FALSE(IsSensorNameKnown()) << "run on its own, as ctest does: the name must not be set yet";
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the logger does, so a connection made too early would show up in the
    // first poll.
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    CFDAEventLogger logger;
    logger.m_serverAddress = INADDR_LOOPBACK;
    logger.m_serverPort = ntohs(address.sin_port);
    logger.m_enabled = true;
    logger.Start();
    // Without a name nothing connects (a connect to the loopback takes far less than this).
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 2000), 0);

    SetSensorName("Line7-Cam");
    waiting.revents = 0;
    ASSERT_EQ(poll(&waiting, 1, 30000), 1);
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::string record;
    char c = 1;
    // A record ends with a zero byte, which is kept in the string. Reading single bytes stops
    // exactly there, and a closed connection makes recv return 0 and fails the assertion instead
    // of looping.
    while (c != 0) {
        pollfd readable{peer, POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 30000), 1);
        ASSERT_EQ(recv(peer, &c, 1, 0), 1);
        record.push_back(c);
    }
    EXPECT_NE(std::string::npos, record.find("ID: CONNECTION_UP\n")) << record;
    EXPECT_NE(std::string::npos, record.find("SYSTEMNAME: Line7-Cam\nPARAM: Line7-Cam\n")) << record;

    // The flag is cleared before Wake, so that the woken thread finds it already off.
    logger.m_enabled = false;
    logger.Wake();
    for (int i = 0; i < 1200 && logger.State() != FDA_STOPPED; ++i)
        KSSleep(25);
    EXPECT_EQ(logger.State(), FDA_STOPPED);
    // The sockets stay open until the logger has stopped, so the stop is due to the flag and not
    // to a lost connection.
    close(peer);
    close(listener);
}

namespace {

// Time stands still unless the test adds to it, so a lock cannot run out during a slow run.
uint32_t g_clock = 1000000;
uint32_t Clock() {
    return g_clock;
}
void NoPause(int32_t) {}

UserRecord Account(const char* name, const char* password) {
    UserRecord r;
    std::memset(&r, 0, sizeof r);
    r.type = USER_NAMED;
    r.rights = 0xFFFF;
    std::strncpy(r.name, name, 20);
    std::strncpy(r.password, password, 20);
    return r;
}

// Lays out a command body as letter, scrambled password in hex, tab, rest. The scrambled text has
// to fit into 64 bytes.
Bytes WithPassword(char letter, const char* password, const char* rest) {
    uint8_t buffer[64];
    CZorRawOutStream out(buffer, sizeof buffer);
    WriteScrambledPasswordHex(password, &out);
    Bytes b = {static_cast<uint8_t>(letter)};
    b.insert(b.end(), buffer, buffer + out.GetLength());
    b.push_back('\t');
    b.insert(b.end(), rest, rest + std::strlen(rest));
    return b;
}

// Logs in through the terminal command and returns the first four reply bytes as the outcome. A
// failed command, a short reply or any number of replies but one gives 999. WithPassword's own
// letter is skipped, as the name has to come between letter and password.
uint32_t LoginOutcome(TestSession& s, const char* name, const char* password) {
    Bytes body = {'L'};
    AppendText(body, name);
    body.push_back('\t');
    Bytes w = WithPassword('L', password, "");
    body.insert(body.end(), w.begin() + 1, w.end());
    if (s.Run(&UserAccessCommand, 'A', body) != 0)
        return 999;
    std::vector<Bytes> replies = s.Replies();
    return replies.size() == 1 && replies[0].size() >= 4 ? U32At(replies[0], 0) : 999;
}

} // namespace

// The logged-in user's password on a custom or backup record is a password check like a login's: a
// session guessing it there locks the account as wrong logins do.
TEST(AuditLogger, RecordPasswordChecksCountTowardTheLockOut) {
    TestFlash flash;
    ASSERT_TRUE(flash.ok);
    SetAccessListClocks(&Clock, &Clock);
    SetLoginPauseFunction(&NoPause);
    ForgetLoginFailureAddresses();
    // The first account, the default user, and the account the test locks.
    CZorArray<UserRecord> list(3);
    list[0] = Account("admin", "secret");
    list[1] = Account("guest", "");
    list[2] = Account("op", "pw1");
    SetUserList(list, 0);
    for (char record : {'C', 'B'}) {
        SCOPED_TRACE(record);
        // The guesses come from one session and the lock is looked for from the other, which shows
        // that it holds for the account and not just for the guessing session.
        TestSession guesser(1), other(2);
        ASSERT_TRUE(guesser.ok && other.ok);
        BeginTerminalSession(&guesser.state);
        BeginTerminalSession(&other.state);
        // The guesser has to be logged in as "op", because the password in a record is checked
        // against the logged-in user's.
        ASSERT_EQ(LoginOutcome(guesser, "op", "pw1"), LOGIN_OK);
        for (int i = 0; i < 3; ++i) {
            guesser.Run(&AuditLoggerCommand, 'F', WithPassword(record, "guess", record == 'B' ? "" : "x\t"));
            guesser.Replies();
        }
        // The password is right here, so only the lock can refuse it; after 61 more on the clock
        // the same login works.
        EXPECT_EQ(LoginOutcome(other, "op", "pw1"), LOGIN_LOCKED_OUT);
        g_clock += 61;
        EXPECT_EQ(LoginOutcome(other, "op", "pw1"), LOGIN_OK);
        EndTerminalSession(&guesser.state);
        EndTerminalSession(&other.state);
        ForgetLoginFailureAddresses();
    }
    SetUserList(CZorArray<UserRecord>(), 0);
    SetLoginPauseFunction(nullptr);
    SetAccessListClocks(nullptr, nullptr);
}
