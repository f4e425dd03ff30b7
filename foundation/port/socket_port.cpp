#include "foundation/port/socket_port.h"

#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>

CSocketPort::CSocketPort(int socket, int serviceId, int sessionNumber) : m_socket(socket) {
    m_serviceId = serviceId;
    m_sessionNumber = sessionNumber;
    m_echo = 0;
    m_connected = 1;
    m_kind = 2;
}

CSocketPort::~CSocketPort() {
    if (m_socket >= 0)
        KSCloseSocket(m_socket);
}

int CSocketPort::SetSocketTimeout(int option, int ms) {
    // -1 is "no time-out", which the socket option spells 0; a 0 would mean
    // the same, so "test once" becomes the shortest real wait.
    int value = ms < 0 ? 0 : ms == 0 ? 1 : ms;
    return KSSetSockOpt(m_socket, SOL_SOCKET, option, &value, sizeof value);
}

int CSocketPort::RawReceive(void* data, int n, int ms) {
    int32_t start = KSGetTicks();
    SetSocketTimeout(SO_RCVTIMEO, ms);
    if (n <= 0)
        return KS_SOCK_TIMEOUT;
    char* p = static_cast<char*>(data);
    int got = 0;
    for (int call = 0; call < 5 && got < n; ++call) {
        int r = KSRecv(m_socket, p + got, n - got, 0);
        if (r == KS_SOCK_TIMEOUT)
            break;
        if (r <= 0) {
            // Bytes that arrived before the peer went away are delivered
            // first; the next receive reports the broken connection.
            if (got > 0)
                break;
            return r;
        }
        if (m_echo)
            KSSend(m_socket, p + got, r, 0);
        got += r;
        if (got < n && ms >= 0) {
            int left = ms - (KSGetTicks() - start);
            if (left <= 0)
                break;
            SetSocketTimeout(SO_RCVTIMEO, left);
        }
    }
    return got > 0 ? got : KS_SOCK_TIMEOUT;
}

int CSocketPort::MapSend(int sent, int n) {
    if (sent >= n) {
        AddWritten(n);
        m_portLastCount = n;
        m_status = PORT_OK;
    } else if (sent >= 0) {
        AddWritten(sent);
        m_portLastCount = sent;
        m_status = PORT_WRITE_INCOMPLETE;
    } else if (sent == KS_SOCK_TIMEOUT) {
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
    if (!data || n < 0)
        return PORT_BAD_ARGUMENT;
    m_portLastCount = 0;
    if (n == 0)
        return 0;
    return MapSend(KSSend(m_socket, data, n, 0), n);
}

int CSocketPort::WriteGather(const KSBuffer* items, int count) {
    if (m_status < 0)
        return m_status;
    if (!items || count < 0)
        return PORT_BAD_ARGUMENT;
    int64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += items[i].len;
    m_portLastCount = 0;
    if (total == 0)
        return 0;
    if (total > 0x7FFFFFFF)
        return PORT_BAD_ARGUMENT;
    int n = static_cast<int>(total);
    return MapSend(KSSendVector(m_socket, const_cast<KSBuffer*>(items), count), n);
}

int CSocketPort::PeekByte() {
    if (m_status < 0)
        return m_status;
    unsigned char c;
    if (KSRecv(m_socket, &c, 1, MSG_PEEK) != 1) {
        m_status = PORT_PEEK_FAILED;
        return PORT_PEEK_FAILED;
    }
    m_status = PORT_OK;
    return c;
}

int CSocketPort::GetReadable() {
    int n = 0;
    if (KSIoctl(m_socket, FIONREAD, &n) != 0)
        return 0;
    return n;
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
        m_status = PORT_WRITE_INCOMPLETE;
    }
    return m_status;
}

int CSocketPort::WaitWriteSpace(int n) {
    if (m_status < 0)
        return m_status;
    int r = KSWaitWriteSpace(m_socket, n, m_writeTimeout);
    return MapWait(r == KS_SOCK_TIMEOUT ? -1 : r);
}

int CSocketPort::WaitWriteDrain(int n) {
    if (m_status < 0)
        return m_status;
    int r = KSWaitWriteDrain(m_socket, n, m_writeTimeout);
    return MapWait(r == KS_SOCK_TIMEOUT ? -1 : r);
}

int CSocketPort::WaitReadable(int n) {
    if (m_status < 0)
        return m_status;
    return MapWait(KSWaitReadable(m_socket, n, m_readTimeout));
}

int CSocketPort::SetWriteTimeout(int ms) {
    int r = CPort::SetWriteTimeout(ms);
    if (r != 0)
        return r;
    return SetSocketTimeout(SO_SNDTIMEO, ms) == 0 ? 0 : -1;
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

CSocketPort* CreateSocketPort(int serviceId, int socket, int sessionNumber) {
    CSocketPort* port = new (std::nothrow) CSocketPort(socket, serviceId, sessionNumber);
    if (!port)
        return nullptr;
    sockaddr_in peer{};
    int len = sizeof peer;
    if (KSGetPeerName(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET)
        port->SetPeerAddress(peer.sin_addr.s_addr);
    port->ResetStatistics();
    return port;
}
