#include "platform/flashfs/flash_memory.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flashfs {

namespace {

// Exclusive lock on the host file, retried until waitMs have passed while
// another process holds it.
bool LockWithin(int fd, int waitMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs > 0 ? waitMs : 0);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        ::usleep(10000);
    }
}

} // namespace

FlashMemory::~FlashMemory() {
    Close();
}

int FlashMemory::Create(uint32_t unitSize, uint32_t unitCount) {
    Close();
    if (unitSize == 0 || unitCount == 0)
        return kFlashMemBadArgument;
    size_t size = size_t(unitSize) * unitCount;
    void* p = std::malloc(size);
    if (!p)
        return kFlashMemNoMemory;
    std::memset(p, 0xFF, size);
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
    unitSize_ = unitSize;
    unitCount_ = unitCount;
    return kFlashMemOk;
}

int FlashMemory::OpenFile(const std::string& path, uint32_t unitSize, uint32_t unitCount, int lockWaitMs) {
    Close();
    if (unitSize == 0 || unitCount == 0 || path.empty())
        return kFlashMemBadArgument;
    size_t size = size_t(unitSize) * unitCount;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return kFlashMemFileError;
    if (!LockWithin(fd, lockWaitMs)) {
        ::close(fd);
        return kFlashMemLocked;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return kFlashMemFileError;
    }
    size_t old = size_t(st.st_size);
    if (old != size && ::ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        return kFlashMemFileError;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return kFlashMemFileError;
    }
    data_ = static_cast<uint8_t*>(p);
    // Bytes the file did not hold yet read as erased flash.
    if (old < size) {
        std::memset(data_ + old, 0xFF, size - old);
        ::msync(p, size, MS_SYNC);
    }
    fd_ = fd;
    mapped_ = true;
    size_ = size;
    unitSize_ = unitSize;
    unitCount_ = unitCount;
    return kFlashMemOk;
}

void FlashMemory::Close() {
    if (!data_)
        return;
    if (mapped_) {
        ::msync(data_, size_, MS_SYNC);
        ::munmap(data_, size_);
    } else {
        std::free(data_);
    }
    if (fd_ >= 0)
        ::close(fd_); // also drops the flock
    data_ = nullptr;
    fd_ = -1;
    mapped_ = false;
    size_ = 0;
    dirtyLo_ = SIZE_MAX;
    dirtyHi_ = 0;
}

void FlashMemory::ArmPowerCut(int64_t steps, uint32_t seed) {
    cutAt_ = int64_t(steps_) + steps;
    cut_ = false;
    rng_ = seed ? seed : 1;
}

void FlashMemory::ClearPowerCut() {
    cutAt_ = -1;
    cut_ = false;
}

bool FlashMemory::Admit(size_t* n) {
    if (cut_)
        return false;
    if (cutAt_ >= 0 && int64_t(steps_) == cutAt_) {
        cut_ = true;
        rng_ = rng_ * 1103515245u + 12345u;
        *n = *n ? (rng_ >> 8) % *n : 0; // a torn step lands only a prefix
        ++steps_;
        return true;
    }
    ++steps_;
    return true;
}

void FlashMemory::MarkDirty(size_t lo, size_t hi) {
    if (lo < dirtyLo_)
        dirtyLo_ = lo;
    if (hi > dirtyHi_)
        dirtyHi_ = hi;
}

int FlashMemory::ReadAt(size_t offset, void* dst, size_t n) const {
    if (!data_)
        return kFlashMemClosed;
    if (offset > size_ || n > size_ - offset)
        return kFlashMemBadArgument;
    std::memcpy(dst, data_ + offset, n);
    return kFlashMemOk;
}

int FlashMemory::WriteAt(size_t offset, const void* src, size_t n) {
    if (!data_)
        return kFlashMemClosed;
    if (offset > size_ || n > size_ - offset)
        return kFlashMemBadArgument;
    size_t len = n;
    if (!Admit(&len))
        return kFlashMemPowerCut;
    std::memcpy(data_ + offset, src, len);
    MarkDirty(offset, offset + len);
    return cut_ ? kFlashMemPowerCut : kFlashMemOk;
}

int FlashMemory::Read(uint32_t unit, uint32_t offset, void* dst, uint32_t n) {
    if (unit >= unitCount_ || offset > unitSize_ || n > unitSize_ - offset)
        return kFlashMemBadArgument;
    return ReadAt(size_t(unit) * unitSize_ + offset, dst, n);
}

int FlashMemory::Write(uint32_t unit, uint32_t offset, const void* src, uint32_t n) {
    if (unit >= unitCount_ || offset > unitSize_ || n > unitSize_ - offset)
        return kFlashMemBadArgument;
    return WriteAt(size_t(unit) * unitSize_ + offset, src, n);
}

int FlashMemory::Erase(uint32_t unit) {
    if (!data_)
        return kFlashMemClosed;
    if (unit >= unitCount_)
        return kFlashMemBadArgument;
    size_t len = unitSize_;
    if (!Admit(&len))
        return kFlashMemPowerCut;
    size_t at = size_t(unit) * unitSize_;
    std::memset(data_ + at, 0xFF, len);
    MarkDirty(at, at + len);
    return cut_ ? kFlashMemPowerCut : kFlashMemOk;
}

int FlashMemory::Sync() {
    if (!data_)
        return kFlashMemClosed;
    if (!mapped_ || dirtyHi_ <= dirtyLo_)
        return kFlashMemOk;
    long page = ::sysconf(_SC_PAGESIZE);
    size_t lo = dirtyLo_ / size_t(page) * size_t(page);
    int rc = ::msync(data_ + lo, dirtyHi_ - lo, MS_SYNC);
    dirtyLo_ = SIZE_MAX;
    dirtyHi_ = 0;
    return rc == 0 ? kFlashMemOk : kFlashMemFileError;
}

} // namespace flashfs
