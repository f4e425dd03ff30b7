// Throughput of 64 KiB and 4 MiB files on the camera's flash geometry, backed by a host
// file as in the emulator, and the time to mount a full flash.
#include "platform/flashfs/flash_fs.h"
#include "platform/flashfs/flash_memory.h"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFile = 64 * 1024;

// A freshly formatted volume 0 for one benchmark. The file system holds a pointer to mem, so this
// object has to outlive all use of the mounted volume.
struct Flash {
    Flash() {
        // The process number in the name keeps two benchmark processes running at once from
        // sharing a flash file.
        path = (std::filesystem::temp_directory_path() / ("bench-" + std::to_string(getpid()) + ".flash"))
                   .string();
        // A file left by an earlier process with the same number must not become the starting
        // content.
        std::filesystem::remove(path);
        mem.OpenFile(path);
        flashfs::Init();
        // Format is given only the volume number, so the memory has to be tied to that number
        // first.
        flashfs::Mount(0, &mem);
        flashfs::Format(0);
    }
    ~Flash() {
        // The file system is reset while the memory is still open; then the backing file is
        // closed, and only then deleted.
        flashfs::Init();
        mem.Close();
        std::filesystem::remove(path);
    }
    std::string path;
    flashfs::FlashMemory mem;
};

void WriteFile(const char* name, const std::vector<char>& data) {
    flashfs::File* f = flashfs::Open(name, "w");
    flashfs::Write(data.data(), 1, data.size(), f);
    flashfs::Close(f);
}

// Cycles through 64 names, so at most 4 MiB of files are live at once; from the 65th write on,
// each one replaces an existing file.
void BM_Write64K(benchmark::State& state) {
    Flash flash;
    std::vector<char> data(kFile, 'w');
    int i = 0;
    for (auto _ : state) {
        std::string name = "/f" + std::to_string(i++ % 64); // rewrites keep the collector busy
        WriteFile(name.c_str(), data);
    }
    // Only the payload counts as bytes, though the time also includes opening and closing the
    // file.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
}
BENCHMARK(BM_Write64K)->Unit(benchmark::kMicrosecond);

void BM_Read64K(benchmark::State& state) {
    Flash flash;
    std::vector<char> data(kFile, 'r'), back(kFile);
    // Written once, outside the timing; each iteration then opens, reads and closes the same file.
    WriteFile("/r", data);
    for (auto _ : state) {
        flashfs::File* f = flashfs::Open("/r", "r");
        benchmark::DoNotOptimize(flashfs::Read(back.data(), 1, back.size(), f));
        flashfs::Close(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
}
BENCHMARK(BM_Read64K)->Unit(benchmark::kMicrosecond);

// A file of the size the FTP benchmark moves, written and read in the FTP server's 256 KiB blocks,
// so that its figures stand beside the network's.
constexpr size_t kLargeFile = 4 * 1024 * 1024;
// Must divide kLargeFile evenly, as the write loops always write whole blocks: 4 MiB makes 16 of
// them.
constexpr size_t kBlock = 256 * 1024;

void BM_WriteLarge(benchmark::State& state) {
    Flash flash;
    std::vector<char> data(kBlock, 'l');
    for (auto _ : state) {
        // The same name is used each time, so every iteration after the first rewrites the file.
        flashfs::File* f = flashfs::Open("/large", "w+");
        for (size_t at = 0; at < kLargeFile; at += kBlock)
            flashfs::Write(data.data(), 1, kBlock, f);
        flashfs::Close(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeFile));
}
BENCHMARK(BM_WriteLarge)->Unit(benchmark::kMillisecond);

void BM_ReadLarge(benchmark::State& state) {
    Flash flash;
    std::vector<char> data(kBlock, 'l');
    flashfs::File* w = flashfs::Open("/large", "w");
    for (size_t at = 0; at < kLargeFile; at += kBlock)
        flashfs::Write(data.data(), 1, kBlock, w);
    flashfs::Close(w);
    for (auto _ : state) {
        flashfs::File* f = flashfs::Open("/large", "r");
        size_t total = 0, n;
        // Reads until nothing more comes instead of counting blocks, so a short file shows up in
        // the total.
        while ((n = flashfs::Read(data.data(), 1, kBlock, f)) > 0)
            total += n;
        flashfs::Close(f);
        if (total != kLargeFile) {
            // SkipWithError only marks the run as failed; the break is what leaves the loop.
            state.SkipWithError("the file did not read back whole");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kLargeFile));
}
BENCHMARK(BM_ReadLarge)->Unit(benchmark::kMillisecond);

// Fills the volume with 64 KiB files until a write comes up short, then times mounting it again.
void BM_MountFullFlash(benchmark::State& state) {
    Flash flash;
    std::vector<char> data(kFile, 'm');
    for (int i = 0;; ++i) {
        std::string name = "/full" + std::to_string(i);
        flashfs::File* f = flashfs::Open(name.c_str(), "w");
        // With an item size of 1 the return value is a byte count, so anything below the full size
        // means that the space has run out.
        size_t n = flashfs::Write(data.data(), 1, data.size(), f);
        flashfs::Close(f);
        if (n < data.size())
            break;
    }
    for (auto _ : state) {
        // The unmount is inside the loop, so the reported time covers both steps.
        flashfs::Unmount(0);
        benchmark::DoNotOptimize(flashfs::Mount(0, &flash.mem));
    }
}
BENCHMARK(BM_MountFullFlash)->Unit(benchmark::kMillisecond);

} // namespace
