// Result codes of the flash file system; callers test these numbers.
#pragma once

#include <cstdint>

namespace flashfs {

enum FsResult : int {
    kFsOk = 0,
    kFsErrDrive = 1,        // no such drive, or drive not mounted
    kFsErrIsDir = 2,        // the name is a directory where a file is needed
    kFsErrInvalidName = 3,  // bad characters, empty or too long
    kFsErrNotEmpty = 4,     // directory still holds entries
    kFsErrDriveError = 5,   // the flash failed; the drive must be remounted
    kFsErrExists = 6,       // the name already exists
    kFsErrNotFound = 7,     // no such file or directory, or no match
    kFsErrNoSpace = 8,      // flash full (or the directory tree too large)
    kFsErrInvalidArg = 9,   // bad origin, position or mode
    kFsErrNotReadable = 10, // seek on a handle not open for reading
    kFsErrNotOpen = 11,     // not an open file handle
    kFsErrBusy = 12,        // the file or drive is in use
    kFsErrNotFormatted = 13,
    kFsErrMounted = 15, // drive already mounted
};

// Attribute bits of a find record.
constexpr uint8_t kFsAttrDir = 0x10;
constexpr uint8_t kFsAttrArchive = 0x20;

constexpr int kFsMaxPath = 256; // full paths stay below this many characters
constexpr int kFsMaxName = 255;
constexpr int kFsDriveCount = 26;

// Free-space record of a drive, in bytes.
struct FsSpace {
    int32_t total;
    int32_t free;
    int32_t used;
    int32_t bad;
};

} // namespace flashfs
