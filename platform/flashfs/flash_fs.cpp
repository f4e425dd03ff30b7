/*
 * Offers a stdio-like file interface over up to kFsDriveCount drives, each backed by a Volume on a
 * flash device. Calls that take a path normalise it against the drive's current directory, walk
 * the volume to an entry id and pass that id on to the Volume. Calls that take a File check the
 * handle against the open ones first. One static Kit holds the drives, the current drive and a
 * mount epoch. A drive must be mounted, or attached and then formatted, before paths on it
 * resolve.
 */
#include "platform/flashfs/flash_fs.h"

#include "platform/flashfs/flash_volume.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace flashfs {
namespace {

// A volume can be present while state holds a mount error; such a drive is attached but not
// mounted, and Format can still bring it into use. The device is a plain pointer and is not
// deleted here.
struct Drive {
    FlashDevice* device = nullptr;
    std::unique_ptr<Volume> volume;
    int state = kFsErrDrive;
    std::vector<std::string> cwd;
};

struct Kit {
    Drive drives[kFsDriveCount];
    int current = 0;
    int lastOpenError = 0;
    uint64_t epoch = 1; // changes with every mount, so stale searches end
    void (*progress)(uint32_t, uint32_t) = nullptr;
};

Kit& TheKit() {
    static Kit kit;
    return kit;
}

// A path split into its drive and normalised components.
struct Path {
    int drive = 0;
    std::vector<std::string> parts;
};

// Splits at either slash and applies "." and ".." as it goes; ".." at the root is dropped. With
// current directory a/b, "../c" becomes a, c, and "C:\x\.\y" becomes drive 2 with x, y. A path
// without a leading slash starts from its own drive's current directory.
int ParsePath(const char* text, Path* out, bool pattern = false) {
    Kit& k = TheKit();
    if (!text)
        return kFsErrInvalidName;
    size_t len = std::strlen(text);
    if (len >= size_t(kFsMaxPath))
        return kFsErrInvalidName;
    out->drive = k.current;
    const char* p = text;
    if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
        out->drive = (p[0] | 0x20) - 'a';
        p += 2;
    }
    Drive& d = k.drives[out->drive];
    if (*p == '/' || *p == '\\')
        out->parts.clear();
    else
        out->parts = d.cwd;
    std::string part;
    auto take = [&]() {
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!out->parts.empty())
                out->parts.pop_back();
        } else {
            out->parts.push_back(part);
        }
        part.clear();
    };
    for (; *p; ++p) {
        if (*p == '/' || *p == '\\')
            take();
        else
            part.push_back(*p);
    }
    // The last component has no separator after it, so it is still waiting in part.
    take();
    // Names are checked after normalising, so a component that ".." removed is not examined.
    // Wildcards pass in the last component alone, and just when the caller asked for a pattern.
    for (size_t i = 0; i < out->parts.size(); ++i) {
        const std::string& s = out->parts[i];
        bool last = i + 1 == out->parts.size();
        for (unsigned char c : s)
            if (c < 0x20 || c == 0x7F || c == ':' || c == '"' || c == '<' || c == '>' || c == '|' ||
                (!(pattern && last) && (c == '*' || c == '?')))
                return kFsErrInvalidName;
        if (s.size() > size_t(kFsMaxName))
            return kFsErrInvalidName;
    }
    return kFsOk;
}

// The drive of a number when a volume is attached to it (mounted or not), else null.
Drive* AttachedDrive(int drive) {
    if (drive < 0 || drive >= kFsDriveCount || !TheKit().drives[drive].volume)
        return nullptr;
    return &TheKit().drives[drive];
}

// Sets *rc on each path. A drive with no volume gives kFsErrDrive, a failed mount gives the
// mount's own code, and a device that failed after mounting gives kFsErrDriveError.
Volume* MountedVolume(int drive, int* rc) {
    if (drive < 0 || drive >= kFsDriveCount) {
        *rc = kFsErrDrive;
        return nullptr;
    }
    Drive& d = TheKit().drives[drive];
    if (!d.volume || d.state != kFsOk) {
        *rc = d.volume ? d.state : kFsErrDrive;
        return nullptr;
    }
    if (d.volume->Failed()) {
        *rc = kFsErrDriveError;
        return nullptr;
    }
    *rc = kFsOk;
    return d.volume.get();
}

// Resolves the parent directory of a path; `name` is its last component
// (empty for the root itself).
int ResolveParent(const char* text, Volume** vol, uint32_t* dir, std::string* name, Path* path = nullptr,
                  bool pattern = false) {
    Path local;
    Path& p = path ? *path : local;
    int rc = ParsePath(text, &p, pattern);
    if (rc != kFsOk)
        return rc;
    *vol = MountedVolume(p.drive, &rc);
    if (!*vol)
        return rc;
    *dir = Volume::kRoot;
    // Stops before the last component. Writing the test as i + 1 < size keeps it right for the
    // root, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < p.parts.size(); ++i) {
        uint32_t next = (*vol)->Lookup(*dir, p.parts[i]);
        if (next == Volume::kNone || !(*vol)->Get(next)->isDir)
            return kFsErrNotFound;
        *dir = next;
    }
    *name = p.parts.empty() ? std::string() : p.parts.back();
    return kFsOk;
}

int ResolveEntry(const char* text, Volume** vol, uint32_t* id, Path* path = nullptr) {
    uint32_t dir;
    std::string name;
    int rc = ResolveParent(text, vol, &dir, &name, path);
    if (rc != kFsOk)
        return rc;
    if (name.empty()) {
        *id = Volume::kRoot;
        return kFsOk;
    }
    *id = (*vol)->Lookup(dir, name);
    return *id == Volume::kNone ? kFsErrNotFound : kFsOk;
}

// On a mismatch it returns to the latest '*' and lets it swallow one more character. For "*.txt"
// and "a.b.txt" the first dot matches, 't' fails against 'b', and the search resumes until the
// second dot fits.
bool Match(const char* pat, const char* s) {
    // '*' any run, '?' one character; letters compare without case.
    const char *star = nullptr, *resume = nullptr;
    while (*s) {
        char a = *pat, b = *s;
        if (a >= 'A' && a <= 'Z')
            a |= 0x20;
        if (b >= 'A' && b <= 'Z')
            b |= 0x20;
        if (*pat == '*') {
            star = pat++;
            resume = s;
        } else if (*pat && (*pat == '?' || a == b)) {
            ++pat;
            ++s;
        } else if (star) {
            pat = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*')
        ++pat;
    return !*pat;
}

// The search state lives in the caller's FsFind, so there is nothing to close. next moves on
// before an entry is tested, so each call continues behind the previous hit.
bool FindFrom(FsFind* f) {
    int rc;
    Volume* vol = MountedVolume(f->drive, &rc);
    if (!vol || f->epoch != TheKit().epoch)
        return false;
    const Volume::Entry* dir = vol->Get(f->dir);
    if (!dir || !dir->isDir)
        return false;
    // "*.*" has to be a special case, because Match would demand a dot and miss a name such as
    // README.
    bool all = std::strcmp(f->pattern, "*.*") == 0 || std::strcmp(f->pattern, "*") == 0;
    while (f->next < dir->children.size()) {
        const Volume::Entry* e = vol->Get(dir->children[f->next++]);
        if (!e || !(all || Match(f->pattern, e->name.c_str())))
            continue;
        std::memcpy(f->filename, e->name.c_str(), e->name.size() + 1);
        f->attr = e->isDir ? kFsAttrDir : kFsAttrArchive;
        f->filesize = e->size;
        f->ctime = e->time;
        f->cdate = e->date;
        return true;
    }
    return false;
}

// Compares pointers without reading through f, so a handle already closed, or gone with its
// volume, is refused instead of being dereferenced.
bool ValidHandle(File* f) {
    if (!f)
        return false;
    for (Drive& d : TheKit().drives)
        if (d.volume)
            for (File* h : d.volume->Handles())
                if (h == f)
                    return true;
    return false;
}

} // namespace

const char* Version() {
    return "MORVANTIS_FLASHFS ver:1.0";
}

// Replacing each Drive destroys its volume along with the open handles. The epoch is raised rather
// than reset, so a search begun earlier cannot match again.
int Init() {
    Kit& k = TheKit();
    for (Drive& d : k.drives)
        d = Drive{};
    k.current = 0;
    ++k.epoch;
    return kFsOk;
}

// A volume that failed to mount stays attached, so that Format can work on it, and a later Mount
// may replace it. A mounted volume whose device failed still counts as mounted and needs Unmount
// first.
int Mount(int drive, FlashDevice* device) {
    if (drive < 0 || drive >= kFsDriveCount || !device)
        return kFsErrDrive;
    Drive& d = TheKit().drives[drive];
    if (d.volume && d.state == kFsOk)
        return kFsErrMounted;
    d.device = device;
    d.volume = std::make_unique<Volume>(device);
    d.state = d.volume->Mount();
    d.cwd.clear();
    ++TheKit().epoch;
    return d.state;
}

int Unmount(int drive) {
    Drive* d = AttachedDrive(drive);
    if (!d)
        return kFsErrDrive;
    *d = Drive{}; // open handles go with the volume
    ++TheKit().epoch;
    return kFsOk;
}

int DriveState(int drive) {
    const Drive* d = AttachedDrive(drive);
    if (!d)
        return kFsErrDrive;
    return d->state == kFsOk && d->volume->Failed() ? kFsErrDriveError : d->state;
}

void SetFormatProgress(void (*progress)(uint32_t, uint32_t)) {
    TheKit().progress = progress;
}

// Needs an attached drive rather than a mounted one, since an unformatted device cannot mount. If
// formatting fails, state, current directory and epoch stay as they were.
int Format(int drive) {
    Drive* d = AttachedDrive(drive);
    if (!d)
        return kFsErrDrive;
    if (d->volume->HasOpenFiles())
        return kFsErrBusy;
    int rc = d->volume->Format(TheKit().progress);
    if (rc == kFsOk) {
        d->state = kFsOk;
        d->cwd.clear();
        ++TheKit().epoch;
    }
    return rc;
}

int GetSpace(int drive, FsSpace* space) {
    int rc;
    Volume* vol = MountedVolume(drive, &rc);
    if (!vol)
        return rc;
    if (!space)
        return kFsErrInvalidArg;
    vol->Space(space);
    return kFsOk;
}

int GetDrive() {
    return TheKit().current;
}

int ChangeDrive(int drive) {
    if (!AttachedDrive(drive))
        return kFsErrDrive;
    TheKit().current = drive;
    return kFsOk;
}

// The result has no leading slash and is empty at the root. Directories a and b give "a/b", which
// needs a length of at least 4 for the terminator.
int GetDriveCwd(int drive, char* buffer, int length) {
    int rc;
    if (!MountedVolume(drive, &rc))
        return rc;
    std::string s;
    for (const std::string& p : TheKit().drives[drive].cwd)
        s += (s.empty() ? "" : "/") + p;
    if (!buffer || length <= 0 || s.size() >= size_t(length))
        return kFsErrInvalidArg;
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return kFsOk;
}

int GetCwd(char* buffer, int length) {
    return GetDriveCwd(TheKit().current, buffer, length);
}

int MakeDir(const char* path) {
    Volume* vol;
    uint32_t dir;
    std::string name;
    int rc = ResolveParent(path, &vol, &dir, &name);
    if (rc != kFsOk)
        return rc;
    if (name.empty())
        return kFsErrExists;
    return vol->MakeDir(dir, name);
}

// Changes the directory of the drive named in the path; the current drive stays the same.
int ChangeDir(const char* path) {
    Volume* vol;
    uint32_t id;
    Path p;
    int rc = ResolveEntry(path, &vol, &id, &p);
    if (rc != kFsOk)
        return rc;
    if (!vol->Get(id)->isDir)
        return kFsErrNotFound;
    TheKit().drives[p.drive].cwd = p.parts;
    return kFsOk;
}

int RemoveDir(const char* path) {
    Volume* vol;
    uint32_t id;
    Path p;
    int rc = ResolveEntry(path, &vol, &id, &p);
    if (rc != kFsOk)
        return rc;
    if (id == Volume::kRoot)
        return kFsErrBusy;
    const auto& cwd = TheKit().drives[p.drive].cwd;
    // Refuses a directory that is the current one or a parent of it: with a/b current, removing a
    // is busy, while a/b/c goes on to Remove. The size test also keeps std::equal from reading
    // past cwd.
    if (cwd.size() >= p.parts.size() && std::equal(p.parts.begin(), p.parts.end(), cwd.begin()))
        return kFsErrBusy; // a current directory stays
    return vol->Remove(id, true);
}

int FindFirst(const char* pattern, FsFind* find) {
    if (!find)
        return kFsErrInvalidArg;
    std::memset(find, 0, sizeof(*find));
    Volume* vol;
    uint32_t dir;
    std::string name;
    Path p;
    int rc = ResolveParent(pattern, &vol, &dir, &name, &p, true);
    if (rc != kFsOk)
        return rc;
    if (name.empty())
        name = "*.*";
    find->drive = p.drive;
    find->dir = dir;
    find->epoch = TheKit().epoch;
    std::memcpy(find->pattern, name.c_str(), name.size() + 1);
    return FindFrom(find) ? kFsOk : kFsErrNotFound;
}

int FindNext(FsFind* find) {
    if (!find)
        return kFsErrInvalidArg;
    return FindFrom(find) ? kFsOk : kFsErrNotFound;
}

int Rename(const char* path, const char* newName) {
    Volume* vol;
    uint32_t id;
    int rc = ResolveEntry(path, &vol, &id);
    if (rc != kFsOk)
        return rc;
    if (!newName)
        return kFsErrInvalidName;
    return vol->Rename(id, newName);
}

int Delete(const char* path) {
    Volume* vol;
    uint32_t id;
    int rc = ResolveEntry(path, &vol, &id);
    if (rc != kFsOk)
        return rc;
    if (id == Volume::kRoot)
        return kFsErrIsDir;
    return vol->Remove(id, false);
}

int Stat(const char* path, FsStat* st) {
    Volume* vol;
    uint32_t id;
    int rc = ResolveEntry(path, &vol, &id);
    if (rc != kFsOk)
        return rc;
    const Volume::Entry* e = vol->Get(id);
    if (st)
        *st = FsStat{e->size, e->isDir, e->time, e->date, e->userWord};
    return kFsOk;
}

// Gives 0 for a missing path or a directory too, so 0 does not prove an empty file.
long FileLength(const char* path) {
    FsStat st{};
    if (Stat(path, &st) != kFsOk || st.isDir)
        return 0;
    return long(st.size);
}

// The entry must exist, and the result carries no drive letter. "b" with a as current directory
// gives "/a/b", needing outSize 5.
int GetFullPath(const char* path, char* out, size_t outSize) {
    Volume* vol;
    uint32_t id;
    Path p;
    int rc = ResolveEntry(path, &vol, &id, &p);
    if (rc != kFsOk)
        return rc;
    std::string s = "/";
    for (size_t i = 0; i < p.parts.size(); ++i)
        s += (i ? "/" : "") + p.parts[i];
    if (s.size() >= size_t(kFsMaxPath) || !out || s.size() >= outSize)
        return kFsErrInvalidName;
    std::memcpy(out, s.c_str(), s.size() + 1);
    return kFsOk;
}

int SetTimeDate(const char* path, uint16_t time, uint16_t date) {
    Volume* vol;
    uint32_t id;
    int rc = ResolveEntry(path, &vol, &id);
    if (rc != kFsOk)
        return rc;
    return id == Volume::kRoot ? kFsErrInvalidName : vol->SetTimeDate(id, time, date);
}

int GetTimeDate(const char* path, uint16_t* time, uint16_t* date) {
    FsStat st{};
    int rc = Stat(path, &st);
    if (rc == kFsOk) {
        if (time)
            *time = st.time;
        if (date)
            *date = st.date;
    }
    return rc;
}

int SetUserWord(const char* path, uint32_t value) {
    Volume* vol;
    uint32_t id;
    int rc = ResolveEntry(path, &vol, &id);
    if (rc != kFsOk)
        return rc;
    return id == Volume::kRoot ? kFsErrInvalidName : vol->SetUserWord(id, value);
}

int GetUserWord(const char* path, uint32_t* value) {
    FsStat st{};
    int rc = Stat(path, &st);
    if (rc == kFsOk && value)
        *value = st.userWord;
    return rc;
}

File* Open(const char* path, const char* mode) {
    Volume* vol;
    uint32_t dir;
    std::string name;
    // A reference, so each exit below leaves its code for LastOpenError, and a successful open
    // overwrites an older error.
    int& err = TheKit().lastOpenError;
    err = ResolveParent(path, &vol, &dir, &name);
    if (err != kFsOk)
        return nullptr;
    if (name.empty()) {
        err = kFsErrIsDir;
        return nullptr;
    }
    File* f = nullptr;
    err = vol->Open(dir, name, mode, &f);
    return f;
}

int LastOpenError() {
    return TheKit().lastOpenError;
}

int Close(File* file) {
    if (!ValidHandle(file))
        return kFsErrNotOpen;
    return file->vol->Close(file);
}

int Discard(File* file) {
    if (!ValidHandle(file))
        return kFsErrNotOpen;
    file->vol->Discard(file);
    return kFsOk;
}

// The division guards size * count against overflow. The volume receives one byte total, and its
// result is returned without being divided back into items, unlike fread.
size_t Read(void* buffer, size_t size, size_t count, File* file) {
    if (!ValidHandle(file) || !buffer || size == 0 || count > SIZE_MAX / size)
        return 0;
    return file->vol->Read(file, buffer, size * count);
}

size_t Write(const void* buffer, size_t size, size_t count, File* file) {
    if (!ValidHandle(file) || !buffer || size == 0 || count > SIZE_MAX / size)
        return 0;
    int err;
    return file->vol->Write(file, buffer, size * count, &err);
}

// Bytes come back as 0 to 255, so a stored 0xFF reads as 255 and stays distinct from -1.
int GetChar(File* file) {
    uint8_t c;
    return Read(&c, 1, 1, file) == 1 ? c : -1;
}

int PutChar(int c, File* file) {
    uint8_t b = uint8_t(c);
    return Write(&b, 1, 1, file) == 1 ? b : -1;
}

int Seek(File* file, long offset, int origin) {
    if (!ValidHandle(file))
        return kFsErrNotOpen;
    return file->vol->Seek(file, offset, origin);
}

long Tell(File* file) {
    return ValidHandle(file) ? long(file->pos) : 0;
}

// True as soon as the position reaches the size, without a failed read first, unlike feof. An
// invalid handle also gives 1, which ends a read loop.
int Eof(File* file) {
    return !ValidHandle(file) || file->pos >= file->size ? 1 : 0;
}

int Rewind(File* file) {
    return Seek(file, 0, 0);
}

bool IsOpen(File* file) {
    return ValidHandle(file);
}

// Compares entry ids, so another spelling of the same path finds the file. With several handles on
// it, the first is returned.
File* FindOpenFile(const char* path) {
    Volume* vol;
    uint32_t id;
    if (ResolveEntry(path, &vol, &id) != kFsOk)
        return nullptr;
    for (File* f : vol->Handles())
        if (f->id == id)
            return f;
    return nullptr;
}

int EraseCounts(int drive, uint32_t* counts, int max) {
    int rc;
    Volume* vol = MountedVolume(drive, &rc);
    if (!vol)
        return 0;
    std::vector<uint32_t> c = vol->EraseCounts();
    int n = 0;
    for (; n < max && n < int(c.size()); ++n)
        counts[n] = c[n];
    return n;
}

} // namespace flashfs
