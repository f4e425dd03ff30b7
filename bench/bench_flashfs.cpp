// Throughput of 64 KiB files on the camera's flash geometry, backed by a host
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

struct Flash {
    Flash() {
        path = (std::filesystem::temp_directory_path() / ("bench-" + std::to_string(getpid()) + ".flash"))
                   .string();
        std::filesystem::remove(path);
        mem.OpenFile(path);
        flashfs::Init();
        flashfs::Mount(0, &mem);
        flashfs::Format(0);
    }
    ~Flash() {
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

void BM_Write64K(benchmark::State& state) {
    Flash flash;
    std::vector<char> data(kFile, 'w');
    int i = 0;
    for (auto _ : state) {
        std::string name = "/f" + std::to_string(i++ % 64); // rewrites keep the collector busy
        WriteFile(name.c_str(), data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
}
BENCHMARK(BM_Write64K)->Unit(benchmark::kMicrosecond);

void BM_Read64K(benchmark::State& state) {
    Flash flash;
    std::vector<char> data(kFile, 'r'), back(kFile);
    WriteFile("/r", data);
    for (auto _ : state) {
        flashfs::File* f = flashfs::Open("/r", "r");
        benchmark::DoNotOptimize(flashfs::Read(back.data(), 1, back.size(), f));
        flashfs::Close(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFile));
}
BENCHMARK(BM_Read64K)->Unit(benchmark::kMicrosecond);

void BM_MountFullFlash(benchmark::State& state) {
    Flash flash;
    std::vector<char> data(kFile, 'm');
    for (int i = 0;; ++i) {
        std::string name = "/full" + std::to_string(i);
        flashfs::File* f = flashfs::Open(name.c_str(), "w");
        size_t n = flashfs::Write(data.data(), 1, data.size(), f);
        flashfs::Close(f);
        if (n < data.size())
            break;
    }
    for (auto _ : state) {
        flashfs::Unmount(0);
        benchmark::DoNotOptimize(flashfs::Mount(0, &flash.mem));
    }
}
BENCHMARK(BM_MountFullFlash)->Unit(benchmark::kMillisecond);

} // namespace
