// Feeds arbitrary received bit strings to the sequential decoder: byte 0 picks the code (ECC types
// 2..13), each further byte is one received bit (its low bit). Every call ends with the decoded bit
// count or the budget's -2, never beyond the output it was given.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codes/matrix/sequential_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 4097)
        return 0;
    const ConvolutionalCode* code = GetConvolutionalCode(2 + data[0] % 12);
    if (!code)
        __builtin_trap();
    const int count = static_cast<int>(size - 1);
    std::vector<uint8_t> bits(data + 1, data + size);
    for (auto& b : bits)
        b &= 1;
    const int depths = (count + code->n - 1) / code->n;
    std::vector<uint8_t> out(static_cast<size_t>(depths) * code->k + 1, 0xEE);
    int errors = -1;
    const int r = SequentialDecode(bits.data(), out.data(), count, *code, &errors);
    if (r > depths * code->k || out.back() != 0xEE || (r >= 0 && errors < 0) ||
        (r < 0 && r != -2 && r != -1 && count > 0))
        __builtin_trap();
    return 0;
}
