// Shared by the OCR benchmarks: a helper command's output, and tesseract reading the same lines as
// the peer (single text line mode; spaces and line ends dropped before the text is compared).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#ifdef MORVANTIS_HAVE_TESSERACT
#include <tesseract/baseapi.h>
#endif

// Tesseract runs on one thread, as in the tests: OpenMP reads OMP_THREAD_LIMIT when it is loaded,
// before main, so a process started without it starts itself again with it set.
inline void PeerOnOneThread(char** argv) {
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    if (limit && std::strcmp(limit, "1") == 0)
        return;
    setenv("OMP_THREAD_LIMIT", "1", 1);
    execv("/proc/self/exe", argv);
}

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

// A rendered corpus kept in a file between runs (rendering takes minutes on a busy machine): plain
// values and byte vectors in a fixed order, read back with every length checked against the file.
class CorpusFile {
public:
    explicit CorpusFile(const char* path, bool write)
        : m_file(path ? std::fopen(path, write ? "wb" : "rb") : nullptr) {}
    ~CorpusFile() {
        if (m_file)
            std::fclose(m_file);
    }
    CorpusFile(const CorpusFile&) = delete;
    CorpusFile& operator=(const CorpusFile&) = delete;
    bool Good() const { return m_file && m_good; }

    template <typename T> void Put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        m_good = m_good && m_file && std::fwrite(&value, sizeof value, 1, m_file) == 1;
    }
    void Put(const std::string& text) { PutBytes(text.data(), text.size()); }
    void Put(const std::vector<uint8_t>& bytes) { PutBytes(bytes.data(), bytes.size()); }

    template <typename T> void Get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        m_good = m_good && m_file && std::fread(&value, sizeof value, 1, m_file) == 1;
    }
    void Get(std::string& text) {
        std::vector<uint8_t> bytes;
        Get(bytes);
        text.assign(bytes.begin(), bytes.end());
    }
    void Get(std::vector<uint8_t>& bytes) {
        uint64_t size = 0;
        Get(size);
        if (!m_good || size > (uint64_t(1) << 30)) {
            m_good = false;
            return;
        }
        bytes.resize(size_t(size));
        m_good = size == 0 || std::fread(bytes.data(), 1, bytes.size(), m_file) == bytes.size();
    }

private:
    void PutBytes(const void* data, size_t size) {
        Put(uint64_t(size));
        m_good = m_good && (size == 0 || std::fwrite(data, 1, size, m_file) == size);
    }

    FILE* m_file;
    bool m_good = true;
};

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
