/*
 * Drives the time module through its command handler, as a terminal session would, and checks the
 * result code, the replies, the stored settings and the calls that reach the clock and the SNTP
 * client. The fixture swaps both of those for recorders, so a command's effect is read from g_rtc
 * or from the client's fields. Tests share one module and the process's TZ variable, so SetUp
 * resets both and TearDown restores TZ. The last test works without the fixture and checks the
 * byte layout of the settings record.
 */
#include "foundation/hooks/sntp_hooks.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"
#include "foundation/time/time_module.h"
#include "foundation/time/zor_time.h"
#include "foundation/users/access_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct tm g_rtc;
int g_rtcSets = 0;
// Keeps a copy and a count, so a test can tell a refused date, which leaves the count at 0, from
// one that set the same time again.
void RecordRtc(const struct tm* record) {
    g_rtc = *record;
    ++g_rtcSets;
}

// The test chooses the outcome through startResult and synchronised; the other fields show what
// the module did.
class RecordingSNTPClient : public ISNTPClient {
public:
    void SetServerAddress(uint32_t a) override { address = a; }
    bool IsRunning() const override { return running; }
    bool IsSynchronised() const override { return synchronised; }
    int Start(int, int) override {
        ++starts;
        // A failed start leaves the client stopped, as the module would find it when no socket can
        // be had.
        running = startResult == 0;
        return startResult;
    }
    int Stop() override {
        running = false;
        return 0;
    }
    void AddListener(CSNTPEventListener* l) override { listener = l; }
    void RegisterStatus() override {}

    uint32_t address = 0;
    bool running = false;
    bool synchronised = false;
    int starts = 0;
    int startResult = 0;
    CSNTPEventListener* listener = nullptr;
};

// The module under a fixed zone, with settings cleared, a clock recorder in
// place of the board's clock and an SNTP client that records what it is told.
class TimeModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ok);
        ASSERT_TRUE(flash.ok);
        const char* tz = getenv("TZ");
        // The value is copied because the setenv below may invalidate the pointer; hadTz keeps an
        // unset variable apart from an empty one.
        oldTz = tz ? tz : "";
        hadTz = tz != nullptr;
        setenv("TZ", "UTC0", 1);
        tzset();
        // With no users there is no access control, so the session begun next holds all rights.
        // The list must therefore be emptied first; tests that need a refusal set the rights to 0
        // themselves.
        SetUserList(CZorArray<UserRecord>(), 0);
        BeginTerminalSession(&session.state);
        ASSERT_TRUE(module().EnsureLock());
        // A null stream gives the default settings, which clears what an earlier test left in the
        // shared module.
        module().LoadFrom(nullptr, 0);
        SetRtcSetter(&RecordRtc);
        g_rtcSets = 0;
        SetSNTPClient(&client);
    }
    void TearDown() override {
        // The client is a member of the fixture and dies with it, so it has to be unhooked here.
        SetSNTPClient(nullptr);
        SetRtcSetter(nullptr);
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static CZorTimeModule& module() { return GetTimeModule(); }

    // Text commands differ from binary ones by the leading space in the body. Returns the
    // command's result; the text it prints arrives in the status message, which is handed out only
    // on request.
    int Console(const std::string& line, Bytes* status = nullptr) {
        Bytes body = {' '};
        AppendText(body, line);
        int r = session.Run(&TimeModuleCommand, 't', body);
        Bytes s;
        std::vector<Bytes> replies = session.Replies(&s);
        EXPECT_TRUE(replies.empty()) << "console commands send no reply of their own";
        if (status)
            *status = s;
        return r;
    }
    // Replies are fetched even when the caller passes no vector, so that a test counting replies
    // sees those of its own request.
    int Binary(const Bytes& body, std::vector<Bytes>* replies = nullptr) {
        int r = session.Run(&TimeModuleCommand, 't', body);
        std::vector<Bytes> got = session.Replies();
        if (replies)
            *replies = got;
        return r;
    }

    TestFlash flash;
    TestSession session;
    RecordingSNTPClient client;
    std::string oldTz;
    bool hadTz = false;
};

TEST_F(TimeModuleTest, DateForms) {
    struct Case {
        const char* token;
        int result;
        int year, month, day, hour, minute;
    };
    // Ten digits are yymmddhhmm, where years 00 to 39 belong to 2000 and 40 to 99 to 1900: 39
    // gives 2039, while 40 gives 1940 and is refused. Twelve digits put the century in front.
    // Since 2100 is accepted, the range goes beyond signed 32-bit seconds, which end in 2038.
    const Case cases[] = {
        {"9912312359", 0, 1999, 12, 31, 23, 59},
        {"3912312359", 0, 2039, 12, 31, 23, 59},
        {"7001010000", 0, 1970, 1, 1, 0, 0},
        {"4001010000", 1, 0, 0, 0, 0, 0},          // before the clock's first second
        {"210701010000", 1, 0, 0, 0, 0, 0},        // past its last
        {"199912312359", 0, 1999, 12, 31, 23, 59}, // the century is the first pair
        {"210002281200", 0, 2100, 2, 28, 12, 0},
        {"009912312359", 0, 1999, 12, 31, 23, 59}, // century 00: read as the ten-digit form
        {"123456", 1, 0, 0, 0, 0, 0},
        {"99123123x9", 1, 0, 0, 0, 0, 0},
        {"9913312359", 1, 0, 0, 0, 0, 0},
        {"9912312460", 1, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        g_rtcSets = 0;
        EXPECT_EQ(Console(std::string("date ") + c.token), c.result);
        // A refused token must not reach the clock at all, not even with the fields that were
        // valid.
        if (c.result != 0) {
            EXPECT_EQ(g_rtcSets, 0);
            continue;
        }
        ASSERT_EQ(g_rtcSets, 1);
        EXPECT_EQ(g_rtc.tm_year + 1900, c.year);
        EXPECT_EQ(g_rtc.tm_mon + 1, c.month);
        EXPECT_EQ(g_rtc.tm_mday, c.day);
        EXPECT_EQ(g_rtc.tm_hour, c.hour);
        EXPECT_EQ(g_rtc.tm_min, c.minute);
        EXPECT_EQ(g_rtc.tm_sec, 0);
    }
    EXPECT_TRUE(module().IsTimeAccurate());

    // hhmm keeps today's date.
    time_t now = time(nullptr);
    struct tm today;
    // UTC is the local time here because the fixture sets TZ to UTC0.
    gmtime_r(&now, &today);
    EXPECT_EQ(Console("date 0705"), 0);
    EXPECT_EQ(g_rtc.tm_hour, 7);
    EXPECT_EQ(g_rtc.tm_min, 5);
    EXPECT_EQ(g_rtc.tm_mday, today.tm_mday);
}

TEST_F(TimeModuleTest, DateIsLocalTime) {
    // The entered time is local: the clock gets the same local time back.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(Console("date 9912312359"), 0);
    // Were the time passed on as UTC, 23:59 in EST5 would arrive as 04:59 on the 1st.
    EXPECT_EQ(g_rtc.tm_hour, 23);
    EXPECT_EQ(g_rtc.tm_mday, 31);
    // -t sets the zone offset, which stays the host's.
    EXPECT_EQ(Console("date -t 60"), 0);
    EXPECT_EQ(module().GetZone(0).offset, 18000);
    EXPECT_EQ(Console("date -t"), 1);
}

TEST_F(TimeModuleTest, ConsoleStatusTravelsInTheStatusMessage) {
    setenv("TZ", "EST5", 1);
    tzset();
    for (const char* word : {"Query", "Queryx"}) {
        Bytes status;
        EXPECT_EQ(Console(word, &status), 0);
        // Built from iterators because the status contains a binary number with zero bytes, at
        // which a C string would end.
        std::string text(status.begin(), status.end());
        EXPECT_EQ(text.rfind("DATE: ", 0), 0u) << text;
        size_t zone = text.find("TIMEZONE: EST");
        ASSERT_NE(zone, std::string::npos);
        // The label and the zone name take 13 characters; the hours follow as a four-byte number,
        // not as digits.
        EXPECT_EQ(U32At(status, zone + 13), 5u); // hours west of UTC
        const char* accuracy =
            module().IsTimeAccurate() ? "System time is accurate\r\n" : "System time is not accurate\r\n";
        EXPECT_NE(text.find(accuracy), std::string::npos);
        EXPECT_EQ(status.back(), 0); // the result byte last
    }
    // An unknown word is not an error, whereas a known command with bad arguments returns 1.
    EXPECT_EQ(Console("nothing"), 0);
    EXPECT_EQ(Console("q"), 0); // a one-character token counts as empty
}

TEST_F(TimeModuleTest, ZoneSettingFromTheConsole) {
    EXPECT_EQ(Console("setTZ EST 5:00"), 0);
    EXPECT_STREQ(module().GetZone(0).name, "EST");
    EXPECT_EQ(module().GetZone(0).offset, 18000);

    // Each zone is a name and an offset in hours west, so -1 becomes -3600. The rules follow the
    // POSIX M form, month.week.day/hour, where week 5 means the last one: 3.5.0/2 is the last
    // Sunday of March at 2:00. The minutes may be left out.
    EXPECT_EQ(Console("setTZ CET -1 CEST -2 M 3.5.0/2,M 10.5.0/3:00,"), 0);
    EXPECT_STREQ(module().GetZone(1).name, "CEST");
    EXPECT_EQ(module().GetZone(0).offset, -3600);
    const DaylightRule& start = module().GetRule(0);
    EXPECT_EQ(start.type, 'M');
    EXPECT_EQ(start.date[0], 3);
    EXPECT_EQ(start.date[1], 5);
    EXPECT_EQ(start.date[2], 0);
    EXPECT_EQ(start.hour, 2);
    EXPECT_EQ(module().GetRule(1).date[0], 10);
    EXPECT_EQ(module().GetRule(1).hour, 3);

    // A one-character offset for the daylight zone ends the list: only the
    // standard zone is taken.
    EXPECT_EQ(Console("setTZ PST 8:00 PDT 7"), 0);
    EXPECT_EQ(Console("setTZ PST 8"), 1) << "a one-character offset ends the list before any zone";
    EXPECT_STREQ(module().GetZone(0).name, "PST");
    // The shortened list did not touch the daylight zone, so the name from the earlier command is
    // still there.
    EXPECT_STREQ(module().GetZone(1).name, "CEST");

    EXPECT_EQ(Console("setTZ"), 1);
    EXPECT_EQ(Console("setTZ EST x:00"), 1);
    EXPECT_EQ(Console("setTZ EST 5:-1"), 1);
    EXPECT_EQ(Console("setTZ A 1 B 2 X 1/2,"), 1);

    // Without rights both setting commands fail with 1, while the query stays open to everyone.
    // Binary requests report the same refusal as 2.
    session.state.rights = 0;
    EXPECT_EQ(Console("setTZ EST 5:00"), 1);
    EXPECT_EQ(Console("date 9912312359"), 1);
    EXPECT_EQ(Console("Query"), 0);
}

// Negative values travel as two's complement, so -60 is sent as 0xFFFFFFC4.
Bytes S32(int32_t v) {
    Bytes b;
    AppendU32(b, static_cast<uint32_t>(v));
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(TimeModuleTest, BinarySetAndGet) {
    // Two rules, then none: the CR after the daylight value clears both.
    Bytes twoRules = Concat({{'S', 'Z'},
                             S32(-60),
                             S32(1),
                             {'M'},
                             S32(3),
                             S32(5),
                             S32(0),
                             S32(2),
                             S32(0),
                             S32(0),
                             {'J'},
                             S32(300),
                             S32(3),
                             S32(0),
                             S32(0)});
    // The request holds the zone minutes, the daylight value and two rules. An M rule carries six
    // numbers, three for the date and three for the time; a J rule needs only a day number for its
    // date and so carries four.
    EXPECT_EQ(Binary(twoRules), 0);
    EXPECT_EQ(module().GetRule(0).type, 'M');
    EXPECT_EQ(module().GetRule(1).type, 'J');
    EXPECT_EQ(module().GetRule(1).date[0], 300);
    EXPECT_EQ(module().GetDaylightValue(), 1);
    EXPECT_TRUE(session.state.settingsChanged);

    // The daylight value 2 comes before the bad rule type, so it may be stored only once the whole
    // request has been read.
    EXPECT_EQ(Binary(Concat({{'S', 'Z'}, S32(-60), S32(2), {'X'}})), 6);
    EXPECT_EQ(module().GetDaylightValue(), 1) << "a refused request changes nothing";
    EXPECT_EQ(Binary(Concat({{'S', 'Z'}, S32(0), S32(0)})), 0); // the frame's CR follows
    EXPECT_EQ(module().GetRule(0).type, 0);
    EXPECT_EQ(module().GetRule(1).type, 0);

    // The byte after SN picks the zone: 1 is the daylight zone, and 2 is out of range.
    EXPECT_EQ(Binary(Concat({{'S', 'N', 1}, Bytes{'C', 'E', 'S', 'T', '\r'}})), 0);
    EXPECT_STREQ(module().GetZone(1).name, "CEST");
    EXPECT_EQ(Binary({'S', 'N', 2, 'X', '\r'}), 6);
    {
        // A separate module has none of the shared one's state, so what it shows can only come
        // from storage.
        CZorTimeModule stored; // what the file now holds
        stored.Load();
        EXPECT_STREQ(stored.GetZone(1).name, "CEST");
        EXPECT_EQ(stored.GetRule(0).type, 0);
    }

    // One minute before 2000-01-01 00:00 UTC, hence year 99 and minute 59.
    EXPECT_EQ(Binary(Concat({{'S', 'T'}, S32(946684740)})), 0);
    EXPECT_EQ(g_rtc.tm_year, 99);
    EXPECT_EQ(g_rtc.tm_min, 59);

    std::vector<Bytes> replies;
    EXPECT_EQ(Binary({'G', 'Z'}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Concat({S32(0), S32(0)}));
    EXPECT_EQ(Binary({'G', 'T'}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NEAR(static_cast<double>(U32At(replies[0], 0)), static_cast<double>(time(nullptr)), 5);
    EXPECT_EQ(Binary({'G', 'x'}), 1);
    EXPECT_EQ(Binary({'?'}), 1);

    session.state.rights = 0;
    EXPECT_EQ(Binary(Concat({{'S', 'T'}, S32(0)})), 2);
}

TEST_F(TimeModuleTest, SNTPSettings) {
    // The module registers as listener even while SNTP is disabled; the single start counted
    // further down shows that this call did not start the client.
    module().StartSNTPIfEnabled();
    EXPECT_EQ(client.listener, &module());
    EXPECT_EQ(Binary(Concat({{'N', 'A'}, S32(0x0A000001)})), 0);
    EXPECT_EQ(client.address, 0x0A000001u);
    EXPECT_EQ(module().GetSNTPSettings().serverAddress, 0x0A000001u);

    EXPECT_EQ(Binary({'N', 'E'}), 0);
    EXPECT_EQ(client.starts, 1);
    EXPECT_EQ(module().GetSNTPSettings().enabled, 1);
    EXPECT_EQ(module().GetSNTPSettings().serverAddress, 0x0A000001u) << "'E' keeps the address";

    client.synchronised = true;
    std::vector<Bytes> replies;
    EXPECT_EQ(Binary({'N', 'Q'}, &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    // The address takes bytes 2 to 5, high byte first.
    EXPECT_EQ(replies[0], (Bytes{1, 0, 0x0A, 0, 0, 1, 1, 1}));

    // The client's notification marks the time accurate.
    CZorTimeModule other;
    // A new module is used because an earlier date command may already have marked the shared one
    // accurate. Starting it replaces the listener in the client.
    other.StartSNTPIfEnabled();
    ASSERT_EQ(client.listener, &other);
    EXPECT_FALSE(other.IsTimeAccurate());
    client.listener->OnTimeSynchronised();
    EXPECT_TRUE(other.IsTimeAccurate());

    EXPECT_EQ(Binary({'N', 'D'}), 0);
    EXPECT_FALSE(client.running);
    EXPECT_EQ(Binary({'N', 'Q'}, &replies), 0);
    // Once the client is stopped the reply is seven bytes instead of eight, and the address is
    // kept.
    EXPECT_EQ(replies[0], (Bytes{0, 0, 0x0A, 0, 0, 1, 0}));

    client.startResult = SNTP_START_NO_SOCKET;
    EXPECT_EQ(Binary({'N', 'E'}), 1);
    EXPECT_EQ(Binary({'N', 'x'}), 6);

    session.state.rights = 0;
    EXPECT_EQ(Binary({'N', 'D'}), 2);
    EXPECT_EQ(Binary({'N', 'Q'}, &replies), 0);
}

TEST(TimeModuleFile, RecordLayoutAndUnknownStamps) {
    CZorTimeModule module;
    // Settings made through the public paths, then written and read back.
    uint8_t image[400] = {};
    {
        // The first zone's name starts at 0 and its offset at 40, the server address at 144, the
        // enabled flag at 148 and the daylight value at 280.
        uint8_t record[CZorTimeModule::kRecordBytes] = {};
        memcpy(record, "EST", 3);
        record[40] = 0x50; // 18000 = 0x4650, little-endian
        record[41] = 0x46;
        record[144] = 1; // server 1.0.0.0 as stored: low byte first
        record[148] = 1;
        record[280] = 7;
        CZorRawInStream in(record, sizeof record);
        module.LoadFrom(&in, CZorTimeModule::kFileStamp);
    }
    EXPECT_STREQ(module.GetZone(0).name, "EST");
    EXPECT_EQ(module.GetZone(0).offset, 18000);
    EXPECT_EQ(module.GetSNTPSettings().serverAddress, 1u);
    EXPECT_EQ(module.GetSNTPSettings().enabled, 1);
    EXPECT_EQ(module.GetDaylightValue(), 7);

    CZorRawOutStream out(image, sizeof image);
    ASSERT_EQ(module.SaveTo(out), 0);
    // Four stamp bytes and a 284-byte record. Every record offset therefore lies 4 higher in the
    // image: the zone offset moves from 40 to 44, the daylight value from 280 to 284.
    ASSERT_EQ(out.GetLength(), 288);
    EXPECT_EQ(U32At(Bytes(image, image + 4), 0), 0x20040625u);
    // Comparing four bytes includes the name's terminating zero.
    EXPECT_EQ(memcmp(image + 4, "EST", 4), 0);
    EXPECT_EQ(image[44], 0x50);
    EXPECT_EQ(image[148], 1);
    EXPECT_EQ(image[152], 1);
    EXPECT_EQ(image[284], 7);

    // A stamp the reader does not know, or a short record, gives the defaults.
    for (uint32_t stamp : {0x20040626u, 0x20040625u}) {
        CZorTimeModule other;
        // The unknown stamp comes with a full record, the known one with only 200 bytes. Those 200
        // still contain the zone name and the enabled flag, so the zeros expected below show that
        // a short record is dropped whole, not kept up to the cut.
        CZorRawInStream in(image + 4, stamp == CZorTimeModule::kFileStamp ? 200 : 284);
        other.LoadFrom(&in, stamp);
        EXPECT_EQ(other.GetZone(0).name[0], 0);
        EXPECT_EQ(other.GetSNTPSettings().enabled, 0);
        EXPECT_EQ(other.GetDaylightValue(), 0);
    }
}

} // namespace
