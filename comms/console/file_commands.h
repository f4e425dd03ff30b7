// The console's commands: a small DOS-like shell over the flash file system.
#pragma once

#include "comms/console/command.h"

#include <mutex>
#include <vector>

namespace flashfs {
struct File;
}
using FsFile = flashfs::File;

// Files opened through the console: at most 8 handles.
class CFileListMgmt {
public:
    static constexpr int MAX_FILES = 8;
    // 0 stored, 1 full, 2 already listed, 4 null handle.
    int Add(FsFile* file);
    // 0 removed, 4 not listed.
    int Remove(FsFile* file);
    bool Contains(FsFile* file);
    bool Full();

private:
    std::mutex m_lock;
    FsFile* m_files[MAX_FILES] = {};
};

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
