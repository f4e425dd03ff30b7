#pragma once
// PDF417 test symbols drawn by zint: the module rows of a symbol and the codewords they carry,
// read cell by cell through the reader's codeword look-up, and a test-only Reed-Solomon encoder
// over GF(929) (generator with the roots 3^1..3^k) for codeword sequences made by hand.

#include "codes/linear/pdf417/pdf417.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

// Rows of modules (1 bar, 0 space) of a zint symbol; empty when zint fails.
inline std::vector<std::vector<int>> ZintRows(const std::string& args) {
    std::vector<std::vector<int>> rows;
    const std::string command = "zint " + args + " --dump 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return rows;
    std::vector<int> row;
    int c;
    while ((c = std::fgetc(pipe)) != EOF) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == '\n' && !row.empty())
            rows.push_back(std::move(row)), row.clear();
        if (v >= 0)
            for (int bit = 3; bit >= 0; --bit)
                row.push_back((v >> bit) & 1);
    }
    pclose(pipe);
    return rows;
}

// Signed crossings (scaled by 16, positive dark to light) of modules [from, to) of a row; the
// first crossing is the one entering modules[from].
inline std::vector<int32_t> RowCrossings(const std::vector<int>& modules, int from, int to) {
    std::vector<int32_t> edges;
    int prev = from > 0 ? modules[from - 1] : 0;
    for (int i = from; i <= to; ++i) {
        const int cur = i < static_cast<int>(modules.size()) ? modules[i] : 0;
        if (cur != prev)
            edges.push_back((cur ? -1 : 1) * (16 * i + 8));
        prev = cur;
    }
    return edges;
}

// A PDF417 symbol's geometry and codewords read from zint's rows: columns excludes the two
// indicators. Cells whose pattern the look-up refuses are -1.
struct PdfSymbol {
    int rows = 0, columns = 0;
    std::vector<int> codewords;  // data region, row-major
    std::vector<int> indicators; // left, right per row
};

inline PdfSymbol ReadZintPdf(const std::vector<std::vector<int>>& rows) {
    PdfSymbol s;
    if (rows.empty())
        return s;
    s.rows = static_cast<int>(rows.size());
    s.columns = (static_cast<int>(rows[0].size()) - 1) / 17 - 4;
    for (const auto& row : rows) {
        const int cells = s.columns + 2;
        for (int c = 0; c < cells; ++c) {
            const int from = 17 * (c + 1);
            auto edges = RowCrossings(row, from, from + 17);
            int cluster = -1;
            const int cw = edges.size() == 9 ? CPDF417::DecodeCodeword(edges.data(), &cluster) : -1;
            if (c == 0 || c == cells - 1)
                s.indicators.push_back(cw);
            else
                s.codewords.push_back(cw < 0 ? -1 : cw);
        }
    }
    return s;
}

// Check codewords of data under k check codewords, the encoder of the standard.
inline std::vector<int> PdfCheckCodewords(const std::vector<int>& data, int k) {
    std::vector<long> gen{1};
    long a = 1;
    for (int i = 0; i < k; ++i) {
        a = a * 3 % 929;
        std::vector<long> next(gen.size() + 1, 0);
        for (size_t j = 0; j < gen.size(); ++j) {
            next[j] = (next[j] + gen[j]) % 929;
            next[j + 1] = ((next[j + 1] - a * gen[j]) % 929 + 929) % 929;
        }
        gen = next;
    }
    std::vector<long> rem(static_cast<size_t>(k), 0);
    for (int d : data) {
        const long f = (d + rem[0]) % 929;
        rem.erase(rem.begin());
        rem.push_back(0);
        for (int i = 0; i < k; ++i)
            rem[i] = ((rem[i] - f * gen[i + 1]) % 929 + 929) % 929;
    }
    std::vector<int> out;
    for (long r : rem)
        out.push_back(static_cast<int>((929 - r) % 929));
    return out;
}

// A zint symbol's payload from a file (binary data).
inline std::string WriteTempPayload(const std::string& bytes) {
    char path[] = "/tmp/morvantis_pdfXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok ? path : "";
}
