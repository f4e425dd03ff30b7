#include "comms/console/file_commands.h"

#include "foundation/msg/tm_state.h"

namespace {

class CCmdExitTest : public CCommandFsGroup {
public:
    CCmdExitTest() : CCommandFsGroup("exit") {}
    bool Execute(CConsoleContext& ctx) override {
        if (ctx.state)
            ctx.state->consoleMode = 0;
        ctx.Write("\r\nExiting Command Mode...\r\n");
        return false;
    }
    const char* Name() override { return nullptr; }
};

} // namespace

int CFileListMgmt::Add(FsFile* file) {
    if (!file)
        return 4;
    std::lock_guard<std::mutex> hold(m_lock);
    for (FsFile* f : m_files)
        if (f == file)
            return 2;
    for (FsFile*& f : m_files)
        if (!f) {
            f = file;
            return 0;
        }
    return 1;
}

int CFileListMgmt::Remove(FsFile* file) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (FsFile*& f : m_files)
        if (file && f == file) {
            f = nullptr;
            return 0;
        }
    return 4;
}

bool CFileListMgmt::Contains(FsFile* file) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (FsFile* f : m_files)
        if (file && f == file)
            return true;
    return false;
}

bool CFileListMgmt::Full() {
    std::lock_guard<std::mutex> hold(m_lock);
    for (FsFile* f : m_files)
        if (!f)
            return false;
    return true;
}

void CFileSysCmdFactory::Add(CCommandFsGroup* command) {
    if (!m_commands.empty())
        m_commands.back()->m_next = command;
    m_commands.push_back(command);
}

void CFileSysCmdFactory::CreateCommands() {
    if (!m_commands.empty())
        return;
    Add(new CCmdExitTest());
}

void CFileSysCmdFactory::DeleteCommands() {
    for (CCommandFsGroup* c : m_commands)
        delete c;
    m_commands.clear();
}
