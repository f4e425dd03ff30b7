// The sync controller: run mode, trigger mode and period, play requests and
// the start-up block; its thread "Sync Controller" makes the internal
// triggers. Trigger period, trigger mode, register memory size and the device
// name are kept in "SYSTEM_PARAMS.def".
#pragma once

#include "imaging/image/result_desc.h"

#include <cstdint>

constexpr uint32_t kSystemParamsStamp = 0x4242006;
constexpr const char* kSystemParamsFile = "SYSTEM_PARAMS.def";
constexpr int32_t kDeviceNameMax = 200;

enum : int32_t { PeriodContinuous = 0, PeriodAutomatic = -1, PeriodFastest = -2 };
enum : uint8_t { TriggerExternal = 0, TriggerInternal = 1 };

// Pool statistics read by the pacing and the system values.
struct SyncStatistics {
    uint32_t meanMsX100 = 0; // mean inspection time, ms x 100
    uint32_t minMs = 0;
    uint32_t maxMs = 0;
    uint32_t lastInspectionMs = 0;
    uint32_t lastAcquisitionMs = 0;
    uint32_t total = 0;
    uint32_t missed = 0;
    uint32_t conflicts = 0;
    uint32_t timeouts = 0;
};

// What the controller needs of the acquisition controller, the image pool,
// the product store and the register memory; absent links do nothing.
struct SyncLinks {
    int32_t (*triggerInspection)(int32_t productFlag);
    int32_t (*triggerWithDelay)(int32_t productFlag);
    void (*setTriggerMask)(uint32_t mask);
    int32_t (*setDriverSyncSource)(int32_t period);
    // True when an inspection product is selected; its exposure time on the way.
    bool (*inspectionProduct)(uint32_t* exposure);
    int32_t (*countLiveProducts)();
    int32_t (*acquisitionEndedEvent)(); // event counter index, negative when none
    int32_t (*inspectionIdleEvent)();
    bool (*wasAcquisitionAborted)();
    void (*statistics)(SyncStatistics* out);
    int32_t (*registerMemorySize)();
    void (*initRegisterMemory)(int32_t size);
    bool (*isEtherNetIpEnabled)();
    bool (*isModbusSlaveEnabled)();
};
void SetSyncLinks(const SyncLinks& links);
const SyncLinks& GetSyncLinks();

int32_t InitSyncController();
bool IsSyncControllerStarted();
// True once the sync controller's start-up enabled the system; script-triggered inspections need it.
bool IsSystemEnabled();
uint8_t GetTriggerMode();
uint8_t GetRunMode();
bool IsInspectionEnabled();
bool IsPlayEnabled();
bool HasPlayRequests();
int32_t GetTriggerPeriod();
int32_t GetInspectionBlockCount();
void GetSensorName(char* buffer, int32_t length);
// True once the device name is what the system parameters hold (loaded at start-up, or set since).
bool IsSensorNameKnown();

void SetRunMode(bool on);
bool SetTriggerMode(uint8_t mode);
void SetTriggerModeNoSave(uint8_t mode);
int32_t SetTriggerPeriod(int32_t period);
int32_t SetSensorName(const char* text);
void ChangePlayRequests(bool add);
void AddInspectionBlock();
void ReleaseInspectionBlock();
void WakeSyncController();
void OnExternalTrigger();
void UpdateTriggerOutputs();

bool LoadSystemParams();
bool SaveSystemParams();
void FormatDeviceName();

// System values for register tokens and scripts; -75 for an unknown id.
enum : int32_t {
    SysPlayMode = 11,
    SysRunMode = 12,
    SysTriggerMode = 13,
    SysTriggerPeriod = 14,
    SysInstalledRam = 15,
    SysInstalledFlash = 16,
    SysEipState = 19,
    SysModbusState = 20,
    SysMeanInspectionTime = 22,
    SysMinInspectionTime = 23,
    SysMaxInspectionTime = 24,
    SysTotalInspections = 25,
    SysMissedInspections = 26,
    SysAcquisitionConflicts = 27,
    SysTimeoutFailures = 28,
};
struct SystemValueInfo {
    const char* name;
    int32_t id;
};
const SystemValueInfo* GetSystemValueTable(int32_t* count);
// The system values as result descriptors: 32-bit integers ("I"), second id -1.
constexpr int kSystemValueCount = 15;
const CResultDesc* GetSystemValueDescTable();
// Appends the system values to a descriptor list (anything with AddTable(table, count)).
template <class List> void DescribeSystemValues(List& list) {
    list.AddTable(GetSystemValueDescTable(), kSystemValueCount);
}
// The descriptor with this id and second id; null when none.
const CResultDesc* FindSystemValueDesc(int32_t id, int32_t secondId);
int32_t GetSystemValue(int32_t id, int32_t secondId, int32_t* out);

// Delay before the next internal trigger in automatic mode, in ms.
uint32_t AutomaticTriggerDelay(uint32_t exposure, const SyncStatistics& stats);
// Back-off after a refused paced trigger.
uint32_t RefusedTriggerDelay(int32_t period, const SyncStatistics& stats);

// Ends the thread (tests and program end; the shutdown flag also ends it).
void StopSyncController();
