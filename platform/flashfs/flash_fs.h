// The flash file system's interface: drives 'A'..'Z', each mounted on a flash
// device, with C-like directory and file calls. Paths take '/' or '\', an
// optional drive letter ("A:/webs/index.htm") and stay below 256 characters.
// Not safe for concurrent use: callers serialise every call (the flash lock).
#pragma once

#include "platform/flashfs/flash_device.h"
#include "platform/flashfs/flash_fs_codes.h"

#include <cstddef>
#include <cstdint>

namespace flashfs {

struct File;

// A directory search. The first five fields describe the entry found.
struct FsFind {
    char filename[kFsMaxName + 1];
    uint8_t attr;
    uint32_t filesize;
    uint16_t ctime;
    uint16_t cdate;
    // search state
    int drive;
    uint32_t dir;
    uint32_t next;
    uint64_t epoch;
    char pattern[kFsMaxName + 1];
};

struct FsStat {
    uint32_t size;
    bool isDir;
    uint16_t time;
    uint16_t date;
    uint32_t userWord;
};

const char* Version();

int Init(); // forgets every drive (open files included) and makes drive 0 current
int Mount(int drive, FlashDevice* device); // 0; 13 needs format; 15 already mounted; 5 unreadable
int Unmount(int drive);
int DriveState(int drive); // 0 mounted, 1 no drive, 13 needs format, 5 failed
int Format(int drive);
void SetFormatProgress(void (*progress)(uint32_t done, uint32_t total));
int GetSpace(int drive, FsSpace* space);

int GetDrive();
int ChangeDrive(int drive);
int GetDriveCwd(int drive, char* buffer, int length); // "" at the root, else "webs/secure"
int GetCwd(char* buffer, int length);
int MakeDir(const char* path);
int ChangeDir(const char* path);
int RemoveDir(const char* path);
int FindFirst(const char* pattern, FsFind* find); // 0 found, 7 nothing matches
int FindNext(FsFind* find);
int Rename(const char* path, const char* newName); // a new name in the same directory
int Delete(const char* path);
long FileLength(const char* path); // 0 for a directory or a missing file
int Stat(const char* path, FsStat* st);
int GetFullPath(const char* path, char* out, size_t outSize); // "/dir/name"
int SetTimeDate(const char* path, uint16_t time, uint16_t date);
int GetTimeDate(const char* path, uint16_t* time, uint16_t* date);
int SetUserWord(const char* path, uint32_t value);
int GetUserWord(const char* path, uint32_t* value);

File* Open(const char* path, const char* mode); // "r", "w", "a", with '+' and 'b'; null on failure
int LastOpenError();                            // why the last Open gave null
int Close(File* file);
// Closes a file without storing what was written through the handle: the file stays as it was
// last closed, a new file vanishes. 0, or 11 for a handle that is not open.
int Discard(File* file);
size_t Read(void* buffer, size_t size, size_t count, File* file);        // bytes read
size_t Write(const void* buffer, size_t size, size_t count, File* file); // bytes written
int GetChar(File* file);                                                 // the byte, or -1
int PutChar(int c, File* file);                                          // c, or -1
int Seek(File* file, long offset, int origin);
long Tell(File* file);
int Eof(File* file); // 1 at the end or for a bad handle
int Rewind(File* file);
bool IsOpen(File* file);
File* FindOpenFile(const char* path);

// The volume's per-unit erase counts (wear figures); empty without a mounted drive.
int EraseCounts(int drive, uint32_t* counts, int max);

} // namespace flashfs
