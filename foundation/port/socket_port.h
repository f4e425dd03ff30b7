// CSocketPort: a port over an accepted TCP connection.
#pragma once

#include "foundation/port/port.h"

class CSocketPort : public CTimedPort {
public:
    CSocketPort(int socket, int serviceId, int sessionNumber);
    ~CSocketPort() override;

    int PeekByte() override;
    int WriteGather(const KSBuffer* items, int count) override;
    int GetReadable() override;
    int GetWriteRoom() override { return 4000; }
    int WaitWriteSpace(int n) override;
    int WaitReadable(int n) override;
    int WaitWriteDrain(int n) override;
    int SetWriteTimeout(int ms) override;
    bool SetReceiveBufferSize(int n) override;
    bool SetSendBufferSize(int n) override;
    bool SetNoDelay(bool on) override;
    int GetHandle() override { return m_socket; }
    int RawReceive(void* data, int n, int ms) override;

protected:
    int WriteDevice(const void* data, int n) override;

private:
    int MapWait(int result);
    // Counts what a send of n bytes took and sets the status from its result.
    int MapSend(int sent, int n);
    int SetSocketTimeout(int option, int ms);

    int m_socket;
};

// A socket port for an accepted connection, its statistics started; null
// when it cannot be allocated.
CSocketPort* CreateSocketPort(int serviceId, int socket, int sessionNumber);
