/*
 * Connects a flash file system to a table of memory-mapped flash regions and serializes access
 * with one semaphore. InitFlashStore loads the memory, registers the region and mounts its drives;
 * ShutdownFlashStore undoes this in reverse spirit and leaves the tables ready for another start.
 * A file call passes through a locked wrapper into flashfs, which comes back through RegionDevice
 * to the FlashDev functions; these turn a block into an offset or region, and the region's own
 * callbacks change the memory. The lock is taken again at several levels on the way, so it has to
 * be recursive. Mount results, sizes and erase progress are shared through g_state.
 */
#include "foundation/flash/flash_store.h"

#include "foundation/flash/emulated_flash.h"
#include "foundation/os/ks_os.h"
#include "platform/flashfs/flash_memory.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr int32_t kFsLockMs = 2000;
constexpr int32_t kMaxRegions = 4;

const FlashDriveEntry kEmulatedDrives[] = {{'A', EmulatedFlashGeometry}};

// The template for the region: start, base and end are zero and the three operations null here,
// because the addresses are known only after the memory is loaded and the operations are filled in
// at registration.
const FlashRegion kFlashDescription = {0,
                                       0,
                                       kEmulatedFlashKind,
                                       "Flash Emulator",
                                       kEmulatedFlashSize,
                                       0,
                                       kEmulatedFlashUnits,
                                       kEmulatedFlashUnitSize,
                                       0,
                                       0,
                                       0,
                                       1,
                                       kEmulatedDrives,
                                       nullptr,
                                       nullptr,
                                       nullptr};

FlashRegion g_regions[kMaxRegions];
int32_t g_regionCount = 0;
// The mount result starts at 1, not 0, so a store that was never mounted does not read as a
// successful mount.
FlashStoreState g_state = {0, 0, 0, 0.0, 1, 0, 0, {0, 0, 0}, 0};
FlashRegion g_descriptor;
// Zero or less means that no semaphore exists yet; FlashLock creates it on first use.
std::atomic<int32_t> g_flashSemaphore{0};

// The file system reaches the flash only through the device operations.
class RegionDevice : public flashfs::FlashDevice {
public:
    explicit RegionDevice(const FsFlashGeometry& g) : g_(g) {}
    uint32_t UnitSize() const override { return g_.blockSize; }
    // The last descriptor block is inclusive, hence the + 1: 79 + 1 - 0 = 80 units, so the file
    // system sees the descriptor blocks as well as the 78 data blocks.
    uint32_t UnitCount() const override { return g_.descriptorLast + 1 - g_.firstDataBlock; }
    int Read(uint32_t unit, uint32_t offset, void* dst, uint32_t n) override {
        return g_.Read(dst, int32_t(unit + g_.firstDataBlock), offset, n);
    }
    int Write(uint32_t unit, uint32_t offset, const void* src, uint32_t n) override {
        // The sector stays 0 and the whole position travels in the byte offset, since the file
        // system counts in units and bytes, not sectors.
        return g_.Write(src, int32_t(unit + g_.firstDataBlock), 0, n, offset);
    }
    int Erase(uint32_t unit) override { return g_.EraseBlock(int32_t(unit + g_.firstDataBlock)); }
    int Sync() override {
        flashfs::FlashMemory* m = GetEmulatedFlashMemory();
        // Without open memory there is nothing to push out, so this counts as success.
        return m && m->IsOpen() ? m->Sync() : 0;
    }
    int Flush() override {
        flashfs::FlashMemory* m = GetEmulatedFlashMemory();
        return m && m->IsOpen() ? m->Flush() : 0;
    }

private:
    FsFlashGeometry g_;
};

// Owns the devices, while flashfs::Mount receives a plain pointer. A device must therefore stay
// here until its drive is unmounted.
std::unique_ptr<RegionDevice> g_devices[flashfs::kFsDriveCount];

// Maps a letter of either case to 0 to 25; any other character selects the current drive. The
// result can exceed the number of drives, so code that indexes by it has to check the range.
int32_t DriveNumber(char letter) {
    if (letter >= 'A' && letter <= 'Z')
        return letter - 'A';
    if (letter >= 'a' && letter <= 'z')
        return letter - 'a';
    return flashfs::GetDrive();
}

// Runs one file-system call under the flash lock, or answers `busy`.
template <typename T, typename F> T Locked(T busy, F call) {
    // On a time-out the call is not made at all, and the caller sees only the `busy` value. Some
    // wrappers choose a value that is also a normal answer.
    if (FsLock() != 0)
        return busy;
    T r = call();
    FsUnlock();
    return r;
}

// Splits n bytes at a byte offset across the regions in order, handing each
// piece to step(region, offset in the region, bytes done before it, length).
// -1 without regions, -3 when the range runs past the last one, else the
// first nonzero step result or 0.
template <typename F> int32_t ForEachRegionPiece(uint32_t offset, int32_t n, F step) {
    // Pieces already handled are not undone on failure. With one region of 10485760 bytes, offset
    // 10485700 and n = 100, step first gets 60 bytes, then the missing second region gives -3.
    if (g_regionCount == 0)
        return -1;
    uint32_t done = 0;
    for (int32_t i = 0; n > 0; ++i) {
        if (i >= g_regionCount)
            return -3;
        FlashRegion& r = g_regions[i];
        // The offset is still ahead of this region's end, so the region is skipped and the offset
        // becomes relative to the next one.
        if (offset >= r.size) {
            offset -= r.size;
            continue;
        }
        uint32_t chunk = std::min<uint32_t>(uint32_t(n), r.size - offset);
        int32_t rc = step(r, offset, done, chunk);
        if (rc != 0)
            return rc;
        done += chunk;
        n -= int32_t(chunk);
        // Only the first piece can begin inside a region; later ones start at its beginning.
        offset = 0;
    }
    return 0;
}

} // namespace

// ---- flash lock ---------------------------------------------------------------

int32_t FlashLock(int32_t ms) {
    // The first check avoids the kernel lock once the semaphore exists. The second, under KSLock,
    // keeps two threads that arrive together from creating one each.
    int32_t sem = g_flashSemaphore.load();
    if (sem <= 0) {
        KSLock();
        sem = g_flashSemaphore.load();
        if (sem <= 0) {
            sem = KSCreateSemaphore();
            if (sem > 0)
                g_flashSemaphore.store(sem);
        }
        KSUnlock();
        if (sem <= 0)
            return -8;
    }
    // Any failure to take the semaphore is reported as -7, whatever the cause.
    return KSTakeSemaphore(sem, ms) == 0 ? 0 : -7;
}

int32_t FlashUnlock() {
    int32_t sem = g_flashSemaphore.load();
    if (sem > 0)
        KSGiveSemaphore(sem);
    return 0;
}

int32_t FsLock() {
    return FlashLock(kFsLockMs);
}
int32_t FsUnlock() {
    return FlashUnlock();
}

// ---- region table -------------------------------------------------------------

int32_t RegisterFlashRegion(const FlashRegion* descriptor, void (*init)(FlashRegion*)) {
    // One region at most is accepted, although the table has room for more; a second registration
    // gets -3 and changes nothing.
    if (!descriptor || g_regionCount >= 1)
        return -3;
    FlashRegion& r = g_regions[g_regionCount];
    // The table holds its own copy, so later changes to the descriptor do not reach the registered
    // region.
    r = *descriptor;
    if (init)
        init(&r);
    if (g_regionCount == 0) {
        // Reserved bytes are cut from the front: base moves up and size shrinks, while start and
        // end still describe the whole chip. The init callback has run by now and sees the values
        // before the cut.
        r.base += r.reserved;
        r.size -= r.reserved;
    }
    ++g_regionCount;
    return 0;
}

FlashRegion* GetFlashRegion(uint32_t i) {
    return i < uint32_t(g_regionCount) ? &g_regions[i] : nullptr;
}

// Looks in the full chip range, reserved part included; end is the last valid address, so it is
// compared with <=.
FlashRegion* FindFlashRegionByAddress(intptr_t address) {
    for (int32_t i = 0; i < g_regionCount; ++i)
        if (g_regions[i].start <= address && address <= g_regions[i].end)
            return &g_regions[i];
    return nullptr;
}

int32_t ReadFlashRegions(uint32_t offset, void* dst, int32_t n) {
    uint8_t* out = static_cast<uint8_t*>(dst);
    return ForEachRegionPiece(offset, n, [&](FlashRegion& r, uint32_t at, uint32_t done, uint32_t chunk) {
        // Reads copy straight from mapped memory and need no region callback, unlike writes and
        // erases.
        std::memcpy(out + done, reinterpret_cast<const uint8_t*>(r.base) + at, chunk);
        return int32_t(0);
    });
}

int32_t WriteFlashRegions(uint32_t offset, const void* src, int32_t n) {
    const uint8_t* in = static_cast<const uint8_t*>(src);
    return ForEachRegionPiece(offset, n, [&](FlashRegion& r, uint32_t at, uint32_t done, uint32_t chunk) {
        return r.write(&r, r.base + intptr_t(at), in + done, chunk);
    });
}

int32_t EraseFlashUnit(FlashRegion* region, uint32_t unit) {
    if (g_regionCount == 0 || !region)
        return -1;
    int32_t rc = FlashLock(-1);
    if (rc != 0)
        return rc;
    // The caller's unit number is checked by the region's callback, not here; the lock is released
    // whatever that returns.
    rc = region->eraseUnit(region, unit);
    FlashUnlock();
    return rc;
}

// ---- device operations --------------------------------------------------------

int32_t FlashDevEraseBlock(int32_t block) {
    // The block goes to an address, the address to its region, and then back to a unit in that
    // region. Block 3 lies 393216 bytes past start, and 393216 >> 17 is unit 3 again.
    intptr_t a = FlashBlockAddress(block, 0);
    FlashRegion* r = a == -1 ? nullptr : FindFlashRegionByAddress(a);
    if (!r)
        return 1;
    int32_t index = FlashBlockIndex(r->start, a);
    if (index < 0)
        return 1;
    return EraseFlashUnit(r, uint32_t(index)) == 0 ? 0 : 1;
}

int32_t FlashDevWrite(const void* data, int32_t block, int32_t sector, uint32_t n, uint32_t offset) {
    intptr_t at = FlashBlockOffset(block, sector);
    if (at < 0)
        return 1;
    // The sector's place and the byte offset add up: block 1, sector 2, offset 10 writes at 131072
    // + 1024 + 10 = 132106.
    return WriteFlashRegions(uint32_t(at) + offset, data, int32_t(n)) == 0 ? 0 : 1;
}

int32_t FlashDevVerify(const void* data, int32_t block, int32_t sector, uint32_t n, uint32_t offset) {
    if (g_regionCount == 0)
        return 1;
    intptr_t a = FlashBlockAddress(block, sector);
    if (a == -1)
        return 1;
    a += offset;
    // An odd last byte is left out: 513 bytes compare 512, and a single byte compares nothing and
    // succeeds.
    n &= ~1u; // the device compares 16-bit words
    const uint8_t* want = static_cast<const uint8_t*>(data);
    while (n > 0) {
        FlashRegion* r = FindFlashRegionByAddress(a);
        if (!r)
            return 1;
        // Since end is inclusive, + 1 gives the bytes left in the region; a longer comparison goes
        // on in whichever region holds the next address.
        uint32_t chunk = std::min<uint32_t>(n, uint32_t(r->end - a + 1));
        if (std::memcmp(reinterpret_cast<const void*>(r->base + (a - r->start)), want, chunk) != 0)
            return 1;
        a += chunk;
        want += chunk;
        n -= chunk;
    }
    return 0;
}

int32_t FlashDevRead(void* data, int32_t block, uint32_t offset, uint32_t n) {
    intptr_t at = FlashBlockOffset(block, 0);
    if (at < 0)
        return 1;
    return ReadFlashRegions(uint32_t(at) + offset, data, int32_t(n)) == 0 ? 0 : 1;
}

// ---- flash store --------------------------------------------------------------

FlashStoreState& GetFlashStoreState() {
    return g_state;
}

int32_t InitFlashStore() {
    g_descriptor = kFlashDescription;
    int32_t rc = FlashLock(-1);
    // The lock is held from here through the mount, so no other thread that honours it can reach a
    // half-built store.
    if (rc != 0)
        return rc;
    flashfs::Init();
    g_state.flashSize = int32_t(g_descriptor.size);
    uint8_t* memory = LoadEmulatedFlash(g_descriptor.size);
    if (!memory) {
        // No memory (or the flash file is held elsewhere): run without flash.
        g_state.flashSize = 0;
        FlashUnlock();
        return -6;
    }
    // The emulated chip lives at the address of its host memory, so the region can be registered
    // only after the load has succeeded.
    g_descriptor.start = g_descriptor.base = reinterpret_cast<intptr_t>(memory);
    g_descriptor.end = g_descriptor.start + intptr_t(g_descriptor.size) - 1;
    RegisterFlashRegion(&g_descriptor, EmulatedFlashRegionInit);
    g_state.eraseCount = 0;
    if (g_state.flashSize != 0) {
        g_state.ready = 1;
        // Start-up may format a drive that asks for it, but does not force one. The outcome does
        // not change the return value; it is left in g_state.mountResult.
        MountFlashDrives(true, false);
    }
    FlashUnlock();
    return 0;
}

int32_t GetFlashSize() {
    return g_state.flashSize;
}

// Answers 0 for ready and -2 otherwise, so it must not be tested like a boolean.
int32_t IsFlashReady() {
    return g_state.ready ? 0 : -2;
}

int32_t MountFlashDrive(const FlashDriveEntry* entry) {
    FsFlashGeometry g{};
    if (entry->Geometry(&g) < 0) {
        g_state.mountResult = 3;
        return 7;
    }
    // Data blocks must end before the first descriptor block. The emulated geometry just fits: 78
    // + 0 is not greater than 78.
    if (g.dataBlocks < 2 || g.dataBlocks + g.firstDataBlock > g.descriptorFirst || g.blockSize == 0) {
        g_state.mountResult = 2;
        return 9;
    }
    int32_t drive = DriveNumber(entry->letter);
    // Assigning here destroys any earlier device of this drive, so the drive must not be mounted
    // at this point; MountFlashDrives calls this only for FS_NOT_MOUNTED.
    g_devices[drive] = std::make_unique<RegionDevice>(g);
    return flashfs::Mount(drive, g_devices[drive].get());
}

// Returns the number of drives brought up, or 0 on the first one that fails, in which case later
// drives are not tried. Each pass holds the lock for one drive, and every early return inside it
// has to give the lock back first. The reason for a failure, where one is recorded, is in
// mountResult.
int32_t MountFlashDrives(bool formatAllowed, bool forceFormat) {
    if (g_regionCount == 0) {
        g_state.mountResult = 2;
        return 0;
    }
    int32_t count = 0;
    int32_t erase = g_state.eraseCount;
    for (int32_t i = 0; i < g_regionCount; ++i) {
        FlashRegion& r = g_regions[i];
        FlashPortProgressHook(erase);
        erase = std::max<int32_t>(0, erase - int32_t(r.size));
        // Counting down makes the region's first drive the last to mount, and that drive then
        // becomes the current one.
        for (int32_t d = r.driveCount - 1; d >= 0; --d) {
            const FlashDriveEntry& entry = r.drives[d];
            int32_t drive = DriveNumber(entry.letter);
            if (FlashLock(-1) != 0) {
                g_state.mountResult = 5;
                return 0;
            }
            int32_t state = flashfs::DriveState(drive);
            if (state == FS_NOT_MOUNTED)
                state = MountFlashDrive(&entry);
            // These two states lead to a format when the caller allows it; otherwise the drive is
            // left alone and mountResult becomes 1.
            if (state == 2 || state == FS_NEEDS_FORMAT) {
                if (!formatAllowed) {
                    g_state.mountResult = 1;
                    FlashUnlock();
                    return 0;
                }
                if (FsFormat(drive) != 0) {
                    UnmountFlashDrive(entry.letter);
                    g_state.mountResult = 5;
                    FlashUnlock();
                    return 0;
                }
                // The drive has just been formatted, so the forced format below must not repeat
                // it. The flag stays off for the drives that follow too.
                forceFormat = false;
            } else if (state == 9) {
                FsFlashGeometry g{};
                // With a forced format, the first descriptor block is erased before giving up. The
                // geometry is asked again because MountFlashDrive also answers 9 when it rejects
                // one.
                if (forceFormat && entry.Geometry(&g) >= 0)
                    g.EraseBlock(int32_t(g.descriptorFirst));
                UnmountFlashDrive(entry.letter);
                FlashUnlock();
                return 0;
            } else if (state != FS_OK && state != FS_ALREADY_MOUNTED) {
                UnmountFlashDrive(entry.letter);
                FlashUnlock();
                return 0;
            }
            if (forceFormat && FsFormat(drive) != 0) {
                UnmountFlashDrive(entry.letter);
                g_state.mountResult = 5;
                FlashUnlock();
                return 0;
            }
            ++count;
            if (d == 0)
                FsChangeDrive(drive);
            FlashUnlock();
        }
    }
    g_state.mountResult = 0;
    g_state.mounted = 1;
    if (FlashLock(-1) != 0)
        return 0;
    if (count > 0) {
        // The order matters: /webs has to exist before /webs/secure can be made in it. A null full
        // path is taken as a missing directory, and one that cannot be made turns the returned
        // count to 0.
        for (const char* dir : {"/product", "/bgscripts", "/webs", "/webs/secure"}) {
            char full[flashfs::kFsMaxPath];
            if (!FsGetFullPath(dir, full) && FsMakeDir(dir) != 0) {
                count = 0;
                break;
            }
        }
    }
    FlashUnlock();
    return count;
}

int32_t MountFlashDrivesLocked() {
    if (FlashLock(-1) != 0)
        return 0;
    // Neither formatting flag is set, so this path never erases a drive's contents.
    int32_t n = MountFlashDrives(false, false);
    FlashUnlock();
    return n;
}

int32_t UnmountFlashDrive(char letter) {
    int32_t drive = DriveNumber(letter);
    // The file system lets go of the drive before its device is destroyed; the other order would
    // leave it with a dangling pointer.
    int32_t rc = flashfs::Unmount(drive);
    if (drive >= 0 && drive < flashfs::kFsDriveCount)
        g_devices[drive].reset();
    // The flag covers the whole store, not one drive, and is cleared even when the unmount reports
    // an error.
    g_state.mounted = 0;
    return rc;
}

int32_t UnmountFlashDriveLocked(char letter) {
    int32_t rc = FlashLock(-1);
    if (rc != 0)
        return rc;
    rc = UnmountFlashDrive(letter);
    FlashUnlock();
    return rc;
}

void SetSaveProgress(uint32_t done, uint32_t total) {
    // Testing done >= total first also covers a total of 0, so there is no division by zero, and
    // progress stops at 1.0.
    g_state.progress = done >= total ? 1.0 : double(done) / double(total);
}

int32_t EraseFlashRegions(uint32_t n) {
    if (g_regionCount == 0)
        return -1;
    int32_t rc = FlashLock(-1);
    if (rc != 0)
        return rc;
    SetSaveProgress(0, n);
    // 64-bit counts keep the rounding up from overflowing when n is close to the 32-bit limit.
    uint64_t left = n;
    uint64_t erased = 0;
    for (int32_t i = 0; i < g_regionCount && left > 0 && rc == 0; ++i) {
        FlashRegion& r = g_regions[i];
        uint64_t unit = r.unitSize;
        // Whole units are erased: 200000 bytes round up to 262144, two units. Progress is measured
        // against n itself, so it reads about 0.66 after the first unit and 1.0 after the second.
        uint64_t rounded = (left + unit - 1) / unit * unit;
        uint64_t here = std::min<uint64_t>(rounded, r.size);
        here = (here + unit - 1) / unit * unit;
        // What this region could not cover passes to the next one. Bytes beyond the last region
        // are dropped without an error.
        left = rounded - std::min(rounded, here);
        // Unit numbers count from start, so the reserved units before base are skipped.
        uint32_t first = uint32_t((r.base - r.start) / intptr_t(unit));
        for (uint64_t k = 0; k < here / unit && rc == 0; ++k) {
            // The callback is called directly because the lock is already held for the whole run.
            rc = r.eraseUnit(&r, first + uint32_t(k));
            if (rc == 0) {
                erased += unit;
                SetSaveProgress(uint32_t(std::min<uint64_t>(erased, UINT32_MAX)), n);
            }
        }
    }
    // Erased units reach the host file now, not with the next commit.
    if (flashfs::FlashMemory* m = GetEmulatedFlashMemory(); m && m->IsOpen() && m->Flush() != 0 && rc == 0)
        rc = -1;
    FlashUnlock();
    return rc;
}

// Answers -1 without flash, 0 while nothing is mounted and -8 when the lock is not had. A drive
// whose space cannot be read adds nothing to the sum, which is capped at INT32_MAX.
int32_t SumFlashFreeSpace() {
    if (g_state.flashSize == 0 || g_regionCount == 0)
        return -1;
    if (!g_state.mounted)
        return 0;
    int64_t sum = 0;
    for (int32_t i = 0; i < g_regionCount; ++i) {
        if (FlashLock(1000) != 0)
            return -8;
        for (int32_t d = g_regions[i].driveCount - 1; d >= 0; --d) {
            FsSpace sp{};
            if (flashfs::GetSpace(DriveNumber(g_regions[i].drives[d].letter), &sp) == 0)
                sum += sp.free;
        }
        FlashUnlock();
    }
    return sum < 0 ? 0 : int32_t(std::min<int64_t>(sum, INT32_MAX));
}

int32_t GetFlashFreeSpace() {
    return SumFlashFreeSpace();
}

void FillFlashStatus(FlashStatus* s) {
    std::memset(s, 0, sizeof(*s));
    s->flashSize = g_state.flashSize;
    s->eraseCount = g_state.eraseCount;
    // The last byte stays zero from the memset, so a long version text is cut but still
    // terminated.
    std::strncpy(s->version, flashfs::Version(), sizeof(s->version) - 1);
    bool locked = FlashLock(-1) == 0;
    s->mountResult = g_state.mountResult;
    // Stays -1 unless the space figures of the current drive are read below, which tells the
    // caller that they are not filled in.
    s->drive = -1;
    if (locked && g_state.mounted) {
        int32_t drive = flashfs::GetDrive();
        FsSpace sp{};
        if (flashfs::GetSpace(drive, &sp) == 0) {
            s->total = sp.total;
            s->used = sp.used;
            s->free = sp.free;
            s->bad = sp.bad;
            FsFlashGeometry g{};
            if (g_regionCount > 0 && g_regions[0].drives[0].Geometry(&g) >= 0)
                s->descriptorBytes = int32_t((g.descriptorLast - g.descriptorFirst + 2) * g.blockSize);
            s->drive = drive;
        }
    }
    if (locked)
        FlashUnlock();
}

void GetFlashStatus(FlashStatus* record) {
    if (record)
        FillFlashStatus(record);
}

int32_t GetSaveStateWord0() {
    return g_state.statusWords[0];
}
int32_t GetSaveStateWord1() {
    return g_state.statusWords[1];
}
int32_t GetSaveStateWord2() {
    return g_state.statusWords[2];
}

// Runs under the lock and resets the file system while its devices still exist. Clearing the
// region count lets InitFlashStore register again, and the save comes before the release because
// it needs the memory open. The semaphore is kept for the next start.
void ShutdownFlashStore() {
    if (FlashLock(-1) != 0)
        return;
    flashfs::Init();
    for (auto& d : g_devices)
        d.reset();
    g_regionCount = 0;
    g_state = FlashStoreState{0, 0, 0, 0.0, 1, 0, 0, {0, 0, 0}, 0};
    SaveEmulatedFlash();
    ReleaseEmulatedFlash();
    FlashUnlock();
}

// ---- wrappers -----------------------------------------------------------------

int32_t FsFormat(int32_t drive) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::Format(drive); });
}
int32_t FsGetDrive() {
    // A time-out gives 0, which is also the number of drive A.
    return Locked<int32_t>(0, [] { return flashfs::GetDrive(); });
}
int32_t FsChangeDrive(int32_t drive) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::ChangeDrive(drive); });
}
int32_t FsGetDriveCwd(int32_t drive, char* buffer, int32_t length) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::GetDriveCwd(drive, buffer, length); });
}
int32_t FsGetCwd(char* buffer, int32_t length) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::GetCwd(buffer, length); });
}
int32_t FsMakeDir(const char* path) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::MakeDir(path); });
}
int32_t FsChangeDir(const char* path) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::ChangeDir(path); });
}
int32_t FsRemoveDir(const char* path) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::RemoveDir(path); });
}
int32_t FsFindFirst(const char* pattern, FsFind* find) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::FindFirst(pattern, find); });
}
int32_t FsFindNext(FsFind* find) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::FindNext(find); });
}
int32_t FsRename(const char* path, const char* newName) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::Rename(path, newName); });
}
int32_t FsDelete(const char* path) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::Delete(path); });
}
int32_t FsFileLength(const char* path) {
    return Locked<int32_t>(0, [&] { return int32_t(flashfs::FileLength(path)); });
}
FsFile* FsOpen(const char* path, const char* mode) {
    return Locked<FsFile*>(nullptr, [&] { return flashfs::Open(path, mode); });
}
int32_t FsSeek(FsFile* file, int32_t offset, int32_t origin) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::Seek(file, offset, origin); });
}
int32_t FsTell(FsFile* file) {
    return Locked<int32_t>(0, [&] { return int32_t(flashfs::Tell(file)); });
}
int32_t FsEof(FsFile* file) {
    // Busy counts as end of file, so a loop that reads until the end stops instead of spinning.
    return Locked<int32_t>(1, [&] { return flashfs::Eof(file); });
}
int32_t FsRewind(FsFile* file) {
    return Locked<int32_t>(1, [&] { return flashfs::Rewind(file); });
}
int32_t FsPutChar(int32_t c, FsFile* file) {
    // Turns the file system's negative error into 0 and success into 1, so the character itself is
    // not returned.
    return Locked<int32_t>(0, [&] { return flashfs::PutChar(c, file) < 0 ? 0 : 1; });
}
int32_t FsGetChar(FsFile* file) {
    // End of file, an error and a time-out all give 0xFF, the same as a stored 0xFF byte; FsEof is
    // needed to tell them apart.
    return Locked<int32_t>(0xFF, [&] {
        int c = flashfs::GetChar(file);
        return c < 0 ? 0xFF : c;
    });
}
int32_t FsRead(void* buffer, int32_t size, int32_t count, FsFile* file) {
    // Checked before the casts, because a negative count would become a huge size_t.
    if (size <= 0 || count <= 0)
        return 0;
    return Locked<int32_t>(0,
                           [&] { return int32_t(flashfs::Read(buffer, size_t(size), size_t(count), file)); });
}
int32_t FsWrite(const void* buffer, int32_t size, int32_t count, FsFile* file) {
    if (size <= 0 || count <= 0)
        return 0;
    return Locked<int32_t>(
        0, [&] { return int32_t(flashfs::Write(buffer, size_t(size), size_t(count), file)); });
}
int32_t FsClose(FsFile* file) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::Close(file); });
}
int32_t FsDiscard(FsFile* file) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::Discard(file); });
}
int32_t FsSetTimeDate(const char* path, uint16_t word1, uint16_t word2) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::SetTimeDate(path, word1, word2); });
}
int32_t FsGetTimeDate(const char* path, uint16_t* word1, uint16_t* word2) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::GetTimeDate(path, word1, word2); });
}
int32_t FsGetFileWord(const char* path, uint32_t* value) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::GetUserWord(path, value); });
}
int32_t FsSetFileWord(const char* path, uint32_t value) {
    return Locked<int32_t>(FS_BUSY, [&] { return flashfs::SetUserWord(path, value); });
}

// Reads ahead up to n - 1 bytes, cuts after the first newline and seeks back to just behind the
// text returned. With "ab\ncd" and n = 10 it reads 5 bytes, returns "ab\n" and leaves the position
// 3 past the start. At the end of the file it returns an empty string, not null.
char* FsGetLine(char* buffer, int32_t n, FsFile* file) {
    if (!buffer || n <= 0)
        return nullptr;
    return Locked<char*>(nullptr, [&] {
        long start = flashfs::Tell(file);
        size_t got = n > 1 ? flashfs::Read(buffer, 1, size_t(n - 1), file) : 0;
        buffer[got] = '\0';
        char* nl = static_cast<char*>(std::memchr(buffer, '\n', got));
        if (nl)
            nl[1] = '\0';
        flashfs::Seek(file, start + long(std::strlen(buffer)), 0);
        return buffer;
    });
}

// Takes no lock, so the caller should hold it; a directory or a failed lookup gives false.
bool FsIsFileUnlocked(const char* path) {
    flashfs::FsStat st{};
    return flashfs::Stat(path, &st) == 0 && !st.isDir;
}

bool FsIsFile(const char* path) {
    return Locked<bool>(false, [&] { return FsIsFileUnlocked(path); });
}

// Also runs without taking the lock; `out` may be null when only the yes or no matters, and
// receives null if the file is not open.
int32_t FsFindOpenFile(const char* path, FsFile** out) {
    FsFile* f = flashfs::FindOpenFile(path);
    if (out)
        *out = f;
    return f ? 1 : 0;
}

int32_t FsGetFileInfoUnlocked(const char* path, FsFileInfo* info) {
    flashfs::FsStat st{};
    if (flashfs::Stat(path, &st) != 0)
        return -1;
    // Without a record this is a plain existence test. The last two fields are constants, 1 and 0,
    // not read from the file.
    if (info)
        *info = FsFileInfo{int32_t(st.size), st.isDir ? 1 : 0, 1, 0};
    return 0;
}

int32_t FsGetFileInfo(const char* path, FsFileInfo* info) {
    return Locked<int32_t>(FS_BUSY, [&] { return FsGetFileInfoUnlocked(path, info); });
}

char* FsGetFullPathUnlocked(const char* path, char* out) {
    return flashfs::GetFullPath(path, out, flashfs::kFsMaxPath) == 0 ? out : nullptr;
}

char* FsGetFullPath(const char* path, char* out) {
    if (!out)
        return nullptr;
    // Cleared before the lock is tried, so `out` is an empty string after a time-out or a failed
    // lookup. The path is built in a local buffer and copied only on success.
    out[0] = '\0';
    return Locked<char*>(nullptr, [&] {
        char full[flashfs::kFsMaxPath];
        if (!FsGetFullPathUnlocked(path, full))
            return static_cast<char*>(nullptr);
        std::strcpy(out, full);
        return out;
    });
}

const char* FsVersion() {
    return flashfs::Version();
}
