#pragma once
// Test symbols: the module pattern of a linear code drawn by the zint generator, rendered into
// a grey scene at any position, angle and module width (16 sub-samples a pixel, with a little
// noise), and confirmed by an independent reader (zxing-cpp) before our reader sees it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// Bars (1) and spaces (0) of one symbol; empty when zint fails.
inline std::vector<int> ZintModules(const std::string& args) {
    std::vector<int> modules;
    const std::string command = "zint " + args + " --dump 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return modules;
    int c;
    while ((c = std::fgetc(pipe)) != EOF) {
        int v = -1;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == '\n' && !modules.empty())
            break; // the first row holds the whole pattern
        if (v >= 0)
            for (int bit = 3; bit >= 0; --bit)
                modules.push_back((v >> bit) & 1);
    }
    pclose(pipe);
    while (!modules.empty() && modules.back() == 0)
        modules.pop_back();
    return modules;
}

struct SymbolPlacement {
    double cx = 320, cy = 240;
    double angleDeg = 0; // reading direction, counter-clockwise on screen (y grows downwards)
    double module = 3.0; // pixels per module
    double height = 60;
    int dark = 30, light = 220;
    int noise = 6;
};

// Grey value of the scene at (x, y).
class SymbolScene {
public:
    SymbolScene(std::vector<int> modules, SymbolPlacement p) : m_modules(std::move(modules)), m_p(p) {
        const double r = p.angleDeg * M_PI / 180.0;
        m_ux = std::cos(r);
        m_uy = -std::sin(r);
    }
    int operator()(int x, int y) const {
        int dark = 0;
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
                dark += IsBar(x + (i + 0.5) / 4, y + (j + 0.5) / 4); // pixel (x, y) covers [x, x + 1)
        const int grey = m_p.light - (m_p.light - m_p.dark) * dark / 16;
        uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
        h ^= h >> 13;
        h *= 0x5bd1e995u;
        const int n = m_p.noise ? static_cast<int>(h % (2 * m_p.noise + 1)) - m_p.noise : 0;
        return std::clamp(grey + n, 0, 255);
    }

private:
    int IsBar(double x, double y) const {
        const double dx = x - m_p.cx, dy = y - m_p.cy;
        const double u = dx * m_ux + dy * m_uy;
        const double v = -dx * m_uy + dy * m_ux;
        if (std::fabs(v) > m_p.height / 2)
            return 0;
        const double k = (u + m_modules.size() * m_p.module / 2) / m_p.module;
        if (k < 0 || k >= m_modules.size())
            return 0;
        return m_modules[static_cast<size_t>(k)];
    }

    std::vector<int> m_modules;
    SymbolPlacement m_p;
    double m_ux, m_uy;
};

// The texts zxing-cpp reads in a grey image (one per line), so that a generator or rendering
// slip is never taken for a fault of our reader.
template <class Grey> std::string PeerRead(int width, int height, const Grey& grey) {
    char path[] = "/tmp/morvantis_symbolXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return "";
    std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pgm.push_back(static_cast<char>(grey(x, y)));
    const bool written = write(fd, pgm.data(), pgm.size()) == static_cast<ssize_t>(pgm.size());
    close(fd);
    std::string text;
    if (written) {
        const std::string command =
            std::string("/usr/bin/python3 -c \"import sys, zxingcpp; from PIL import Image; "
                        "print('\\n'.join(r.text for r in zxingcpp.read_barcodes("
                        "Image.open(sys.argv[1]))))\" ") +
            path;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, pipe))
                text += buffer;
            pclose(pipe);
        }
    }
    unlink(path);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}
