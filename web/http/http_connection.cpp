#include "web/http/http_connection.h"

#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"

#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

int CHttpConnection::ReceiveWindow(int ms) const {
    if (!m_hasDeadline)
        return ms;
    const int32_t left = m_deadline - KSGetTicks();
    return left <= 0 ? 0 : (left < ms ? left : ms);
}

CSocketConnection::CSocketConnection(int socket)
    : m_socket(socket), m_start(KSGetTicks()), m_lastByte(m_start) {}

CSocketConnection::~CSocketConnection() {
    Flush(true);
    if (m_socket >= 0) {
        DrainUnread();
        KSCloseSocket(m_socket);
    }
}

// Closing a socket that still holds unread request bytes resets the connection, and the reset can
// destroy the answer before the client reads it (a challenge sent before a body was read). Such a
// close first ends our side and discards what the client still sends, bounded in time and bytes.
void CSocketConnection::DrainUnread() {
    char probe;
    if (recv(m_socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0 || m_socket >= FD_SETSIZE)
        return;
    shutdown(m_socket, SHUT_WR);
    constexpr int kDrainMs = 500, kDrainBytes = 1 << 20;
    const int32_t start = KSGetTicks();
    char sink[4096];
    for (int total = 0; total < kDrainBytes;) {
        const int left = kDrainMs - (KSGetTicks() - start);
        if (left <= 0)
            return;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_socket, &readable);
        timeval wait{left / 1000, (left % 1000) * 1000};
        if (select(m_socket + 1, &readable, nullptr, nullptr, &wait) <= 0)
            return;
        const ssize_t n = recv(m_socket, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0)
            return;
        total += static_cast<int>(n);
    }
}

int CSocketConnection::Send(const void* data, int n) {
    if (m_held.empty())
        return SendNow(static_cast<const char*>(data), n);
    std::string held;
    held.swap(m_held);
    // A small piece joins the held bytes in one send; a large one follows them.
    constexpr int kJoinBytes = 65536;
    if (n > 0 && n <= kJoinBytes) {
        const int before = static_cast<int>(held.size());
        held.append(static_cast<const char*>(data), static_cast<size_t>(n));
        const int sent = SendNow(held.data(), static_cast<int>(held.size())) - before;
        return sent > 0 ? sent : 0;
    }
    if (SendNow(held.data(), static_cast<int>(held.size())) != static_cast<int>(held.size()))
        return 0;
    return SendNow(static_cast<const char*>(data), n);
}

void CSocketConnection::Flush(bool closing) {
    if (m_held.empty())
        return;
    SendNow(m_held.data(), static_cast<int>(m_held.size()), closing ? MSG_MORE : 0);
    m_held.clear();
}

int CSocketConnection::SendNow(const char* bytes, int n, int flags) {
    int sent = 0;
    if (m_socket < 0 || m_socket >= FD_SETSIZE)
        return 0;
    while (sent < n) {
        int r = KSSend(m_socket, bytes + sent, n - sent, MSG_DONTWAIT | flags);
        if (r > 0) {
            sent += r;
            continue;
        }
        if (r != KS_SOCK_TIMEOUT)
            break;
        // No room: each wait for it is bounded. A client that takes nothing for the stall time
        // has stopped reading, and what was sent so far stands.
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(m_socket, &writable);
        timeval wait{};
        KSMsToTimeval(HTTP_SEND_STALL_MS, &wait);
        if (KSSelect(m_socket + 1, nullptr, &writable, nullptr, &wait) <= 0)
            break;
    }
    return sent;
}

int CSocketConnection::Receive(void* data, int n, int ms) {
    if (m_socket < 0 || m_socket >= FD_SETSIZE)
        return -1;
    const int window = ReceiveWindow(ms > 0 ? ms : 1);
    if (window <= 0)
        return KS_SOCK_TIMEOUT;
    // Bytes that have arrived are taken at once; only a socket with nothing waits below.
    if (const int r = KSRecvBounded(m_socket, data, n, MSG_DONTWAIT); r != KS_SOCK_TIMEOUT) {
        if (r > 0)
            m_lastByte = KSGetTicks();
        return r;
    }
    // A silent client is looked at every slice, so that a waiting one need not wait for the whole
    // time-out.
    constexpr int kSliceMs = 250;
    const int32_t start = KSGetTicks();
    for (;;) {
        int slice = window - (KSGetTicks() - start);
        if (slice <= 0)
            return KS_SOCK_TIMEOUT;
        if (m_othersWaiting && slice > kSliceMs)
            slice = kSliceMs;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_socket, &readable);
        timeval wait{};
        KSMsToTimeval(slice, &wait);
        int r = KSSelect(m_socket + 1, &readable, nullptr, nullptr, &wait);
        if (r < 0)
            return r;
        if (r > 0) {
            r = KSRecv(m_socket, data, n, 0);
            if (r > 0)
                m_lastByte = KSGetTicks();
            return r;
        }
        const int32_t now = KSGetTicks();
        if (m_othersWaiting &&
            (now - m_lastByte >= HTTP_IDLE_YIELD_MS || now - m_start >= HTTP_SLOW_YIELD_MS) &&
            m_othersWaiting())
            return KS_SOCK_ECONNABORTED;
    }
}

int CMemoryConnection::Send(const void* data, int n) {
    if (n <= 0)
        return 0;
    long take = n;
    if (sendLimit >= 0) {
        long room = sendLimit - static_cast<long>(written.size());
        take = room < take ? (room > 0 ? room : 0) : take;
    }
    written.append(static_cast<const char*>(data), static_cast<size_t>(take));
    return static_cast<int>(take);
}

int CMemoryConnection::Receive(void* data, int n, int) {
    size_t left = m_input.size() - m_read;
    size_t take = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
    std::memcpy(data, m_input.data() + m_read, take);
    m_read += take;
    return static_cast<int>(take);
}

int CConnectionStream::ReadBlock(void* buffer, int n) {
    char* out = static_cast<char*>(buffer);
    return CZorIStream::MoveInPieces(n, true, [&](int offset, int count) {
        if (m_pendingRead < m_pending.size()) {
            size_t left = m_pending.size() - m_pendingRead;
            size_t take = static_cast<size_t>(count) < left ? static_cast<size_t>(count) : left;
            std::memcpy(out + offset, m_pending.data() + m_pendingRead, take);
            m_pendingRead += take;
            return static_cast<int>(take);
        }
        return m_connection.Receive(out + offset, count, HTTP_SEND_STALL_MS);
    });
}

int CConnectionStream::Write(const void* buffer, int n) {
    const char* bytes = static_cast<const char*>(buffer);
    int r = CZorOStream::MoveInPieces(n, true, [&](int offset, int count) {
        int sent = m_connection.Send(bytes + offset, count);
        return sent > 0 ? sent : -1;
    });
    return r;
}
