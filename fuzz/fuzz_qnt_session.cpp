// A QNT server session of the composed program, fed what a peer sends on an accepted
// connection: whole and partial 64-byte command packets, which the peer then closes. The
// session answers each packet with a status packet and pushes status on its own; the peer
// drains them.
#include "comms/qnt/qnt_server.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "inspection/product/product.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

void ReadReplies(int s) {
    char buffer[4096];
    while (recv(s, buffer, sizeof buffer, 0) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Commands can start inspections and products that talk to the network: keep to a network
    // namespace of its own when the system grants one.
    unshare(CLONE_NEWNET);
    KSInit();
    ComposeProgram();
    InitRegisterMemory(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (size > 0)
        send(pair[1], data, size, MSG_NOSIGNAL);
    shutdown(pair[1], SHUT_WR);
    std::thread peer(ReadReplies, pair[1]);
    QntServerSession(pair[0]); // closes its end
    peer.join();
    close(pair[1]);
    while (CProduct* p = FirstProduct())
        DeleteProduct(p);
    return 0;
}
