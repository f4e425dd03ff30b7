// CSNTP: the camera's SNTP client (and, when asked, time server) on UDP port 123. It asks the
// configured server, or the NTP multicast group and the broadcast address when none is set, until
// an answer sets the clock; afterwards it takes over announced time at most every 1024 s.
#pragma once

#include "comms/services/service_callback.h"
#include "foundation/hooks/sntp_hooks.h"
#include "foundation/thread/thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

constexpr uint16_t SNTP_PORT = 123;
constexpr uint8_t SNTP_SERVICE_CODE = 3;
constexpr int kSntpPacketSize = 48;
// Seconds from 1900 (NTP's epoch) to 1970.
constexpr uint32_t kNtpEpochOffset = 2208988800u;
constexpr uint32_t kSntpMulticastGroup = 0xE0000101; // 224.0.1.1
constexpr uint32_t kSntpBroadcast = 0xFFFFFFFF;
constexpr int kSntpReceiveTimeoutMs = 16000;
constexpr int32_t kSntpPollMs = 16000;
constexpr uint32_t kSntpBroadcastSeconds = 16;
constexpr uint32_t kSntpUpdateSeconds = 1024;

// The UDP socket the service talks through (a fake in tests). Addresses in host byte order.
class ISntpTransport {
public:
    virtual ~ISntpTransport() = default;
    // Binds port 123 with its options and joins the multicast group; true when all that worked.
    virtual bool Open(int32_t* lastResult) = 0;
    virtual void Close() = 0;
    // The send result (bytes or a negative code).
    virtual int Send(const uint8_t* data, int size, uint32_t address, uint16_t port) = 0;
    // Bytes received (at most size), KS_SOCK_TIMEOUT after the receive time-out, or another
    // negative code.
    virtual int Receive(uint8_t* data, int size, uint32_t* address, uint16_t* port) = 0;
};

class CSNTP : public ISNTPClient {
public:
    class CBGCallback : public CServiceCallback {
    public:
        explicit CBGCallback(CSNTP& owner) : m_owner(owner) {}
        int WriteStatus(CZorOStream* stream) override;

    private:
        CSNTP& m_owner;
    };

    class CSNTPThread : public CThread {
    public:
        explicit CSNTPThread(CSNTP* owner) : m_owner(owner) {}
        int Run() override;

    private:
        CSNTP* m_owner;
    };

    // Without a transport the service opens its own UDP socket.
    explicit CSNTP(ISntpTransport* transport = nullptr);
    ~CSNTP() override;

    void SetServerAddress(uint32_t address) override { m_serverAddress = address; }
    bool IsRunning() const override;
    bool IsSynchronised() const override { return m_synchronised.load(); }
    int Start(int serving, int synchronised) override;
    int Stop() override;
    void AddListener(CSNTPEventListener* listener) override;
    void RegisterStatus() override;

    // The thread's loop.
    void Run();
    // Judges one received datagram from the sender (host byte order).
    void HandleDatagram(const uint8_t* data, int size, uint32_t from, uint16_t port);
    // What the loop does after each receive: requests while not synchronised, broadcasts when
    // serving.
    void Tick();
    void SendRequest();
    // An answer to the request in m_packet, or a broadcast.
    void SendServerPacket(bool broadcast, uint32_t to, uint16_t port);

    int32_t LastSocketResult() const { return m_lastResult.load(); }
    // Clocks for tests: wall seconds since 1970 and milliseconds; null restores the system's.
    void SetClocks(uint32_t (*seconds)(), int32_t (*milliseconds)());

private:
    uint32_t Now() const;
    int32_t NowMs() const;
    void TakeOver(const uint8_t* data);

    uint8_t m_packet[kSntpPacketSize]{};
    CSNTPThread m_thread{this};
    CBGCallback m_status{*this};
    std::unique_ptr<ISntpTransport> m_ownedTransport;
    ISntpTransport* m_transport;
    std::atomic<int32_t> m_lastResult{0};
    std::mutex m_listenerLock;
    std::vector<CSNTPEventListener*> m_listeners; // newest first
    uint32_t m_referenceSeconds = 0;              // NTP seconds of the last time taken over
    uint32_t m_referenceFraction = 0;
    std::atomic<uint32_t> m_serverAddress{0};
    std::atomic<bool> m_synchronised{false};
    std::atomic<bool> m_serving{false};
    std::atomic<bool> m_stop{false};
    int32_t m_pollMark = 0;
    uint32_t m_lastBroadcast = 0;
    uint32_t (*m_seconds)() = nullptr;
    int32_t (*m_milliseconds)() = nullptr;
};

// The program's one SNTP service.
CSNTP& GetSNTP();
// Makes it the time module's SNTP client.
void RegisterSNTPClient();
