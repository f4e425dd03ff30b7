// One client connection of the web server, and a stream over it for programs that write their
// answer themselves. Tests and fuzz entries record what is written instead of a socket.
#pragma once

#include "foundation/stream/zor_stream.h"

#include <cstdint>
#include <functional>
#include <string>

class CHttpConnection {
public:
    virtual ~CHttpConnection() = default;
    // After this tick count every receive times out at once: the bound on a whole request.
    void SetReceiveDeadline(int32_t ticks) {
        m_deadline = ticks;
        m_hasDeadline = true;
    }
    // Bytes taken; fewer when the client stopped taking them (a short send ends the answer).
    virtual int Send(const void* data, int n) = 0;
    // Up to n bytes within ms: the count, 0 at the client's end, negative on time-out or error.
    virtual int Receive(void* data, int n, int ms) = 0;
    virtual int Socket() const { return -1; }

    int SendText(const std::string& text) { return Send(text.data(), static_cast<int>(text.size())); }
    bool SendAll(const void* data, int n) { return Send(data, n) == n; }
    // Bytes that go out in front of the next send, or when the connection ends: a head and the
    // body that follows it at once leave together. Sent at once where nothing is gained by holding.
    virtual void SendBeforeNext(const std::string& bytes) { SendText(bytes); }

protected:
    // The wait a receive may take: ms, shortened to the deadline; 0 once it has passed.
    int ReceiveWindow(int ms) const;

private:
    int32_t m_deadline = 0;
    bool m_hasDeadline = false;
};

// A connection still receiving its request gives its worker up as soon as another connection waits
// for one once it has sent nothing for HTTP_IDLE_YIELD_MS, or has been receiving for
// HTTP_SLOW_YIELD_MS however it trickles: a client that sends at all sends a request in far less.
constexpr int HTTP_IDLE_YIELD_MS = 2000;
constexpr int HTTP_SLOW_YIELD_MS = 10000;

// A send that makes no progress for this long counts as short: a client that stops reading
// must not hold a worker for ever.
constexpr int HTTP_SEND_STALL_MS = 30000;

class CSocketConnection : public CHttpConnection {
public:
    // Owns the socket and closes it when destroyed.
    explicit CSocketConnection(int socket);
    ~CSocketConnection() override;
    int Send(const void* data, int n) override;
    int Receive(void* data, int n, int ms) override;
    int Socket() const override { return m_socket; }
    void SendBeforeNext(const std::string& bytes) override { m_held += bytes; }
    // Sends what is held. Before the close, the bytes wait in the socket for the close's FIN, so a
    // client reading an answer that ends with the connection gets both in one segment.
    void Flush(bool closing = false);
    // Asked while the client is silent past HTTP_IDLE_YIELD_MS or slow past HTTP_SLOW_YIELD_MS: true
    // when another connection waits for this worker, and the receive then ends as aborted.
    void YieldWhenIdle(std::function<bool()> othersWaiting) { m_othersWaiting = std::move(othersWaiting); }

private:
    // Every byte, or fewer when the client stopped taking them.
    int SendNow(const char* bytes, int n, int flags = 0);
    void DrainUnread();

    int m_socket;
    std::string m_held;
    int32_t m_start;
    int32_t m_lastByte;
    std::function<bool()> m_othersWaiting;
};

// What a test or fuzz entry sees of an answer, and the request bytes it offers.
class CMemoryConnection : public CHttpConnection {
public:
    explicit CMemoryConnection(std::string input = {}) : m_input(std::move(input)) {}
    int Send(const void* data, int n) override;
    int Receive(void* data, int n, int ms) override;
    std::string written;
    // Bytes taken before the connection acts as stalled; negative: no limit.
    long sendLimit = -1;

private:
    std::string m_input;
    size_t m_read = 0;
};

// A duplex stream over a connection that does not own it; the request bytes already read
// past the head come first.
class CConnectionStream : public CZorIStream, public CZorOStream {
public:
    CConnectionStream(CHttpConnection& connection, std::string pending = {})
        : CZorIStream(ModeBinary), CZorOStream(ModeBinary), m_connection(connection),
          m_pending(std::move(pending)) {}
    int ReadBlock(void* buffer, int n) override;
    int Write(const void* buffer, int n) override;

private:
    CHttpConnection& m_connection;
    std::string m_pending;
    size_t m_pendingRead = 0;
};
