/*
 * Tests how the web server parses and checks the Authorization header and how it words its
 * challenges. Digest tests take a nonce from a real challenge line, compute a client's answer to
 * it with MD5, and pass that answer to the server's check, which reports validity, rights and
 * staleness. The server remembers which nonces and counts were used, so the order of checks within
 * a test matters: an accepted answer changes the outcome of later ones. Time comes from a global
 * counter that the tests move forward by hand.
 */
#include "web/tests/web_test_fixture.h"

#include "web/auth/mime_arg_table.h"
#include "web/http/web_request.h"

#include "foundation/stream/checksum.h"

#include <cstdio>
#include <regex>

namespace {

// Gives the digest as 32 lowercase hex digits. Each snprintf writes two digits and a terminator
// that the next one overwrites; the last, at offset 30, puts its terminator at index 32, hence 33
// bytes.
std::string Md5(const std::string& text) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(&context, text.data(), static_cast<unsigned>(text.size()));
    uint8_t digest[16];
    Md5Final(digest, &context);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Global because the nonce clock is a plain function pointer that can carry no state; SetUp puts
// it back to 1000, so no test inherits another's time.
uint32_t g_now = 1000;
uint32_t TestClock() {
    return g_now;
}

class AuthTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        // Three levels for the tests to tell apart: all rights, none, and only the right to secure
        // pages. Most answers below are the viewer's, so a valid one must report exactly
        // WEB_RIGHT_SECURE.
        SetUsers({{"admin", "pw", ALL_RIGHTS}, {"guest", "", 0}, {"viewer", "look", WEB_RIGHT_SECURE}});
        g_now = 1000;
        SetNonceClock(TestClock);
    }
    void TearDown() override {
        // Unhooks the test clock before the base class tears the server down, so that nothing
        // after this test reads the hand-moved time.
        SetNonceClock(nullptr);
        WebFixture::TearDown();
    }

    // A fresh nonce as a challenge issues it.
    static std::string IssueNonce(const char* realm = "secure") {
        // Has to be a named string: the match results hold iterators into it, and these are read
        // again when the captured group is copied out in the return.
        const std::string line = BuildDigestChallenge(realm, "10.0.0.1");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, std::regex("nonce=\"([0-9a-f]{32})\"")));
        return m[1];
    }

    // Builds the answer as a browser would with qop=auth: MD5(HA1:nonce:nc:cnonce:auth:HA2), where
    // HA1 covers user, realm and password, and HA2 method and uri. The count goes into both the
    // hash and the header text. The quoted response stands last, so its closing quote ends the
    // list and no value is lost.
    static std::string Answer(const std::string& user, const std::string& password, const std::string& nonce,
                              const std::string& uri, const std::string& realm = "secure",
                              const std::string& method = "GET", const std::string& nc = "00000001") {
        const std::string ha1 = Md5(user + ":" + realm + ":" + password);
        const std::string ha2 = Md5(method + ":" + uri);
        const std::string response = Md5(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2);
        return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
               uri + "\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" + response + "\"";
    }

    // The method and target here are those of the request as the server sees it, independent of
    // those hashed by Answer; the tests make the two differ on purpose. The length is passed
    // explicitly, so a trailing space in the value counts.
    static int Check(const std::string& value, const char* target, uint32_t* rights, bool* stale = nullptr,
                     const char* method = "GET") {
        return CheckAuthorization(value.c_str(), static_cast<int>(value.size()), method, target, rights,
                                  stale, 0);
    }
};

// A value is stored once something ends it: a comma, a semicolon, a space or the closing quote. So
// "d=x" at the very end and the unclosed "q" are dropped while the result stays 0. An error gives
// -1 but keeps the pairs completed before it, as "ok" shows. A comma between a name and its '='
// does not part them: "a,=b;" stores a as "b".
TEST_F(AuthTest, ArgumentListsParseByTheirStateMachine) {
    struct Case {
        const char* text;
        int result;
        std::vector<std::pair<const char*, const char*>> pairs;
        std::vector<const char*> absent;
    } cases[] = {
        {"a=1, b=\"two words\" ,c=3;d=x", 0, {{"a", "1"}, {"b", "two words"}, {"c", "3"}}, {"d"}},
        {"realm =\"r\"", 0, {{"realm", "r"}}, {}},
        {"realm = \"r\"", -1, {}, {"realm"}}, // nothing may stand between '=' and the value
        {"q=\"open", 0, {}, {"q"}},
        {"x=\"a,b=c\"", 0, {{"x", "a,b=c"}}, {"b"}},
        {"a,=b;", 0, {{"a", "b"}}, {}},
        {"a b", -1, {}, {}},
        {"=x", -1, {}, {}},
        {"a=,b", -1, {}, {}},
        {"ok=1, \x01", -1, {{"ok", "1"}}, {}},
    };
    for (const Case& c : cases) {
        CMIMEArgTable table;
        EXPECT_EQ(table.Parse(c.text, -1), c.result) << c.text;
        for (const auto& pair : c.pairs) {
            const char* value = table.GetValue(pair.first, true);
            ASSERT_NE(value, nullptr) << c.text << " " << pair.first;
            EXPECT_STREQ(value, pair.second) << c.text;
        }
        for (const char* name : c.absent)
            EXPECT_EQ(table.GetValue(name, true), nullptr) << c.text << " " << name;
    }
    CMIMEArgTable counted;
    EXPECT_EQ(counted.Parse("a=1, b=2", 3), 0); // "a=1" without its end: nothing stored
    EXPECT_EQ(counted.GetValue("a", false), nullptr);
}

// The scheme name matches in either case and several spaces may follow it. Valid base64 under
// another scheme is refused, and so is decoded text without a colon, since user and password
// cannot be separated.
TEST_F(AuthTest, BasicCredentials) {
    struct Case {
        const char* value;
        int valid;
        uint32_t rights;
    } cases[] = {
        {"Basic dmlld2VyOmxvb2s=", 1, WEB_RIGHT_SECURE}, // viewer:look
        {"basic   YWRtaW46cHc=", 1, ALL_RIGHTS},         // admin:pw
        {"Basic dmlld2VyOnh4", 0, 0},                    // viewer:xx
        {"Basic bm9ib2R5OmE=", 0, 0},                    // nobody:a
        {"Basic dmlld2Vy", 0, 0},                        // no colon
        {"Basic !!!!", 0, 0},
        {"Basic ", 0, 0},
        {"Basic", 0, 0},
        {"Bearer dmlld2VyOmxvb2s=", 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t rights = 0;
        EXPECT_EQ(Check(c.value, "/secure/p.html", &rights), c.valid) << c.value;
        // Rights are compared only for accepted credentials; the test makes no demand on what a
        // refusal leaves there.
        if (c.valid) {
            EXPECT_EQ(rights, c.rights) << c.value;
        }
    }
}

TEST_F(AuthTest, DigestAnswersCountOnlyForIssuedNoncesTheirRealmAndTarget) {
    const std::string nonce = IssueNonce();
    uint32_t rights = 0;
    EXPECT_EQ(Check(Answer("viewer", "look", nonce, "/secure/p.html"), "/secure/p.html", &rights), 1);
    EXPECT_EQ(rights, WEB_RIGHT_SECURE);
    // From here each call departs from the accepted answer in one respect: the target, the request
    // method, the password, the user, and last a nonce that has the right form but was never
    // issued.
    EXPECT_EQ(Check(Answer("viewer", "look", nonce, "/secure/p.html"), "/secure/q.html", &rights), 0);
    EXPECT_EQ(
        Check(Answer("viewer", "look", nonce, "/secure/p.html"), "/secure/p.html", &rights, nullptr, "HEAD"),
        0);
    EXPECT_EQ(Check(Answer("viewer", "bad", nonce, "/secure/p.html"), "/secure/p.html", &rights), 0);
    EXPECT_EQ(Check(Answer("ghost", "look", nonce, "/secure/p.html"), "/secure/p.html", &rights), 0);
    EXPECT_EQ(Check(Answer("viewer", "look", Md5("1:2"), "/secure/p.html"), "/secure/p.html", &rights), 0);
    // A nonce issued for another realm does not serve this one.
    const std::string soapNonce = IssueNonce("soap");
    EXPECT_EQ(Check(Answer("viewer", "look", soapNonce, "/secure/p.html"), "/secure/p.html", &rights), 0);
    // The same nonce with the same count passes once the realm fits, so the refusal just above did
    // not use the count up.
    EXPECT_EQ(Check(Answer("viewer", "look", soapNonce, "/x", "soap"), "/x", &rights), 1);
    // Without qop the answer is the short form, which holds once; with qop, nc and cnonce must be there.
    const std::string ha1 = Md5("viewer:secure:look"), ha2 = Md5("GET:/s");
    const std::string once = IssueNonce();
    // The short form hashes only HA1:nonce:HA2. It carries no count, so a second use could not be
    // told from a repeat.
    const std::string shortForm = "Digest username=\"viewer\", realm=\"secure\", nonce=\"" + once +
                                  "\", uri=\"/s\", response=\"" + Md5(ha1 + ":" + once + ":" + ha2) + "\"";
    EXPECT_EQ(Check(shortForm, "/s", &rights), 1);
    EXPECT_EQ(Check(shortForm, "/s", &rights), 0);
    // A bare value at the very end is lost, so a trailing cnonce leaves the answer incomplete.
    const std::string other = IssueNonce();
    const std::string bareEnd = "Digest username=\"viewer\", realm=\"secure\", nonce=\"" + other +
                                "\", uri=\"/s\", qop=auth, nc=00000001, response=\"" +
                                Md5(ha1 + ":" + other + ":00000001:abc:auth:" + ha2) + "\", cnonce=abc";
    EXPECT_EQ(Check(bareEnd, "/s", &rights), 0);
    // One added space ends the cnonce value and makes the answer complete. It also shows that the
    // incomplete attempt left count 00000001 unused.
    EXPECT_EQ(Check(bareEnd + " ", "/s", &rights), 1);
    EXPECT_EQ(Check("Digest", "/s", &rights), 0);
    EXPECT_EQ(Check("Digest x=\"", "/s", &rights), 0);
}

TEST_F(AuthTest, ExpiredNoncesAskForAFreshChallengeMarkedStale) {
    const std::string nonce = IssueNonce();
    const std::string answer = Answer("viewer", "look", nonce, "/secure/p.html");
    uint32_t rights = 0;
    bool stale = false;
    // Tests both sides of the limit: at an age of the lifetime less one the nonce still serves, at
    // exactly the lifetime it is refused.
    g_now += WEB_NONCE_LIFETIME_S - 1;
    EXPECT_EQ(Check(answer, "/secure/p.html", &rights, &stale), 1);
    g_now += 1;
    EXPECT_EQ(Check(answer, "/secure/p.html", &rights, &stale), 0);
    EXPECT_TRUE(stale);

    PutFile("/webs/p.html", "x");
    FsMakeDir("/webs/secure");
    PutFile("/webs/secure/p.html", "secret");
    const std::string reply = Get("/secure/p.html", "Authorization: " + answer + "\r\n");
    // The search text includes the blank line, so the challenge must be the last header. The flag
    // is TRUE for the expired answer and FALSE for a request without credentials.
    EXPECT_NE(reply.find("stale=\"TRUE\"\r\n\r\n"), std::string::npos) << reply;
    EXPECT_NE(Get("/secure/p.html").find("stale=\"FALSE\"\r\n\r\n"), std::string::npos);
}

TEST_F(AuthTest, NoncesOutliveAnyNumberOfChallengesAndEachCountHoldsOnce) {
    // Challenges without answers, however many, leave a pending nonce valid.
    const std::string pending = IssueNonce();
    for (int i = 0; i < 4 * WEB_NONCE_COUNT; ++i)
        IssueNonce();
    uint32_t rights = 0;
    EXPECT_EQ(Check(Answer("viewer", "look", pending, "/s"), "/s", &rights), 1);
    // A recorded answer sent again is refused as stale; each later count, and each count skipped
    // within the window below the highest, holds once.
    const struct {
        const char* nc;
        int valid;
    } uses[] = {{"00000001", 0}, {"00000003", 1}, {"00000002", 1}, {"00000002", 0}, {"00000003", 0},
                {"00000050", 1}, {"00000011", 1}, {"00000010", 0}, {"00000000", 0}, {"x", 0}};
    // Counts are hexadecimal. After 50 (80) is taken, 11 (17) lies 63 below and still passes,
    // while 10 (16) lies 64 below and is refused although it was never used: the window covers the
    // highest count and the 63 before it. Zero and text that is no number are refused too.
    for (const auto& use : uses) {
        bool stale = false;
        EXPECT_EQ(
            Check(Answer("viewer", "look", pending, "/s", "secure", "GET", use.nc), "/s", &rights, &stale),
            use.valid)
            << use.nc;
    }
    bool stale = false;
    EXPECT_EQ(Check(Answer("viewer", "look", pending, "/s"), "/s", &rights, &stale), 0);
    // Stale rather than plainly wrong, so a client can answer a new nonce without asking the user
    // for the password again.
    EXPECT_TRUE(stale);
}

TEST_F(AuthTest, ForgettingAUsedNonceNeverLetsItsAnswerBackIn) {
    // Once the used nonces fill their table, the oldest goes, and with it every unrecorded nonce
    // issued up to then: none of them could be told from a repeat.
    std::vector<std::string> nonces;
    // One nonce more than the table holds, all issued at the same clock value; accepting the last
    // pushes out the first.
    for (int i = 0; i <= WEB_NONCE_COUNT; ++i)
        nonces.push_back(IssueNonce());
    uint32_t rights = 0;
    for (const std::string& nonce : nonces)
        ASSERT_EQ(Check(Answer("viewer", "look", nonce, "/s"), "/s", &rights), 1);
    bool stale = false;
    EXPECT_EQ(Check(Answer("viewer", "look", nonces.front(), "/s"), "/s", &rights, &stale), 0);
    EXPECT_TRUE(stale);
    EXPECT_EQ(Check(Answer("viewer", "look", nonces.back(), "/s"), "/s", &rights), 0);
    // The clock has to move on: a nonce issued at the old value would count among those given up
    // with the forgotten one.
    g_now += 1;
    EXPECT_EQ(Check(Answer("viewer", "look", IssueNonce(), "/s"), "/s", &rights), 1);
}

TEST_F(AuthTest, ChallengesHaveTheirExactForm) {
    const std::string opaque = Md5("MorvantisEmulator");
    EXPECT_EQ(std::string(WebDigestOpaque()), opaque);
    const std::string line = BuildDigestChallenge("secure", "10.1.2.3");
    // The whole line must match, including its uneven spacing: no blank after the commas behind
    // domain and opaque, but one after the others.
    EXPECT_TRUE(std::regex_match(
        line, std::regex("WWW-Authenticate: Digest realm=\"secure\", domain=\"10\\.1\\.2\\.3\","
                         "qop=\"auth\", nonce=\"[0-9a-f]{32}\", opaque=\"" +
                         opaque + "\",algorithm=\"MD5\", stale=\"FALSE\"\r\n")))
        << line;
    EXPECT_NE(BuildDigestChallenge(nullptr, nullptr).find("realm=\"\", domain=\"\","), std::string::npos);
    // Both are issued at the same clock value, so time alone cannot be what sets nonces apart.
    EXPECT_NE(IssueNonce(), IssueNonce());

    std::string block;
    GetWebServerModule().m_authMode = 0;
    ASSERT_EQ(SendAuthChallenge(1, 0, &block), 0);
    EXPECT_EQ(block,
              "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"protected pages\"\r\n\r\n");
    GetWebServerModule().m_authMode = 1;
    ASSERT_EQ(SendAuthChallenge(1, 1, &block), 0);
    // The status line with its line end takes 27 characters and "WWW-Authenticate: Digest" 24,
    // which makes 51.
    EXPECT_EQ(block.substr(0, 51), "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest");
    EXPECT_EQ(block.substr(block.size() - 4), "\r\n\r\n");
}

} // namespace
