#include "platform/flashfs/crc32.h"

#include <zlib.h>

namespace flashfs {

uint32_t Crc32(const void* data, size_t n, uint32_t crc) {
    // zlib's CRC-32 is this very checksum, computed several bytes at a time; it takes
    // lengths as unsigned int, so longer data goes in pieces.
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong c = crc;
    while (n > 0) {
        const uInt piece = n > 0x40000000u ? 0x40000000u : uInt(n);
        c = crc32(c, p, piece);
        p += piece;
        n -= piece;
    }
    return uint32_t(c);
}

} // namespace flashfs
