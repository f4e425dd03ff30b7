/*
 * Emulates flash in a heap buffer that can be mirrored to a host file. Reads come from the buffer;
 * a write or erase first passes the simulated power cut, then changes the buffer, then notes the
 * byte range for the file. Flush sends the noted ranges and Sync adds the fdatasync that makes
 * them durable. The range list holds no bytes of its own, so the buffer must be changed before a
 * range is noted. Create and OpenFile first close whatever the object held.
 */
#include "platform/flashfs/flash_memory.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flashfs {

namespace {

// Exclusive lock on the host file, retried until waitMs have passed while
// another process holds it.
bool LockWithin(int fd, int waitMs) {
    using Clock = std::chrono::steady_clock;
    // A negative wait counts as 0. The deadline is tested after an attempt, so a wait of 0 still
    // gives one try. The steady clock keeps a change of the system time from stretching or cutting
    // the wait.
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
    // The lock is taken before the size is looked at or changed, so a file another emulator holds
    // is refused and not cut to a new length.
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
    // Growing a file this way fills it with zero bytes, which is why the new tail is set to 0xFF
    // and written out further down.
    if (old != size && ::ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        return kFlashMemFileError;
    }
    // The memory is our own copy; every write goes to the file as well (pwrite, gathered up
    // to the next flush), without the write-protect faults a shared mapping takes on the
    // first write after each sync.
    void* p = std::malloc(size);
    if (!p) {
        ::close(fd);
        return kFlashMemNoMemory;
    }
    data_ = static_cast<uint8_t*>(p);
    const size_t have = old < size ? old : size;
    size_t got = 0;
    while (got < have) {
        const ssize_t r = ::pread(fd, data_ + got, have - got, off_t(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += size_t(r);
    }
    // The members are set before the short-read test so that Close can free the buffer and drop
    // the descriptor with its lock. The earlier exits close fd themselves, since Close does
    // nothing while data_ is null.
    fd_ = fd;
    size_ = size;
    unitSize_ = unitSize;
    unitCount_ = unitCount;
    if (got != have) {
        Close();
        return kFlashMemFileError;
    }
    // Bytes the file did not hold yet read as erased flash.
    if (old < size) {
        std::memset(data_ + old, 0xFF, size - old);
        if (PutFile(old, size - old) != kFlashMemOk || Sync() != kFlashMemOk) {
            Close();
            return kFlashMemFileError;
        }
    }
    // What was read may sit only in the host's cache (a predecessor killed before its sync):
    // the first Sync makes it durable too, before anything it names can be erased.
    MarkDirty(0, size);
    return kFlashMemOk;
}

int FlashMemory::PutFile(size_t offset, size_t n) {
    if (fd_ < 0 || n == 0)
        return kFlashMemOk;
    MarkDirty(offset, offset + n);
    size_t lo = offset, hi = offset + n;
    int kept = 0;
    for (int i = 0; i < pendingCount_; ++i) {
        const Range r = pending_[i];
        // Overlapping or near ranges fuse: with [0, 100) pending, new bytes at [3000, 3100) lie
        // 2900 apart, within the gap of 4096, and give [0, 3100). The fused range is then appended
        // as the newest.
        if (r.lo <= hi + kGatherGap && lo <= r.hi + kGatherGap) {
            lo = std::min(lo, r.lo);
            hi = std::max(hi, r.hi);
        } else {
            pending_[kept++] = r;
        }
    }
    pendingCount_ = kept;
    int rc = kFlashMemOk;
    if (pendingCount_ == kPendingRanges) {
        rc = WriteFile(pending_[0].lo, pending_[0].hi);
        std::copy(pending_ + 1, pending_ + pendingCount_, pending_);
        --pendingCount_;
    }
    pending_[pendingCount_++] = {lo, hi};
    return rc;
}

int FlashMemory::WriteFile(size_t lo, size_t hi) {
    while (lo < hi) {
        const ssize_t r = ::pwrite(fd_, data_ + lo, hi - lo, off_t(lo));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return kFlashMemFileError;
        lo += size_t(r);
    }
    return kFlashMemOk;
}

int FlashMemory::Flush() {
    if (!data_)
        return kFlashMemClosed;
    int rc = kFlashMemOk;
    // A range that fails does not stop the rest from being sent; the error is kept for the result.
    for (int i = 0; i < pendingCount_ && fd_ >= 0; ++i)
        if (WriteFile(pending_[i].lo, pending_[i].hi) != kFlashMemOk)
            rc = kFlashMemFileError;
    pendingCount_ = 0;
    return rc;
}

void FlashMemory::Close() {
    if (!data_)
        return;
    if (fd_ >= 0) {
        Flush();
        ::fdatasync(fd_);
        ::close(fd_); // also drops the flock
    }
    std::free(data_);
    data_ = nullptr;
    fd_ = -1;
    size_ = 0;
    dirtyLo_ = SIZE_MAX;
    dirtyHi_ = 0;
}

void FlashMemory::ArmPowerCut(int64_t steps, uint32_t seed) {
    // Counted from the steps already made: with steps_ at 10 and steps at 2, steps 10 and 11 land
    // whole and step 12 is torn.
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
        // The remainder lies between 0 and *n - 1, so a torn step falls short by at least one
        // byte. The fixed generator makes a run repeatable for a given seed.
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
    // Comparing n with the room left, not offset + n with the size, keeps a huge n from wrapping
    // past the test.
    if (offset > size_ || n > size_ - offset)
        return kFlashMemBadArgument;
    size_t len = n;
    // Asked after the argument checks, so a refused call does not count as a step. A torn step
    // still goes on with a shortened len, and the power cut is reported at the end.
    if (!Admit(&len))
        return kFlashMemPowerCut;
    std::memcpy(data_ + offset, src, len);
    if (PutFile(offset, len) != kFlashMemOk)
        return kFlashMemFileError;
    return cut_ ? kFlashMemPowerCut : kFlashMemOk;
}

int FlashMemory::Read(uint32_t unit, uint32_t offset, void* dst, uint32_t n) {
    if (unit >= unitCount_ || offset > unitSize_ || n > unitSize_ - offset)
        return kFlashMemBadArgument;
    return ReadAt(size_t(unit) * unitSize_ + offset, dst, n);
}

int FlashMemory::Write(uint32_t unit, uint32_t offset, const void* src, uint32_t n) {
    // Tested against the unit and not just the whole memory, so one call cannot run over into the
    // next unit.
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
    // A torn erase sets only the first len bytes; the rest of the unit keeps its old content.
    std::memset(data_ + at, 0xFF, len);
    if (PutFile(at, len) != kFlashMemOk)
        return kFlashMemFileError;
    return cut_ ? kFlashMemPowerCut : kFlashMemOk;
}

int FlashMemory::Sync() {
    if (!data_)
        return kFlashMemClosed;
    // The dirty bounds serve just to tell whether anything changed since the last sync; what gets
    // written is decided by the pending ranges.
    if (fd_ < 0 || dirtyHi_ <= dirtyLo_)
        return kFlashMemOk;
    const int rc = Flush() == kFlashMemOk ? ::fdatasync(fd_) : -1;
    dirtyLo_ = SIZE_MAX;
    dirtyHi_ = 0;
    return rc == 0 ? kFlashMemOk : kFlashMemFileError;
}

} // namespace flashfs
