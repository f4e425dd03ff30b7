// Reads one request a line and answers one line, for Python tests that bring their own symbols:
//   decode <rows> <columns> <mirrored> <modules: one 0/1 character each, row-major> [<flips>]
// decodes the mapping matrix of an ECC 200 symbol of that size after inverting every module of the
// codewords listed in <flips> (comma-separated indices, '-' for none), and answers
//   <status> <corrected codewords> <corrected bits> <worst block> <text as hex or -> <codewords read>
// where the last field lists the codewords as placed in the matrix (before correction), comma-separated;
//   symbol <rows> <columns> <mirror mode> <modules of the whole symbol, row-major>
// hands the symbol less its outer ring to the finder's decode step and answers
//   <status> <mirrored> <unused error correction> <text as hex or ->
#include "codes/matrix/data_matrix200_decoder.h"
#include "codes/matrix/data_matrix_find.h"
#include "tests/gcc_false_positive.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main() {
    CDataMatrix200Decoder decoder;
    if (decoder.Prepare() != 0) {
        std::puts("prepare failed");
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, modules, flips = "-";
        int rows = 0, columns = 0, mirrored = 0;
        in >> verb >> rows >> columns >> mirrored >> modules >> flips;
        if (verb == "symbol" && rows > 2 && columns > 2 &&
            static_cast<int>(modules.size()) == rows * columns) {
            CDataMatrixFind finder;
            finder.mirrorMode = mirrored;
            std::vector<uint8_t> matrix(modules.size());
            for (size_t i = 0; i < modules.size(); ++i)
                matrix[i] = modules[i] == '1';
            StripBorderModules(matrix.data(), rows, columns);
            const int status = finder.DecodeMatrix(columns, rows, matrix.data());
            const CDMFindResult& r = finder.m_current;
            std::string text;
            char hex[3];
            for (int i = 0; status == 0 && i < r.text.GetLength(); ++i) {
                std::snprintf(hex, sizeof hex, "%02x",
                              static_cast<unsigned char>(static_cast<const char*>(r.text)[i]));
                text += hex;
            }
            std::printf("%d %d %.4f %s\n", status, r.mirrored, r.unusedErrorCorrection,
                        text.empty() ? "-" : text.c_str());
            std::fflush(stdout);
            continue;
        }
        if (verb != "decode" || decoder.SetSize(rows, columns) != 0 ||
            static_cast<int>(modules.size()) != decoder.MappingRows() * decoder.MappingColumns()) {
            std::printf("bad request\n");
            std::fflush(stdout);
            continue;
        }
        std::vector<uint8_t> matrix(modules.size());
        for (size_t i = 0; i < modules.size(); ++i)
            matrix[i] = modules[i] == '1';
        if (flips != "-") {
            std::istringstream list(flips);
            std::string item;
            while (std::getline(list, item, ','))
                for (int bit = 0; bit < 8; ++bit) {
                    int m = decoder.ModuleOf(std::stoi(item), bit);
                    if (m < 0)
                        continue;
                    if (mirrored) {
                        // Flip the module the decoder will read: the mirror of the placed one.
                        const int W = decoder.MappingColumns(), H = decoder.MappingRows();
                        const int r = m / W, k = m % W;
                        m = W == H ? (W - 1 - k) * W + (W - 1 - r) : r * W + (W - 1 - k);
                    }
                    matrix[m] ^= 1;
                }
        }
        decoder.ReadCodewords(matrix.data(), mirrored);
        std::string raw;
        GCC_FALSE_POSITIVE_BEGIN("-Wrestrict") // GCC bug 105651: "text" + std::string&& copies no overlap
        for (int c = 0; c < decoder.GetCodewordCount(); ++c)
            raw += (c ? "," : "") + std::to_string(decoder.GetCodewords()[c]);
        GCC_FALSE_POSITIVE_END
        const int status = decoder.Decode(matrix.data(), mirrored);
        std::string text;
        char hex[3];
        for (int i = 0; i < decoder.GetTextLength(); ++i) {
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(decoder.GetText()[i]));
            text += hex;
        }
        std::printf("%d %d %d %d %s %s\n", status, decoder.m_figure1, decoder.m_figure2,
                    decoder.GetWorstBlockErrors(), text.empty() ? "-" : text.c_str(), raw.c_str());
        std::fflush(stdout);
    }
    return 0;
}
