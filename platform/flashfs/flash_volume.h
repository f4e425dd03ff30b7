// One file system on one flash device. Every change is copy-on-write: new
// data goes to erased blocks, and a checksummed snapshot of the whole tree,
// appended to the metadata log, is the single commit point (see FORMAT.txt).
#pragma once

#include "platform/flashfs/flash_device.h"
#include "platform/flashfs/flash_fs_codes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace flashfs {

class Volume;

// An open file. Pending blocks are written but belong to no committed tree
// until the handle is closed.
struct File {
    Volume* vol = nullptr;
    uint32_t id = 0;
    bool readable = false;
    bool writable = false;
    bool append = false;
    bool modified = false;
    uint32_t pos = 0;
    uint32_t size = 0;
    std::vector<uint32_t> blocks;
    std::unordered_set<uint32_t> pending;
    std::vector<uint8_t> buf; // one file block being written
    int64_t bufIndex = -1;
    bool bufDirty = false;
    bool bufReserved = false;
};

class Volume {
public:
    static constexpr uint32_t kRoot = 0;
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    static constexpr uint32_t kBlocksPerUnit = 64;

    struct Entry {
        bool alive = false;
        bool isDir = false;
        bool committed = false; // false for a new file until its first close
        uint32_t parent = kNone;
        std::string name;
        uint32_t size = 0;
        std::vector<uint32_t> blocks;
        uint16_t time = 0;
        uint16_t date = 0;
        uint32_t userWord = 0;
        std::vector<uint32_t> children;
        int readers = 0;
        File* writer = nullptr;
    };

    explicit Volume(FlashDevice* dev);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    int Mount(); // kFsOk, kFsErrNotFormatted or kFsErrDriveError
    int Format(void (*progress)(uint32_t done, uint32_t total));
    bool Failed() const { return failed_; }
    bool HasOpenFiles() const { return !handles_.empty(); }

    const Entry* Get(uint32_t id) const;
    uint32_t Lookup(uint32_t dir, std::string_view name) const; // kNone when missing
    int MakeDir(uint32_t dir, std::string_view name);
    int Remove(uint32_t id, bool wantDir);
    int Rename(uint32_t id, std::string_view newName);
    int SetTimeDate(uint32_t id, uint16_t time, uint16_t date);
    int SetUserWord(uint32_t id, uint32_t value);
    void Space(FsSpace* out) const;

    int Open(uint32_t dir, std::string_view name, const char* mode, File** out);
    int Close(File* f);
    // Closes without storing: what was written through the handle is dropped and the file stays
    // as it was last closed (a file that was never closed vanishes).
    void Discard(File* f);
    size_t Read(File* f, void* dst, size_t n);
    size_t Write(File* f, const void* src, size_t n, int* err);
    int Seek(File* f, int64_t offset, int origin);
    const std::vector<File*>& Handles() const { return handles_; }

    // Wear figures for tests and the status report.
    std::vector<uint32_t> EraseCounts() const { return eraseCount_; }
    uint32_t BlockSize() const { return blockSize_; }

private:
    enum UnitKind : uint8_t { kErased, kData, kMeta, kJunk };
    enum BlockState : uint8_t { kFree, kUsed, kDirty, kHeader };

    uint32_t NewEntry();
    void Unlink(uint32_t id);
    void Link(uint32_t id);
    std::vector<uint8_t> Serialize() const;
    bool Parse(const std::vector<uint8_t>& payload, std::vector<uint32_t>* eraseCounts);
    int Commit(bool moveLog = false);
    int WriteRecord(uint32_t unit, uint32_t offset, const std::vector<uint8_t>& payload);
    int WriteUnitHeader(uint32_t unit, uint32_t kind);
    int EraseUnit(uint32_t unit);
    int EnsureSpare();
    int PickErased(bool highest) const;
    int Allocate(uint32_t* block);
    int CollectGarbage();
    void Relocate(const std::vector<std::pair<uint32_t, uint32_t>>& moves);
    int Flush(File* f);
    int Place(File* f, uint32_t index, const uint8_t* data, uint32_t len);
    int LoadBuffer(File* f, uint32_t index);
    void Abandon(File* f);
    int Fail(int rc);
    uint32_t UnitOf(uint32_t block) const { return block / kBlocksPerUnit; }
    uint32_t BlockOffset(uint32_t block) const { return (block % kBlocksPerUnit) * blockSize_; }
    uint32_t CountState(uint32_t unit, BlockState s) const;
    bool HasState(uint32_t unit, BlockState s) const;

    FlashDevice* dev_;
    uint32_t unitSize_ = 0;
    uint32_t unitCount_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t capacity_ = 0; // data blocks that may hold live data
    bool mounted_ = false;
    bool failed_ = false;
    std::vector<Entry> entries_;
    std::vector<uint32_t> freeIds_;
    std::vector<File*> handles_;
    std::vector<uint8_t> unitKind_;
    std::vector<uint32_t> eraseCount_;
    std::vector<uint8_t> blockState_;
    uint32_t usedBlocks_ = 0;
    uint32_t reservedBlocks_ = 0;
    int openUnit_ = -1;
    int metaUnit_ = -1;
    uint32_t metaOffset_ = 0;
    bool metaFull_ = true;
    // The last commit mark written is durable. False after a mount: the image read may still
    // sit in the host's cache, written by a predecessor that was killed.
    bool markSynced_ = false;
    uint64_t seq_ = 0;
    uint32_t gcRuns_ = 0;
};

} // namespace flashfs
