// The emulated flash memory: a byte array of erase units, optionally backed
// by a host file. Writes that adjoin gather into a few ranges that reach the
// file at the next Flush or Sync (the file system flushes at the end of every
// commit), so a killed process loses nothing it committed; Sync also makes it
// durable.
#pragma once

#include "platform/flashfs/flash_device.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace flashfs {

enum FlashMemoryResult : int {
    kFlashMemOk = 0,
    kFlashMemBadArgument = -1,
    kFlashMemNoMemory = -2,
    kFlashMemFileError = -3,
    kFlashMemLocked = -4, // another process holds the host file
    kFlashMemPowerCut = -5,
    kFlashMemClosed = -6,
};

class FlashMemory : public FlashDevice {
public:
    static constexpr uint32_t kDefaultUnitSize = 0x20000;
    static constexpr uint32_t kDefaultUnitCount = 80;
    static constexpr uint32_t kDefaultSize = kDefaultUnitSize * kDefaultUnitCount; // 10,485,760

    FlashMemory() = default;
    ~FlashMemory() override;
    FlashMemory(const FlashMemory&) = delete;
    FlashMemory& operator=(const FlashMemory&) = delete;

    // Anonymous memory, all erased.
    int Create(uint32_t unitSize = kDefaultUnitSize, uint32_t unitCount = kDefaultUnitCount);
    // Backs the memory by a host file holding the raw image. A missing file is
    // created erased; a short one is padded with 0xFF and a long one cut to size.
    // The file stays locked (flock) until Close so a second emulator is refused.
    // A held lock is retried for lockWaitMs: the kernel may release the lock of
    // a killed process a little after the process is gone.
    static constexpr int kDefaultLockWaitMs = 2000;
    int OpenFile(const std::string& path, uint32_t unitSize = kDefaultUnitSize,
                 uint32_t unitCount = kDefaultUnitCount, int lockWaitMs = kDefaultLockWaitMs);
    void Close();

    bool IsOpen() const { return data_ != nullptr; }
    bool IsFileBacked() const { return fd_ >= 0; }
    // The bytes, to read; changes reach the host file only through Write, WriteAt and Erase.
    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

    uint32_t UnitSize() const override { return unitSize_; }
    uint32_t UnitCount() const override { return unitCount_; }
    int Read(uint32_t unit, uint32_t offset, void* dst, uint32_t n) override;
    int Write(uint32_t unit, uint32_t offset, const void* src, uint32_t n) override;
    int Erase(uint32_t unit) override;
    int Sync() override;
    int Flush() override;

    // Byte-addressed forms over the whole memory.
    int ReadAt(size_t offset, void* dst, size_t n) const;
    int WriteAt(size_t offset, const void* src, size_t n);

    // Power-loss simulation: the write step numbered `steps` (0 = the next one)
    // is torn (only a random prefix lands) and every later write is dropped,
    // as if the power went at that instant. Each Write and Erase is one step.
    void ArmPowerCut(int64_t steps, uint32_t seed = 1);
    void ClearPowerCut();
    bool PowerCutHappened() const { return cut_; }
    uint64_t WriteSteps() const { return steps_; }

private:
    bool Admit(size_t* n); // counts a step; false when the write must not happen at all
    void MarkDirty(size_t lo, size_t hi);
    // Notes bytes at offset for the host file (when there is one): they join a gathered range
    // they adjoin, or start one; with every range in use the oldest is sent first.
    int PutFile(size_t offset, size_t n);
    int WriteFile(size_t lo, size_t hi);

    // Ranges are kept apart, not sent as soon as another one starts, because the file system
    // erases a unit a step before it programs it: the erase and the programming then reach the
    // file as one write instead of the unit twice over (and the unit's header once more).
    static constexpr int kPendingRanges = 4;
    // Ranges this close count as adjoining: the bytes between are sent from memory, which the
    // file holds already, so one write serves where two small ones would.
    static constexpr size_t kGatherGap = 4096;
    struct Range {
        size_t lo;
        size_t hi;
    };

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    uint32_t unitSize_ = 0;
    uint32_t unitCount_ = 0;
    int fd_ = -1;
    size_t dirtyLo_ = SIZE_MAX;
    size_t dirtyHi_ = 0;
    Range pending_[kPendingRanges] = {}; // gathered bytes not in the file yet, oldest first
    int pendingCount_ = 0;
    uint64_t steps_ = 0;
    int64_t cutAt_ = -1;
    bool cut_ = false;
    uint32_t rng_ = 1;
};

} // namespace flashfs
