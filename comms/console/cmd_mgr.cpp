#include "comms/console/cmd_mgr.h"

#include "comms/console/command.h"
#include "comms/console/file_commands.h"
#include "foundation/flash/flash_store.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/port/port_api.h"
#include "foundation/users/access_list.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

class CCmdMgr {
public:
    explicit CCmdMgr(CCmdFactory* factory) : m_factory(factory) { m_factory->CreateCommands(); }
    ~CCmdMgr() { m_factory->DeleteCommands(); }

    int ExecuteLine(CConsoleContext& ctx, char* line) {
        CCommandFsGroup* first = m_factory->FirstCommand();
        if (!first)
            return 1;
        return first->ExecuteLine(ctx, line);
    }
    CCommandFsGroup* First() { return m_factory->FirstCommand(); }

private:
    CCmdFactory* m_factory;
};

// Never destroyed: sessions still ending while the program exits close their files through it.
CCmdMgr& Manager() {
    static CFileSysCmdFactory& factory = *new CFileSysCmdFactory;
    static CCmdMgr& manager = *new CCmdMgr(&factory);
    return manager;
}

void WriteHelpList(CConsoleContext& ctx, CCommandFsGroup* first) {
    ctx.Write("\r\nCommands supported:\r\n");
    const char* pending = nullptr;
    for (CCommandFsGroup* c = first; c; c = c->m_next) {
        const char* name = c->Name();
        if (!name)
            continue;
        if (!pending) {
            pending = name;
            continue;
        }
        ctx.Printf("    %-30s%s\r\n", pending, name);
        pending = nullptr;
    }
    if (pending)
        ctx.Printf("    %s\r\n", pending);
    ctx.Write("\r\n");
}

// Where a console stands: the current drive and each drive's current directory. The file system
// has one of each for the whole program; a console's belong to its session.
struct ConsolePlace {
    static constexpr int kDrives = 26;
    int drive = -1;
    std::string cwd[kDrives];
    bool known[kDrives] = {};

    // The file system's place now; the flash lock is held.
    static ConsolePlace Current() {
        ConsolePlace p;
        p.drive = FsGetDrive();
        for (int d = 0; d < kDrives; ++d) {
            char buffer[260];
            if (FsGetDriveCwd(d, buffer, sizeof buffer) == 0) {
                p.cwd[d] = buffer;
                p.known[d] = true;
            }
        }
        return p;
    }
    // Makes it the file system's place; the flash lock is held.
    void Apply() const {
        for (int d = 0; d < kDrives; ++d) {
            if (known[d]) {
                const std::string path = std::string(1, static_cast<char>('A' + d)) + ":/" + cwd[d];
                FsChangeDir(path.c_str());
            }
        }
        if (drive >= 0)
            FsChangeDrive(drive);
    }
};

struct ConsoleSession {
    int32_t sessionNumber = 0;
    ConsolePlace place;
};

// A leaf lock; nothing is called while it is held. Both never destroyed, like the manager.
std::mutex& g_sessionsLock = *new std::mutex;
std::map<const TMState*, ConsoleSession>& g_sessions = *new std::map<const TMState*, ConsoleSession>;

bool SessionPlace(const TMState* state, ConsolePlace& out) {
    std::lock_guard<std::mutex> hold(g_sessionsLock);
    auto it = g_sessions.find(state);
    if (it == g_sessions.end() || it->second.sessionNumber != state->sessionNumber)
        return false;
    out = it->second.place;
    return true;
}

void StoreSessionPlace(const TMState* state, const ConsolePlace& place) {
    std::lock_guard<std::mutex> hold(g_sessionsLock);
    g_sessions[state] = ConsoleSession{state->sessionNumber, place};
}

} // namespace

void CConsoleContext::Write(const char* text) {
    PortWriteString(channel, text);
}

void CConsoleContext::Printf(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0)
        PortWrite(channel, buffer,
                  n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1);
}

char* CConsoleContext::NextToken(char* text, const char* delimiters) {
    if (text)
        tokenPosition = text;
    if (!tokenPosition)
        return nullptr;
    char* p = tokenPosition + std::strspn(tokenPosition, delimiters);
    if (!*p) {
        tokenPosition = nullptr;
        return nullptr;
    }
    char* end = p + std::strcspn(p, delimiters);
    if (*end) {
        *end = '\0';
        tokenPosition = end + 1;
    } else {
        tokenPosition = nullptr;
    }
    return p;
}

char* CConsoleContext::NextArgument() {
    if (!tokenPosition)
        return nullptr;
    char* p = tokenPosition + std::strspn(tokenPosition, " ");
    char* quote = std::strchr(p, '"');
    if (quote) {
        char* blank = std::strchr(quote, ' ');
        if (!blank)
            return nullptr;
        char* closing = *p == '"' ? std::strchr(p + 1, '"') : nullptr;
        if (closing) {
            *closing = '\0';
            tokenPosition = closing + 1;
            return p + 1;
        }
    }
    return NextToken(nullptr, " ");
}

int CCommandFsGroup::ExecuteLine(CConsoleContext& ctx, char* line) {
    ctx.currentText = line;
    ctx.Write("\r\n");
    if (char* cr = std::strchr(line, '\r'))
        *cr = '\0';
    bool help = false;
    if (std::strncmp(line, "help", 4) == 0) {
        // The word after "help" is looked up on a copy so that the line stays whole.
        std::snprintf(ctx.helpWord, sizeof ctx.helpWord, "%s", line + 4);
        char* word = ctx.NextToken(ctx.helpWord, " ");
        if (!word) {
            WriteHelpList(ctx, this);
            return 0;
        }
        ctx.currentText = word;
        help = true;
    }
    if (std::strstr(ctx.currentText, "/?"))
        help = true;
    CCommandFsGroup* command = Match(ctx.currentText);
    if (!command)
        return 1;
    if (help) {
        command->Help(ctx);
        return 0;
    }
    ctx.NextToken(line, " ");
    return command->Execute(ctx) ? 1 : 0;
}

void CCommandFsGroup::EnterCommandMode(CConsoleContext& ctx) {
    if (ctx.state)
        ctx.state->consoleMode = 1;
}

bool CCommandFsGroup::IsCommandMode(CConsoleContext& ctx) {
    return ctx.state && ctx.state->consoleMode;
}

void CCommandFsGroup::Help(CConsoleContext& ctx) {
    ctx.Write("No help available\r\n");
}

CCommandFsGroup* CCommandFsGroup::Match(const char* text) {
    if (m_name && std::strncmp(text, m_name, std::strlen(m_name)) == 0)
        return this;
    return m_next ? m_next->Match(text) : nullptr;
}

void EnterConsoleMode(TMState* state) {
    if (CCommandFsGroup* first = Manager().First()) {
        CConsoleContext ctx;
        ctx.state = state;
        ctx.channel = state ? state->port : nullptr;
        first->EnterCommandMode(ctx);
    }
}

bool IsConsoleMode(const TMState* state) {
    return state && state->consoleMode;
}

static_assert(kConsoleRight == RIGHT_SETTINGS);

int RunConsoleLine(TMState* state) {
    if (!state || !state->request)
        return 1;
    // Rights may have changed since the console was entered (a logout, a new user list).
    RefreshSessionRights(state);
    if (!HasAccessRights(state, kConsoleRight)) {
        state->consoleMode = 0;
        return 1;
    }
    CConsoleContext ctx;
    ctx.state = state;
    ctx.channel = state->port;
    int n = 0;
    bool ended = false;
    while (n < CONSOLE_LINE_LENGTH && MsgStreamAvailable(state->request) > 0) {
        uint8_t b = static_cast<uint8_t>(StreamReadByte(state->request));
        if (b == '\n' || b == '\r' || b == 0xFB) {
            ended = true;
            break;
        }
        ctx.line[n++] = static_cast<char>(b);
    }
    if (!ended)
        return 1;
    if (n == 0)
        return 0;
    ctx.line[n] = '\0';
    // The line runs with the session's drive and directory put in place and the program's put back
    // afterwards, all under the flash lock that every file operation takes: no other thread ever
    // sees a console's directory, so settings files always land where they belong.
    if (FsLock() != 0) {
        ctx.Write("\r\nThe flash file system is busy\r\n");
        return 1;
    }
    const ConsolePlace program = ConsolePlace::Current();
    ConsolePlace mine;
    if (SessionPlace(state, mine))
        mine.Apply();
    const int result = Manager().ExecuteLine(ctx, ctx.line);
    StoreSessionPlace(state, ConsolePlace::Current());
    program.Apply();
    FsUnlock();
    return result;
}

void EndConsoleSession(TMState* state) {
    if (!state)
        return;
    state->consoleMode = 0;
    CloseConsoleFiles(state);
    std::lock_guard<std::mutex> hold(g_sessionsLock);
    g_sessions.erase(state);
}
