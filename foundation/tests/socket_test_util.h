// Loopback helpers for the socket, port and message tests: every socket binds
// 127.0.0.1 with an ephemeral port.
#pragma once

#include "foundation/os/ks_os.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline void EnsureKSInit() {
    static std::once_flag once;
    std::call_once(once, [] { KSInit(); });
}

// A listening socket on 127.0.0.1:0; its port in *port.
inline int LoopbackListener(uint16_t* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

inline int ConnectLoopback(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A connected pair: *local is the accepted end, *peer the connecting one.
inline bool LoopbackPair(int* local, int* peer) {
    uint16_t port = 0;
    int l = LoopbackListener(&port);
    if (l < 0)
        return false;
    *peer = ConnectLoopback(port);
    *local = accept(l, nullptr, nullptr);
    close(l);
    return *peer >= 0 && *local >= 0;
}

// Reads exactly n bytes from a raw socket, giving up after about two seconds.
inline int ReadExactly(int s, void* buf, int n) {
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int got = 0;
    while (got < n) {
        ssize_t r = recv(s, static_cast<char*>(buf) + got, static_cast<size_t>(n - got), 0);
        if (r <= 0)
            break;
        got += static_cast<int>(r);
    }
    return got;
}
