/*
 * Hands commands from other threads to one main window and works out the program's folders. One
 * mutex guards the window pointer and the queue; posting and destroying wake the loop. A window
 * must be set first: without one, posts are refused and the loop returns at once.
 */
#include "platform/shell/window_shell.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_mutex;
std::condition_variable g_wake;
std::deque<uint32_t> g_queue;
CShellWindow* g_mainWindow = nullptr;

std::string ExecutablePath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = '\0';
    return buf;
}

} // namespace

void ShellSetMainWindow(CShellWindow* window) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_mainWindow = window;
}

CShellWindow* ShellGetMainWindow() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_mainWindow;
}

bool ShellPostCommand(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_mainWindow)
        return false;
    g_queue.push_back(id);
    g_wake.notify_all();
    return true;
}

void ShellDestroyMainWindow() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_mainWindow = nullptr;
    g_queue.clear();
    g_wake.notify_all();
}

void ShellRunMessageLoop() {
    std::unique_lock<std::mutex> lock(g_mutex);
    while (g_mainWindow) {
        g_wake.wait(lock, [] { return !g_queue.empty() || !g_mainWindow; });
        // Destroying also wakes the loop, with an empty queue, so this must come before front().
        if (!g_mainWindow)
            break;
        uint32_t id = g_queue.front();
        g_queue.pop_front();
        CShellWindow* window = g_mainWindow;
        // The handler may post or destroy, which lock the same mutex; holding it here would
        // deadlock.
        lock.unlock();
        window->OnCommand(id);
        lock.lock();
    }
}

std::string ShellProgramFolder() {
    std::string exe = ExecutablePath();
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return "./";
    return exe.substr(0, slash + 1);
}

std::string ShellProgramName() {
    std::string exe = ExecutablePath();
    size_t slash = exe.rfind('/');
    std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
    size_t dot = name.rfind('.');
    // A leading dot is no extension: ".emu" stays whole, "emu.bin" becomes "emu".
    if (dot != std::string::npos && dot > 0)
        name.resize(dot);
    return name;
}

std::string ShellHomeFolder() {
    const char* home = std::getenv("MORVANTIS_HOME");
    if (home && *home) {
        std::string h = home;
        if (h.back() != '/')
            h += '/';
        return h;
    }
    return ShellProgramFolder();
}

int ShellMakeFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0755) == 0)
        return 0;
    int err = errno;
    struct stat st;
    // EEXIST also covers a plain file of that name, which still returns the error.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return err;
}
