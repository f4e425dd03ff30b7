// CMsgStream: the buffer of one framed message of the terminal protocol.
// The receiving side fills it from a port; handlers read typed values out of
// it and write their reply into another one, which is sent as one frame. The
// framing mode is the encoding of both halves: 0 hex, 1 decimal text,
// 2 binary (length-prefixed frames).
#pragma once

#include "foundation/stream/zor_stream.h"

#include <cstdint>

class CPort;

// Message types.
enum : int {
    MSG_TYPE_PLAIN = 15,
    MSG_TYPE_REPLY = 16,
    MSG_TYPE_STATUS = 17,
    MSG_TYPE_ASYNC = 18,
};

// Results of Send and Receive beside 0.
enum : int {
    MSG_SEND_NOT_READY = 1,
    MSG_SEND_NO_ROOM = 2,
    MSG_RECV_INCOMPLETE = 3,
    MSG_RECV_TOO_LONG = -1,
    MSG_RECV_LINE_TOO_LONG = -2,
    MSG_BAD_FRAMING = -3,
    MSG_FAILED = -6,
};

class CMsgStream : public CZorIStream, public CZorOStream {
public:
    static constexpr int MAX_CAPACITY = 2048;
    // Room in front of the message for a type byte and two length bytes.
    static constexpr int HEAD_ROOM = 3;

    CMsgStream();
    ~CMsgStream() override;

    int Allocate(int n, int mode);
    void FreeBuffer();
    int SetFraming(int mode);
    int GetFraming() const { return CZorOStream::m_mode; }

    int Write(const void* data, int n) override;
    int ReadBlock(void* data, int n) override;

    int Send(CPort* port, int timeoutMs, int type);
    int Receive(CPort* port, int timeoutMs);
    int Available();
    int FreeSpace() const { return m_capacity - m_length - 5; }
    void Reset();
    // The received type when a whole message is held, else 1.
    int GetType() const;

    const uint8_t* Message() const { return m_buffer ? m_buffer + HEAD_ROOM : nullptr; }
    int Length() const { return m_length; }
    int Capacity() const { return m_capacity; }
    int ReadPosition() const { return m_readPos; }
    int LastResult() const { return m_lastResult; }

private:
    int StartMessage(uint8_t first);
    int ReceiveBinary(CPort* port);
    int ReceiveText(CPort* port);
    int DrainUnget(char* out);

    uint8_t* m_buffer = nullptr;
    int m_capacity = 0;
    int m_length = 0;
    int m_readPos = 0;
    int m_expected = -1;
    int m_type = MSG_TYPE_PLAIN;
    int m_lastResult = 0;
    // A length prefix split across receives: its first byte, kept until the
    // second arrives.
    int m_lengthHigh = -1;
    bool m_draining = false;
};

// C entries over a message stream.
CMsgStream* MsgStreamCreate(int n, int mode);
void MsgStreamDelete(CMsgStream* stream);
int MsgStreamSend(CMsgStream* stream, CPort* port, int timeoutMs, int type);
int MsgStreamSendPlain(CMsgStream* stream, CPort* port, int timeoutMs);
int MsgStreamSendReply(CMsgStream* stream, CPort* port, int timeoutMs);
int MsgStreamSendStatus(CMsgStream* stream, CPort* port, int timeoutMs);
int MsgStreamSendAsync(CMsgStream* stream, CPort* port, int timeoutMs);
int MsgStreamReceive(CMsgStream* stream, CPort* port, int timeoutMs);
int MsgStreamGetType(CMsgStream* stream);
int MsgStreamReset(CMsgStream* stream);
int MsgStreamAvailable(CMsgStream* stream);
int MsgStreamFreeSpace(CMsgStream* stream);
int MsgStreamSetFraming(CMsgStream* stream, int mode);
