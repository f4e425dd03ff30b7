#include "platform/shell/crash_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Everything the handler needs is prepared here, so that it only formats
// numbers and calls async-signal-safe functions.
char g_prefix[1024]; // "<folder>Log/<program>_CrashLog_"
char g_version[256];
char g_system[512];
char g_processor[128];
char g_lastPath[1200];
char g_altStack[64 * 1024];
volatile sig_atomic_t g_dumpRequested = 0;
constexpr int kNoCode = -0x7FFFFFFF;
time_t (*g_clock)() = nullptr;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

struct Out {
    char buf[1200];
    size_t len = 0;
    void Add(const char* s) {
        while (*s && len + 1 < sizeof buf)
            buf[len++] = *s++;
        buf[len] = '\0';
    }
    void AddNumber(unsigned long long v, unsigned base = 10) {
        char tmp[24];
        int n = 0;
        do {
            tmp[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v);
        while (n && len + 1 < sizeof buf)
            buf[len++] = tmp[--n];
        buf[len] = '\0';
    }
};

void WriteLine(int fd, const char* text) {
    (void)!write(fd, text, strlen(text));
    (void)!write(fd, "\r\n", 2);
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm); gmtime is not signal-safe.
void CivilFromSeconds(time_t t, unsigned v[6]) {
    long long days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    v[0] = static_cast<unsigned>(yoe + era * 400 + (m <= 2));
    v[1] = m;
    v[2] = d;
    v[3] = static_cast<unsigned>(secs / 3600);
    v[4] = static_cast<unsigned>(secs / 60 % 60);
    v[5] = static_cast<unsigned>(secs % 60);
}

// The fault's cause from the signal's code.
const char* CauseText(int sig, int code) {
    if (code == kNoCode)
        return "";
    if (code == SI_USER || code == SI_TKILL || code == SI_QUEUE)
        return "sent by a process";
    switch (sig) {
    case SIGSEGV:
        return code == SEGV_MAPERR ? "address not mapped" : code == SEGV_ACCERR ? "access not permitted" : "";
    case SIGBUS:
        return code == BUS_ADRALN ? "misaligned address" : code == BUS_ADRERR ? "no such physical address" : "";
    case SIGFPE:
        return code == FPE_INTDIV ? "integer division by zero" : code == FPE_INTOVF ? "integer overflow" : "";
    case SIGILL:
        return code == ILL_ILLOPC ? "illegal opcode" : code == ILL_PRVOPC ? "privileged opcode" : "";
    default:
        return "";
    }
}

// The stack, one frame a line: backtrace_symbols_fd writes LF-ended lines
// without allocating, through a pipe whose bytes are copied with CR LF.
void WriteStack(int fd) {
    void* frames[64];
    int n = backtrace(frames, 64);
    int p[2];
    if (pipe(p) != 0) {
        backtrace_symbols_fd(frames, n, fd);
        return;
    }
    backtrace_symbols_fd(frames, n, p[1]);
    close(p[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(p[0], buffer, sizeof buffer)) > 0) {
        ssize_t start = 0;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n')
                continue;
            (void)!write(fd, buffer + start, static_cast<size_t>(i - start));
            (void)!write(fd, "\r\n", 2);
            start = i + 1;
        }
        (void)!write(fd, buffer + start, static_cast<size_t>(got - start));
    }
    close(p[0]);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
    ShellWriteCrashLogAt(sig, info ? info->si_addr : nullptr, info ? info->si_code : 0,
                         g_clock ? g_clock() : time(nullptr));
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

int ShellWriteCrashLog(int signalNumber, const void* faultAddress) {
    return ShellWriteCrashLogAt(signalNumber, faultAddress, kNoCode, g_clock ? g_clock() : time(nullptr));
}

int ShellWriteCrashLogAt(int signalNumber, const void* faultAddress, int code, time_t when) {
    if (!g_prefix[0])
        return -1;
    unsigned v[6];
    CivilFromSeconds(when, v);
    Out path;
    path.Add(g_prefix);
    for (int i = 0; i < 6; ++i) {
        path.AddNumber(v[i]);
        path.Add(i < 5 ? "_" : ".txt");
    }
    int fd = open(path.buf, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    memcpy(g_lastPath, path.buf, path.len + 1);

    Out day;
    const unsigned order[6] = {2, 1, 0, 3, 4, 5}; // day-month-year hour:minute:second
    for (int i = 0; i < 6; ++i) {
        day.AddNumber(v[order[i]]);
        day.Add(i < 2 ? "-" : i == 2 ? " " : i < 5 ? ":" : "");
    }
    Out fault;
    fault.Add("Signal ");
    fault.AddNumber(static_cast<unsigned>(signalNumber));
    fault.Add(" (");
    fault.Add(sigabbrev_np(signalNumber) ? sigabbrev_np(signalNumber) : "?");
    fault.Add(") at address 0x");
    fault.AddNumber(reinterpret_cast<uintptr_t>(faultAddress), 16);
    const char* cause = CauseText(signalNumber, code);
    if (*cause) {
        fault.Add(", ");
        fault.Add(cause);
    }

    WriteLine(fd, g_version);
    WriteLine(fd, day.buf);
    WriteLine(fd, fault.buf);
    WriteLine(fd, "");
    WriteLine(fd, g_system);
    WriteLine(fd, g_processor);
    WriteLine(fd, "");
    WriteStack(fd);
    WriteLine(fd, "");
    WriteLine(fd, "Report Not Sent.");
    WriteLine(fd, "Mail Client not available.");
    // There is no dump writer: the error of a missing one.
    if (g_dumpRequested)
        WriteLine(fd, "Crash Dump Could not be Created. Error = 8");
    close(fd);
    return 0;
}

void ShellSetCrashLogVersion(const char* versionText) {
    std::snprintf(g_version, sizeof g_version, "%s", versionText ? versionText : "");
}

void ShellSetCrashDumpRequested(bool requested) {
    g_dumpRequested = requested ? 1 : 0;
}

void ShellSetCrashClock(time_t (*clock)()) {
    g_clock = clock;
}

const char* ShellLastCrashLogPath() {
    return g_lastPath;
}

int ShellInstallCrashLog(const char* homeFolder, const char* programName, const char* versionText) {
    std::string folder = homeFolder ? homeFolder : "";
    std::string logFolder = folder + "Log/";
    // Without its own folder the log lies in the home folder itself.
    if (mkdir(logFolder.c_str(), 0755) != 0 && errno != EEXIST)
        logFolder = folder;
    std::snprintf(g_prefix, sizeof g_prefix, "%s%s_CrashLog_", logFolder.c_str(), programName);
    std::snprintf(g_version, sizeof g_version, "%s", versionText ? versionText : "");
    utsname u;
    if (uname(&u) == 0)
        std::snprintf(g_system, sizeof g_system, "%s %s %s (%s)", u.sysname, u.release, u.version, u.machine);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    const char* arch =
#if defined(__x86_64__)
        "AMD64 CPU";
#elif defined(__i386__)
        "Intel CPU";
#else
        "Unknown CPU";
#endif
    std::snprintf(g_processor, sizeof g_processor, "%s  Count = %ld", arch, cpus);

    // backtrace() loads its unwinder on first use; do that now, not inside the handler.
    void* warm[1];
    backtrace(warm, 1);

    stack_t ss = {};
    ss.ss_sp = g_altStack;
    ss.ss_size = sizeof g_altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals)
        if (sigaction(sig, &sa, nullptr) != 0)
            return -1;
    return 0;
}
