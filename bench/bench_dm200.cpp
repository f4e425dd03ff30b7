// ECC 200 decoding time: the 144 x 144 symbol (10 blocks) and the smallest square and rectangle,
// clean and with t errors in every block (the most the code corrects).
#include "codes/matrix/data_matrix200_decoder.h"
#include "codes/tests/rs_test_util.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// A full symbol of ASCII data with its check codewords, placed into a mapping matrix; with errors,
// t codewords of every block are inverted.
std::vector<uint8_t> MakeMatrix(CDataMatrix200Decoder& d, int rows, int columns, bool errors) {
    d.SetSize(rows, columns);
    const int index = d.GetSizeIndex();
    const int total = CDataMatrix200Decoder::CodewordsOfIndex(index);
    const int check = CDataMatrix200Decoder::CheckCodewordsOfIndex(index);
    const int blocks = CDataMatrix200Decoder::BlocksOfIndex(index);
    const int data = total - check;
    CReedSolomonPGZ field;
    field.Init(8, 301, 68);
    std::mt19937 rng(1);
    uint8_t* cw = d.GetCodewords();
    for (int i = 0; i < data; ++i)
        cw[i] = static_cast<uint8_t>('A' + 1 + rng() % 26);
    for (int b = 0; b < blocks; ++b) {
        std::vector<uint8_t> block;
        for (int i = b; i < data; i += blocks)
            block.push_back(cw[i]);
        const std::vector<uint8_t> full = AppendCheck(field, block, check / blocks);
        int n = static_cast<int>(block.size());
        for (int i = data + b; i < total; i += blocks)
            cw[i] = full[n++];
    }
    std::vector<uint8_t> matrix(d.MappingRows() * d.MappingColumns());
    d.Encode(matrix.data(), 0);
    if (errors) {
        const int t = check / blocks / 2;
        for (int b = 0; b < blocks; ++b)
            for (int e = 0; e < t; ++e)
                for (int bit = 0; bit < 8; ++bit)
                    matrix[d.ModuleOf(b + e * blocks, bit)] ^= 1;
    }
    return matrix;
}

void DecodeSymbol(benchmark::State& state, int rows, int columns, bool errors) {
    CDataMatrix200Decoder d;
    d.Prepare();
    const std::vector<uint8_t> matrix = MakeMatrix(d, rows, columns, errors);
    int corrected = 0;
    for (auto _ : state) {
        if (d.Decode(matrix.data(), 0) != 0)
            state.SkipWithError("decode failed");
        corrected = d.m_figure1;
        benchmark::DoNotOptimize(d.GetText());
    }
    state.counters["corrected"] = corrected;
}

BENCHMARK_CAPTURE(DecodeSymbol, 144x144_clean, 144, 144, false);
BENCHMARK_CAPTURE(DecodeSymbol, 144x144_t_errors_per_block, 144, 144, true);
BENCHMARK_CAPTURE(DecodeSymbol, 10x10_clean, 10, 10, false);
BENCHMARK_CAPTURE(DecodeSymbol, 10x10_t_errors, 10, 10, true);
BENCHMARK_CAPTURE(DecodeSymbol, 8x18_clean, 8, 18, false);
BENCHMARK_CAPTURE(DecodeSymbol, 8x18_t_errors, 8, 18, true);

} // namespace
