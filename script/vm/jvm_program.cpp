/*
 * Moves a script program between its owner and a client or a storage stream, as raw class bytes.
 * In a transfer, a header record clears the old program and announces a length, then data records
 * append bytes until that length is reached and the class is parsed and resolved. Sending produces
 * the same records from the stored bytes. Load and Save use a plain length followed by the bytes,
 * and Load also abandons a transfer in progress.
 */
#include "script/vm/jvm_program.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/zor_stream.h"
#include "script/vm/jvm_error.h"

#include <algorithm>

namespace {

CTimingStatistic* SetParamStatistic() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CJVM::SetParam");
    return statistic;
}

CTimingStatistic* QueryParamStatistic() {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CJVM::QueryParam");
    return statistic;
}

constexpr uint8_t kHeader = 0;
constexpr uint8_t kData = 4;
constexpr uint32_t kChunk = 250;
constexpr int kSendTimeoutMs = 10000;

} // namespace

int CJVM::SetParam(CZorIStream& stream) {
    CCpuTimingScope timing(SetParamStatistic());
    uint8_t subTag = 0;
    if (stream.ReadUChar(&subTag) != 0)
        return JVM_ERR_SUBTAG;
    if (subTag == kHeader) {
        uint32_t length = 0;
        uint8_t flag = 0;
        stream.ReadUInt(&length);
        stream.ReadUChar(&flag);
        Clear();
        // The announced length is only a target: bytes are kept as they arrive, so a client's
        // length never sizes an allocation by itself.
        m_announced = length;
        m_received = 0;
        m_clientFlag = flag ? 1 : 0;
        return 0;
    }
    if (subTag != kData)
        return JVM_ERR_SUBTAG;
    uint16_t n = 0;
    stream.ReadUShort(&n);
    // The whole chunk is counted first and a shortfall taken back: if 250 bytes are declared and
    // the read at i = 100 fails, 150 are subtracted and 100 remain.
    m_received += n;
    for (uint16_t i = 0; i < n; ++i) {
        uint8_t byte = 0;
        // A record cut short ends the chunk: the missing bytes never complete the class.
        if (stream.ReadUChar(&byte) != 0) {
            m_received -= static_cast<uint32_t>(n - i);
            break;
        }
        m_bytes.AppendBytes(&byte, 1);
    }
    // An announced length of 0 does not start a parse, nor does data without a header. Resetting
    // both counters makes the next parse wait for a new header.
    if (m_announced > 0 && m_received >= m_announced) {
        m_received = 0;
        m_announced = 0;
        Parse();
        PreProcess();
    }
    return 0;
}

void CJVM::WriteRecords(CZorOStream& stream, uint8_t id, int start, int count) const {
    const uint32_t length = static_cast<uint32_t>(m_bytes.m_bytes.size());
    int record = 0;
    // Record 0 is the header and record k starts at byte 250 * (k - 1). A negative count means
    // every record from start onward.
    auto wanted = [&](int r) { return r >= start && (count < 0 || r < start + count); };
    if (wanted(record)) {
        stream.WriteUChar(id);
        stream.WriteUChar(kHeader);
        stream.WriteUInt(length);
        stream.WriteUChar(m_clientFlag ? 1 : 0);
    }
    for (uint32_t offset = 0; offset < length; offset += kChunk) {
        ++record;
        if (!wanted(record))
            continue;
        const uint32_t n = std::min(kChunk, length - offset);
        stream.WriteUChar(id);
        stream.WriteUChar(kData);
        stream.WriteUShort(static_cast<uint16_t>(n));
        for (uint32_t i = 0; i < n; ++i)
            stream.WriteUChar(m_bytes.m_bytes[offset + i]);
    }
}

int CJVM::QueryParam(TMState* session, uint8_t id) {
    CCpuTimingScope timing(QueryParamStatistic());
    if (!session || !session->reply)
        return 0;
    CPort* port = session->peer ? session->peer : session->port;
    const uint32_t length = static_cast<uint32_t>(m_bytes.m_bytes.size());
    // Rounds up: 600 bytes give (600 + 249) / 250 = 3 data records, so 4 with the header. An empty
    // program still sends its header, with length 0.
    const int records = 1 + static_cast<int>((length + kChunk - 1) / kChunk);
    for (int r = 0; r < records; ++r) {
        WriteRecords(*session->reply, id, r, 1);
        MsgStreamSendReply(session->reply, port, kSendTimeoutMs);
    }
    return 0;
}

int CJVM::Load(CZorIStream& stream) {
    Clear();
    m_received = 0;
    m_announced = 0;
    uint32_t n = 0;
    if (stream.ReadUInt(&n) != 0)
        return 0;
    // Bytes are appended as they are read, so a damaged length cannot size an allocation.
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t byte = 0;
        // A stream that ends early is not reported; the bytes read so far go to Parse, which
        // decides whether they form a class.
        if (stream.ReadUChar(&byte) != 0)
            break;
        m_bytes.AppendBytes(&byte, 1);
    }
    if (!m_bytes.m_bytes.empty()) {
        Parse();
        PreProcess();
    }
    return 0;
}

// The client flag is not written, so Load leaves it as it was.
int CJVM::Save(CZorOStream& stream) const {
    const uint32_t length = static_cast<uint32_t>(m_bytes.m_bytes.size());
    stream.WriteUInt(length);
    for (uint32_t i = 0; i < length; ++i)
        stream.WriteUChar(m_bytes.m_bytes[i]);
    return 0;
}
