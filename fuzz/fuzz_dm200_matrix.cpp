// Feeds arbitrary mapping matrices to the ECC 200 decoder: byte 0 picks the size (mod 30) and the
// mirror flag (bit 7), the rest are the modules (non-zero dark; missing modules light). A matrix that
// decodes must decode again to the same text once its corrected codewords are placed back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codes/matrix/data_matrix200_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static CDataMatrix200Decoder decoder;
    static const bool prepared = decoder.Prepare() == 0;
    if (!prepared)
        __builtin_trap();
    const int index = data[0] % CDataMatrix200Decoder::kSizeCount;
    const int mirrored = data[0] >> 7;
    if (decoder.SetSizeIndex(index) != 0)
        __builtin_trap();
    const size_t modules = static_cast<size_t>(decoder.MappingRows()) * decoder.MappingColumns();
    std::vector<uint8_t> matrix(modules, 0);
    std::memcpy(matrix.data(), data + 1, std::min(modules, size - 1));
    if (decoder.Decode(matrix.data(), mirrored) != 0)
        return 0;
    const std::string text(decoder.GetText(), decoder.GetTextLength());
    if (decoder.Encode(matrix.data(), mirrored) != 0 || decoder.Decode(matrix.data(), mirrored) != 0 ||
        decoder.m_figure1 != 0 || std::string(decoder.GetText(), decoder.GetTextLength()) != text)
        __builtin_trap();
    return 0;
}
