#include "foundation/hooks/audit_hooks.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"
#include "foundation/users/access_list.h"
#include "foundation/users/login_guard.h"
#include "tests/gcc_false_positive.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t g_now = 1000000;
uint32_t Now() {
    return g_now;
}

UserRecord Record(uint8_t type, const char* name, const char* password, uint32_t rights,
                  const char* description = "") {
    UserRecord r;
    memset(&r, 0, sizeof r);
    r.type = type;
    r.rights = rights;
    strncpy(r.name, name, 20);
    strncpy(r.password, password, 20);
    strncpy(r.description, description, 39);
    return r;
}

CZorArray<UserRecord> List(std::initializer_list<UserRecord> records) {
    CZorArray<UserRecord> list(static_cast<int>(records.size()));
    int i = 0;
    for (const UserRecord& r : records)
        list[i++] = r;
    return list;
}

class RecordingAudit : public IAuditEventSink {
public:
    // Sessions on several threads report at once.
    int LogLogin(int32_t, const char* user, const char*, const char* text) override {
        std::lock_guard<std::mutex> hold(mutex);
        logins += std::string(user) + "/" + text + ";";
        return loginResult;
    }
    int LogUnsuccessfulLogin(int32_t, const char* name) override {
        std::lock_guard<std::mutex> hold(mutex);
        failures += std::string(name) + ";";
        return 0;
    }
    int LogLogout(const TMState* s) override {
        std::lock_guard<std::mutex> hold(mutex);
        logouts += std::string(s->userName) + ";";
        return 0;
    }
    std::mutex mutex;
    int loginResult = 0;
    std::string logins, failures, logouts;
};

std::vector<int32_t> g_pauses;
void RecordPause(int32_t ms) {
    g_pauses.push_back(ms);
}

Bytes WirePassword(const char* password) {
    uint8_t buffer[64];
    CZorRawOutStream out(buffer, sizeof buffer);
    WriteScrambledPasswordHex(password, &out);
    return Bytes(buffer, buffer + out.GetLength());
}

Bytes LoginBody(const char* name, const char* password) {
    Bytes b = {'L'};
    AppendText(b, name);
    b.push_back('\t');
    Bytes w = WirePassword(password);
    b.insert(b.end(), w.begin(), w.end());
    b.push_back('\t');
    return b;
}

Bytes ChangeBody(const char* name, const char* oldPassword, const char* newPassword) {
    Bytes b = {'C'};
    AppendText(b, name);
    b.push_back('\t');
    for (const char* p : {oldPassword, newPassword}) {
        Bytes w = WirePassword(p);
        b.insert(b.end(), w.begin(), w.end());
        b.push_back('\t');
    }
    return b;
}

// Three accounts: the first account, the default user and a plain user.
class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(a.ok);
        ASSERT_TRUE(flash.ok);
        SetAccessListClocks(&Now, &Now);
        SetAuditEventSink(&audit);
        g_pauses.clear();
        ForgetLoginFailureAddresses();
        SetLoginPauseFunction(&RecordPause);
        SetUserList(List({Record(USER_NAMED, "admin", "secret", 0xFFFF, "Administrator"),
                          Record(USER_NAMED, "guest", "", 0x0002),
                          Record(USER_NAMED, "op", "pw1", 0x0081, "Operator")}),
                    0);
        BeginTerminalSession(&a.state);
    }
    void TearDown() override {
        SetLoginPauseFunction(nullptr);
        SetAuditEventSink(nullptr);
        SetAccessListClocks(nullptr, nullptr);
        SetUserList(CZorArray<UserRecord>(), 0);
    }
    // Outcome of a login on session s.
    uint32_t Login(TestSession& s, const char* name, const char* password) {
        EXPECT_EQ(s.Run(&UserAccessCommand, 'A', LoginBody(name, password)), 0);
        std::vector<Bytes> replies = s.Replies();
        if (replies.size() != 1 || replies[0].size() < 8)
            return 999;
        return U32At(replies[0], 0);
    }
    // Outcome and save flag of a password change.
    std::pair<uint32_t, int> Change(const char* name, const char* oldPassword, const char* newPassword) {
        EXPECT_EQ(a.Run(&UserAccessCommand, 'A', ChangeBody(name, oldPassword, newPassword)), 0);
        std::vector<Bytes> replies = a.Replies();
        if (replies.size() != 1 || replies[0].size() != 5)
            return {999, -1};
        return {U32At(replies[0], 0), replies[0][4]};
    }
    void Logout(TestSession& s) {
        EXPECT_EQ(s.Run(&UserAccessCommand, 'A', {'O'}), 0);
        s.Replies();
    }

    TestFlash flash;
    TestSession a{1};
    RecordingAudit audit;
};

TEST_F(AccessTest, DefaultIdentityAndIpEntries) {
    EXPECT_STREQ(a.state.userName, "guest");
    EXPECT_EQ(a.state.rights, 0x0002u);
    EXPECT_TRUE(HasAccessRights(&a.state, 0x0002));
    EXPECT_FALSE(HasAccessRights(&a.state, 0x0003));

    // The client's address (loopback here) picks an IP entry's rights.
    SetUserList(List({Record(USER_NAMED, "admin", "secret", 0xFFFF), Record(USER_NAMED, "guest", "", 0x0002),
                      Record(USER_IP_ENTRY, "127.0.0.2", "", 0x0100),
                      Record(USER_IP_ENTRY, "127.0.0.1", "", 0x0010)}),
                0);
    BeginTerminalSession(&a.state);
    EXPECT_EQ(a.state.rights, 0x0010u);
    EXPECT_STREQ(a.state.userName, "guest");

    // Fewer than two records: no access control.
    for (int n : {0, 1}) {
        SetUserList(n ? List({Record(USER_NAMED, "admin", "secret", 1)}) : CZorArray<UserRecord>(), 0);
        BeginTerminalSession(&a.state);
        EXPECT_EQ(a.state.rights, 0xFFFFFFFFu);
        EXPECT_STREQ(a.state.userName, "");
        EXPECT_TRUE(HasAccessRights(&a.state, 0xFFFFFFFF));
    }
}

TEST_F(AccessTest, LoginLogoutAndAudit) {
    EXPECT_EQ(Login(a, "guest", ""), LOGIN_REFUSED) << "the default user cannot be logged into";
    EXPECT_EQ(Login(a, "nobody", "x"), LOGIN_REFUSED);
    EXPECT_EQ(audit.failures, "guest;nobody;");

    EXPECT_EQ(a.Run(&UserAccessCommand, 'A',
                    [] {
                        Bytes b = LoginBody("op", "pw1");
                        AppendText(b, "shift start");
                        return b;
                    }()),
              0);
    std::vector<Bytes> replies = a.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(U32At(replies[0], 0), LOGIN_OK);
    EXPECT_EQ(U32At(replies[0], 4), 0x0081u);
    EXPECT_EQ(std::string(replies[0].begin() + 8, replies[0].end()), "Operator");
    EXPECT_EQ(audit.logins, "op/shift start;");
    EXPECT_STREQ(a.state.userName, "op");
    EXPECT_EQ(a.state.defaultIdentity, 0);

    EXPECT_EQ(Login(a, "admin", "secret"), LOGIN_ALREADY);

    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', {'U'}), 0);
    replies = a.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(std::string(replies[0].begin(), replies[0].end() - 4), "op\tOperator\t");
    EXPECT_EQ(U32At(replies[0], replies[0].size() - 4), 0x0081u);

    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', {'O'}), 0);
    replies = a.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(U32At(replies[0], 0), 0x0002u);
    EXPECT_EQ(std::string(replies[0].begin() + 4, replies[0].end()), "guest");
    EXPECT_EQ(audit.logouts, "op;");

    // An active logger that fails refuses everyone but the first account.
    audit.loginResult = 2;
    EXPECT_EQ(Login(a, "op", "pw1"), LOGIN_AUDIT_FAILED);
    EXPECT_EQ(a.state.defaultIdentity, 1);
    EXPECT_EQ(Login(a, "admin", "secret"), LOGIN_OK);
    Logout(a);
    audit.loginResult = AUDIT_LOGGER_OFF;
    EXPECT_EQ(Login(a, "op", "pw1"), LOGIN_OK);

    // The plain-text login.
    Logout(a);
    Bytes plain = {'l'};
    AppendText(plain, "admin secret");
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', plain), 0);
    replies = a.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(U32At(replies[0], 0), LOGIN_OK);
}

TEST_F(AccessTest, LockOutAfterThreeFailuresAndItsExpiry) {
    EXPECT_EQ(Login(a, "op", "bad"), LOGIN_REFUSED);
    EXPECT_EQ(Login(a, "op", "bad"), LOGIN_REFUSED);
    EXPECT_EQ(Login(a, "op", "bad"), LOGIN_REFUSED);
    g_now += 59;
    EXPECT_EQ(Login(a, "op", "pw1"), LOGIN_LOCKED_OUT);
    EXPECT_EQ(Login(a, "op", "bad"), LOGIN_LOCKED_OUT) << "no failure is counted while locked";
    g_now += 2;
    EXPECT_EQ(Login(a, "op", "pw1"), LOGIN_OK);
    Logout(a);

    // A success in between starts the count again.
    EXPECT_EQ(Login(a, "op", "bad"), LOGIN_REFUSED);
    EXPECT_EQ(Login(a, "op", "bad"), LOGIN_REFUSED);
    EXPECT_EQ(Login(a, "op", "pw1"), LOGIN_OK);
    Logout(a);
    EXPECT_EQ(Login(a, "op", "bad"), LOGIN_REFUSED);
    EXPECT_EQ(Login(a, "op", "pw1"), LOGIN_OK);
}

TEST_F(AccessTest, PasswordChangeCountsFailuresLikeALogin) {
    EXPECT_EQ(Change("guest", "", "x").first, 1u);
    EXPECT_EQ(Change("nobody", "", "x").first, 1u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Change("op", "guess", "new").first, 2u);
    EXPECT_EQ(Change("op", "pw1", "new").first, LOGIN_LOCKED_OUT);
    EXPECT_EQ(Login(a, "op", "pw1"), LOGIN_LOCKED_OUT) << "one lock for logins and changes";
    g_now += 61;
    auto changed = Change("op", "pw1", "new");
    EXPECT_EQ(changed.first, 0u);
    EXPECT_EQ(changed.second, 1) << "saved";
    EXPECT_EQ(a.state.settingsChanged, 1);
    // The file holds the new password.
    SetUserList(CZorArray<UserRecord>(), 0);
    ASSERT_TRUE(LoadAccessList());
    ASSERT_EQ(GetUserList().GetSize(), 3);
    EXPECT_STREQ(GetUserList()[2].password, "new");
    EXPECT_EQ(Login(a, "op", "pw1"), LOGIN_REFUSED);
    EXPECT_EQ(Login(a, "op", "new"), LOGIN_OK);

    // A request that ends early changes nothing.
    Bytes cut = {'C'};
    AppendText(cut, "op\t");
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', cut), 1);
    EXPECT_TRUE(a.Replies().empty());
}

// Each failed attempt delays its answer, doubling up to a cap; a success starts over. Lock-out
// still answers 7 (and is paused too). Failures count on the session and on its source address,
// so a second session from the same address goes on from where the first left off.
TEST_F(AccessTest, FailedAttemptsSlowTheSessionsAnswersDown) {
    EXPECT_EQ(Login(a, "op", "bad"), uint32_t(LOGIN_REFUSED));
    EXPECT_EQ(Login(a, "nobody", "x"), uint32_t(LOGIN_REFUSED));
    EXPECT_EQ(Change("admin", "wrong", "new"), (std::pair<uint32_t, int>(2, 1)));
    EXPECT_EQ(Login(a, "op", "pw1"), uint32_t(LOGIN_OK));
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{1000, 2000, 4000}));
    Logout(a);

    g_pauses.clear();
    TestSession b{2};
    BeginTerminalSession(&b.state);
    EXPECT_EQ(Login(b, "admin", "bad"), uint32_t(LOGIN_REFUSED));
    EXPECT_EQ(Login(b, "admin", "bad"), uint32_t(LOGIN_REFUSED));
    EXPECT_EQ(Login(b, "admin", "bad"), uint32_t(LOGIN_LOCKED_OUT));
    EXPECT_EQ(Login(a, "admin", "bad"), uint32_t(LOGIN_LOCKED_OUT));
    for (int i = 0; i < 4; ++i)
        Login(b, "admin", "bad");
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{1000, 2000, 4000, 8000, 16000, 16000, 16000, 16000}));
    EXPECT_EQ(LoginFailurePauseMs(0), 0);
}

// Parallel sessions from one address wait their pauses one after another: opening more sessions
// does not make guessing faster.
TEST_F(AccessTest, ParallelSessionsFromOneAddressPauseInTurn) {
    static std::atomic<int> pausing{0};
    static std::atomic<int> most{0};
    pausing = 0;
    most = 0;
    SetLoginPauseFunction([](int32_t) {
        const int now = ++pausing;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        KSSleep(20);
        --pausing;
    });
    constexpr int kSessions = 6;
    std::vector<std::unique_ptr<TestSession>> sessions;
    for (int i = 0; i < kSessions; ++i) {
        sessions.push_back(std::make_unique<TestSession>(10 + i));
        BeginTerminalSession(&sessions.back()->state);
    }
    std::vector<std::thread> guessers;
    for (auto& s : sessions)
        guessers.emplace_back([&] {
            for (int attempt = 0; attempt < 3; ++attempt)
                Login(*s, "admin", "guess");
        });
    for (std::thread& t : guessers)
        t.join();
    EXPECT_EQ(most.load(), 1);
}

// A password checked by another protocol (web, SOAP, FTP) counts where a terminal login counts: on
// the source address, whose pauses go on doubling, and on the account, which locks after three
// failures whichever way they came. A worker waits at most its hold; the account opens again after
// its lock-out and a success clears the source.
TEST_F(AccessTest, EveryProtocolSharesTheSourcesPauseAndTheAccountsLockOut) {
    const uint32_t localhost = htonl(0x7F000001);
    uint32_t rights = 0;
    EXPECT_EQ(Login(a, "op", "bad"), uint32_t(LOGIN_REFUSED));
    EXPECT_EQ(GuardedPasswordCheck(localhost, nullptr, "op", "bad", &rights), uint32_t(LOGIN_REFUSED));
    EXPECT_EQ(GuardedPasswordCheck(localhost, nullptr, "op", "bad", &rights), uint32_t(LOGIN_REFUSED));
    TestSession b{2};
    BeginTerminalSession(&b.state);
    // The worker answered the third failure early; the terminal's check waits the rest of its pause.
    EXPECT_EQ(Login(b, "op", "pw1"), uint32_t(LOGIN_LOCKED_OUT));
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{1000, 2000, kLoginWorkerHoldMs, 8000}));

    g_now += kLockoutSeconds;
    g_pauses.clear();
    EXPECT_EQ(GuardedPasswordCheck(localhost, nullptr, "op", "pw1", &rights), uint32_t(LOGIN_OK));
    EXPECT_EQ(rights, 0x0081u);
    TestSession c{3};
    BeginTerminalSession(&c.state);
    EXPECT_EQ(Login(c, "admin", "bad"), uint32_t(LOGIN_REFUSED));
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{1000}));
    // An unknown name is a failure of the source too; an empty list lets everybody in.
    EXPECT_EQ(GuardedPasswordCheck(localhost, nullptr, "nobody", "x", &rights), uint32_t(LOGIN_REFUSED));
    SetUserList(CZorArray<UserRecord>(), 0);
    EXPECT_EQ(GuardedPasswordCheck(localhost, nullptr, "nobody", "x", &rights), uint32_t(LOGIN_OK));
    EXPECT_EQ(rights, ALL_RIGHTS);
}

// While a failure of a source pauses, another check of that source waits no longer than a worker's
// hold: it is answered as refused without the password being looked at, so neither the source nor
// the account counts it.
TEST_F(AccessTest, AWorkerTurnedAwayInAnotherChecksPauseIsNotCounted) {
    static std::atomic<bool> pausing{false};
    static std::atomic<bool> release{false};
    pausing = false;
    release = false;
    SetLoginPauseFunction([](int32_t) {
        pausing = true;
        for (int i = 0; i < 600 && !release; ++i)
            KSSleep(100);
    });
    const uint32_t source = htonl(0x0A000001);
    std::thread first([&] {
        uint32_t r = 0;
        GuardedPasswordCheck(source, nullptr, "op", "bad", &r);
    });
    for (int i = 0; i < 600 && !pausing; ++i)
        KSSleep(100);
    ASSERT_TRUE(pausing.load());
    uint32_t rights = 0;
    // The first failure holds the turn until released: this check must give up on its own.
    const uint32_t second = GuardedPasswordCheck(source, nullptr, "op", "pw1", &rights);
    const bool stillPausing = !release.load();
    release = true;
    first.join();
    EXPECT_TRUE(stillPausing);
    EXPECT_EQ(second, uint32_t(LOGIN_REFUSED));
    SetLoginPauseFunction(&RecordPause);
    EXPECT_EQ(GuardedPasswordCheck(source, nullptr, "op", "bad", &rights), uint32_t(LOGIN_REFUSED));
    EXPECT_EQ(GuardedPasswordCheck(source, nullptr, "op", "pw1", &rights), uint32_t(LOGIN_OK));
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{2000}));
}

// Rights are not fixed when a session begins: a changed list holds for open sessions at once.
TEST_F(AccessTest, SessionRightsFollowTheListAsItChanges) {
    SetUserList(CZorArray<UserRecord>(), 0);
    TestSession early{3};
    BeginTerminalSession(&early.state);
    EXPECT_EQ(early.state.rights, ALL_RIGHTS);

    // Access control comes on: the session has the default user's rights and name.
    SetUserList(List({Record(USER_NAMED, "admin", "secret", 0xFFFF), Record(USER_NAMED, "guest", "", 0x0002),
                      Record(USER_NAMED, "op", "pw1", 0x0081)}),
                0);
    RefreshSessionRights(&early.state);
    EXPECT_EQ(early.state.rights, 0x0002u);
    EXPECT_STREQ(early.state.userName, "guest");

    // A logged-in account's rights change with the list; when it is removed, the session falls
    // back to the default identity.
    EXPECT_EQ(Login(early, "op", "pw1"), uint32_t(LOGIN_OK));
    EXPECT_EQ(early.state.rights, 0x0081u);
    SetUserList(List({Record(USER_NAMED, "admin", "secret", 0xFFFF), Record(USER_NAMED, "guest", "", 0x0004),
                      Record(USER_NAMED, "op", "pw1", 0x0001)}),
                0);
    RefreshSessionRights(&early.state);
    EXPECT_EQ(early.state.rights, 0x0001u);
    EXPECT_EQ(early.state.defaultIdentity, 0);
    SetUserList(
        List({Record(USER_NAMED, "admin", "secret", 0xFFFF), Record(USER_NAMED, "guest", "", 0x0004)}), 0);
    RefreshSessionRights(&early.state);
    EXPECT_EQ(early.state.defaultIdentity, 1);
    EXPECT_EQ(early.state.rights, 0x0004u);
    EXPECT_STREQ(early.state.userName, "guest");
}

TEST_F(AccessTest, QueryNeedsTheSettingsRight) {
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', {'Q'}), 2);
    EXPECT_TRUE(a.Replies().empty());

    a.state.rights = RIGHT_SETTINGS;
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', {'Q'}), 0);
    std::vector<Bytes> replies = a.Replies();
    ASSERT_EQ(replies.size(), 3u);
    const Bytes& op = replies[2];
    EXPECT_EQ(op[0], USER_NAMED);
    EXPECT_EQ(U32At(op, 1), 0x0081u);
    std::string rest(op.begin() + 5, op.end());
    EXPECT_EQ(rest.substr(0, 12), "op\tOperator\t");
    // The password's wire form reads back to the password.
    CZorRawInStream in(rest.data() + 12, static_cast<int>(rest.size() - 12));
    char password[21];
    ReadScrambledPasswordHex(&in, password, '\t');
    EXPECT_STREQ(password, "pw1");
}

Bytes UploadRecord(uint8_t type, uint32_t rights, const char* name, const char* description,
                   const char* password) {
    Bytes b = {'S', 'A', type};
    AppendU32(b, rights);
    AppendText(b, name);
    b.push_back('\t');
    AppendText(b, description);
    b.push_back('\t');
    Bytes w = WirePassword(password);
    b.insert(b.end(), w.begin(), w.end());
    return b; // the frame's CR ends the password
}

Bytes UploadStart(uint32_t count) {
    Bytes b = {'S', 'I'};
    AppendU32(b, count);
    return b;
}

TEST_F(AccessTest, UploadBelongsToTheSessionThatBeganIt) {
    TestSession b{2};
    a.state.rights = b.state.rights = RIGHT_SETTINGS;

    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadStart(1)), 6);
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadStart(256)), 6) << "the file counts users in a byte";
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadRecord(1, 1, "x", "", "y")), 1) << "no upload begun";

    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadStart(2)), 0);
    EXPECT_EQ(b.Run(&UserAccessCommand, 'A', UploadStart(2)), 7);
    EXPECT_EQ(b.Run(&UserAccessCommand, 'A', UploadRecord(USER_NAMED, 0xFFFF, "mallory", "", "m")), 7);
    EXPECT_EQ(b.Run(&UserAccessCommand, 'A', {'S', 'C'}), 7);

    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadRecord(USER_NAMED, 0xFFFF, "boss", "Chief", "b0ss")), 0);
    EXPECT_EQ(GetUserList().GetSize(), 3) << "nothing changes before the last record";
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadRecord(USER_NAMED, 0x0004, "anyone", "", "")), 0);
    CZorArray<UserRecord> list = GetUserList();
    ASSERT_EQ(list.GetSize(), 2);
    EXPECT_STREQ(list[0].name, "boss");
    EXPECT_STREQ(list[0].password, "b0ss");
    EXPECT_STREQ(list[0].description, "Chief");
    EXPECT_EQ(list[1].rights, 0x0004u);
    EXPECT_EQ(a.state.settingsChanged, 1);
    SetUserList(CZorArray<UserRecord>(), 0);
    ASSERT_TRUE(LoadAccessList());
    EXPECT_STREQ(GetUserList()[0].name, "boss");

    // A stalled upload may be taken over after a minute.
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadStart(2)), 0);
    g_now += 60;
    EXPECT_EQ(b.Run(&UserAccessCommand, 'A', UploadStart(2)), 7);
    g_now += 1;
    EXPECT_EQ(b.Run(&UserAccessCommand, 'A', UploadStart(2)), 0);
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadRecord(1, 1, "late", "", "l")), 7);
    EXPECT_EQ(b.Run(&UserAccessCommand, 'A', {'S', 'C'}), 0);
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadStart(2)), 0);
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', {'S', 'C'}), 0);

    a.state.rights = 0;
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', UploadStart(2)), 2);
}

TEST_F(AccessTest, ListSetting) {
    std::vector<Bytes> replies;
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', {'T', 'G'}), 0);
    replies = a.Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(U32At(replies[0], 0), 0u);

    Bytes set = {'T', 'S'};
    AppendU32(set, 0);
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', set), 2);
    a.state.rights = RIGHT_SETTINGS;
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', set), 0) << "an unchanged value is not saved";
    EXPECT_EQ(a.state.settingsChanged, 0);
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', {'T', 'x'}), 1);
    EXPECT_EQ(a.Run(&UserAccessCommand, 'A', {'Z'}), 1);
}

TEST_F(AccessTest, ChecksForOtherServices) {
    uint32_t rights = 0;
    EXPECT_EQ(CheckUserPassword("op", "pw1", true, &rights), 0);
    EXPECT_EQ(rights, 0x0081u);
    EXPECT_EQ(CheckUserPassword("op", "bad", true, &rights), 2);
    EXPECT_EQ(CheckUserPassword("op", nullptr, false, &rights), 0);
    EXPECT_EQ(CheckUserPassword("who", "", true, &rights), 1);
    EXPECT_EQ(CheckUserPassword(nullptr, nullptr, true, &rights), 0);
    EXPECT_EQ(rights, 0x0002u);
    EXPECT_EQ(CheckDefaultRights(0x0003), 0);
    EXPECT_EQ(CheckDefaultRights(0x0080), 3);

    char password[21];
    EXPECT_FALSE(GetUserPassword("admin", password));
    EXPECT_STREQ(password, "secret");
    EXPECT_TRUE(GetUserPassword("who", password));

    EXPECT_TRUE(CheckPasswordMatches("admin", "secret"));
    EXPECT_FALSE(CheckPasswordMatches("admin", "Secret"));
    // The empty name is no account while access control is on.
    EXPECT_FALSE(CheckPasswordMatches("", ""));
    EXPECT_FALSE(CheckPasswordMatches(nullptr, nullptr));
    // One record already turns access control off, yet the empty name still signs nothing.
    SetUserList(List({Record(USER_NAMED, "admin", "secret", 0xFFFF)}), 0);
    EXPECT_FALSE(CheckPasswordMatches("", ""));
    EXPECT_TRUE(CheckPasswordMatches("admin", "secret"));
    SetUserList(CZorArray<UserRecord>(), 0);
    EXPECT_TRUE(CheckPasswordMatches("", ""));
    EXPECT_FALSE(CheckPasswordMatches("admin", "secret"));
    EXPECT_EQ(CheckDefaultRights(1), 4);
    EXPECT_EQ(CheckUserPassword("who", "", true, &rights), 0);
    EXPECT_EQ(rights, 0xFFFFFFFFu);
}

TEST(PasswordWireForm, ScramblerIsAReversible7BitTransform) {
    const char* text = "Pa55 word~!";
    int n = static_cast<int>(strlen(text));
    char scrambled[32], back[32];
    ScramblePassword(scrambled, text, n);
    bool differs = false;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(static_cast<uint8_t>(scrambled[i]) & 0x80, 0);
        differs |= scrambled[i] != text[i];
    }
    EXPECT_TRUE(differs);
    UnscramblePassword(back, reinterpret_cast<const uint8_t*>(scrambled), n);
    EXPECT_STREQ(back, text);
    // The same letter scrambles differently at different places.
    ScramblePassword(scrambled, "aaaa", 4);
    EXPECT_NE(scrambled[0], scrambled[1]);

    // Hex form: two upper-case digits per byte; an odd last digit is dropped.
    Bytes wire = WirePassword("abc");
    ASSERT_EQ(wire.size(), 6u);
    for (uint8_t c : wire)
        EXPECT_TRUE(isdigit(c) || (c >= 'A' && c <= 'F'));
    wire.push_back('7');
    wire.push_back('\t');
    CZorRawInStream in(wire.data(), static_cast<int>(wire.size()));
    char password[21];
    EXPECT_EQ(ReadScrambledPasswordHex(&in, password, '\t'), 0);
    EXPECT_STREQ(password, "abc");
}

GCC_FALSE_POSITIVE_BEGIN("-Wrestrict") // GCC bug 105651: "text" + std::string&& copies no overlap
TEST(AccessListFile, RoundTripAndDamage) {
    SetUserList(List({Record(USER_NAMED, "admin", "secret", 0xFFFF, "Administrator"),
                      Record(USER_EMPTY, "gone", "", 0), Record(USER_NAMED, "guest", "", 2),
                      Record(USER_IP_ENTRY, "10.0.0.5", "", 0x10)}),
                -5);
    uint8_t image[512];
    CZorRawOutStream out(image, sizeof image);
    ASSERT_EQ(SaveAccessListTo(out), 0);
    const Bytes expectedHead = {0, 0, 0, 10, 0xFF, 0xFF, 0xFF, 0xFB, 3, 0, 0, 0xFF, 0xFF, 1};
    ASSERT_GT(out.GetLength(), 14);
    EXPECT_EQ(Bytes(image, image + 14), expectedHead);
    EXPECT_EQ(std::string(image + 14, image + 41), "admin\rAdministrator\rsecret\r");

    SetUserList(CZorArray<UserRecord>(), 0);
    {
        CZorRawInStream in(image, out.GetLength());
        EXPECT_TRUE(LoadAccessListFrom(in));
    }
    CZorArray<UserRecord> list = GetUserList();
    ASSERT_EQ(list.GetSize(), 3);
    EXPECT_STREQ(list[1].name, "guest");
    EXPECT_EQ(list[2].type, USER_IP_ENTRY);
    EXPECT_EQ(GetAccessListSetting(), -5);

    // A record cut short ends the list there.
    {
        CZorRawInStream in(image, out.GetLength() - 3);
        EXPECT_TRUE(LoadAccessListFrom(in));
        EXPECT_EQ(GetUserList().GetSize(), 2);
    }
    // Another version leaves the list as it was.
    image[3] = 9;
    {
        CZorRawInStream in(image, out.GetLength());
        EXPECT_FALSE(LoadAccessListFrom(in));
        EXPECT_EQ(GetUserList().GetSize(), 2);
    }

    // More users than the file's count byte holds are not written as a wrong count.
    CZorArray<UserRecord> many(256);
    for (int i = 0; i < 256; ++i)
        many[i] = Record(USER_NAMED, ("u" + std::to_string(i)).c_str(), "", 0);
    SetUserList(many, 0);
    uint8_t big[16384];
    CZorRawOutStream bigOut(big, sizeof big);
    EXPECT_NE(SaveAccessListTo(bigOut), 0);
    SetUserList(CZorArray<UserRecord>(), 0);
}
GCC_FALSE_POSITIVE_END

} // namespace
