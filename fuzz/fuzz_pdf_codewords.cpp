// Feeds arbitrary codeword matrices to the PDF417 error correction and data decoding. Byte 0: the
// symbol kind (mod 6) and the hex flag (bit 4); byte 1: the error-correction level (mod 9, k =
// 2^(level+1)); byte 2: the columns (mod 30, plus 1); byte 3: the escape character; then codewords
// as 16-bit big-endian values, 929 and above an unread cell (an erasure).
#include "codes/linear/pdf417/pdf417_std.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    const int kind = data[0] % 6;
    const int k = 2 << (data[1] % 9);
    const int columns = data[2] % 30 + 1;
    const int count = static_cast<int>((size - 4) / 2);
    const int rows = (count + columns - 1) / columns;
    CPDF417Std reader;
    reader.m_hex = (data[0] >> 4) & 1;
    reader.m_escape = data[3];
    if (count == 0 || reader.SetSymbol(kind == 3 ? 0 : kind, rows, columns, k) != 0)
        return 0;
    for (int i = 0; i < rows * columns; ++i) {
        const int v = i < count ? (data[4 + 2 * i] << 8 | data[5 + 2 * i]) : 900;
        reader.m_matrix[static_cast<size_t>(i)] = v >= 929 ? -1 : v;
    }
    std::string raw;
    // Uncorrected too: the decoder must refuse whatever a damaged matrix holds.
    CPDF417Std copy;
    copy.SetSymbol(reader.m_kind, rows, columns, k);
    copy.m_matrix = reader.m_matrix;
    copy.m_hex = reader.m_hex;
    copy.m_escape = reader.m_escape;
    copy.DecodeData(raw);
    int used = 0, ecCount = 0, remaining = 0;
    if (reader.CorrectErrors(&used, &ecCount, &remaining) != 0)
        return 0;
    if (remaining < 0 || remaining > k || used < 0)
        __builtin_trap();
    for (int v : reader.m_matrix)
        if (v < 0 || v > 928)
            __builtin_trap();
    std::string text;
    reader.DecodeData(text);
    return 0;
}
