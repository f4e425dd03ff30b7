/*
 * Exercises the shell layer against real files, Unix sockets, signals and threads. Tests that need
 * files work in a temporary folder that goes away with them. The string table, main window, crash
 * log and environment belong to the whole process, so tests that change them undo settings that
 * would disturb later ones. Results are mostly checked from outside: through a second object, a
 * socket client or the file left on disk.
 */
#include "platform/shell/control_socket.h"
#include "platform/shell/crash_log.h"
#include "platform/shell/profile.h"
#include "platform/shell/string_table.h"
#include "platform/shell/window_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Owns a folder for the life of the object and removes it with its contents. The path ends in '/',
// so tests append file names directly.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the unique name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/shelltestXXXXXX";
        m_path = mkdtemp(tmpl);
        m_path += "/";
    }
    ~TempDir() { fs::remove_all(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sends the lines and returns everything the server answers until it closes.
std::string Query(const std::string& path, const std::string& lines) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return "connect failed";
    }
    (void)!write(fd, lines.data(), lines.size());
    // Closes only the sending side: the server sees the end of the input while its answers can
    // still be read. The loop below then runs until the server closes too.
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[128];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fd);
    return out;
}

} // namespace

TEST(Profile, DefaultsWritesAndReload) {
    TempDir dir;
    std::string path = dir.path() + "Emu.INI";
    {
        std::ofstream f(path);
        f << "; comment\n[Ethernet]\nEmulatorSystemTerminalPort = 4000\nBad=abc\n[Image "
             "Sequence]\nDirectory=/a b/\n";
    }
    CProfile p;
    p.SetPath(path);
    EXPECT_EQ(p.GetInt("ethernet", "emulatorsystemterminalport", 3246), 4000); // names ignore case
    EXPECT_EQ(p.GetInt("Ethernet", "EmulatorDataLinkPort", 3247), 3247);
    // A value that is present but not a number reads as 0; the default 7 comes back only once the
    // key is deleted, as checked further down.
    EXPECT_EQ(p.GetInt("Ethernet", "Bad", 7), 0);
    EXPECT_EQ(p.GetString("Image Sequence", "Directory", ""), "/a b/");
    EXPECT_EQ(p.GetString("Image Sequence", "Prefix", "Image"), "Image");

    EXPECT_TRUE(p.WriteInt("Image Sequence", "Current Number", 12));
    EXPECT_TRUE(p.WriteString("New", "Key", "line\nbreak"));
    EXPECT_TRUE(p.DeleteKey("Ethernet", "Bad"));

    // A fresh object holds no values in memory, so what it returns must have gone through the
    // file.
    CProfile again;
    again.SetPath(path);
    EXPECT_EQ(again.GetInt("Image Sequence", "Current Number", 1), 12);
    // A value takes one line in the file, so the break is expected to be gone and both halves
    // joined.
    EXPECT_EQ(again.GetString("New", "Key", ""), "linebreak");
    EXPECT_EQ(again.GetInt("Ethernet", "Bad", 7), 7);
    EXPECT_EQ(again.GetInt("Ethernet", "EmulatorSystemTerminalPort", 0), 4000);
}

TEST(Profile, MissingFileGivesDefaultsAndUnwritableFolderFails) {
    CProfile p;
    // With no such folder, a lookup falls back to the default, while a write, which goes to the
    // file at once, has to fail.
    p.SetPath("/nonexistent-folder/x.INI");
    EXPECT_EQ(p.GetInt("Settings", "IgnoreLocalizationVersion", 0), 0);
    EXPECT_FALSE(p.WriteInt("Settings", "X", 1));
}

TEST(StringTable, LibraryOverridesOwnTable) {
    // Static because only the pointer is stored, and the globals still refer to this table after
    // the test ends.
    static const ShellStringEntry own[] = {{1, "own one"}, {2, "own two"}};
    ShellSetOwnStrings(own, 2, "1.5.1");
    TempDir dir;
    {
        std::ofstream f(dir.path() + "res.txt");
        f << "ProductVersion=1.5.0\n1=lib one\nxyz=ignored\n";
    }
    auto lib = CResourceLibrary::Load(dir.path() + "res.txt");
    ASSERT_TRUE(lib);
    // The version differs from the program's own 1.5.1 and the file still loads: Load stores the
    // version and compares nothing.
    EXPECT_EQ(lib->GetProductVersion(), "1.5.0");
    EXPECT_EQ(CResourceLibrary::Load(dir.path() + "missing.txt"), nullptr);

    // The library is loaded but not installed yet, so the own table answers.
    EXPECT_EQ(ShellLoadString(1), "own one");
    ShellSetResourceLibrary(std::move(lib));
    EXPECT_EQ(ShellLoadString(1), "lib one");
    EXPECT_EQ(ShellLoadString(2), "own two"); // the library lacks it
    EXPECT_EQ(ShellLoadString(3), "");
    EXPECT_EQ(ShellLoadOwnString(1), "own one");
    // The library is global; dropping it lets later lookups start from the own table again.
    ShellSetResourceLibrary(nullptr);
}

TEST(StringTable, FormatFillsOnlyTextPlaces) {
    EXPECT_EQ(ShellFormatString("ZOR %s Emulator", {"Dezire Zizava"}), "ZOR Dezire Zizava Emulator");
    // "a" and "b" fill the first two places; the third finds no text and vanishes, leaving the
    // space before it. "%d" and "%n" are copied as they stand.
    EXPECT_EQ(ShellFormatString("%s-%s 100%% %d %n %s", {"a", "b"}), "a-b 100% %d %n ");
    // A '%' at the very end has no partner character and is copied as plain text.
    EXPECT_EQ(ShellFormatString("end %", {}), "end %");
}

TEST(ControlSocket, AnswersLinesAndRefusesSecondServer) {
    TempDir dir;
    std::string path = dir.path() + "Frame.sock";
    CControlServer server;
    // The handler answers 0 with 3246, 7 with -5 and other numbers with 0, so the replies show
    // which request arrived.
    ASSERT_EQ(server.Start(path, [](int32_t r) { return r == 0 ? 3246 : r == 7 ? -5 : 0; }), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(Query(path, "0\n"), "3246\n");
    // Five lines give five answers. The CR of the first is ignored. "abc", the empty line and
    // 99999999999, too large for int32_t, answer 0; had they been passed on as request 0, the
    // reply would be 3246.
    EXPECT_EQ(Query(path, "0\r\n7\nabc\n\n99999999999\n"), "3246\n-5\n0\n0\n0\n");
    EXPECT_EQ(Query(path, "0"), ""); // no line end, no answer

    CControlServer second;
    EXPECT_EQ(second.Start(path, [](int32_t) { return 1; }), -2);
    // The refused server must leave the first one's socket file in place, so the first still
    // answers.
    EXPECT_EQ(Query(path, "0\n"), "3246\n");

    server.Stop();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(ControlSocket, ReplacesStaleSocketAndRejectsBadPaths) {
    TempDir dir;
    std::string path = dir.path() + "Frame.sock";
    {
        // A socket file whose owner is gone.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Closing a bound Unix socket does not delete its file, so the path stays behind with
        // nobody listening.
        close(fd);
    }
    CControlServer server;
    EXPECT_EQ(server.Start(path, [](int32_t) { return 1; }), 0);
    EXPECT_EQ(Query(path, "3\n"), "1\n");
    server.Stop();

    std::ofstream(dir.path() + "plain") << "x";
    // An ordinary file is no stale socket: the start is refused rather than the file replaced.
    EXPECT_EQ(server.Start(dir.path() + "plain", [](int32_t) { return 1; }), -1);
    // 200 characters do not fit in sun_path, which holds 108 bytes on Linux.
    EXPECT_EQ(server.Start(dir.path() + std::string(200, 'x'), [](int32_t) { return 1; }), -1);
}

TEST(ControlSocket, PathFollowsHomeThenRuntimeFolder) {
    const char* oldHome = std::getenv("MORVANTIS_HOME");
    // Copied because the pointer from getenv may not survive the setenv and unsetenv calls below.
    std::string saved = oldHome ? oldHome : "";
    setenv("MORVANTIS_HOME", "/some/home", 1);
    EXPECT_EQ(ControlSocketPath("ZOREmulatorFrame"), "/some/home/ZOREmulatorFrame.sock");
    unsetenv("MORVANTIS_HOME");
    setenv("XDG_RUNTIME_DIR", "/run/user/5", 1);
    EXPECT_EQ(ControlSocketPath("ZOREmulatorFrame"), "/run/user/5/ZOREmulatorFrame.sock");
    unsetenv("XDG_RUNTIME_DIR");
    // With both variables unset the path falls back to a folder per user under /tmp. The call also
    // creates that folder, as the stat below relies on.
    std::string p = ControlSocketPath("ZORTestFrame");
    EXPECT_EQ(p, "/tmp/ZORTestFrame-" + std::to_string(getuid()) + "/ZORTestFrame.sock");
    struct stat st;
    ASSERT_EQ(stat(("/tmp/ZORTestFrame-" + std::to_string(getuid())).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    rmdir(("/tmp/ZORTestFrame-" + std::to_string(getuid())).c_str());
    if (oldHome)
        setenv("MORVANTIS_HOME", saved.c_str(), 1);
}

TEST(WindowShell, LoopRunsCommandsUntilWindowDestroyed) {
    struct Window : CShellWindow {
        std::vector<uint32_t> seen;
        void OnCommand(uint32_t id) override {
            seen.push_back(id);
            // 57665 plays the exit command: the window destroys itself from inside its own
            // handler.
            if (id == 57665)
                ShellDestroyMainWindow();
        }
    } window;
    EXPECT_FALSE(ShellPostCommand(1)); // no window yet
    ShellSetMainWindow(&window);
    std::thread poster([] {
        ShellPostCommand(57664);
        ShellPostCommand(57665);
        // Dropped in either order: if queued before the exit is handled, it is cleared with the
        // queue; if posted later, it finds no window.
        ShellPostCommand(57664); // after the exit: dropped
    });
    // Commands posted before the loop starts wait in the queue, so it does not matter which thread
    // gets going first.
    ShellRunMessageLoop();
    poster.join();
    ASSERT_GE(window.seen.size(), 2u);
    EXPECT_EQ(window.seen[0], 57664u);
    EXPECT_EQ(window.seen[1], 57665u);
    EXPECT_EQ(window.seen.size(), 2u);
    EXPECT_EQ(ShellGetMainWindow(), nullptr);
}

TEST(CrashLog, WritesNamedLogWithStack) {
    TempDir dir;
    ASSERT_EQ(ShellInstallCrashLog(dir.path().c_str(), "Prog", "Morvantis Version 1.5.1 (Build 27062008)"),
              0);
    // Calls the writer directly instead of raising the signal, so the test process lives on to
    // read the log.
    ASSERT_EQ(ShellWriteCrashLog(SIGSEGV, reinterpret_cast<void*>(0x10)), 0);
    std::string path = ShellLastCrashLogPath();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(path.rfind(dir.path() + "Log/Prog_CrashLog_", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".txt");
    std::string text = ReadFile(path);
    EXPECT_EQ(text.rfind("Morvantis Version 1.5.1 (Build 27062008)\r\n", 0), 0u);
    EXPECT_NE(text.find("Signal 11 (SEGV) at address 0x10\r\n"), std::string::npos);
    EXPECT_NE(text.find("Report Not Sent."), std::string::npos);
    // Restores the default actions, so a fault in a later test does not go to this log's handler.
    signal(SIGSEGV, SIG_DFL);
    signal(SIGABRT, SIG_DFL);
}

TEST(CrashLog, NamedAndDatedByTheCrashTimeInUtc) {
    TempDir dir;
    ASSERT_EQ(ShellInstallCrashLog(dir.path().c_str(), "Prog", "v 1"), 0);
    ShellSetCrashClock([] { return static_cast<time_t>(1236262029); }); // 5 Mar 2009 14:07:09 UTC
    ShellSetCrashDumpRequested(true);
    ASSERT_EQ(ShellWriteCrashLog(SIGFPE, nullptr), 0);
    ShellSetCrashDumpRequested(false);
    ShellSetCrashClock(nullptr);
    std::string path = ShellLastCrashLogPath();
    // The name runs from year to second without zero padding: 5 March 14:07:09 becomes
    // 2009_3_5_14_7_9. The date inside the log puts the day first.
    EXPECT_EQ(path, dir.path() + "Log/Prog_CrashLog_2009_3_5_14_7_9.txt");
    std::string text = ReadFile(path);
    // Every line ends in CR LF, the stack's too.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    // Nothing may remain after the last CR LF, so the text ends with a complete line.
    EXPECT_EQ(start, text.size());
    EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[0], "v 1");
    EXPECT_EQ(lines[1], "5-3-2009 14:7:9");
    EXPECT_EQ(lines[2].rfind("Signal 8 (FPE)", 0), 0u);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[6], "");
    // Eleven lines are fixed and the rest are stack, so the minimum of 12 leaves one. The closing
    // lines are counted from the end because the stack's length varies.
    EXPECT_GE(lines.size() - 11, 1u) << "stack lines";
    EXPECT_EQ(lines[lines.size() - 3], "Report Not Sent.");
    EXPECT_EQ(lines[lines.size() - 2], "Mail Client not available.");
    EXPECT_EQ(lines.back(), "Crash Dump Created successfully");
    const std::string dump = ReadFile(dir.path() + "Log/Prog_2009_3_5_14_7_9.dmp");
    EXPECT_EQ(dump.rfind("v 1\r\n" + lines[2] + "\r\n", 0), 0u) << dump;
    EXPECT_NE(dump.find("(faulting thread)"), std::string::npos);

    // A dump that cannot be created is reported with the error of its creation.
    ShellSetCrashClock([] { return static_cast<time_t>(1236262030); });
    // The clock moved on one second, to 14:07:10. A folder already holding the dump's name makes
    // creating the file fail with EISDIR.
    ASSERT_EQ(mkdir((dir.path() + "Log/Prog_2009_3_5_14_7_10.dmp").c_str(), 0755), 0);
    ShellSetCrashDumpRequested(true);
    ASSERT_EQ(ShellWriteCrashLog(SIGFPE, nullptr), 0);
    ShellSetCrashDumpRequested(false);
    ShellSetCrashClock(nullptr);
    const std::string second = ReadFile(ShellLastCrashLogPath());
    EXPECT_NE(second.find("Crash Dump Could not be Created. Error = " + std::to_string(EISDIR) + "\r\n"),
              std::string::npos);
    signal(SIGSEGV, SIG_DFL);
    signal(SIGABRT, SIG_DFL);
    signal(SIGFPE, SIG_DFL);
}

TEST(CrashLogDeath, FatalSignalLeavesLogAndEndsProcess) {
    TempDir dir;
    // The statement runs in a child process, so the fatal signal ends only that one.
    EXPECT_DEATH(
        {
            ShellInstallCrashLog(dir.path().c_str(), "Prog", "v");
            raise(SIGILL);
        },
        "");
    bool found = false;
    // The child's memory is gone, so the parent searches the folder on disk for the log.
    for (auto& e : fs::directory_iterator(dir.path() + "Log"))
        found = found || e.path().filename().string().rfind("Prog_CrashLog_", 0) == 0;
    EXPECT_TRUE(found);
}
