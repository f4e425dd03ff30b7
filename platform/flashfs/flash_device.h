// The raw flash interface the file system runs on: erase units that read as
// 0xFF after an erase and are programmed only where erased.
#pragma once

#include <cstdint>

namespace flashfs {

class FlashDevice {
public:
    virtual ~FlashDevice() = default;
    virtual uint32_t UnitSize() const = 0;
    virtual uint32_t UnitCount() const = 0;
    // Each returns 0 on success, non-zero when the device failed.
    virtual int Read(uint32_t unit, uint32_t offset, void* dst, uint32_t n) = 0;
    virtual int Write(uint32_t unit, uint32_t offset, const void* src, uint32_t n) = 0;
    virtual int Erase(uint32_t unit) = 0;
    // Pushes every completed write to stable storage; called at each commit point.
    virtual int Sync() { return 0; }
    // Hands every completed write to the backing store (a killed process keeps it), without
    // waiting for stable storage; called when a commit is complete.
    virtual int Flush() { return 0; }
};

} // namespace flashfs
