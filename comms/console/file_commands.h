// The console's commands: a small DOS-like shell over the flash file system.
#pragma once

#include "comms/console/command.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace flashfs {
struct File;
}
using FsFile = flashfs::File;

struct TMState;

// Files opened through the console: at most 8 handles, each belonging to the session that opened
// it. Only that session may use or close it, and its files are closed when it ends.
class CFileListMgmt {
public:
    static constexpr int MAX_FILES = 8;
    // 0 stored, 1 full, 2 already listed, 4 null handle.
    int Add(FsFile* file, const TMState* owner);
    // 0 removed, 4 not listed for this session.
    int Remove(FsFile* file, const TMState* owner);
    bool Contains(FsFile* file, const TMState* owner);
    // Takes the owner's files off the list and returns them.
    std::vector<FsFile*> TakeAll(const TMState* owner);

private:
    struct Entry {
        FsFile* file = nullptr;
        const TMState* owner = nullptr;
        int32_t sessionNumber = 0;
    };
    static bool Owns(const Entry& e, const TMState* owner);
    std::mutex m_lock;
    Entry m_files[MAX_FILES];
};

// Closes the files the session opened through the console (the session is ending).
void CloseConsoleFiles(const TMState* owner);

class CFileSysCmdFactory : public CCmdFactory {
public:
    ~CFileSysCmdFactory() override { DeleteCommands(); }
    void CreateCommands() override;
    void DeleteCommands() override;
    CCommandFsGroup* FirstCommand() override { return m_commands.empty() ? nullptr : m_commands.front(); }
    CFileListMgmt& Files() { return m_files; }

private:
    void Add(CCommandFsGroup* command);

    std::vector<CCommandFsGroup*> m_commands;
    CFileListMgmt m_files;
};
