// The module's settings and 'W' command over a terminal session, and the server on a real socket.
#include "web/tests/web_test_fixture.h"

#include "web/ssi/document_body.h"

#include "comms/terminal/system_terminal.h"
#include "foundation/filestream/file_stream.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Every test runs with the server's port set to 0, so the system picks a free one and the tests
// read it back with GetHttpServerPort. The real port is put back in TearDown.
class ModuleTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        SetWebServerPort(0);
        ResetModule();
    }
    // The server stops first, so no worker is still running while the module's flags and the
    // fixture are reset. This also covers a test that a failed ASSERT left with its server up.
    void TearDown() override {
        StopHttpServer();
        ResetModule();
        SetWebServerPort(WEB_SERVER_PORT);
        WebFixture::TearDown();
    }
    // The module is one object for the whole process, so its state would carry over from test to
    // test. It is reset on both sides of a test, to digest mode and disabled.
    static void ResetModule() {
        CWebServerModule::CBGCallback& m = GetWebServerModule();
        m.m_authMode = WEB_AUTH_DIGEST;
        m.m_enabled = false;
        m.m_running = false;
    }
    static std::string SettingsFile() {
        FsFile* file = FsOpen(WEB_SETTINGS_FILE, "rb");
        if (!file)
            return "<none>";
        char buffer[64];
        int n = FsRead(buffer, 1, sizeof buffer, file);
        FsClose(file);
        return std::string(buffer, static_cast<size_t>(n > 0 ? n : 0));
    }
    // Builds a full set request: the letters 'S' 'S', the mode in four bytes and the enabled flag
    // in one.
    static Bytes Settings(int32_t mode, uint8_t enabled) {
        Bytes b = {'S', 'S'};
        AppendU32(b, static_cast<uint32_t>(mode));
        b.push_back(enabled);
        return b;
    }
    // Returns the first reply to 'S' 'Q': the mode in four bytes, high byte first, then the
    // enabled flag. Without a reply it returns an empty value, so the caller's comparison fails
    // instead of indexing past the end.
    static Bytes Query(TestSession& session) {
        EXPECT_EQ(session.Run(WebSettingsCommand, 'W', {'S', 'Q'}), 0);
        std::vector<Bytes> replies = session.Replies();
        return replies.empty() ? Bytes{} : replies[0];
    }
};

// The file is nine bytes: a version and a mode of four bytes each, high byte first, then the
// enabled flag. LoadSettings returns false when it has taken the values and true when it finds no
// file or a short one. The strings carry explicit lengths because they contain zero bytes.
TEST_F(ModuleTest, SettingsFileIsReadOnlyInItsOwnVersion) {
    EXPECT_TRUE(CWebServerModule::LoadSettings()); // no file
    EXPECT_EQ(GetWebServerModule().m_authMode.load(), 1);
    EXPECT_FALSE(GetWebServerModule().m_enabled.load());
    // Version 2 with mode 0 and enabled 1: both values differ from the defaults, so taking either
    // one would show.
    PutFile(WEB_SETTINGS_FILE, std::string("\0\0\0\2\0\0\0\0\1", 9));
    CWebServerModule::LoadSettings();
    EXPECT_EQ(GetWebServerModule().m_authMode.load(), 1);
    EXPECT_FALSE(GetWebServerModule().m_enabled.load());
    PutFile(WEB_SETTINGS_FILE, std::string("\0\0\0\1\0\0\0\0", 8)); // short
    EXPECT_TRUE(CWebServerModule::LoadSettings());
    EXPECT_EQ(GetWebServerModule().m_authMode.load(), 1);
    // Mode 7 is taken as it stands, without a range check. The flag 5 becomes true in memory and
    // is therefore written back as 1.
    PutFile(WEB_SETTINGS_FILE, std::string("\0\0\0\1\0\0\0\7\5", 9));
    EXPECT_FALSE(CWebServerModule::LoadSettings());
    EXPECT_EQ(GetWebServerModule().m_authMode.load(), 7);
    EXPECT_TRUE(GetWebServerModule().m_enabled.load()); // normalised from 5
    EXPECT_FALSE(CWebServerModule::SaveSettings());
    EXPECT_EQ(SettingsFile(), std::string("\0\0\0\1\0\0\0\7\1", 9));
}

// Drives the command through one session from the defaults to a running server and back, so each
// step relies on the state the one before it left.
TEST_F(ModuleTest, WebCommandSetsQueriesStartsAndStops) {
    TestSession session;
    ASSERT_TRUE(session.ok);
    EXPECT_EQ(Query(session), Bytes({0, 0, 0, 1, 0}));
    session.state.rights = 0;
    EXPECT_EQ(session.Run(WebSettingsCommand, 'W', Settings(0, 1)), TERM_STATUS_NOT_PERMITTED);
    session.Replies();
    session.state.rights = ALL_RIGHTS;
    // Only two bytes follow 'S' 'S' where five are needed. The check on m_enabled below covers
    // this refusal and the one for missing rights.
    EXPECT_EQ(session.Run(WebSettingsCommand, 'W', {'S', 'S', 0, 0}), TERM_STATUS_BAD_REQUEST);
    session.Replies();
    EXPECT_FALSE(GetWebServerModule().m_enabled.load());
    // An unknown first letter, an unknown second letter, and 'F' while no FTP command is set all
    // give the same status.
    for (Bytes letters : {Bytes{'X'}, Bytes{'S', 'X'}, Bytes{'F', 'Q'}}) {
        EXPECT_EQ(session.Run(WebSettingsCommand, 'W', letters), TERM_STATUS_UNKNOWN);
        session.Replies();
    }

    // Both change: the start saves the file while the old mode is still in place.
    EXPECT_EQ(session.Run(WebSettingsCommand, 'W', Settings(0, 1)), 0);
    session.Replies();
    EXPECT_EQ(session.state.settingsChanged, 1);
    EXPECT_TRUE(IsHttpServerRunning());
    EXPECT_EQ(SettingsFile(), std::string("\0\0\0\1\0\0\0\1\1", 9));
    // Memory now holds mode 0 while the file written by the start still holds mode 1.
    EXPECT_EQ(Query(session), Bytes({0, 0, 0, 0, 1}));
    // Kept to show that the next command leaves the running server alone, since a restart on port
    // 0 would normally bring another port.
    const uint16_t port = GetHttpServerPort();
    // The same enabled value with a new mode changes only the mode, in memory.
    EXPECT_EQ(session.Run(WebSettingsCommand, 'W', Settings(1, 1)), 0);
    session.Replies();
    EXPECT_EQ(GetHttpServerPort(), port);
    EXPECT_EQ(SettingsFile(), std::string("\0\0\0\1\0\0\0\1\1", 9));
    // Memory is back at mode 1 and enabled, which is what the file already holds, so this save
    // leaves the same nine bytes.
    EXPECT_EQ(SaveWebSettingsHook(), 0);
    EXPECT_EQ(SettingsFile(), std::string("\0\0\0\1\0\0\0\1\1", 9));

    // The buffer has room for more than the two bytes expected, so the length check also shows
    // that nothing follows them.
    char record[8] = {};
    CZorRawOutStream status(record, sizeof record);
    EXPECT_EQ(GetWebServerModule().WriteStatus(&status), 0);
    EXPECT_EQ(std::string(record, static_cast<size_t>(status.GetLength())), std::string("\5\1", 2));

    // Only the enabled flag changes here. That stops the server and writes the file at once, with
    // 0 as its last byte.
    EXPECT_EQ(session.Run(WebSettingsCommand, 'W', Settings(1, 0)), 0);
    session.Replies();
    EXPECT_FALSE(IsHttpServerRunning());
    EXPECT_FALSE(GetWebServerModule().m_running.load());
    EXPECT_EQ(SettingsFile(), std::string("\0\0\0\1\0\0\0\1\0", 9));

    // 'W' 'F' goes to the FTP settings command once one is there.
    SetFtpSettingsCommand([](TMState*) { return 0; });
    EXPECT_EQ(session.Run(WebSettingsCommand, 'W', {'F', 'Q'}), 0);
    session.Replies();
    // The hook belongs to the whole process, so it is cleared for the tests that expect 'F' to be
    // unknown.
    SetFtpSettingsCommand(nullptr);
}

TEST_F(ModuleTest, StartUpMakesTheRootAndStartsWhenEnabled) {
    FsDelete("/webs"); // gone only when empty; the step must cope either way
    // SetUp left the module disabled, so the server can only come up because InitWebServer reads
    // this enabled record.
    PutFile(WEB_SETTINGS_FILE, std::string("\0\0\0\1\0\0\0\0\1", 9));
    ResetVfs();
    EXPECT_EQ(InitWebServer(), 0);
    FsFileInfo info{};
    ASSERT_EQ(FsGetFileInfo("/webs", &info), 0);
    EXPECT_EQ(info.isDirectory, 1);
    EXPECT_TRUE(IsHttpServerRunning());
    EXPECT_NE(VfsFindEntry("/cgi_bin"), nullptr);
    EXPECT_NE(VfsFindEntry("/scr_bin"), nullptr);
    // Undoes the registration that InitWebServer made, which would otherwise outlive this test.
    RemoveServiceCallback(&GetWebServerModule());
}

// Returns a connected socket that the caller must close, or -1 with the socket already closed.
int Connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads until the peer closes, an error occurs or 60 seconds pass without data, and returns what
// came so far. It does not report which of these ended it, so callers compare the content.
std::string ReadAll(int s) {
    timeval wait{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

// A worker stuck in a send must come free by time-out. The small request can be answered only
// after that, so its waiting time is what the test measures.
TEST_F(ModuleTest, AClientThatStopsReadingFreesItsWorkerAfterTheSendTimeOut) {
    PutFile("/webs/big.bin", std::string(6 * 1048576, 'z'));
    PutFile("/webs/a.txt", "small");
    ASSERT_EQ(StartHttpServer(0, WebRequestCallback), 0);
    const uint16_t port = GetHttpServerPort();
    // Every worker busy with a client that never reads its large answer.
    std::vector<int> stalled;
    // These clients and the later small request all come from the one loopback address, so the
    // limit per source applies to them together.
    for (int i = 0; i < HTTP_WORKER_COUNT; ++i) {
        int s = Connect(port);
        ASSERT_GE(s, 0);
        // A small receive buffer fills early, so the server's send of the 6 MiB file blocks.
        int small = 4096;
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const char request[] = "GET /big.bin HTTP/1.1\r\n\r\n";
        ASSERT_EQ(send(s, request, sizeof request - 1, 0), static_cast<ssize_t>(sizeof request - 1));
        stalled.push_back(s);
    }
    // The clock starts after the stalled clients have sent their requests, so their time-outs may
    // already be running. The 2000 taken off the limit below allows for that.
    const int32_t start = KSGetTicks();
    int s = Connect(port);
    ASSERT_GE(s, 0);
    const char request[] = "GET /a.txt HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(s, request, sizeof request - 1, 0), static_cast<ssize_t>(sizeof request - 1));
    const std::string answer = ReadAll(s);
    const int32_t waited = KSGetTicks() - start;
    close(s);
    EXPECT_EQ(Body(answer), "small");
    EXPECT_GE(waited, HTTP_SEND_STALL_MS - 2000); // served once a stalled send gave up
    // Closing these sockets makes sends still blocked on them fail, so stopping the server need
    // not wait for more time-outs.
    for (int t : stalled)
        close(t);
    EXPECT_EQ(StopHttpServer(), 0);
}

int ConnectFrom(uint16_t port, uint32_t source) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(s);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Requests from 127.0.0.2 stay in the handler until released (bounded); others are answered at once.
constexpr uint32_t kHoldingSource = 0x7F000002;
// Counts the held requests that have entered the handler. It never goes down during a test, so it
// also shows whether more than the share got in.
std::atomic<int> g_held{0};
std::atomic<bool> g_release{false};

// Tells the sources apart by the peer address of the socket. The wait ends after 6000 rounds even
// without a release, so a test that fails early still gets its workers back.
void HoldingHandler(CWebRequest&, CHttpConnection& connection) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(connection.Socket(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (peer.sin_addr.s_addr == htonl(kHoldingSource)) {
        g_held.fetch_add(1);
        for (int i = 0; i < 6000 && !g_release.load(); ++i)
            KSSleep(10);
    }
    connection.SendText("done");
}

// Opens as many connections from one address as there are workers. Only HTTP_WORKERS_PER_SOURCE of
// them may reach the handler, which leaves a worker for another address.
TEST_F(ModuleTest, OneSourceHoldsAtMostItsShareOfTheWorkers) {
    g_held = 0;
    g_release = false;
    ASSERT_EQ(StartHttpServer(0, HoldingHandler), 0);
    const uint16_t port = GetHttpServerPort();
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    std::vector<int> busy;
    for (int i = 0; i < HTTP_WORKER_COUNT; ++i) {
        const int s = ConnectFrom(port, kHoldingSource);
        ASSERT_GE(s, 0);
        ASSERT_EQ(send(s, request, sizeof request - 1, 0), static_cast<ssize_t>(sizeof request - 1));
        busy.push_back(s);
    }
    // The second address must not connect before the share is used up, or its answer would prove
    // nothing.
    for (int i = 0; i < 6000 && g_held.load() < HTTP_WORKERS_PER_SOURCE; ++i)
        KSSleep(10);
    // Another address is served while the first holds its share; the first's further requests wait.
    const int other = ConnectFrom(port, INADDR_LOOPBACK);
    ASSERT_GE(other, 0);
    ASSERT_EQ(send(other, request, sizeof request - 1, 0), static_cast<ssize_t>(sizeof request - 1));
    EXPECT_EQ(ReadAll(other), "done");
    close(other);
    // Still exactly the share after the other client was served, so the waiting requests did not
    // slip in meanwhile.
    EXPECT_EQ(g_held.load(), HTTP_WORKERS_PER_SOURCE);
    // Frees the held requests. Those still waiting for a worker then find the flag set and pass
    // through without a pause.
    g_release = true;
    for (int s : busy) {
        EXPECT_EQ(ReadAll(s), "done");
        close(s);
    }
    EXPECT_EQ(StopHttpServer(), 0);
}

TEST_F(ModuleTest, TwentyClientsAtOnceAreAllServed) {
    PutFile("/webs/a.txt", "twenty");
    ASSERT_EQ(StartHttpServer(0, WebRequestCallback), 0);
    const uint16_t port = GetHttpServerPort();
    // Sized before the threads start and not resized later, so each thread writes its own element
    // without a lock.
    std::vector<std::string> answers(20);
    std::vector<std::thread> clients;
    for (int i = 0; i < 20; ++i) {
        // The index is copied because the loop goes on changing it. The answers are taken by
        // reference, which holds because the threads are joined first. A client that cannot
        // connect leaves its string empty, and the comparison then fails.
        clients.emplace_back([&answers, i, port] {
            int s = Connect(port);
            if (s < 0)
                return;
            const char request[] = "GET /a.txt HTTP/1.0\r\n\r\n";
            send(s, request, sizeof request - 1, 0);
            answers[static_cast<size_t>(i)] = ReadAll(s);
            close(s);
        });
    }
    for (std::thread& t : clients)
        t.join();
    for (const std::string& a : answers)
        EXPECT_EQ(Body(a), "twenty");
    EXPECT_EQ(StopHttpServer(), 0);
    // After the stop nothing listens on the port any more, so a new connection is refused.
    EXPECT_LT(Connect(port), 0);
}

// A directive that is not understood writes nothing and still returns 0, so the page goes on.
// Leading blanks, a tab and a missing closing quote are accepted, while an unquoted value, a wrong
// argument name or "Echo" is not. The 7 passed below is the number that appears in the image and
// results addresses.
TEST_F(ModuleTest, IncludeDirectivesParseTheirArguments) {
    struct Case {
        const char* directive;
        const char* output;
    } cases[] = {
        {"echo var=\"DOCUMENT_NAME\"", "p.shtml"},
        {"echo var=\"DOCUMENT_URI\" extra=\"1\"", "/webs/dir/p.shtml"},
        {"  echo\tvar=\"DOCUMENT_NAME", "p.shtml"},
        {"echo var=DOCUMENT_URI", ""},
        {"echo name=\"DOCUMENT_URI\"", ""},
        {"echo var=\"\"", ""},
        {"echo var=\"OTHER\"", ""},
        {"echo", ""},
        {"Echo var=\"DOCUMENT_NAME\"", ""},
        {"", ""},
        {"inspect x=\"image\"", "<img src=\"/cgi_bin/image.cgi?n7\""},
        {"inspect x=\"image\" y=\"document\"", "/cgi_bin/image.cgi?n7&document"},
        {"inspect x=\"results\" y=\"document\"", "/cgi_bin/result_table.cgi?7&document"},
        {"inspect x=\"results\" y=\"xmldoc\"", "/cgi_bin/result_table.cgi?7&xmldoc"},
        {"inspect x=\"results\"", ""},
        {"inspect x=\"other\"", ""},
        {"exec cmd=\"NoSuchScript\"", ""},
        {"exec cmd=\"../cgi_bin/x\"", ""},
    };
    for (const Case& c : cases) {
        CMemoryConnection connection;
        EXPECT_EQ(RunIncludeDirective(c.directive, &connection, "/webs/dir/p.shtml", 30, 7, true), 0)
            << c.directive;
        EXPECT_EQ(connection.written, c.output) << c.directive;
    }
    // Null arguments are an error, unlike an unknown directive.
    EXPECT_EQ(RunIncludeDirective(nullptr, nullptr, "x", 0, 0, true), HTTP_ERR_BAD_ARGUMENT);
    // "exec" runs the script entry only for a requester holding the right to run scripts.
    struct CHelloEntry : CVfsExecDirEntry {
        int Execute(CZorIStream*, CZorOStream* output, const char* const*, int, int32_t) override {
            output->Write("hello", 5);
            return 0;
        }
    };
    // The directive names only "Hello"; the lookup adds the /scr_bin directory.
    ASSERT_EQ(AddVfsExecEntry("/scr_bin/Hello", new CHelloEntry()), 0);
    for (bool runScripts : {true, false}) {
        CMemoryConnection connection;
        EXPECT_EQ(RunIncludeDirective(" exec cmd=\"Hello\"", &connection, "/webs/p.shtml", 30, 7, runScripts),
                  0);
        EXPECT_EQ(connection.written, runScripts ? "hello" : "");
    }
    // Taking the counter also clears it, so the second call gives 0. 65535 is the largest value
    // that fits in 16 bits.
    SetIncludeCounter(65535);
    EXPECT_EQ(TakeIncludeCounter(), 65535);
    EXPECT_EQ(TakeIncludeCounter(), 0);
}

// A background script's entry: its arguments and run limit go to the page.
class CScriptEntry : public CVfsExecDirEntry {
public:
    int Execute(CZorIStream*, CZorOStream* output, const char* const* arguments, int count,
                int32_t limit) override {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += std::string(arguments[i]) + ",";
        text += std::to_string(limit);
        output->Write(text.data(), static_cast<int>(text.size()));
        return 0;
    }
};

// The script's own name comes first, then the value of a="1" without its name, then the limit. The
// brackets show that the output stands exactly where the directive was.
TEST_F(ModuleTest, ExecRunsTheScriptEntryIntoThePage) {
    ASSERT_EQ(AddVfsExecEntry("/scr_bin/Counter", new CScriptEntry()), 0);
    PutFile("/webs/run.shtml", "[<--#exec cmd=\"Counter\" a=\"1\"-->]");
    EXPECT_EQ(Body(Get("/run.shtml")), "[Counter,1,30000]");
}

} // namespace

// Bytes given to SendBeforeNext wait for the next Send and go out ahead of it, or when the
// connection is destroyed if no Send comes. Send reports only the size of its own data: for "body"
// it returns 4 although eight bytes leave.
TEST(SocketConnection, HeldBytesLeadTheNextSendOrLeaveAtTheEnd) {
    const std::string big(200000, 'b'); // more than one send joins
    const struct {
        std::vector<std::string> sends;
        std::string expected;
    } cases[] = {
        {{"body"}, "headbody"},
        {{}, "head"},
        {{big, "tail"}, "head" + big + "tail"},
    };
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::string received;
        // The reader must run during the sends, because 200000 bytes may not fit in the socket's
        // buffer and Send would then block.
        std::thread reader([&] { received = ReadAll(pair[1]); });
        {
            // The end of this scope destroys the connection, which sends what is still held and
            // closes pair[0]. The reader needs that close to see the end of the stream.
            CSocketConnection connection(pair[0]);
            connection.SendBeforeNext("he");
            connection.SendBeforeNext("ad");
            for (const std::string& piece : c.sends)
                EXPECT_EQ(connection.Send(piece.data(), static_cast<int>(piece.size())),
                          static_cast<int>(piece.size()));
        }
        reader.join();
        close(pair[1]);
        EXPECT_EQ(received, c.expected) << c.sends.size();
    }
}
