#pragma once
// PDF417 test symbols drawn by zint: the module rows of a symbol and the codewords they carry,
// read cell by cell through the reader's codeword look-up, and a test-only Reed-Solomon encoder
// over GF(929) (generator with the roots 3^1..3^k) for codeword sequences made by hand.

#include "codes/linear/cross_pt_list.h"
#include "codes/linear/pdf417/pdf417_std.h"
#include "imaging/profile/antialias_line.h"

#include <algorithm>
#include <cmath>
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

// A stacked symbol's module rows drawn into a grey scene: module pixels wide, rowHeight modules
// per row, centred at (cx, cy) and turned by angle (counter-clockwise on screen), 4×4 sub-samples.
struct StackedScene {
    std::vector<std::vector<int>> rows;
    double cx = 320, cy = 240, angleDeg = 0, module = 3, rowHeight = 3;
    int dark = 30, light = 220, noise = 6;
    double blur = 0;  // a box of this many pixels smears each sample
    double shear = 0; // the sides lean by this many modules along the rows per module down

    bool Dark(double x, double y) const {
        const double r = angleDeg * M_PI / 180.0, ux = std::cos(r), uy = -std::sin(r);
        const double dx = x - cx, dy = y - cy;
        const double u = dx * ux + dy * uy, v = -dx * uy + dy * ux;
        const double width = rows[0].size() * module, height = rows.size() * rowHeight * module;
        const double mu = (u - shear * v + width / 2) / module, mv = (v + height / 2) / (rowHeight * module);
        if (mu < 0 || mv < 0 || mu >= rows[0].size() || mv >= rows.size())
            return false;
        return rows[static_cast<size_t>(mv)][static_cast<size_t>(mu)] != 0;
    }
    int operator()(int x, int y) const {
        int dark = 0, total = 0;
        const int spread = static_cast<int>(std::ceil(blur * 4));
        for (int j = -spread; j < 4 + spread; ++j)
            for (int i = -spread; i < 4 + spread; ++i, ++total)
                dark += Dark(x + (i + 0.5) / 4, y + (j + 0.5) / 4);
        const int grey = light - (light - this->dark) * dark / total;
        uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        const int n = noise ? static_cast<int>(h % (2 * noise + 1)) - noise : 0;
        return std::clamp(grey + n, 0, 255);
    }
};

// A sampled line's crossings at the level halfway between its darkest and lightest samples, in
// sixteenths of a pixel, up to 1000 of them: 0, or the list's error.
inline int CrossingsAtMidLevel(const CAntialiasLine& profile, CCrossPtList& list) {
    const unsigned char* d = profile.GetData();
    const int n = profile.GetSize();
    if (n <= 0)
        return -1;
    const int lo = *std::min_element(d, d + n), hi = *std::max_element(d, d + n);
    if (const int r = list.Reserve(1000); r != 0)
        return r;
    return list.FindByLevel(d, n, (lo + hi) / 2, 4);
}

// The scene drawn into a w×h grey image with its row table, as the readers take an image.
inline void DrawScene(const StackedScene& scene, std::vector<uint8_t>& pixels, std::vector<uint8_t*>& rows,
                      int w = 640, int h = 480) {
    pixels.resize(size_t(w) * size_t(h));
    rows.resize(size_t(h));
    for (int y = 0; y < h; ++y) {
        rows[size_t(y)] = pixels.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x)
            rows[size_t(y)][x] = static_cast<uint8_t>(scene(x, y));
    }
}
