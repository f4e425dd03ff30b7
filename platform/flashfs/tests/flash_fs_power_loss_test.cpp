// Cuts the flash writes at every early write step and at random later ones,
// remounts, and checks that the whole tree is exactly as before or exactly as
// after the interrupted change.
#include "platform/flashfs/tests/flash_fs_test_util.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace flashfs {
namespace {

using Model = std::map<std::string, std::string>;

class Workload {
public:
    explicit Workload(uint32_t seed) : rng_(seed) {}

    // Runs one random change against the drive; `model` is updated to the
    // state the change produces when it completes.
    void Step(Model* model) {
        static const char* kNames[] = {"/a",   "/b.txt",   "/c.dat", "/e",   "/f",   "/g",
                                       "/d/x", "/d/y.bin", "/d/z",   "/d/u", "/d/v", "/d/w"};
        const std::string name = kNames[rng_() % 12];
        std::vector<std::string> files;
        for (auto& [path, data] : *model)
            if (data != "<dir>" && path != "/cold") // cold data stays put
                files.push_back(path);
        int kind = rng_() % 10;
        if (kind < 5 || files.empty()) { // rewrite a whole file, written in pieces
            std::string data(rng_() % 3000, 0);
            for (char& c : data)
                c = char(rng_());
            File* f = Open(name.c_str(), "w");
            size_t at = 0;
            while (f && at < data.size()) {
                size_t n = std::min<size_t>(data.size() - at, 1 + rng_() % 700);
                if (Write(data.data() + at, 1, n, f) != n)
                    break;
                at += n;
            }
            if (f)
                Close(f);
            (*model)[name] = data;
        } else if (kind < 7) { // append
            const std::string& path = files[rng_() % files.size()];
            std::string more(rng_() % 400, char('a' + rng_() % 26));
            File* f = Open(path.c_str(), "a");
            if (f) {
                Write(more.data(), 1, more.size(), f);
                Close(f);
            }
            (*model)[path] += more;
        } else if (kind < 9) { // rename within the directory
            const std::string& path = files[rng_() % files.size()];
            std::string dir = path.substr(0, path.rfind('/') + 1);
            std::string to = "r" + std::to_string(rng_() % 4);
            if (model->count(dir + to))
                return;
            Rename(path.c_str(), to.c_str());
            (*model)[dir + to] = (*model)[path];
            model->erase(path);
        } else {
            const std::string path = files[rng_() % files.size()];
            Delete(path.c_str());
            model->erase(path);
        }
    }

private:
    std::mt19937 rng_;
};

class FlashFsPowerLoss : public ::testing::Test {
protected:
    void SetUp() override {
        // Age the flash first so that early cuts already land in garbage
        // collection and in moves of the metadata log.
        ASSERT_EQ(mem.Create(test::kSmallUnit, test::kSmallUnits), kFlashMemOk);
        Init();
        ASSERT_EQ(Mount(0, &mem), kFsErrNotFormatted);
        ASSERT_EQ(Format(0), kFsOk);
        ASSERT_EQ(MakeDir("/d"), kFsOk);
        ASSERT_TRUE(test::WriteFile("/cold", std::string(80000, 'c')));
        Workload warm(7);
        Model m = test::Tree();
        for (int i = 0; i < 120; ++i)
            warm.Step(&m);
        aged = test::Tree();
        ASSERT_TRUE(aged == m);
        image.assign(mem.Data(), mem.Data() + mem.Size());
        Init();
    }
    void TearDown() override { Init(); }

    // Replays the workload from the aged image with the power going at write
    // step `cut`; returns false when the workload ended before the cut.
    bool RunWithCut(int64_t cut, uint32_t seed) {
        std::copy(image.begin(), image.end(), mem.Data());
        Init();
        EXPECT_EQ(Mount(0, &mem), kFsOk);
        mem.ArmPowerCut(cut, seed);
        Workload work(99);
        Model before = aged, after = aged;
        for (int op = 0; op < kOps && !mem.PowerCutHappened(); ++op) {
            before = after;
            work.Step(&after);
        }
        bool cutHappened = mem.PowerCutHappened();
        mem.ClearPowerCut();
        Init();
        int rc = Mount(0, &mem);
        EXPECT_EQ(rc, kFsOk) << "cut at " << cut;
        if (rc != kFsOk)
            return false;
        Model now = test::Tree();
        if (cutHappened)
            EXPECT_TRUE(now == before || now == after) << "cut at " << cut;
        else
            EXPECT_TRUE(now == after) << "no cut, limit " << cut;
        // The drive keeps working after the cut.
        EXPECT_TRUE(test::WriteFile("/after", "still fine")) << "cut at " << cut;
        std::string s;
        EXPECT_TRUE(test::ReadFile("/after", &s));
        EXPECT_EQ(s, "still fine");
        return cutHappened;
    }

    static constexpr int kOps = 60;
    FlashMemory mem;
    std::vector<uint8_t> image;
    Model aged;
};

TEST_F(FlashFsPowerLoss, EveryEarlyWriteStepAndRandomLaterOnes) {
    mem.ArmPowerCut(-1);
    int64_t cut = 0;
    for (; cut < 400; ++cut)
        if (!RunWithCut(cut, uint32_t(cut + 1)) || HasFailure())
            break;
    std::mt19937 rng(2024);
    for (int i = 0; i < 150 && !HasFailure(); ++i) {
        int64_t at = 400 + rng() % 2000;
        RunWithCut(at, rng());
    }
}

} // namespace
} // namespace flashfs

namespace flashfs {
namespace {

// The host's page cache in front of the flash file: writes reach the disk only at a sync, or any
// of them earlier, in any order. Right after each erase it notes what the disk could hold if the
// host went down then: the last synced image with every erase since landed and nothing else, and
// with a random part of the writes since.
class HostCacheDevice : public FlashDevice {
public:
    HostCacheDevice() {
        live.Create(test::kSmallUnit, test::kSmallUnits);
        durable.assign(live.Data(), live.Data() + live.Size());
    }
    uint32_t UnitSize() const override { return live.UnitSize(); }
    uint32_t UnitCount() const override { return live.UnitCount(); }
    int Read(uint32_t unit, uint32_t offset, void* dst, uint32_t n) override {
        return live.Read(unit, offset, dst, n);
    }
    int Write(uint32_t unit, uint32_t offset, const void* src, uint32_t n) override {
        const uint8_t* p = static_cast<const uint8_t*>(src);
        unsynced.push_back({size_t(unit) * UnitSize() + offset, std::vector<uint8_t>(p, p + n), false});
        return live.Write(unit, offset, src, n);
    }
    int Erase(uint32_t unit) override {
        unsynced.push_back({size_t(unit) * UnitSize(), std::vector<uint8_t>(UnitSize(), 0xFF), true});
        for (int randomPart = 0; randomPart < 2; ++randomPart) {
            std::vector<uint8_t> disk = durable;
            for (const Pending& w : unsynced)
                if (randomPart ? rng() % 2 == 0 : w.erase)
                    std::copy(w.bytes.begin(), w.bytes.end(), disk.begin() + long(w.at));
            crashes.push_back(std::move(disk));
        }
        return live.Erase(unit);
    }
    int Sync() override {
        durable.assign(live.Data(), live.Data() + live.Size());
        unsynced.clear();
        return 0;
    }

    struct Pending {
        size_t at;
        std::vector<uint8_t> bytes;
        bool erase;
    };
    FlashMemory live;
    std::vector<uint8_t> durable;
    std::vector<Pending> unsynced;
    std::vector<std::vector<uint8_t>> crashes;
    std::mt19937 rng{5};
};

// A large file rewritten again and again erases a unit every few blocks; a host going down at
// any of those erases leaves the tree of the last change or of the one before, never less.
TEST(FlashFsHostCrash, EraseNeverOutrunsTheLastCommit) {
    HostCacheDevice dev;
    Init();
    ASSERT_EQ(Mount(0, &dev), kFsErrNotFormatted);
    ASSERT_EQ(Format(0), kFsOk);
    std::mt19937 rng(11);
    Model previous = test::Tree(), current = previous;
    int crashesSeen = 0;
    for (int op = 0; op < 40 && !::testing::Test::HasFailure(); ++op) {
        dev.crashes.clear();
        const std::string name = op % 3 == 2 ? "/small" : "/big";
        std::string data(name == "/big" ? 20000 + rng() % 20000 : rng() % 500, 0);
        for (char& c : data)
            c = char(rng());
        ASSERT_TRUE(test::WriteFile(name, data)) << "op " << op;
        previous = current;
        current[name] = data;
        ASSERT_TRUE(test::Tree() == current);
        std::vector<std::vector<uint8_t>> crashes = std::move(dev.crashes);
        crashesSeen += int(crashes.size());
        for (size_t i = 0; i < crashes.size(); ++i) {
            FlashMemory disk;
            ASSERT_EQ(disk.Create(test::kSmallUnit, test::kSmallUnits), kFlashMemOk);
            std::copy(crashes[i].begin(), crashes[i].end(), disk.Data());
            Init();
            ASSERT_EQ(Mount(0, &disk), kFsOk) << "op " << op << " crash " << i;
            const Model now = test::Tree();
            EXPECT_TRUE(now == previous || now == current) << "op " << op << " crash " << i;
        }
        Init();
        ASSERT_EQ(Mount(0, &dev), kFsOk);
    }
    EXPECT_GT(crashesSeen, 40);
    Init();
}

} // namespace
} // namespace flashfs
