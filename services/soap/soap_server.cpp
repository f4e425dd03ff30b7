#include "services/soap/soap_server.h"

#include "services/soap/dime_helpers.h"
#include "services/soap/soap_auth_plugin.h"

#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/thread/timing_utils.h"

#include "soapH.h"

#include "ZorCamera.nsmap"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>

// The runtime copies a duplicate id onto itself when it refuses it, which strncpy leaves undefined.
extern "C" char* morvantis_soap_runtime_strncpy(char* destination, const char* source, size_t n) {
    const size_t length = strnlen(source, n);
    std::memmove(destination, source, length);
    std::memset(destination + length, 0, n - length);
    return destination;
}

namespace {

std::atomic<uint16_t> g_port{SOAP_SERVER_PORT};
std::atomic<bool> g_running{false};
int32_t g_workers = 0; // under the global lock

// While every worker is taken, a connection that has sent nothing for this long gives its worker up
// to the next client; a client that is talking keeps the long receive time-out.
constexpr int32_t kIdleWhenFullMs = 5000;
// How long a newcomer waits for a worker that was asked to give up its connection.
constexpr int32_t kYieldWaitMs = 3000;
constexpr int32_t kYieldStepMs = 10;

// What the main thread knows of each worker's connection. The socket is shut down by the main thread
// only under the lock, and closed by its worker only under the lock, so a closed number is never hit.
struct WorkerConnection {
    soap* context = nullptr;
    int socket = -1;
    int32_t lastActive = 0; // the last byte received, or the worker's last turn to wait for input
    bool waitingForInput = false;
    bool yielding = false;
};
std::mutex g_connectionsLock;
WorkerConnection g_connections[SOAP_MAX_WORKERS];

WorkerConnection* FindConnection(const soap* context) {
    for (WorkerConnection& c : g_connections)
        if (c.context == context)
            return &c;
    return nullptr;
}

void AddConnection(soap* context) {
    std::lock_guard<std::mutex> lock(g_connectionsLock);
    if (WorkerConnection* c = FindConnection(nullptr))
        *c = WorkerConnection{context, context->socket, KSGetTicks(), false, false};
}

void RemoveConnection(const soap* context) {
    std::lock_guard<std::mutex> lock(g_connectionsLock);
    if (WorkerConnection* c = FindConnection(context))
        *c = WorkerConnection{};
}

// Around each receive of a worker: a connection counts as idle only while its worker waits for input
// (never while an operation runs or its answer goes out), from the last byte it received or the
// moment its worker began to wait, whichever is later.
void NoteReceive(const soap* context, bool starting, int received) {
    std::lock_guard<std::mutex> lock(g_connectionsLock);
    WorkerConnection* c = FindConnection(context);
    if (!c)
        return;
    c->waitingForInput = starting;
    if (starting || received > 0)
        c->lastActive = KSGetTicks();
}

// With every worker taken: ends the connection that has waited longest for input, when that is long
// enough. Silent peers would otherwise hold every worker for the whole receive time-out.
bool YieldIdlestConnection() {
    std::lock_guard<std::mutex> lock(g_connectionsLock);
    const int32_t now = KSGetTicks();
    WorkerConnection* idlest = nullptr;
    for (WorkerConnection& c : g_connections) {
        if (!c.context || c.yielding || !c.waitingForInput || c.socket < 0 ||
            now - c.lastActive < kIdleWhenFullMs)
            continue;
        if (!idlest || now - c.lastActive > now - idlest->lastActive)
            idlest = &c;
    }
    if (!idlest)
        return false;
    idlest->yielding = true;
    // Wakes the worker out of its receive; it ends the connection itself.
    KSShutdownSocket(idlest->socket, SHUT_RDWR);
    return true;
}

int TcpError(soap* context, const char* text) {
    soap_set_receiver_error(context, "", text, SOAP_TCP_ERROR);
    return -1;
}

// ---- socket hooks ----

int SendToSocket(soap* context, const char* data, size_t size) {
    while (size > 0) {
        const int piece = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
        const int sent = KSSend(context->socket, data, piece, context->socket_flags);
        if (sent <= 0) {
            context->errnum = sent == KS_SOCK_TIMEOUT ? 0 : sent;
            return SOAP_EOF;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return SOAP_OK;
}

// What a worker's connection was sent, gathered until the worker next waits for input or ends the
// connection: an answer's HTTP head, its chunks and its last chunk then leave in one send instead of
// one packet each (the connections have no Nagle delay to merge them). A worker serves one context.
struct PendingOutput {
    const soap* context = nullptr;
    std::string bytes;
};
thread_local PendingOutput t_pending;
constexpr size_t kGatherBytes = 16384;

int FlushPending(soap* context) {
    if (t_pending.context != context || t_pending.bytes.empty())
        return SOAP_OK;
    const int r = SendToSocket(context, t_pending.bytes.data(), t_pending.bytes.size());
    t_pending.bytes.clear();
    return r;
}

// Forgets what was gathered for a context that ends.
void DropPending(const soap* context) {
    if (t_pending.context == context) {
        t_pending.bytes.clear();
        t_pending.context = nullptr;
    }
}

int SoapTcpSend(soap* context, const char* data, size_t size) {
    if (t_pending.context != context) {
        t_pending.bytes.clear(); // a context that ended without a flush has nowhere to go
        t_pending.context = context;
    }
    if (t_pending.bytes.size() + size > kGatherBytes) {
        if (FlushPending(context) != SOAP_OK)
            return SOAP_EOF;
        if (size > kGatherBytes)
            return SendToSocket(context, data, size);
    }
    t_pending.bytes.append(data, size);
    return SOAP_OK;
}

size_t SoapTcpRecv(soap* context, char* buffer, size_t size) {
    // The answer so far goes out before the wait for the client's next request.
    if (FlushPending(context) != SOAP_OK)
        return 0;
    const int want = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
    NoteReceive(context, true, 0);
    const int got = KSRecv(context->socket, buffer, want, 0);
    NoteReceive(context, false, got);
    if (got < 0) {
        if (got != KS_SOCK_TIMEOUT)
            context->errnum = got;
        return 0;
    }
    return static_cast<size_t>(got);
}

SOAP_SOCKET SoapTcpAccept(soap* context, SOAP_SOCKET master, sockaddr* address, int* length) {
    const int s = KSAccept(master, address, length);
    if (s < 0) {
        context->errnum = s;
        return SOAP_INVALID_SOCKET;
    }
    return s;
}

int SoapTcpDisconnect(soap* context) {
    if (soap_valid_socket(context->socket)) {
        FlushPending(context);
        std::lock_guard<std::mutex> lock(g_connectionsLock);
        if (WorkerConnection* c = FindConnection(context))
            c->socket = -1;
        KSShutdownSocket(context->socket, SHUT_RDWR);
        KSCloseSocket(context->socket);
        context->socket = SOAP_INVALID_SOCKET;
    }
    DropPending(context);
    return SOAP_OK;
}

int SoapCloseSocket(soap*, SOAP_SOCKET s) {
    return KSCloseSocket(s);
}

int SoapShutdownSocket(soap*, SOAP_SOCKET s, int how) {
    return KSShutdownSocket(s, how);
}

// The service opens no outgoing connection.
SOAP_SOCKET SoapTcpConnect(soap* context, const char*, const char*, int) {
    context->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
}

// The end of a request that succeeded: its objects, its message memory and its helpers go.
int SoapServeLoopEnd(soap* context) {
    soap_destroy(context);
    soap_end(context);
    DeleteDimeHelpers(context);
    return SOAP_OK;
}

// The MustUnderstand fault keeps this service's wording.
void SoapSetError(soap* context, const char** code, const char** text) {
    if (context->error != SOAP_MUSTUNDERSTAND)
        return;
    const char* format = "The data in element '%s' must be understood but cannot be handled";
    char message[sizeof context->tag + 80];
    std::snprintf(message, sizeof message, format, context->tag);
    *code = "SOAP-ENV:MustUnderstand";
    *text = soap_strdup(context, message);
}

void InstallSoapSocketHooks(soap* context) {
    context->fsend = SoapTcpSend;
    context->frecv = SoapTcpRecv;
    context->faccept = SoapTcpAccept;
    context->fclose = SoapTcpDisconnect;
    context->fclosesocket = SoapCloseSocket;
    context->fshutdownsocket = SoapShutdownSocket;
    context->fpoll = SoapPollConnection;
    context->fopen = SoapTcpConnect;
    context->fserveloop = SoapServeLoopEnd;
}

int SetOption(int s, int level, int option, int value) {
    return KSSetSockOpt(s, level, option, &value, sizeof value);
}

// Milliseconds of a runtime time-out: positive seconds, negative microseconds.
int TimeoutMs(int timeout) {
    return timeout > 0 ? timeout * 1000 : -timeout / 1000;
}

bool AdjustWorkers(int delta, bool onlyBelowLimit) {
    KSLock();
    const bool ok = !onlyBelowLimit || g_workers < SOAP_MAX_WORKERS;
    if (ok)
        g_workers += delta;
    KSUnlock();
    return ok;
}

// A worker for a new connection; when every worker is taken, an idle connection may be asked to
// give its worker up, and the newcomer waits a bounded time for it.
bool TakeWorker() {
    if (AdjustWorkers(+1, true))
        return true;
    if (!YieldIdlestConnection())
        return false;
    const int32_t deadline = KSGetTicks() + kYieldWaitMs;
    while (!KSIsShuttingDown() && KSGetTicks() - deadline < 0) {
        KSSleep(kYieldStepMs);
        if (AdjustWorkers(+1, true))
            return true;
    }
    return false;
}

// A worker thread whose connection ended waits for the next one instead of ending: a thread made
// for each connection waits behind every runnable thread of a busy host before it reads the first
// request. The connections handed over and the threads waiting, under their own lock.
struct ParkedWorkers {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<soap*> handed;
    int parked = 0;
};
// Never destroyed: the server's threads may still wait on it while the program exits.
ParkedWorkers& Parked() {
    static ParkedWorkers* parked = new ParkedWorkers;
    return *parked;
}
constexpr int32_t kParkedLookMs = 200; // how often a waiting thread looks at the program's end
// A thread left waiting this long ends: an idle service gives its entries of the thread table back.
constexpr int32_t kParkedIdleMs = 5000;

// Gives the connection to a waiting thread; false when none is free.
bool HandToParkedWorker(soap* copy) {
    ParkedWorkers& p = Parked();
    {
        std::lock_guard<std::mutex> locked(p.lock);
        if (static_cast<int>(p.handed.size()) >= p.parked)
            return false;
        p.handed.push_back(copy);
    }
    p.wake.notify_one();
    return true;
}

int RunSoapWorkerThread(void* argument) {
    auto* copy = static_cast<soap*>(argument);
    KSSetThreadName("ZORSoapWorkerThread");
    ParkedWorkers& p = Parked();
    while (copy) {
        ServeSoapConnection(copy);
        RemoveConnection(copy);
        soap_free(copy);
        copy = nullptr;
        std::unique_lock<std::mutex> locked(p.lock);
        // Counted as waiting before its worker is given back, so the main thread never makes a
        // thread for a connection while this one is about to wait; never more waiting than workers.
        const bool park = p.parked < SOAP_MAX_WORKERS;
        if (park)
            ++p.parked;
        locked.unlock();
        AdjustWorkers(-1, false);
        if (!park)
            break;
        locked.lock();
        // A connection handed over is served even when the program is ending: it must be closed.
        const int32_t since = KSGetTicks();
        while (p.handed.empty() && !KSIsShuttingDown() && KSGetTicks() - since < kParkedIdleMs)
            p.wake.wait_for(locked, std::chrono::milliseconds(kParkedLookMs));
        --p.parked;
        if (!p.handed.empty()) {
            copy = p.handed.front();
            p.handed.pop_front();
        }
    }
    return 0;
}

int RunSoapMainThread(void* argument) {
    auto* master = static_cast<soap*>(argument);
    DebugPrintf("gSoap:  main server thread started %d", static_cast<int>(master->master));
    KSSetThreadName("ZorSoapMainThread");
    while (!KSIsShuttingDown()) {
        if (SoapAcceptConnection(master) < 0) {
            // A failing accept (no descriptors left, say) is tried again shortly, not in a busy loop.
            if (!KSIsShuttingDown())
                KSSleep(10);
            continue;
        }
        // The worker is counted before it starts, so a burst of connections never gets more than ten.
        if (!TakeWorker()) {
            SoapTcpDisconnect(master);
            continue;
        }
        soap* copy = soap_copy(master);
        if (!copy) {
            DebugPrintf("gSoap: could not handle request - no memory");
            SoapTcpDisconnect(master);
            AdjustWorkers(-1, false);
            continue;
        }
        // The connection belongs to the copy now.
        master->socket = SOAP_INVALID_SOCKET;
        AddConnection(copy);
        if (HandToParkedWorker(copy))
            continue;
        if (KSCreateThread(RunSoapWorkerThread, copy, 8000, 2) < 0) {
            DebugPrintf("gSoap: could not handle request - could not spawn thread");
            SoapTcpDisconnect(copy);
            RemoveConnection(copy);
            soap_free(copy);
            AdjustWorkers(-1, false);
        }
    }
    soap_free(master);
    g_running = false;
    return 0;
}

} // namespace

soap* NewSoapServiceContext(int* error) {
    soap* context = soap_new1(SOAP_IO_CHUNK | SOAP_IO_KEEPALIVE);
    if (!context) {
        *error = -403;
        return nullptr;
    }
    *error = ConfigureSoapServiceContext(context);
    if (*error != SOAP_OK) {
        soap_free(context);
        return nullptr;
    }
    return context;
}

int ConfigureSoapServiceContext(soap* context) {
    soap_set_namespaces(context, namespaces);
    InstallSoapSocketHooks(context);
    InstallDimeHooks(context);
    context->fseterror = SoapSetError;
    context->send_timeout = SOAP_SEND_TIMEOUT_S;
    context->recv_timeout = SOAP_RECV_TIMEOUT_S;
    context->accept_timeout = 0;
    // The runtime's serve loop answers one request more than its limit: 99 gives 100 answers, the
    // 100th closing the connection.
    context->max_keep_alive = SOAP_MAX_REQUESTS_PER_CONNECTION - 1;
    context->user = nullptr;
    const int r = soap_register_plugin(context, SoapAuthPluginCreate);
    if (r != SOAP_OK)
        DebugPrintf("gSoap: failed to create authentication plugin");
    return r;
}

void ServeSoapConnection(soap* context) {
    soap_serve(context);
    if (soap_valid_socket(context->socket))
        FlushPending(context);
    DropPending(context);
    // A request that ended with a fault leaves its helpers; they go with the connection.
    DeleteDimeHelpers(context);
    soap_destroy(context);
    soap_end(context);
}

int SoapBindMaster(soap* context, uint16_t port, int backlog) {
    if (soap_valid_socket(context->master)) {
        KSCloseSocket(context->master);
        context->master = SOAP_INVALID_SOCKET;
    }
    context->socket = SOAP_INVALID_SOCKET;
    const int s = KSSocket(AF_INET, SOCK_STREAM);
    if (s < 0)
        return TcpError(context, "TCP socket failed in soap_bind()");
    context->master = s;
    const struct {
        int level, option, value;
        const char* text;
        bool wanted;
    } options[] = {
        {SOL_SOCKET, SO_REUSEADDR, 1, "TCP setsockopt failed in soap_bind()", true},
        {SOL_SOCKET, SO_KEEPALIVE, 1, "TCP setsockopt SO_KEEPALIVE failed in soap_bind()",
         context->keep_alive != 0},
        {SOL_SOCKET, SO_SNDBUF, 2048, "TCP setsockopt SO_SNDBUF failed in soap_bind()", true},
        {SOL_SOCKET, SO_RCVBUF, 2048, "TCP setsockopt SO_RCVBUF failed in soap_bind()", true},
        {IPPROTO_TCP, TCP_NODELAY, 1, "TCP setsockopt TCP_NODELAY failed in soap_bind()", true},
    };
    for (const auto& o : options) {
        if (o.wanted && SetOption(s, o.level, o.option, o.value) != 0)
            return TcpError(context, o.text);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (KSBind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || KSListen(s, backlog) != 0)
        return TcpError(context, "TCP bind failed in soap_bind()");
    return s;
}

int SoapAcceptConnection(soap* context) {
    context->socket = SOAP_INVALID_SOCKET;
    if (!soap_valid_socket(context->master))
        return TcpError(context, "TCP no master socket in soap_accept()");
    // Without an accept time-out the wait has no limit, but the program's end is looked at each second.
    for (;;) {
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(context->master, &ready);
        timeval slice{};
        const int limitMs = context->accept_timeout ? TimeoutMs(context->accept_timeout) : 1000;
        slice.tv_sec = limitMs / 1000;
        slice.tv_usec = (limitMs % 1000) * 1000;
        const int r = KSSelect(1, &ready, nullptr, nullptr, &slice);
        if (r < 0) {
            context->errnum = r;
            return TcpError(context, "TCP accept failed in soap_accept()");
        }
        if (r > 0)
            break;
        if (context->accept_timeout) {
            soap_set_receiver_error(context, "Timeout", "TCP accept failed in soap_accept()", SOAP_TCP_ERROR);
            return -1;
        }
        if (KSIsShuttingDown())
            return -1;
    }
    sockaddr_in peer{};
    int length = sizeof peer;
    const SOAP_SOCKET s =
        context->faccept(context, context->master, reinterpret_cast<sockaddr*>(&peer), &length);
    if (!soap_valid_socket(s))
        return TcpError(context, "TCP accept failed in soap_accept()");
    context->socket = s;
    context->ip = ntohl(peer.sin_addr.s_addr);
    context->port = ntohs(peer.sin_port);
    context->keep_alive = ((context->imode | context->omode) & SOAP_IO_KEEPALIVE) != 0 ? -1 : 0;
    const char* failure = nullptr;
    if ((context->accept_flags & SO_LINGER) != 0) {
        linger value{1, 0};
        if (KSSetSockOpt(s, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
            failure = "TCP setsockopt SO_LINGER failed in soap_accept()";
    }
    if (!failure && context->keep_alive && SetOption(s, SOL_SOCKET, SO_KEEPALIVE, 1) != 0)
        failure = "TCP setsockopt SO_KEEPALIVE failed in soap_accept()";
    if (!failure && SetOption(s, IPPROTO_TCP, TCP_NODELAY, 1) != 0)
        failure = "TCP setsockopt TCP_NODELAY failed in soap_accept()";
    if (!failure && context->recv_timeout &&
        SetOption(s, SOL_SOCKET, SO_RCVTIMEO, TimeoutMs(context->recv_timeout)) != 0)
        failure = "TCP setsockopt SO_RCVTIMEO failed in soap_accept()";
    if (!failure && context->send_timeout &&
        SetOption(s, SOL_SOCKET, SO_SNDTIMEO, TimeoutMs(context->send_timeout)) != 0)
        failure = "TCP setsockopt SO_SNDTIMEO failed in soap_accept()";
    if (failure) {
        TcpError(context, failure);
        SoapTcpDisconnect(context);
        return TcpError(context, "TCP accept failed in soap_accept()");
    }
    return s;
}

int SoapPollConnection(soap* context) {
    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    timeval none{};
    if (soap_valid_socket(context->socket)) {
        FD_SET(context->socket, &readSet);
        FD_SET(context->socket, &writeSet);
        FD_SET(context->socket, &errorSet);
        const int r = KSSelect(1, &readSet, &writeSet, &errorSet, &none);
        if (r < 0 || FD_ISSET(context->socket, &errorSet)) {
            soap_set_receiver_error(context, "", "select failed in soap_poll()", SOAP_TCP_ERROR);
            return SOAP_TCP_ERROR;
        }
        // Pending input (or its end) or no room to write: the connection cannot take an answer.
        if (r == 0 || FD_ISSET(context->socket, &readSet) || !FD_ISSET(context->socket, &writeSet))
            return -1;
        return SOAP_OK;
    }
    if (soap_valid_socket(context->master)) {
        FD_SET(context->master, &readSet);
        const int r = KSSelect(1, &readSet, nullptr, nullptr, &none);
        if (r < 0)
            return SOAP_TCP_ERROR;
        return r > 0 ? SOAP_OK : -1;
    }
    return SOAP_OK;
}

int StartSoapServer() {
    int error = 0;
    soap* context = NewSoapServiceContext(&error);
    if (!context)
        return error;
    const int bound = SoapBindMaster(context, g_port.load(), SOAP_SERVER_BACKLOG);
    if (bound < 0) {
        DebugPrintf("gSoap: failed to bind!");
        soap_free(context);
        return bound;
    }
    g_running = true;
    if (KSCreateThread(RunSoapMainThread, context, 8000, 2) >= 0)
        return 0;
    DebugPrintf("gSoap: could not start main server thread");
    g_running = false;
    soap_free(context);
    return -403;
}

void StartSoapServerOnce() {
    static std::once_flag once;
    std::call_once(once, [] { StartSoapServer(); });
}

void SetSoapServerPort(uint16_t port) {
    g_port = port;
}

bool IsSoapServerRunning() {
    return g_running.load();
}

int GetSoapWorkerCount() {
    KSLock();
    const int n = g_workers;
    KSUnlock();
    return n;
}
