/*
 * Implements the target side of EtherNet/IP without owning a socket: callers pass in received
 * bytes and get replies back in a vector, while cyclic I/O packets leave through a sender
 * callback. TCP bytes run from SessionData through HandleMessage to SendRRData or SendUnitData,
 * then to Execute, which reads attributes or opens and closes connections. A class 1 connection
 * carries I/O over UDP through IoDatagram and Produce, and class 3 connections carry sequenced
 * requests inside their TCP session. Tick supplies the only clock, so it has to run regularly for
 * time stamps, watchdogs and production to work.
 */
#include "platform/enip/enip_stack.h"

#include "platform/enip/cip_codec.h"

#include <algorithm>
#include <cstring>

namespace {

// Encapsulation commands.
constexpr uint16_t kNop = 0x0000;
constexpr uint16_t kListServices = 0x0004;
constexpr uint16_t kListIdentity = 0x0063;
constexpr uint16_t kListInterfaces = 0x0064;
constexpr uint16_t kRegisterSession = 0x0065;
constexpr uint16_t kUnRegisterSession = 0x0066;
constexpr uint16_t kSendRRData = 0x006F;
constexpr uint16_t kSendUnitData = 0x0070;

// Encapsulation status codes.
constexpr uint32_t kBadCommand = 0x0001;
constexpr uint32_t kBadData = 0x0003;
constexpr uint32_t kBadSession = 0x0064;
constexpr uint32_t kBadLength = 0x0065;
constexpr uint32_t kBadRevision = 0x0069;

// Common packet format item types.
constexpr uint16_t kNullAddress = 0x0000;
constexpr uint16_t kConnectedAddress = 0x00A1;
constexpr uint16_t kConnectedData = 0x00B1;
constexpr uint16_t kUnconnectedData = 0x00B2;
[[maybe_unused]] constexpr uint16_t kSockaddrOt = 0x8000;
constexpr uint16_t kSockaddrTo = 0x8001;
constexpr uint16_t kSequencedAddress = 0x8002;

// CIP services and general status codes.
constexpr uint8_t kGetAttributesAll = 0x01;
constexpr uint8_t kGetAttributeSingle = 0x0E;
constexpr uint8_t kSetAttributeSingle = 0x10;
constexpr uint8_t kForwardClose = 0x4E;
constexpr uint8_t kForwardOpen = 0x54;
constexpr uint8_t kLargeForwardOpen = 0x5B;

constexpr uint8_t kOk = 0x00;
constexpr uint8_t kConnectionFailure = 0x01;
constexpr uint8_t kPathSegmentError = 0x04;
constexpr uint8_t kPathUnknown = 0x05;
constexpr uint8_t kServiceNotSupported = 0x08;
constexpr uint8_t kNotSettable = 0x0E;
constexpr uint8_t kNotEnoughData = 0x13;
constexpr uint8_t kAttributeNotSupported = 0x14;
constexpr uint8_t kTooMuchData = 0x15;
constexpr uint8_t kNoSuchObject = 0x16;
constexpr uint8_t kNotGettable = 0x2C;

// Connection manager extended status codes.
constexpr uint16_t kDuplicateOpen = 0x0100;
constexpr uint16_t kBadTransport = 0x0103;
constexpr uint16_t kOwnershipConflict = 0x0106;
constexpr uint16_t kConnectionNotFound = 0x0107;
constexpr uint16_t kBadNetworkParameter = 0x0108;
constexpr uint16_t kBadConnectionSize = 0x0109;
constexpr uint16_t kRpiNotSupported = 0x0111;
constexpr uint16_t kOutOfConnections = 0x0113;
constexpr uint16_t kVendorMismatch = 0x0114;
constexpr uint16_t kDeviceTypeMismatch = 0x0115;
constexpr uint16_t kRevisionMismatch = 0x0116;
constexpr uint16_t kBadApplicationPath = 0x0117;
constexpr uint16_t kBadConfigurationPath = 0x0118;
constexpr uint16_t kBadSegment = 0x0315;

constexpr uint32_t kClassIdentity = 0x01;
constexpr uint32_t kClassRouter = 0x02;
constexpr uint32_t kClassAssembly = 0x04;
constexpr uint32_t kClassConnectionManager = 0x06;
constexpr uint32_t kClassTcpIp = 0xF5;
constexpr uint32_t kClassEthernetLink = 0xF6;

// ForwardOpen accepts packet intervals from 1 ms to 10 s, both ends included. The upper bound also
// keeps the watchdog arithmetic there well inside 32 bits.
constexpr uint32_t kMinRpiUs = 1000;
constexpr uint32_t kMaxRpiUs = 10000000;
constexpr uint16_t kIoPortDefault = 2222;

// Signed difference of two wrapping millisecond ticks.
int32_t Since(uint32_t now, uint32_t then) {
    // Unsigned subtraction followed by the signed cast survives the tick counter wrapping: now = 5
    // and then = 0xFFFFFFFB give 10. Results hold only while the two ticks lie less than 2^31 ms
    // apart.
    return static_cast<int32_t>(now - then);
}

// Writes the fixed 24-byte header. The length counts only the data after it, so the caller must
// append exactly that many bytes. The sender context goes back unchanged, letting the originator
// pair replies with requests.
void AppendHeader(std::vector<uint8_t>& out, uint16_t command, uint16_t length, uint32_t handle,
                  uint32_t status, const uint8_t* context) {
    LeWriter w(out);
    w.U16(command);
    w.U16(length);
    w.U32(handle);
    w.U32(status);
    if (context)
        w.Bytes(context, 8);
    else
        w.Zeros(8);
    w.U32(0);
}

// One entry of a packet's item list. The data pointer refers to the received buffer and owns
// nothing, so an item must not outlive the bytes it was read from.
struct CpfItem {
    uint16_t type = 0;
    const uint8_t* data = nullptr;
    uint16_t length = 0;
};

// Reads a common packet format list; false when cut short or too long.
bool ReadCpf(LeReader& r, CpfItem* items, int capacity, int& count) {
    uint16_t n = r.U16();
    // The count comes from the packet, so it is checked against the caller's array before any item
    // is written.
    if (!r.Ok() || n > capacity)
        return false;
    for (int i = 0; i < n; ++i) {
        items[i].type = r.U16();
        items[i].length = r.U16();
        items[i].data = r.Bytes(items[i].length);
        // Checked after each item, so a length reaching past the end of the packet stops the walk.
        // The caller's count is set only once the whole list has been read.
        if (!r.Ok())
            return false;
    }
    count = n;
    return true;
}

// Returns the first item of the type; later duplicates are ignored. Null means the type is absent,
// and callers test for it before use.
const CpfItem* FindItem(const CpfItem* items, int count, uint16_t type) {
    for (int i = 0; i < count; ++i)
        if (items[i].type == type)
            return &items[i];
    return nullptr;
}

// Starts a router reply. The top bit marks a response, so service 0x0E is answered as 0x8E. The
// last byte is the number of extended status words, here none, and any service data follows
// directly.
void ReplyHead(std::vector<uint8_t>& out, uint8_t service, uint8_t status) {
    LeWriter w(out);
    w.U8(service | 0x80);
    w.U8(0);
    w.U8(status);
    w.U8(0);
}

void ReplyStatus(std::vector<uint8_t>& out, uint8_t service, uint8_t status, uint16_t extended) {
    LeWriter w(out);
    w.U8(service | 0x80);
    w.U8(0);
    w.U8(status);
    // One word of extended status follows, which is the only difference from ReplyHead.
    w.U8(1);
    w.U16(extended);
}

// Rounds an interval in microseconds up to whole milliseconds, the clock's step.
uint32_t ApiMs(uint32_t rpiUs) {
    // For example 2500 us becomes 3 ms, while 2000 us stays 2 ms. Rounding up means that an
    // accepted interval never turns into zero.
    return (rpiUs + 999) / 1000;
}

void AppendShortString(LeWriter& w, const char* text) {
    // The text goes out as one length byte and at most 32 characters, without a terminator.
    size_t n = strnlen(text, 32);
    w.U8(static_cast<uint8_t>(n));
    w.Bytes(text, n);
}

} // namespace

EnipStack::EnipStack(const EnipConfig& config)
    : m_config(config), m_nextId(0x10000000u), m_handleSeed(0x4D00u) {
    // Forces a terminator in the stack's own copy of the configuration, so that measuring the
    // product name stops inside the array whatever the caller filled in.
    m_config.identity.productName[sizeof m_config.identity.productName - 1] = 0;
}

// Claims the first free slot and returns its index, which the caller passes to the other session
// methods. Returns -1 when all slots are taken.
int EnipStack::OpenSession(uint32_t peerAddress, uint32_t localAddress) {
    for (int i = 0; i < kEnipMaxSessions; ++i) {
        Session& s = m_sessions[i];
        if (s.inUse)
            continue;
        // Start from a default session so that no buffered bytes, handle or registration carry
        // over from the slot's previous user.
        s = Session{};
        s.inUse = true;
        s.peer = peerAddress;
        s.local = localAddress;
        return i;
    }
    return -1;
}

void EnipStack::CloseSession(int slot) {
    if (slot < 0 || slot >= kEnipMaxSessions)
        return;
    // Class 3 connections live inside their TCP session and end with it. They must go before the
    // slot is reused, or a new session with the same index would inherit them. The class 1
    // connection is not tied to a slot and continues until it is closed or its watchdog expires.
    for (Connection& c : m_class3)
        if (c.inUse && c.session == slot)
            Drop(c);
    m_sessions[slot] = Session{};
}

bool EnipStack::SessionHasPartialMessage(int slot) const {
    return slot >= 0 && slot < kEnipMaxSessions && m_sessions[slot].inUse &&
           !m_sessions[slot].pending.empty();
}

// Decides whether the caller should close an idle session. The rules run from strict to lenient: a
// stalled partial message first, then a peer that has not registered, then general inactivity. An
// unused or out-of-range slot never counts as expired.
bool EnipStack::SessionExpired(int slot, uint32_t idleMs, uint32_t partialMs) const {
    if (slot < 0 || slot >= kEnipMaxSessions || !m_sessions[slot].inUse)
        return false;
    const Session& s = m_sessions[slot];
    if (!s.pending.empty() && partialMs >= kEnipFrameTimeoutMs)
        return true;
    if (!s.registered)
        return idleMs >= kEnipUnregisteredTimeoutMs;
    for (const Connection& c : m_class3)
        if (c.inUse && c.session == slot)
            return false; // the connection's own time-out governs
    return idleMs >= kEnipInactivityTimeoutMs;
}

// Takes whatever piece of the TCP stream has arrived and handles each complete message in it. A
// false result means the session is to be closed, but out may still hold replies, including the
// final error, that should be sent first.
bool EnipStack::SessionData(int slot, const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    if (slot < 0 || slot >= kEnipMaxSessions || !m_sessions[slot].inUse)
        return false;
    Session& s = m_sessions[slot];
    s.pending.insert(s.pending.end(), data, data + length);
    size_t used = 0;
    bool keep = true;
    // A single call may complete several messages or none. The loop moves an offset instead of
    // erasing after each message, because head points into the pending buffer while HandleMessage
    // works on it.
    while (keep && s.pending.size() - used >= kEnipHeaderBytes) {
        const uint8_t* head = s.pending.data() + used;
        // The data length sits little-endian in header bytes 2 and 3: 04 00 means 4 data bytes, so
        // the message takes the header size plus 4.
        size_t dataLength = static_cast<size_t>(head[2] | head[3] << 8);
        if (dataLength > kEnipMaxData) {
            // The stream cannot be resynchronised: answer the error and close.
            uint16_t command = static_cast<uint16_t>(head[0] | head[1] << 8);
            LeReader r(head + 4, 4);
            AppendHeader(out, command, 0, r.U32(), kBadLength, head + 12);
            keep = false;
            break;
        }
        // The rest of this message has not arrived yet; its bytes stay buffered for the next call.
        if (s.pending.size() - used < kEnipHeaderBytes + dataLength)
            break;
        keep = HandleMessage(slot, head, kEnipHeaderBytes + dataLength, out);
        used += kEnipHeaderBytes + dataLength;
    }
    // Only the handled messages are removed, leaving a partial tail at the front. When the session
    // is ending the buffer is left as it is, and CloseSession clears it.
    if (keep)
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<ptrdiff_t>(used));
    return keep;
}

// Handles one complete encapsulation message. The switch fills the reply and a status, and the
// header is written last because it needs the final reply size. Returning true without reaching
// that point keeps the session open and sends nothing.
bool EnipStack::HandleMessage(int slot, const uint8_t* message, size_t length, std::vector<uint8_t>& out) {
    Session& s = m_sessions[slot];
    LeReader r(message, length);
    uint16_t command = r.U16();
    uint16_t dataLength = r.U16();
    uint32_t handle = r.U32();
    r.U32(); // status: zero in requests, not acted on
    const uint8_t* context = r.Bytes(8);
    uint32_t options = r.U32();
    const uint8_t* data = r.Bytes(dataLength);
    if (!r.Ok())
        return false;
    if (options != 0)
        return true; // a receiver discards messages with options it does not know

    std::vector<uint8_t> reply;
    uint32_t status = 0;
    switch (command) {
    case kNop:
        return true;
    case kListIdentity:
        AppendListIdentity(reply, s.local);
        break;
    case kListServices:
        AppendListServices(reply);
        break;
    case kListInterfaces:
        LeWriter(reply).U16(0);
        break;
    case kRegisterSession: {
        LeReader d(data, dataLength);
        uint16_t version = d.U16();
        uint16_t flags = d.U16();
        LeWriter w(reply);
        // The payload must be exactly 4 bytes, version and flags. This check comes first because
        // the other branches rely on values that were really read.
        if (!d.Ok() || d.Left() != 0) {
            status = kBadLength;
        } else if (s.registered) {
            status = kBadCommand;
        } else if (version != 1 || flags != 0) {
            status = kBadRevision;
        } else {
            s.registered = true;
            // The low byte holds slot + 1 and the seed above it grows with each registration. Slot
            // 0 registering first gets 0x4D01 << 8 | 1 = 0x4D0101. A slot registered again
            // therefore gets a different handle, and one from its earlier use no longer matches.
            s.handle = (++m_handleSeed << 8) | static_cast<uint32_t>(slot + 1);
            handle = s.handle;
        }
        // Version and flags are sent back on failure as well, which is why RegisterSession is
        // exempt from the clearing of the reply below.
        w.U16(1);
        w.U16(0);
        break;
    }
    case kUnRegisterSession:
        // A matching handle ends the session without a reply. A wrong handle, or a session that
        // has not registered, is ignored and the TCP connection stays open.
        return !(s.registered && handle == s.handle);
    case kSendRRData:
    case kSendUnitData:
        if (!s.registered || handle != s.handle) {
            status = kBadSession;
            break;
        }
        if (command == kSendRRData) {
            SendRRData(s, data, dataLength, reply, status);
        } else {
            bool answer = true;
            SendUnitData(slot, data, dataLength, reply, status, answer);
            if (!answer)
                return true;
        }
        break;
    default:
        status = kBadCommand;
        break;
    }
    // Other commands that fail are answered with a bare header, so anything already written to the
    // reply is discarded and the length becomes zero.
    if (status != 0 && command != kRegisterSession)
        reply.clear();
    AppendHeader(out, command, static_cast<uint16_t>(reply.size()), handle, status, context);
    out.insert(out.end(), reply.begin(), reply.end());
    return true;
}

void EnipStack::AppendListIdentity(std::vector<uint8_t>& out, uint32_t localAddress) const {
    const EnipIdentity& id = m_config.identity;
    LeWriter w(out);
    w.U16(1); // one item
    w.U16(0x000C);
    // Remember where the item length goes, because the product name makes the item's size
    // variable. It is patched at the end and counts only the bytes after the length field itself.
    size_t lengthAt = w.Size();
    w.U16(0);
    size_t start = w.Size();
    w.U16(1); // encapsulation protocol version
    w.U16BE(2); // socket address, network order: AF_INET
    w.U16BE(m_config.encapsulationPort);
    w.U32BE(localAddress);
    w.Zeros(8);
    w.U16(id.vendorId);
    w.U16(id.deviceType);
    w.U16(id.productCode);
    w.U8(id.majorRevision);
    w.U8(id.minorRevision);
    w.U16(id.status);
    w.U32(id.serialNumber);
    AppendShortString(w, id.productName);
    w.U8(3); // state: operational
    w.PatchU16(lengthAt, static_cast<uint16_t>(w.Size() - start));
}

void EnipStack::AppendListServices(std::vector<uint8_t>& out) const {
    LeWriter w(out);
    w.U16(1);
    w.U16(0x0100);
    w.U16(20);
    w.U16(1);      // version
    w.U16(0x0120); // CIP over TCP, class 0/1 I/O over UDP
    // The name field is a fixed 16 bytes. The array initialiser pads the text with zeros, and the
    // item length of 20 is these 16 bytes plus the two words before them.
    char name[16] = "Communications";
    w.Bytes(name, sizeof name);
}

// Runs an unconnected request. Only a malformed packet sets the encapsulation status; a CIP error
// travels inside the answer, with the encapsulation status left at zero.
void EnipStack::SendRRData(Session& s, const uint8_t* data, size_t length, std::vector<uint8_t>& reply,
                           uint32_t& status) {
    LeReader r(data, length);
    r.U32(); // interface handle: CIP
    r.U16(); // time-out
    CpfItem items[4];
    int count = 0;
    if (!ReadCpf(r, items, 4, count) || r.Left() != 0) {
        status = kBadData;
        return;
    }
    const CpfItem* message = FindItem(items, count, kUnconnectedData);
    // The null address item must be present although it carries nothing used here, because it
    // marks the request as unconnected.
    if (!FindItem(items, count, kNullAddress) || !message) {
        status = kBadData;
        return;
    }
    RequestContext context;
    // The slot index is recovered from the reference, so s has to be an element of m_sessions.
    // ForwardOpen stores this index in a class 3 connection.
    context.session = static_cast<int>(&s - m_sessions);
    context.peer = s.peer;
    context.local = s.local;
    if (const CpfItem* to = FindItem(items, count, kSockaddrTo); to && to->length == 16) {
        // sin_port of the originator's T->O sockaddr, network order.
        context.toPort = to->data[2] << 8 | to->data[3];
    }
    std::vector<uint8_t> answer;
    Execute(message->data, message->length, context, answer);
    LeWriter w(reply);
    w.U32(0);
    w.U16(0);
    // The reply mirrors the request's layout: an empty null address item followed by the answer as
    // unconnected data.
    w.U16(2);
    w.U16(kNullAddress);
    w.U16(0);
    w.U16(kUnconnectedData);
    w.U16(static_cast<uint16_t>(answer.size()));
    w.Bytes(answer.data(), answer.size());
}

// Runs a request on an open class 3 connection. Setting answer to false asks HandleMessage to send
// nothing at all, unlike a bad packet, which sets a status and gets an error header.
void EnipStack::SendUnitData(int slot, const uint8_t* data, size_t length, std::vector<uint8_t>& reply,
                             uint32_t& status, bool& answer) {
    LeReader r(data, length);
    r.U32();
    r.U16();
    CpfItem items[4];
    int count = 0;
    if (!ReadCpf(r, items, 4, count) || r.Left() != 0) {
        status = kBadData;
        return;
    }
    const CpfItem* address = FindItem(items, count, kConnectedAddress);
    const CpfItem* message = FindItem(items, count, kConnectedData);
    // The address is a 4-byte connection id, and the data must hold at least the 2-byte sequence
    // count that precedes the request.
    if (!address || address->length != 4 || !message || message->length < 2) {
        status = kBadData;
        return;
    }
    LeReader a(address->data, 4);
    uint32_t id = a.U32();
    Connection* c = nullptr;
    // The id must match and so must the session, so a connection can be used only from the TCP
    // session that opened it.
    for (Connection& k : m_class3)
        if (k.inUse && k.otId == id && k.session == slot)
            c = &k;
    if (!c) {
        answer = false; // no such connection: the packet is dropped
        return;
    }
    // Repeated requests also count as a sign of life and restart the watchdog that Tick checks.
    c->lastReceived = m_now;
    uint16_t sequence = static_cast<uint16_t>(message->data[0] | message->data[1] << 8);
    // A repeated sequence count means the originator is resending, so the stored reply is sent
    // again and a write is not carried out twice. The haveReply flag covers the first request,
    // whose count could happen to equal the field's initial value.
    if (!c->haveReply || sequence != c->lastCipSequence) {
        RequestContext context;
        context.session = slot;
        // Marks the request as connected, which makes Execute refuse opening and closing
        // connections. Without that, a close could reset this connection while its lastReply is
        // being filled.
        context.unconnected = false;
        context.peer = m_sessions[slot].peer;
        context.local = m_sessions[slot].local;
        c->lastReply.clear();
        Execute(message->data + 2, message->length - 2u, context, c->lastReply);
        c->lastCipSequence = sequence;
        c->haveReply = true;
    }
    uint32_t toId = c->toId;
    LeWriter w(reply);
    w.U32(0);
    w.U16(0);
    w.U16(2);
    w.U16(kConnectedAddress);
    w.U16(4);
    w.U32(toId);
    w.U16(kConnectedData);
    // The item length includes the 2-byte sequence count written just before the reply.
    w.U16(static_cast<uint16_t>(c->lastReply.size() + 2));
    w.U16(sequence);
    w.Bytes(c->lastReply.data(), c->lastReply.size());
}

// Answers the discovery commands over UDP, where there is no session. The malformed and the
// unsupported are dropped silently, leaving out untouched.
void EnipStack::EncapsulationDatagram(const uint8_t* data, size_t length, uint32_t localAddress,
                                      std::vector<uint8_t>& out) {
    LeReader r(data, length);
    uint16_t command = r.U16();
    uint16_t dataLength = r.U16();
    uint32_t handle = r.U32();
    r.U32();
    const uint8_t* context = r.Bytes(8);
    uint32_t options = r.U32();
    // A datagram has to hold exactly one message, so spare bytes are refused too. The TCP path
    // instead treats them as the start of the next message.
    if (!r.Ok() || r.Left() != dataLength || options != 0)
        return;
    std::vector<uint8_t> reply;
    switch (command) {
    case kListIdentity:
        AppendListIdentity(reply, localAddress);
        break;
    case kListServices:
        AppendListServices(reply);
        break;
    case kListInterfaces:
        LeWriter(reply).U16(0);
        break;
    default:
        return; // the other commands need a TCP session
    }
    AppendHeader(out, command, static_cast<uint16_t>(reply.size()), handle, 0, context);
    out.insert(out.end(), reply.begin(), reply.end());
}

// Takes one cyclic packet from the originator. Nothing is ever answered; a packet that fails a
// check is dropped without refreshing the watchdog.
void EnipStack::IoDatagram(const uint8_t* data, size_t length, uint32_t peerAddress) {
    LeReader r(data, length);
    CpfItem items[4];
    int count = 0;
    if (!ReadCpf(r, items, 4, count) || r.Left() != 0)
        return;
    const CpfItem* address = FindItem(items, count, kSequencedAddress);
    const CpfItem* payload = FindItem(items, count, kConnectedData);
    if (!address || address->length != 8 || !payload)
        return;
    LeReader a(address->data, 8);
    uint32_t id = a.U32();
    uint32_t encapSequence = a.U32();
    Connection& c = m_class1;
    // Only the originator that opened the connection may feed it.
    if (!c.inUse || c.otId != id || c.peer != peerAddress || payload->length != kEnipOtConnectionSize)
        return;
    // The signed difference keeps the order across a wrap: after 0xFFFFFFFF, sequence 0 differs by
    // 1 and is accepted, while 0xFFFFFFFE differs by -1 and is dropped. The first packet has
    // nothing to compare with and is taken as it comes.
    if (c.haveOtSequence && static_cast<int32_t>(encapSequence - c.lastOtEncapSequence) <= 0)
        return; // old or repeated packet
    c.lastOtEncapSequence = encapSequence;
    // Refreshed before the checks on new data and run mode, so an idle scanner or one repeating
    // its data still keeps the connection alive.
    c.lastReceived = m_now;
    LeReader p(payload->data, payload->length);
    uint16_t cipSequence = p.U16();
    uint32_t header = p.U32();
    const uint8_t* io = p.Bytes(kEnipIoBytes);
    // Must be worked out before haveOtSequence and lastCipSequence are updated below, or no packet
    // would ever count as new. The encapsulation sequence orders packets, while this one tells
    // whether the data changed.
    bool fresh = !c.haveOtSequence || cipSequence != c.lastCipSequence;
    c.haveOtSequence = true;
    c.lastCipSequence = cipSequence;
    if (!fresh || (header & 1) == 0)
        return; // same data again, or the scanner is in idle mode
    std::memcpy(m_consumed, io, kEnipIoBytes);
    if (m_config.application.consumed)
        m_config.application.consumed(m_config.application.context, io, kEnipIoBytes);
}

// Advances the clock, drops connections that have gone quiet and produces I/O when due. The other
// methods stamp times with the value stored here, so they are only as fine as the interval between
// calls.
void EnipStack::Tick(uint32_t nowMs) {
    m_now = nowMs;
    bool due = m_produceDue;
    // The request is used up even when no I/O connection is open, so it cannot trigger a packet on
    // one opened later.
    m_produceDue = false;
    if (m_class1.inUse) {
        Connection& c = m_class1;
        // The watchdog is tested first, so an expired connection sends no further packet. With a
        // time-out of 160 ms, a gap of 160 ms is still accepted and 161 ms drops it.
        if (Since(nowMs, c.lastReceived) > static_cast<int32_t>(c.timeoutMs))
            Drop(c);
        else if (due || Since(nowMs, c.lastProduced) >= static_cast<int32_t>(c.toApiMs))
            Produce(c);
    }
    for (Connection& c : m_class3)
        if (c.inUse && Since(nowMs, c.lastReceived) > static_cast<int32_t>(c.timeoutMs))
            Drop(c);
}

// Builds and sends one I/O packet. The data stays zero if the application has no produce callback.
void EnipStack::Produce(Connection& c) {
    uint8_t io[kEnipIoBytes] = {};
    if (m_config.application.produce)
        m_config.application.produce(m_config.application.context, io, sizeof io);
    std::vector<uint8_t> packet;
    LeWriter w(packet);
    w.U16(2);
    w.U16(kSequencedAddress);
    w.U16(8);
    w.U32(c.toId);
    // Both sequence numbers advance with every packet, even if the data is unchanged, so the
    // receiver can order them and spot repeats.
    w.U32(++c.encapSequence);
    w.U16(kConnectedData);
    // This length is the size ForwardOpen insisted on, and it has to equal the sequence count plus
    // the I/O bytes written after it.
    w.U16(static_cast<uint16_t>(kEnipToConnectionSize));
    w.U16(++c.toCipSequence);
    w.Bytes(io, sizeof io);
    // Set from the tick rather than by adding the interval, so late ticks shift the schedule
    // instead of causing a burst of catch-up packets.
    c.lastProduced = m_now;
    if (m_sender)
        m_sender(m_senderContext, c.peer, c.toPort, packet.data(), packet.size());
}

void EnipStack::Drop(Connection& c) {
    // Resetting the entry to its defaults frees the slot and also discards the stored reply and
    // the sequence state.
    c = Connection{};
}

uint32_t EnipStack::NextConnectionId() {
    // Counts up from the constructor's start value, so the first id given out is 0x10000001.
    return ++m_nextId;
}

int EnipStack::Class1Count() const {
    return m_class1.inUse ? 1 : 0;
}

int EnipStack::Class3Count() const {
    int n = 0;
    for (const Connection& c : m_class3)
        n += c.inUse ? 1 : 0;
    return n;
}

// ---- Message router ----

void EnipStack::Execute(const uint8_t* request, size_t length, const RequestContext& context,
                        std::vector<uint8_t>& out) {
    LeReader r(request, length);
    uint8_t service = r.U8();
    size_t pathWords = r.U8();
    // The path size is given in 16-bit words, so a size byte of 2 means 4 path bytes.
    const uint8_t* path = r.Bytes(pathWords * 2);
    if (!r.Ok()) {
        ReplyHead(out, service & 0x7F, kPathSegmentError);
        return;
    }
    service &= 0x7F;
    CipPath p;
    // Electronic keys, ports and connection points have a meaning only in a connection path, which
    // ForwardOpen decodes itself. Here the path may name just class, instance and attribute.
    if (!DecodeCipPath(path, pathWords * 2, p) || p.hasPort || p.hasKey || p.pointCount != 0) {
        ReplyHead(out, service, kPathSegmentError);
        return;
    }
    // Instance 0 is a real address, the class itself, so a missing instance is recognised by kNone
    // and not by zero.
    if (p.classId == CipPath::kNone || p.instance == CipPath::kNone) {
        ReplyHead(out, service, kPathUnknown);
        return;
    }
    const uint8_t* data = r.Here();
    size_t dataLength = r.Left();
    if (p.classId == kClassConnectionManager && p.instance == 1 &&
        (service == kForwardOpen || service == kLargeForwardOpen || service == kForwardClose)) {
        // Connections can be managed only by unconnected requests; see the flag set in
        // SendUnitData.
        if (!context.unconnected) {
            ReplyHead(out, service, kServiceNotSupported);
        } else if (service == kForwardClose) {
            ForwardClose(data, dataLength, out);
        } else {
            ForwardOpen(data, dataLength, service == kLargeForwardOpen, context, out);
        }
        return;
    }
    std::vector<uint8_t> body;
    uint8_t status;
    switch (service) {
    case kGetAttributeSingle:
        status = p.attribute == CipPath::kNone
                     ? kPathUnknown
                     : GetAttribute(p.classId, p.instance, p.attribute, context, body);
        break;
    case kGetAttributesAll:
        status = GetAll(p.classId, p.instance, body);
        break;
    case kSetAttributeSingle:
        status = p.attribute == CipPath::kNone ? kPathUnknown
                                               : SetAttribute(p.classId, p.instance, p.attribute, data, dataLength);
        break;
    default:
        status = kServiceNotSupported;
        break;
    }
    // A handler may have written part of its data before failing, and an error reply carries none.
    if (status != kOk)
        body.clear();
    ReplyHead(out, service, status);
    out.insert(out.end(), body.begin(), body.end());
}

namespace {

bool KnownClass(uint32_t classId) {
    switch (classId) {
    case kClassIdentity:
    case kClassRouter:
    case kClassAssembly:
    case kClassConnectionManager:
    case kClassTcpIp:
    case kClassEthernetLink:
        return true;
    default:
        return false;
    }
}

bool AssemblyExists(uint32_t instance) {
    // The input, output and configuration assemblies plus eight block assemblies, base + 2 to base
    // + 9. SetAttribute repeats the block range, so the two have to change together.
    return instance == kEnipInputAssembly || instance == kEnipOutputAssembly ||
           instance == kEnipConfigAssembly ||
           (instance >= kEnipBlockAssemblyBase + 2 && instance <= kEnipBlockAssemblyBase + 9);
}

uint16_t AssemblySize(uint32_t instance) {
    if (instance == kEnipInputAssembly || instance == kEnipOutputAssembly)
        return kEnipIoBytes;
    if (instance == kEnipConfigAssembly)
        return 0;
    return kEnipBlockBytes;
}

uint16_t MaxInstance(uint32_t classId) {
    return classId == kClassAssembly ? static_cast<uint16_t>(kEnipConfigAssembly) : 1;
}

uint16_t InstanceCount(uint32_t classId) {
    // Eleven is the three fixed assemblies plus the eight blocks accepted by AssemblyExists.
    return classId == kClassAssembly ? 11 : 1;
}

} // namespace

// Appends the attribute's value to out and returns a general status. Class attributes are answered
// first, then assemblies, and the remaining classes have just instance 1. SetAttribute also uses
// it to find out whether an attribute exists.
uint8_t EnipStack::GetAttribute(uint32_t classId, uint32_t instance, uint32_t attribute,
                                const RequestContext& context, std::vector<uint8_t>& out) {
    if (!KnownClass(classId))
        return kPathUnknown;
    LeWriter w(out);
    if (instance == 0) {
        switch (attribute) {
        case 1:
            w.U16(1); // revision
            return kOk;
        case 2:
            w.U16(MaxInstance(classId));
            return kOk;
        case 3:
            w.U16(InstanceCount(classId));
            return kOk;
        default:
            return kAttributeNotSupported;
        }
    }
    if (classId == kClassAssembly) {
        if (!AssemblyExists(instance))
            return kNoSuchObject;
        if (attribute == 4) {
            w.U16(AssemblySize(instance));
            return kOk;
        }
        if (attribute != 3)
            return kAttributeNotSupported;
        if (instance == kEnipInputAssembly) {
            // Reading the input assembly asks the application for current values instead of
            // repeating the last packet sent, so it works without an I/O connection.
            uint8_t io[kEnipIoBytes] = {};
            if (m_config.application.produce)
                m_config.application.produce(m_config.application.context, io, sizeof io);
            w.Bytes(io, sizeof io);
            return kOk;
        }
        if (instance == kEnipOutputAssembly) {
            // Holds the data IoDatagram last accepted in run mode; dropping the connection does
            // not clear it.
            w.Bytes(m_consumed, sizeof m_consumed);
            return kOk;
        }
        // The configuration assembly exists but is empty, so the read succeeds with no data, in
        // line with its size of 0.
        if (instance == kEnipConfigAssembly)
            return kOk;
        uint8_t block[kEnipBlockBytes];
        // The callback receives the block's offset from the base, 2 to 9, and returns the number
        // of bytes it wrote. A missing callback is treated like a failed read.
        int n = m_config.application.readBlock
                    ? m_config.application.readBlock(m_config.application.context,
                                                     static_cast<int>(instance - kEnipBlockAssemblyBase), block,
                                                     sizeof block)
                    : -1;
        // A count larger than the buffer is refused before it is used to copy from it.
        if (n < 0 || static_cast<size_t>(n) > sizeof block)
            return kNotGettable;
        w.Bytes(block, static_cast<size_t>(n));
        return kOk;
    }
    if (instance != 1)
        return kNoSuchObject;
    const EnipIdentity& id = m_config.identity;
    switch (classId) {
    case kClassIdentity:
        switch (attribute) {
        case 1:
            w.U16(id.vendorId);
            return kOk;
        case 2:
            w.U16(id.deviceType);
            return kOk;
        case 3:
            w.U16(id.productCode);
            return kOk;
        case 4:
            w.U8(id.majorRevision);
            w.U8(id.minorRevision);
            return kOk;
        case 5:
            w.U16(id.status);
            return kOk;
        case 6:
            w.U32(id.serialNumber);
            return kOk;
        case 7:
            AppendShortString(w, id.productName);
            return kOk;
        case 8:
            w.U8(3);
            return kOk;
        default:
            return kAttributeNotSupported;
        }
    case kClassRouter:
        if (attribute != 1)
            return kAttributeNotSupported;
        // The count has to match the number of classes in the list below, which in turn has to
        // agree with KnownClass.
        w.U16(6);
        for (uint32_t c : {kClassIdentity, kClassRouter, kClassAssembly, kClassConnectionManager, kClassTcpIp,
                           kClassEthernetLink})
            w.U16(static_cast<uint16_t>(c));
        return kOk;
    case kClassTcpIp:
        switch (attribute) {
        case 1:
            w.U32(1); // configuration valid
            return kOk;
        case 2:
        case 3:
            w.U32(0); // fixed configuration
            return kOk;
        case 4:
            w.U16(2); // path to the Ethernet link object
            w.Bytes("\x20\xF6\x24\x01", 4);
            return kOk;
        case 5:
            // The address comes from the session the request arrived on, so a host with several
            // interfaces reports the one being used.
            w.U32(context.local);
            w.Zeros(16); // mask, gateway and name servers not reported
            w.U16(0);    // no domain name
            return kOk;
        case 6:
            w.U16(0); // no host name
            return kOk;
        default:
            return kAttributeNotSupported;
        }
    case kClassEthernetLink:
        switch (attribute) {
        case 1:
            w.U32(m_config.link.speedMbps);
            return kOk;
        case 2:
            w.U32(m_config.link.flags);
            return kOk;
        case 3:
            w.Bytes(m_config.link.mac, 6);
            return kOk;
        default:
            return kAttributeNotSupported;
        }
    default:
        return kAttributeNotSupported;
    }
}

uint8_t EnipStack::GetAll(uint32_t classId, uint32_t instance, std::vector<uint8_t>& out) {
    if (!KnownClass(classId))
        return kPathUnknown;
    if (classId != kClassIdentity)
        return kServiceNotSupported;
    if (instance != 1)
        return kNoSuchObject;
    RequestContext none;
    // Joins attributes 1 to 7 in order with no separators. Attribute 8 can be read only singly.
    // The statuses can be ignored because each of these attributes exists for instance 1.
    for (uint32_t a = 1; a <= 7; ++a)
        GetAttribute(classId, instance, a, none, out);
    return kOk;
}

uint8_t EnipStack::SetAttribute(uint32_t classId, uint32_t instance, uint32_t attribute, const uint8_t* data,
                                size_t length) {
    if (!KnownClass(classId))
        return kPathUnknown;
    if (classId == kClassAssembly) {
        if (!AssemblyExists(instance))
            return kNoSuchObject;
        if (attribute != 3)
            return attribute == 4 ? kNotSettable : kAttributeNotSupported;
        if (instance < kEnipBlockAssemblyBase + 2 || instance > kEnipBlockAssemblyBase + 9)
            return kNotSettable; // the I/O assemblies belong to the connection
        if (length > kEnipBlockBytes)
            return kTooMuchData;
        // The block number is again the offset from the base. Only a result of exactly 0 counts as
        // written; anything else, or a missing callback, is reported as not settable.
        int r = m_config.application.writeBlock
                    ? m_config.application.writeBlock(m_config.application.context,
                                                      static_cast<int>(instance - kEnipBlockAssemblyBase), data,
                                                      length)
                    : -1;
        return r == 0 ? kOk : kNotSettable;
    }
    std::vector<uint8_t> probe;
    RequestContext none;
    // Nothing outside the block assemblies can be written. A trial read picks the right error: not
    // settable if the attribute exists, otherwise the reason it does not. The value read is thrown
    // away.
    uint8_t exists = GetAttribute(classId, instance, attribute, none, probe);
    return exists == kOk ? kNotSettable : exists;
}

// ---- Connection manager ----

void EnipStack::ForwardOpen(const uint8_t* data, size_t length, bool large, const RequestContext& context,
                            std::vector<uint8_t>& out) {
    uint8_t service = large ? kLargeForwardOpen : kForwardOpen;
    LeReader r(data, length);
    r.U8(); // priority and tick
    r.U8(); // time-out ticks
    uint32_t otId = r.U32();
    uint32_t toId = r.U32();
    (void)otId; // the target picks the O->T id of a point-to-point connection
    uint16_t serial = r.U16();
    uint16_t vendor = r.U16();
    uint32_t originatorSerial = r.U32();
    uint8_t multiplier = r.U8();
    r.Skip(3);
    uint32_t otRpi = r.U32();
    // The large form has 32-bit network parameters and the ordinary one 16-bit, so a wrong choice
    // would shift every field after them.
    uint32_t otParams = large ? r.U32() : r.U16();
    uint32_t toRpi = r.U32();
    uint32_t toParams = large ? r.U32() : r.U16();
    uint8_t transport = r.U8();
    size_t pathWords = r.U8();
    const uint8_t* path = r.Bytes(pathWords * 2);
    if (!r.Ok()) {
        ReplyHead(out, service, kNotEnoughData);
        return;
    }
    // From here on a failure echoes the serial, vendor and originator serial, which let the
    // originator match it to its request. They are known only after the whole request has been
    // read.
    auto fail = [&](uint16_t extended) {
        ReplyStatus(out, service, kConnectionFailure, extended);
        LeWriter w(out);
        w.U16(serial);
        w.U16(vendor);
        w.U32(originatorSerial);
        w.U8(0); // remaining path size
        w.U8(0);
    };
    // The ordinary form keeps the size in the low 9 bits and the type in bits 13 and 14: 0x4826
    // gives size 0x26 = 38 and type 2. In the large form 0x48000026 gives the same pair from the
    // low 16 bits and bits 29 and 30.
    auto size = [&](uint32_t params) { return large ? params & 0xFFFF : params & 0x1FF; };
    auto type = [&](uint32_t params) { return large ? (params >> 29) & 3 : (params >> 13) & 3; };

    CipPath p;
    if (!DecodeCipPath(path, pathWords * 2, p)) {
        fail(kBadSegment);
        return;
    }
    // A key lets the originator insist on a certain device. A zero field matches anything, so an
    // all-zero key is accepted by every device.
    if (p.hasKey) {
        const EnipIdentity& id = m_config.identity;
        if ((p.keyVendor != 0 && p.keyVendor != id.vendorId) ||
            (p.keyProductCode != 0 && p.keyProductCode != id.productCode)) {
            fail(kVendorMismatch);
            return;
        }
        if (p.keyDeviceType != 0 && p.keyDeviceType != id.deviceType) {
            fail(kDeviceTypeMismatch);
            return;
        }
        // The top bit of the major revision asks for compatibility instead of an exact match.
        // Major 0x82 with minor 3 accepts a device at 2.5, whereas major 0x02 with minor 3 accepts
        // only 2.3.
        uint8_t major = p.keyMajor & 0x7F;
        bool compatible = (p.keyMajor & 0x80) != 0;
        if ((major != 0 && major != id.majorRevision) ||
            (p.keyMinor != 0 && (compatible ? p.keyMinor > id.minorRevision : p.keyMinor != id.minorRevision))) {
            fail(kRevisionMismatch);
            return;
        }
    }
    // The three serial values identify a connection across both classes, and ForwardClose searches
    // by them alone, so they must be unique among the open ones.
    for (const Connection* c : {&m_class1}) {
        if (c->inUse && c->serial == serial && c->vendor == vendor && c->originatorSerial == originatorSerial) {
            fail(kDuplicateOpen);
            return;
        }
    }
    for (const Connection& c : m_class3) {
        if (c.inUse && c.serial == serial && c.vendor == vendor && c.originatorSerial == originatorSerial) {
            fail(kDuplicateOpen);
            return;
        }
    }
    int transportClass = transport & 0x0F;
    int trigger = (transport >> 4) & 0x07;
    if (otRpi < kMinRpiUs || otRpi > kMaxRpiUs || toRpi < kMinRpiUs || toRpi > kMaxRpiUs) {
        fail(kRpiNotSupported);
        return;
    }
    // Both directions point-to-point: multicast production is not offered.
    if (type(otParams) != 2 || type(toParams) != 2) {
        fail(kBadNetworkParameter);
        return;
    }
    // The connection is built aside and copied into its slot only after the last check, so a
    // refused request leaves the open connections untouched.
    Connection made;
    made.inUse = true;
    made.transportClass = transportClass;
    made.trigger = trigger;
    made.serial = serial;
    made.vendor = vendor;
    made.originatorSerial = originatorSerial;
    made.peer = context.peer;
    // With an interval of 10000 us and multiplier 2, this is 10 ms and the time-out is 10 * (4 <<
    // 2) = 160 ms. The largest case, 10000 ms times 512, is 5120000 ms and still fits the signed
    // comparison in Tick.
    made.otApiMs = ApiMs(otRpi);
    made.toApiMs = ApiMs(toRpi);
    // Watchdog: the O->T interval times 4, 8, ... 512.
    made.timeoutMs = made.otApiMs * (4u << std::min<uint8_t>(multiplier, 7));
    made.lastReceived = m_now;
    made.lastProduced = m_now - made.toApiMs; // first production at the next tick
    made.toId = toId;
    // An id used up by a request that is refused further down is simply skipped.
    made.otId = NextConnectionId();

    Connection* slot = nullptr;
    if (transportClass == 1) {
        if (trigger > 1) {
            fail(kBadTransport);
            return;
        }
        // An I/O path names the assembly class and two connection points, consuming first and then
        // producing. The configuration instance is optional, but if present it must be the
        // configuration assembly.
        if (p.classId != kClassAssembly || p.pointCount != 2) {
            fail(kBadSegment);
            return;
        }
        if (p.instance != CipPath::kNone && p.instance != kEnipConfigAssembly) {
            fail(kBadConfigurationPath);
            return;
        }
        if (p.points[0] != kEnipOutputAssembly || p.points[1] != kEnipInputAssembly) {
            fail(kBadApplicationPath);
            return;
        }
        // Sizes must match exactly, because IoDatagram and Produce work with fixed layouts.
        if (size(otParams) != kEnipOtConnectionSize || size(toParams) != kEnipToConnectionSize) {
            fail(kBadConnectionSize);
            return;
        }
        // There is room for a single I/O connection, and it keeps its place until it is closed or
        // times out. Testing this last means a faulty request hears about its own error first.
        if (m_class1.inUse) {
            fail(kOwnershipConflict);
            return;
        }
        // I/O packets go to the port the originator gave in its socket address item, or to 2222 if
        // there was none or it was zero.
        made.toPort = context.toPort > 0 ? static_cast<uint16_t>(context.toPort) : kIoPortDefault;
        slot = &m_class1;
    } else if (transportClass == 3) {
        // Explicit messaging must address the message router, either as instance 1 or through
        // connection point 1. If a point is given, it decides.
        if (p.classId != kClassRouter || (p.instance != 1 && p.pointCount == 0) ||
            (p.pointCount > 0 && p.points[0] != 1)) {
            fail(kBadApplicationPath);
            return;
        }
        // Every connected message starts with a 2-byte sequence count, so a smaller size could not
        // carry even that.
        if (size(otParams) < 2 || size(toParams) < 2) {
            fail(kBadConnectionSize);
            return;
        }
        // Ties the connection to its TCP session: SendUnitData checks it and CloseSession drops by
        // it.
        made.session = context.session;
        for (Connection& c : m_class3)
            if (!c.inUse) {
                slot = &c;
                break;
            }
        if (!slot) {
            fail(kOutOfConnections);
            return;
        }
    } else {
        fail(kBadTransport);
        return;
    }
    *slot = made;
    ReplyHead(out, service, kOk);
    LeWriter w(out);
    w.U32(made.otId);
    w.U32(made.toId);
    w.U16(serial);
    w.U16(vendor);
    w.U32(originatorSerial);
    // Reports the intervals really used, back in microseconds: a request for 2500 us is answered
    // with 3000.
    w.U32(made.otApiMs * 1000);
    w.U32(made.toApiMs * 1000);
    w.U8(0); // no application reply
    w.U8(0);
}

void EnipStack::ForwardClose(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
    LeReader r(data, length);
    r.U8();
    r.U8();
    uint16_t serial = r.U16();
    uint16_t vendor = r.U16();
    uint32_t originatorSerial = r.U32();
    size_t pathWords = r.U8();
    r.U8();
    // The path is read only to confirm that the request is complete; it takes no part in the
    // search.
    r.Bytes(pathWords * 2);
    if (!r.Ok()) {
        ReplyHead(out, kForwardClose, kNotEnoughData);
        return;
    }
    Connection* found = nullptr;
    if (m_class1.inUse && m_class1.serial == serial && m_class1.vendor == vendor &&
        m_class1.originatorSerial == originatorSerial)
        found = &m_class1;
    for (Connection& c : m_class3)
        if (c.inUse && c.serial == serial && c.vendor == vendor && c.originatorSerial == originatorSerial)
            found = &c;
    // This writer and the reply helpers append to the same vector, so the helper has to run before
    // the fields that follow the status.
    LeWriter w(out);
    if (!found) {
        ReplyStatus(out, kForwardClose, kConnectionFailure, kConnectionNotFound);
        w.U16(serial);
        w.U16(vendor);
        w.U32(originatorSerial);
        w.U8(0);
        w.U8(0);
        return;
    }
    // The reply below uses the values read from the request, so the connection can be reset before
    // it is written.
    Drop(*found);
    ReplyHead(out, kForwardClose, kOk);
    w.U16(serial);
    w.U16(vendor);
    w.U32(originatorSerial);
    w.U8(0);
    w.U8(0);
}
