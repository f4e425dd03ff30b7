/*
 * Drives the FTP server's command reader, path resolver and sessions without a network. A memory
 * connection supplies the command text and upload data and collects the replies and whatever is
 * sent over the data connection, so a test runs one session to its end and then compares whole
 * reply texts. The files lie in the emulated flash under "/webs", which clients see as "/". User
 * list, login pause and flash store are process-wide: the fixture sets them up before each session
 * test and clears them afterwards.
 */
#include "services/ftp/ftp_memory_connection.h"
#include "services/ftp/ftp_server.h"
#include "services/ftp/ftp_session.h"

#include "foundation/base/zor_array.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"
#include "foundation/users/login_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The waits in milliseconds that failed logins asked for, oldest first.
std::vector<int32_t> g_pauses;

// Stands in for the real pause, so failed logins take no time and their waits can be compared.
void RecordPause(int32_t ms) {
    g_pauses.push_back(ms);
}

// Gives each test a ready flash store with a "/webs" directory and an empty user list. An empty
// list lets any name log in with every right, which is why many tests log in as "u" without adding
// an account.
class FtpSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KSInit(), 0);
        SetFlashFileName(nullptr);
        ASSERT_EQ(InitFlashStore(), 0);
        ASSERT_EQ(IsFlashReady(), 0);
        const int32_t made = FsMakeDir("/webs");
        // The directory may already be there after the store has started, which is as good as
        // having made it.
        ASSERT_TRUE(made == 0 || made == FS_EXISTS) << made;
        SetUserList(CZorArray<UserRecord>(0), 0);
        g_pauses.clear();
        ForgetLoginFailureAddresses();
        SetLoginPauseFunction(RecordPause);
    }
    void TearDown() override {
        SetLoginPauseFunction(nullptr);
        SetUserList(CZorArray<UserRecord>(0), 0);
        ShutdownFlashStore();
    }

    // Replaces the whole user list. The accounts keep the given order, the password is "secret"
    // for each, and the number is the rights mask.
    static void SetUsers(std::vector<std::pair<const char*, uint32_t>> users) {
        CZorArray<UserRecord> list(static_cast<int>(users.size()));
        for (size_t i = 0; i < users.size(); ++i) {
            UserRecord& r = list[static_cast<int>(i)];
            r = UserRecord{};
            r.type = USER_NAMED;
            r.rights = users[i].second;
            // Copying one byte less than the field leaves the zero of the fresh record at the end,
            // even for a name that fills it.
            std::strncpy(r.name, users[i].first, sizeof r.name - 1);
            std::strncpy(r.password, "secret", sizeof r.password - 1);
        }
        SetUserList(list, 0);
    }
    // The assertions leave only this helper, not the calling test, so a failed write is reported
    // and the test still goes on. Empty data skips the write and leaves an empty file.
    static void PutFile(const char* path, const std::string& data) {
        FsFile* file = FsOpen(path, "w");
        ASSERT_NE(file, nullptr) << path;
        if (!data.empty()) {
            ASSERT_EQ(FsWrite(data.data(), 1, static_cast<int32_t>(data.size()), file), int32_t(data.size()));
        }
        ASSERT_EQ(FsClose(file), 0);
    }
    // A missing file gives a marker text, so that it cannot be mistaken for an empty one.
    static std::string ReadFile(const char* path) {
        FsFile* file = FsOpen(path, "r");
        if (!file)
            return "<missing>";
        std::string data;
        char block[512];
        int32_t n;
        while ((n = FsRead(block, 1, sizeof block, file)) > 0)
            data.append(block, static_cast<size_t>(n));
        FsClose(file);
        return data;
    }
    // Directories count as well as files.
    static bool Exists(const char* path) {
        FsFileInfo info{};
        return FsGetFileInfo(path, &info) == 0;
    }

    // The replies to the command lines, the greeting left out.
    static std::string Run(CMemoryFtpConnection& connection) {
        // Runs the session on the calling thread; it returns after QUIT or when the command text
        // is used up. Overloaded below for tests that need just the replies; the others pass their
        // own connection and look into it afterwards.
        CFtpSession session(connection);
        session.Run();
        const std::string greeting = "220 Service Ready\r\n";
        EXPECT_EQ(connection.replies.compare(0, greeting.size(), greeting), 0) << connection.replies;
        return connection.replies.substr(greeting.size());
    }
    static std::string Run(const std::string& commands) {
        CMemoryFtpConnection connection(commands);
        return Run(connection);
    }
};

// Listings come in the file system's order.
std::string SortedLines(const std::string& data) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find("\r\n", at);
        // Text that does not end in CR LF comes back unsorted and unchanged. That lets the same
        // call compare a retrieved file's content, such as 1234 letters without a line end.
        if (end == std::string::npos)
            return data;
        lines.push_back(data.substr(at, end + 2 - at));
        at = end + 2;
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line;
    return sorted;
}

// The anonymous login, followed by the replies it gets; the two have to be changed together.
const std::string kAnonymous = "USER anonymous\r\nPASS me@x\r\n";
const std::string kLoggedIn =
    "331 anonymous login accepted, enter email as password\r\n230 user logged in\r\n";
const std::string kPort = "PORT 127,0,0,1,200,10\r\n";

} // namespace

TEST(FtpCommandReader, WordsArgumentsAndBrokenLines) {
    // An unfinished line or a zero byte ends the connection without a command. A CR without LF
    // breaks the line where it stands: "RETR a", CR, "b", LF gives one unknown command for the
    // first part and another for "b". An argument one byte too long gives a single unknown
    // command, and the rest of its line is swallowed.
    struct Case {
        std::string input;
        std::vector<std::pair<int, std::string>> commands; // then the end of the connection
    } cases[] = {
        {"user anonymous\r\n", {{FTP_USER, "anonymous"}}},
        {"PWD\r\nxpwd\r\n", {{FTP_PWD, ""}, {FTP_PWD, ""}}},
        {"NOOP\nSYST\n", {{FTP_NOOP, ""}, {FTP_SYST, ""}}}, // bare line feeds end the line
        {"RETR a b\r\n", {{FTP_RETR, "a b"}}},
        {"XMKD d\r\nXRMD d\r\n", {{FTP_MKD, "d"}, {FTP_RMD, "d"}}},
        {"FEAT\r\nAAAA\r\nZZZZ\r\n", {{FTP_UNKNOWN, ""}, {FTP_UNKNOWN, ""}, {FTP_UNKNOWN, ""}}},
        // A fifth letter ends the word at once; the line's rest is the next command.
        {"ABCDENOOP\r\n", {{FTP_UNKNOWN, ""}, {FTP_NOOP, ""}}},
        {"RETR a\rb\nNOOP\r\n", {{FTP_UNKNOWN, ""}, {FTP_UNKNOWN, ""}, {FTP_NOOP, ""}}},
        {"RETR a", {}},
        {std::string("RETR a\0b\r\n", 10), {}},
        {"RETR " + std::string(kFtpMaxArgument + 1, 'x') + "\r\nNOOP\r\n",
         {{FTP_UNKNOWN, ""}, {FTP_NOOP, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        CMemoryFtpConnection connection(c.input);
        // Shared by the calls of a case, so the empty texts in the table also show that an
        // argument left by an earlier command is cleared.
        std::string argument;
        for (const auto& [code, text] : c.commands) {
            // A wrong code stops the test, since the commands after it would be compared out of
            // step.
            ASSERT_EQ(FtpReadCommand(connection, &argument), code);
            EXPECT_EQ(argument, text);
        }
        EXPECT_EQ(FtpReadCommand(connection, &argument), FTP_EOFC);
    }
}

// An empty argument means the current directory, and a leading slash or backslash starts at the
// root. What counts is where the path ends: "/../webs/a" leaves the root and comes back, so it is
// accepted, while "sub/../../webs2" ends at "/webs2". That path begins with the letters of "/webs"
// without lying under it, so comparing the leading text alone would not do.
TEST(FtpPaths, EverythingResolvesUnderTheRootOrNotAtAll) {
    const std::string longName(300, 'a');
    struct Case {
        const char* current;
        const char* argument;
        const char* path; // null: refused
    } cases[] = {
        {"/webs", "", "/webs"},
        {"/webs/sub", "", "/webs/sub"},
        {"/webs", "a.html", "/webs/a.html"},
        {"/webs/sub", "a.html", "/webs/sub/a.html"},
        {"/webs/sub", "/a.html", "/webs/a.html"},
        {"/webs/sub", "\\a.html", "/webs/a.html"},
        {"/webs/sub", "../a.html", "/webs/a.html"},
        {"/webs", "./x//y/./", "/webs/x/y"},
        {"/webs", "/", "/webs"},
        {"/webs", "..", nullptr},
        {"/webs", "../webs2/a", nullptr},
        {"/webs", "\\..\\..\\x", nullptr},
        {"/webs/sub", "../../etc", nullptr},
        {"/webs", "/../webs/a", "/webs/a"},
        {"/webs", "sub/../../webs2", nullptr},
        {"/webs", longName.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " " + c.argument);
        std::string path = "unchanged";
        ASSERT_EQ(FtpResolvePath(c.current, c.argument, &path), c.path != nullptr);
        if (c.path) {
            EXPECT_EQ(path, c.path);
        }
    }
    // A plain name is one that cannot change the directory. The rename test sees RNTO refuse names
    // of these kinds with 553.
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "/x"})
        EXPECT_FALSE(FtpIsPlainName(name)) << name;
    EXPECT_TRUE(FtpIsPlainName("new.html"));
}

TEST_F(FtpSessionTest, LoginStatesAndTheirReplies) {
    // The guest account has the password "secret" like the admin, yet a login to it is refused
    // below.
    SetUsers({{"admin", ALL_RIGHTS}, {"guest", 0}});
    // "Anonymous" with a capital is taken as an ordinary user name and asked for a password.
    // Before the login even NOOP gets 530, and an anonymous PASS needs no text. QUIT ends the
    // session without a reply, so the NOOP after it is not answered.
    struct Case {
        std::string commands;
        std::string replies;
    } cases[] = {
        {"SYST\r\n", "530 user not logged in\r\n"},
        {"USER Anonymous\r\nPASS x\r\n", "331 User name okay, need password.\r\n530 Login incorrect.\r\n"},
        {"USER ftp\r\nNOOP\r\nSYST\r\n", "331 anonymous login accepted, enter email as password\r\n"
                                         "530 user not logged in\r\n530 user not logged in\r\n"},
        {"USER ftp\r\nPASS\r\nSYST\r\n", "331 anonymous login accepted, enter email as password\r\n"
                                         "230 user logged in\r\n215 UNIX Emulated by ZORRTOS\r\n"},
        {"USER admin\r\nPASS wrong\r\nUSER admin\r\nPASS secret\r\nNOOP\r\n",
         "331 User name okay, need password.\r\n530 Login incorrect.\r\n"
         "331 User name okay, need password.\r\n230 user logged in\r\n200 OK\r\n"},
        {"USER guest\r\nPASS secret\r\n", "331 User name okay, need password.\r\n530 Login incorrect.\r\n"},
        {"USER nobody\r\nPASS secret\r\nQUIT\r\nNOOP\r\n",
         "331 User name okay, need password.\r\n530 Login incorrect.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        EXPECT_EQ(Run(c.commands), c.replies);
    }
    // Each failure in a row on one session waits longer, the session's thread at most the worker's
    // hold (a peer of unknown address: only the session counts).
    g_pauses.clear();
    CMemoryFtpConnection unknown("USER admin\r\nPASS a\r\nUSER admin\r\nPASS b\r\nUSER admin\r\nPASS c\r\n");
    unknown.peer = 0;
    Run(unknown);
    // One entry for each failed login; the third wait is already the upper limit.
    EXPECT_EQ(g_pauses, (std::vector<int32_t>{1000, 2000, kLoginWorkerHoldMs}));
}

TEST_F(FtpSessionTest, WritesNeedANamedUserWithTheRight) {
    PutFile("/webs/a.html", "page");
    // The order matters when the commands are allowed: DELE has removed a.html before RNFR names
    // it. RNFR still answers 350, and the missing file shows only at RNTO, with 550.
    const std::string writes =
        kPort + "STOR n.html\r\nDELE a.html\r\nMKD d\r\nRMD d\r\nRNFR a.html\r\nRNTO b.html\r\n";
    std::string refusals;
    // One refusal each for STOR, DELE, MKD, RMD and RNFR. As the refused RNFR starts no rename,
    // the RNTO after it is an unknown command.
    for (int i = 0; i < 5; ++i)
        refusals += "550 Permission denied.\r\n";
    const std::string afterRefusals = "500 command not recognized\r\n"; // RNTO outside a rename

    // Anonymous, also while the user list is empty; and a listed user without right 1.
    EXPECT_EQ(Run(kAnonymous + writes),
              kLoggedIn + "200 PORT command successful\r\n" + refusals + afterRefusals);
    // The viewer has a right, but not the one for writing, and must get the same refusals as an
    // anonymous visitor.
    SetUsers({{"admin", ALL_RIGHTS}, {"guest", 0}, {"viewer", 0x8000}});
    EXPECT_EQ(Run("USER viewer\r\nPASS secret\r\n" + writes),
              "331 User name okay, need password.\r\n230 user logged in\r\n200 PORT command successful\r\n" +
                  refusals + afterRefusals);
    EXPECT_EQ(ReadFile("/webs/a.html"), "page");
    EXPECT_FALSE(Exists("/webs/n.html"));

    CMemoryFtpConnection admin("USER admin\r\nPASS secret\r\n" + writes);
    admin.upload = "new page";
    EXPECT_EQ(Run(admin), "331 User name okay, need password.\r\n230 user logged in\r\n"
                          "200 PORT command successful\r\n150 Opening data connection\r\n"
                          "226 Transfer Complete\r\n200 OK\r\n200 OK\r\n200 OK\r\n"
                          "350 waiting for target name\r\n550 Could not rename file\r\n");
    EXPECT_EQ(ReadFile("/webs/n.html"), "new page");
    EXPECT_FALSE(Exists("/webs/a.html"));
    // With an empty list every name logs in with every right.
    SetUserList(CZorArray<UserRecord>(0), 0);
    EXPECT_EQ(Run("USER anyone\r\nPASS x\r\nMKD e\r\n"),
              "331 User name okay, need password.\r\n230 user logged in\r\n200 OK\r\n");
    EXPECT_TRUE(Exists("/webs/e"));
}

TEST_F(FtpSessionTest, TransfersInBothTypesAndTheirDataConnections) {
    PutFile("/webs/t.txt", "a\nb\r\nc");
    // Before any PORT the transfer has nowhere to go; a third party is refused and changes nothing.
    CMemoryFtpConnection early(kAnonymous +
                               "RETR t.txt\r\nPORT 10,0,0,9,1,2\r\nPORT 1,2,3\r\nRETR t.txt\r\n");
    EXPECT_EQ(Run(early), kLoggedIn + "150 Opening data connection\r\n550 data connection failed\r\n"
                                      "501 cannot connect to third parties!\r\n"
                                      "501 Syntax error in parameters or arguments.\r\n"
                                      "150 Opening data connection\r\n550 data connection failed\r\n");
    // The 150 reply goes out before the data connection is tried, so two of them appear although
    // no connection was made.
    EXPECT_EQ(early.dataConnections, 0);

    // The missing file gets its 550 without a 150 before it: the file is looked up before the
    // transfer is announced.
    CMemoryFtpConnection binary(kAnonymous + kPort + "TYPE I\r\nRETR t.txt\r\nRETR missing\r\n");
    EXPECT_EQ(Run(binary), kLoggedIn + "200 PORT command successful\r\n200 Type set to I.\r\n"
                                       "150 Opening data connection\r\n226 Transfer Complete\r\n"
                                       "550 File Does Not Exist\r\n");
    EXPECT_EQ(binary.dataSent, "a\nb\r\nc");
    EXPECT_EQ(binary.dataAddress, 0x7F000001u);
    EXPECT_EQ(binary.dataPort, 200 * 256 + 10);

    CMemoryFtpConnection ascii(kAnonymous + kPort + "TYPE A\r\nRETR t.txt\r\nTYPE A N\r\nTYPE E\r\n");
    EXPECT_EQ(Run(ascii), kLoggedIn + "200 PORT command successful\r\n200 Type set to A.\r\n"
                                      "150 Opening data connection\r\n226 Transfer Complete\r\n"
                                      "504 Unsupported type.\r\n504 Unsupported type.\r\n");
    // Each LF gets a CR in front, even one that already has it, so "b", CR, LF goes out as "b",
    // CR, CR, LF.
    EXPECT_EQ(ascii.dataSent, "a\r\nb\r\r\nc");

    // ASCII uploads turn each CR LF pair into LF, also across the transfer's blocks.
    std::string upload = std::string(1023, 'x') + "\r\n" + "lone\r" + "end\r";
    // Stores the same bytes twice, first as ASCII and then as binary. The 1023 letters put the CR
    // at byte 1024, the last of the first piece.
    CMemoryFtpConnection store("USER u\r\nPASS p\r\n" + kPort +
                               "TYPE A\r\nSTOR up.txt\r\nTYPE I\r\nSTOR bin\r\n");
    store.upload = upload;
    store.uploadPiece = 1024; // the CR ends one receive, its LF starts the next
    Run(store);
    // Only the pair across the two pieces shrinks to LF. A CR followed by another letter stays,
    // and so does the one that ends the upload, which must not be lost while waiting for an LF.
    EXPECT_EQ(ReadFile("/webs/up.txt"), std::string(1023, 'x') + "\n" + "lone\r" + "end\r");
    EXPECT_EQ(ReadFile("/webs/bin"), upload);

    // The first STOR opens its file and fails at the data connection, after the 150. The other two
    // fail before it, and a path outside the root gets the same text as a missing directory.
    CMemoryFtpConnection broken("USER u\r\nPASS p\r\n" + kPort + "STOR x\r\nSTOR /nodir/x\r\nSTOR ../x\r\n");
    broken.dataWorks = false;
    EXPECT_EQ(Run(broken), "331 User name okay, need password.\r\n230 user logged in\r\n"
                           "200 PORT command successful\r\n"
                           "150 Opening data connection\r\n550 data connection failed\r\n"
                           "550 Could not open file - error No such file or directory\r\n"
                           "550 Could not open file - error No such file or directory\r\n");
}

// An upload larger than the free flash fails and stores nothing: the older file stays whole, a new
// one does not appear, and the space the failed upload took is free again.
TEST_F(FtpSessionTest, AnUploadThatDoesNotFitKeepsTheOlderFile) {
    const std::string old(100000, 'o');
    PutFile("/webs/keep.bin", old);
    // Measured with the older file already stored, so the same number has to come back after both
    // failed uploads.
    const int32_t freeBefore = GetFlashFreeSpace();
    // The first round would replace a file, the second would make a new one.
    for (const char* name : {"keep.bin", "new.bin"}) {
        SCOPED_TRACE(name);
        CMemoryFtpConnection store("USER u\r\nPASS p\r\n" + kPort + "STOR " + name + "\r\n");
        // 12 << 20 is 12582912 bytes, sent in 192 pieces of 65536. The size has to stay above the
        // free flash, or the upload would succeed.
        store.upload = std::string(12 << 20, 'n');
        store.uploadPiece = 65536;
        EXPECT_EQ(Run(store), "331 User name okay, need password.\r\n230 user logged in\r\n"
                              "200 PORT command successful\r\n"
                              "150 Opening data connection\r\n552 error transferring file\r\n");
        EXPECT_EQ(ReadFile("/webs/keep.bin"), old);
        EXPECT_FALSE(Exists("/webs/new.bin"));
        EXPECT_EQ(GetFlashFreeSpace(), freeBefore);
    }
}

TEST_F(FtpSessionTest, ListingsAndNavigationStayUnderTheRoot) {
    FsRemoveDir("/webs/secure"); // the flash store's own, not wanted in these listings
    ASSERT_EQ(FsMakeDir("/webs/sub"), 0);
    ASSERT_EQ(FsMakeDir("/webs/empty"), 0);
    // A neighbour whose name begins like the root's, to catch a check that compares only the
    // leading letters.
    ASSERT_EQ(FsMakeDir("/webs2"), 0);
    PutFile("/webs/a.html", std::string(1234, 'a'));
    PutFile("/webs/sub/b.txt", "b");
    PutFile("/webs2/secret", "s");
    PutFile("/top", "t");

    CMemoryFtpConnection list(kAnonymous + kPort + "LIST\r\n");
    Run(list);
    // Type letter, size and name come from the entry; rights, owner and date are the same text in
    // all three lines. Sorting puts the file first because "-" comes before "d".
    EXPECT_EQ(SortedLines(list.dataSent), "-rwxrwsr-x   1 root       ftp    1234 Jan 01 12:00 a.html\r\n"
                                          "drwxrwsr-x   1 root       ftp       0 Jan 01 12:00 empty\r\n"
                                          "drwxrwsr-x   1 root       ftp       0 Jan 01 12:00 sub\r\n");

    // A listing of a missing or outside directory fails only after its 150, unlike RETR. A refused
    // CWD leaves the current directory as it was, and CWD without an argument answers 200.
    // "ABCDEFGH" gets two 500 replies, one for "ABCDE" and one for the "FGH" left on the line.
    struct Case {
        std::string commands;
        std::string replies;
        std::string data;
    } cases[] = {
        {"NLST sub\r\n", "150 Opening data connection\r\n226 Transfer Complete\r\n", "b.txt\r\n"},
        {"NLST *.html\r\n", "150 Opening data connection\r\n226 Transfer Complete\r\n", "a.html\r\n"},
        {"LIST empty\r\n", "150 Opening data connection\r\n226 Transfer Complete\r\n", ""},
        {"NLST missing\r\n", "150 Opening data connection\r\n550 error transferring file\r\n", ""},
        {"NLST ../webs2\r\n", "150 Opening data connection\r\n550 error transferring file\r\n", ""},
        {"PWD\r\nCWD sub\r\nPWD\r\nCWD ..\r\nPWD\r\n",
         "257 \"/\" is current directory\r\n200 OK\r\n257 \"/sub\" is current directory\r\n200 OK\r\n"
         "257 \"/\" is current directory\r\n",
         ""},
        {"CWD sub\r\nNLST /\r\nCWD \\..\\..\r\nCWD /\r\nPWD\r\n",
         "200 OK\r\n150 Opening data connection\r\n226 Transfer Complete\r\n"
         "550 No such directory\r\n200 OK\r\n257 \"/\" is current directory\r\n",
         "a.html\r\nempty\r\nsub\r\n"},
        {"CWD sub\r\nRETR ../a.html\r\n",
         "200 OK\r\n150 Opening data connection\r\n226 Transfer Complete\r\n", std::string(1234, 'a')},
        {"CWD ..\r\nCWD ../webs2\r\nCWD /../webs2\r\nCWD a.html\r\nCWD\r\nRETR ../top\r\nRETR "
         "../webs2/secret\r\n",
         "550 No such directory\r\n550 No such directory\r\n550 No such directory\r\n550 No such "
         "directory\r\n"
         "200 OK\r\n550 File Does Not Exist\r\n550 File Does Not Exist\r\n",
         ""},
        {"PASV\r\nCDUP\r\nABCDEFGH\r\nQUIT\r\nNOOP\r\n",
         "502 Passive mode not supported.\r\n500 command not recognized\r\n500 command not recognized\r\n"
         "500 command not recognized\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        // The single PORT at the start serves whatever transfer the case makes.
        CMemoryFtpConnection connection(kAnonymous + kPort + c.commands);
        EXPECT_EQ(Run(connection), kLoggedIn + "200 PORT command successful\r\n" + c.replies);
        EXPECT_EQ(SortedLines(connection.dataSent), c.data);
    }
}

TEST_F(FtpSessionTest, RenameTakesAPlainNameInTheSourceDirectory) {
    ASSERT_EQ(FsMakeDir("/webs/sub"), 0);
    const std::string login = "USER u\r\nPASS p\r\n";
    const std::string loggedIn = "331 User name okay, need password.\r\n230 user logged in\r\n";
    // NOOP may stand between RNFR and RNTO. Any other command there, such as DELE, gets 503, is
    // not carried out and ends the rename, so a later RNTO is unknown. A refused target name ends
    // it too, and PWD then works as usual. RNFR accepts "/" and paths outside the root with 350;
    // the refusal comes at RNTO.
    struct Case {
        std::string commands;
        std::string replies;
        const char* renamed; // where the file is afterwards
    } cases[] = {
        {"RNFR sub/f\r\nNOOP\r\nRNTO g\r\n",
         "350 waiting for target name\r\n200 OK\r\n250 Requested file action completed\r\n", "/webs/sub/g"},
        {"RNFR sub/f\r\nRNTO ../g\r\n", "350 waiting for target name\r\n553 File name not allowed.\r\n",
         "/webs/sub/f"},
        {"RNFR sub/f\r\nRNTO ..\r\n", "350 waiting for target name\r\n553 File name not allowed.\r\n",
         "/webs/sub/f"},
        {"RNFR sub/f\r\nRNTO a\\b\r\nPWD\r\n",
         "350 waiting for target name\r\n553 File name not allowed.\r\n257 \"/\" is current directory\r\n",
         "/webs/sub/f"},
        {"RNFR sub/f\r\nDELE sub/f\r\nRNTO g\r\n",
         "350 waiting for target name\r\n503 Unexpected command\r\n500 command not recognized\r\n",
         "/webs/sub/f"},
        {"RNFR ../webs2\r\nRNTO x\r\n", "350 waiting for target name\r\n550 Could not rename file\r\n",
         "/webs/sub/f"},
        {"RNFR /\r\nRNTO x\r\n", "350 waiting for target name\r\n550 Could not rename file\r\n",
         "/webs/sub/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        // Each case starts with f in place and no g. The result is ignored, because g exists only
        // after a rename that worked.
        FsDelete("/webs/sub/g");
        PutFile("/webs/sub/f", "f");
        EXPECT_EQ(Run(login + c.commands), loggedIn + c.replies);
        EXPECT_EQ(ReadFile(c.renamed), "f");
    }
    // The root itself must have survived the attempt to rename it.
    EXPECT_TRUE(Exists("/webs"));
}

TEST_F(FtpSessionTest, ProtectedPagesOnlyForThoseWhoMaySeeThemOverHttp) {
    // The result is ignored, as the flash store may have made this directory itself.
    FsMakeDir("/webs/secure");
    PutFile("/webs/secure/p.html", "secret");
    // The second RETR spells the directory in capitals and has to be treated like the first;
    // otherwise the other spelling would get round the protection.
    const std::string commands =
        kPort + "RETR secure/p.html\r\nRETR /SECURE/p.html\r\nCWD secure\r\nNLST */p.html\r\n";
    const std::string port = "200 PORT command successful\r\n";
    // The refusals read like those for files and directories that do not exist.
    const std::string refused =
        "550 File Does Not Exist\r\n550 File Does Not Exist\r\n550 No such directory\r\n"
        "150 Opening data connection\r\n550 error transferring file\r\n";
    // The last listing fails even for those who may see the pages: a wildcard in the directory
    // part of a path is not expanded.
    const std::string served = "150 Opening data connection\r\n226 Transfer Complete\r\n"
                               "150 Opening data connection\r\n226 Transfer Complete\r\n200 OK\r\n"
                               "150 Opening data connection\r\n550 error transferring file\r\n";
    // An empty list opens everything, to anonymous visitors too.
    EXPECT_EQ(Run(kAnonymous + commands), kLoggedIn + port + served);
    // The viewer holds only 0x8000 and the writer only the settings right. One is served and the
    // other refused, so being logged in, or being allowed to write, does not open the protected
    // pages.
    SetUsers({{"admin", ALL_RIGHTS}, {"guest", 0}, {"viewer", 0x8000}, {"writer", RIGHT_SETTINGS}});
    // The same anonymous commands that were served above are refused as soon as the list has
    // accounts.
    EXPECT_EQ(Run(kAnonymous + commands), kLoggedIn + port + refused);
    const std::string named = "331 User name okay, need password.\r\n230 user logged in\r\n";
    EXPECT_EQ(Run("USER viewer\r\nPASS secret\r\n" + commands), named + port + served);
    EXPECT_EQ(Run("USER writer\r\nPASS secret\r\n" + commands), named + port + refused);
    EXPECT_EQ(ReadFile("/webs/secure/p.html"), "secret");
}
