// A duplex binary stream over a TCP socket of the KS socket layer. The halves
// share only the handle, so one thread may read while another writes.
#pragma once

#include "foundation/stream/zor_stream.h"

struct sockaddr;

class CZorSockStream : public CZorIStream, public CZorOStream {
public:
    explicit CZorSockStream(int socket = -1, bool owns = true)
        : CZorIStream(ModeBinary), CZorOStream(ModeBinary), m_socket(socket), m_owns(owns) {}
    ~CZorSockStream() override;

    bool IsConnected() const { return m_socket != -1; }
    int GetSocket() const { return m_socket; }
    // -1 when a socket is set already; else the connect result of a new TCP socket.
    int Connect(const sockaddr* address);

    int ReadBlock(void* buffer, int n) override;
    int Write(const void* buffer, int n) override;

private:
    int m_socket;
    bool m_owns;
};
