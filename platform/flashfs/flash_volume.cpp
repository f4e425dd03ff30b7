/*
 * Keeps a directory tree and its files on a flash device by copy-on-write. The tree lives in
 * memory; each commit writes all of it as one snapshot record to a log unit, and Mount rebuilds
 * the state from the newest complete snapshot. File data goes to newly allocated blocks that
 * belong to the open handle until Close puts them in the entry and commits. Blocks named by the
 * last snapshot must stay intact until a newer one is stored, so the order is write, commit, then
 * release or erase. Garbage collection moves live blocks to a spare erased unit. After a device
 * failure failed_ stops further file reads and changes.
 */
#include "platform/flashfs/flash_volume.h"

#include "platform/flashfs/crc32.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace flashfs {
namespace {

constexpr uint32_t kUnitMagic = 0x5546564D;   // "MVFU"
constexpr uint32_t kRecordMagic = 0x4E53564D; // "MVSN"
constexpr uint32_t kCommitMark = 0x544D4F43;  // "COMT", written last
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kUnitHeaderSize = 32;
constexpr uint32_t kRecordHeaderSize = 24;
constexpr uint32_t kUnitKindData = 1;
constexpr uint32_t kUnitKindMeta = 2;
// Every this many collections, check whether cold data should move so that
// rarely rewritten units take their share of erases.
constexpr uint32_t kWearCheckInterval = 8;
// The gap between erase counts must exceed this before cold data moves: counts of 3 and 9 are left
// alone, 3 and 10 cause a move.
constexpr uint32_t kWearSpread = 6;

constexpr uint32_t Align4(uint32_t v) {
    return (v + 3) & ~3u;
}
constexpr uint32_t Align8(uint32_t v) {
    return (v + 7) & ~7u;
}
// Header, payload padded to four bytes, then the four-byte commit mark: a payload of 10 bytes
// takes 24 + 12 + 4 = 40.
constexpr uint32_t RecordSize(uint32_t payload) {
    return kRecordHeaderSize + Align4(payload) + 4;
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(x >> (8 * i)));
}
void Store32(uint8_t* p, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(x >> (8 * i));
}
void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
uint32_t Get32(const uint8_t* p) {
    // The top byte is cast before the shift because as a plain int a value of 128 or more would be
    // shifted into the sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Bounds-checked little-endian reading. A short read yields 0 and leaves ok false for good, so a
// parser can take several fields in a row and test ok once.
struct Reader {
    const uint8_t* p;
    size_t left;
    bool ok = true;
    // Steps over the next n bytes, `at` pointing to them; false (and not ok
    // from then on) when fewer are left.
    bool Take(size_t n, const uint8_t*& at) {
        if (left < n)
            return ok = false;
        at = p;
        p += n;
        left -= n;
        return true;
    }
    uint32_t U32() {
        const uint8_t* at = nullptr;
        return Take(4, at) ? Get32(at) : 0;
    }
    uint16_t U16() {
        const uint8_t* at = nullptr;
        return Take(2, at) ? uint16_t(at[0] | at[1] << 8) : 0;
    }
    uint8_t U8() {
        const uint8_t* at = nullptr;
        return Take(1, at) ? *at : 0;
    }
    bool Bytes(std::string* s, size_t n) {
        const uint8_t* at = nullptr;
        if (!Take(n, at))
            return false;
        s->assign(reinterpret_cast<const char*>(at), n);
        return true;
    }
};

bool AllErased(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// Folds ASCII letters only, so "Index.HTM" equals "index.htm" while bytes above 0x7F must match
// exactly. Lookup relies on this, which makes names unique regardless of case.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x -= 32;
        if (y >= 'a' && y <= 'z')
            y -= 32;
        if (x != y)
            return false;
    }
    return true;
}

bool ValidName(std::string_view n) {
    // The limit of 255 also lets Serialize store a name's length in a single byte.
    if (n.empty() || n.size() > size_t(kFsMaxName) || n == "." || n == "..")
        return false;
    for (unsigned char c : n)
        if (c < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c))
            return false;
    return true;
}

} // namespace

Volume::Volume(FlashDevice* dev) : dev_(dev) {}

// Handles still open are freed without being flushed or committed, so their files stay as the last
// snapshot has them.
Volume::~Volume() {
    for (File* f : handles_)
        delete f;
}

// Marks the volume as failed and hands back the code. The flag sticks until Mount or a fresh
// Format clears it, because after a failed device call the state in memory may no longer match the
// flash.
int Volume::Fail(int rc) {
    failed_ = true;
    return rc;
}

// A unit's block states are bytes side by side, counted and searched a vector at a time: every
// allocation and collection looks at them, and a large file's write allocates thousands of blocks.
uint32_t Volume::CountState(uint32_t unit, BlockState s) const {
    const uint8_t* states = &blockState_[size_t(unit) * kBlocksPerUnit];
    return uint32_t(std::count(states, states + kBlocksPerUnit, uint8_t(s)));
}

bool Volume::HasState(uint32_t unit, BlockState s) const {
    return std::memchr(&blockState_[size_t(unit) * kBlocksPerUnit], s, kBlocksPerUnit) != nullptr;
}

const Volume::Entry* Volume::Get(uint32_t id) const {
    if (id >= entries_.size() || !entries_[id].alive)
        return nullptr;
    return &entries_[id];
}

uint32_t Volume::Lookup(uint32_t dir, std::string_view name) const {
    const Entry* d = Get(dir);
    if (!d || !d->isDir)
        return kNone;
    for (uint32_t c : d->children)
        if (SameName(entries_[c].name, name))
            return c;
    return kNone;
}

// May grow entries_, which invalidates every Entry reference and pointer held by a caller; fetch
// them again afterwards. Freed ids are reused, so an id means nothing once its entry is gone.
uint32_t Volume::NewEntry() {
    uint32_t id;
    if (!freeIds_.empty()) {
        id = freeIds_.back();
        freeIds_.pop_back();
        entries_[id] = Entry{};
    } else {
        id = uint32_t(entries_.size());
        entries_.emplace_back();
    }
    entries_[id].alive = true;
    return id;
}

// Reads the parent from the entry itself, so it must run before the entry is cleared.
void Volume::Unlink(uint32_t id) {
    auto& ch = entries_[entries_[id].parent].children;
    ch.erase(std::remove(ch.begin(), ch.end(), id), ch.end());
}

void Volume::Link(uint32_t id) {
    entries_[entries_[id].parent].children.push_back(id);
}

// ---- snapshot encoding -------------------------------------------------------

std::vector<uint8_t> Volume::Serialize() const {
    std::vector<uint8_t> out;
    Put32(out, kFormatVersion);
    Put32(out, unitCount_);
    for (uint32_t c : eraseCount_)
        Put32(out, c);
    // Pre-order walk: a parent always precedes its children, so a parent
    // index points backwards and the tree cannot hold a cycle.
    std::vector<uint32_t> order, index(entries_.size(), 0);
    // Children are pushed in reverse so that they pop in their listed order, and a directory keeps
    // its order over a remount.
    std::vector<uint32_t> stack(entries_[kRoot].children.rbegin(), entries_[kRoot].children.rend());
    while (!stack.empty()) {
        uint32_t id = stack.back();
        stack.pop_back();
        const Entry& e = entries_[id];
        // A file created but not yet closed is left out, so a commit made for some other change
        // does not store it half written.
        if (!e.committed)
            continue;
        order.push_back(id);
        // Positions count from 1 because 0 stands for the root. For "/a/b", a is stored first with
        // parent 0 and gets index 1, then b is stored with parent 1.
        index[id] = uint32_t(order.size());
        stack.insert(stack.end(), e.children.rbegin(), e.children.rend());
    }
    Put32(out, uint32_t(order.size()));
    for (uint32_t id : order) {
        const Entry& e = entries_[id];
        Put32(out, e.parent == kRoot ? 0 : index[e.parent]);
        out.push_back(e.isDir ? 1 : 0);
        out.push_back(uint8_t(e.name.size()));
        out.insert(out.end(), e.name.begin(), e.name.end());
        Put32(out, e.size);
        Put16(out, e.time);
        Put16(out, e.date);
        Put32(out, e.userWord);
        // The number of extents is known only after the loop, so a zero is put here and
        // overwritten at this offset later.
        size_t countAt = out.size();
        Put32(out, 0);
        uint32_t extents = 0;
        // Runs of consecutive blocks are stored as start and length: blocks 65, 66, 67, 130 become
        // (65, 3) and (130, 1), which is 16 bytes.
        for (size_t i = 0; i < e.blocks.size();) {
            size_t j = i + 1;
            while (j < e.blocks.size() && e.blocks[j] == e.blocks[j - 1] + 1)
                ++j;
            Put32(out, e.blocks[i]);
            Put32(out, uint32_t(j - i));
            ++extents;
            i = j;
        }
        for (int k = 0; k < 4; ++k)
            out[countAt + k] = uint8_t(extents >> (8 * k));
    }
    return out;
}

// Rebuilds entries_ from a snapshot and checks every field against the volume's geometry, even
// though the checksum matched. On false the tree may be half built, so the caller must not go on
// with it.
bool Volume::Parse(const std::vector<uint8_t>& payload, std::vector<uint32_t>* eraseCounts) {
    Reader r{payload.data(), payload.size()};
    if (r.U32() != kFormatVersion || r.U32() != unitCount_ || !r.ok)
        return false;
    eraseCounts->assign(unitCount_, 0);
    for (uint32_t u = 0; u < unitCount_; ++u)
        (*eraseCounts)[u] = r.U32();
    uint32_t count = r.U32();
    // An entry takes more than one byte, so a count above the payload size cannot be real; this
    // bounds the loop before it starts.
    if (!r.ok || count > payload.size())
        return false;
    entries_.assign(1, Entry{});
    entries_[kRoot].alive = entries_[kRoot].isDir = entries_[kRoot].committed = true;
    const uint32_t totalBlocks = unitCount_ * kBlocksPerUnit;
    std::vector<uint8_t> seen(totalBlocks, 0);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t parentIndex = r.U32();
        uint8_t isDir = r.U8();
        uint8_t nameLen = r.U8();
        Entry e;
        // Entry i gets id i + 1, so a parent index of at most i points to the root or to an entry
        // already read, and entries_[parent] is in range.
        if (!r.ok || parentIndex > i || isDir > 1 || !r.Bytes(&e.name, nameLen) || !ValidName(e.name))
            return false;
        uint32_t parent = parentIndex; // entry i is stored at id i + 1
        if (!entries_[parent].isDir || Lookup(parent, e.name) != kNone)
            return false;
        e.alive = e.committed = true;
        e.isDir = isDir;
        e.parent = parent;
        e.size = r.U32();
        e.time = r.U16();
        e.date = r.U16();
        e.userWord = r.U32();
        uint32_t extents = r.U32();
        // Each extent is 8 bytes, so the bytes left limit how many there can be.
        if (!r.ok || extents > r.left / 8)
            return false;
        for (uint32_t x = 0; x < extents; ++x) {
            uint32_t start = r.U32(), len = r.U32();
            if (!r.ok || len == 0 || start >= totalBlocks || len > totalBlocks - start)
                return false;
            for (uint32_t b = start; b < start + len; ++b) {
                // Block 0 of a unit holds the unit header and can't be file data. The seen table
                // refuses a block claimed twice, since two owners would each release it.
                if (b % kBlocksPerUnit == 0 || seen[b])
                    return false;
                seen[b] = 1;
                e.blocks.push_back(b);
            }
        }
        // Rounds up in 64 bits: with 2048-byte blocks a size of 0 needs none, 2048 needs one and
        // 2049 needs two. A directory must have neither size nor blocks.
        uint64_t need = (uint64_t(e.size) + blockSize_ - 1) / blockSize_;
        if (need != e.blocks.size() || (e.isDir && (e.size || !e.blocks.empty())))
            return false;
        entries_.push_back(std::move(e));
        entries_[parent].children.push_back(i + 1);
    }
    return r.ok && r.left == 0;
}

// ---- mount and format --------------------------------------------------------

int Volume::Mount() {
    unitSize_ = dev_->UnitSize();
    unitCount_ = dev_->UnitCount();
    blockSize_ = unitSize_ / kBlocksPerUnit;
    if (unitCount_ < 4 || blockSize_ < 64 || unitSize_ % kBlocksPerUnit)
        return kFsErrDriveError;
    // Two units are held back, one for the log and one as the spare, and each other unit loses a
    // block to its header. With 80 units of 64 blocks that leaves 78 * 63 = 4914 blocks.
    capacity_ = (unitCount_ - 2) * (kBlocksPerUnit - 1);
    unitKind_.assign(unitCount_, kJunk);
    eraseCount_.assign(unitCount_, 0);
    blockState_.assign(size_t(unitCount_) * kBlocksPerUnit, kDirty);
    mounted_ = failed_ = markSynced_ = false;

    std::vector<uint8_t> unit(unitSize_);
    struct Best {
        uint64_t seq = 0;
        int unit = -1;
        uint32_t offset = 0, end = 0;
        std::vector<uint8_t> payload;
    } best;
    std::vector<uint32_t> metaUnits;
    for (uint32_t u = 0; u < unitCount_; ++u) {
        if (dev_->Read(u, 0, unit.data(), unitSize_) != 0)
            return kFsErrDriveError;
        const uint8_t* h = unit.data();
        // The geometry in the header must match the device as well as the checksum; a unit written
        // for another layout counts as junk.
        bool valid = Get32(h) == kUnitMagic && Get32(h + 12) == kFormatVersion &&
                     Get32(h + 16) == unitSize_ && Get32(h + 20) == unitCount_ &&
                     Get32(h + 24) == blockSize_ && Crc32(h, 28) == Get32(h + 28);
        uint32_t kind = Get32(h + 4);
        if (!valid || (kind != kUnitKindData && kind != kUnitKindMeta)) {
            unitKind_[u] = AllErased(h, unitSize_) ? kErased : kJunk;
            continue;
        }
        eraseCount_[u] = Get32(h + 8);
        if (kind == kUnitKindData) {
            unitKind_[u] = kData;
            continue;
        }
        unitKind_[u] = kMeta;
        metaUnits.push_back(u);
        // Walks the records of a log unit and stops at the first one that is damaged or lacks its
        // commit mark. The loop condition guarantees room for header and mark, so the subtraction
        // in the length test cannot wrap.
        for (uint32_t off = kUnitHeaderSize; off + kRecordHeaderSize + 4 <= unitSize_;) {
            const uint8_t* rh = h + off;
            if (Get32(rh) != kRecordMagic || Crc32(rh, 20) != Get32(rh + 20))
                break;
            uint32_t len = Get32(rh + 12);
            if (len > unitSize_ - off - kRecordHeaderSize - 4)
                break;
            const uint8_t* payload = rh + kRecordHeaderSize;
            if (Crc32(payload, len) != Get32(rh + 16) || Get32(payload + Align4(len)) != kCommitMark)
                break;
            uint64_t seq = Get32(rh + 4) | uint64_t(Get32(rh + 8)) << 32;
            // Sequence numbers decide, not unit order, because after a cut during a log move both
            // the old and the new log unit may hold complete snapshots.
            if (best.unit < 0 || seq > best.seq) {
                best.seq = seq;
                best.unit = int(u);
                best.offset = off;
                best.end = Align8(off + RecordSize(len));
                best.payload.assign(payload, payload + len);
            }
            off = Align8(off + RecordSize(len));
        }
    }
    if (best.unit < 0)
        return kFsErrNotFormatted;
    std::vector<uint32_t> counts;
    if (!Parse(best.payload, &counts))
        return kFsErrDriveError;
    // A unit header keeps the count from when it was written and is lost with an erase, while the
    // snapshot keeps the count from its commit. The larger of the two is the more recent.
    for (uint32_t u = 0; u < unitCount_; ++u)
        eraseCount_[u] = std::max(eraseCount_[u], counts[u]);
    freeIds_.clear();

    // Block states: live blocks are those the tree names; the rest of a data
    // unit is free only where it still reads erased.
    for (uint32_t u = 0; u < unitCount_; ++u) {
        uint8_t s = unitKind_[u] == kErased ? kFree : kDirty;
        std::fill_n(&blockState_[u * kBlocksPerUnit], kBlocksPerUnit, s);
    }
    usedBlocks_ = 0;
    for (const Entry& e : entries_)
        for (uint32_t b : e.blocks) {
            // A live block in a unit that is no longer a data unit means the tree names data that
            // is gone, so the mount is refused.
            if (unitKind_[UnitOf(b)] != kData)
                return kFsErrDriveError;
            blockState_[b] = kUsed;
            ++usedBlocks_;
        }
    if (usedBlocks_ > capacity_)
        return kFsErrDriveError;
    for (uint32_t u = 0; u < unitCount_; ++u) {
        if (unitKind_[u] != kData)
            continue;
        blockState_[u * kBlocksPerUnit] = kHeader;
        for (uint32_t i = 1; i < kBlocksPerUnit; ++i) {
            uint32_t b = u * kBlocksPerUnit + i;
            if (blockState_[b] == kUsed)
                continue;
            if (dev_->Read(u, i * blockSize_, unit.data(), blockSize_) != 0)
                return kFsErrDriveError;
            // A block written but never committed does not read erased and becomes garbage; this
            // is how work cut off before its commit is cleared away.
            blockState_[b] = AllErased(unit.data(), blockSize_) ? kFree : kDirty;
        }
    }
    for (uint32_t u : metaUnits)
        if (int(u) != best.unit)
            unitKind_[u] = kJunk; // stale log, erased when space is needed
    metaUnit_ = best.unit;
    metaOffset_ = best.end;
    // Anything after the newest record (a torn write) must not be appended to.
    std::vector<uint8_t> tail(unitSize_ - std::min(metaOffset_, unitSize_));
    // If the bytes after the newest record are not erased or can't be read, the log counts as
    // full, and the next commit moves to a fresh unit.
    metaFull_ =
        !tail.empty() && (dev_->Read(metaUnit_, metaOffset_, tail.data(), uint32_t(tail.size())) != 0 ||
                          !AllErased(tail.data(), tail.size()));
    if (tail.empty())
        metaFull_ = true;
    seq_ = best.seq;
    openUnit_ = -1;
    reservedBlocks_ = 0;
    mounted_ = true;
    return kFsOk;
}

// A mounted, working volume is emptied by committing a tree without entries, with no full erase.
// Otherwise every unit is erased and a first snapshot is written. Open handles block both ways,
// since they refer to entries and blocks that would vanish.
int Volume::Format(void (*progress)(uint32_t, uint32_t)) {
    if (!handles_.empty())
        return kFsErrBusy;
    if (mounted_ && !failed_) {
        // A new empty tree is the commit point; the old data stays readable
        // until then and becomes garbage afterwards.
        std::vector<Entry> old;
        old.swap(entries_);
        entries_.assign(1, Entry{});
        entries_[kRoot].alive = entries_[kRoot].isDir = entries_[kRoot].committed = true;
        freeIds_.clear();
        int rc = Commit();
        if (rc != kFsOk) {
            entries_.swap(old);
            return rc;
        }
        // Done after the commit on purpose: while the blocks were still marked used, moving the
        // log could not pick a unit holding the old data for erasure.
        for (uint8_t& s : blockState_)
            if (s == kUsed)
                s = kDirty;
        usedBlocks_ = 0;
        if (progress)
            progress(unitCount_, unitCount_);
        return kFsOk;
    }
    // Fresh format: erase the old logs first so a cut midway reads as unformatted.
    unitSize_ = dev_->UnitSize();
    unitCount_ = dev_->UnitCount();
    blockSize_ = unitSize_ / kBlocksPerUnit;
    if (unitCount_ < 4 || blockSize_ < 64 || unitSize_ % kBlocksPerUnit)
        return kFsErrNotFormatted;
    capacity_ = (unitCount_ - 2) * (kBlocksPerUnit - 1);
    std::vector<uint32_t> counts(unitCount_, 0), order;
    std::vector<uint8_t> head(kUnitHeaderSize);
    uint64_t lastSeq = seq_;
    for (uint32_t pass = 0; pass < 2; ++pass)
        for (uint32_t u = 0; u < unitCount_; ++u) {
            if (dev_->Read(u, 0, head.data(), kUnitHeaderSize) != 0)
                return kFsErrNotFormatted;
            bool hasHeader = Get32(head.data()) == kUnitMagic;
            bool meta = hasHeader && Get32(head.data() + 4) == kUnitKindMeta;
            if (pass == 0 && hasHeader && Crc32(head.data(), 28) == Get32(head.data() + 28))
                counts[u] = Get32(head.data() + 8);
            // Pass 0 queues the log units and pass 1 all the others, so each unit is queued once.
            // Wear counts are saved in pass 0, before the erases wipe the headers.
            if ((pass == 0) == meta)
                order.push_back(u);
        }
    eraseCount_ = counts;
    unitKind_.assign(unitCount_, kJunk);
    blockState_.assign(size_t(unitCount_) * kBlocksPerUnit, kDirty);
    for (size_t i = 0; i < order.size(); ++i) {
        if (EraseUnit(order[i]) != kFsOk)
            return kFsErrNotFormatted;
        if (progress)
            progress(uint32_t(i + 1), unitCount_);
    }
    entries_.assign(1, Entry{});
    entries_[kRoot].alive = entries_[kRoot].isDir = entries_[kRoot].committed = true;
    freeIds_.clear();
    usedBlocks_ = reservedBlocks_ = 0;
    metaUnit_ = openUnit_ = -1;
    // There is no log unit yet, so the commit below has to take an erased one and write its
    // header.
    metaFull_ = true;
    seq_ = lastSeq;
    failed_ = false;
    mounted_ = true;
    int rc = Commit();
    if (rc != kFsOk) {
        mounted_ = false;
        return kFsErrNotFormatted;
    }
    return kFsOk;
}

// ---- commit ------------------------------------------------------------------

int Volume::WriteUnitHeader(uint32_t unit, uint32_t kind) {
    std::vector<uint8_t> h;
    Put32(h, kUnitMagic);
    Put32(h, kind);
    Put32(h, eraseCount_[unit]);
    Put32(h, kFormatVersion);
    Put32(h, unitSize_);
    Put32(h, unitCount_);
    Put32(h, blockSize_);
    Put32(h, Crc32(h.data(), h.size()));
    if (dev_->Write(unit, 0, h.data(), kUnitHeaderSize) != 0)
        return Fail(kFsErrDriveError);
    unitKind_[unit] = kind == kUnitKindMeta ? kMeta : kData;
    // Blocks of a log unit are marked dirty so that Allocate does not hand them out. The collector
    // therefore has to skip the current log unit by number.
    uint8_t s = kind == kUnitKindMeta ? kDirty : kFree;
    std::fill_n(&blockState_[unit * kBlocksPerUnit], kBlocksPerUnit, s);
    if (kind == kUnitKindData)
        blockState_[unit * kBlocksPerUnit] = kHeader;
    return kFsOk;
}

int Volume::WriteRecord(uint32_t unit, uint32_t offset, const std::vector<uint8_t>& payload) {
    uint32_t len = uint32_t(payload.size());
    std::vector<uint8_t> rec(kRecordHeaderSize + Align4(len), 0);
    // seq_ itself moves on only when the mark has been written, so it names the newest snapshot
    // known to be stored.
    uint64_t seq = seq_ + 1;
    Store32(&rec[0], kRecordMagic);
    Store32(&rec[4], uint32_t(seq));
    Store32(&rec[8], uint32_t(seq >> 32));
    Store32(&rec[12], len);
    Store32(&rec[16], Crc32(payload.data(), len));
    Store32(&rec[20], Crc32(rec.data(), 20));
    std::copy(payload.begin(), payload.end(), rec.begin() + kRecordHeaderSize);
    uint8_t mark[4];
    Store32(mark, kCommitMark);
    // One sync per commit, before the mark: everything the new snapshot names is durable
    // before the mark can be. The mark itself becomes durable with the next sync, which
    // comes before any erase (EraseUnit), so until then the host file holds either the
    // previous snapshot or this one.
    if (dev_->Write(unit, offset, rec.data(), uint32_t(rec.size())) != 0 || dev_->Sync() != 0) {
        metaFull_ = true;
        return Fail(kFsErrDriveError);
    }
    // The commit point: the tree is replaced once these four bytes land.
    markSynced_ = false;
    if (dev_->Write(unit, offset + uint32_t(rec.size()), mark, 4) != 0 || dev_->Flush() != 0) {
        metaFull_ = true;
        return Fail(kFsErrDriveError);
    }
    seq_ = seq;
    return kFsOk;
}

// Stores the tree as it stands in memory, so callers change it first and undo the change if this
// fails. The record is appended to the log when it fits; otherwise, or with moveLog, the log moves
// to another unit.
int Volume::Commit(bool moveLog) {
    if (failed_)
        return kFsErrDriveError;
    std::vector<uint8_t> payload = Serialize();
    uint32_t size = RecordSize(uint32_t(payload.size()));
    // A snapshot must fit in one unit together with the unit header, which limits the size of the
    // whole tree however much data space is free.
    if (size > unitSize_ - kUnitHeaderSize)
        return kFsErrNoSpace;
    if (!moveLog && metaUnit_ >= 0 && !metaFull_ && metaOffset_ + size <= unitSize_) {
        int rc = WriteRecord(uint32_t(metaUnit_), metaOffset_, payload);
        if (rc == kFsOk)
            metaOffset_ = Align8(metaOffset_ + size);
        return rc;
    }
    // Move the log to a fresh unit; the old one is erased after the commit.
    int rc = EnsureSpare();
    if (rc != kFsOk)
        return rc;
    int target = PickErased(false);
    if (target < 0)
        return kFsErrNoSpace;
    if ((rc = WriteUnitHeader(uint32_t(target), kUnitKindMeta)) != kFsOk)
        return rc;
    if ((rc = WriteRecord(uint32_t(target), kUnitHeaderSize, payload)) != kFsOk)
        return rc;
    int old = metaUnit_;
    metaUnit_ = target;
    metaOffset_ = Align8(kUnitHeaderSize + size);
    metaFull_ = false;
    if (old >= 0) {
        unitKind_[old] = kJunk;
        // The snapshot is already stored, so reporting an error would make the caller undo a
        // change that is in fact on flash. EraseUnit has set failed_, and the next operation will
        // report it.
        if (EraseUnit(uint32_t(old)) != kFsOk)
            return kFsOk; // committed all the same; the failure is remembered
    }
    return kFsOk;
}

// ---- space management --------------------------------------------------------

int Volume::EraseUnit(uint32_t unit) {
    // The last commit mark must be durable before a unit that the snapshot before it
    // needed can be erased. Once it is, the erases that follow need no sync of their own:
    // what was written since belongs to no committed snapshot, and a large file's write
    // erases a unit every 63 blocks.
    if (!markSynced_) {
        if (dev_->Sync() != 0)
            return Fail(kFsErrDriveError);
        markSynced_ = true;
    }
    if (dev_->Erase(unit) != 0)
        return Fail(kFsErrDriveError);
    ++eraseCount_[unit];
    unitKind_[unit] = kErased;
    std::fill_n(&blockState_[unit * kBlocksPerUnit], kBlocksPerUnit, kFree);
    // The unit has lost its header, so the allocator must not go on filling it.
    if (openUnit_ == int(unit))
        openUnit_ = -1;
    return kFsOk;
}

// Finds the erased unit with the fewest erases, or with the most when highest is set; on a tie the
// lowest number wins. Gives -1 when no unit is erased.
int Volume::PickErased(bool highest) const {
    int best = -1;
    for (uint32_t u = 0; u < unitCount_; ++u)
        if (unitKind_[u] == kErased &&
            (best < 0 || (highest ? eraseCount_[u] > eraseCount_[best] : eraseCount_[u] < eraseCount_[best])))
            best = int(u);
    return best;
}

// Keeps one wholly erased unit in hand: the log and the collector need it.
int Volume::EnsureSpare() {
    if (std::find(unitKind_.begin(), unitKind_.end(), kErased) != unitKind_.end())
        return kFsOk;
    // Without an erased unit, takes the least worn one that holds no used block. Blocks written by
    // open handles count as used too, so uncommitted data is not lost here.
    int best = -1;
    for (uint32_t u = 0; u < unitCount_; ++u)
        if (int(u) != metaUnit_ && unitKind_[u] != kErased && !HasState(u, kUsed) &&
            (best < 0 || eraseCount_[u] < eraseCount_[best]))
            best = int(u);
    if (best < 0)
        return kFsErrNoSpace;
    return EraseUnit(uint32_t(best));
}

// Finds a free block in the open data unit, then in any data unit, then opens an erased unit, and
// collects garbage last. It does not check capacity_, so callers must have done so. A collection
// in here can move blocks of any file, so block numbers read before the call may be stale after
// it.
int Volume::Allocate(uint32_t* block) {
    // After a cut the spare may be missing; take it back before a garbage
    // unit receives new data and can no longer be erased.
    int rc = EnsureSpare();
    if (rc != kFsOk)
        return rc;
    for (int attempt = 0; attempt < int(unitCount_) * 2 + 4; ++attempt) {
        if (openUnit_ >= 0 && unitKind_[openUnit_] == kData) {
            const uint32_t first = uint32_t(openUnit_) * kBlocksPerUnit;
            // The search starts one past the first block, which holds the header.
            const void* free = std::memchr(&blockState_[first + 1], kFree, kBlocksPerUnit - 1);
            if (free) {
                const uint32_t b = uint32_t(static_cast<const uint8_t*>(free) - blockState_.data());
                blockState_[b] = kUsed;
                ++usedBlocks_;
                *block = b;
                return kFsOk;
            }
        }
        openUnit_ = -1;
        for (uint32_t u = 0; u < unitCount_ && openUnit_ < 0; ++u)
            if (unitKind_[u] == kData && HasState(u, kFree))
                openUnit_ = int(u);
        if (openUnit_ >= 0)
            continue;
        uint32_t erased = 0;
        for (uint32_t u = 0; u < unitCount_; ++u)
            erased += unitKind_[u] == kErased;
        // Needs two erased units because one must remain as the spare; with a single one left,
        // collection has to free space first.
        if (erased >= 2) {
            int u = PickErased(false);
            int rc = WriteUnitHeader(uint32_t(u), kUnitKindData);
            if (rc != kFsOk)
                return rc;
            openUnit_ = u;
            continue;
        }
        int rc = CollectGarbage();
        if (rc != kFsOk)
            return rc;
    }
    return kFsErrNoSpace;
}

// Rewrites moved block numbers wherever they are held: in the entries, in each handle's own copy
// of the block list and in its pending set. A list left out would go on pointing into a unit about
// to be erased.
void Volume::Relocate(const std::vector<std::pair<uint32_t, uint32_t>>& moves) {
    std::unordered_map<uint32_t, uint32_t> map(moves.begin(), moves.end());
    auto fix = [&](std::vector<uint32_t>& v) {
        for (uint32_t& b : v) {
            auto it = map.find(b);
            if (it != map.end())
                b = it->second;
        }
    };
    for (Entry& e : entries_)
        if (e.alive)
            fix(e.blocks);
    for (File* f : handles_) {
        fix(f->blocks);
        std::unordered_set<uint32_t> p;
        for (uint32_t b : f->pending) {
            auto it = map.find(b);
            p.insert(it == map.end() ? b : it->second);
        }
        f->pending.swap(p);
    }
}

// Reclaims the unit with the most garbage: live blocks move to the spare unit,
// the new tree is committed, then the victim is erased and becomes the spare.
int Volume::CollectGarbage() {
    if (failed_)
        return kFsErrDriveError;
    // Make sure the commit below fits the log without needing another unit.
    std::vector<uint8_t> payload = Serialize();
    // The allowance of 16 bytes per block has room for two more extents of 8 bytes each; with 64
    // blocks per unit that is 1024 bytes. The log moves now if needed, because after the copying
    // no erased unit may be left for it.
    uint32_t need = RecordSize(uint32_t(payload.size()) + 16 * kBlocksPerUnit);
    if (metaUnit_ < 0 || metaFull_ || metaOffset_ + need > unitSize_) {
        int rc = Commit(true);
        if (rc != kFsOk)
            return rc;
    }
    int rc = EnsureSpare();
    if (rc != kFsOk)
        return rc;

    int victim = -1;
    uint32_t victimDirty = 0;
    bool cold = false;
    // On every eighth run, looks for the least worn data unit with live blocks. Data that is
    // hardly rewritten makes little garbage, so the normal choice would seldom pick its unit, and
    // the other units would take all the wear.
    if (++gcRuns_ % kWearCheckInterval == 0) {
        uint32_t lo = UINT32_MAX, hi = 0;
        int coldest = -1;
        for (uint32_t u = 0; u < unitCount_; ++u) {
            hi = std::max(hi, eraseCount_[u]);
            if (unitKind_[u] == kData && eraseCount_[u] < lo && CountState(u, kUsed) > 0) {
                lo = eraseCount_[u];
                coldest = int(u);
            }
        }
        if (coldest >= 0 && hi - lo > kWearSpread) {
            victim = coldest;
            cold = true;
        }
    }
    if (victim < 0) {
        for (uint32_t u = 0; u < unitCount_; ++u) {
            if (int(u) == metaUnit_ || unitKind_[u] == kErased)
                continue;
            uint32_t dirty = CountState(u, kDirty);
            // Most garbage wins, and on a tie the unit with fewer erases. A unit without garbage
            // is not chosen, and the tie test needs dirty above 0, so victim is a valid index
            // there. A junk unit is dirty in all its blocks and so goes ahead of data units.
            if (dirty > victimDirty ||
                (dirty && dirty == victimDirty && eraseCount_[u] < eraseCount_[victim])) {
                victim = int(u);
                victimDirty = dirty;
            }
        }
    }
    if (victim < 0)
        return kFsErrNoSpace;
    // Nothing live to save: the unit can be erased at once without a copy or a commit.
    if (CountState(uint32_t(victim), kUsed) == 0)
        return EraseUnit(uint32_t(victim));

    int spare = PickErased(cold); // cold data goes to a worn unit
    if ((rc = WriteUnitHeader(uint32_t(spare), kUnitKindData)) != kFsOk)
        return rc;
    std::vector<std::pair<uint32_t, uint32_t>> moves;
    std::vector<uint8_t> buf(blockSize_);
    // Live blocks are packed from block 1 of the spare onwards. If blocks 3, 7 and 9 of the victim
    // are live, they land in blocks 1, 2 and 3, and the rest of the spare stays free.
    uint32_t next = 1;
    for (uint32_t i = 1; i < kBlocksPerUnit; ++i) {
        uint32_t from = uint32_t(victim) * kBlocksPerUnit + i;
        if (blockState_[from] != kUsed)
            continue;
        uint32_t to = uint32_t(spare) * kBlocksPerUnit + next++;
        if (dev_->Read(uint32_t(victim), i * blockSize_, buf.data(), blockSize_) != 0 ||
            dev_->Write(uint32_t(spare), BlockOffset(to), buf.data(), blockSize_) != 0)
            return Fail(kFsErrDriveError);
        // usedBlocks_ stays as it is, because each copy replaces its source, which goes when the
        // victim is erased.
        blockState_[to] = kUsed;
        moves.emplace_back(from, to);
    }
    Relocate(moves);
    // The block lists already point to the copies and are not turned back, so a failed commit puts
    // the whole volume out of use, even where the cause was lack of space. The victim is erased
    // only after the commit, as the previous snapshot still names its blocks.
    if ((rc = Commit()) != kFsOk)
        return Fail(rc == kFsErrNoSpace ? kFsErrDriveError : rc);
    if ((rc = EraseUnit(uint32_t(victim))) != kFsOk)
        return rc;
    // The unit just filled has the free blocks won by this run, so the next allocation goes on
    // there.
    openUnit_ = spare;
    return kFsOk;
}

// Reserved blocks count as used, so the free figure already allows for data waiting in the buffers
// of open handles. Used is capped at the total to keep free from going negative.
void Volume::Space(FsSpace* out) const {
    uint64_t total = uint64_t(capacity_) * blockSize_;
    uint64_t used = uint64_t(usedBlocks_ + reservedBlocks_) * blockSize_;
    out->total = int32_t(total);
    out->used = int32_t(std::min(used, total));
    out->free = int32_t(total - std::min(used, total));
    out->bad = 0;
}

// ---- tree changes ------------------------------------------------------------

int Volume::MakeDir(uint32_t dir, std::string_view name) {
    if (failed_)
        return kFsErrDriveError;
    if (!ValidName(name))
        return kFsErrInvalidName;
    if (Lookup(dir, name) != kNone)
        return kFsErrExists;
    uint32_t id = NewEntry();
    Entry& e = entries_[id];
    e.isDir = e.committed = true;
    e.parent = dir;
    e.name = std::string(name);
    Link(id);
    int rc = Commit();
    if (rc != kFsOk) {
        Unlink(id);
        entries_[id].alive = false;
        freeIds_.push_back(id);
    }
    return rc;
}

// Removes a file or an empty directory, as wantDir says. A file asked for as a directory counts as
// not found, while a directory asked for as a file gives its own code.
int Volume::Remove(uint32_t id, bool wantDir) {
    if (failed_)
        return kFsErrDriveError;
    Entry* e = id == kRoot ? nullptr : &entries_[id];
    if (!e || !e->alive)
        return kFsErrNotFound;
    if (e->isDir != wantDir)
        return wantDir ? kFsErrNotFound : kFsErrIsDir;
    if (e->readers || e->writer)
        return kFsErrBusy;
    // The list includes files that are open but not yet stored, so a directory can't vanish under
    // a file being created in it.
    if (!e->children.empty())
        return kFsErrNotEmpty;
    Unlink(id);
    e->committed = false;
    int rc = Commit();
    if (rc != kFsOk) {
        entries_[id].committed = true;
        Link(id);
        return rc;
    }
    // Released only after the commit: until then the last snapshot still names these blocks, and a
    // unit without used blocks may be erased.
    for (uint32_t b : entries_[id].blocks) {
        blockState_[b] = kDirty;
        --usedBlocks_;
    }
    entries_[id] = Entry{};
    freeIds_.push_back(id);
    return kFsOk;
}

int Volume::Rename(uint32_t id, std::string_view newName) {
    if (failed_)
        return kFsErrDriveError;
    if (id == kRoot || !Get(id))
        return kFsErrNotFound;
    if (!ValidName(newName))
        return kFsErrInvalidName;
    Entry& e = entries_[id];
    uint32_t other = Lookup(e.parent, newName);
    // Finding the entry itself is allowed, so a name can change in case alone, such as "readme" to
    // "README".
    if (other != kNone && other != id)
        return kFsErrExists;
    if (e.readers || e.writer)
        return kFsErrBusy;
    std::string old = e.name;
    e.name = std::string(newName);
    int rc = Commit();
    if (rc != kFsOk)
        entries_[id].name = old;
    return rc;
}

int Volume::SetTimeDate(uint32_t id, uint16_t time, uint16_t date) {
    if (failed_)
        return kFsErrDriveError;
    Entry& e = entries_[id];
    uint16_t t = e.time, d = e.date;
    e.time = time;
    e.date = date;
    // A new file that has not been closed yet is not in any snapshot; its stamp stays in memory
    // and is stored by its first close.
    int rc = e.committed ? Commit() : kFsOk;
    if (rc != kFsOk) {
        entries_[id].time = t;
        entries_[id].date = d;
    }
    return rc;
}

int Volume::SetUserWord(uint32_t id, uint32_t value) {
    if (failed_)
        return kFsErrDriveError;
    uint32_t old = entries_[id].userWord;
    entries_[id].userWord = value;
    // As with the time stamp, an entry not stored yet just keeps the value until its first close
    // commits it.
    int rc = entries_[id].committed ? Commit() : kFsOk;
    if (rc != kFsOk)
        entries_[id].userWord = old;
    return rc;
}

// ---- files -------------------------------------------------------------------

int Volume::Open(uint32_t dir, std::string_view name, const char* mode, File** out) {
    *out = nullptr;
    if (failed_)
        return kFsErrDriveError;
    if (!mode)
        return kFsErrInvalidArg;
    bool rd = false, wr = false, trunc = false, create = false, append = false;
    switch (mode[0]) {
    case 'r':
        rd = true;
        break;
    case 'w':
        wr = trunc = create = true;
        break;
    case 'a':
        wr = append = create = true;
        break;
    default:
        return kFsErrInvalidArg;
    }
    // "r+" reads and writes an existing file without emptying it, "w+" empties or creates it, and
    // "a+" adds reading to appending. Letters after the first may come in any order and repeat.
    for (const char* m = mode + 1; *m; ++m) {
        if (*m == '+')
            rd = wr = true;
        else if (*m != 'b')
            return kFsErrInvalidArg;
    }
    if (!ValidName(name))
        return kFsErrInvalidName;
    uint32_t id = Lookup(dir, name);
    if (id != kNone) {
        Entry& e = entries_[id];
        if (e.isDir)
            return kFsErrIsDir;
        // A file has either one writer or any number of readers. Readers copy the block list when
        // they open, and this rule keeps the copy valid, since no close can replace those blocks
        // meanwhile.
        if (e.writer || (wr && e.readers))
            return kFsErrBusy;
    } else {
        if (!create)
            return kFsErrNotFound;
        id = NewEntry();
        Entry& e = entries_[id];
        e.parent = dir;
        e.name = std::string(name);
        Link(id); // listed at once, stored with its first close
    }
    // Taken afresh because NewEntry may have moved the array.
    Entry& e = entries_[id];
    File* f = new File;
    f->vol = this;
    f->id = id;
    f->readable = rd;
    f->writable = wr;
    f->append = append;
    // With truncation the handle starts empty while the entry keeps its old blocks and size. They
    // are replaced at Close, so a discarded "w" leaves the old content in place.
    if (!trunc) {
        f->blocks = e.blocks;
        f->size = e.size;
    }
    // Set from the start for a truncated or new file, so that closing it without a single write
    // still stores an empty file.
    f->modified = trunc || !e.committed;
    f->pos = append ? f->size : 0;
    f->buf.resize(blockSize_);
    if (wr)
        e.writer = f;
    else
        ++e.readers;
    handles_.push_back(f);
    *out = f;
    return kFsOk;
}

// Drops a handle's uncommitted work; a new file that was never closed vanishes.
void Volume::Abandon(File* f) {
    // Pending blocks were written by this handle and belong to no snapshot, so they can become
    // garbage without a commit.
    for (uint32_t b : f->pending) {
        blockState_[b] = kDirty;
        --usedBlocks_;
    }
    f->pending.clear();
    // The flag shows whether the buffer still holds its claim. Flush clears it when it gives the
    // claim back, so a close that fails after flushing does not return it twice.
    if (f->bufReserved)
        --reservedBlocks_;
    f->bufReserved = false;
    Entry& e = entries_[f->id];
    // The entry was listed at Open but has not been stored, so dropping it needs no commit either.
    // Unlink comes first, as it needs the parent id.
    if (f->writable && !e.committed) {
        Unlink(f->id);
        e = Entry{};
        freeIds_.push_back(f->id);
    }
}

// Stores the file's new content in one step: flush the buffer, put the handle's blocks and size in
// the entry, commit. If that fails, the entry gets its old values back and the new blocks are
// dropped. The handle is freed whatever the result, so the caller must not use it again.
int Volume::Close(File* f) {
    Entry& e = entries_[f->id];
    int rc = kFsOk;
    if (f->writable) {
        e.writer = nullptr;
        if (failed_)
            rc = kFsErrDriveError;
        else
            rc = Flush(f);
        if (rc == kFsOk && f->modified) {
            // Copied after the flush, not before: flushing may collect garbage, which updates the
            // entry's list but could not reach a local copy.
            std::vector<uint32_t> oldBlocks = e.blocks;
            uint32_t oldSize = e.size;
            bool wasCommitted = e.committed;
            e.blocks = f->blocks;
            e.size = f->size;
            e.committed = true;
            rc = Commit();
            Entry& now = entries_[f->id];
            if (rc == kFsOk) {
                // Old blocks the new version no longer uses become garbage. If the file had blocks
                // 65 and 66 and the second was rewritten to 70, the new list is 65 and 70, so 66
                // is released and 65 stays. The table avoids searching the new list once per old
                // block.
                std::vector<bool> keep(blockState_.size());
                for (uint32_t b : now.blocks)
                    keep[b] = true;
                for (uint32_t b : oldBlocks)
                    if (!keep[b]) {
                        blockState_[b] = kDirty;
                        --usedBlocks_;
                    }
                f->pending.clear();
            } else {
                now.blocks = oldBlocks;
                now.size = oldSize;
                now.committed = wasCommitted;
            }
        }
        // After a successful commit pending is empty, so this runs for failures and leaves stored
        // files alone.
        if (rc != kFsOk || !f->pending.empty())
            Abandon(f);
    } else {
        --e.readers;
    }
    handles_.erase(std::remove(handles_.begin(), handles_.end(), f), handles_.end());
    delete f;
    return rc;
}

void Volume::Discard(File* f) {
    Entry& e = entries_[f->id];
    if (f->writable) {
        e.writer = nullptr;
        Abandon(f);
    } else {
        --e.readers;
    }
    handles_.erase(std::remove(handles_.begin(), handles_.end(), f), handles_.end());
    delete f;
}

// Brings a file block into the handle's single buffer, first writing out the block it held.
// Changes then gather in the buffer, so many small writes to one block cost one flash block.
int Volume::LoadBuffer(File* f, uint32_t index) {
    if (f->bufIndex == int64_t(index))
        return kFsOk;
    int rc = Flush(f);
    if (rc != kFsOk)
        return rc;
    // For a block past the end of the list nothing is read and the buffer stays zero, ready for
    // appending.
    std::fill(f->buf.begin(), f->buf.end(), 0);
    if (index < f->blocks.size()) {
        uint32_t b = f->blocks[index];
        if (dev_->Read(UnitOf(b), BlockOffset(b), f->buf.data(), blockSize_) != 0)
            return Fail(kFsErrDriveError);
    }
    f->bufIndex = index;
    return kFsOk;
}

// Gives the buffered block its place on flash. The buffer stays loaded and clean, so a later
// change to the same block has to reserve again and writes yet another flash block.
int Volume::Flush(File* f) {
    if (!f->bufDirty)
        return kFsOk;
    uint32_t index = uint32_t(f->bufIndex);
    --reservedBlocks_; // the reservation turns into a real block
    f->bufReserved = false;
    // The last block is written only as far as the file reaches: with 2048-byte blocks and a size
    // of 5000, block 2 gets 5000 - 4096 = 904 bytes.
    uint32_t len = std::min<uint64_t>(blockSize_, f->size - uint64_t(index) * blockSize_);
    int rc = Place(f, index, f->buf.data(), len);
    if (rc != kFsOk)
        return rc;
    f->bufDirty = false;
    return kFsOk;
}

// Writes a file block's bytes to a new flash block (copy-on-write) and makes it the file's
// block at index, which is at most one past the file's last block.
int Volume::Place(File* f, uint32_t index, const uint8_t* data, uint32_t len) {
    uint32_t b = 0;
    int rc = Allocate(&b);
    // Callers have checked the capacity beforehand, so finding no block here means the bookkeeping
    // does not hold, and it is treated as a drive failure.
    if (rc != kFsOk)
        return Fail(rc == kFsErrNoSpace ? kFsErrDriveError : rc);
    // Noted before the write, so that if the write fails Abandon still finds the block and
    // releases it.
    f->pending.insert(b);
    if (dev_->Write(UnitOf(b), BlockOffset(b), data, len) != 0)
        return Fail(kFsErrDriveError);
    if (index < f->blocks.size()) {
        // Read after Allocate, because a collection in there may have moved this very block and
        // updated the list.
        uint32_t old = f->blocks[index];
        // A block of the last snapshot is not in pending and stays used, since the snapshot still
        // needs it; Close releases it. Rewriting a stored file therefore takes extra space until
        // the close.
        if (f->pending.erase(old)) { // written in this session only: garbage now
            blockState_[old] = kDirty;
            --usedBlocks_;
        }
        f->blocks[index] = b;
    } else {
        f->blocks.push_back(b);
    }
    return kFsOk;
}

size_t Volume::Read(File* f, void* dst, size_t n) {
    if (!f->readable || failed_ || f->pos >= f->size)
        return 0;
    // Cut to what remains of the file, so the bytes behind the end in the last flash block are not
    // handed out.
    n = std::min<size_t>(n, f->size - f->pos);
    uint8_t* out = static_cast<uint8_t*>(dst);
    size_t done = 0;
    while (done < n) {
        uint32_t index = f->pos / blockSize_, at = f->pos % blockSize_;
        uint32_t chunk = uint32_t(std::min<size_t>(n - done, blockSize_ - at));
        if (f->bufIndex == int64_t(index)) {
            std::memcpy(out + done, f->buf.data() + at, chunk);
        } else {
            // Blocks that follow each other in one unit are read in one go.
            uint32_t b = f->blocks[index];
            // The run stops before the buffered block, whose newer bytes may not be on flash yet.
            // With 2048-byte blocks, a read of 6000 bytes at position 3000 begins with 1096 and,
            // if the blocks adjoin, grows to 3144, 5192 and then 6000 in one device call.
            for (uint32_t next = index + 1;
                 chunk < n - done && next < f->blocks.size() && f->blocks[next] == b + (next - index) &&
                 UnitOf(f->blocks[next]) == UnitOf(b) && f->bufIndex != int64_t(next);
                 ++next)
                chunk = uint32_t(std::min<size_t>(n - done, size_t(chunk) + blockSize_));
            // The count returned covers just the bytes read before the failure; the cause is kept
            // in failed_.
            if (dev_->Read(UnitOf(b), BlockOffset(b) + at, out + done, chunk) != 0) {
                Fail(kFsErrDriveError);
                break;
            }
        }
        done += chunk;
        f->pos += chunk;
    }
    return done;
}

// Returns the bytes taken, which may be fewer than n together with a code in err. Those bytes stay
// part of the handle and are stored by Close unless the volume fails.
size_t Volume::Write(File* f, const void* src, size_t n, int* err) {
    *err = kFsOk;
    if (!f->writable) {
        *err = kFsErrInvalidArg;
        return 0;
    }
    if (failed_) {
        *err = kFsErrDriveError;
        return 0;
    }
    // Done on each call, so with "a+" a seek changes where reading goes on but not where writing
    // adds.
    if (f->append)
        f->pos = f->size;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    size_t done = 0;
    while (done < n) {
        if (f->pos == UINT32_MAX) {
            *err = kFsErrNoSpace;
            break;
        }
        uint32_t index = f->pos / blockSize_, at = f->pos % blockSize_;
        // A block that is in the buffer takes the slower way below; writing it past the buffer
        // would leave old bytes there for later reads.
        if (at == 0 && n - done >= blockSize_ && f->bufIndex != int64_t(index) &&
            f->pos <= UINT32_MAX - blockSize_) {
            // A whole block goes to flash straight from the caller's bytes: staging it in the
            // buffer would only copy it once more (and read the old block in first).
            if (usedBlocks_ + reservedBlocks_ >= capacity_) {
                *err = kFsErrNoSpace;
                break;
            }
            // A buffered block still to be appended goes first, so that index follows it.
            int rc = Flush(f);
            // The space test above still holds after the flush: it turns one reservation into one
            // used block, so the sum is unchanged, and Place takes the one block that was tested
            // for.
            if (rc == kFsOk)
                rc = Place(f, index, in + done, blockSize_);
            if (rc != kFsOk) {
                *err = rc;
                break;
            }
            done += blockSize_;
            f->pos += blockSize_;
            f->size = std::max(f->size, f->pos);
            f->modified = true;
            continue;
        }
        int rc = LoadBuffer(f, index);
        if (rc != kFsOk) {
            *err = rc;
            break;
        }
        if (!f->bufDirty) {
            // Every block changed needs a new one (copy-on-write): claim it now
            // so that a full flash fails the write, never the close.
            if (usedBlocks_ + reservedBlocks_ >= capacity_) {
                *err = kFsErrNoSpace;
                break;
            }
            ++reservedBlocks_;
            f->bufReserved = true;
            f->bufDirty = true;
        }
        // Ends at the block's edge: with 2048-byte blocks, 100 bytes at position 2000 go as 48 and
        // then 52 into the next block. The last limit keeps the 32-bit position from wrapping.
        uint32_t chunk =
            uint32_t(std::min<size_t>({n - done, size_t(blockSize_ - at), size_t(UINT32_MAX - f->pos)}));
        std::memcpy(f->buf.data() + at, in + done, chunk);
        done += chunk;
        f->pos += chunk;
        // The size must be current before the block is flushed, as Flush works out from it how
        // many bytes to write.
        f->size = std::max(f->size, f->pos);
        f->modified = true;
    }
    return done;
}

// Moves the position and leaves the buffer alone; the next write to another block flushes it.
// Handles opened with plain "w" or "a" are refused because they are not readable.
int Volume::Seek(File* f, int64_t offset, int origin) {
    if (!f->readable)
        return kFsErrNotReadable;
    int64_t base;
    switch (origin) {
    case 0:
        base = 0;
        break;
    case 1:
        base = f->pos;
        break;
    case 2:
        base = f->size;
        break;
    default:
        return kFsErrInvalidArg;
    }
    int64_t to = base + offset;
    // Positions from 0 up to the size are allowed, so a file cannot get a gap. With size 100, an
    // offset of -10 from the end gives 90 and an offset of 1 is refused. At the size itself a read
    // gives 0 bytes and a write extends the file.
    if (to < 0 || to > int64_t(f->size))
        return kFsErrInvalidArg;
    f->pos = uint32_t(to);
    return kFsOk;
}

} // namespace flashfs
