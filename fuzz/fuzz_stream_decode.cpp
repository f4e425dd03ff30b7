// Feeds arbitrary bytes to the typed readers of all three encodings, the
// decimal token reader, the quoted-string reader and the text decoders.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/stream/number_text.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/stream/text_encoding.h"

namespace {

// A device over the input in any mode: at its end it either reports end of
// data like a file, or only reads short like a memory stream.
class FuzzInStream : public CZorIStream {
public:
    FuzzInStream(int mode, const std::uint8_t* data, std::size_t size, bool fileLike)
        : CZorIStream(mode), m_data(data), m_size(size), m_fileLike(fileLike) {}

    int ReadBlock(void* buffer, int n) override {
        if (n < 0) {
            m_lastError = ErrBadArgument;
            m_lastCount = 0;
            return ErrBadArgument;
        }
        m_lastError = 0;
        std::size_t k = m_size - m_pos < static_cast<std::size_t>(n) ? m_size - m_pos : n;
        if (k)
            std::memcpy(buffer, m_data + m_pos, k);
        m_pos += k;
        m_lastCount = static_cast<int>(k);
        if (k < static_cast<std::size_t>(n)) {
            if (m_fileLike)
                SetState(StateEnd);
            return 1;
        }
        return 0;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    bool m_fileLike;
};

// Reads a cycle of typed values until the stream fails or the bound is hit
// (a reader that makes no progress, such as a text reader facing a letter,
// may be called again and again).
void ReadTyped(CZorIStream& in, std::size_t size) {
    char buf[64];
    for (std::size_t i = 0; i < 2 * size + 16 && !in.HasFailed(); ++i) {
        bool b;
        char c;
        unsigned char uc;
        std::int16_t s;
        std::uint16_t us;
        std::int32_t n;
        std::uint32_t un;
        std::int64_t l;
        std::uint64_t ul;
        float f;
        double d;
        int result = 0;
        switch (i % 16) {
        case 0:
            result = in.ReadBool(&b);
            break;
        case 1:
            in.ReadNibble();
            break;
        case 2:
            result = in.ReadChar(&c);
            break;
        case 3:
            result = in.ReadUChar(&uc);
            break;
        case 4:
            result = in.ReadShort(&s);
            break;
        case 5:
            result = in.ReadUShort(&us);
            break;
        case 6:
            result = in.ReadInt(&n);
            break;
        case 7:
            result = in.ReadUInt(&un);
            break;
        case 8:
            result = in.ReadInt64(&l);
            break;
        case 9:
            result = in.ReadUInt64(&ul);
            break;
        case 10:
            result = in.ReadFloat(&f);
            break;
        case 11:
            result = in.ReadDoubleInRange(&d, -1.0, 1.0);
            break;
        case 12:
            result = in.ReadBinaryBytes(buf, 16);
            break;
        case 13:
            result = in.ReadHexBytes(buf, 8);
            break;
        case 14:
            result = in.ReadUntil(buf, sizeof buf, ",;\n");
            break;
        default:
            ReadQuotedString(in, 40);
            break;
        }
        (void)result;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    for (int mode = 0; mode < 3; ++mode) {
        FuzzInStream file(mode, data, size, true);
        ReadTyped(file, size);
        FuzzInStream memory(mode, data, size, false);
        ReadTyped(memory, size);
    }

    // The memory streams: a block that refuses reads past its end, a queue that reads short.
    CZorRawInStream raw(data, static_cast<int>(size));
    ReadTyped(raw, size);
    CPieceTableStream queue;
    queue.Write(data, static_cast<int>(size));
    ReadTyped(queue, size);

    CZorRawInStream quoted(data, static_cast<int>(size));
    while (quoted.GetRemaining() > 0 && quoted.IsGood())
        ReadQuotedString(quoted, -1);

    const std::string text(reinterpret_cast<const char*>(data), size);
    UnquoteString(text.c_str());
    std::uint8_t out[1024];
    int length = 0;
    Base64Decode(text.c_str(), out, sizeof out, &length);
    std::int64_t l;
    std::uint64_t ul;
    StrToInt64(text.c_str(), nullptr, size ? data[0] % 40 : 0, &l);
    StrToUInt64(text.c_str(), nullptr, 0, &ul);
    return 0;
}
