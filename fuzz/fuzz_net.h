// The network set-up of the entries that run code on sockets: a network namespace of the entry's
// own, a stand-in listener on the loopback interface, and a connected pair whose peer end sends
// the input and reads every reply.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fuzz_net {

// 127.0.0.1 as the program's clients take an address.
constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};

// Keeps the entry to a network namespace of its own when the system grants one; false when not.
inline bool OwnNetwork() {
    return unshare(CLONE_NEWNET) == 0;
}

// The same, for entries that connect over loopback: a new namespace's loopback interface is down.
inline void OwnNetworkWithLoopback() {
    if (!OwnNetwork())
        return;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", sizeof request.ifr_name - 1);
    if (ioctl(s, SIOCGIFFLAGS, &request) == 0 && !(request.ifr_flags & IFF_UP)) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ioctl(s, SIOCSIFFLAGS, &request);
    }
    close(s);
}

inline sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A stream listener on a free loopback port, its port in host order in *port; -1 when none opens.
inline int ListenOnLoopback(int backlog, uint16_t* port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_in a = LoopbackAddress(0);
    socklen_t length = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return s;
}

// A stream connection to a loopback port; -1 when it fails.
inline int ConnectToLoopback(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const sockaddr_in a = LoopbackAddress(port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Room for a whole input, or for everything a session answers it, so neither side blocks on a
// send while the other is not reading yet.
inline void WideSendBuffer(int s) {
    int big = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

// A connection without a network: pair[0] for the code under test, pair[1] for its peer.
inline bool OpenPair(int pair[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return false;
    WideSendBuffer(pair[0]);
    WideSendBuffer(pair[1]);
    return true;
}

// Reads and drops until the other end closes (or the socket fails).
inline void Drain(int s) {
    char buffer[4096];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
}

// A peer's whole say: the bytes, then the end of its side.
inline void SendAll(int s, const uint8_t* data, size_t size) {
    if (size > 0)
        send(s, data, size, MSG_NOSIGNAL);
    shutdown(s, SHUT_WR);
}

// The peer that has sent everything; the thread it returns reads the replies until the session's
// end closes.
inline std::thread SendAllThenDrain(int s, const uint8_t* data, size_t size) {
    SendAll(s, data, size);
    return std::thread(Drain, s);
}

} // namespace fuzz_net
