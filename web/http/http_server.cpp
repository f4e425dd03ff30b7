#include "web/http/http_server.h"

#include "web/http/http_connection.h"
#include "web/http/http_response.h"
#include "web/http/web_request.h"

#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <vector>

namespace {

// A connection and the IPv4 address it came from.
struct Peer {
    int socket;
    uint32_t source;
    int32_t since; // when it was queued
};

struct ServerState {
    std::mutex lock;
    // Workers wait here for a queued connection; a new one wakes one worker, not all of them.
    std::condition_variable work;
    int32_t room = -1; // event counter the accept thread waits on while the queue is full
    std::deque<Peer> queue;
    std::vector<Peer> active; // connections being served, shut down by a stop
    int listener = -1;
    uint16_t port = 0;
    HttpRequestHandler handler = nullptr;
    std::atomic<bool> running{false};
    std::atomic<int> threads{0};
};

ServerState& State() {
    static ServerState state;
    return state;
}

using CLocked = std::unique_lock<std::mutex>;

// What follows runs under the lock.

int ServedFrom(const ServerState& s, uint32_t source) {
    return static_cast<int>(
        std::count_if(s.active.begin(), s.active.end(), [&](const Peer& p) { return p.source == source; }));
}

int BytesWaiting(int socket) {
    int n = 0;
    return KSIoctl(socket, static_cast<int>(FIONREAD), &n) == 0 ? n : 0;
}

// The queued connection a free worker takes: among those whose source holds fewer than its share
// of workers, the first whose request has arrived, else the first; -1 when none may be taken.
int NextQueued(const ServerState& s) {
    const auto mayTake = [&](size_t i) { return ServedFrom(s, s.queue[i].source) < HTTP_WORKERS_PER_SOURCE; };
    int first = -1;
    bool choice = false; // more than one may be taken: which request has arrived decides
    for (size_t i = 0; i < s.queue.size(); ++i) {
        if (!mayTake(i))
            continue;
        if (first >= 0) {
            choice = true;
            break;
        }
        first = static_cast<int>(i);
    }
    if (!choice)
        return first;
    for (size_t i = static_cast<size_t>(first); i < s.queue.size(); ++i) {
        if (mayTake(i) && BytesWaiting(s.queue[i].socket) > 0)
            return static_cast<int>(i);
    }
    return first;
}

// True when a queued connection could take the place of a worker serving this source.
bool OthersWaitFor(const ServerState& s, uint32_t source) {
    return std::any_of(s.queue.begin(), s.queue.end(), [&](const Peer& p) {
        return p.source == source || ServedFrom(s, p.source) < HTTP_WORKERS_PER_SOURCE;
    });
}

// Closes the queued connection that has waited longest without sending a byte, once it has waited
// HTTP_QUEUE_SILENT_MS; false when there is none.
bool DropSilentQueued(ServerState& s) {
    const int32_t now = KSGetTicks();
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
        if (now - it->since >= HTTP_QUEUE_SILENT_MS && BytesWaiting(it->socket) == 0) {
            KSCloseSocket(it->socket);
            s.queue.erase(it);
            return true;
        }
    }
    return false;
}

int AcceptThread(void*) {
    ServerState& s = State();
    KSSetThreadName("WS mini server");
    while (s.running.load() && !KSIsShuttingDown()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s.listener, &readable);
        timeval wait{};
        KSMsToTimeval(200, &wait);
        int r = KSSelect(s.listener + 1, &readable, nullptr, nullptr, &wait);
        if (r <= 0)
            continue;
        sockaddr_in peer{};
        int peerLength = sizeof peer;
        int connection = KSAccept(s.listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
        if (connection < 0)
            continue;
        const uint32_t source = peer.sin_addr.s_addr;
        bool queued = false;
        int32_t seen = 0;
        const int32_t since = KSGetTicks();
        for (bool sampled = false; connection < FD_SETSIZE && s.running.load();) {
            {
                CLocked locked(State().lock);
                if (static_cast<int>(s.queue.size()) >= HTTP_QUEUE_LENGTH)
                    DropSilentQueued(s);
                if (static_cast<int>(s.queue.size()) < HTTP_QUEUE_LENGTH) {
                    s.queue.push_back(Peer{connection, source, KSGetTicks()});
                    queued = true;
                    break;
                }
            }
            // The queue is full: the count is sampled, then the queue looked at again before any
            // wait, so room made in between is not missed.
            if (!sampled) {
                KSWaitEventCounter(s.room, seen, 0);
                sampled = true;
                continue;
            }
            const int32_t left = HTTP_QUEUE_WAIT_MS - (KSGetTicks() - since);
            if (left <= 0)
                break;
            // Woken by room, or soon enough to find a queued connection that has fallen silent.
            KSWaitEventCounter(s.room, seen, left < 100 ? left : 100);
        }
        if (queued)
            s.work.notify_one();
        else
            KSCloseSocket(connection);
    }
    s.threads.fetch_sub(1);
    return 0;
}

int WorkerThread(void*) {
    ServerState& s = State();
    KSSetThreadName("WS worker thread");
    while (s.running.load() && !KSIsShuttingDown()) {
        Peer taken{-1, 0, 0};
        bool roomMade = false;
        {
            CLocked locked(State().lock);
            const int next = NextQueued(s);
            if (next < 0) {
                // Looked at under the lock the accept thread queues under: no connection is missed.
                s.work.wait_for(locked, std::chrono::milliseconds(200));
                continue;
            }
            // Only the accept thread waits for room, and only while the queue is full.
            roomMade = static_cast<int>(s.queue.size()) >= HTTP_QUEUE_LENGTH;
            taken = s.queue[static_cast<size_t>(next)];
            s.queue.erase(s.queue.begin() + next);
            s.active.push_back(taken);
        }
        if (roomMade)
            KSSignalEventCounter(s.room);
        {
            CSocketConnection client(taken.socket);
            client.YieldWhenIdle([&s, source = taken.source] {
                CLocked locked(State().lock);
                return OthersWaitFor(s, source);
            });
            ServeHttpConnection(client, s.handler);
            client.Flush(true); // while a stop can still end it
            CLocked locked(State().lock);
            std::erase_if(s.active, [&](const Peer& p) { return p.socket == taken.socket; });
        } // closed only once it left the active list, so a stop never touches a reused number
        // A queued connection of this source that may be taken now is this worker's next look.
    }
    s.threads.fetch_sub(1);
    return 0;
}

} // namespace

void ServeHttpConnection(CHttpConnection& connection, HttpRequestHandler handler) {
    std::string head;
    char buffer[2048];
    const int32_t start = KSGetTicks();
    connection.SetReceiveDeadline(start + HTTP_REQUEST_RECEIVE_MS);
    CWebRequest request;
    for (;;) {
        int r = ParseRequestHead(head.data(), head.size(), &request);
        if (r == HEAD_COMPLETE)
            break;
        if (r != HEAD_INCOMPLETE) {
            SendStatusResponse(connection, 1, 1, r);
            return;
        }
        int left = HTTP_HEAD_TIMEOUT_MS - (KSGetTicks() - start);
        if (left <= 0)
            return;
        int n = connection.Receive(buffer, sizeof buffer, left);
        if (n == KS_SOCK_TIMEOUT)
            continue;
        if (n <= 0)
            return;
        head.append(buffer, static_cast<size_t>(n));
    }
    sockaddr_in peer{};
    int peerLength = sizeof peer;
    if (connection.Socket() >= 0 &&
        KSGetPeerName(connection.Socket(), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        peer.sin_family == AF_INET)
        request.peerAddress = peer.sin_addr.s_addr;
    if (handler)
        handler(request, connection);
}

int StartHttpServer(uint16_t port, HttpRequestHandler handler) {
    ServerState& s = State();
    if (s.running.load())
        return 0;
    if (s.room < 0)
        s.room = KSCreateEventCounter();
    int listener = KSSocket(AF_INET, SOCK_STREAM);
    if (listener < 0 || s.room < 0)
        return HTTP_ERR_INIT_FAILED;
    int yes = 1;
    KSSetSockOpt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (KSBind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        KSListen(listener, HTTP_QUEUE_LENGTH) < 0 || listener >= FD_SETSIZE) {
        KSCloseSocket(listener);
        return HTTP_ERR_INIT_FAILED;
    }
    int length = sizeof address;
    KSGetSockName(listener, reinterpret_cast<sockaddr*>(&address), &length);
    s.listener = listener;
    s.port = ntohs(address.sin_port);
    s.handler = handler;
    s.running = true;
    s.threads.fetch_add(1);
    if (KSCreateThread(AcceptThread, nullptr, 8000, 2) < 0)
        s.threads.fetch_sub(1);
    for (int i = 0; i < HTTP_WORKER_COUNT; ++i) {
        s.threads.fetch_add(1);
        if (KSCreateThread(WorkerThread, nullptr, 8000, 2) < 0)
            s.threads.fetch_sub(1);
    }
    return 0;
}

int StopHttpServer() {
    ServerState& s = State();
    if (!s.running.exchange(false))
        return 0;
    {
        // Connections in service end at their next read or send.
        CLocked locked(State().lock);
        for (const Peer& connection : s.active)
            KSShutdownSocket(connection.socket, SHUT_RDWR);
    }
    {
        CLocked locked(State().lock);
        s.work.notify_all();
    }
    KSSignalEventCounter(s.room);
    while (s.threads.load() > 0)
        KSSleep(5);
    CLocked locked(State().lock);
    for (const Peer& connection : s.queue)
        KSCloseSocket(connection.socket);
    s.queue.clear();
    KSCloseSocket(s.listener);
    s.listener = -1;
    s.port = 0;
    return 0;
}

bool IsHttpServerRunning() {
    return State().running.load();
}

uint16_t GetHttpServerPort() {
    return State().port;
}
