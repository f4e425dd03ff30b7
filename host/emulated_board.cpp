#include "host/emulated_board.h"

#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"
#include "foundation/version/version_info.h"
#include "host/main_frame.h"
#include "inspection/dio/digital_io.h"
#include "inspection/startup/startup_thread.h"
#include "platform/shell/crash_log.h"
#include "platform/shell/window_shell.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <netinet/in.h>

namespace {

// Board I/O registers, written by the digital I/O and read by the clock hook.
std::atomic<uint32_t> g_outputLatch{0};
std::atomic<uint32_t> g_inputPolarity{0};
std::atomic<uint32_t> g_outputPolarity{0};

std::mutex g_ioMutex;
BoardIoConfig g_io = {12, 19, 1, {-1, -1, -1, -1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1, -1, -1}};

std::atomic<bool> g_clockRunning{false};

int SystemClockThread(void*) {
    KSSetThreadName("SystemClock");
    g_clockRunning = true;
    int32_t last = KSGetTicks();
    // The digital I/O's clock hook runs at most once per tick, and only when it is due: when a
    // timed event falls due, or on the next tick after the digital I/O says something changed
    // (the board's inputs only change with its outputs). The ticks themselves come from the
    // monotonic clock, so an idle camera sleeps instead of polling every millisecond.
    const int32_t event = GetDigitalIoClockEvent();
    int32_t seen = 0;
    if (event >= 0)
        KSWaitEventCounter(event, seen, 0);
    int32_t waitMs = 1;
    while (!KSIsShuttingDown()) {
        if (event >= 0)
            KSWaitEventCounter(event, seen, waitMs);
        else
            KSSleep(1);
        int32_t now = KSGetTicks();
        // Woken within the tick already polled: the change is due on the next tick. Sleeping
        // through the rest of this one, deaf to the event, makes a burst of changes one wake-up.
        while (now == last && !KSIsShuttingDown()) {
            KSSleep(1);
            now = KSGetTicks();
        }
        last = now;
        waitMs = PollDigitalIo(now);
    }
    g_clockRunning = false;
    return 0;
}

// The version record depends on the model; the crash log names it from then on.
void VersionStep() {
    InitVersionInfo();
    char version[201];
    FormatVersionString(version, sizeof version);
    ShellSetCrashLogVersion(version);
}

int StartupThreadEntry(void*) {
    StartupThread();
    return 0;
}

} // namespace

// ---- Flash file ----

void SetFlashPath(const char* name) {
    if (!name)
        return;
    if (std::strchr(name, '/')) {
        SetFlashFileName(name);
        return;
    }
    std::string folder = ShellHomeFolder() + "Emulator Flash Files/";
    if (int err = ShellMakeFolder(folder))
        std::fprintf(stderr, "Could not create folder for flash files error %d\r\n", err);
    SetFlashFileName((folder + name).c_str());
}

void SetModelFlashFileName(const char* flashName) {
    if (!GetFlashPath().empty() || !flashName)
        return;
    std::string name = ShellProgramName() + "-" + flashName + ".flash";
    SetFlashPath(name.c_str());
}

std::string GetFlashPath() {
    return GetFlashFileName();
}

int32_t OpenEmulatedFlash(std::string& message) {
    if (GetFlashPath().empty())
        return 0; // the flash then lives only in the process
    // The memory is kept for the flash store, which asks for it at start-up.
    if (LoadEmulatedFlash(kEmulatedFlashSize))
        return 0;
    message = "The emulator cannot run without its flash file \"" + GetFlashPath() + "\".";
    return -1;
}

void CloseEmulatedFlash() {
    // A thread that outlived the firmware's exit (a client's save still running) writes the flash
    // under the file system's lock: the memory is synced and released under it too, so that write
    // then fails cleanly instead of landing in freed memory. Without the lock the memory is left
    // as it is; every commit is in the host file already.
    if (FsLock() != 0)
        return;
    SaveEmulatedFlash();
    ReleaseEmulatedFlash();
    FsUnlock();
}

// ---- Board I/O ----

BoardIoConfig GetBoardIoConfig() {
    std::lock_guard<std::mutex> lock(g_ioMutex);
    return g_io;
}

void ConfigureEmulatorIo() {
    static const int32_t kInputs[8] = {0, 1, 16, 17, -1, -1, -1, -1};
    static const int32_t kOutputs[8] = {-1, -1, -1, -1, 3, 4, 8, 16};
    std::lock_guard<std::mutex> lock(g_ioMutex);
    g_io.lineCount = 8;
    g_io.outputLineCount = 8;
    g_io.serialPortCount = 1;
    std::memcpy(g_io.inputFunction, kInputs, sizeof kInputs);
    std::memcpy(g_io.outputFunction, kOutputs, sizeof kOutputs);
}

void IoPortInit() {}
void IoPortSetInputMask(uint32_t) {}
void IoPortSetInputPolarity(uint32_t mask) {
    g_inputPolarity = mask;
}
uint32_t IoPortReadInputs() {
    return g_outputLatch ^ g_inputPolarity;
}

uint32_t IoPortWriteOutputs(uint32_t word) {
    uint32_t latch = word ^ g_outputPolarity;
    g_outputLatch = latch;
    return latch;
}

void IoPortSetOutputPolarity(uint32_t mask) {
    g_outputPolarity = mask;
}
int32_t IoPortSetDebounce(int32_t, int32_t) {
    return 0;
}
int32_t IoPortReadEncoder(int32_t count) {
    return count;
}

// ---- Boot and exit ----

int32_t BootFirmware() {
    KSInit();
    SetStartupStep(StartupStep::VersionInfo, VersionStep);
    SetStartupCloseFunction(CloseApplicationWindows);
    BoardIoConfig io = GetBoardIoConfig();
    SetDigitalIoBoard({io.lineCount, io.outputLineCount, IoPortInit, IoPortReadInputs, IoPortWriteOutputs,
                       IoPortSetInputPolarity, IoPortSetOutputPolarity, IoPortSetDebounce, IoPortReadEncoder});
    StartDigitalIo();
    int32_t rc = KSCreateThread(SystemClockThread, nullptr, 4000, 3);
    if (rc < 0)
        return rc;
    rc = KSCreateThread(StartupThreadEntry, nullptr, 4096, 3);
    if (rc < 0)
        return rc;
    KSSetThreadName("Win32 Application");
    KSSetThreadPriority(0);
    return 0;
}

void CloseApplicationWindows() {
    ShellPostCommand(kCommandExit);
}

bool WaitForFirmwareExit(int32_t ms) {
    WakeDigitalIoClock(); // the clock task may sleep up to a second before it sees the request
    int32_t start = KSGetTicks();
    while (!IsStartupThreadFinished() || g_clockRunning) {
        if (KSGetTicks() - start >= ms)
            return false;
        KSSleep(10);
    }
    return true;
}

// ---- Host facts ----

int32_t GetInterfaceAddress(int32_t index, InterfaceRecord* record) {
    if (!record || index < 0)
        return -406;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return -500;
    int32_t n = 0;
    int32_t rc = -406;
    for (ifaddrs* a = list; a && n < 10; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        if (n++ != index)
            continue;
        record->reserved0 = 0;
        record->address = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        record->netmask =
            a->ifa_netmask ? reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr : 0;
        record->reserved1 = 0;
        rc = 0;
        break;
    }
    freeifaddrs(list);
    return rc;
}

bool IsFinite(double x) {
    return std::isfinite(x);
}
