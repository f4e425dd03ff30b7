// CPort: the byte channel under a terminal session (a TCP connection or a
// serial line), seen as a duplex typed stream. Its status records the last
// outcome; once negative it is sticky and every transfer returns it at once.
#pragma once

#include "foundation/stream/zor_stream.h"

#include <cstdint>

struct KSBuffer;

// Port status codes.
enum : int {
    PORT_OK = 0,
    PORT_WRITE_INCOMPLETE = 1,
    PORT_TIMEOUT = 2,
    PORT_PEEK_FAILED = -1,
    PORT_BAD_ARGUMENT = -2,
    PORT_LINE_TOO_LONG = -4,
    PORT_CLOSED = -100,
    PORT_BROKEN = -102,
    PORT_NONE = -200,
};

// Statistics block: words of the 32-byte record.
struct PortStatistics {
    int32_t bytesWritten;
    int32_t reserved1;
    int32_t bytesRead;
    int32_t reserved2[4];
    int32_t resetTick;
};

class CPort : public CZorIStream, public CZorOStream {
public:
    static constexpr int MAX_TIMEOUT_MS = 300000;

    explicit CPort(int kind);
    ~CPort() override = default;

    // Stream halves: the input half reads through Read, the output half
    // writes through WriteDevice; both take their last count and error from
    // the port.
    int ReadBlock(void* data, int n) override;
    int Write(const void* data, int n) final;

    virtual int PeekByte() = 0;
    virtual int Read(void* data, int n) = 0;
    virtual int WriteGather(const KSBuffer* items, int count);
    virtual int ReadLine(char* data, int n, const char* terminators) = 0;
    virtual int GetReadable() = 0;
    virtual int GetWriteRoom() { return 8192; }
    virtual int GetWriteQueued() { return 0; }
    virtual int FlushInput();
    virtual int IsClosed() { return m_status == PORT_CLOSED ? PORT_CLOSED : 0; }
    virtual int ClearStatus();
    virtual int WaitWriteSpace(int) { return 0; }
    virtual int WaitReadable(int n) = 0;
    virtual int WaitWriteDrain(int) { return m_status; }
    virtual int ResetStatus();
    virtual int GetError() { return m_status < 0 ? m_status : 0; }
    virtual int GetEcho(uint8_t* out);
    virtual int SetEcho(uint8_t flag);
    virtual int Close();
    virtual int SetReadTimeout(int ms);
    virtual int SetWriteTimeout(int ms);
    virtual bool SetReceiveBufferSize(int) { return false; }
    virtual bool SetSendBufferSize(int) { return false; }
    virtual bool SetNoDelay(bool) { return false; }
    // While held, writes gather in the port and go out in one device write when released
    // (or before the port waits for input); ports without a gathering buffer ignore it.
    virtual int HoldOutput(bool) { return 0; }

    int ResetStatistics();
    int GetStatistics(PortStatistics* block);
    int GetThroughput(int32_t* ms, int32_t* written, int32_t* read);
    int SetMode(int mode);

    int GetStatus() const { return m_status; }
    int GetKind() const { return m_kind; }
    int GetMode() const { return m_portMode; }
    int GetSessionNumber() const { return m_sessionNumber; }
    int GetServiceId() const { return m_serviceId; }
    int GetLastCount() const { return m_portLastCount; }
    int GetReadTimeout() const { return m_readTimeout; }
    int GetWriteTimeout() const { return m_writeTimeout; }
    bool IsConnected() const { return m_connected != 0; }
    uint32_t GetPeerAddress() const { return m_peerAddress; }
    void SetPeerAddress(uint32_t addr) { m_peerAddress = addr; }

protected:
    // The raw device write behind Write: sets status and last count.
    virtual int WriteDevice(const void* data, int n) = 0;

    void AddRead(int n);
    void AddWritten(int n);

    int32_t m_sessionNumber = -1;
    int32_t m_readTimeout = 0;
    int32_t m_writeTimeout = 0;
    int32_t m_portLastCount = 0;
    PortStatistics m_stats{};
    int32_t m_kind;
    int32_t m_portMode = 0;
    int32_t m_status = PORT_OK;
    uint8_t m_connected = 0;
    int32_t m_serviceId = -1;
    uint32_t m_peerAddress = 0;
    uint8_t m_echo = 0;
};

// Reads and line reads with time-outs over one raw receive operation.
class CTimedPort : public CPort {
public:
    CTimedPort();

    int Read(void* data, int n) override;
    int ReadLine(char* data, int n, const char* terminators) override;

    virtual int GetHandle() { return -1; }
    // Up to n bytes within ms: the count received, -412 when none arrived,
    // 0 or another negative code when the connection failed.
    virtual int RawReceive(void* data, int n, int ms) = 0;
};
