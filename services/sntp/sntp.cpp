/*
 * Keeps the system clock in step with NTP time over UDP and, when serving, passes time on to other
 * hosts. Start opens the transport and launches the thread; its loop in Run receives a datagram,
 * has HandleDatagram judge it, then calls Tick for timed requests and broadcasts. An accepted
 * answer reaches TakeOver, which sets the clock and tells the listeners. Outgoing and received
 * messages share the buffer m_packet, which has no lock, so these steps belong to the service
 * thread while it runs.
 */
#include "services/sntp/sntp.h"

#include "foundation/net/ks_socket.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/time/zor_time.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// NTP fields are big-endian. Reading byte by byte works for any host byte order and alignment: 00
// 00 04 00 gives 1024.
uint32_t ReadWord(const uint8_t* at) {
    return (uint32_t(at[0]) << 24) | (uint32_t(at[1]) << 16) | (uint32_t(at[2]) << 8) | at[3];
}

void WriteWord(uint8_t* at, uint32_t value) {
    at[0] = uint8_t(value >> 24);
    at[1] = uint8_t(value >> 16);
    at[2] = uint8_t(value >> 8);
    at[3] = uint8_t(value);
}

enum : int { kModeClient = 3, kModeServer = 4, kModeBroadcast = 5 };
constexpr int kTransmitOffset = 40;

class CUdpTransport : public ISntpTransport {
public:
    bool Open(int32_t* lastResult) override {
        m_socket = KSSocket(AF_INET, SOCK_DGRAM);
        if (m_socket < 0) {
            *lastResult = m_socket;
            return false;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(SNTP_PORT);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        int r = KSBind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local);
        const int timeout = kSntpReceiveTimeoutMs;
        const int on = 1;
        // From here r holds the first failure: later checked steps run only while it is 0, and its
        // code reaches the caller through lastResult.
        if (r == 0)
            r = KSSetSockOpt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (r == 0)
            r = KSSetSockOpt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        if (r == 0) {
            KSSetSockOpt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            ip_mreq group{};
            group.imr_multiaddr.s_addr = htonl(kSntpMulticastGroup);
            group.imr_interface.s_addr = htonl(INADDR_ANY);
            r = KSSetSockOpt(m_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
            const unsigned char off = 0;
            // The result is not kept in r, so a stack that refuses this option does not stop the
            // service from opening.
            KSSetSockOpt(m_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
        }
        *lastResult = r;
        if (r != 0) {
            Close();
            return false;
        }
        return true;
    }
    void Close() override {
        if (m_socket >= 0)
            KSCloseSocket(m_socket);
        m_socket = -1;
    }
    int Send(const uint8_t* data, int size, uint32_t address, uint16_t port) override {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(address);
        return KSSendTo(m_socket, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    int Receive(uint8_t* data, int size, uint32_t* address, uint16_t* port) override {
        sockaddr_in from{};
        int length = sizeof from;
        const int n = KSRecvFrom(m_socket, data, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // After a time-out or failure the caller's address and port stay as they were.
        if (n >= 0) {
            *address = ntohl(from.sin_addr.s_addr);
            *port = ntohs(from.sin_port);
        }
        return n;
    }

private:
    int m_socket = -1;
};

} // namespace

int CSNTP::CBGCallback::WriteStatus(CZorOStream* stream) {
    stream->WriteUChar(SNTP_SERVICE_CODE);
    stream->WriteUChar(m_owner.IsRunning() ? 1 : 0);
    stream->WriteUChar(m_owner.IsSynchronised() ? 1 : 0);
    return stream->GetState();
}

int CSNTP::CSNTPThread::Run() {
    if (m_owner)
        m_owner->Run();
    return 0;
}

// A transport passed in stays the caller's and must outlive this object; only the one made here is
// owned.
CSNTP::CSNTP(ISntpTransport* transport) {
    if (!transport) {
        m_ownedTransport = std::make_unique<CUdpTransport>();
        transport = m_ownedTransport.get();
    }
    m_transport = transport;
}

CSNTP::~CSNTP() {
    RemoveServiceCallback(&m_status);
    std::lock_guard<std::mutex> hold(m_listenerLock);
    m_listeners.clear();
}

uint32_t CSNTP::Now() const {
    return m_seconds ? m_seconds() : KSGetTime();
}

int32_t CSNTP::NowMs() const {
    return m_milliseconds ? m_milliseconds() : KSGetTicks();
}

void CSNTP::SetClocks(uint32_t (*seconds)(), int32_t (*milliseconds)()) {
    m_seconds = seconds;
    m_milliseconds = milliseconds;
}

void CSNTP::RegisterStatus() {
    AddServiceCallback(&m_status);
}

void CSNTP::AddListener(CSNTPEventListener* listener) {
    if (!listener)
        return;
    std::lock_guard<std::mutex> hold(m_listenerLock);
    // The list does not own its listeners, and one added twice is called twice.
    m_listeners.insert(m_listeners.begin(), listener);
}

// Returns 0 without applying the arguments when the thread already runs. A non-zero synchronised
// makes Run skip its first request and Tick send none, so the clock then changes only through time
// that others announce.
int CSNTP::Start(int serving, int synchronised) {
    if (IsRunning())
        return 0;
    int32_t result = 0;
    const bool opened = m_transport->Open(&result);
    m_lastResult = result;
    if (!opened)
        return SNTP_START_NO_SOCKET;
    m_serving = serving != 0;
    m_synchronised = synchronised != 0;
    // A stop asked for while nothing ran must not end the new run at once.
    m_stop = false;
    m_thread.SetName("SNTP");
    if (m_thread.Start(4096, 2) < 0) {
        m_transport->Close();
        return 2;
    }
    return 0;
}

// The first call sets the flag and returns 0 without waiting; a repeated call returns 2 while the
// thread is still running. The loop sees the flag only after Receive returns, which can take the
// whole receive time-out.
int CSNTP::Stop() {
    if (!m_stop.exchange(true))
        return 0;
    return IsRunning() ? 2 : 0;
}

bool CSNTP::IsRunning() const {
    return m_thread.GetRunState() == CThread::RUNNING;
}

void CSNTP::SendRequest() {
    std::memset(m_packet, 0, sizeof m_packet);
    m_packet[0] = 35; // leap 0, version 4, mode 3 (client)
    // Loaded once, so the test and the send use the same server even if SetServerAddress runs in
    // between.
    const uint32_t server = m_serverAddress.load();
    if (server != 0) {
        m_lastResult = m_transport->Send(m_packet, kSntpPacketSize, server, SNTP_PORT);
    } else {
        m_lastResult = m_transport->Send(m_packet, kSntpPacketSize, kSntpMulticastGroup, SNTP_PORT);
        // This result replaces the multicast one, so m_lastResult tells only how the broadcast
        // went.
        m_lastResult = m_transport->Send(m_packet, kSntpPacketSize, kSntpBroadcast, SNTP_PORT);
    }
}

void CSNTP::SendServerPacket(bool broadcast, uint32_t to, uint16_t port) {
    if (broadcast) {
        std::memset(m_packet, 0, sizeof m_packet);
        m_packet[0] = (4 << 3) | kModeBroadcast;
        // The poll interval is a power of two: 2^4 = 16 s, the same as kSntpBroadcastSeconds.
        m_packet[2] = 4;
        to = kSntpBroadcast;
        port = SNTP_PORT;
    } else {
        // Turns the request in m_packet into the answer: the mask keeps the client's version bits
        // and drops leap and mode. A version 4 request, 0x23, becomes 0x24.
        m_packet[0] = static_cast<uint8_t>((m_packet[0] & 0x38) | kModeServer);
    }
    m_packet[1] = 1;
    // Precision as a signed power of two: 0xEC is -20, about a microsecond.
    m_packet[3] = 0xEC;
    std::memset(m_packet + 4, 0, 8);
    std::memcpy(m_packet + 12, "LOCL", 4);
    WriteWord(m_packet + 16, m_referenceSeconds);
    WriteWord(m_packet + 20, m_referenceFraction);
    WriteWord(m_packet + kTransmitOffset, Now() + kNtpEpochOffset);
    WriteWord(m_packet + kTransmitOffset + 4,
              (KSGetMicroTicks() << 10) | (static_cast<uint32_t>(rand()) & 0x3FF));
    m_lastResult = m_transport->Send(m_packet, kSntpPacketSize, to, port);
}

void CSNTP::TakeOver(const uint8_t* data) {
    m_referenceSeconds = ReadWord(data + kTransmitOffset);
    m_referenceFraction = ReadWord(data + kTransmitOffset + 4);
    m_synchronised = true;
    // Unsigned arithmetic also carries this past the 2036 wrap of NTP seconds: 0 - 2208988800
    // gives 2085978496, the right Unix time. The clock is set before the listeners run, so they
    // already read the new time.
    KSSetSystemTime(m_referenceSeconds - kNtpEpochOffset);
    {
        // The lock is held during the calls, so a listener must not call AddListener from
        // OnTimeSynchronised; the mutex is not recursive.
        std::lock_guard<std::mutex> hold(m_listenerLock);
        for (CSNTPEventListener* listener : m_listeners)
            listener->OnTimeSynchronised();
    }
    // The clock may just have jumped, so the broadcast interval is counted afresh from the new
    // time.
    if (m_serving)
        m_lastBroadcast = Now();
}

void CSNTP::HandleDatagram(const uint8_t* data, int size, uint32_t from, uint16_t port) {
    // A short datagram holds no whole message; judging it would reuse the last one's bytes.
    if (size < kSntpPacketSize)
        return;
    // The copy lets SendServerPacket build its answer in place from the client's own message.
    std::memcpy(m_packet, data, kSntpPacketSize);
    const int mode = m_packet[0] & 7;
    if (mode == kModeClient) {
        if (m_serving && m_synchronised)
            SendServerPacket(false, from, port);
        return;
    }
    if (mode != kModeServer && mode != kModeBroadcast)
        return;
    // No time (transmit 0) or no valid stratum: the sender is not synchronised itself.
    const int stratum = m_packet[1];
    if (stratum == 0 || stratum > 15 ||
        (ReadWord(m_packet + kTransmitOffset) == 0 && ReadWord(m_packet + kTransmitOffset + 4) == 0))
        return;
    const uint32_t server = m_serverAddress.load();
    // With a configured server, time from other senders is ignored; with none, whoever answers or
    // broadcasts first is taken.
    if (server != 0 && from != server)
        return;
    // Seconds since the last time taken over, in Unix time. Taken at 1700000000 and now 1700000500
    // gives 500, so the datagram is ignored. If nothing was taken yet, or the clock was set back,
    // the unsigned result is normally far above 1024 and the time is accepted.
    const uint32_t since = Now() - (m_referenceSeconds - kNtpEpochOffset);
    if (m_synchronised && since <= kSntpUpdateSeconds)
        return;
    TakeOver(m_packet);
}

void CSNTP::Tick() {
    const int32_t now = NowMs();
    if (now - m_pollMark > kSntpPollMs) {
        if (!m_synchronised)
            SendRequest();
        // The mark moves on even when no request was needed. A tick that does this sends no
        // broadcast; that waits for a later tick.
        m_pollMark = now;
    } else if (m_serving && Now() - m_lastBroadcast > kSntpBroadcastSeconds) {
        SendServerPacket(true, kSntpBroadcast, SNTP_PORT);
        m_lastBroadcast = Now();
    }
}

void CSNTP::Run() {
    if (!m_synchronised)
        SendRequest();
    m_pollMark = NowMs();
    // Zero makes a broadcast due from the start when serving, unless TakeOver sets the mark first.
    m_lastBroadcast = 0;
    uint8_t datagram[kSntpPacketSize];
    while (!m_stop) {
        uint32_t from = 0;
        uint16_t port = 0;
        const int n = m_transport->Receive(datagram, sizeof datagram, &from, &port);
        if (n >= 0) {
            HandleDatagram(datagram, n, from, port);
        } else if (n != KS_SOCK_TIMEOUT) {
            // Any error but a time-out ends the service; the code stays readable through
            // LastSocketResult, and Start can open a new socket.
            m_lastResult = n;
            break;
        }
        Tick();
    }
    // Cleared so that the next Stop counts as a first request again.
    m_stop = false;
    m_transport->Close();
}

CSNTP& GetSNTP() {
    // Never destroyed: its thread may still be running while the program exits.
    static CSNTP& service = *new CSNTP;
    return service;
}

void RegisterSNTPClient() {
    SetSNTPClient(&GetSNTP());
}
