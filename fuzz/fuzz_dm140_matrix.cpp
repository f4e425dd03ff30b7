// Feeds arbitrary data-module matrices to the ECC 000-140 decoder: byte 0 picks the size (odd 9..49,
// mod 21), byte 1 the expected type (1..14), byte 2 bit 0 the test encoder's tables or the built-in
// ones (the same module orders and random stream, reached through either path); the rest are the modules
// (non-zero dark; missing modules light). Every result is one of the decoder's codes and a success
// leaves a text of the stated length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codes/matrix/data_matrix140_decoder.h"
#include "codes/tests/dm140_test_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    static CDataMatrix140Decoder decoder;
    const int side = 2 * (data[0] % 21) + 9;
    if (decoder.SetSize(side, side) != 0 || decoder.SetEccType(data[1] % 14 + 1) != 0)
        __builtin_trap();
    decoder.UseTables((data[2] & 1) ? &dm140::Tables().tables : nullptr);
    const size_t modules = static_cast<size_t>(side - 2) * static_cast<size_t>(side - 2);
    std::vector<uint8_t> matrix(modules, 0);
    std::memcpy(matrix.data(), data + 3, std::min(modules, size - 3));
    const int r = decoder.Decode(matrix.data(), 0);
    if (r != 0 && r != -1 && r != -3 && r != -4 && r != -5 && r != -6 && r != -10)
        __builtin_trap();
    if (r == 0 && static_cast<int>(std::strlen(decoder.GetText())) > decoder.GetTextLength())
        __builtin_trap();
    return 0;
}
