/*
 * Updates a CRC-32 register half a byte at a time and computes MD5 digests of data fed in pieces.
 * Both tables are calculated instead of typed in, the CRC one at compile time and the MD5 one on
 * first use. A digest needs Md5Init, then Md5Update as often as there is data, then Md5Final; the
 * context carries the state, the bit count and the unfinished block from call to call. Md5Final
 * pads through Md5Update and wipes the context, so another digest has to start with Md5Init.
 */
#include "foundation/stream/checksum.h"

#include <cmath>
#include <cstring>

namespace {

// Entry i is what four single-bit steps of the reflected register make of i.
constexpr std::uint32_t NibbleEntry(std::uint32_t i) {
    for (int bit = 0; bit < 4; ++bit)
        i = (i & 1) ? (i >> 1) ^ 0xEDB88320u : i >> 1;
    return i;
}

struct NibbleTable {
    std::uint32_t entry[16];
    constexpr NibbleTable() : entry() {
        for (std::uint32_t i = 0; i < 16; ++i)
            entry[i] = NibbleEntry(i);
    }
};

constexpr NibbleTable kCrcTable;
// Three plain shifts take 8 to 1 and the fourth step turns that into the polynomial, so this pins
// the bit order of the table.
static_assert(kCrcTable.entry[8] == 0xEDB88320u);

// Sine-derived additive constants of RFC 1321: floor(|sin(i + 1)| * 2^32).
struct Md5Constants {
    std::uint32_t k[64];
    Md5Constants() {
        for (int i = 0; i < 64; ++i)
            k[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    }
};

const Md5Constants& Constants() {
    // Built once on the first call; a function-local static is ready even when a digest is taken
    // during static initialization.
    static const Md5Constants constants;
    return constants;
}

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must lie in 1..31, since a shift by 32 is undefined; kShift holds 4 to 23.
inline std::uint32_t Rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void Md5Transform(std::uint32_t state[4], const std::uint8_t block[64]) {
    const std::uint32_t* k = Constants().k;
    std::uint32_t m[16];
    // Assembling words low byte first gives the same result on every host byte order and needs no
    // alignment of the block.
    for (int i = 0; i < 16; ++i)
        m[i] = block[4 * i] | (block[4 * i + 1] << 8) | (block[4 * i + 2] << 16) |
               (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        // Computed before the registers move along, because it needs the old a and b.
        std::uint32_t next = b + Rotl(a + f + k[i] + m[g], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

std::uint32_t Crc32Update(const void* data, int length, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (int i = 0; i < length; ++i) {
        std::uint32_t b = p[i];
        // With crc 0 and byte 0x80, the low nibble leaves 0 and the high nibble 8 then gives
        // 0xEDB88320.
        crc = (crc >> 4) ^ kCrcTable.entry[(crc ^ b) & 0xF];
        crc = (crc >> 4) ^ kCrcTable.entry[(crc ^ (b >> 4)) & 0xF];
    }
    return crc;
}

void Md5Init(Md5Context* context) {
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    context->count[0] = context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void Md5Update(Md5Context* context, const void* data, unsigned length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    unsigned held = (context->count[0] >> 3) & 0x3F;
    std::uint32_t bits = static_cast<std::uint32_t>(length) << 3;
    context->count[0] += bits;
    // A sum below its addend means the low word wrapped.
    if (context->count[0] < bits)
        ++context->count[1];
    context->count[1] += static_cast<std::uint32_t>(length) >> 29;

    unsigned room = 64 - held;
    unsigned i = 0;
    // With 60 bytes held and 100 arriving, 4 complete the buffer, 64 are hashed in place and 32
    // are kept.
    if (length >= room) {
        std::memcpy(context->buffer + held, p, room);
        Md5Transform(context->state, context->buffer);
        for (i = room; i + 64 <= length; i += 64)
            Md5Transform(context->state, p + i);
        held = 0;
    }
    if (length > i)
        std::memcpy(context->buffer + held, p + i, length - i);
}

void Md5Final(std::uint8_t digest[16], Md5Context* context) {
    // Saved before padding, because Md5Update counts the padding too.
    std::uint8_t bits[8];
    for (int i = 0; i < 8; ++i)
        bits[i] = static_cast<std::uint8_t>(context->count[i / 4] >> (8 * (i % 4)));
    unsigned held = (context->count[0] >> 3) & 0x3F;
    // Padding stops 8 bytes short of a block end: 55 held need 1 byte, 56 need 64.
    unsigned padLength = held < 56 ? 56 - held : 120 - held;
    static const std::uint8_t padding[64] = {0x80};
    Md5Update(context, padding, padLength);
    Md5Update(context, bits, 8);
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<std::uint8_t>(context->state[i / 4] >> (8 * (i % 4)));
    std::memset(context, 0, sizeof *context);
}
