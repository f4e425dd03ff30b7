#pragma once
// Scenes shared by the flaw engine tests: the matcher's L-shaped plate rendered into a grey image,
// a rectangular region of interest, and a trained engine with an output ready to locate.

#include "imaging/shape/shape_holder.h"
#include "imaging/shape/straight_shapes.h"
#include "vision/flaw/flaw_engine.h"
#include "vision/tests/contour_test_util.h"
#include "vision/tests/matcher_scene.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

// Runs the test in a fresh temporary working directory: locating writes its diagnostic file there.
struct ScopedTempCwd {
    ScopedTempCwd() {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer))
            saved = buffer;
        char pattern[] = "/tmp/flawtest.XXXXXX";
        if (mkdtemp(pattern)) {
            dir = pattern;
            if (chdir(dir.c_str()) != 0)
                dir.clear();
        }
    }
    ~ScopedTempCwd() {
        if (!saved.empty() && chdir(saved.c_str()) != 0)
            return;
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
    std::string saved, dir;
};

// The plate centred at (cx, cy), turned by angle degrees, into a 320 x 240 image.
inline bool RenderPlate(CImageBuffer& image, double cx, double cy, double angleDeg = 0, double scale = 1.0,
                        int width = 320, int height = 240) {
    MatcherScene scene;
    scene.Render(width, height, cx, cy, angleDeg, scale);
    if (!MakeImage(image, scene.width, scene.height))
        return false;
    for (int y = 0; y < scene.height; ++y)
        std::memcpy(image.GetRows()[y], &scene.pixels[size_t(y) * scene.width], size_t(scene.width));
    return true;
}

inline void RectRoi(CShapeHolder& roi, const CIntRect& rect) {
    CShapeOPPpointsRECT shape;
    shape.SetFromRect(rect);
    roi.AssignShape(shape);
}

// Paints a filled dark square of side `side` with its corner at (x, y).
inline void DarkSpot(CImageBuffer& image, int x, int y, int w, int h, uint8_t value = 0) {
    for (int r = y; r < y + h; ++r)
        for (int c = x; c < x + w; ++c)
            image.GetRows()[r][c] = value;
}

// An engine trained on the plate at (160.5, 120.25) and an initialised output.
struct TrainedFlawEngine {
    bool Init(const CFfdTrainParams& params = CFfdTrainParams()) {
        if (!RenderPlate(reference, 160.5, 120.25))
            return false;
        RectRoi(roi, CIntRect(90, 50, 231, 191));
        if (FfdCreate(&engine) != 0)
            return false;
        CFfdTrainParams p = params;
        if (FfdTrainModel(engine, &reference, 1, &p, &roi, nullptr) != 0)
            return false;
        FfdDefaultLocateParams(&locate);
        return FfdInitOutput(&out) == 0;
    }
    // Clears the output and locates in the image; the search region is the whole part area.
    int Locate(CImageBuffer& image, bool learn = false) {
        if (FfdClearOutput(&out) != 0)
            return -64;
        CShapeHolder search;
        RectRoi(search, CIntRect(60, 30, 260, 210));
        return FfdLocate(engine, &image, &locate, &search, &out, learn,
                         engine->Model().GetCurrentLevelIndex(), nullptr);
    }
    ~TrainedFlawEngine() {
        FfdFreeOutput(&out);
        FfdDestroy(&engine);
    }

    ScopedTempCwd cwd;
    CImageBuffer reference;
    CShapeHolder roi;
    CFfdEngine* engine = nullptr;
    CFfdLocateParams locate;
    FFD_OUTPUT out;
};
