// Crash log: on a fatal signal, writes "<home>Log/<program>_CrashLog_<y>_<m>_<d>_<h>_<min>_<s>.txt"
// (UTC, numbers without leading zeros) with the version, the time, the fault,
// the system, the processor and a stack trace, then lets the signal end the process.
#pragma once

// versionText is copied; the handler writes it as the first line.
// Returns 0, or -1 when the handlers cannot be installed.
int ShellInstallCrashLog(const char* homeFolder, const char* programName, const char* versionText);
// Replaces the version line, e.g. once the firmware knows its version.
void ShellSetCrashLogVersion(const char* versionText);
// Writes the log as the handler would (for tests); returns 0 or -1.
int ShellWriteCrashLog(int signalNumber, const void* faultAddress);
// Name of the last log written, empty when none.
const char* ShellLastCrashLogPath();
