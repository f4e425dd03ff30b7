// The raw rate at which image files are read and decoded from the page cache,
// with nothing of the camera around it: the ceiling for the inspection rate of
// an empty product. The files are those of MORVANTIS_BENCH_IMAGES (every file of
// the folder, in name order) or, without it, 100 grey 640x480 BMP files made here.
#include "platform/imagefile/image_file.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void Put(std::ofstream& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.put(static_cast<char>(v >> (8 * i)));
}

// An 8-bit grey BMP with its grey palette, bottom-up rows.
void WriteGreyBmp(const fs::path& path, int width, int height, int seed) {
    const uint32_t stride = (uint32_t(width) + 3) & ~3u;
    const uint32_t offset = 14 + 40 + 256 * 4;
    std::ofstream out(path, std::ios::binary);
    out.put('B');
    out.put('M');
    Put(out, offset + stride * uint32_t(height), 4);
    Put(out, 0, 4);
    Put(out, offset, 4);
    Put(out, 40, 4);
    Put(out, uint32_t(width), 4);
    Put(out, uint32_t(height), 4);
    Put(out, 1, 2);
    Put(out, 8, 2);
    for (int i = 0; i < 6; ++i)
        Put(out, 0, 4);
    for (uint32_t i = 0; i < 256; ++i)
        Put(out, i | i << 8 | i << 16, 4);
    std::string row(stride, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            row[size_t(x)] = static_cast<char>((x + y + seed * 7) & 0xFF);
        out.write(row.data(), std::streamsize(row.size()));
    }
}

std::vector<std::string> BenchFiles() {
    std::vector<std::string> files;
    if (const char* folder = std::getenv("MORVANTIS_BENCH_IMAGES")) {
        for (const auto& e : fs::directory_iterator(folder))
            if (e.is_regular_file())
                files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    const fs::path dir = fs::temp_directory_path() / "morvantis-bench-decode";
    fs::create_directories(dir);
    for (int i = 1; i <= 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Image%03d.BMP", i);
        const fs::path path = dir / name;
        if (!fs::exists(path))
            WriteGreyBmp(path, 640, 480, i);
        files.push_back(path.string());
    }
    return files;
}

void BM_ReadAndDecodeFiles(benchmark::State& state) {
    const std::vector<std::string> files = BenchFiles();
    if (files.empty()) {
        state.SkipWithError("no image files");
        return;
    }
    size_t next = 0;
    int64_t bytes = 0;
    DecodedImageFile file; // one for the run, as a reader of a sequence keeps it
    for (auto _ : state) {
        if (DecodeImageFile(files[next].c_str(), file, nullptr) != IMAGE_FILE_OK) {
            state.SkipWithError("a file did not decode");
            return;
        }
        bytes += int64_t(file.stride) * file.height;
        benchmark::DoNotOptimize(file.pixels.data());
        next = (next + 1) % files.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadAndDecodeFiles)->UseRealTime();

} // namespace
