// CSocketPort: a port over an accepted TCP connection.
#pragma once

#include "foundation/port/port.h"

#include <atomic>
#include <cstdint>
#include <string>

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
    int HoldOutput(bool hold) override;
    int GetHandle() override { return m_socket; }
    int RawReceive(void* data, int n, int ms) override;
    // Ticks of the last receive that brought bytes, or of the port's creation; read by other threads.
    int32_t LastReceiveTicks() const { return m_lastReceive.load(); }

protected:
    int WriteDevice(const void* data, int n) override;

private:
    int MapWait(int result);
    // Counts what a send of n bytes took and sets the status from its result.
    int MapSend(int sent, int n);
    int SetSocketTimeout(int option, int ms);
    // One receive into the input buffer (waiting up to ms, -1 without limit): the count,
    // 0 when the peer closed, or a negative code.
    int FillBuffer(int ms);
    int TakeBuffered(char* data, int n);
    // Sends what a hold gathered: the port status.
    int SendHeld();

    int m_socket;
    // Received bytes not yet read: a frame is read with one receive, not one per byte.
    char m_rx[4096];
    int m_rxStart = 0;
    int m_rxEnd = 0;
    int m_sndTimeout = -2; // what SO_SNDTIMEO holds; -2 not set yet
    // Output gathered while held; only the session's own thread writes its port.
    bool m_hold = false;
    std::string m_tx;
    std::atomic<int32_t> m_lastReceive;
};

// A socket port for an accepted connection, its statistics started; null
// when it cannot be allocated.
CSocketPort* CreateSocketPort(int serviceId, int socket, int sessionNumber);
