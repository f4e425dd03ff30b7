// The emulated board's flash memory as the flash store sees it: one region of
// 80 erase units of 128 KiB, kept in a host file that every commit of the
// flash file system brings up to date.
#pragma once

#include <cstdint>

namespace flashfs {
class FlashMemory;
}
struct FlashRegion;
struct FsFlashGeometry;

constexpr int32_t kEmulatedFlashKind = 10;
constexpr uint32_t kEmulatedFlashSize = 10485760;
constexpr uint32_t kEmulatedFlashUnits = 80;
constexpr uint32_t kEmulatedFlashUnitSize = 0x20000;

// Host file that holds the flash image; set by the board before start-up.
// Without a name the memory lives only in the process.
void SetFlashFileName(const char* path);
const char* GetFlashFileName();

// The flash memory of `size` bytes: allocated once, erased, then backed by
// the flash file. Null when it cannot be had (the file is held by another
// emulator, or cannot be created); the reason is printed to stderr.
uint8_t* LoadEmulatedFlash(uint32_t size);
flashfs::FlashMemory* GetEmulatedFlashMemory();
// Pushes every change to the host file and makes it durable. Every commit is
// in the file already, so this matters for the host's own crash safety and for
// writes no commit has covered yet. Also run at exit.
void SaveEmulatedFlash();
// Releases the memory and the file lock (exit path and tests).
void ReleaseEmulatedFlash();

// Registration callback for the emulated region: fills in its operations.
void EmulatedFlashRegionInit(FlashRegion* region);
// Drive geometry of the emulated flash; negative without a kind-10 region.
int32_t EmulatedFlashGeometry(FsFlashGeometry* geometry);

intptr_t FlashBlockAddress(int32_t block, int32_t sector);
int32_t FlashBlockIndex(intptr_t regionStart, intptr_t address);
intptr_t FlashBlockOffset(int32_t block, int32_t sector);
void FlashPortProgressHook(int32_t remaining);
