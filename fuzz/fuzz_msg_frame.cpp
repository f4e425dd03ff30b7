// Feeds terminal bytes into the message receive state machine through a port
// that delivers them in pieces, then reads typed values out of each message.
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/net/ks_socket.h"
#include "foundation/port/port.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A port over a byte buffer; the first input byte sets how much one receive
// may deliver, so frames arrive split at every place.
class MemoryPort : public CTimedPort {
public:
    MemoryPort(const uint8_t* data, size_t size, int chunk) : m_data(data), m_size(size), m_chunk(chunk) {}

    int PeekByte() override { return m_pos < m_size ? m_data[m_pos] : -1; }
    int GetReadable() override { return static_cast<int>(m_size - m_pos); }
    int WaitReadable(int) override { return 0; }
    int RawReceive(void* data, int n, int) override {
        if (m_pos >= m_size)
            return KS_SOCK_TIMEOUT;
        size_t take = static_cast<size_t>(n < m_chunk ? n : m_chunk);
        if (take > m_size - m_pos)
            take = m_size - m_pos;
        std::memcpy(data, m_data + m_pos, take);
        m_pos += take;
        return static_cast<int>(take);
    }
    bool Done() const { return m_pos >= m_size; }

protected:
    int WriteDevice(const void*, int n) override {
        m_portLastCount = n;
        return 0;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    int m_chunk;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    int capacity = 16 + (data[0] & 0x7F) * 16; // 16 .. 2048
    MemoryPort port(data + 2, size - 2, 1 + (data[1] & 0x3F));
    CMsgStream* in = MsgStreamCreate(capacity, 2);
    CMsgStream* out = MsgStreamCreate(capacity, 2);
    for (int round = 0; round < 4096 && !port.Done(); ++round) {
        int r = MsgStreamReceive(in, &port, 0);
        if (r == 0) {
            MsgStreamGetType(in);
            MsgStreamSetFraming(out, in->GetFraming());
            MsgStreamReset(out);
            StreamReadByte(in);
            StreamReadInt(in);
            StreamReadDouble(in);
            StreamReadInt64(in);
            char text[32];
            StreamReadUntil(in, text, sizeof text, ',');
            while (MsgStreamAvailable(in) > 0)
                StreamPutByte(out, StreamReadByte(in));
            MsgStreamSendReply(out, &port, 0);
        }
        if (r != 3)
            MsgStreamReset(in);
        if (port.GetStatus() < 0)
            port.ResetStatus();
    }
    MsgStreamDelete(in);
    MsgStreamDelete(out);
    return 0;
}
