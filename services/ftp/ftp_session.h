// One FTP control connection: the command reader, the login, command and rename handlers, path
// resolution under the document root, active-mode data transfers and listings. The connection is
// an interface so that the same session runs over a socket and over bytes in memory (fuzzing).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Command codes; 33 also stands for a connection that ended, 34 for a word not in the table.
enum FtpCommand : int {
    FTP_USER = 0,
    FTP_PASS = 1,
    FTP_ACCT = 2,
    FTP_CWD = 3,
    FTP_CDUP = 4,
    FTP_SMNT = 5,
    FTP_REIN = 6,
    FTP_QUIT = 7,
    FTP_PORT = 8,
    FTP_PASV = 9,
    FTP_TYPE = 10,
    FTP_STRU = 11,
    FTP_MODE = 12,
    FTP_RETR = 13,
    FTP_STOR = 14,
    FTP_STOU = 15,
    FTP_APPE = 16,
    FTP_ALLO = 17,
    FTP_REST = 18,
    FTP_RNFR = 19,
    FTP_RNTO = 20,
    FTP_ABOR = 21,
    FTP_DELE = 22,
    FTP_RMD = 23,
    FTP_MKD = 24,
    FTP_PWD = 25,
    FTP_LIST = 26,
    FTP_NLST = 27,
    FTP_SITE = 28,
    FTP_SYST = 29,
    FTP_STAT = 30,
    FTP_HELP = 31,
    FTP_NOOP = 32,
    FTP_EOFC = 33,
    FTP_UNKNOWN = 34,
};

enum FtpLoginState : int {
    FTP_NO_USER = 0,
    FTP_USER_GIVEN = 1,
    FTP_LOGGED_IN = 2,
    FTP_RENAMING = 3,
    FTP_ENDING = 4,
};

constexpr const char* FTP_ROOT = "/webs";
// A connection must log in within this time of its greeting, or it ends: a peer that never logs in
// does not keep a session (and its thread) for the long idle time-out of a working client.
constexpr int32_t kFtpLoginTimeoutMs = 30000;
// An argument line longer than this is not a command any client sends; it is read to its end and
// refused, so a peer cannot make the session hold an unbounded line.
constexpr size_t kFtpMaxArgument = 1024;

// The data connection of one transfer.
class CFtpDataChannel {
public:
    virtual ~CFtpDataChannel() = default;
    // False when not every byte could be sent.
    virtual bool SendAll(const void* data, int count) = 0;
    // Bytes received, 0 at the peer's end of data, negative on failure.
    virtual int Receive(void* data, int size) = 0;
};

class CFtpConnection {
public:
    virtual ~CFtpConnection() = default;
    // 1 when one byte was read; anything else ends the session.
    virtual int ReadByte(uint8_t* byte) = 0;
    // Failures are ignored: the next read ends the session.
    virtual void Send(const char* data, int count) = 0;
    // IPv4 addresses in network byte order; false when unknown.
    virtual bool GetLocalAddress(uint32_t* address) = 0;
    virtual bool GetPeerAddress(uint32_t* address) = 0;
    // A connection to the address and port (both network byte order), or null.
    virtual std::unique_ptr<CFtpDataChannel> OpenData(uint32_t address, uint16_t port) = 0;
    // From now on a read that would wait past this many milliseconds ends the session; negative:
    // reads wait only for the idle time-out again.
    virtual void SetReadDeadline(int32_t) {}
};

// The code of a command word (upper case); FTP_UNKNOWN when it is not in the table.
int FtpLookupCommand(const std::string& word);
// Reads one command line: its code, and its argument into argument.
int FtpReadCommand(CFtpConnection& connection, std::string* argument);
// The flash path an argument names from the current directory, with "." and ".." resolved and
// '\' read as '/'; false when that path is not the root or below it.
bool FtpResolvePath(const std::string& current, const std::string& argument, std::string* path);
// A path under the web server's protected pages ("/webs/secure").
bool FtpIsProtectedPath(const std::string& path);
// A name that stays in its directory: not empty, no separator, not "." or "..".
bool FtpIsPlainName(const std::string& name);

class CFtpSession {
public:
    explicit CFtpSession(CFtpConnection& connection);
    // Greets, serves commands until the client quits or goes, and returns.
    void Run();

    int LoginState() const { return m_loginState; }
    const std::string& CurrentDirectory() const { return m_currentDirectory; }

private:
    void Reply(int code, const char* text);
    void HandleLogin(int code, const std::string& argument);
    void HandleCommand(int code, const std::string& argument);
    void HandleRename(int code, const std::string& argument);
    bool MayWrite();
    // FtpResolvePath for this session: false also for the protected pages when the user may not see
    // them, and for a wildcard before the last step.
    bool Resolve(const std::string& argument, std::string* path) const;

    void ChangeDirectory(const std::string& argument);
    void SetPort(const std::string& argument);
    void PrintDirectory();
    // The session's transfer block, made at its first transfer and kept: a new one each time
    // would be fresh pages, and the first touch of each costs a fault.
    char* TransferBlock();
    void Retrieve(const std::string& argument);
    void Store(const std::string& argument);
    void List(const std::string& argument, bool names);

    CFtpConnection& m_connection;
    uint32_t m_dataAddress = 0; // network byte order
    uint16_t m_dataPort = 0;    // network byte order
    std::string m_currentDirectory = FTP_ROOT;
    int32_t m_transferType = 0; // 0 image, 1 ASCII
    int32_t m_loginState = FTP_NO_USER;
    std::string m_renameSource;
    std::string m_userName;
    bool m_anonymous = false;
    bool m_mayWrite = false;
    bool m_maySeeProtected = false;
    uint8_t m_loginFailures = 0;
    std::unique_ptr<char[]> m_transferBlock;
};
