// Feeds cell matrices and bit buffers to the Ambrotex decoder. Byte 0: columns, byte 1: rows (a claim
// past 48 must be refused before any cell is read), byte 2: bits 0-1 EDACLevel (mod 3), bits 2-3
// Compression (0, -1, -2), bit 4 the bit-buffer form (columns is then the size, bits 5-6 pick t), the
// rest the cells (non-zero set) or the packed bits. Whatever decodes is a zero-terminated text that
// fits the expansion area, and the count is a correction count or a known failure code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codes/matrix/ambrotex_decoder.h"

namespace {

struct ContextDeleter {
    void operator()(AxContext* c) const { AxFreeContext(c); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    static std::unique_ptr<AxContext, ContextDeleter> ctx(AxAllocContext());
    if (!ctx)
        __builtin_trap();
    const int columns = data[0], rows = data[1], flags = data[2];
    AxSymbolRecord symbol;
    symbol.w[AX_EDAC_LEVEL] = static_cast<int16_t>((flags & 3) % 3);
    symbol.w[AX_COMPRESSION] = static_cast<int16_t>(-(((flags >> 2) & 3) % 3));
    AxOptionsRecord options;
    AxDrawRecord draw;
    AxExtraRecord extra;
    std::vector<char> text(kAxTextBytes, 0x55);
    const uint8_t* rest = data + 3;
    const size_t restSize = size - 3;
    if (flags & 0x10) {
        // One attempt on a bit buffer of a square of side `columns`.
        std::vector<uint8_t> bits(kAxBitBytes, 0);
        std::memcpy(bits.data(), rest, std::min<size_t>(restSize, bits.size()));
        const int t = (flags >> 5 & 1) ? 4 : 2;
        ctx->symbol = symbol;
        ctx->errorCount = ctx->previousCount = -4.0;
        const int r = AxDecodeRotations(columns, t, bits.data(), text.data(), ctx.get());
        if (r > 0 && (std::strlen(text.data()) > static_cast<size_t>(r) || r > kAxBitBytes))
            __builtin_trap();
        if (r < 0 && r != AX_ERR_CRC && r != AX_ERR_UNCORRECTABLE)
            __builtin_trap();
        return 0;
    }
    std::vector<uint8_t> record(kAxMatrixBytes, 0);
    const int16_t header[3] = {0, static_cast<int16_t>(columns), static_cast<int16_t>(rows)};
    std::memcpy(record.data(), header, sizeof header);
    // The cells as a columns-wide matrix, clipped to the 48 x 48 block.
    for (int r = 0; r < std::min(rows, int(kAxMaxCells)); ++r)
        for (int c = 0; c < std::min(columns, int(kAxMaxCells)); ++c) {
            const size_t at = static_cast<size_t>(r) * columns + c;
            if (at < restSize)
                record[static_cast<size_t>(6 + r * kAxMatrixStride + c)] = rest[at];
        }
    const int r = AxDecodeMatrix(record.data(), text.data(), &symbol, &options, &draw, &extra, ctx.get());
    const size_t length = strnlen(text.data(), text.size());
    if (length >= 300)
        __builtin_trap();
    if (r >= 0 && (columns > kAxMaxCells || rows > kAxMaxCells))
        __builtin_trap();
    if (r < 0 && r != AX_ERR_CRC && r != AX_ERR_UNCORRECTABLE && r != AX_ERR_EMPTY && r != AX_ERR_SIZE &&
        r != AX_ERR_NOT_ATTEMPTED)
        __builtin_trap();
    return 0;
}
