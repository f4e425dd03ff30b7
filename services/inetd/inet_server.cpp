#include "services/inetd/inet_server.h"

#include "comms/terminal/terminal_records.h"
#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/params/save_registry.h"
#include "foundation/thread/timing_utils.h"

#include <cstdio>
#include <netinet/in.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

constexpr uint32_t kListenerStack = 4096;
constexpr int kListenerPriority = 2;
constexpr int kBacklog = 5;
constexpr int kPollMs = 200;
// A failing accept (out of descriptors, say) must not spin the processor.
constexpr int kAcceptRetryPauseMs = 20;
// Generous: the listener thread only has to bind and listen.
constexpr int32_t kListenWaitMs = 10000;

// Every registered service, kept for the life of the program.
CInetServer* g_services[64];
int g_serviceCount; // under the global lock

int RegisterForTerminals(const char* name, int (*handler)(void*), int port, int priority, int stack,
                         int type) {
    return RegisterInetService(name, handler, port, priority, stack, type);
}

} // namespace

CInetServer::CInetServer(uint16_t port, InetConnectionHandler handler, int handlerPriority,
                         int handlerStackSize, int socketType)
    : m_port(port), m_handler(handler), m_handlerStackSize(handlerStackSize),
      m_handlerPriority(handlerPriority), m_socketType(socketType) {}

CInetServer::~CInetServer() {
    if (m_socket >= 0)
        KSCloseSocket(m_socket);
}

int CInetServer::Run() {
    m_socket = KSSocket(AF_INET, m_socketType);
    if (m_socket < 0) {
        m_lastResult = m_socket;
        m_listenState = -1;
        return m_lastResult;
    }
    int on = 1;
    KSSetSockOpt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    m_lastResult = KSBind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (m_lastResult < 0) {
        DebugPrintf("Error from bind:%d\r\n", m_lastResult);
        m_listenState = -1;
        return m_lastResult;
    }
    m_lastResult = KSListen(m_socket, kBacklog);
    if (m_lastResult < 0) {
        DebugPrintf("Error from listen:%d\r\n", m_lastResult);
        m_listenState = -1;
        return m_lastResult;
    }
    // A connection the client resets between the wake-up and the accept
    // must not leave the listener blocked in accept.
    KSIoctl(m_socket, FIONBIO, &on);
    m_listenState = 1;
    while (!KSIsShuttingDown()) {
        // Accept only once a connection waits, so that the loop sees the
        // shutdown flag even when nobody connects.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_socket, &readable);
        timeval wait{0, kPollMs * 1000};
        if (KSSelect(m_socket + 1, &readable, nullptr, nullptr, &wait) <= 0)
            continue;
        int connection = KSAccept(m_socket, nullptr, nullptr);
        if (connection < 0) {
            KSSleep(kAcceptRetryPauseMs);
            continue;
        }
        if (KSCreateThread(m_handler, reinterpret_cast<void*>(static_cast<intptr_t>(connection)),
                           static_cast<uint32_t>(m_handlerStackSize), m_handlerPriority) < 0)
            KSCloseSocket(connection);
    }
    return 0;
}

int RegisterInetService(const char* name, InetConnectionHandler handler, int port, int handlerPriority,
                        int handlerStackSize, int socketType) {
    CInetServer* server = new (std::nothrow)
        CInetServer(static_cast<uint16_t>(port), handler, handlerPriority, handlerStackSize, socketType);
    if (!server)
        return -1;
    char threadName[64];
    std::snprintf(threadName, sizeof threadName, "InetD:%s", name ? name : "");
    server->SetName(threadName); // cut to the thread-name limit
    if (server->Start(kListenerStack, kListenerPriority) < 0) {
        server->Dispose();
        return -1;
    }
    KSLock();
    if (g_serviceCount < static_cast<int>(sizeof g_services / sizeof g_services[0]))
        g_services[g_serviceCount++] = server;
    KSUnlock();
    // The server is kept for the life of the program, so it may be watched here.
    int32_t start = KSGetTicks();
    while (server->ListenState() == 0 && !KSIsShuttingDown() && KSGetTicks() - start < kListenWaitMs)
        KSSleep(1);
    return 0;
}

int InitInetServer() {
    // The registry keeps no settings; its hook only takes part in the save.
    return RegisterSaveHook([] { return 0; });
}

void NetworkTestStub(int32_t) {}

void InstallInetServiceRegistry() {
    SetInetServiceRegistry(InitInetServer, RegisterForTerminals);
}
