/*
 * Keeps one block of host memory that stands in for a flash chip, and converts between block
 * numbers, addresses and offsets. The memory is loaded first, then the region is registered with
 * EmulatedFlashRegionInit; until then the geometry and block functions find no region and answer
 * -1. Writes and erases arrive through the three region callbacks and end in the shared
 * FlashMemory object. The file name counts only at the moment that memory is opened.
 */
#include "foundation/flash/emulated_flash.h"

#include "foundation/flash/flash_store.h"
#include "platform/flashfs/flash_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string& FileName() {
    static std::string name;
    return name;
}

flashfs::FlashMemory*& Memory() {
    static flashfs::FlashMemory* memory = nullptr;
    return memory;
}

// The walk ends because GetFlashRegion answers null past the last registered region, so null here
// means that no region of this kind is registered.
FlashRegion* EmulatedRegion() {
    for (uint32_t i = 0;; ++i) {
        FlashRegion* r = GetFlashRegion(i);
        if (!r || r->kind == kEmulatedFlashKind)
            return r;
    }
}

int32_t RegionWrite(FlashRegion* region, intptr_t address, const void* data, uint32_t n) {
    flashfs::FlashMemory* m = Memory();
    if (!m || !m->IsOpen())
        return -1;
    // The caller passes a process address; taking off base leaves the offset inside the image.
    return m->WriteAt(size_t(address - region->base), data, n) == flashfs::kFlashMemOk ? 0 : -1;
}

int32_t RegionErase(FlashRegion* region) {
    for (uint32_t u = 0; u < region->unitCount; ++u)
        if (Memory()->Erase(u) != flashfs::kFlashMemOk)
            return -1;
    return 0;
}

int32_t RegionEraseUnit(FlashRegion* region, uint32_t unit) {
    if (unit >= region->unitCount)
        return -5;
    flashfs::FlashMemory* m = Memory();
    return m && m->Erase(unit) == flashfs::kFlashMemOk ? 0 : -1;
}

} // namespace

void SetFlashFileName(const char* path) {
    FileName() = path ? path : "";
}

const char* GetFlashFileName() {
    return FileName().c_str();
}

uint8_t* LoadEmulatedFlash(uint32_t size) {
    // This is a reference, so the new object lands in the shared slot and stays there after a
    // failed open for the next call to retry.
    flashfs::FlashMemory*& m = Memory();
    if (m && m->IsOpen())
        return m->Data();
    if (!m)
        m = new flashfs::FlashMemory;
    // 10485760 / 131072 gives 80 units without remainder; zero or a part unit is refused.
    uint32_t units = size / kEmulatedFlashUnitSize;
    if (units == 0 || size % kEmulatedFlashUnitSize)
        return nullptr;
    int rc = FileName().empty() ? m->Create(kEmulatedFlashUnitSize, units)
                                : m->OpenFile(FileName(), kEmulatedFlashUnitSize, units);
    if (rc == flashfs::kFlashMemLocked) {
        std::fprintf(stderr, "Flash file \"%s\" is in use by another emulator\n", FileName().c_str());
        return nullptr;
    }
    if (rc != flashfs::kFlashMemOk) {
        std::fprintf(stderr, "Flash file \"%s\" cannot be opened\n", FileName().c_str());
        return nullptr;
    }
    // A load can follow a release, but the exit handler must be installed once only.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(SaveEmulatedFlash);
    }
    return m->Data();
}

flashfs::FlashMemory* GetEmulatedFlashMemory() {
    return Memory();
}

void SaveEmulatedFlash() {
    if (Memory() && Memory()->IsOpen())
        Memory()->Sync();
}

void ReleaseEmulatedFlash() {
    if (Memory())
        Memory()->Close();
}

void EmulatedFlashRegionInit(FlashRegion* region) {
    region->write = RegionWrite;
    region->eraseRegion = RegionErase;
    region->eraseUnit = RegionEraseUnit;
}

int32_t EmulatedFlashGeometry(FsFlashGeometry* g) {
    if (!EmulatedRegion())
        return -1;
    g->blockSize = kEmulatedFlashUnitSize;
    g->sectorSize = 512;
    // 256 sectors of 512 bytes make 131072, exactly one erase unit. Blocks 0 to 77 hold data, 78
    // and 79 the descriptors.
    g->sectorsPerBlock = 256;
    g->dataBlocks = 78;
    g->firstDataBlock = 0;
    g->descriptorSize = kEmulatedFlashUnitSize;
    g->descriptorFirst = 78;
    g->descriptorLast = 79;
    g->EraseBlock = FlashDevEraseBlock;
    g->Write = FlashDevWrite;
    g->Verify = FlashDevVerify;
    g->Read = FlashDevRead;
    return 0;
}

intptr_t FlashBlockAddress(int32_t block, int32_t sector) {
    FlashRegion* r = EmulatedRegion();
    if (!r || block < 0 || block >= 80)
        return -1;
    // Descriptor blocks are addressed whole, so the sector is ignored.
    if (block >= 78)
        return r->start + intptr_t(block) * 0x20000;
    // Block 1, sector 2 gives (256 + 2) * 512 = 132096 bytes past start.
    return r->start + (intptr_t(block) * 256 + sector) * 512;
}

int32_t FlashBlockIndex(intptr_t regionStart, intptr_t address) {
    FlashRegion* r = EmulatedRegion();
    if (!r || regionStart != r->start || address < regionStart)
        return -1;
    // Shifting by 17 divides by 131072, so an offset of 132096 gives block 1.
    intptr_t index = (address - regionStart) >> 17;
    return index < intptr_t(r->unitCount) ? int32_t(index) : -1;
}

intptr_t FlashBlockOffset(int32_t block, int32_t sector) {
    intptr_t a = FlashBlockAddress(block, sector);
    return a == -1 ? -1 : a - EmulatedRegion()->base;
}

void FlashPortProgressHook(int32_t) {}
