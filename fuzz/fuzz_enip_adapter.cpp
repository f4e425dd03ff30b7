// The composed program's EtherNet/IP adapter on its real sockets, fed what a scanner sends: byte 0
// picks a TCP session stream (sent in two pieces cut at byte 1), a datagram to the encapsulation
// port, or an I/O datagram after a class 1 connection was opened on a TCP session; what the PLC
// writes reaches the application side (the implicit area, remote inputs, the data blocks).
// Each input ends with a request the adapter always answers, so the adapter's task has handled
// everything before the next input starts. Every input starts a fresh adapter, so its first
// session handle (0x004D0101) and first connection id (0x10000001) are the same each time: a
// message after RegisterSession, a connected message or an I/O datagram in the corpus carries
// the live values and passes the adapter's checks.
#include "comms/eip/ethernet_ip.h"
#include "comms/register/register_memory.h"
#include "foundation/os/ks_os.h"
#include "fuzz/enip_messages.h"
#include "fuzz/fuzz_net.h"
#include "platform/enip/enip_adapter.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// ListIdentity: answered on TCP and UDP alike.
const uint8_t kListIdentity[24] = {0x63};

int Open(int type, uint16_t port) {
    int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    timeval limit{2, 0}; // a lost answer ends the input, never the campaign
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a = fuzz_net::LoopbackAddress(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

void Send(int s, const void* data, size_t n) {
    if (n > 0)
        send(s, data, n, MSG_NOSIGNAL);
}

// One encapsulation reply on a TCP session: header, then its length.
std::vector<uint8_t> ReadReply(int s) {
    std::vector<uint8_t> reply(24);
    size_t got = 0;
    while (got < reply.size()) {
        ssize_t n = recv(s, reply.data() + got, reply.size() - got, 0);
        if (n <= 0)
            return {};
        got += static_cast<size_t>(n);
        if (got == 24 && reply.size() == 24)
            reply.resize(24 + static_cast<size_t>(reply[2] | reply[3] << 8));
    }
    return reply;
}

void SessionStream(const uint8_t* body, size_t n, size_t cut) {
    int s = Open(SOCK_STREAM, EnipEncapsulationPort());
    if (s < 0)
        return;
    Send(s, body, cut);
    Send(s, body + cut, n - cut);
    shutdown(s, SHUT_WR); // the adapter ends the session at the end of the stream
    fuzz_net::Drain(s);
    close(s);
}

void EncapsulationDatagram(const uint8_t* body, size_t n) {
    int s = Open(SOCK_DGRAM, EnipEncapsulationPort());
    if (s < 0)
        return;
    Send(s, body, n);
    Send(s, kListIdentity, sizeof kListIdentity);
    // Answers come in order; the last one is the ListIdentity's.
    uint8_t buffer[2048];
    while (recv(s, buffer, sizeof buffer, 0) > 0 && buffer[0] != 0x63) {
    }
    close(s);
}

void IoDatagram(const uint8_t* body, size_t n) {
    int tcp = Open(SOCK_STREAM, EnipEncapsulationPort());
    if (tcp < 0)
        return;
    const std::vector<uint8_t> reg = enip_fuzz::RegisterSession();
    Send(tcp, reg.data(), reg.size());
    const std::vector<uint8_t> open = enip_fuzz::ForwardOpen(enip_fuzz::SessionHandle(ReadReply(tcp)));
    Send(tcp, open.data(), open.size());
    ReadReply(tcp);
    int io = Open(SOCK_DGRAM, EnipIoPort());
    if (io >= 0) {
        Send(io, body, n);
        close(io);
    }
    // The task serves the I/O socket before the sessions in each round.
    Send(tcp, kListIdentity, sizeof kListIdentity);
    ReadReply(tcp);
    close(tcp);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The adapter binds its ports: keep to a network namespace of its own when granted.
    fuzz_net::OwnNetworkWithLoopback();
    KSInit();
    ComposeProgram();
    InitRegisterMemory(-1);
    SetEtherNetIpPorts(0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096)
        return 0;
    StopEtherNetIpAdapter();
    if (StartEtherNetIpAdapter() != 0 || !EnipIsRunning())
        return 0;
    const uint8_t* body = data + 2;
    size_t n = size - 2;
    switch (data[0] % 3) {
    case 0:
        SessionStream(body, n, data[1] < n ? data[1] : n);
        break;
    case 1:
        EncapsulationDatagram(body, n);
        break;
    default:
        IoDatagram(body, n);
        break;
    }
    return 0;
}
