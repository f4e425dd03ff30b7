#pragma once
// The grey plane of an image transposed over its window, for the upright lines of one search:
// pixel (x, y) lies at Address(x, y), rows of constant x at Pitch() bytes. An upright line walks
// the copy as a level line, with the same pixel pairs and weights, so the row walk can take it;
// a level line too steep for the row walk finds both pixels of each pair in one gather there.

#include "imaging/profile/sample_image.h"

#include <cstdint>
#include <memory>

class CUprightPlane {
public:
    // The copy is made once the upright samples asked of it reach copyAfterPercent percent of the
    // window's pixels: a search that samples fewer never pays for it.
    explicit CUprightPlane(int copyAfterPercent = kCopyAfterPercent) : percent(copyAfterPercent) {}

    // Counts samples of an upright line of image and makes the copy once they pay for it. True
    // when the copy of image's grey plane is ready; false (the plain path) before that, on no
    // memory, a window too large or another image.
    bool Take(const CSampleImage& image, int samples);
    // The copy made already, and of image; counts nothing, makes nothing.
    bool Holds(const CSampleImage& image) const { return Matches(image); }
    const uint8_t* Address(int x, int y) const {
        return data.get() + static_cast<intptr_t>(x - window.x0) * height + (y - window.y0);
    }
    intptr_t Pitch() const { return height; }

    static constexpr int kCopyAfterPercent = 25;
    // A larger window is not copied: its memory is not spent on a shortcut.
    static constexpr int64_t kLargestWindow = int64_t(1) << 24;

private:
    bool Matches(const CSampleImage& image) const;
    bool Copy(const CSampleImage& image);

    std::unique_ptr<uint8_t[]> data;
    const uint8_t* source = nullptr;
    CIntRect window;
    int sourcePitch = 0, height = 0;
    int percent;
    int64_t asked = 0;
    bool refused = false;
};
