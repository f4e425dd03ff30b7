// The host's flash image file as the emulator opens it at start: a full-size image (80 units of
// 128 KiB) formatted with directories and files of every size, some deleted and renamed so that
// units hold old copies, damaged by the input and written to a host file, which FlashMemory opens
// (padding a short file, cutting a long one) and the file system mounts, walks, reads and writes.
// Byte 0 picks the file's length: 0 whole, 1 cut at the unit bytes 1-2 name (its erased rest is
// padded), 2 one unit longer (cut back), 3 empty. Then patches: (u24 offset in 16-byte steps,
// u8 length, bytes), repeated.
#include "platform/flashfs/flash_fs.h"
#include "platform/flashfs/flash_memory.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using flashfs::FlashMemory;

constexpr size_t kMaxInput = 65536;

void Put(const char* path, size_t size, char fill) {
    std::string data(size, fill);
    flashfs::File* f = flashfs::Open(path, "w");
    flashfs::Write(data.data(), 1, data.size(), f);
    flashfs::Close(f);
}

const std::vector<uint8_t>& BaseImage() {
    static std::vector<uint8_t> image = [] {
        FlashMemory mem;
        mem.Create();
        flashfs::Init();
        flashfs::Mount(0, &mem);
        flashfs::Format(0);
        for (const char* dir : {"/webs", "/webs/sub", "/product", "/fonts"})
            flashfs::MakeDir(dir);
        // Small files, files over a unit, one over several units.
        for (int i = 0; i < 12; ++i)
            Put(("/webs/f" + std::to_string(i) + ".txt").c_str(), size_t(97) * (i + 1) * (i + 1),
                char('a' + i));
        Put("/product/p_1.prd", 3000, 'p');
        Put("/webs/sub/big.bin", FlashMemory::kDefaultUnitSize + 4321, 'b');
        Put("/fonts/huge.fnt", 3 * FlashMemory::kDefaultUnitSize + 17, 'h');
        Put("/SYSTEM_PARAMS.def", 40, 's');
        // Old copies and freed space beside the live files.
        Put("/webs/f3.txt", 5000, 'z');
        flashfs::Delete("/webs/f5.txt");
        flashfs::Rename("/webs/f7.txt", "seven.txt");
        flashfs::Init();
        return std::vector<uint8_t>(mem.Data(), mem.Data() + mem.Size());
    }();
    return image;
}

char g_imagePath[64];

const char* ImagePath() {
    static const bool made = [] {
        // In memory where the system has it: every commit syncs the file.
        std::strcpy(g_imagePath, access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz_flash_image_file.XXXXXX"
                                                               : "/tmp/fuzz_flash_image_file.XXXXXX");
        const int fd = mkstemp(g_imagePath);
        if (fd < 0)
            __builtin_trap();
        close(fd);
        std::atexit([] { unlink(g_imagePath); });
        return true;
    }();
    (void)made;
    return g_imagePath;
}

void ReadAll(const std::string& folder) {
    flashfs::FsFind f;
    const std::string pattern = folder + "/*.*";
    for (int rc = flashfs::FindFirst(pattern.c_str(), &f); rc == 0; rc = flashfs::FindNext(&f)) {
        const std::string path = folder + "/" + f.filename;
        flashfs::File* h = flashfs::Open(path.c_str(), "r");
        char buffer[4096];
        while (h && flashfs::Read(buffer, 1, sizeof buffer, h) > 0) {
        }
        flashfs::Close(h);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > kMaxInput)
        return 0;
    std::vector<uint8_t> image = BaseImage();
    for (size_t at = 3; at + 4 <= size;) {
        const size_t offset =
            (size_t(data[at]) | size_t(data[at + 1]) << 8 | size_t(data[at + 2]) << 16) * 16 % image.size();
        const size_t length = data[at + 3];
        at += 4;
        for (size_t i = 0; i < length && at < size && offset + i < image.size(); ++i, ++at)
            image[offset + i] = data[at];
    }
    size_t fileSize = image.size();
    switch (data[0] % 4) {
    case 1:
        fileSize = (size_t(data[1]) | size_t(data[2]) << 8) % FlashMemory::kDefaultUnitCount *
                       FlashMemory::kDefaultUnitSize +
                   data[1];
        break;
    case 2:
        image.resize(image.size() + FlashMemory::kDefaultUnitSize, 0x5A);
        fileSize = image.size();
        break;
    case 3:
        fileSize = 0;
        break;
    default:
        break;
    }
    const char* path = ImagePath();
    FILE* out = std::fopen(path, "wb");
    if (!out)
        __builtin_trap();
    if (fileSize > 0 && std::fwrite(image.data(), 1, fileSize, out) != fileSize)
        __builtin_trap();
    std::fclose(out);

    FlashMemory mem;
    if (mem.OpenFile(path) != flashfs::kFlashMemOk)
        return 0;
    flashfs::Init();
    const int state = flashfs::Mount(0, &mem);
    if (state == 0) {
        for (const char* folder : {"", "/webs", "/webs/sub", "/product", "/fonts"})
            ReadAll(folder);
        flashfs::FsSpace space{};
        flashfs::GetSpace(0, &space);
        Put("/new.def", 700, 'n');
        flashfs::Rename("/new.def", "renamed.def");
        flashfs::Delete("/webs/f1.txt");
    } else if (state == 13 && data[0] & 4) {
        // A file the system does not recognise is formatted on request, as a user may choose.
        flashfs::Format(0);
    }
    flashfs::Init();
    mem.Close();
    return 0;
}
