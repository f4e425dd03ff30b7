/*
 * Moves channel bytes through rings and two loops per link. Write fills a transmit ring and
 * signals; TransmitLoop turns ring bytes into frames through SendRound and SendFrame. ReceiveLoop
 * feeds ReceivePass and HandleFrame, which fill the ring that Read empties. Incoming frames also
 * free transmit space and reopen a stalled sender, while Timer counts ticks towards a resend or
 * probe. One mutex guards all this and is released during device waits. A link is opened, then a
 * channel created and connected, before its frames flow.
 */
#include "comms/serial/mux_link.h"

#include "foundation/os/ks_os.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// One lock for every link and channel.
std::mutex g_linkLock;

constexpr int kMinRing = 1080;
// Positions are 16 bits wide and compared by signed difference, which works only while they lie at
// most 32767 apart. This cap keeps the bytes in flight within that reach.
constexpr int kMaxRing = 32767;
constexpr int kMaxWindow = 4095;

// CRC-16, polynomial 0x1021, most significant bit first.
struct CrcTable {
    // Entry i is byte i after eight shifts. For i = 1 the value starts at 0x0100, reaches 0x8000
    // after seven shifts, and the eighth drops the top bit and leaves 0x1021.
    uint16_t entries[256];
    constexpr CrcTable() : entries() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b)
                c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
            entries[i] = c;
        }
    }
};
constexpr CrcTable kCrcTable;

// Distance from b to a on the 16-bit circle, negative when a lies behind b. Diff(5, 65530) wraps
// to 11, eleven bytes ahead, where a plain comparison would call 5 the older position.
int16_t Diff(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

std::chrono::milliseconds Ms(int ms) {
    return std::chrono::milliseconds(ms);
}

} // namespace

// The crc argument is the running value, so the result for one block can seed the next. Zero
// length returns the seed unchanged.
uint16_t LinkCrc16(const uint8_t* data, size_t length, uint16_t crc) {
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>(crc << 8) ^ kCrcTable.entries[(crc >> 8) ^ data[i]];
    return crc;
}

// Returns the bytes used: 13 for a bare acknowledgement, or 13 + length + 2 with data, so 100
// payload bytes make 115.
int EncodeLinkFrame(uint8_t source, uint8_t destination, uint16_t window, uint16_t sendPosition,
                    uint16_t receivePosition, const uint8_t* payload, int length, uint8_t* out) {
    out[0] = kLinkSync;
    out[1] = source;
    out[2] = destination;
    Put16(out + 3, static_cast<uint16_t>(length));
    Put16(out + 5, window);
    Put16(out + 7, sendPosition);
    Put16(out + 9, receivePosition);
    // Ten bytes, from the source at out[1] to the end of the receive position at out[10].
    uint16_t headerCheck = LinkCrc16(out + 1, 10);
    Put16(out + 11, headerCheck);
    if (length <= 0)
        return kLinkHeaderBytes;
    std::memcpy(out + kLinkHeaderBytes, payload, static_cast<size_t>(length));
    // The seed ties the payload to its header: behind a header with another check value, the same
    // payload fails the test in ReceivePass.
    Put16(out + kLinkHeaderBytes + length, LinkCrc16(payload, static_cast<size_t>(length), headerCheck));
    return kLinkHeaderBytes + length + 2;
}

// ---- Channel ----

CLinkChannel::CLinkChannel(CMuxLink* link, int number, int rxSize, int txSize)
    : m_link(link), m_number(number), m_rxSize(std::clamp(rxSize, kMinRing, kMaxRing)),
      m_txSize(std::clamp(txSize, kMinRing, kMaxRing)) {
    // A failed allocation leaves null instead of throwing. OpenChannel tests both pointers and
    // discards the channel, so the other methods index the rings without a test.
    m_rx = new (std::nothrow) uint8_t[m_rxSize];
    m_tx = new (std::nothrow) uint8_t[m_txSize];
}

CLinkChannel::~CLinkChannel() {
    delete[] m_rx;
    delete[] m_tx;
}

// The -100 set by Close survives, so clearing does not revive a closed channel; the initial -200
// becomes 0.
void CLinkChannel::ClearStatus() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    if (m_status != -100)
        m_status = 0;
}

// Drops buffered bytes and puts both directions back to position 0. The peer has to start over
// too, since HandleFrame measures its positions against these. Remote number, active flag and
// status stay.
void CLinkChannel::Reset() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    m_rxRead = m_rxCount = 0;
    m_txWrite = m_txRead = m_txCount = 0;
    m_rxPosition = m_sendPosition = m_ackPosition = m_highestSent = 0;
    m_peerWindow = kMaxWindow;
    m_ackNeeded = m_dataSinceAck = m_sendNeeded = m_blocked = m_waitingAck = m_taken = false;
    m_ackWaitTicks = m_blockedTicks = m_duplicateAcks = 0;
}

// Waits for all n bytes, the timeout or a close, then copies what is there: 0 means n bytes, 2
// means fewer. A negative timeout sets no limit. A reader woken by Close still gets the buffered
// bytes.
int CLinkChannel::Read(void* buffer, int n) {
    if (n < 0 || n > kMaxRing || (n > 0 && !buffer))
        return -2;
    std::unique_lock<std::mutex> lock(g_linkLock);
    if (m_status == -100)
        return -100;
    auto ready = [&] { return m_rxCount >= n || m_status == -100; };
    if (m_readTimeoutMs < 0)
        m_rxReady.wait(lock, ready);
    else
        m_rxReady.wait_for(lock, Ms(m_readTimeoutMs), ready);
    int take = std::min(n, m_rxCount);
    auto* out = static_cast<uint8_t*>(buffer);
    for (int i = 0; i < take; ++i) {
        out[i] = m_rx[m_rxRead];
        m_rxRead = (m_rxRead + 1) % m_rxSize;
    }
    m_rxCount -= take;
    bytesRead += take;
    // Reading frees receive space. Timer turns this flag into an acknowledgement frame, so a
    // sender stalled on a full window hears of the room.
    if (take > 0)
        m_taken = true;
    return take == n ? 0 : 2;
}

// Only queues; the transmit side does the sending. A timeout can leave a partial write, answered
// with 1: with 300 bytes free and n = 400, 300 are queued.
int CLinkChannel::Write(const void* buffer, int n) {
    if (n < 0 || (n > 0 && !buffer))
        return -2;
    std::unique_lock<std::mutex> lock(g_linkLock);
    if (m_status == -100)
        return -100;
    auto room = [&] { return m_txSize - m_txCount >= n || m_status == -100; };
    if (m_writeTimeoutMs < 0)
        m_txSpace.wait(lock, room);
    else
        m_txSpace.wait_for(lock, Ms(m_writeTimeoutMs), room);
    // Tested again because the wait gives up the lock and Close may have run meanwhile.
    if (m_status == -100)
        return -100;
    int put = std::min(n, m_txSize - m_txCount);
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (int i = 0; i < put; ++i) {
        m_tx[m_txWrite] = in[i];
        m_txWrite = (m_txWrite + 1) % m_txSize;
    }
    m_txCount += put;
    bytesWritten += put;
    if (put > 0) {
        m_sendNeeded = true;
        m_link->Signal();
    }
    return put == n ? 0 : 1;
}

// Takes one byte at a time, so text after the terminator stays in the ring. Past the argument
// checks, every exit leaves buffer zero-terminated with the text so far: 0 for a line, 2 on
// timeout, -4 when full, -100 when closed.
int CLinkChannel::ReadLine(char* buffer, int n, const char* terminators) {
    if (n < 3 || n > kMaxRing || !buffer || !terminators)
        return -2;
    // One deadline covers the whole line, so bytes trickling in do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + Ms(m_readTimeoutMs);
    std::unique_lock<std::mutex> lock(g_linkLock);
    int length = 0;
    for (;;) {
        if (m_status == -100) {
            buffer[length] = 0;
            return -100;
        }
        if (m_rxCount == 0) {
            bool got = m_readTimeoutMs < 0
                           ? (m_rxReady.wait(lock, [&] { return m_rxCount > 0 || m_status == -100; }), true)
                           : m_rxReady.wait_until(lock, deadline, [&] { return m_rxCount > 0 || m_status == -100; });
            if (!got) {
                buffer[length] = 0;
                return 2;
            }
            continue;
        }
        char c = static_cast<char>(m_rx[m_rxRead]);
        m_rxRead = (m_rxRead + 1) % m_rxSize;
        --m_rxCount;
        ++bytesRead;
        m_taken = true;
        // strchr also matches the end of its own string, so a zero byte is kept out of the test
        // and stored as data. With CR as terminator, the bytes CR, CR, a, b, CR give the single
        // line "ab".
        if (c != 0 && std::strchr(terminators, c) && (c != '\r' || length > 0)) {
            buffer[length] = 0;
            return 0;
        }
        if (c == '\r' && std::strchr(terminators, c))
            continue; // a CR before anything else ends nothing
        buffer[length++] = c;
        // One place is kept for the closing zero: with n = 4 the third character ends the call
        // with -4, even if a terminator comes next.
        if (length >= n - 1) {
            buffer[length] = 0;
            return -4;
        }
    }
}

int CLinkChannel::Peek() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    // A byte is 0 to 255, so -5 for an empty ring cannot be mistaken for data.
    return m_rxCount > 0 ? m_rx[m_rxRead] : -5;
}

int CLinkChannel::Available() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    return m_rxCount;
}

int CLinkChannel::TxFree() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    return m_txSize - m_txCount;
}

int CLinkChannel::TxHeld() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    return m_txCount;
}

void CLinkChannel::FlushRx() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    m_rxRead = m_rxCount = 0;
    // m_rxPosition is kept, since these bytes count as received and must not be sent again; only
    // the freed room has to be announced.
    m_taken = true;
}

void CLinkChannel::FlushTx() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    // Bytes already sent stay until acknowledged; the rest goes.
    m_txCount = static_cast<uint16_t>(m_highestSent - m_ackPosition);
    // The write index falls back to just behind the bytes kept: with m_txRead 1000, 200 bytes kept
    // and a ring of 1080 it becomes 120.
    m_txWrite = (m_txRead + m_txCount) % m_txSize;
    m_sendPosition = m_highestSent;
}

void CLinkChannel::Kick() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    m_sendNeeded = true;
    m_link->Signal();
}

// Reserves nothing, so another writer may take the room first. A request larger than the ring
// could never be met and is refused at once. An unlimited timeout becomes 0x7FFFFFFF ms, just
// under 25 days.
int CLinkChannel::WaitForTxSpace(int n) {
    std::unique_lock<std::mutex> lock(g_linkLock);
    if (n > m_txSize)
        return -2;
    bool ok = m_txSpace.wait_for(lock, Ms(m_writeTimeoutMs < 0 ? 0x7FFFFFFF : m_writeTimeoutMs),
                                 [&] { return m_txSize - m_txCount >= n || m_status == -100; });
    return ok && m_status != -100 ? 0 : 1;
}

int CLinkChannel::WaitForRxData(int n) {
    std::unique_lock<std::mutex> lock(g_linkLock);
    if (n > m_rxSize)
        return -2;
    // The bytes stay in the ring; the answer 2 covers both a timeout and a closed channel.
    bool ok = m_rxReady.wait_for(lock, Ms(m_readTimeoutMs < 0 ? 0x7FFFFFFF : m_readTimeoutMs),
                                 [&] { return m_rxCount >= n || m_status == -100; });
    return ok && m_status != -100 ? 0 : 2;
}

// ---- Link ----

CMuxLink::CMuxLink(int port) : m_port(port) {}

// Both loops walk m_channels, so Close has to end them before the channels are deleted. Streams
// handed out by this link end here too.
CMuxLink::~CMuxLink() {
    if (m_state == 0)
        Close();
    for (CLinkChannel*& c : m_channels) {
        delete c;
        c = nullptr;
    }
}

// Called with the shared lock held. m_wake is the condition the transmit loop tests, so a signal
// given before its wait begins is not lost.
void CMuxLink::Signal() {
    m_wake = true;
    m_event.notify_all();
}

// State -2 is closed, 0 open. The parser is put back to its start, so half a frame from an earlier
// session is not completed with new bytes. Without threads both stop values are 2, which Close
// takes as already ended.
int CMuxLink::Open(int rxSize, int txSize, bool startThreads) {
    if (m_state != -2)
        return kPortOpen;
    rxSize = std::clamp(rxSize, 128, kMaxRing);
    txSize = std::clamp(txSize, 128, kMaxRing);
    if (OpenPortDevice(m_port, rxSize, txSize) != 0)
        return -1;
    m_state = 0;
    m_needed = kLinkHeaderBytes;
    m_havePending = false;
    if (!startThreads) {
        m_txStop = m_rxStop = 2;
        return 0;
    }
    if (!StartThreads()) {
        m_state = -2;
        ClosePortDevice(m_port);
        return -1;
    }
    return 0;
}

// Stop values are 0 for running, 1 for asked to stop and 2 for ended. They are set to 0 before the
// threads exist, or a loop could find an old 2 and leave at once. If only the transmit thread
// starts, it is stopped and awaited, so a failed start leaves no thread using this link.
bool CMuxLink::StartThreads() {
    {
        std::lock_guard<std::mutex> lock(g_linkLock);
        m_txStop = 0;
        m_rxStop = 0;
        m_lastTimer = KSGetTicks();
    }
    bool tx = KSCreateThread(TxThread, this, 1500, 2) >= 0;
    bool rx = tx && KSCreateThread(RxThread, this, 2011, 2) >= 0;
    if (tx && rx)
        return true;
    std::unique_lock<std::mutex> lock(g_linkLock);
    if (!tx)
        m_txStop = 2;
    if (!rx)
        m_rxStop = 2;
    if (m_txStop == 0)
        m_txStop = 1;
    Signal();
    while (m_txStop != 2 || m_rxStop != 2)
        m_stopped.wait_for(lock, Ms(100));
    return false;
}

// Wakes blocked readers and writers, then asks both loops to stop. The wait gives up the lock,
// which the loops need to finish. The device is closed last, when neither loop can still call it.
// A link thread must not call this: it would wait for itself.
int CMuxLink::Close() {
    std::unique_lock<std::mutex> lock(g_linkLock);
    if (m_state != 0)
        return kPortNoDevice;
    for (CLinkChannel* c : m_channels) {
        if (!c)
            continue;
        c->port = -2;
        c->m_active = false;
        c->m_status = -100;
        c->m_rxReady.notify_all();
        c->m_txSpace.notify_all();
    }
    if (m_txStop != 2)
        m_txStop = 1;
    if (m_rxStop != 2)
        m_rxStop = 1;
    // Reaches a transmit loop waiting on m_event. A loop waiting on the device sees its stop value
    // when that wait, given at most 200 ms, returns.
    Signal();
    while (m_txStop != 2 || m_rxStop != 2)
        m_stopped.wait_for(lock, Ms(100));
    m_state = -2;
    lock.unlock();
    return ClosePortDevice(m_port);
}

void CMuxLink::ReceiveNow() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    if (m_state == 0)
        ReceivePass();
}

void CMuxLink::TransmitNow() {
    std::lock_guard<std::mutex> lock(g_linkLock);
    if (m_state != 0)
        return;
    // Each call counts as one tick whatever the clock says, so a caller without threads makes a
    // retransmission due on the 19th call after an unanswered send.
    Timer();
    SendRound();
}

// The new channel is inactive: Timer, SendRound and HandleFrame pass it by until Connect. The link
// owns it until DeleteChannel or the link's destructor.
CLinkChannel* CMuxLink::OpenChannel(int number, int rxSize, int txSize) {
    std::lock_guard<std::mutex> lock(g_linkLock);
    if (m_state != 0 || number < -1 || number >= kLinkChannels)
        return nullptr;
    if (number == -1) {
        for (int i = kLinkChannels - 1; i >= 8 && number == -1; --i)
            if (!m_channels[i])
                number = i;
        if (number == -1)
            return nullptr;
    } else if (m_channels[number]) {
        return nullptr;
    }
    auto* c = new (std::nothrow) CLinkChannel(this, number, rxSize, txSize);
    // The destructor frees whichever ring was obtained, as deleting a null array does nothing.
    if (!c || !c->m_rx || !c->m_tx) {
        delete c;
        return nullptr;
    }
    c->m_peerWindow = kMaxWindow;
    m_channels[number] = c;
    return c;
}

// remote goes out as the destination of this channel's frames and is compared with the source of
// incoming ones, so the two ends must name each other.
int CMuxLink::Connect(CLinkChannel* channel, int port, int remote) {
    if (!channel)
        return -200;
    if (port < 0 || port >= kSerialPortCount || remote < 0 || remote >= kLinkChannels)
        return -2;
    std::lock_guard<std::mutex> lock(g_linkLock);
    channel->port = port;
    channel->m_remote = remote;
    channel->m_active = true;
    channel->m_status = 0;
    return 0;
}

// Gives queued bytes up to five seconds to be acknowledged, then deletes the channel either way.
// The slot is emptied under the lock first, so the loops can no longer reach the channel through
// the table.
void CMuxLink::DeleteChannel(CLinkChannel* channel) {
    if (!channel)
        return;
    channel->SetTimeouts(channel->m_readTimeoutMs, 5000);
    channel->Kick();
    {
        std::unique_lock<std::mutex> lock(g_linkLock);
        channel->m_txSpace.wait_for(lock, Ms(5000), [&] { return channel->m_txCount == 0 || channel->m_status == -100; });
        for (CLinkChannel*& c : m_channels)
            if (c == channel)
                c = nullptr;
    }
    delete channel;
}

int CMuxLink::TxThread(void* self) {
    char name[24];
    std::snprintf(name, sizeof name, "Link Tx-%d", static_cast<CMuxLink*>(self)->m_port);
    KSSetThreadName(name);
    static_cast<CMuxLink*>(self)->TransmitLoop();
    return 0;
}

int CMuxLink::RxThread(void* self) {
    char name[24];
    std::snprintf(name, sizeof name, "Link Rx-%d", static_cast<CMuxLink*>(self)->m_port);
    KSSetThreadName(name);
    static_cast<CMuxLink*>(self)->ReceiveLoop();
    return 0;
}

// Sends when a tick is due, when a signal comes or when the device has room again. The tick is
// tested first, so frequent signals cannot hold back Timer.
void CMuxLink::TransmitLoop() {
    std::unique_lock<std::mutex> lock(g_linkLock);
    while (m_txStop == 0) {
        int now = KSGetTicks();
        int since = now - m_lastTimer;
        if (since >= kLinkTickMs) {
            m_lastTimer = now;
            Timer();
            SendRound();
            continue;
        }
        if (m_blockedThreshold == 0) {
            // The wait ends by the next tick: 20 ms after the last one, it lasts at most 35 ms.
            m_event.wait_for(lock, Ms(kLinkTickMs - since), [&] { return m_wake || m_txStop != 0; });
        } else {
            // The device was too full for another frame, so a signal would not help and the wait
            // is for room. The lock is dropped because all links share it.
            lock.unlock();
            PortDeviceWaitTxSpace(m_port, kLinkTxThreshold, kLinkTickMs - since);
            lock.lock();
        }
        m_wake = false;
        if (m_txStop == 0)
            SendRound();
    }
    m_txStop = 2;
    m_stopped.notify_all();
}

void CMuxLink::ReceiveLoop() {
    std::unique_lock<std::mutex> lock(g_linkLock);
    while (m_rxStop == 0) {
        // Copied under the lock, as ReceivePass changes it. It is 13 between frames and payload
        // plus 2 once a header is in.
        int needed = m_needed;
        lock.unlock();
        PortDeviceWaitRxBytes(m_port, needed, 200);
        lock.lock();
        if (m_rxStop == 0)
            ReceivePass();
    }
    m_rxStop = 2;
    m_stopped.notify_all();
}

// Counts and sets flags but sends nothing; SendRound acts on the result.
void CMuxLink::Timer() {
    for (CLinkChannel* c : m_channels) {
        if (!c || !c->m_active)
            continue;
        if (c->m_waitingAck)
            ++c->m_ackWaitTicks;
        else if (c->m_blocked)
            ++c->m_blockedTicks;
        else if (c->m_txCount > 0)
            c->m_sendNeeded = true;
        if (c->m_dataSinceAck || c->m_taken) {
            c->m_ackNeeded = true;
            c->m_taken = false;
        }
    }
}

// Sends while the device has more than 129 bytes free, enough for the largest frame built here, 13
// + 100 + 2 = 115. Passes repeat while they make progress, up to m_roundLimit.
void CMuxLink::SendRound() {
    int space = PortDeviceTxFree(m_port);
    for (int pass = 0; space > kLinkTxThreshold && pass < m_roundLimit; ++pass) {
        bool progress = false;
        for (int k = 0; k < kLinkChannels && space > kLinkTxThreshold; ++k) {
            int index = (m_roundRobin + k) % kLinkChannels;
            CLinkChannel* c = m_channels[index];
            if (!c || !c->m_active)
                continue;
            // More than 18 ticks of 55 ms is about a second. Only the send position goes back;
            // m_highestSent stays, so a late acknowledgement of the first sending is still
            // accepted.
            if (c->m_waitingAck && c->m_ackWaitTicks > kLinkRetransmitTicks) {
                // No acknowledgement for too long: everything unacknowledged again.
                c->m_sendPosition = c->m_ackPosition;
                c->m_sendNeeded = true;
                c->m_waitingAck = false;
                c->m_ackWaitTicks = 0;
            }
            // The frame announcing a larger window may have been lost, so the channel is unblocked
            // for a try that makes the peer answer.
            if (c->m_blocked && c->m_blockedTicks > kLinkRetransmitTicks) {
                c->m_sendNeeded = true; // a window probe
                c->m_blocked = false;
                c->m_blockedTicks = 0;
            }
            if (c->m_sendNeeded && !c->m_blocked) {
                // The cast keeps the difference right across the wrap. With 500 bytes queued, 200
                // in flight and a window of 250, 300 are unsent and n becomes 50.
                int inFlight = static_cast<uint16_t>(c->m_sendPosition - c->m_ackPosition);
                int unsent = c->m_txCount - inFlight;
                if (unsent > 0) {
                    int n = std::min(c->m_peerWindow - inFlight, unsent);
                    // With no window left, one byte goes out all the same. A probe alone does not
                    // count as progress and starts no further pass.
                    bool probe = n <= 0;
                    if (probe)
                        n = 1;
                    if (SendFrame(*c, n) && !probe)
                        progress = true;
                } else {
                    c->m_sendNeeded = false;
                }
            }
            // A data frame just sent has cleared this flag, so a bare acknowledgement goes out
            // only if one is still owed.
            if (c->m_ackNeeded && SendFrame(*c, 0))
                progress = true;
            space = PortDeviceTxFree(m_port);
            m_roundRobin = (index + 1) % kLinkChannels;
        }
        if (!progress)
            break;
    }
    // Tells TransmitLoop whether to wait for device room or for a signal.
    m_blockedThreshold = space <= kLinkTxThreshold ? kLinkTxThreshold : 0;
}

// If the device does not take the whole frame, positions and flags stay as they were and the same
// bytes can be tried again.
bool CMuxLink::SendFrame(CLinkChannel& c, int length) {
    int inFlight = static_cast<uint16_t>(c.m_sendPosition - c.m_ackPosition);
    int offset = (c.m_txRead + inFlight) % c.m_txSize;
    // A frame does not cross the end of the ring: with a ring of 1080 and offset 1050, 100 bytes
    // are cut to 30 and the next frame starts at offset 0.
    length = std::min({length, kLinkSendPayload, c.m_txSize - offset});
    uint8_t payload[kLinkSendPayload];
    for (int i = 0; i < length; ++i)
        payload[i] = c.m_tx[offset + i];
    uint8_t frame[kLinkHeaderBytes + kLinkSendPayload + 2];
    uint16_t window = static_cast<uint16_t>(std::min(c.m_rxSize - c.m_rxCount, kMaxWindow));
    int size = EncodeLinkFrame(static_cast<uint8_t>(c.m_number), static_cast<uint8_t>(c.m_remote), window,
                               c.m_sendPosition, c.m_rxPosition, payload, length, frame);
    if (WritePortDevice(m_port, frame, size, 0) != size)
        return false;
    c.m_ackNeeded = false;
    c.m_dataSinceAck = false;
    if (length == 0)
        return true;
    c.m_sendPosition = static_cast<uint16_t>(c.m_sendPosition + length);
    // During a resend the position lies behind the highest one and must not pull it back, or
    // acknowledgements of bytes already sent would be refused.
    if (Diff(c.m_sendPosition, c.m_highestSent) > 0)
        c.m_highestSent = c.m_sendPosition;
    inFlight += length;
    if (inFlight >= c.m_txCount) {
        c.m_sendNeeded = false;
    } else if (inFlight < c.m_peerWindow) {
        c.m_sendNeeded = true;
    } else {
        c.m_blocked = true;
        c.m_blockedTicks = 0;
    }
    // Later frames do not restart the count, or a busy channel could put off its timeout for ever.
    if (!c.m_waitingAck) {
        c.m_waitingAck = true;
        c.m_ackWaitTicks = 0;
    }
    return true;
}

// Parses what the device already holds and returns when a part is missing. m_havePending keeps a
// checked header across calls, so a frame still arriving is resumed at its payload.
void CMuxLink::ReceivePass() {
    for (int frames = 0; frames < m_passLimit;) {
        if (!m_havePending) {
            if (PortDeviceAvailable(m_port) <= 12) {
                m_needed = kLinkHeaderBytes;
                return;
            }
            uint8_t sync = 0;
            if (ReadPortDevice(m_port, &sync, 1, 0) != 1)
                return;
            if (sync != kLinkSync)
                continue;
            uint8_t header[12];
            if (ReadPortDevice(m_port, header, 12, 0) != 12)
                return;
            int length = Get16(header + 2);
            // Both tests come before the length is used, because it sizes the read into body,
            // which holds 511 + 2 bytes.
            if (LinkCrc16(header, 10) != Get16(header + 10) || length > kLinkMaxPayload) {
                ++m_rejected; // the hunt for the next sync byte goes on
                continue;
            }
            if (length == 0) {
                HandleFrame(header, nullptr, 0);
                ++frames;
                continue;
            }
            std::memcpy(m_pendingHeader, header, sizeof header);
            m_havePending = true;
            m_needed = length + 2;
        }
        int length = Get16(m_pendingHeader + 2);
        if (PortDeviceAvailable(m_port) < length + 2)
            return;
        uint8_t body[kLinkMaxPayload + 2];
        if (ReadPortDevice(m_port, body, length + 2, 0) != length + 2)
            return;
        m_havePending = false;
        m_needed = kLinkHeaderBytes;
        ++frames;
        if (LinkCrc16(body, static_cast<size_t>(length), Get16(m_pendingHeader + 10)) != Get16(body + length)) {
            ++m_rejected;
            continue;
        }
        HandleFrame(m_pendingHeader, body, length);
    }
}

// Runs with the lock held. The acknowledgement comes first because it changes what is in flight,
// which the window is then compared with. Data comes last, since a gap or repeat returns early and
// must not cost the other two.
void CMuxLink::HandleFrame(const uint8_t* h, const uint8_t* payload, int length) {
    int source = h[0];
    int destination = h[1];
    if (destination == 0xFF) {
        destination = m_port;
        source = 255;
    }
    if (destination >= kLinkChannels)
        return;
    CLinkChannel* c = m_channels[destination];
    if (!c || !c->m_active)
        return;
    if (c->m_remote == -1)
        c->m_remote = source;
    else if (c->m_remote != source)
        return;
    uint16_t window = Get16(h + 4);
    uint16_t send = Get16(h + 6);
    uint16_t ack = Get16(h + 8);

    // Acknowledgement.
    bool inFlight = c->m_highestSent != c->m_ackPosition;
    // Past 20 repeats with bytes in flight, a resend is requested before the timeout. Repeats are
    // also normal, as the peer's data and window frames carry the same position until it receives
    // more.
    if (ack == c->m_ackPosition) {
        if (inFlight && ++c->m_duplicateAcks > kLinkDuplicateAcks) {
            c->m_sendPosition = c->m_ackPosition;
            c->m_sendNeeded = true;
            c->m_duplicateAcks = 0;
        }
    } else if (Diff(ack, c->m_ackPosition) > 0 && Diff(ack, c->m_highestSent) <= 0) {
        // With m_ackPosition 65500 and ack 20 the cast gives 56 freed bytes. An ack beyond
        // m_highestSent is ignored, as it would free bytes that were never sent.
        int freed = static_cast<uint16_t>(ack - c->m_ackPosition);
        c->m_txRead = (c->m_txRead + freed) % c->m_txSize;
        c->m_txCount -= freed;
        c->m_ackPosition = ack;
        c->m_duplicateAcks = 0;
        // After a rewind, an acknowledgement of the first sending can pass the send position,
        // which must not point at freed bytes.
        if (Diff(c->m_sendPosition, ack) < 0)
            c->m_sendPosition = ack;
        if (ack == c->m_highestSent)
            c->m_waitingAck = false;
        c->m_ackWaitTicks = 0;
        c->m_txSpace.notify_all();
        if (c->m_txCount > 0)
            c->m_sendNeeded = true;
    }

    // Window.
    c->m_peerWindow = window;
    int flight = static_cast<uint16_t>(c->m_sendPosition - c->m_ackPosition);
    if (c->m_blocked && flight < window) {
        c->m_blocked = false;
        c->m_sendNeeded = true;
    }

    // Data.
    if (length > 0) {
        c->m_ackNeeded = true;
        // A negative gap means the frame starts with bytes already received. At position 500, a
        // frame from 450 with 100 bytes gives -50: 50 are skipped and 50 are new.
        int gap = Diff(send, c->m_rxPosition);
        if (gap > 0 || Diff(static_cast<uint16_t>(send + length), c->m_rxPosition) <= 0) {
            Signal(); // a gap or a repeat: acknowledge what we have
            return;
        }
        int skip = -gap;
        // Bytes that do not fit are dropped and m_rxPosition advances only by those stored, so the
        // peer sees the rest unacknowledged and sends it again.
        int fresh = std::min(length - skip, c->m_rxSize - c->m_rxCount);
        int at = (c->m_rxRead + c->m_rxCount) % c->m_rxSize;
        for (int i = 0; i < fresh; ++i) {
            c->m_rx[at] = payload[skip + i];
            at = (at + 1) % c->m_rxSize;
        }
        c->m_rxCount += fresh;
        c->m_rxPosition = static_cast<uint16_t>(c->m_rxPosition + fresh);
        c->m_dataSinceAck = true;
        c->m_rxReady.notify_all();
    }
    if (c->m_ackNeeded || c->m_sendNeeded)
        Signal();
}
