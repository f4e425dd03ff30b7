/*
 * Frames and unframes one message at a time in a buffer that keeps HEAD_ROOM bytes free before the
 * payload. Write appends at m_length and ReadBlock consumes at m_readPos, so both halves of the
 * stream share one payload. Send builds header and terminator around that payload in place and
 * then empties the stream. Receive takes a first byte, lets StartMessage choose type and framing,
 * and gathers the rest with ReceiveBinary or ReceiveText. An incomplete message stays in the
 * buffer, so a later Receive goes on with it. Send and Receive fail until Allocate has succeeded.
 */
#include "foundation/msg/msg_stream.h"

#include "foundation/os/ks_os.h"
#include "foundation/port/port.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

// Type bytes of reply, status and asynchronous records, by framing mode.
constexpr uint8_t kTypeBytes[3][3] = {
    {0x28, 0x29, 0x2A}, // hex: ( ) *
    {0x24, 0x25, 0x23}, // decimal text: $ % #
    {0xA8, 0xA9, 0xAA}, // binary
};

// The port's time-outs span -1..300000 ms; longer waits are cut to that.
int PortTimeout(int ms) {
    if (ms < 0)
        return -1;
    return ms > CPort::MAX_TIMEOUT_MS ? CPort::MAX_TIMEOUT_MS : ms;
}

} // namespace

CMsgStream::CMsgStream() : CZorIStream(ModeBinary), CZorOStream(ModeBinary) {}

CMsgStream::~CMsgStream() {
    FreeBuffer();
}

int CMsgStream::Allocate(int n, int mode) {
    // The old buffer goes first, so a refused size or a failed allocation leaves the stream with
    // no buffer at all.
    FreeBuffer();
    if (n <= 0 || n > MAX_CAPACITY) {
        m_lastResult = MSG_FAILED;
        return MSG_FAILED;
    }
    // The five extra bytes are the three of HEAD_ROOM in front and two behind, for the CR LF that
    // Send appends or the 0 that ReceiveText puts after its CR.
    m_buffer = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(n) + 5, 1));
    if (!m_buffer) {
        m_lastResult = MSG_FAILED;
        return MSG_FAILED;
    }
    m_expected = -1;
    m_length = 0;
    m_readPos = 0;
    m_lengthHigh = -1;
    SetFraming(mode);
    m_capacity = n;
    m_lastResult = 0;
    return 0;
}

void CMsgStream::FreeBuffer() {
    std::free(m_buffer);
    m_buffer = nullptr;
    m_capacity = 0;
    m_length = 0;
    m_readPos = 0;
    m_expected = -1;
    m_lengthHigh = -1;
    m_lastResult = 0;
}

int CMsgStream::SetFraming(int mode) {
    if (mode < 0 || mode > 2)
        return MSG_BAD_FRAMING;
    // Each half has its own m_mode. They are set together so that reads and writes use the same
    // encoding; GetFraming looks only at the output half.
    CZorIStream::m_mode = mode;
    CZorOStream::m_mode = mode;
    return 0;
}

int CMsgStream::Write(const void* data, int n) {
    if (n < 0 || (n > 0 && !data)) {
        CZorOStream::m_lastCount = 0;
        CZorOStream::m_lastError = ErrBadArgument;
        m_lastResult = ErrBadArgument;
        return ErrBadArgument;
    }
    // The same sum as FreeSpace: a capacity of 100 takes at most 95 written bytes. It turns
    // negative before Allocate, or when a received message fills more than that, hence the clamp
    // to 0.
    int room = m_capacity - 5 - m_length;
    if (room < 0)
        room = 0;
    int copy = n;
    int result = 0;
    // What fits is still stored: 100 bytes offered to 95 free ones leave 95 in the buffer, a last
    // count of 95 and the result 2.
    if (n > room) {
        copy = room;
        CZorOStream::SetState(StateShortWrite);
        result = 2;
    }
    if (copy > 0)
        std::memcpy(m_buffer + HEAD_ROOM + m_length, data, static_cast<size_t>(copy));
    m_length += copy;
    CZorOStream::m_lastCount = copy;
    CZorOStream::m_lastError = result;
    m_lastResult = result;
    return result;
}

int CMsgStream::ReadBlock(void* data, int n) {
    // During DrainUnget the payload must look empty, so that only read-ahead bytes come out and
    // m_readPos does not move.
    if (m_draining) {
        CZorIStream::m_lastCount = 0;
        return MSG_RECV_INCOMPLETE;
    }
    if (n < 0 || (n > 0 && !data)) {
        CZorIStream::m_lastCount = 0;
        CZorIStream::m_lastError = ErrBadArgument;
        m_lastResult = ErrBadArgument;
        return ErrBadArgument;
    }
    int left = m_length - m_readPos;
    int copy = n;
    int result = 0;
    // A short read hands over what is there: with 4 bytes left and 10 asked for, 4 are copied,
    // m_readPos moves by 4 and the result is 3.
    if (n > left) {
        copy = left > 0 ? left : 0;
        CZorIStream::SetState(StateShortWrite);
        result = MSG_RECV_INCOMPLETE;
    }
    if (copy > 0)
        std::memcpy(data, m_buffer + HEAD_ROOM + m_readPos, static_cast<size_t>(copy));
    m_readPos += copy;
    CZorIStream::m_lastCount = copy;
    CZorIStream::m_lastError = result;
    m_lastResult = result;
    return result;
}

// Takes the bytes held read-ahead in the input half (at most 16) out of it;
// the stream's own counters are left as they were.
int CMsgStream::DrainUnget(char* out) {
    int savedCount = CZorIStream::m_lastCount;
    int savedError = CZorIStream::m_lastError;
    int savedResult = m_lastResult;
    m_draining = true;
    // 17 is one more than the 16 bytes that can be held, so a single read takes them all; the
    // callers' buffers are sized for it.
    CZorIStream::Read(out, 17);
    int n = CZorIStream::m_lastCount;
    m_draining = false;
    CZorIStream::m_lastCount = savedCount;
    CZorIStream::m_lastError = savedError;
    m_lastResult = savedResult;
    return n;
}

// The held bytes can only be counted here by taking them out, so they are given back at once. The
// answer is their number plus the unread payload.
int CMsgStream::Available() {
    char held[17];
    int n = DrainUnget(held);
    if (n > 0)
        GiveBack(held, n);
    int left = m_length - m_readPos;
    return (left > 0 ? left : 0) + n;
}

void CMsgStream::Reset() {
    char held[17];
    // Bytes still held from the old message are drained and dropped, or they would be read ahead
    // of the next one. Buffer, framing and m_type survive a reset.
    DrainUnget(held);
    m_expected = -1;
    m_length = 0;
    m_readPos = 0;
    m_lengthHigh = -1;
    CZorIStream::m_state = 0;
    CZorOStream::m_state = 0;
    m_lastResult = 0;
}

int CMsgStream::GetType() const {
    if (!m_buffer || m_length <= 0)
        return 1;
    // Binary completeness goes by count, because a CR value may also occur inside the payload;
    // text completeness goes by the closing CR.
    if (GetFraming() == ModeBinary)
        return m_length == m_expected ? m_type : 1;
    return m_buffer[HEAD_ROOM + m_length - 1] == CR ? m_type : 1;
}

int CMsgStream::Send(CPort* port, int timeoutMs, int type) {
    if (type < MSG_TYPE_PLAIN || type > MSG_TYPE_ASYNC || !port || !m_buffer) {
        m_lastResult = MSG_FAILED;
        return MSG_FAILED;
    }
    int r = port->SetWriteTimeout(PortTimeout(timeoutMs));
    if (r != 0) {
        m_lastResult = r < 0 ? MSG_FAILED : MSG_SEND_NOT_READY;
        return m_lastResult;
    }
    // Four bytes is the largest overhead: type, two length bytes and CR in binary, against type,
    // CR and LF in text. Up to this point a failure keeps the payload, so the same message can be
    // sent again.
    r = port->WaitWriteSpace(m_length + 4);
    if (r != 0) {
        m_lastResult = r < 0 ? MSG_FAILED : MSG_SEND_NO_ROOM;
        return m_lastResult;
    }
    int mode = GetFraming();
    uint8_t* payload = m_buffer + HEAD_ROOM;
    uint8_t* frame;
    int size;
    if (mode == ModeBinary) {
        // The length counts the closing CR but neither the type byte nor itself, and goes high
        // byte first. A payload of 300 bytes gives 301, sent as 0x01 0x2D.
        int len = m_length + 1;
        payload[-2] = static_cast<uint8_t>(len >> 8);
        payload[-1] = static_cast<uint8_t>(len);
        payload[m_length] = CR;
        frame = payload - 2;
        size = m_length + 3;
    } else {
        payload[m_length] = CR;
        payload[m_length + 1] = LF;
        frame = payload;
        size = m_length + 2;
    }
    // The type byte goes directly before the frame. In binary that is the first byte of HEAD_ROOM,
    // since the length occupies the other two. A plain message has none.
    if (type != MSG_TYPE_PLAIN) {
        *--frame = kTypeBytes[mode][type - MSG_TYPE_REPLY];
        ++size;
    }
    // Emptied before the write, so the message is gone even when the port reports a failure.
    m_length = 0;
    m_readPos = 0;
    r = port->Write(frame, size);
    m_lastResult = r != 0 ? MSG_FAILED : 0;
    return m_lastResult;
}

// Classifies the first byte of a message: 1 when it is skipped, 2 when it
// alone completes the message, 0 when more follows.
int CMsgStream::StartMessage(uint8_t first) {
    // The first byte, a type byte included, is kept as byte 0 of the message and counted in
    // m_length.
    m_buffer[HEAD_ROOM] = first;
    m_length = 1;
    m_expected = -1;
    m_lengthHigh = -1;
    m_readPos = 0;
    if (first == LF || first == '!' || first == '?') {
        // The LF ending every text frame, and the acknowledgements a
        // terminal sends after each command.
        m_length = 0;
        return 1;
    }
    // A CR on its own is a complete, empty plain command.
    if (first == CR) {
        m_type = MSG_TYPE_PLAIN;
        SetFraming(ModeHex);
        return 2;
    }
    // The position in the table gives both answers: '%' (0x25) is in row 1, column 1, so the
    // framing is decimal text and the type is 16 + 1, MSG_TYPE_STATUS.
    for (int mode = 0; mode < 3; ++mode) {
        for (int t = 0; t < 3; ++t) {
            if (kTypeBytes[mode][t] == first) {
                m_type = MSG_TYPE_REPLY + t;
                SetFraming(mode);
                return 0;
            }
        }
    }
    m_type = MSG_TYPE_PLAIN;
    SetFraming(ModeHex);
    return 0;
}

// 0 complete, 3 incomplete (go on), -1 too long, -6 failure.
int CMsgStream::ReceiveBinary(CPort* port) {
    // A negative m_expected means the length prefix is not complete yet. Its bytes are read
    // singly, so a time-out between them loses nothing.
    if (m_expected < 0) {
        while (m_lengthHigh < 0 || m_expected < 0) {
            uint8_t b;
            int r = port->Read(&b, 1);
            if (r < 0) {
                m_length = 0;
                return MSG_FAILED;
            }
            if (r != 0)
                return MSG_RECV_INCOMPLETE;
            if (m_lengthHigh < 0) {
                m_lengthHigh = b;
                continue;
            }
            int announced = m_lengthHigh << 8 | b;
            m_lengthHigh = -1;
            // One more for the type byte already held: 0x01 0x2D announces 301, so 302 bytes are
            // expected in the buffer.
            m_expected = announced + 1;
            if (m_expected > m_capacity || announced == 0) {
                // Larger than any message this stream can hold (or not even
                // room for the closing CR): drop it.
                m_length = 0;
                m_expected = -1;
                return announced == 0 ? MSG_FAILED : MSG_RECV_TOO_LONG;
            }
        }
    }
    int missing = m_expected - m_length;
    // Asking for just the missing bytes keeps the start of a following message in the port.
    int r = port->Read(m_buffer + HEAD_ROOM + m_length, missing);
    if (r < 0) {
        m_length = 0;
        m_expected = -1;
        return MSG_FAILED;
    }
    m_length += port->GetLastCount();
    if (m_length < m_expected)
        return MSG_RECV_INCOMPLETE;
    // A frame of the right length that does not end in CR is discarded as a failure.
    if (m_buffer[HEAD_ROOM + m_length - 1] != CR) {
        m_length = 0;
        m_expected = -1;
        return MSG_FAILED;
    }
    return 0;
}

// 0 complete, 3 incomplete (go on), -2 line too long, -6 failure.
int CMsgStream::ReceiveText(CPort* port) {
    // A line arriving in pieces is appended after the bytes already held, and the room offered
    // shrinks by them.
    char* at = reinterpret_cast<char*>(m_buffer + HEAD_ROOM + m_length);
    int r = port->ReadLine(at, m_capacity - m_length - 1, "\r");
    if (r == PORT_LINE_TOO_LONG) {
        m_length += port->GetLastCount();
        return MSG_RECV_LINE_TOO_LONG;
    }
    if (r < 0) {
        m_length = 0;
        return MSG_FAILED;
    }
    m_length += port->GetLastCount();
    if (r != 0)
        return MSG_RECV_INCOMPLETE;
    // GetType recognises a whole text message by this CR. The 0 behind it is not counted in
    // m_length.
    m_buffer[HEAD_ROOM + m_length - 1] = CR;
    m_buffer[HEAD_ROOM + m_length] = 0;
    return 0;
}

int CMsgStream::Receive(CPort* port, int timeoutMs) {
    if (!port || !m_buffer) {
        m_lastResult = MSG_FAILED;
        return MSG_FAILED;
    }
    // A negative time-out stays -1 through the loop, and the expiry test at its end then never
    // applies.
    int timeout = timeoutMs < 0 ? -1 : timeoutMs;
    int32_t start = KSGetTicks();
    int remaining = timeout;
    for (;;) {
        if (port->GetStatus() < 0) {
            m_lastResult = MSG_FAILED;
            return MSG_FAILED;
        }
        port->SetReadTimeout(PortTimeout(remaining));
        bool skipped = false;
        int r = MSG_RECV_INCOMPLETE;
        // A length above 0 is taken as a message already begun, so a finished one has to be
        // cleared, as Reset does, before the next receive.
        if (m_length == 0) {
            uint8_t first;
            int pr = port->Read(&first, 1);
            if (pr < 0) {
                m_lastResult = MSG_FAILED;
                return MSG_FAILED;
            }
            if (pr != 0 || port->GetLastCount() != 1) {
                m_lastResult = MSG_RECV_INCOMPLETE;
                return MSG_RECV_INCOMPLETE;
            }
            int kind = StartMessage(first);
            if (kind == 2)
                return 0;
            skipped = kind == 1;
        } else if (GetFraming() == ModeBinary && m_type != MSG_TYPE_PLAIN) {
            r = ReceiveBinary(port);
        } else {
            r = ReceiveText(port);
        }
        if (!skipped && r != MSG_RECV_INCOMPLETE) {
            m_lastResult = r;
            return r;
        }
        // The time-out covers the whole call: of 500 ms with 120 gone, 380 remain for the next
        // port read. With a time-out of 0, a call that gets only the first byte of a longer
        // message returns 3, and the next call reads on.
        if (timeout > 0)
            remaining = timeout - (KSGetTicks() - start);
        // Skipped bytes do not end the attempt by themselves, but a peer that
        // sends nothing else cannot hold the receive past its time-out.
        if (timeout >= 0 && remaining <= 0 && (!skipped || KSGetTicks() - start > timeout)) {
            m_lastResult = MSG_RECV_INCOMPLETE;
            return MSG_RECV_INCOMPLETE;
        }
    }
}

CMsgStream* MsgStreamCreate(int n, int mode) {
    CMsgStream* s = new (std::nothrow) CMsgStream();
    if (!s)
        return nullptr;
    // Allocate refuses sizes outside 1 to MAX_CAPACITY, so a stream handed out here has its
    // buffer; the caller releases it with MsgStreamDelete.
    if (s->Allocate(n, mode) != 0) {
        delete s;
        return nullptr;
    }
    return s;
}

void MsgStreamDelete(CMsgStream* stream) {
    delete stream;
}

// A null stream answers MSG_FAILED here, which also covers the four entries below that only fix
// the type.
int MsgStreamSend(CMsgStream* stream, CPort* port, int timeoutMs, int type) {
    return stream ? stream->Send(port, timeoutMs, type) : MSG_FAILED;
}
int MsgStreamSendPlain(CMsgStream* stream, CPort* port, int timeoutMs) {
    return MsgStreamSend(stream, port, timeoutMs, MSG_TYPE_PLAIN);
}
int MsgStreamSendReply(CMsgStream* stream, CPort* port, int timeoutMs) {
    return MsgStreamSend(stream, port, timeoutMs, MSG_TYPE_REPLY);
}
int MsgStreamSendStatus(CMsgStream* stream, CPort* port, int timeoutMs) {
    return MsgStreamSend(stream, port, timeoutMs, MSG_TYPE_STATUS);
}
int MsgStreamSendAsync(CMsgStream* stream, CPort* port, int timeoutMs) {
    return MsgStreamSend(stream, port, timeoutMs, MSG_TYPE_ASYNC);
}
int MsgStreamReceive(CMsgStream* stream, CPort* port, int timeoutMs) {
    return stream ? stream->Receive(port, timeoutMs) : MSG_FAILED;
}
int MsgStreamGetType(CMsgStream* stream) {
    // 1 is also what GetType answers when no whole message is held.
    return stream ? stream->GetType() : 1;
}
int MsgStreamReset(CMsgStream* stream) {
    if (stream)
        stream->Reset();
    return 0;
}
int MsgStreamAvailable(CMsgStream* stream) {
    return stream ? stream->Available() : 0;
}
int MsgStreamFreeSpace(CMsgStream* stream) {
    return stream ? stream->FreeSpace() : 0;
}
int MsgStreamSetFraming(CMsgStream* stream, int mode) {
    return stream ? stream->SetFraming(mode) : MSG_BAD_FRAMING;
}
