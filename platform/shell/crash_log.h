// Crash log: on a fatal signal, writes "<home>Log/<program>_CrashLog_<y>_<m>_<d>_<h>_<min>_<s>.txt"
// (UTC, numbers without leading zeros) with the version, the time, the fault,
// the system, the processor and a stack trace, then lets the signal end the process.
#pragma once

#include <ctime>

// versionText is copied; the handler writes it as the first line.
// Returns 0, or -1 when the handlers cannot be installed.
int ShellInstallCrashLog(const char* homeFolder, const char* programName, const char* versionText);
// Replaces the version line, e.g. once the firmware knows its version.
void ShellSetCrashLogVersion(const char* versionText);
// The profile asks for a crash dump: on a fatal signal "<home>Log/<program>_<y>_<m>_<d>_<h>_<min>_<s>.dmp"
// then holds the fault, the faulting thread's registers and stack, and every other thread's stack
// (asked for with a real-time signal; a thread that does not answer within 500 ms is listed without).
void ShellSetCrashDumpRequested(bool requested);
// The clock that names the log and dates it (tests); null: the system's.
void ShellSetCrashClock(time_t (*clock)());
// Writes the log as the handler would (for tests); returns 0 or -1. code is
// the signal's si_code, when the UTC time of the crash.
int ShellWriteCrashLog(int signalNumber, const void* faultAddress);
int ShellWriteCrashLogAt(int signalNumber, const void* faultAddress, int code, time_t when);
// Name of the last log written, empty when none.
const char* ShellLastCrashLogPath();
