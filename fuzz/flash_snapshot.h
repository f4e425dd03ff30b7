// The flash of the entries that run the program on its in-memory flash, as start-up left it: taken
// once, put back after every input that wrote or erased, so no file an input made or deleted
// reaches the next one.
#pragma once

#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "platform/flashfs/flash_memory.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_flash {

struct Snapshot {
    std::vector<uint8_t> bytes;
    uint64_t steps = 0; // the memory's write steps when it last held these bytes
};

inline Snapshot& State() {
    static Snapshot snapshot;
    return snapshot;
}

inline void Take() {
    flashfs::FlashMemory* memory = GetEmulatedFlashMemory();
    if (!memory)
        return;
    State().bytes.assign(memory->Data(), memory->Data() + memory->Size());
    State().steps = memory->WriteSteps();
}

// The drive is mounted afresh, as the volume keeps what it read at its mount. A mount reads the
// whole flash, so it happens only when the input changed it.
inline void Restore() {
    Snapshot& s = State();
    flashfs::FlashMemory* memory = GetEmulatedFlashMemory();
    if (!memory || s.bytes.size() != memory->Size() || memory->WriteSteps() == s.steps || FlashLock(-1) != 0)
        return;
    UnmountFlashDrive('A');
    std::memcpy(memory->Data(), s.bytes.data(), s.bytes.size());
    MountFlashDrives(false, false);
    FlashUnlock();
    s.steps = memory->WriteSteps();
}

} // namespace fuzz_flash
