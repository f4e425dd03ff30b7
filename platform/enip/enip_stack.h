// The adapter's protocol engine without sockets: encapsulation sessions, the
// message router with its objects, and the connection manager with class 1
// and class 3 connections. The socket layer (enip_adapter) feeds it bytes and
// sends what it returns, holding the port's lock around every call.
#pragma once

#include "platform/enip/enip_config.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Assembly instances and their sizes (see README.md).
constexpr uint32_t kEnipInputAssembly = 100;  // produced, camera to scanner
constexpr uint32_t kEnipOutputAssembly = 150; // consumed, scanner to camera
constexpr uint32_t kEnipConfigAssembly = 151; // no configuration data
constexpr uint32_t kEnipBlockAssemblyBase = 110; // data block n is instance 110 + n, n = 2..9
constexpr size_t kEnipIoBytes = 16;
constexpr size_t kEnipBlockBytes = 256;
// Class 1 connection sizes: a 16-bit sequence count before the data, and on
// the consumed side a 32-bit run/idle header.
constexpr size_t kEnipOtConnectionSize = 2 + 4 + kEnipIoBytes;
constexpr size_t kEnipToConnectionSize = 2 + kEnipIoBytes;

constexpr int kEnipMaxSessions = 16;
// Time-outs that keep silent or slow peers from holding the session table.
// An idle registered session ends after the encapsulation inactivity time-out adapters use by
// default (120 s) unless an explicit connection runs on it; a connection that has not registered
// a session, or that leaves a message half sent, is given a few seconds.
constexpr uint32_t kEnipInactivityTimeoutMs = 120000;
constexpr uint32_t kEnipUnregisteredTimeoutMs = 5000;
constexpr uint32_t kEnipFrameTimeoutMs = 5000;
constexpr int kEnipMaxClass3 = 8;
constexpr size_t kEnipHeaderBytes = 24;
constexpr size_t kEnipMaxData = 1024; // longest encapsulated message accepted

class EnipStack {
public:
    using IoSender = void (*)(void* context, uint32_t address, uint16_t port, const uint8_t* data,
                              size_t length);

    explicit EnipStack(const EnipConfig& config);
    void SetIoSender(IoSender sender, void* context) {
        m_sender = sender;
        m_senderContext = context;
    }
    const EnipConfig& Config() const { return m_config; }

    // Addresses are IPv4 in host order. A new session's slot, -1 when full.
    int OpenSession(uint32_t peerAddress, uint32_t localAddress);
    // Bytes received on a session's stream; replies are appended to out.
    // False: the session is to be closed (after sending out).
    bool SessionData(int slot, const uint8_t* data, size_t length, std::vector<uint8_t>& out);
    void CloseSession(int slot);
    // Whether a session is to be closed, given how long it has been silent and, while a message
    // is half received, how long since that message's first byte came.
    bool SessionExpired(int slot, uint32_t idleMs, uint32_t partialMs) const;
    bool SessionHasPartialMessage(int slot) const;

    // A datagram on the UDP encapsulation port; the reply, if any, in out.
    void EncapsulationDatagram(const uint8_t* data, size_t length, uint32_t localAddress,
                               std::vector<uint8_t>& out);
    // A datagram on the I/O port from peerAddress.
    void IoDatagram(const uint8_t* data, size_t length, uint32_t peerAddress);

    // Timers: productions and watchdogs; nowMs is a wrapping millisecond tick.
    void Tick(uint32_t nowMs);
    // Produces on every class 1 connection at the next tick.
    void MarkProduceDue() { m_produceDue = true; }

    int Class1Count() const;
    int Class3Count() const;

private:
    struct Session {
        bool inUse = false;
        bool registered = false;
        uint32_t handle = 0;
        uint32_t peer = 0;
        uint32_t local = 0;
        std::vector<uint8_t> pending;
    };
    struct Connection {
        bool inUse = false;
        int transportClass = 0;
        int trigger = 0; // 0 cyclic, 1 change of state, 2 application
        int session = -1; // class 3: its session
        uint32_t otId = 0;
        uint32_t toId = 0;
        uint16_t serial = 0;
        uint16_t vendor = 0;
        uint32_t originatorSerial = 0;
        uint32_t peer = 0;
        uint16_t toPort = 2222;
        uint32_t otApiMs = 0;
        uint32_t toApiMs = 0;
        uint32_t timeoutMs = 0;
        uint32_t lastReceived = 0;
        uint32_t lastProduced = 0;
        uint32_t encapSequence = 0;
        bool haveOtSequence = false;
        uint32_t lastOtEncapSequence = 0;
        uint16_t lastCipSequence = 0;
        uint16_t toCipSequence = 0;
        bool haveReply = false;
        std::vector<uint8_t> lastReply; // class 3: answer to a repeated request
    };
    struct RequestContext {
        int session = -1;
        bool unconnected = true;
        uint32_t peer = 0;
        uint32_t local = 0;
        int toPort = -1; // from a sockaddr item, -1 when none
    };

    bool HandleMessage(int slot, const uint8_t* message, size_t length, std::vector<uint8_t>& out);
    void AppendListIdentity(std::vector<uint8_t>& out, uint32_t localAddress) const;
    void AppendListServices(std::vector<uint8_t>& out) const;
    void SendRRData(Session& s, const uint8_t* data, size_t length, std::vector<uint8_t>& reply,
                    uint32_t& status);
    void SendUnitData(int slot, const uint8_t* data, size_t length, std::vector<uint8_t>& reply,
                      uint32_t& status, bool& answer);

    void Execute(const uint8_t* request, size_t length, const RequestContext& context,
                 std::vector<uint8_t>& out);
    uint8_t GetAttribute(uint32_t classId, uint32_t instance, uint32_t attribute, const RequestContext& context,
                         std::vector<uint8_t>& out);
    uint8_t GetAll(uint32_t classId, uint32_t instance, std::vector<uint8_t>& out);
    uint8_t SetAttribute(uint32_t classId, uint32_t instance, uint32_t attribute, const uint8_t* data,
                         size_t length);
    void ForwardOpen(const uint8_t* data, size_t length, bool large, const RequestContext& context,
                     std::vector<uint8_t>& out);
    void ForwardClose(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

    void Produce(Connection& c);
    void Drop(Connection& c);
    uint32_t NextConnectionId();

    EnipConfig m_config;
    IoSender m_sender = nullptr;
    void* m_senderContext = nullptr;
    Session m_sessions[kEnipMaxSessions];
    Connection m_class1; // the exclusive owner of the output assembly
    Connection m_class3[kEnipMaxClass3];
    uint32_t m_now = 0;
    uint32_t m_nextId;
    uint32_t m_handleSeed;
    bool m_produceDue = false;
    uint8_t m_consumed[kEnipIoBytes] = {};
};
