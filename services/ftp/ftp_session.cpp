/*
 * Serves one FTP control connection: it reads command lines, logs the user in and carries out file
 * commands on the flash. Run loops over FtpReadCommand, which turns a line into a code and an
 * argument, and m_loginState decides whether HandleLogin, HandleCommand or HandleRename gets them.
 * Login sets the write and protected-page flags that later commands consult. Paths a client names
 * go through Resolve, which confines them to FTP_ROOT. A transfer needs an earlier PORT, whose
 * address and port RETR, STOR and the listings use to open the data connection.
 */
#include "services/ftp/ftp_session.h"

#include "foundation/flash/flash_store.h"
#include "foundation/users/access_list.h"
#include "foundation/users/login_guard.h"
#include "web/auth/web_auth.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Two words may share one code, as MKD and XMKD do, so the X forms need no case of their own in
// the handlers.
struct CommandEntry {
    const char* word;
    int code;
};

// Sorted by bytes for the binary search.
constexpr CommandEntry kCommands[] = {
    {"ABOR", FTP_ABOR}, {"ACCT", FTP_ACCT}, {"ALLO", FTP_ALLO}, {"APPE", FTP_APPE}, {"CDUP", FTP_CDUP},
    {"CWD", FTP_CWD},   {"DELE", FTP_DELE}, {"EOFC", FTP_EOFC}, {"HELP", FTP_HELP}, {"LIST", FTP_LIST},
    {"MKD", FTP_MKD},   {"MODE", FTP_MODE}, {"NLST", FTP_NLST}, {"NOOP", FTP_NOOP}, {"PASS", FTP_PASS},
    {"PASV", FTP_PASV}, {"PORT", FTP_PORT}, {"PWD", FTP_PWD},   {"QUIT", FTP_QUIT}, {"REIN", FTP_REIN},
    {"REST", FTP_REST}, {"RETR", FTP_RETR}, {"RMD", FTP_RMD},   {"RNFR", FTP_RNFR}, {"RNTO", FTP_RNTO},
    {"SITE", FTP_SITE}, {"SMNT", FTP_SMNT}, {"STAT", FTP_STAT}, {"STOR", FTP_STOR}, {"STOU", FTP_STOU},
    {"STRU", FTP_STRU}, {"SYST", FTP_SYST}, {"TYPE", FTP_TYPE}, {"USER", FTP_USER}, {"XMKD", FTP_MKD},
    {"XPWD", FTP_PWD},  {"XRMD", FTP_RMD},
};

// Each flash read or write and each socket send or receive moves up to this much: per-call costs
// (the flash lock, a system call) would otherwise bound the rate far below what the socket and
// the flash can carry.
constexpr int kTransferBlock = 256 * 1024;
// Every long listing line carries this fixed text instead of a file time. It has a space at both
// ends because it is joined directly between the size and the name.
constexpr const char* kListDate = " Jan 01 12:00 ";

// The match is exact: "Anonymous" with a capital is an ordinary user name and goes through the
// password check.
bool IsAnonymousName(const std::string& name) {
    return name == "anonymous" || name == "ftp";
}

// The text of an errno value for the open failure's reply.
int OpenFailureErrno(const std::string& path, bool resolved) {
    // An unresolved path may still be empty, so nothing below may take it apart.
    if (!resolved)
        return ENOENT;
    // The failed open gave only a null pointer, so the reason is worked out afterwards from what
    // the flash holds at that path.
    FsFileInfo info{};
    if (FsGetFileInfo(path.c_str(), &info) == 0 && info.isDirectory)
        return EISDIR;
    // The parent of "/a/b.htm" is "/a". For "/b.htm" the slash is at 0 and the cut would leave an
    // empty string, hence the special case "/".
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (FsGetFileInfo(parent.c_str(), &info) != 0 || !info.isDirectory)
        return ENOENT;
    // The parent exists and the target is no directory, so the cause cannot be told more closely.
    return EIO;
}

} // namespace

// Binary search over the half-open range from low to high. With 37 entries USER is found on the
// third probe: index 18 (QUIT), 28 (STOR), 33 (USER). The comparison is exact, so the word must
// already be in upper case, as FtpReadCommand makes it; a new entry put out of byte order could be
// missed.
int FtpLookupCommand(const std::string& word) {
    size_t low = 0, high = sizeof kCommands / sizeof kCommands[0];
    while (low < high) {
        const size_t mid = (low + high) / 2;
        const int order = std::strcmp(word.c_str(), kCommands[mid].word);
        if (order == 0)
            return kCommands[mid].code;
        if (order < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return FTP_UNKNOWN;
}

// Reads one command byte by byte and leaves its argument in *argument, which is empty when there
// is none. FTP_EOFC means the connection gave no more bytes, while FTP_UNKNOWN means the input was
// malformed and the session goes on.
int FtpReadCommand(CFtpConnection& connection, std::string* argument) {
    argument->clear();
    std::string word;
    uint8_t byte = 0;
    for (;;) {
        if (connection.ReadByte(&byte) != 1)
            return FTP_EOFC;
        if (byte == ' ' || byte == '\r' || byte == '\n')
            break;
        if (word.size() == 4)
            return FTP_UNKNOWN; // the rest of the line is read as the next command
        word.push_back(static_cast<char>(std::toupper(byte)));
    }
    // A word ended by a line feed has no argument; its line is over.
    if (byte != '\n') {
        bool overlong = false;
        // A carriage return right after the word, as in "NOOP\r\n", must be followed by a line
        // feed; there is no argument to collect.
        if (byte == '\r') {
            if (connection.ReadByte(&byte) != 1)
                return FTP_EOFC;
            if (byte != '\n') {
                argument->clear();
                return FTP_UNKNOWN;
            }
        } else {
            // The argument runs to a line feed, alone or after a carriage return, and keeps its
            // inner spaces, so file names may contain them. A zero byte ends the session as a lost
            // connection does.
            for (;;) {
                if (connection.ReadByte(&byte) != 1 || byte == 0)
                    return FTP_EOFC;
                if (byte == '\n')
                    break;
                if (byte == '\r') {
                    if (connection.ReadByte(&byte) != 1)
                        return FTP_EOFC;
                    if (byte != '\n') {
                        argument->clear();
                        return FTP_UNKNOWN;
                    }
                    break;
                }
                // Bytes past the limit are read and dropped rather than left waiting, so the next
                // command starts at a line start. The overlong command is then refused as a whole,
                // so a cut-off path is never acted on.
                if (argument->size() < kFtpMaxArgument)
                    argument->push_back(static_cast<char>(byte));
                else
                    overlong = true;
            }
        }
        if (overlong) {
            argument->clear();
            return FTP_UNKNOWN;
        }
    }
    return FtpLookupCommand(word);
}

// Builds an absolute path by text alone, without looking at the flash. An empty argument means the
// current directory, a leading slash or backslash starts at FTP_ROOT, and anything else is
// appended to the current directory. With the current directory at "/a" below the root, "../b"
// gives "/b" below the root. On failure *path is left untouched.
bool FtpResolvePath(const std::string& current, const std::string& argument, std::string* path) {
    std::string text;
    if (argument.empty())
        text = current;
    else if (argument[0] == '/' || argument[0] == '\\')
        text = std::string(FTP_ROOT) + argument;
    else
        text = current + "/" + argument;
    std::vector<std::string> steps;
    size_t at = 0;
    // The bound includes text.size(), so a trailing slash yields one last empty step, which is
    // skipped. After the final step at becomes text.size() + 1 and the loop ends.
    while (at <= text.size()) {
        size_t end = text.find_first_of("/\\", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string step = text.substr(at, end - at);
        if (step == "..") {
            // There is nothing left to climb out of, so the path is refused rather than held at
            // the top.
            if (steps.empty())
                return false;
            steps.pop_back();
        } else if (!step.empty() && step != ".") {
            steps.push_back(step);
        }
        at = end + 1;
    }
    // Only the finished path is checked against the root. The comparison takes a single step, so
    // it holds only while FTP_ROOT is a slash and one name.
    if (steps.empty() || "/" + steps[0] != FTP_ROOT)
        return false;
    std::string result;
    for (const std::string& step : steps)
        result += "/" + step;
    // The longest accepted path has kFsMaxPath - 1 characters.
    if (result.size() >= static_cast<size_t>(flashfs::kFsMaxPath))
        return false;
    *path = result;
    return true;
}

bool FtpIsProtectedPath(const std::string& path) {
    // The web server's protected pages; names on the flash compare without case.
    const std::string protectedRoot = std::string(FTP_ROOT) + "/secure";
    // The length test comes first, so a path shorter than the protected root is never compared as
    // a prefix.
    if (path.size() < protectedRoot.size() ||
        strncasecmp(path.c_str(), protectedRoot.c_str(), protectedRoot.size()) != 0)
        return false;
    // The prefix must end at a step boundary: "/secure" and "/SECURE/x.htm" below the root are
    // protected, "/secure2" is not.
    return path.size() == protectedRoot.size() || path[protectedRoot.size()] == '/';
}

// The target of a rename must pass this, so it cannot name another directory.
bool FtpIsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// The port is held in network byte order, the form SetPort stores as well.
CFtpSession::CFtpSession(CFtpConnection& connection) : m_connection(connection) {
    m_dataPort = htons(21);
}

// The session's gate for client paths: callers may use *path only when this returns true.
bool CFtpSession::Resolve(const std::string& argument, std::string* path) const {
    std::string resolved;
    if (!FtpResolvePath(m_currentDirectory, argument, &resolved))
        return false;
    // A wildcard names no directory on the way: only the last step may match several names.
    const size_t last = resolved.rfind('/');
    if (resolved.find_first_of("*?") < last)
        return false;
    // The refusal looks like any other failed path, so CWD answers "No such directory" and does
    // not reveal that the protected pages are there.
    if (!m_maySeeProtected && FtpIsProtectedPath(resolved))
        return false;
    *path = resolved;
    return true;
}

// Sends one reply line. snprintf returns the length the full text would have had, so for a longer
// text the count is capped at the 1199 characters that line really holds.
void CFtpSession::Reply(int code, const char* text) {
    char line[1200];
    const int n = std::snprintf(line, sizeof line, "%d %s\r\n", code, text);
    if (n > 0)
        m_connection.Send(line, n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
}

void CFtpSession::Run() {
    uint32_t local = 0;
    // Only the success of the call matters here; the address is not used further.
    if (!m_connection.GetLocalAddress(&local)) {
        Reply(500, "getsockname failed");
        return;
    }
    Reply(220, "Service Ready");
    // This time limit covers the login phase; HandleLogin replaces it once the password is
    // accepted.
    m_connection.SetReadDeadline(kFtpLoginTimeoutMs);
    std::string argument;
    while (m_loginState != FTP_ENDING) {
        const int code = FtpReadCommand(m_connection, &argument);
        // These two codes end the session in whatever login state it is, so the handlers never
        // receive them.
        if (code == FTP_EOFC || code == FTP_QUIT) {
            m_loginState = FTP_ENDING;
            break;
        }
        if (m_loginState == FTP_NO_USER || m_loginState == FTP_USER_GIVEN)
            HandleLogin(code, argument);
        else if (m_loginState == FTP_LOGGED_IN)
            HandleCommand(code, argument);
        else
            HandleRename(code, argument);
    }
}

// Takes the login in two steps, USER and then PASS, and sets the session's rights only when the
// second succeeds.
void CFtpSession::HandleLogin(int code, const std::string& argument) {
    if (m_loginState == FTP_NO_USER) {
        if (code != FTP_USER) {
            Reply(530, "user not logged in");
            return;
        }
        // The name is only remembered here. Known and unknown names get the same reply, and the
        // password check decides later.
        m_userName = argument;
        m_anonymous = IsAnonymousName(argument);
        m_loginState = FTP_USER_GIVEN;
        Reply(331, m_anonymous ? "anonymous login accepted, enter email as password"
                               : "User name okay, need password.");
        return;
    }
    // Anything but PASS after USER drops the name, even a second USER, which is refused too; the
    // client must then send USER once more.
    if (code != FTP_PASS) {
        m_loginState = FTP_NO_USER;
        Reply(530, "user not logged in");
        return;
    }
    if (m_anonymous) {
        // Anonymous visitors read; they never change the web pages. The protected pages are theirs
        // only while nobody's are, as over HTTP.
        m_mayWrite = false;
        m_maySeeProtected = GetUserList().GetSize() == 0;
    } else {
        uint32_t rights = 0;
        // The default user (record 1) is who a session is before a login; nobody logs in as it, so
        // its name is checked as an unknown one is.
        const CZorArray<UserRecord> list = GetUserList();
        // Record 1 exists only when the list holds at least two records, hence the size test
        // before the search result counts.
        const bool defaultUser = list.GetSize() >= 2 && FindNamedUser(list, m_userName.c_str()) == 1;
        uint32_t source = 0;
        // An attempt whose peer address cannot be read is still checked, under source 0.
        if (!m_connection.GetPeerAddress(&source))
            source = 0;
        // The failure counter belongs to the session and is passed by address, so it lasts from
        // one attempt to the next.
        if (GuardedPasswordCheck(source, &m_loginFailures, defaultUser ? "" : m_userName.c_str(),
                                 argument.c_str(), &rights) != LOGIN_OK) {
            m_loginState = FTP_NO_USER;
            Reply(530, "Login incorrect.");
            return;
        }
        // The rights are turned into flags once, at login. Later commands look at the flags and
        // not at the user list, so a change to the user's rights does not reach a session already
        // logged in.
        m_mayWrite = (rights & RIGHT_SETTINGS) != 0;
        m_maySeeProtected = (rights & WEB_RIGHT_SECURE) != 0;
    }
    m_loginState = FTP_LOGGED_IN;
    m_connection.SetReadDeadline(-1);
    Reply(230, "user logged in");
}

// Sends the refusal itself, so a caller that gets false must return without another reply.
bool CFtpSession::MayWrite() {
    if (m_mayWrite)
        return true;
    Reply(550, "Permission denied.");
    return false;
}

void CFtpSession::HandleCommand(int code, const std::string& argument) {
    std::string path;
    switch (code) {
    case FTP_CWD:
        ChangeDirectory(argument);
        return;
    case FTP_PORT:
        SetPort(argument);
        return;
    case FTP_PASV:
        Reply(502, "Passive mode not supported.");
        return;
    case FTP_TYPE:
        // Only the exact letters "A" and "I" are taken; "a" or "A N" gets 504. Type 1 makes
        // Retrieve and Store convert line ends, type 0 moves bytes unchanged.
        if (argument == "A") {
            m_transferType = 1;
            Reply(200, "Type set to A.");
        } else if (argument == "I") {
            m_transferType = 0;
            Reply(200, "Type set to I.");
        } else {
            Reply(504, "Unsupported type.");
        }
        return;
    case FTP_RETR:
        Retrieve(argument);
        return;
    case FTP_STOR:
        if (MayWrite())
            Store(argument);
        return;
    case FTP_RNFR:
        if (!MayWrite())
            return;
        // The source is kept as typed and resolved only when RNTO arrives, so a bad name is
        // reported then. The current directory cannot change in between, because any command other
        // than NOOP ends the renaming state.
        m_renameSource = argument;
        m_loginState = FTP_RENAMING;
        Reply(350, "waiting for target name");
        return;
    case FTP_DELE:
        if (!MayWrite())
            return;
        if (!Resolve(argument, &path) || FsDelete(path.c_str()) != 0)
            Reply(550, "File does not exist");
        else
            Reply(200, "OK");
        return;
    case FTP_RMD:
    case FTP_MKD: {
        if (!MayWrite())
            return;
        // The root itself is never removed.
        const bool ok = Resolve(argument, &path) && path != FTP_ROOT &&
                        (code == FTP_RMD ? FsRemoveDir(path.c_str()) : FsMakeDir(path.c_str())) == 0;
        Reply(ok ? 200 : 550, ok ? "OK" : "");
        return;
    }
    case FTP_PWD:
        PrintDirectory();
        return;
    case FTP_LIST:
    case FTP_NLST:
        List(argument, code == FTP_NLST);
        return;
    case FTP_SYST:
        Reply(215, "UNIX Emulated by ZORRTOS");
        return;
    case FTP_NOOP:
        Reply(200, "OK");
        return;
    // Known words without a case above, such as USER and REIN, end here as well, so a logged-in
    // client changes user only through a new connection.
    default:
        Reply(500, "command not recognized");
        return;
    }
}

// Handles the one command awaited after RNFR. NOOP keeps the wait going; any other command ends it
// before it is examined, so after a failure the client must begin again with RNFR. A command other
// than RNTO is answered with 503 and not carried out.
void CFtpSession::HandleRename(int code, const std::string& argument) {
    if (code == FTP_NOOP) {
        Reply(200, "OK");
        return;
    }
    m_loginState = FTP_LOGGED_IN;
    if (code != FTP_RNTO) {
        Reply(503, "Unexpected command");
        return;
    }
    if (!FtpIsPlainName(argument)) {
        Reply(553, "File name not allowed.");
        return;
    }
    std::string source;
    if (!Resolve(m_renameSource, &source) || source == FTP_ROOT ||
        FsRename(source.c_str(), argument.c_str()) != 0) {
        Reply(550, "Could not rename file");
        return;
    }
    Reply(250, "Requested file action completed");
}

void CFtpSession::ChangeDirectory(const std::string& argument) {
    if (argument.empty()) {
        Reply(200, "OK");
        return;
    }
    std::string path;
    FsFileInfo info{};
    // The order matters: path is filled only when Resolve succeeds, and info is valid only when
    // the lookup returned 0.
    if (!Resolve(argument, &path) || FsGetFileInfo(path.c_str(), &info) != 0 || !info.isDirectory) {
        Reply(550, "No such directory");
        return;
    }
    // Only a resolved path of an existing directory is stored, so later relative arguments can
    // simply be appended to it.
    m_currentDirectory = path;
    Reply(200, "OK");
}

void CFtpSession::SetPort(const std::string& argument) {
    unsigned value[6];
    int used = 0;
    // %n gives the number of characters consumed; comparing it with the argument's length rejects
    // trailing text after the sixth number.
    if (std::sscanf(argument.c_str(), "%u,%u,%u,%u,%u,%u%n", &value[0], &value[1], &value[2], &value[3],
                    &value[4], &value[5], &used) != 6 ||
        static_cast<size_t>(used) != argument.size()) {
        Reply(501, "Syntax error in parameters or arguments.");
        return;
    }
    // Each number must fit one byte before the shifts below, or it would spill into its
    // neighbour's bits.
    for (unsigned v : value) {
        if (v > 255) {
            Reply(501, "Syntax error in parameters or arguments.");
            return;
        }
    }
    uint32_t peer = 0;
    if (!m_connection.GetPeerAddress(&peer)) {
        Reply(500, "getpeername() failed");
        return;
    }
    // Put into network byte order, so it can be compared directly with the peer address.
    const uint32_t asked = htonl((value[0] << 24) | (value[1] << 16) | (value[2] << 8) | value[3]);
    // Data goes only to the client itself, never to a third party it names.
    if (asked != peer) {
        Reply(501, "cannot connect to third parties!");
        return;
    }
    // Stored only after every check has passed. The pair serves all later transfers until another
    // PORT replaces it.
    m_dataAddress = asked;
    // The port arrives as high and low byte: 19,137 means 19 * 256 + 137 = 5001.
    m_dataPort = htons(static_cast<uint16_t>(value[4] * 256 + value[5]));
    Reply(200, "PORT command successful");
}

// Shows the directory as the client sees it, with FTP_ROOT cut off: the root itself prints as "/"
// and its subdirectory a as "/a".
void CFtpSession::PrintDirectory() {
    std::string rest = m_currentDirectory;
    if (rest.size() >= 2 && rest[1] == ':')
        rest.erase(0, 2);
    const size_t rootLength = std::strlen(FTP_ROOT);
    if (rest.compare(0, rootLength, FTP_ROOT) == 0)
        rest.erase(0, rootLength);
    while (!rest.empty() && rest[0] == '/')
        rest.erase(0, 1);
    const std::string text = "\"/" + rest + "\" is current directory";
    Reply(257, text.c_str());
}

namespace {

// A data connection only ever goes to an address a PORT command gave: without one the address is
// 0.0.0.0, which would reach this host itself.
std::unique_ptr<CFtpDataChannel> OpenDataFor(CFtpConnection& connection, uint32_t address, uint16_t port) {
    if (address == 0)
        return nullptr;
    return connection.OpenData(address, port);
}

} // namespace

// The block is allocated at the first transfer and reused for the rest of the session. It is not
// cleared, so only the bytes a read or receive has just reported may be used.
char* CFtpSession::TransferBlock() {
    if (!m_transferBlock)
        m_transferBlock = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kTransferBlock));
    return m_transferBlock.get();
}

void CFtpSession::Retrieve(const std::string& argument) {
    std::string path;
    FsFile* file = Resolve(argument, &path) ? FsOpen(path.c_str(), "r") : nullptr;
    if (!file) {
        Reply(550, "File Does Not Exist");
        return;
    }
    Reply(150, "Opening data connection");
    std::unique_ptr<CFtpDataChannel> data = OpenDataFor(m_connection, m_dataAddress, m_dataPort);
    if (!data) {
        FsClose(file);
        Reply(550, "data connection failed");
        return;
    }
    std::vector<char> widened(m_transferType == 1 ? 2 * static_cast<size_t>(kTransferBlock) : 0);
    char* block = TransferBlock();
    char* converted = widened.data();
    bool ok = true;
    for (;;) {
        // A negative count is a read error and 0 is the end of the file; only the second lets the
        // transfer count as complete.
        const int32_t n = FsRead(block, 1, kTransferBlock, file);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        const char* out = block;
        int count = n;
        if (m_transferType == 1) {
            count = 0;
            for (int32_t i = 0; i < n; ++i) {
                // The three bytes "a\nb" go out as the four bytes "a\r\nb".
                if (block[i] == '\n')
                    converted[count++] = '\r';
                converted[count++] = block[i];
            }
            out = converted;
        }
        if (!data->SendAll(out, count)) {
            ok = false;
            break;
        }
    }
    FsClose(file);
    // The client recognises the end of the data by the closing of this connection, so it is closed
    // before the final reply.
    data.reset();
    if (ok)
        Reply(226, "Transfer Complete");
    else
        Reply(550, "error transferring file");
}

void CFtpSession::Store(const std::string& argument) {
    std::string path;
    // The root is a directory and no upload target; it is treated like an unresolved path.
    const bool resolved = Resolve(argument, &path) && path != FTP_ROOT;
    FsFile* file = resolved ? FsOpen(path.c_str(), "w+") : nullptr;
    if (!file) {
        const std::string text =
            std::string("Could not open file - error ") + std::strerror(OpenFailureErrno(path, resolved));
        Reply(550, text.c_str());
        return;
    }
    Reply(150, "Opening data connection");
    std::unique_ptr<CFtpDataChannel> data = OpenDataFor(m_connection, m_dataAddress, m_dataPort);
    if (!data) {
        FsClose(file);
        Reply(550, "data connection failed");
        return;
    }
    // The extra byte is for a carriage return held over from the block before: with no other
    // carriage return in it, a full block then yields kTransferBlock + 1 bytes.
    std::vector<char> narrowed(m_transferType == 1 ? static_cast<size_t>(kTransferBlock) + 1 : 0);
    char* block = TransferBlock();
    char* converted = narrowed.data();
    bool ok = true;
    bool carriageReturnHeld = false; // a CR at the end of one block may pair with an LF in the next
    for (;;) {
        const int n = data->Receive(block, kTransferBlock);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        const char* out = block;
        int count = n;
        if (m_transferType == 1) {
            count = 0;
            for (int i = 0; i < n; ++i) {
                // A carriage return is held back until the next byte is known. "a\r\nb" is stored
                // as "a\nb", even when the block ends between the two, while in "a\rb" the
                // carriage return is written after all, before the b.
                if (carriageReturnHeld && block[i] != '\n')
                    converted[count++] = '\r';
                carriageReturnHeld = block[i] == '\r';
                if (!carriageReturnHeld)
                    converted[count++] = block[i];
            }
            out = converted;
        }
        // The count is 0 when a block holds only a single carriage return that is now held; there
        // is nothing to write yet. A short write counts as a failure.
        if (count > 0 && FsWrite(out, 1, count, file) != count) {
            ok = false;
            break;
        }
    }
    // A carriage return as the very last byte of the upload has no line feed to pair with and is
    // written here.
    if (ok && carriageReturnHeld && FsWrite("\r", 1, 1, file) != 1)
        ok = false;
    // A transfer that failed (the flash full, the data connection broken) stores nothing: the file
    // stays as it was, so an upload that does not fit never destroys the older page.
    if (!ok)
        FsDiscard(file);
    else if (FsClose(file) != 0)
        ok = false;
    data.reset();
    // The result of closing the file is already part of ok, so 226 is sent only after the close
    // succeeded.
    if (ok)
        Reply(226, "Transfer Complete");
    else
        Reply(552, "error transferring file");
}

// Sends a listing over the data connection, as bare names for NLST and in the long form for LIST.
// The path is resolved only after that connection is open, so a bad path is reported by the final
// reply.
void CFtpSession::List(const std::string& argument, bool names) {
    Reply(150, "Opening data connection");
    std::unique_ptr<CFtpDataChannel> data = OpenDataFor(m_connection, m_dataAddress, m_dataPort);
    if (!data) {
        Reply(550, "data connection failed");
        return;
    }
    std::string pattern;
    bool ok = Resolve(argument, &pattern);
    if (ok && pattern.find('*') == std::string::npos) {
        FsFileInfo info{};
        if (FsGetFileInfo(pattern.c_str(), &info) != 0)
            ok = false;
        else if (info.isDirectory)
            pattern += "/*";
    }
    if (ok) {
        FsFind find{};
        int32_t r = FsFindFirst(pattern.c_str(), &find);
        // No match is not an error: an empty directory gives an empty listing and 226.
        if (r != 0 && r != flashfs::kFsErrNotFound)
            ok = false;
        while (ok && r == 0) {
            std::string line;
            if (!names) {
                char size[16];
                const bool directory = (find.attr & flashfs::kFsAttrDir) != 0;
                // Eight columns keep the sizes aligned; the fixed directory text below ends in a 0
                // padded to the same width.
                std::snprintf(size, sizeof size, "%8u",
                              directory ? 0u : static_cast<unsigned>(find.filesize));
                line = directory ? "drwxrwsr-x   1 root       ftp       0"
                                 : std::string("-rwxrwsr-x   1 root       ftp") + size;
                line += kListDate;
            }
            line += find.filename;
            line += "\r\n";
            // The search moves on only after the line was sent; a failed send clears ok, which
            // ends the loop.
            if (!data->SendAll(line.data(), static_cast<int>(line.size())))
                ok = false;
            else
                r = FsFindNext(&find);
        }
        // Running out of entries is the normal end of the search; any other nonzero result means
        // the listing is incomplete.
        if (ok && r != 0 && r != flashfs::kFsErrNotFound)
            ok = false;
    }
    data.reset();
    if (ok)
        Reply(226, "Transfer Complete");
    else
        Reply(550, "error transferring file");
}
