// Flash regions, the flash lock, the flash store (start-up, mount, free space,
// status) and the locked wrappers through which the firmware uses the flash
// file system.
#pragma once

#include "platform/flashfs/flash_fs.h"

#include <cstddef>
#include <cstdint>

using FsFile = flashfs::File;
using FsFind = flashfs::FsFind;
using FsSpace = flashfs::FsSpace;

// Kit result codes the firmware tests.
enum : int32_t {
    FS_OK = 0,
    // Makes MountFlashDrives mount the drive; other states go on to its format and error checks.
    FS_NOT_MOUNTED = 1,
    // Leads to a format if the caller allows one.
    FS_NEEDS_FORMAT = 13,
    // Accepted by the mount loop just like FS_OK.
    FS_ALREADY_MOUNTED = 15,
    FS_EXISTS = 6,
    // The answer of many wrappers when the flash lock times out.
    FS_BUSY = 12,
};

struct FlashRegion;
using FlashRegionWrite = int32_t (*)(FlashRegion* region, intptr_t address, const void* data, uint32_t n);
using FlashRegionErase = int32_t (*)(FlashRegion* region);
using FlashRegionEraseUnit = int32_t (*)(FlashRegion* region, uint32_t unit);

// Device operations handed to the file system's flash driver.
struct FsFlashGeometry {
    // Bytes in one erase unit; a geometry with 0 here is not mounted.
    uint32_t blockSize;
    uint32_t sectorSize;
    uint32_t sectorsPerBlock;
    // At least 2 are needed, and together with firstDataBlock they must not reach past
    // descriptorFirst.
    uint32_t dataBlocks;
    uint32_t firstDataBlock;
    uint32_t descriptorSize;
    uint32_t descriptorFirst;
    // Inclusive, so the device's unit count adds one to it.
    uint32_t descriptorLast;
    int32_t (*EraseBlock)(int32_t block);
    int32_t (*Write)(const void* data, int32_t block, int32_t sector, uint32_t n, uint32_t offset);
    int32_t (*Verify)(const void* data, int32_t block, int32_t sector, uint32_t n, uint32_t offset);
    // Takes no sector, unlike Write and Verify: the offset counts bytes from the start of the
    // block.
    int32_t (*Read)(void* data, int32_t block, uint32_t offset, uint32_t n);
};

// Ties a drive letter to the function that describes its flash; a negative result from that
// function stops the mount.
struct FlashDriveEntry {
    char letter;
    int32_t (*Geometry)(FsFlashGeometry* geometry);
};

// One stretch of flash mapped into the address space. A descriptor is copied into the region table
// at registration, and code then works on that copy.
struct FlashRegion {
    uint16_t manufacturerId;
    uint16_t deviceId;
    int32_t kind;
    const char* name;
    uint32_t size;
    // Bytes held back at the front; registration adds them to base and takes them off size.
    uint32_t reserved;
    uint32_t unitCount;
    uint32_t unitSize;
    // First address of the chip, which block addresses and unit numbers count from.
    intptr_t start;
    // First usable address, which the read and write offsets count from; equal to start when
    // nothing is reserved.
    intptr_t base;
    // Last valid address, not one past it.
    intptr_t end;
    int32_t driveCount;
    // Points to a table of driveCount entries that must outlive the region, since only the pointer
    // is copied.
    const FlashDriveEntry* drives;
    // The operations are filled in by the init callback of RegisterFlashRegion; 0 means success.
    FlashRegionWrite write;
    FlashRegionErase eraseRegion;
    FlashRegionEraseUnit eraseUnit;
};

struct FlashStoreState {
    int32_t flashSize;
    int32_t eraseCount;
    int32_t saveState;
    // Runs from 0.0 to 1.0 and is set through SetSaveProgress.
    double progress;
    // 0 after a full mount pass; 1 at start or when a needed format was not allowed; 2 without a
    // region or with a rejected geometry; 3 when the geometry function failed; 5 when the lock or
    // a format failed.
    int32_t mountResult;
    uint8_t ready;
    // Set after a full mount pass and cleared by the unmount of any drive.
    uint8_t mounted;
    int32_t statusWords[3];
    uint8_t spare;
};

struct FlashStatus {
    // Current drive, or -1 when the space figures below were not read and stay 0.
    int32_t drive;
    int32_t flashSize;
    int32_t zero;
    int32_t eraseCount;
    int32_t mountResult;
    int32_t total;
    int32_t used;
    int32_t free;
    int32_t bad;
    int32_t descriptorBytes;
    char version[32];
};

struct FsFileInfo {
    int32_t size;
    int32_t isDirectory;
    // FsGetFileInfoUnlocked sets this to 1 for whatever it finds.
    int32_t readable;
    int32_t modified;
};

// Flash lock: one recursive semaphore; 0 taken, -7 time-out, -8 no semaphore.
int32_t FlashLock(int32_t ms);
// Each successful FlashLock needs one matching call, nested ones included.
int32_t FlashUnlock();
int32_t FsLock();
int32_t FsUnlock();

// Region table.
int32_t RegisterFlashRegion(const FlashRegion* descriptor, void (*init)(FlashRegion*));
FlashRegion* GetFlashRegion(uint32_t i);
FlashRegion* FindFlashRegionByAddress(intptr_t address);
// The offset counts across the regions from the first usable byte, not from an address.
int32_t ReadFlashRegions(uint32_t offset, void* dst, int32_t n);
int32_t WriteFlashRegions(uint32_t offset, const void* src, int32_t n);
int32_t EraseFlashUnit(FlashRegion* region, uint32_t unit);

// Device operations: 0 success, 1 failure.
int32_t FlashDevEraseBlock(int32_t block);
int32_t FlashDevWrite(const void* data, int32_t block, int32_t sector, uint32_t n, uint32_t offset);
int32_t FlashDevVerify(const void* data, int32_t block, int32_t sector, uint32_t n, uint32_t offset);
int32_t FlashDevRead(void* data, int32_t block, uint32_t offset, uint32_t n);

// Flash store.
int32_t InitFlashStore();
int32_t GetFlashSize();
// 0 means ready.
int32_t IsFlashReady();
int32_t MountFlashDrives(bool formatAllowed, bool forceFormat);
int32_t MountFlashDrivesLocked();
int32_t MountFlashDrive(const FlashDriveEntry* entry);
int32_t UnmountFlashDrive(char letter);
int32_t UnmountFlashDriveLocked(char letter);
// n is rounded up to whole erase units, so more than n bytes can be lost.
int32_t EraseFlashRegions(uint32_t n);
void SetSaveProgress(uint32_t done, uint32_t total);
int32_t SumFlashFreeSpace();
int32_t GetFlashFreeSpace();
void FillFlashStatus(FlashStatus* record);
void GetFlashStatus(FlashStatus* record);
int32_t GetSaveStateWord0();
int32_t GetSaveStateWord1();
int32_t GetSaveStateWord2();
FlashStoreState& GetFlashStoreState();
// Unmounts, unregisters and releases the memory: the exit path, and tests.
void ShutdownFlashStore();

// File-system wrappers: each holds the flash lock for one call and returns
// its fixed answer when the lock is not had within 2000 ms.
int32_t FsFormat(int32_t drive);
int32_t FsGetDrive();
int32_t FsChangeDrive(int32_t drive);
int32_t FsGetDriveCwd(int32_t drive, char* buffer, int32_t length);
int32_t FsGetCwd(char* buffer, int32_t length);
int32_t FsMakeDir(const char* path);
int32_t FsChangeDir(const char* path);
int32_t FsRemoveDir(const char* path);
int32_t FsFindFirst(const char* pattern, FsFind* find);
int32_t FsFindNext(FsFind* find);
int32_t FsRename(const char* path, const char* newName);
int32_t FsDelete(const char* path);
int32_t FsFileLength(const char* path);
FsFile* FsOpen(const char* path, const char* mode);
int32_t FsSeek(FsFile* file, int32_t offset, int32_t origin);
int32_t FsTell(FsFile* file);
int32_t FsEof(FsFile* file);
int32_t FsRewind(FsFile* file);
int32_t FsPutChar(int32_t c, FsFile* file);
int32_t FsGetChar(FsFile* file);
int32_t FsRead(void* buffer, int32_t size, int32_t count, FsFile* file);
int32_t FsWrite(const void* buffer, int32_t size, int32_t count, FsFile* file);
int32_t FsClose(FsFile* file);
// Closes a file written in part: the file keeps its contents of before the open.
int32_t FsDiscard(FsFile* file);
int32_t FsSetTimeDate(const char* path, uint16_t word1, uint16_t word2);
int32_t FsGetTimeDate(const char* path, uint16_t* word1, uint16_t* word2);
int32_t FsGetFileWord(const char* path, uint32_t* value);
int32_t FsSetFileWord(const char* path, uint32_t value);

char* FsGetLine(char* buffer, int32_t n, FsFile* file);
// The Unlocked forms take no lock themselves and suit callers that already hold it.
bool FsIsFileUnlocked(const char* path);
bool FsIsFile(const char* path);
int32_t FsFindOpenFile(const char* path, FsFile** out);
int32_t FsGetFileInfoUnlocked(const char* path, FsFileInfo* info);
int32_t FsGetFileInfo(const char* path, FsFileInfo* info);
char* FsGetFullPathUnlocked(const char* path, char* out);
char* FsGetFullPath(const char* path, char* out); // out holds 256 characters
const char* FsVersion();
