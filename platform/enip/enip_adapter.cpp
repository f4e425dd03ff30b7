/*
 * Runs the EnipStack engine on Linux sockets. One task polls the listening TCP socket, two UDP
 * sockets, a wake-up eventfd and the open sessions, passes what arrives to the engine under the
 * lock and sends its replies after releasing it. Clock ticks come in from outside under the same
 * lock, and the engine sends its I/O datagrams through SendIo. The calls go in the order
 * initialize, open sockets, start, shutdown; shutdown waits for the task to finish before it drops
 * the engine.
 */
#include "platform/enip/enip_adapter.h"

#include "platform/enip/enip_stack.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Bounds how long an idle task goes without checking for expired sessions and for the port's
// stopping hook, which has no wake-up of its own.
constexpr int kPollMs = 100;
// Also the most that one TCP read takes; a longer UDP datagram is dropped whole.
constexpr size_t kDatagramBytes = 2048;

std::recursive_mutex g_ownLock;
std::unique_ptr<EnipStack> g_stack; // changed only while the task is not running
EnipPort g_port;
int g_tcp = -1;
int g_udp = -1;
int g_io = -1;
uint16_t g_tcpPort = 0;
uint16_t g_ioPort = 0;
int g_sessionSockets[kEnipMaxSessions];
// Per session: when its peer last sent, and when the first byte of a message still incomplete came.
struct SessionClock {
    std::chrono::steady_clock::time_point lastData;
    std::chrono::steady_clock::time_point partialSince;
    // partialSince has a meaning only while this is true.
    bool partial = false;
};
SessionClock g_sessionClocks[kEnipMaxSessions];
std::atomic<bool> g_stop{false};
std::atomic<bool> g_taskRunning{false};
// Written by a shutdown so that the task's wait ends at once, not at its next poll time-out.
int g_wake = -1;

// Holds the port's lock, or the adapter's own when none is given, for one scope. The port must
// supply lock and unlock as a pair, otherwise one lock would be taken and another released.
class Locked {
public:
    Locked() {
        if (g_port.lock)
            g_port.lock(g_port.context);
        else
            g_ownLock.lock();
    }
    ~Locked() {
        if (g_port.unlock)
            g_port.unlock(g_port.context);
        else
            g_ownLock.unlock();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

void CloseSocket(int& s) {
    if (s >= 0)
        close(s);
    // The value -1 marks a slot as free, and it makes a second close harmless.
    s = -1;
}

uint16_t BoundPort(int s) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    return getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

int BoundSocket(int type, uint16_t port) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    int on = 1;
    // Lets a restarted adapter bind again while old connections on the port are still in
    // TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Makes the kernel attach the local address to each datagram, which ReceiveDatagram looks for.
    if (type == SOCK_DGRAM)
        setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(s, 8) != 0)) {
        close(s);
        return -1;
    }
    // A connection can vanish between poll and accept; on a blocking listener, accept would then
    // hold up the whole task.
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

// Takes address and port in host byte order. It does not wait and ignores the result, so a
// datagram that cannot be queued is lost.
void SendIo(void*, uint32_t address, uint16_t port, const uint8_t* data, size_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    to.sin_port = htons(port);
    sendto(g_io, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Receives one datagram with its source and the local address it was sent to.
ssize_t ReceiveDatagram(int s, uint8_t* buffer, size_t size, sockaddr_in& from, uint32_t& local) {
    iovec v{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s, &m, MSG_DONTWAIT);
    local = 0;
    // A datagram larger than the buffer arrives cut off, so it counts as a failed receive.
    if (n < 0 || (m.msg_flags & MSG_TRUNC))
        return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            local = ntohl(info.ipi_spec_dst.s_addr);
        }
    return n;
}

bool SendAll(int s, const std::vector<uint8_t>& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // One send may take only part of the data: if 2000 of 3000 bytes go out, the next round
        // sends the last 1000. Running into the socket's send time-out ends in false.
        ssize_t n = send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void Accept() {
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    // The session socket is left blocking, so SendAll can wait for a slow peer up to the time
    // limit set below; reads pass MSG_DONTWAIT instead.
    int s = accept4(g_tcp, reinterpret_cast<sockaddr*>(&peer), &n, SOCK_CLOEXEC);
    if (s < 0)
        return;
    sockaddr_in local{};
    socklen_t ln = sizeof local;
    // The listener is bound to any address, so only the accepted socket tells which local address
    // the peer used.
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &ln);
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval limit{2, 0}; // a peer that stops reading cannot hold the task
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int slot;
    {
        Locked lock;
        slot = g_stack->OpenSession(ntohl(peer.sin_addr.s_addr), ntohl(local.sin_addr.s_addr));
    }
    // The engine has no slot for this peer, so the connection is closed without a reply.
    if (slot < 0) {
        close(s);
        return;
    }
    g_sessionSockets[slot] = s;
    g_sessionClocks[slot] = SessionClock{std::chrono::steady_clock::now(), {}, false};
}

void EndSession(int slot) {
    {
        Locked lock;
        g_stack->CloseSession(slot);
    }
    CloseSocket(g_sessionSockets[slot]);
}

void ServeSession(int slot) {
    uint8_t buffer[kDatagramBytes];
    ssize_t n = recv(g_sessionSockets[slot], buffer, sizeof buffer, MSG_DONTWAIT);
    // Nothing to read after all is no error. Below, 0 means that the peer closed the connection.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        EndSession(slot);
        return;
    }
    std::vector<uint8_t> out;
    bool keep;
    bool partial;
    {
        Locked lock;
        keep = g_stack->SessionData(slot, buffer, static_cast<size_t>(n), out);
        partial = g_stack->SessionHasPartialMessage(slot);
    }
    SessionClock& clock = g_sessionClocks[slot];
    clock.lastData = std::chrono::steady_clock::now();
    // The clock of a half-received message starts with its first byte, not with each piece.
    if (partial && !clock.partial)
        clock.partialSince = clock.lastData;
    clock.partial = partial;
    // The reply goes out before keep is tested, so a peer about to be disconnected still gets its
    // answer. Sending happens outside the lock, so a slow peer does not hold up the clock tick.
    if (!SendAll(g_sessionSockets[slot], out) || !keep)
        EndSession(slot);
}

void EndExpiredSessions() {
    const auto now = std::chrono::steady_clock::now();
    auto since = [now](std::chrono::steady_clock::time_point t) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
        // Limits the age to the range 0 to 2147483647 ms, about 24.8 days, so that a longer
        // silence does not wrap round to a small number.
        return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX));
    };
    for (int i = 0; i < kEnipMaxSessions; ++i) {
        if (g_sessionSockets[i] < 0)
            continue;
        const SessionClock& clock = g_sessionClocks[i];
        bool expired;
        {
            Locked lock;
            expired = g_stack->SessionExpired(i, since(clock.lastData),
                                              clock.partial ? since(clock.partialSince) : 0);
        }
        if (expired)
            EndSession(i);
    }
}

void ServeEncapsulationDatagram() {
    uint8_t buffer[kDatagramBytes];
    sockaddr_in from{};
    uint32_t local = 0;
    ssize_t n = ReceiveDatagram(g_udp, buffer, sizeof buffer, from, local);
    if (n < 0)
        return;
    std::vector<uint8_t> out;
    {
        Locked lock;
        g_stack->EncapsulationDatagram(buffer, static_cast<size_t>(n), local, out);
    }
    // An empty reply means that the engine has nothing to answer.
    if (!out.empty())
        sendto(g_udp, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
               sizeof from);
}

void ServeIoDatagram() {
    uint8_t buffer[kDatagramBytes];
    sockaddr_in from{};
    uint32_t local = 0;
    ssize_t n = ReceiveDatagram(g_io, buffer, sizeof buffer, from, local);
    if (n < 0)
        return;
    Locked lock;
    g_stack->IoDatagram(buffer, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr));
}

bool Stopping() {
    return g_stop.load() || (g_port.stopping && g_port.stopping(g_port.context));
}

void PassiveWait(void*) {
    while (!Stopping()) {
        EndExpiredSessions();
        pollfd fds[4 + kEnipMaxSessions];
        int slots[4 + kEnipMaxSessions];
        nfds_t n = 0;
        // These four always take entries 0 to 3, in this order, and the tests after poll rely on
        // it.
        for (int s : {g_tcp, g_udp, g_io, g_wake}) {
            slots[n] = -1;
            fds[n++] = pollfd{s, POLLIN, 0};
        }
        for (int i = 0; i < kEnipMaxSessions; ++i)
            if (g_sessionSockets[i] >= 0) {
                slots[n] = i;
                fds[n++] = pollfd{g_sessionSockets[i], POLLIN, 0};
            }
        int r = poll(fds, n, kPollMs);
        if (r < 0 && errno != EINTR)
            break;
        // Both a time-out and an interrupted wait go back to the top, where stopping and expired
        // sessions are checked.
        if (r <= 0)
            continue;
        if (fds[0].revents)
            Accept();
        if (fds[1].revents)
            ServeEncapsulationDatagram();
        if (fds[2].revents)
            ServeIoDatagram();
        // Reading resets the eventfd's counter; otherwise every later poll would return at once.
        if (fds[3].revents) {
            uint64_t count;
            [[maybe_unused]] ssize_t drained = read(g_wake, &count, sizeof count);
        }
        // Errors and hang-ups count too: recv in ServeSession then reports them and the session
        // ends. A connection accepted in this round is not in fds yet and is served from the next
        // one.
        for (nfds_t i = 4; i < n; ++i)
            if (fds[i].revents)
                ServeSession(slots[i]);
    }
    for (int i = 0; i < kEnipMaxSessions; ++i)
        if (g_sessionSockets[i] >= 0)
            EndSession(i);
    // Must stay the last step: once it is false, EnipShutdown may destroy the engine that
    // EndSession has just used.
    g_taskRunning = false;
}

} // namespace

int EnipInitialize(const EnipConfig& config) {
    if (g_stack || g_taskRunning.load())
        return -1;
    g_port = config.port;
    g_stack = std::make_unique<EnipStack>(config);
    g_stack->SetIoSender(SendIo, nullptr);
    // Descriptor 0 is valid, so the array's initial zeros would pass for open sockets.
    for (int& s : g_sessionSockets)
        s = -1;
    return 0;
}

int EnipOpenSockets() {
    if (!g_stack || g_tcp >= 0)
        return -1;
    const EnipConfig& c = g_stack->Config();
    g_tcp = BoundSocket(SOCK_STREAM, c.encapsulationPort);
    g_tcpPort = g_tcp >= 0 ? BoundPort(g_tcp) : 0;
    // UDP takes the TCP port's number (the same when one was asked for).
    g_udp = g_tcp >= 0 ? BoundSocket(SOCK_DGRAM, g_tcpPort) : -1;
    // Each socket is tried only if the one before it succeeded, so a negative g_io stands for a
    // failure of any of the three.
    g_io = g_udp >= 0 ? BoundSocket(SOCK_DGRAM, c.ioPort) : -1;
    g_ioPort = g_io >= 0 ? BoundPort(g_io) : 0;
    if (g_io < 0) {
        CloseSocket(g_tcp);
        CloseSocket(g_udp);
        return -1;
    }
    return 0;
}

int EnipStart() {
    if (!g_stack || g_io < 0)
        return -1;
    // The eventfd is kept over a shutdown and used again by the next start.
    if (g_wake < 0)
        g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The flag is claimed before g_stop is cleared, so a refused second start cannot cancel a stop
    // meant for the running task. Setting it before the task exists also makes an early shutdown
    // wait for it.
    if (g_wake < 0 || g_taskRunning.exchange(true))
        return -1;
    g_stop = false;
    bool started;
    if (g_port.startTask) {
        started = g_port.startTask(g_port.context, "PsvWait", PassiveWait, nullptr, 8000, 23);
    } else {
        std::thread(PassiveWait, nullptr).detach();
        started = true;
    }
    // Without this, EnipShutdown would wait forever for a task that never ran.
    if (!started)
        g_taskRunning = false;
    return started ? 0 : -1;
}

void EnipClockTick(uint32_t nowMs) {
    Locked lock;
    // The engine sends through g_io, so ticks before the sockets are open or after a shutdown do
    // nothing.
    if (g_stack && g_io >= 0)
        g_stack->Tick(nowMs);
}

void EnipMarkProduceDue() {
    Locked lock;
    if (g_stack)
        g_stack->MarkProduceDue();
}

void EnipShutdown() {
    g_stop = true;
    if (g_wake >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t woke = write(g_wake, &one, sizeof one);
    }
    // Waits without the lock, because the task needs it to close its sessions. The caller must not
    // hold the lock either, nor be the task itself, or the wait never ends.
    while (g_taskRunning.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Locked lock;
    CloseSocket(g_tcp);
    CloseSocket(g_udp);
    CloseSocket(g_io);
    g_stack.reset();
}

bool EnipIsRunning() {
    return g_taskRunning.load();
}

// Gives 0 until a bind has succeeded, and keeps the last number after a shutdown.
uint16_t EnipEncapsulationPort() {
    return g_tcpPort;
}

uint16_t EnipIoPort() {
    return g_ioPort;
}

int EnipClass1Count() {
    Locked lock;
    return g_stack ? g_stack->Class1Count() : 0;
}
