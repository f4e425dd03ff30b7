// Mounting a damaged flash image must either succeed or report an error.
// The input is a patch list applied to a small formatted image with a few
// files: repeated records of (u16 offset in 16-byte steps, u8 length, bytes).
#include "platform/flashfs/flash_fs.h"
#include "platform/flashfs/flash_memory.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t>& BaseImage() {
    static std::vector<uint8_t> image = [] {
        flashfs::FlashMemory mem;
        mem.Create(8192, 8);
        flashfs::Init();
        flashfs::Mount(0, &mem);
        flashfs::Format(0);
        flashfs::MakeDir("/webs");
        for (int i = 0; i < 4; ++i) {
            std::string name = "/webs/f" + std::to_string(i);
            std::string data(300 * (i + 1), char('a' + i));
            flashfs::File* f = flashfs::Open(name.c_str(), "w");
            flashfs::Write(data.data(), 1, data.size(), f);
            flashfs::Close(f);
        }
        flashfs::Init();
        return std::vector<uint8_t>(mem.Data(), mem.Data() + mem.Size());
    }();
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t>& base = BaseImage();
    flashfs::FlashMemory mem;
    mem.Create(8192, 8);
    std::memcpy(mem.Data(), base.data(), base.size());
    size_t at = 0;
    while (at + 3 <= size) {
        size_t offset = (size_t(data[at]) | size_t(data[at + 1]) << 8) * 16 % mem.Size();
        size_t len = data[at + 2];
        at += 3;
        for (size_t i = 0; i < len && at < size && offset + i < mem.Size(); ++i, ++at)
            mem.Data()[offset + i] = data[at];
    }
    flashfs::Init();
    if (flashfs::Mount(0, &mem) == flashfs::kFsOk) {
        // Walk and read everything the damaged image claims to hold.
        flashfs::FsFind f;
        for (const char* pat : {"/*.*", "/webs/*.*"})
            for (int rc = flashfs::FindFirst(pat, &f); rc == 0; rc = flashfs::FindNext(&f)) {
                std::string path = std::string(pat).substr(0, std::strlen(pat) - 3) + f.filename;
                flashfs::File* h = flashfs::Open(path.c_str(), "r");
                char buf[512];
                while (h && flashfs::Read(buf, 1, sizeof buf, h) > 0) {
                }
                flashfs::Close(h);
            }
        flashfs::File* w = flashfs::Open("/new", "w");
        flashfs::Write("x", 1, 1, w);
        flashfs::Close(w);
    }
    flashfs::Init();
    return 0;
}
