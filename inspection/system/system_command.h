// The system command group 'Y': run and trigger mode, software trigger,
// inspection hold, device name, saving, status, version, calibration
// transforms, thread and interrupt tables.
#pragma once

#include <cstdint>

struct TMState;

// Rights by bit value.
enum : uint32_t {
    kRightClose = 1,
    kRightCalibrate = 8,
    kRightTriggerSettings = 16,
    kRightRun = 32,
    kRightSave = 128,
    kRightDigitalIoSettings = 256,
    kRightDeviceName = 2048,
};

// The codes that guard closing the program and saving through 'Y' 'R' and
// 'Y' 'S': settings kept in "SYSTEM_CODES.def", 4 letters or digits each.
constexpr const char* kSystemCodesFile = "SYSTEM_CODES.def";
constexpr uint32_t kSystemCodesStamp = 0x20261214;
constexpr const char* kDefaultCloseCode = "ZC7Q";
constexpr const char* kDefaultSaveCode = "ZS4V";

// False for a code that is not 4 letters or digits.
bool SetSystemCommandCodes(const char* closeCode, const char* saveCode);
void GetSystemCommandCodes(char closeCode[5], char saveCode[5]);
// Reads the file (a missing or foreign file keeps the defaults) and registers the save hook.
bool LoadSystemCommandCodes();
bool SaveSystemCommandCodes();

// What 'Y' needs of modules above or beside it; absent links answer as if
// the feature were off.
struct SystemCommandLinks {
    void (*closeApplication)() = nullptr; // without it the shutdown is requested
    bool (*isEtherNetIpEnabled)() = nullptr;
    void (*setEtherNetIpEnabled)(uint32_t value) = nullptr;
    // Device information value 5; false when there is none.
    bool (*getSerialNumber)(int32_t* value) = nullptr;
    uint32_t (*getHardwareRevision)() = nullptr;
    int16_t (*getStartedDriverId)() = nullptr;
};
void SetSystemCommandLinks(const SystemCommandLinks& links);
const SystemCommandLinks& GetSystemCommandLinks();

void FormatVersionText(char* buffer, int length);
void SendSystemStatus(TMState* session, bool full);
void PrintThreadTable(TMState* session);
void PrintIrqTable(TMState* session, int form);

int SystemCommand(TMState* session);
// The timing benchmarks 'd'.
int BenchmarkCommand(TMState* session);

// Puts 'Y' and 'D' behind their letters through the terminal's registration.
using CommandGroupRegistrar = bool (*)(char letter, int (*group)(TMState* session));
void RegisterInspectionCommandGroups(CommandGroupRegistrar registerGroup);
