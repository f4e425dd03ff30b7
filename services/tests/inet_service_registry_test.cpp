#include "foundation/os/ks_os.h"
#include "services/inetd/inet_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> g_handled;

int EchoOnce(void* socket) {
    int s = static_cast<int>(reinterpret_cast<intptr_t>(socket));
    char c;
    if (recv(s, &c, 1, 0) == 1) {
        char reply[2] = {c, static_cast<char>('0' + (s % 10))};
        send(s, reply, 2, MSG_NOSIGNAL);
    }
    ++g_handled;
    close(s);
    return 0;
}

int ConnectTo(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST(TcpServiceRegistry, EachConnectionGetsItsOwnHandlerAndABusyPortIsNeverServed) {
    KSInit();
    // A port that someone else already listens on.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    int busyPort = ntohs(a.sin_port);
    EXPECT_EQ(RegisterInetService("Busy", EchoOnce, busyPort, 2, 8000, 1), 0);

    // The probe keeps the free port reserved (it never listens, and both sides
    // allow reuse) until the service listens, so no other process's socket can
    // take it in between.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    a.sin_port = 0;
    bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ASSERT_EQ(RegisterInetService("Echo", EchoOnce, port, 2, 8000, 1), 0);

    int first = -1, second = -1;
    for (int i = 0; i < 100 && first < 0; ++i) {
        first = ConnectTo(port);
        if (first < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(probe);
    second = ConnectTo(port);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    send(first, "a", 1, 0);
    send(second, "b", 1, 0);
    char r1[2] = {}, r2[2] = {};
    EXPECT_EQ(recv(first, r1, 2, MSG_WAITALL), 2);
    EXPECT_EQ(recv(second, r2, 2, MSG_WAITALL), 2);
    EXPECT_EQ(r1[0], 'a');
    EXPECT_EQ(r2[0], 'b');
    close(first);
    close(second);

    // Both handlers count after replying: wait until they have, so that a late
    // count is not taken for a connection the busy service served.
    for (int i = 0; i < 500 && g_handled < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(g_handled, 2);

    // The holder's listener is the only one: a connection there is never handed to the service.
    int before = g_handled;
    int s = ConnectTo(busyPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(g_handled, before);
    close(s);
    close(holder);
}

} // namespace
