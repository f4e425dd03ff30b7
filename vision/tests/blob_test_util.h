#pragma once
// Shared helpers of the blob tests: binary scenes, running the extraction, and the Python oracle.

#include "foundation/alarm/alarm.h"
#include "vision/blob/blob_extract_params.h"
#include "vision/blob/blob_feature_extractor.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

// A w x h binary scene, 1 for foreground.
struct CBinaryScene {
    CBinaryScene(int width, int height) : w(width), h(height), px(size_t(width) * height, 0) {}
    void Set(int x, int y, uint8_t v = 1) {
        if (x >= 0 && y >= 0 && x < w && y < h)
            px[size_t(y) * w + x] = v;
    }
    uint8_t At(int x, int y) const { return px[size_t(y) * w + x]; }
    void Disc(double cx, double cy, double r) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                    Set(x, y);
    }
    void Rect(int x0, int y0, int x1, int y1) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                Set(x, y);
    }
    int w, h;
    std::vector<uint8_t> px;
};

// Fills the extractor's work image from the scene over the whole scene as ROI (image
// coordinates = scene coordinates), then extracts.
inline int ExtractScene(CBlobFeatureExtractor& x, const CBinaryScene& s, CBlobExtractParams& p,
                        CAlarm* cancel = nullptr) {
    x.FreeTables();
    const uint32_t start = 0, end = uint32_t(s.w - 1) | uint32_t(s.h - 1) << 16;
    if (!x.work.SetWindow(start, end))
        return -1000;
    for (int r = 0; r < x.work.height; ++r) {
        uint8_t* row = x.work.Row(r);
        for (int c = 0; c < x.work.width; ++c) {
            const int ix = c - 1, iy = r - 1;
            row[c] = (ix >= 0 && iy >= 0 && ix < s.w && iy < s.h) ? s.At(ix, iy) : 0;
        }
    }
    x.SetRegionRect(CIntRect(0, 0, s.w - 1, s.h - 1));
    return p.ExtractBlobs(x, cancel);
}

// Label of image pixel (x, y) read from the labelled runs.
inline int LabelAt(const CBlobFeatureExtractor& x, int ix, int iy) {
    const int c = ix - x.OriginX(), r = iy - x.OriginY();
    for (const CRLERun *p = x.work.runs.RowBegin(r), *e = x.work.runs.RowEnd(r); p < e; ++p)
        if (c <= p->end)
            return p->value;
    return -1;
}

// A deadline that has already expired (or expires after n queries).
class CExpiringAlarm : public CAlarm {
public:
    explicit CExpiringAlarm(int after = 0) : m_left(after) {}
    bool IsExpired() override { return m_left-- <= 0; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return false; }

private:
    int m_left;
};

inline bool HavePythonModule(const char* module) {
    const std::string cmd = std::string("/usr/bin/python3 -c 'import ") + module + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a Python script with the scene as a numpy array `img` (uint8, h x w) and returns the
// numbers it prints.
inline std::vector<double> RunPythonOnScene(const CBinaryScene& s, const char* body) {
    char data[] = "/tmp/blob_scene_XXXXXX";
    const int fd = mkstemp(data);
    if (fd < 0)
        return {};
    if (write(fd, s.px.data(), s.px.size()) != ssize_t(s.px.size())) {
        close(fd);
        return {};
    }
    close(fd);
    char script[] = "/tmp/blob_script_XXXXXX";
    const int sfd = mkstemp(script);
    FILE* f = fdopen(sfd, "w");
    std::fprintf(f, "import sys\nimport numpy as np\nimg = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(%d, %d)\n%s\n",
                 s.h, s.w, body);
    std::fclose(f);
    const std::string cmd = std::string("/usr/bin/python3 ") + script + " " + data;
    std::vector<double> out;
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        double v;
        while (std::fscanf(pipe, "%lf", &v) == 1)
            out.push_back(v);
        pclose(pipe);
    }
    unlink(data);
    unlink(script);
    return out;
}
