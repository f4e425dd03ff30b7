// The emulated camera board: flash file, board I/O port, clock task, boot and
// exit of the firmware, and the host's network interfaces.
#pragma once

#include <cstdint>
#include <string>

// ---- Flash file ----

// A name holding '/' is taken as the whole path; any other name goes into
// "Emulator Flash Files/" of the emulator home, which is created when missing.
void SetFlashPath(const char* name);
// "<program>-<flashName>.flash" unless a flash path is already set.
void SetModelFlashFileName(const char* flashName);
// Empty until set.
std::string GetFlashPath();
// Opens and locks the flash host file before the firmware starts, so that a
// file that cannot be used ends the program at once. 0 on success (also when
// no flash path is set); else a negative code and a message for the user.
int32_t OpenEmulatedFlash(std::string& message);
// Pushes the flash to its host file and releases the file.
void CloseEmulatedFlash();

// ---- Board I/O ----

struct BoardIoConfig {
    int32_t lineCount;
    int32_t outputLineCount;
    int32_t serialPortCount;
    int32_t inputFunction[8];
    int32_t outputFunction[8];
};
// The line counts and functions the board offers; 12/19/1 and no functions
// before a model is configured.
BoardIoConfig GetBoardIoConfig();
void ConfigureEmulatorIo();

void IoPortInit();
void IoPortSetInputMask(uint32_t mask);
void IoPortSetInputPolarity(uint32_t mask);
uint32_t IoPortReadInputs();
uint32_t IoPortWriteOutputs(uint32_t word);
void IoPortSetOutputPolarity(uint32_t mask);
int32_t IoPortSetDebounce(int32_t line, int32_t time);
int32_t IoPortReadEncoder(int32_t count);

// ---- Boot and exit ----

// Starts the OS layer, the clock task and the start-up task; names the calling
// (window) thread. 0, or a negative KS code when a task cannot be started.
int32_t BootFirmware();
// Asks the window shell to exit (the exit command to the main window).
void CloseApplicationWindows();
// Waits up to ms for the firmware's tasks to end after a shutdown request;
// true when they did.
bool WaitForFirmwareExit(int32_t ms);

// ---- Host facts ----

struct InterfaceRecord {
    uint32_t reserved0;
    uint32_t address; // network byte order
    uint32_t netmask; // network byte order
    uint32_t reserved1;
};
// 0; -406 for a null record or an index past the interfaces; a socket error code otherwise.
int32_t GetInterfaceAddress(int32_t index, InterfaceRecord* record);
bool IsFinite(double x);
