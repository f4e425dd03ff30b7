/*
 * Failures in these helpers come back as values and not as test assertions: an empty path, string
 * or vector, false, or output that begins with FAILED. The calling test has to check them. An
 * EngineScratch must outlive the files that are placed in it.
 */
#pragma once
// Helpers of the recognition engine's tests: a scratch folder and Python oracles run as scripts.

#include "ocr/engine/ocr_alloc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef OFO_TEST_SOURCE_DIR
#define OFO_TEST_SOURCE_DIR "."
#endif

struct EngineScratch {
    // Stays empty when the folder could not be made.
    std::string path;
    EngineScratch() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a literal.
        char name[] = "/tmp/ocr_engine_test_XXXXXX";
        if (mkdtemp(name))
            path = name;
    }
    ~EngineScratch() {
        // With an empty path there is no folder of ours to remove.
        if (!path.empty())
            std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

inline bool HavePython(const char* modules) {
    return std::system(
               ("/usr/bin/python3 -c 'import " + std::string(modules) + "' >/dev/null 2>&1").c_str()) == 0;
}

// Runs a Python script and returns what it printed.
inline std::string RunPython(const EngineScratch& scratch, const std::string& script) {
    // Each call overwrites the same script file. The script gets the folder's path as its first
    // argument.
    const std::string file = scratch.File("oracle.py");
    if (FILE* f = std::fopen(file.c_str(), "w")) {
        std::fputs(script.c_str(), f);
        std::fclose(f);
    }
    std::string out;
    if (FILE* pipe = popen(("/usr/bin/python3 " + file + " " + scratch.path).c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        // The prefix keeps the output of a failed script from parsing as numbers, while the text
        // stays available for the failure message.
        if (pclose(pipe) != 0)
            out = "FAILED:" + out;
    }
    return out;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        // An int, so that the byte 0xFF stays distinct from EOF.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            bytes.push_back(uint8_t(c));
        std::fclose(f);
    }
    return bytes;
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; it can also report
    // an error in flushing buffered bytes.
    return std::fclose(f) == 0 && ok;
}

// The root's origins one by one, in the order the spans list them.
inline std::vector<uint8_t*> RootOrigins(const OcrReader* rd) {
    std::vector<uint8_t*> origins;
    // A span with first p and count 3 yields p, p + 1 and p + 2. The sum is formed on integers, so
    // it is not bound by the array limits of pointer arithmetic.
    for (int32_t s = 0; s < rd->rootSpanCount; ++s)
        for (int32_t k = 0; k < rd->rootSpans[s].count; ++k)
            origins.push_back(
                reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(rd->rootSpans[s].first) + k));
    return origins;
}
