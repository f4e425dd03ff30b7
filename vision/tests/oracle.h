#pragma once
// Test helpers: small grey images held as row tables, and an independent reference run in
// Python (numpy / OpenCV) over arrays written to temporary files.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

struct TestImage {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t*> rows;

    TestImage(int w, int h, uint8_t fill = 0) : width(w), height(h), pixels(size_t(w) * h, fill), rows(h) {
        for (int y = 0; y < h; ++y)
            rows[y] = pixels.data() + size_t(y) * w;
    }
    uint8_t& at(int x, int y) { return pixels[size_t(y) * width + x]; }
    uint8_t** Rows() { return rows.data(); }
    void Randomise(uint32_t seed, int lo = 0, int hi = 255) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> d(lo, hi);
        for (auto& p : pixels)
            p = static_cast<uint8_t>(d(rng));
    }
};

inline bool HavePython(const char* module) {
    const std::string cmd = std::string("/usr/bin/python3 -c 'import ") + module + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Writes each array as raw bytes to its own file (argv[1], argv[2], ...) and runs the script,
// which sees `files` (the paths) and `np`. Returns the numbers the script prints.
inline std::vector<double> RunPython(const std::string& script, const std::vector<std::vector<uint8_t>>& arrays) {
    std::vector<std::string> paths;
    for (const auto& a : arrays) {
        char path[] = "/tmp/vision_oracle_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0)
            return {};
        if (!a.empty() && write(fd, a.data(), a.size()) != static_cast<ssize_t>(a.size())) {
            close(fd);
            return {};
        }
        close(fd);
        paths.push_back(path);
    }
    char scriptPath[] = "/tmp/vision_script_XXXXXX";
    const int sfd = mkstemp(scriptPath);
    if (sfd < 0)
        return {};
    const std::string text = "import sys\nimport numpy as np\nfiles = sys.argv[1:]\n" + script + "\n";
    if (write(sfd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(sfd);
        return {};
    }
    close(sfd);
    std::string command = std::string("/usr/bin/python3 ") + scriptPath;
    for (const auto& p : paths)
        command += " " + p;
    std::vector<double> out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        double v;
        while (std::fscanf(pipe, "%lf", &v) == 1)
            out.push_back(v);
        pclose(pipe);
    }
    for (const auto& p : paths)
        unlink(p.c_str());
    unlink(scriptPath);
    return out;
}
