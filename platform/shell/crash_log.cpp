/*
 * Writes a text log, and on request a larger dump, when a fatal signal arrives.
 * ShellInstallCrashLog prepares paths and system texts in static buffers while allocation is still
 * allowed, then registers the handlers. OnFatalSignal passes the fault to WriteCrashLog, which
 * formats into fixed buffers and calls WriteCrashDump if a dump was requested. The dump visits the
 * other threads in turn: OnDumpSignal runs on the visited thread and writes its own stack, with
 * g_dumpFd and g_dumpAck as the handshake.
 */
#include "platform/shell/crash_log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Everything the handler needs is prepared here, so that it only formats
// numbers and calls async-signal-safe functions.
char g_prefix[1024];     // "<folder>Log/<program>_CrashLog_"
char g_dumpPrefix[1024]; // "<folder>Log/<program>_"
char g_version[256];
char g_system[512];
char g_processor[128];
char g_lastPath[1200];
// Gives the handler room to run when the fault is an overflow of the normal stack. sigaltstack
// applies per thread, so this serves the thread that installs the handlers.
char g_altStack[64 * 1024];
volatile sig_atomic_t g_dumpRequested = 0;
// Stands for "no signal code known", so that CauseText adds no cause to the fault line.
constexpr int kNoCode = -0x7FFFFFFF;
// Null selects time(nullptr).
time_t (*g_clock)() = nullptr;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The dump asks every other thread for its stack with this signal; each answers into the dump
// file and acknowledges, one thread at a time.
const int kDumpSignal = SIGRTMIN + 3;
// While this is -1, OnDumpSignal writes no stack and only acknowledges.
volatile sig_atomic_t g_dumpFd = -1;
volatile sig_atomic_t g_dumpAck = 0;
// A thread that does not answer (its signals blocked, or stopped) costs at most this much.
constexpr long kDumpAnswerMs = 500;
// Shared by all threads of one dump: six silent threads at 500 ms each use it up, and later ones
// are listed without being asked.
constexpr long kDumpTotalMs = 3000;

// Text builder without allocation, for use inside the signal handler. Text that does not fit is
// cut off, and the "len + 1" tests keep a place for the terminating zero.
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
        // Digits come out lowest first and are copied back in reverse: 26 in base 16 gives 'a',
        // then '1', and ends as "1a". The do loop runs at least once, so 0 prints as "0".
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
    // Division truncates toward zero, so a time before 1970 needs a step back: -1 becomes day -1
    // and second 86399, which is 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Moves the origin to 1 March of year 0. With years starting in March the leap day falls at
    // the end, so month lengths follow one formula.
    days += 719468;
    // An era is 400 years or 146097 days. Subtracting 146096 first makes the division round down
    // for negative days.
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days to get the year within the era. For 1970-01-01, days is 719468, era
    // 4 and doe 135080, which gives yoe 369 and then doy 306.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March as 0. A doy of 306 gives mp 10, hence day 1 and month 1.
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 1600 + 1
    // = 1970.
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
    // Tested before the signal itself, because these codes tell who sent it and not what went
    // wrong; abort() and raise() end up here.
    if (code == SI_USER || code == SI_TKILL || code == SI_QUEUE)
        return "sent by a process";
    switch (sig) {
    case SIGSEGV:
        return code == SEGV_MAPERR ? "address not mapped" : code == SEGV_ACCERR ? "access not permitted" : "";
    case SIGBUS:
        return code == BUS_ADRALN   ? "misaligned address"
               : code == BUS_ADRERR ? "no such physical address"
                                    : "";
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
    // Walks the stack of the calling thread, which is why the dump must have every other thread
    // run this itself.
    int n = backtrace(frames, 64);
    int p[2];
    if (pipe(p) != 0) {
        backtrace_symbols_fd(frames, n, fd);
        return;
    }
    backtrace_symbols_fd(frames, n, p[1]);
    // The write end must be closed before reading, or read would wait forever instead of returning
    // 0 at the end.
    close(p[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(p[0], buffer, sizeof buffer)) > 0) {
        // Start marks the first byte not yet written. A line split between two reads has its first
        // part written without a line end, and the next read completes it.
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

void OnDumpSignal(int) {
    // The signal interrupts the thread anywhere, so errno must look unchanged to the code that
    // resumes.
    const int saved = errno;
    if (g_dumpFd >= 0)
        WriteStack(g_dumpFd);
    // Set after the stack is written, because the dumping thread moves on as soon as it sees this.
    g_dumpAck = 1;
    errno = saved;
}

void SleepMs(long ms) {
    // Splits into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// "Thread <tid> <name>" from the thread's comm file.
void WriteThreadHeader(int fd, long tid, const char* note) {
    Out path;
    path.Add("/proc/self/task/");
    path.AddNumber(static_cast<unsigned long long>(tid));
    path.Add("/comm");
    // Zero-filled and read one byte short, so the name stays terminated. If the comm file cannot
    // be read, the thread is still listed by number.
    char name[64] = {};
    int comm = open(path.buf, O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
        ssize_t n = read(comm, name, sizeof name - 1);
        close(comm);
        if (n > 0 && name[n - 1] == '\n')
            name[n - 1] = '\0';
    }
    Out line;
    line.Add("Thread ");
    line.AddNumber(static_cast<unsigned long long>(tid));
    line.Add(" ");
    line.Add(name);
    line.Add(note);
    WriteLine(fd, "");
    WriteLine(fd, line.buf);
}

void WriteRegisters(int fd, const void* context) {
#if defined(__x86_64__)
    // Null when the log is written by a direct call and not from a signal; the dump then says so
    // in place of the registers.
    if (context) {
        const greg_t* r = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
        static const struct {
            const char* name;
            int index;
        } kRegs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP},   {"rbp", REG_RBP}, {"rax", REG_RAX},
                     {"rbx", REG_RBX}, {"rcx", REG_RCX},   {"rdx", REG_RDX}, {"rsi", REG_RSI},
                     {"rdi", REG_RDI}, {"r8", REG_R8},     {"r9", REG_R9},   {"r10", REG_R10},
                     {"r11", REG_R11}, {"r12", REG_R12},   {"r13", REG_R13}, {"r14", REG_R14},
                     {"r15", REG_R15}, {"eflags", REG_EFL}};
        Out line;
        for (const auto& reg : kRegs) {
            line.Add(reg.name);
            line.Add("=0x");
            line.AddNumber(static_cast<unsigned long long>(r[reg.index]), 16);
            line.Add(" ");
        }
        WriteLine(fd, line.buf);
        return;
    }
#endif
    (void)context;
    WriteLine(fd, "(registers not available)");
}

// The dump: the fault, the faulting thread's registers and stack, then every other thread's
// stack as it answers the dump signal. 0, or the error number of the file's creation.
int WriteCrashDump(const unsigned v[6], const char* faultLine, const void* context) {
    Out path;
    path.Add(g_dumpPrefix);
    for (int i = 0; i < 6; ++i) {
        path.AddNumber(v[i]);
        path.Add(i < 5 ? "_" : ".dmp");
    }
    int fd = open(path.buf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno != 0 ? errno : 8;
    WriteLine(fd, g_version);
    WriteLine(fd, faultLine);
    const long self = syscall(SYS_gettid);
    WriteThreadHeader(fd, self, " (faulting thread)");
    WriteRegisters(fd, context);
    WriteStack(fd);

    // The directory is read with the raw system call, as opendir allocates memory and must not run
    // in a signal handler.
    int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long budget = kDumpTotalMs;
    char entries[4096];
    long got;
    while (dir >= 0 && (got = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
            // Layout of the kernel's directory record. Records vary in size, so length gives the
            // distance to the next one.
            struct Entry {
                uint64_t inode;
                int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const Entry* e = reinterpret_cast<const Entry*>(entries + at);
            at += e->length;
            long tid = 0;
            const char* c = e->name;
            for (; *c >= '0' && *c <= '9'; ++c)
                tid = tid * 10 + (*c - '0');
            // Skips "." and "..", which are not numbers, and the faulting thread, whose stack is
            // already written.
            if (*c != '\0' || tid <= 0 || tid == self)
                continue;
            WriteThreadHeader(fd, tid, "");
            // The acknowledgement is cleared and the descriptor set before the signal goes out,
            // since the thread may answer at once.
            g_dumpAck = 0;
            g_dumpFd = fd;
            long waited = 0;
            // For a thread that has ended since it was listed, tgkill fails and no time is spent
            // waiting.
            if (budget > 0 && syscall(SYS_tgkill, getpid(), tid, kDumpSignal) == 0) {
                while (!g_dumpAck && waited < kDumpAnswerMs && waited < budget) {
                    SleepMs(1);
                    ++waited;
                }
            }
            budget -= waited;
            if (!g_dumpAck)
                WriteLine(fd, "(no answer: stack not available)");
            g_dumpFd = -1;
        }
    }
    if (dir >= 0)
        close(dir);
    close(fd);
    return 0;
}

int WriteCrashLog(int signalNumber, const void* faultAddress, int code, time_t when, const void* context);

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    WriteCrashLog(sig, info ? info->si_addr : nullptr, info ? info->si_code : 0,
                  g_clock ? g_clock() : time(nullptr), context);
    // The signal is blocked while its handler runs, so the raised one is delivered after the
    // return. With the default action restored it ends the process, and the parent sees the real
    // signal as the cause.
    signal(sig, SIG_DFL);
    raise(sig);
}

} // namespace

int ShellWriteCrashLog(int signalNumber, const void* faultAddress) {
    return WriteCrashLog(signalNumber, faultAddress, kNoCode, g_clock ? g_clock() : time(nullptr), nullptr);
}

int ShellWriteCrashLogAt(int signalNumber, const void* faultAddress, int code, time_t when) {
    return WriteCrashLog(signalNumber, faultAddress, code, when, nullptr);
}

namespace {

int WriteCrashLog(int signalNumber, const void* faultAddress, int code, time_t when, const void* context) {
    // The prefix is empty until ShellInstallCrashLog has run, so there is nowhere to write before
    // that.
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
    // Appending keeps an earlier log when two are written within the same second.
    int fd = open(path.buf, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // Fits because a path built in Out has at most 1199 characters plus its zero.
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
    // sigabbrev_np gives the name without "SIG", or null for an unknown number: SIGSEGV reads
    // "Signal 11 (SEGV)".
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
    // The dump comes last because waiting for threads can take seconds; by now the log already
    // holds the fault and the stack. Both files take the same time values for their names.
    if (g_dumpRequested) {
        const int error = WriteCrashDump(v, fault.buf, context);
        if (error == 0) {
            WriteLine(fd, "Crash Dump Created successfully");
        } else {
            Out line;
            line.Add("Crash Dump Could not be Created. Error = ");
            line.AddNumber(static_cast<unsigned>(error));
            WriteLine(fd, line.buf);
        }
    }
    close(fd);
    return 0;
}

} // namespace

void ShellSetCrashLogVersion(const char* versionText) {
    // Longer text is cut to 255 characters.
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
    // The folder must end with a slash, because "Log/" is joined to it directly. Null gives a path
    // relative to the current directory.
    std::string folder = homeFolder ? homeFolder : "";
    std::string logFolder = folder + "Log/";
    // Without its own folder the log lies in the home folder itself.
    if (mkdir(logFolder.c_str(), 0755) != 0 && errno != EEXIST)
        logFolder = folder;
    std::snprintf(g_prefix, sizeof g_prefix, "%s%s_CrashLog_", logFolder.c_str(), programName);
    std::snprintf(g_dumpPrefix, sizeof g_dumpPrefix, "%s%s_", logFolder.c_str(), programName);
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
    // SA_SIGINFO supplies the address, code and registers, SA_ONSTACK selects the alternate stack,
    // and SA_RESETHAND restores the default action on entry so the handler does not run again for
    // the same signal.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals)
        if (sigaction(sig, &sa, nullptr) != 0)
            return -1;
    struct sigaction dump = {};
    dump.sa_handler = OnDumpSignal;
    // System calls that can be restarted resume after a thread has answered, where they would
    // otherwise fail with EINTR.
    dump.sa_flags = SA_RESTART;
    sigemptyset(&dump.sa_mask);
    return sigaction(kDumpSignal, &dump, nullptr) == 0 ? 0 : -1;
}
