#include "foundation/filestream/sock_stream.h"

#include <sys/socket.h>

#include "foundation/net/ks_socket.h"

CZorSockStream::~CZorSockStream() {
    if (m_owns && m_socket != -1)
        KSCloseSocket(m_socket);
}

int CZorSockStream::Connect(const sockaddr* address) {
    if (m_socket != -1)
        return -1;
    int s = KSSocket(AF_INET, SOCK_STREAM);
    if (s < 0)
        return s;
    m_socket = s;
    m_owns = true; // a socket made here is the stream's own whatever the caller gave
    return KSConnect(m_socket, address, 16);
}

int CZorSockStream::ReadBlock(void* buffer, int n) {
    if (n < 0 || m_socket == -1) {
        CZorIStream::m_lastError = ErrBadArgument;
        CZorIStream::m_lastCount = 0;
        return ErrBadArgument;
    }
    CZorIStream::m_lastError = 0;
    auto* out = static_cast<char*>(buffer);
    int moved = 0;
    while (moved < n) {
        int result = KSRecv(m_socket, out + moved, n - moved, 0);
        if (result < 0) {
            CZorIStream::m_state |= StateFailed;
            CZorIStream::m_lastError = result;
            break;
        }
        if (result == 0) {
            CZorIStream::m_state |= StateEnd;
            break;
        }
        moved += result;
    }
    CZorIStream::m_lastCount = moved;
    return moved == n ? 0 : 1;
}

int CZorSockStream::Write(const void* buffer, int n) {
    if (n < 0 || m_socket == -1) {
        CZorOStream::m_lastError = ErrBadArgument;
        CZorOStream::m_lastCount = 0;
        return ErrBadArgument;
    }
    CZorOStream::m_lastError = 0;
    const auto* in = static_cast<const char*>(buffer);
    int moved = 0;
    while (moved < n) {
        int result = KSSend(m_socket, in + moved, n - moved, 0);
        if (result < 0) {
            CZorOStream::m_state |= StateFailed;
            CZorOStream::m_lastError = result;
            break;
        }
        if (result == 0) {
            CZorOStream::m_state |= StateEnd;
            break;
        }
        moved += result;
    }
    CZorOStream::m_lastCount = moved;
    return moved == n ? 0 : 1;
}
