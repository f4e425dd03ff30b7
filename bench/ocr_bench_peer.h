// Shared by the OCR benchmarks: a helper command's output, and tesseract reading the same lines as
// the peer (single text line mode; spaces and line ends dropped before the text is compared).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#ifdef MORVANTIS_HAVE_TESSERACT
#include <tesseract/baseapi.h>
#endif

inline std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

#ifdef MORVANTIS_HAVE_TESSERACT
// One line for the peer: its grey pixels (width bytes a row) and the text it shows.
struct PeerLine {
    const uint8_t* pixels;
    int width, height;
    const std::string* text;
};

// Reads line(i) at iteration i; counters: read rate (exact text) and time per read. `whitelist`
// nullptr lets tesseract answer any character.
template <class LineAt>
void TesseractReadLines(benchmark::State& state, bool corpusOk, const char* whitelist, LineAt line) {
    tesseract::TessBaseAPI api;
    if (!corpusOk || api.Init(nullptr, "eng") != 0) {
        state.SkipWithError("rendering or tesseract (tesseract-ocr-eng) failed");
        return;
    }
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    if (whitelist)
        api.SetVariable("tessedit_char_whitelist", whitelist);
    size_t next = 0;
    int64_t reads = 0, right = 0;
    for (auto _ : state) {
        const PeerLine l = line(next++);
        api.SetImage(l.pixels, l.width, l.height, 1, l.width);
        char* out = api.GetUTF8Text();
        std::string text;
        for (const char* p = out; p && *p; ++p)
            if (*p != ' ' && *p != '\n')
                text += *p;
        delete[] out;
        ++reads;
        right += text == *l.text;
    }
    api.End();
    state.counters["read_rate"] = double(right) / double(std::max<int64_t>(reads, 1));
    state.counters["ms_per_read"] =
        benchmark::Counter(double(reads), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
#endif
