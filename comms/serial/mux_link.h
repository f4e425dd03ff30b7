// The multiplexed serial link: up to 32 reliable byte streams (channels) over
// one port device. A transmit and a receive thread per link exchange
// CRC-checked frames that carry data, the receiver's free window and the
// acknowledged position, and resend what stays unacknowledged.
//
// Frame (16-bit fields most significant byte first): 0x09, source channel,
// destination channel, payload length (0..511), window (free receive space,
// at most 4095), send position, receive position, header check (CRC-16,
// polynomial 0x1021, initial value 0, over the 10 bytes after 0x09), then
// the payload and its check (the same CRC seeded with the header check).
#pragma once

#include "comms/serial/serial_ports.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

constexpr int kLinkChannels = 32;
constexpr uint8_t kLinkSync = 0x09;
constexpr int kLinkHeaderBytes = 13;
constexpr int kLinkMaxPayload = 511;
constexpr int kLinkSendPayload = 100;
constexpr int kLinkTickMs = 55;
constexpr int kLinkRetransmitTicks = 18;
constexpr int kLinkDuplicateAcks = 20;
constexpr int kLinkTxThreshold = 129;

uint16_t LinkCrc16(const uint8_t* data, size_t length, uint16_t crc = 0);
// A whole frame into out (capacity at least 13 + length + 2); its size.
int EncodeLinkFrame(uint8_t source, uint8_t destination, uint16_t window, uint16_t sendPosition,
                    uint16_t receivePosition, const uint8_t* payload, int length, uint8_t* out);

class CMuxLink;

// One logical channel: a receive ring and a transmit ring with the positions
// of the exchange. Everything changes under the links' shared lock.
class CLinkChannel : public CSerialStream {
public:
    int Read(void* buffer, int n) override;
    int Write(const void* buffer, int n) override;
    int ReadLine(char* buffer, int n, const char* terminators) override;
    int Status() const override { return m_status; }
    void ClearStatus() override;

    int Peek();
    int Available();
    int TxFree();
    int TxHeld();
    void FlushRx();
    void FlushTx();
    void Kick();
    int WaitForTxSpace(int n);
    int WaitForRxData(int n);
    void Reset();
    int GetUserFlag() const { return m_userFlag; }
    void SetUserFlag(int flag) { m_userFlag = flag; }
    int Number() const { return m_number; }
    int Remote() const { return m_remote; }

private:
    friend class CMuxLink;
    CLinkChannel(CMuxLink* link, int number, int rxSize, int txSize);
    ~CLinkChannel() override;

    CMuxLink* m_link;
    int m_number;
    int m_remote = -1;
    bool m_active = false;
    int m_status = -200;
    uint8_t* m_rx;
    int m_rxSize;
    int m_rxRead = 0;
    int m_rxCount = 0;
    uint16_t m_rxPosition = 0;
    uint8_t* m_tx;
    int m_txSize;
    int m_txWrite = 0;
    int m_txRead = 0; // first unacknowledged byte
    int m_txCount = 0;
    uint16_t m_sendPosition = 0;
    uint16_t m_ackPosition = 0;
    uint16_t m_highestSent = 0;
    int m_peerWindow = 0;
    bool m_ackNeeded = false;
    bool m_dataSinceAck = false;
    bool m_sendNeeded = false;
    bool m_blocked = false;
    bool m_waitingAck = false;
    int m_ackWaitTicks = 0;
    int m_blockedTicks = 0;
    int m_duplicateAcks = 0;
    bool m_taken = false; // data was read: the window is announced again
    int m_userFlag = 0;
    std::condition_variable m_rxReady;
    std::condition_variable m_txSpace;
};

class CMuxLink : public CSerialPortObject {
public:
    explicit CMuxLink(int port);
    ~CMuxLink() override;
    int Open(int rxSize, int txSize) override { return Open(rxSize, txSize, true); }
    // Without threads the caller drives the link with ReceiveNow and TransmitNow (fuzzing).
    int Open(int rxSize, int txSize, bool startThreads);
    int Close() override;
    void ReceiveNow();
    void TransmitNow();
    CSerialStream* GetStream(int channel, int rxSize, int txSize) override { return OpenChannel(channel, rxSize, txSize); }

    // Number -1 picks the highest free channel from 31 down to 8.
    CLinkChannel* OpenChannel(int number, int rxSize, int txSize);
    int Connect(CLinkChannel* channel, int port, int remote);
    void DeleteChannel(CLinkChannel* channel);
    int State() const { return m_state; }
    int Port() const { return m_port; }
    // Frames dropped by their checks (tests).
    int RejectedFrames() const { return m_rejected.load(); }

private:
    friend class CLinkChannel;
    bool StartThreads();
    static int TxThread(void* self);
    static int RxThread(void* self);
    void TransmitLoop();
    void ReceiveLoop();
    void Timer();
    void SendRound();
    bool SendFrame(CLinkChannel& c, int length);
    void ReceivePass();
    void HandleFrame(const uint8_t* header, const uint8_t* payload, int length);
    void Signal();

    int m_port;
    int m_state = -2;
    CLinkChannel* m_channels[kLinkChannels] = {};
    int m_roundRobin = 0;
    int m_blockedThreshold = 0;
    int m_needed = kLinkHeaderBytes;
    bool m_havePending = false;
    uint8_t m_pendingHeader[12] = {};
    int m_passLimit = 1000;
    int m_roundLimit = 100;
    int m_txStop = 2;
    int m_rxStop = 2;
    int m_lastTimer = 0;
    bool m_wake = false;
    std::atomic<int> m_rejected{0}; // counted by the receive thread, read by others
    std::condition_variable m_event;
    std::condition_variable m_stopped;
};
