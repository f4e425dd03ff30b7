/*
 * Moves fonts chunk by chunk between byte buffers and streams, and holds the two process-wide font
 * lists. A writer is called with index 0 and then with the index it hands back, until that is -1.
 * A reader keeps its progress in a CFontUpload and accepts only index 0 or the position reached so
 * far. ReadWhole drives a reader through a whole stream and hands the buffer over only when the
 * last chunk is in.
 */
#include "ocr/fonts/global_fonts.h"

#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "ocr/omnifont/ofo_records.h"

#include <cstring>

namespace {

constexpr int kRefused = -1;

// Bytes are combined one at a time, lowest first, so neither the host's byte order nor the
// alignment of p matters: B0 02 00 00 gives 688.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// A quoted text of at most limit - 1 characters; false when the data ends before its
// closing quote.
bool ReadText(CZorIStream& stream, std::string& text, int limit) {
    char c = 0;
    do {
        if (stream.ReadByte(&c) != 0 || stream.GetLastCount() != 1)
            return false;
    } while (c != '"');
    std::string collected = "\"";
    for (int count = 0; count < 4096; ++count) {
        if (stream.ReadByte(&c) != 0 || stream.GetLastCount() != 1)
            return false;
        // A NUL is dropped, since c_str() below would end the text there and lose the closing
        // quote.
        if (c != '\0')
            collected += c;
        if (c == '"') {
            const CZORString plain = UnquoteString(collected.c_str());
            // The cut to limit - 1 characters leaves room for a terminating NUL in the caller's
            // fixed-size field.
            text.assign(plain, strnlen(plain, size_t(limit - 1)));
            return true;
        }
    }
    return false;
}

} // namespace

bool IsValidFontName(const char* name) {
    if (!name || !*name)
        return false;
    // The bounded count stops at 201, and a longer name fails before the searches run. ".." is
    // refused anywhere in the name, so "a..b" fails too.
    const size_t length = strnlen(name, kFontMaxName + 1);
    return length <= size_t(kFontMaxName) && !std::strchr(name, '/') && !std::strchr(name, '\\') &&
           !std::strstr(name, "..");
}

int WriteFixedFontChunk(CZorOStream& s, const std::vector<uint8_t>& data, int32_t* index) {
    const int64_t total = int64_t(data.size());
    // An index equal to the total is past the end, except 0 for an empty font, which still has its
    // chunk 0.
    if (*index < 0 || *index > total || (*index == total && *index != 0))
        return kRefused;
    if (*index == 0)
        s.WriteUInt(uint32_t(total));
    if (total == 0) {
        *index = -1;
        return 0;
    }
    // With 450 bytes the calls at 0, 200 and 400 write 200, 200 and 50 bytes, and the last one
    // sets the index to -1.
    const int32_t n = int32_t(std::min<int64_t>(kFontChunkBytes, total - *index));
    s.WriteUInt(uint32_t(n));
    for (int32_t i = 0; i < n; ++i)
        s.WriteUChar(data[size_t(*index + i)]);
    *index += n;
    if (*index == total)
        *index = -1;
    return 0;
}

int ReadFixedFontChunk(CZorIStream& s, CFontUpload& u, int32_t index, int32_t* next) {
    if (index == 0) {
        uint32_t total = 0;
        // An engine font image is far below this; a larger claim is no font.
        if (s.ReadUInt(&total) != 0 || total > 16u * 1024u * 1024u)
            return kRefused;
        u.data.assign(total, 0);
        u.total = total;
        u.position = 0;
        u.active = true;
        if (total == 0) {
            *next = -1;
            return 0;
        }
    } else if (!u.active || index != u.position || u.position >= u.total) {
        return kRefused;
    }
    uint32_t n = 0;
    // n may be anything from 1 to the bytes still lacking. With 0 the position would not advance,
    // and ReadWhole would ask for the same index again.
    if (s.ReadUInt(&n) != 0 || n == 0 || int64_t(n) > u.total - u.position)
        return kRefused;
    // The bytes go through a temporary, so a stream that ends mid-chunk copies nothing into the
    // upload and does not advance its position.
    std::vector<uint8_t> bytes(n);
    for (uint32_t i = 0; i < n; ++i)
        if (s.ReadUChar(&bytes[i]) != 0)
            return kRefused;
    std::memcpy(u.data.data() + u.position, bytes.data(), n);
    u.position += n;
    *next = u.position == u.total ? -1 : int32_t(u.position);
    return 0;
}

int WriteOmniFontChunk(CZorOStream& s, const std::vector<uint8_t>& learned, int32_t* index) {
    // A count that is no multiple of the record size, or that exceeds the bytes behind it, makes
    // the font count as empty: chunk 0 is then just a zero length. A count of 688 gives 2 records.
    const uint32_t bytes = learned.size() >= 4 ? GetU32(learned.data()) : 0;
    const int64_t records = (bytes % kOfoRecordBytes == 0 && int64_t(bytes) <= int64_t(learned.size()) - 4)
                                ? int64_t(bytes) / kOfoRecordBytes
                                : 0;
    if (*index < 0 || (*index > 0 && *index >= records))
        return kRefused;
    if (*index == 0)
        s.WriteUInt(uint32_t(records * kOfoRecordBytes));
    if (records == 0) {
        *index = -1;
        return 0;
    }
    // Records start behind the 4-byte count, so record 1 is at 4 + 344 = 348.
    const uint8_t* r = learned.data() + 4 + size_t(*index) * kOfoRecordBytes;
    float height, width;
    uint32_t h = GetU32(r + 8), w = GetU32(r + 12);
    std::memcpy(&height, &h, 4);
    std::memcpy(&width, &w, 4);
    s.WriteChar(char(r[0]));
    s.WriteInt(int32_t(GetU32(r + 4)));
    s.WriteFloat(height);
    s.WriteFloat(width);
    s.WriteInt(int32_t(GetU32(r + 16)));
    // strnlen bounds the copy when the 60-byte label field holds no NUL; 59 characters is also the
    // most ReadOmniFontChunk takes back.
    const std::string label(reinterpret_cast<const char*>(r + 20),
                            strnlen(reinterpret_cast<const char*>(r + 20), 59));
    const std::string second(reinterpret_cast<const char*>(r + 80),
                             strnlen(reinterpret_cast<const char*>(r + 80), 63));
    s.WriteString(QuoteString(label.c_str()));
    s.WriteString(QuoteString(second.c_str()));
    for (int i = 0; i < kOfoPackedWords; ++i)
        s.WriteUInt(GetU32(r + 144 + 4 * i));
    *index = *index + 1 == records ? -1 : *index + 1;
    return 0;
}

int ReadOmniFontChunk(CZorIStream& s, CFontUpload& u, int32_t index, int32_t* next) {
    if (index == 0) {
        uint32_t bytes = 0;
        if (s.ReadUInt(&bytes) != 0 || bytes % kOfoRecordBytes != 0 || bytes > 16u * 1024u * 1024u)
            return kRefused;
        u.data.assign(size_t(bytes) + 4, 0);
        PutU32(u.data.data(), bytes);
        u.total = bytes / kOfoRecordBytes;
        u.position = 0;
        u.active = true;
        if (u.total == 0) {
            *next = -1;
            return 0;
        }
    } else if (!u.active || index != u.position || u.position >= u.total) {
        return kRefused;
    }
    // Starting from zeros terminates both texts and gives bytes 1 to 3, which no field fills, a
    // fixed value.
    uint8_t record[kOfoRecordBytes] = {};
    char first = 0;
    int32_t multi = 0, flags = 0;
    float height = 0, width = 0;
    std::string label, second;
    if (s.ReadChar(&first) != 0 || s.ReadInt(&multi) != 0 || s.ReadFloat(&height) != 0 ||
        s.ReadFloat(&width) != 0 || s.ReadInt(&flags) != 0 || !ReadText(s, label, 60) ||
        !ReadText(s, second, 64))
        return kRefused;
    record[0] = uint8_t(first);
    PutU32(record + 4, uint32_t(multi));
    uint32_t bits;
    std::memcpy(&bits, &height, 4);
    PutU32(record + 8, bits);
    std::memcpy(&bits, &width, 4);
    PutU32(record + 12, bits);
    PutU32(record + 16, uint32_t(flags));
    std::memcpy(record + 20, label.data(), label.size());
    std::memcpy(record + 80, second.data(), second.size());
    for (int i = 0; i < kOfoPackedWords; ++i) {
        uint32_t word = 0;
        if (s.ReadUInt(&word) != 0)
            return kRefused;
        PutU32(record + 144 + 4 * i, word);
    }
    std::memcpy(u.data.data() + 4 + size_t(u.position) * kOfoRecordBytes, record, kOfoRecordBytes);
    ++u.position;
    *next = u.position == u.total ? -1 : int32_t(u.position);
    return 0;
}

template <typename ReadChunk>
static int ReadWhole(CZorIStream& s, std::vector<uint8_t>& out, ReadChunk read) {
    CFontUpload upload;
    int32_t index = 0;
    do {
        int32_t next = -1;
        if (read(s, upload, index, &next) != 0)
            return kRefused;
        index = next;
    } while (index != -1);
    out.swap(upload.data);
    return 0;
}

int ReadFixedFontData(CZorIStream& s, std::vector<uint8_t>& data) {
    return ReadWhole(s, data, ReadFixedFontChunk);
}
int ReadOmniFontData(CZorIStream& s, std::vector<uint8_t>& learned) {
    return ReadWhole(s, learned, ReadOmniFontChunk);
}

// Built on the first call, so code running during static initialisation finds a constructed list;
// C++11 makes that first call thread-safe.
CGlobalFixedFontList& GlobalFixedFonts() {
    static CGlobalFixedFontList list;
    return list;
}

CGlobalOmniFontList& GlobalOmniFonts() {
    static CGlobalOmniFontList list;
    return list;
}
