// Helpers shared by the flash file-system tests.
#pragma once

#include "platform/flashfs/flash_fs.h"
#include "platform/flashfs/flash_memory.h"

#include <map>
#include <string>

namespace flashfs::test {

// Small memory for logic tests: 16 units of 8 KiB (128-byte blocks).
constexpr uint32_t kSmallUnit = 8192;
constexpr uint32_t kSmallUnits = 16;

inline bool WriteFile(const std::string& path, const std::string& data, const char* mode = "w") {
    File* f = Open(path.c_str(), mode);
    if (!f)
        return false;
    size_t n = Write(data.data(), 1, data.size(), f);
    int rc = Close(f);
    return n == data.size() && rc == kFsOk;
}

inline bool ReadFile(const std::string& path, std::string* out) {
    File* f = Open(path.c_str(), "r");
    if (!f)
        return false;
    out->clear();
    char buf[700];
    size_t n;
    while ((n = Read(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    return Close(f) == kFsOk;
}

// Every file of the drive with its contents, directories as "<dir>".
inline void Tree(const std::string& dir, std::map<std::string, std::string>* out) {
    FsFind f;
    std::string pat = dir + "/*.*";
    for (int rc = FindFirst(pat.c_str(), &f); rc == kFsOk; rc = FindNext(&f)) {
        std::string path = dir + "/" + f.filename;
        if (f.attr & kFsAttrDir) {
            (*out)[path] = "<dir>";
            Tree(path, out);
        } else {
            std::string data;
            (*out)[path] = ReadFile(path, &data) ? data : "<unreadable>";
        }
    }
}

inline std::map<std::string, std::string> Tree() {
    std::map<std::string, std::string> t;
    Tree("", &t);
    return t;
}

} // namespace flashfs::test
