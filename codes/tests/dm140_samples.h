#pragma once
// The ECC 000-140 symbols under testdata/datamatrix-ecc000-140/samples, written by an encoder of
// another hand: line 1 names the level and size, line 2 holds the text exactly, then one line of
// 0/1 per module row (1 dark), the whole symbol with its finder and clock ring.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace dm140 {

struct Sample {
    std::string name;
    int level = -1; // 0, 50, 80, 100 or 140
    int size = 0;
    std::string text;
    std::vector<uint8_t> modules; // size x size, row-major, 1 dark
};

// The sample of that file name in dir; level -1 when the file is missing or malformed.
inline Sample LoadSample(const std::string& dir, const std::string& name) {
    Sample s;
    s.name = name;
    std::ifstream in(dir + "/" + name);
    std::string head, row;
    if (!std::getline(in, head) || !std::getline(in, s.text))
        return s;
    int level = -1, rows = 0, columns = 0;
    if (std::sscanf(head.c_str(), "# ECC %d, %d x %d", &level, &rows, &columns) != 3 || rows != columns)
        return s;
    for (int r = 0; r < rows; ++r) {
        if (!std::getline(in, row) || static_cast<int>(row.size()) != columns)
            return s;
        for (char c : row)
            s.modules.push_back(c == '1' ? 1 : 0);
    }
    s.size = rows;
    s.level = level;
    return s;
}

// The data region alone, (size - 2)^2 modules in row-major order.
inline std::vector<uint8_t> DataRegion(const Sample& s) {
    std::vector<uint8_t> d;
    for (int r = 1; r < s.size - 1; ++r)
        for (int c = 1; c < s.size - 1; ++c)
            d.push_back(s.modules[static_cast<size_t>(r * s.size + c)]);
    return d;
}

} // namespace dm140
