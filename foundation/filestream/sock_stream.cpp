/*
 * Runs a stream's block reads and writes over a socket, with MoveInPieces given a lambda that
 * receives or sends one piece. The destructor closes the socket only when the stream owns it.
 */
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
    // Stored before connecting, so the destructor closes the socket even when the connection
    // fails.
    m_socket = s;
    m_owns = true; // a socket made here is the stream's own whatever the caller gave
    return KSConnect(m_socket, address, 16);
}

int CZorSockStream::ReadBlock(void* buffer, int n) {
    auto* out = static_cast<char*>(buffer);
    return CZorIStream::MoveInPieces(n, m_socket != -1,
                                     [&](int at, int count) { return KSRecv(m_socket, out + at, count, 0); });
}

int CZorSockStream::Write(const void* buffer, int n) {
    const auto* in = static_cast<const char*>(buffer);
    return CZorOStream::MoveInPieces(n, m_socket != -1,
                                     [&](int at, int count) { return KSSend(m_socket, in + at, count, 0); });
}
