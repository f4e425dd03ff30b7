#include "services/ftp/ftp_server.h"

#include "services/ftp/ftp_session.h"

#include "comms/terminal/system_terminal.h"
#include "foundation/filestream/file_stream.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/save_registry.h"
#include "foundation/users/access_list.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

std::atomic<uint16_t> g_port{FTP_SERVER_PORT};

class CSocketDataChannel : public CFtpDataChannel {
public:
    explicit CSocketDataChannel(int socket) : m_socket(socket) {}
    ~CSocketDataChannel() override { KSCloseSocket(m_socket); }

    bool SendAll(const void* data, int count) override {
        const char* at = static_cast<const char*>(data);
        while (count > 0) {
            const int n = KSSend(m_socket, at, count, 0);
            if (n <= 0)
                return false;
            at += n;
            count -= n;
        }
        return true;
    }
    // The socket's own receive time-out (set in OpenData) bounds each wait.
    int Receive(void* data, int size) override {
        const int n = KSRecvBounded(m_socket, data, size, 0);
        return n < 0 ? -1 : n;
    }

private:
    int m_socket;
};

class CSocketConnection : public CFtpConnection {
public:
    explicit CSocketConnection(int socket) : m_socket(socket) {}

    // Bytes come from what one receive gave: a command line costs one system call, not one a byte.
    int ReadByte(uint8_t* byte) override {
        if (m_next == m_end) {
            if (m_deadlineSet) {
                const int32_t left = m_deadline - KSGetTicks();
                pollfd ready{m_socket, POLLIN, 0};
                if (left <= 0 || poll(&ready, 1, left) <= 0)
                    return 0;
            }
            // The socket's idle time-out (set by the session thread) bounds the wait.
            const int n = KSRecvBounded(m_socket, m_received, sizeof m_received, 0);
            if (n <= 0)
                return n;
            m_next = 0;
            m_end = n;
        }
        *byte = m_received[m_next++];
        return 1;
    }
    void SetReadDeadline(int32_t ms) override {
        m_deadlineSet = ms >= 0;
        m_deadline = KSGetTicks() + (ms >= 0 ? ms : 0);
    }
    void Send(const char* data, int count) override { KSSend(m_socket, data, count, 0); }
    bool GetLocalAddress(uint32_t* address) override { return Address(KSGetSockName, address); }
    bool GetPeerAddress(uint32_t* address) override { return Address(KSGetPeerName, address); }

    std::unique_ptr<CFtpDataChannel> OpenData(uint32_t address, uint16_t port) override {
        const int s = KSSocket(AF_INET, SOCK_STREAM);
        if (s < 0)
            return nullptr;
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = port;
        target.sin_addr.s_addr = address;
        // The connect is bounded: a client that never answers must not hold the session.
        int on = 1;
        KSIoctl(s, FIONBIO, &on);
        bool connected = KSConnect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
        if (!connected && errno == EINPROGRESS) {
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(s, &writable);
            timeval wait{};
            KSMsToTimeval(kFtpDataConnectMs, &wait);
            int error = 0;
            int length = sizeof error;
            connected = KSSelect(s + 1, nullptr, &writable, nullptr, &wait) == 1 &&
                        KSGetSockOpt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        int off = 0;
        KSIoctl(s, FIONBIO, &off);
        if (!connected) {
            KSCloseSocket(s);
            return nullptr;
        }
        const int stall = kFtpDataStallMs;
        KSSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
        KSSetSockOpt(s, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
        return std::make_unique<CSocketDataChannel>(s);
    }

private:
    bool Address(int (*query)(int, sockaddr*, int*), uint32_t* address) {
        sockaddr_in name{};
        int length = sizeof name;
        if (query(m_socket, reinterpret_cast<sockaddr*>(&name), &length) != 0 || name.sin_family != AF_INET)
            return false;
        *address = name.sin_addr.s_addr;
        return true;
    }

    int m_socket;
    bool m_deadlineSet = false;
    int32_t m_deadline = 0;
    uint8_t m_received[512];
    int m_next = 0;
    int m_end = 0;
};

std::atomic<int> g_sessions{0};

int AdmittedSession(void* connection) {
    FtpSessionThread(connection);
    g_sessions.fetch_sub(1);
    return 0;
}

bool KeepServing() {
    return GetFtpServerModule().m_enabled.load();
}

// False when the port could not be had.
bool ServeOnce() {
    const int listener = KSSocket(AF_INET, SOCK_STREAM);
    if (listener < 0)
        return false;
    int yes = 1;
    KSSetSockOpt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_port.load());
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool listening = KSBind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           KSListen(listener, 5) == 0;
    while (listening && KeepServing() && !KSIsShuttingDown()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval wait{1, 0};
        const int r = KSSelect(listener + 1, &readable, nullptr, nullptr, &wait);
        if (r < 0)
            break;
        if (r == 0)
            continue;
        const int connection = KSAccept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        // Counted before its thread starts, so a flood is turned away without taking any thread.
        if (g_sessions.fetch_add(1) >= kFtpMaxSessions ||
            KSCreateThread(AdmittedSession, reinterpret_cast<void*>(static_cast<intptr_t>(connection)), 8000,
                           2) < 0) {
            g_sessions.fetch_sub(1);
            KSCloseSocket(connection);
        }
    }
    KSCloseSocket(listener);
    return listening;
}

int ServerThread(void*) {
    KSSetThreadName("Ftp Server");
    CFtpBGCallback& module = GetFtpServerModule();
    for (;;) {
        const bool listened = ServeOnce();
        // A start that came while this thread was ending found it running and left the serving to
        // it; so the flag is cleared only when nobody wants the server any more.
        KSLock();
        const bool again = module.m_enabled.load() && !KSIsShuttingDown() && listened;
        if (!again)
            module.m_running = false;
        KSUnlock();
        if (!again)
            return 0;
    }
}

// Starts the server thread unless it runs; 0 when it runs, 1 when it cannot be created. The switch
// is saved when asked.
int StartServerThread(bool save) {
    CFtpBGCallback& module = GetFtpServerModule();
    module.m_enabled = true;
    KSLock();
    const bool wasRunning = module.m_running.exchange(true);
    KSUnlock();
    int result = 0;
    if (!wasRunning && KSCreateThread(ServerThread, nullptr, 4096, 2) < 0) {
        KSLock();
        module.m_running = false;
        KSUnlock();
        result = 1;
    }
    if (save)
        SaveFtpSettings();
    return result;
}

int SaveFtpSettingsHook() {
    return SaveFtpSettings();
}

} // namespace

CFtpBGCallback::~CFtpBGCallback() {
    RemoveServiceCallback(this);
}

int CFtpBGCallback::WriteStatus(CZorOStream* stream) {
    stream->WriteUChar(FTP_SERVICE_CODE);
    stream->WriteUChar(m_running.load() ? 1 : 0);
    return stream->GetState();
}

CFtpBGCallback& GetFtpServerModule() {
    // Never destroyed: its thread may still be running while the program exits.
    static CFtpBGCallback& module = *new CFtpBGCallback;
    return module;
}

bool LoadFtpSettings() {
    CFtpBGCallback& module = GetFtpServerModule();
    CZorIFStream file;
    uint32_t version = 0;
    unsigned char enabled = 1;
    if (!file.Open(FTP_SETTINGS_FILE) || file.ReadUInt(&version) != 0 || version != FTP_SETTINGS_VERSION ||
        file.ReadUChar(&enabled) != 0 || !file.IsGood()) {
        module.m_enabled = true;
        return false;
    }
    module.m_enabled = enabled != 0;
    return true;
}

int SaveFtpSettings() {
    CZorOFStream file;
    if (!file.Open(FTP_SETTINGS_FILE))
        return 1;
    file.WriteUInt(FTP_SETTINGS_VERSION);
    file.WriteUChar(GetFtpServerModule().m_enabled.load() ? 1 : 0);
    const bool failed = !file.IsGood();
    return file.Close() != 0 || failed ? 1 : 0;
}

int StartFtpServer() {
    CFtpBGCallback& module = GetFtpServerModule();
    // Enabled alone is not enough to answer at once: a server whose port was taken has ended and
    // must be startable again.
    if (module.m_enabled.load() && module.m_running.load()) {
        SaveFtpSettings();
        return 0;
    }
    return StartServerThread(true);
}

int StopFtpServer() {
    if (GetFtpServerModule().m_enabled.exchange(false))
        SaveFtpSettings();
    return 0;
}

int InitFtpServer() {
    // A start-up that finds the switch stored as it is writes nothing: the flash is not rewritten
    // at every boot.
    const bool stored = LoadFtpSettings();
    if (GetFtpServerModule().m_enabled)
        StartServerThread(!stored);
    AddServiceCallback(&GetFtpServerModule());
    return RegisterSaveHook(SaveFtpSettingsHook);
}

void InitFtpServerStep() {
    InitFtpServer();
}

int FtpSettingsCommand(TMState* session) {
    if (!session)
        return TERM_STATUS_BAD_REQUEST;
    switch (StreamReadByte(session->request)) {
    case 'E':
        if (!HasAccessRights(session, RIGHT_SETTINGS))
            return TERM_STATUS_NOT_PERMITTED;
        StopFtpServer();
        session->settingsChanged = 1;
        return TERM_STATUS_DONE;
    case 'Q':
        session->reply->WriteUChar(GetFtpServerModule().m_enabled.load() ? 1 : 0);
        MsgStreamSendReply(session->reply, session->peer ? session->peer : session->port, 2000);
        return TERM_STATUS_DONE;
    case 'S':
        if (!HasAccessRights(session, RIGHT_SETTINGS))
            return TERM_STATUS_NOT_PERMITTED;
        session->settingsChanged = 1;
        return StartFtpServer();
    default:
        return TERM_STATUS_UNKNOWN;
    }
}

int FtpSessionThread(void* connection) {
    KSSetThreadName("Ftp Session");
    const int socket = static_cast<int>(reinterpret_cast<intptr_t>(connection));
    const int idle = kFtpControlIdleMs;
    KSSetSockOpt(socket, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    const int stall = kFtpDataStallMs;
    KSSetSockOpt(socket, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    // Each reply is a whole line in one send: without this, "226" after a short transfer waits for
    // the client's delayed acknowledgement of "150" (tens of milliseconds per file).
    const int noDelay = 1;
    KSSetSockOpt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    {
        CSocketConnection control(socket);
        CFtpSession session(control);
        session.Run();
    }
    KSCloseSocket(socket);
    return 0;
}

void SetFtpServerPort(uint16_t port) {
    g_port.store(port);
}
