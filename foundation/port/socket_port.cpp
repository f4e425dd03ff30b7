/*
 * Moves bytes between a TCP socket and the port's callers through two buffers. Input is received
 * in blocks into m_rx and handed out from there, so each read, peek or readable count has to look
 * at that buffer before the socket. Output goes straight to the socket, or gathers in m_tx while a
 * hold is on and leaves on release, at the size limit, or before a wait for input or draining.
 * MapSend and MapWait turn socket results into the port status, and a negative status stops later
 * writes and waits at their first line.
 */
#include "foundation/port/socket_port.h"

#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

// The port takes over the socket and closes it when destroyed. The receive time starts at
// creation, so a peer that never sends anything still has a measurable idle time.
CSocketPort::CSocketPort(int socket, int serviceId, int sessionNumber)
    : m_socket(socket), m_lastReceive(KSGetTicks()) {
    m_serviceId = serviceId;
    m_sessionNumber = sessionNumber;
    m_echo = 0;
    m_connected = 1;
    m_kind = 2;
}

namespace {
// A held answer larger than this goes out in pieces.
constexpr size_t kHoldLimit = 64 * 1024;
} // namespace

CSocketPort::~CSocketPort() {
    // Held output has to leave before the socket is closed. On a port with a negative status it is
    // dropped.
    if (m_status >= 0)
        SendHeld();
    if (m_socket >= 0)
        KSCloseSocket(m_socket);
}

int CSocketPort::SetSocketTimeout(int option, int ms) {
    // -1 is "no time-out", which the socket option spells 0; a 0 would mean
    // the same, so "test once" becomes the shortest real wait.
    int value = ms < 0 ? 0 : ms == 0 ? 1 : ms;
    return KSSetSockOpt(m_socket, SOL_SOCKET, option, &value, sizeof value);
}

// Copies without touching the socket: with 10 bytes buffered and n = 4 it delivers 4 and leaves 6.
// An empty buffer gives 0.
int CSocketPort::TakeBuffered(char* data, int n) {
    int k = m_rxEnd - m_rxStart;
    if (k > n)
        k = n;
    if (k > 0) {
        std::memcpy(data, m_rx + m_rxStart, static_cast<size_t>(k));
        m_rxStart += k;
    }
    return k;
}

// Switching the hold on again keeps what is already gathered. Releasing it returns the send's
// status, which is where a failure of earlier held writes becomes visible.
int CSocketPort::HoldOutput(bool hold) {
    m_hold = hold;
    return hold ? 0 : SendHeld();
}

int CSocketPort::SendHeld() {
    if (m_tx.empty())
        return m_status;
    const int n = static_cast<int>(m_tx.size());
    const int r = m_status < 0 ? m_status : MapSend(KSSend(m_socket, m_tx.data(), n, 0), n);
    // The buffer is emptied whatever the send's outcome, so held bytes are never sent twice.
    m_tx.clear();
    return r;
}

// Receives to the start of m_rx and replaces its contents, so it may be called only once the
// buffered bytes have been taken. RawReceive meets this by calling it only while its request is
// still short.
int CSocketPort::FillBuffer(int ms) {
    // The peer may wait for what is held before it sends more.
    SendHeld();
    // Waits with poll rather than a socket receive time-out, so a receive costs no option
    // call; a time-out of 0 tests once without waiting.
    if (ms != 0) {
        const int32_t start = KSGetTicks();
        int left = ms;
        for (;;) {
            pollfd p{m_socket, POLLIN, 0};
            const int r = poll(&p, 1, left);
            if (r > 0)
                break;
            if (r == 0)
                return KS_SOCK_TIMEOUT;
            if (errno != EINTR)
                return KSMapSocketError(-1);
            // A signal can interrupt poll early. A limited wait then continues with the remainder,
            // 700 of 1000 ms after 300 ms; an unlimited one keeps its -1.
            if (ms > 0) {
                left = ms - (KSGetTicks() - start);
                if (left <= 0)
                    return KS_SOCK_TIMEOUT;
            }
        }
    }
    ssize_t r;
    do {
        r = recv(m_socket, m_rx, sizeof m_rx, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return KSMapSocketError(-1);
    // A result of 0 means that the peer closed, so it does not count as activity.
    if (r > 0)
        m_lastReceive = KSGetTicks();
    // The echo goes directly to the socket, past MapSend, and so changes neither the status nor
    // the written count.
    if (r > 0 && m_echo)
        KSSend(m_socket, m_rx, static_cast<int>(r), 0);
    m_rxStart = 0;
    m_rxEnd = static_cast<int>(r);
    return static_cast<int>(r);
}

// Takes buffered bytes first, then makes at most five receives under one shared deadline of ms.
// Each brings up to 4096 bytes, so a very large request may come back short and the caller must
// use the returned count.
int CSocketPort::RawReceive(void* data, int n, int ms) {
    if (n <= 0)
        return KS_SOCK_TIMEOUT;
    char* p = static_cast<char*>(data);
    int got = TakeBuffered(p, n);
    const int32_t start = KSGetTicks();
    for (int call = 0; call < 5 && got < n; ++call) {
        int left = ms;
        if (call > 0 && ms > 0) {
            left = ms - (KSGetTicks() - start);
            if (left <= 0)
                break;
        }
        // Bytes already here are delivered without waiting for more.
        if (got > 0 && call == 0)
            left = 0;
        const int r = FillBuffer(left);
        if (r == KS_SOCK_TIMEOUT)
            break;
        if (r <= 0) {
            // Bytes that arrived before the peer went away are delivered
            // first; the next receive reports the broken connection.
            if (got > 0)
                break;
            return r;
        }
        got += TakeBuffered(p + got, n - got);
    }
    // An empty result is reported as a time-out and not as 0, because 0 tells the caller that the
    // connection has ended.
    return got > 0 ? got : KS_SOCK_TIMEOUT;
}

int CSocketPort::MapSend(int sent, int n) {
    if (sent >= n) {
        AddWritten(n);
        m_portLastCount = n;
        m_status = PORT_OK;
    } else if (sent >= 0) {
        // A partial send, say 600 of 1000 bytes, records 600 and a positive status, so the port
        // stays usable and the caller can see how much was taken.
        AddWritten(sent);
        m_portLastCount = sent;
        m_status = PORT_WRITE_INCOMPLETE;
    } else if (sent == KS_SOCK_TIMEOUT) {
        // The last count is left alone here; WriteDevice and WriteGather set it to 0 before they
        // send.
        m_status = PORT_WRITE_INCOMPLETE;
    } else {
        m_connected = 0;
        m_status = PORT_BROKEN;
    }
    return m_status;
}

int CSocketPort::WriteDevice(const void* data, int n) {
    if (m_status < 0)
        return m_status;
    // A bad argument is returned but not stored as the status, so it does not block later writes.
    if (!data || n < 0)
        return PORT_BAD_ARGUMENT;
    m_portLastCount = 0;
    if (n == 0)
        return 0;
    // A held write reports success once its bytes are gathered, before the network has seen them.
    if (m_hold) {
        m_tx.append(static_cast<const char*>(data), static_cast<size_t>(n));
        // The limit is tested after appending: 65000 held bytes plus 1000 make 66000, which passes
        // 65536 and sends all of them.
        if (m_tx.size() >= kHoldLimit && SendHeld() != PORT_OK)
            return m_status;
        // A send at the limit has set the last count to the size of the whole buffer; the caller
        // must see only its own n.
        m_portLastCount = n;
        m_status = PORT_OK;
        return 0;
    }
    return MapSend(KSSend(m_socket, data, n, 0), n);
}

int CSocketPort::WriteGather(const KSBuffer* items, int count) {
    if (m_status < 0)
        return m_status;
    if (!items || count < 0)
        return PORT_BAD_ARGUMENT;
    // Summed in 64 bits so that many large items cannot overflow before the limit test; counts and
    // results of the port are ints.
    int64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += items[i].len;
    m_portLastCount = 0;
    if (total == 0)
        return 0;
    if (total > 0x7FFFFFFF)
        return PORT_BAD_ARGUMENT;
    int n = static_cast<int>(total);
    if (m_hold) {
        for (int i = 0; i < count; ++i)
            if (items[i].len > 0)
                m_tx.append(static_cast<const char*>(items[i].buf), static_cast<size_t>(items[i].len));
        if (m_tx.size() >= kHoldLimit && SendHeld() != PORT_OK)
            return m_status;
        m_portLastCount = n;
        m_status = PORT_OK;
        return 0;
    }
    // The cast only satisfies KSSendVector's non-const parameter.
    return MapSend(KSSendVector(m_socket, const_cast<KSBuffer*>(items), count), n);
}

int CSocketPort::PeekByte() {
    if (m_status < 0)
        return m_status;
    // Buffered bytes arrived before those still in the socket, so the next byte in order is here.
    if (m_rxStart < m_rxEnd) {
        m_status = PORT_OK;
        return static_cast<unsigned char>(m_rx[m_rxStart]);
    }
    unsigned char c;
    if (KSRecv(m_socket, &c, 1, MSG_PEEK) != 1) {
        // This code is negative, so writes and waits return it at once for as long as it stands.
        m_status = PORT_PEEK_FAILED;
        return PORT_PEEK_FAILED;
    }
    m_status = PORT_OK;
    return c;
}

int CSocketPort::GetReadable() {
    int n = 0;
    // The socket knows nothing of bytes already moved to m_rx: 7 waiting there and 3 buffered make
    // 10. If the query fails, only the buffered ones count.
    if (KSIoctl(m_socket, FIONREAD, &n) != 0)
        n = 0;
    return n + (m_rxEnd - m_rxStart);
}

int CSocketPort::MapWait(int result) {
    if (result >= 0) {
        m_status = PORT_OK;
    } else if (result == KS_SOCK_ESHUTDOWN) {
        m_connected = 0;
        m_status = PORT_BROKEN;
    } else if (result == KS_SOCK_TIMEOUT) {
        m_status = PORT_TIMEOUT;
    } else {
        // Other failures get a positive status, so they do not block the port as PORT_BROKEN does.
        m_status = PORT_WRITE_INCOMPLETE;
    }
    return m_status;
}

int CSocketPort::WaitWriteSpace(int n) {
    if (m_status < 0)
        return m_status;
    // While holding, room means room below the gather limit: 60000 held plus 5000 fits, plus 6000
    // does not and asks the socket instead.
    if (m_hold && m_tx.size() + static_cast<size_t>(n > 0 ? n : 0) < kHoldLimit)
        return MapWait(0);
    int r = KSWaitWriteSpace(m_socket, n, m_writeTimeout);
    // Replacing the time-out code by -1 steers it to MapWait's last branch, so a full output path
    // reads as PORT_WRITE_INCOMPLETE and PORT_TIMEOUT stays for input waits.
    return MapWait(r == KS_SOCK_TIMEOUT ? -1 : r);
}

int CSocketPort::WaitWriteDrain(int n) {
    if (m_status < 0)
        return m_status;
    // Held bytes must reach the socket first, or the wait would not cover them.
    SendHeld();
    int r = KSWaitWriteDrain(m_socket, n, m_writeTimeout);
    return MapWait(r == KS_SOCK_TIMEOUT ? -1 : r);
}

int CSocketPort::WaitReadable(int n) {
    if (m_status < 0)
        return m_status;
    SendHeld();
    const int buffered = m_rxEnd - m_rxStart;
    if (buffered >= n && n > 0)
        return MapWait(0);
    // Only the missing part is awaited from the socket: for n = 10 with 4 buffered, 6 more.
    return MapWait(KSWaitReadable(m_socket, n - buffered, m_readTimeout));
}

int CSocketPort::SetWriteTimeout(int ms) {
    // The base class decides first; if it refuses the value, the socket option stays untouched.
    int r = CPort::SetWriteTimeout(ms);
    if (r != 0)
        return r;
    // Sessions set the same time-out before every reply: the option is set on a change only.
    if (ms == m_sndTimeout)
        return 0;
    if (SetSocketTimeout(SO_SNDTIMEO, ms) != 0)
        return -1;
    // Remembered only after the option was accepted, so a failed attempt is repeated on the next
    // call with the same value.
    m_sndTimeout = ms;
    return 0;
}

bool CSocketPort::SetReceiveBufferSize(int n) {
    KSSetSockOpt(m_socket, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    return false;
}

bool CSocketPort::SetSendBufferSize(int n) {
    KSSetSockOpt(m_socket, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    return false;
}

bool CSocketPort::SetNoDelay(bool on) {
    int v = on ? 1 : 0;
    return KSSetSockOpt(m_socket, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

// When allocation fails the socket is not closed, so it still belongs to the caller.
CSocketPort* CreateSocketPort(int serviceId, int socket, int sessionNumber) {
    CSocketPort* port = new (std::nothrow) CSocketPort(socket, serviceId, sessionNumber);
    if (!port)
        return nullptr;
    sockaddr_in peer{};
    int len = sizeof peer;
    // Only an IPv4 peer is recorded, in network byte order. Otherwise the address stays 0 and the
    // port is still returned.
    if (KSGetPeerName(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET)
        port->SetPeerAddress(peer.sin_addr.s_addr);
    port->ResetStatistics();
    return port;
}
