/*
 * Fills four planes from a callback, plane 0 for grey and 1 to 3 for red, green and blue, and
 * points the view at them.
 */
#pragma once
// A small synthetic image for profile tests, exposed through the samplers' row-access view.

#include "imaging/profile/sample_image.h"

#include <functional>
#include <vector>

struct CTestImage {
    // The padding makes the pitch differ from the width, so code that mixes them up reads zeros.
    CTestImage(int w, int h, const std::function<int(int, int, int)>& value, int padding = 3)
        : width(w), height(h), pitch(w + padding) {
        for (int plane = 0; plane < 4; ++plane) {
            data[plane].assign(static_cast<size_t>(pitch) * h, 0);
            rows[plane].resize(h);
            for (int y = 0; y < h; ++y) {
                rows[plane][y] = &data[plane][static_cast<size_t>(y) * pitch];
                for (int x = 0; x < w; ++x)
                    rows[plane][y][x] = static_cast<uint8_t>(value(plane, x, y));
            }
        }
        // The view borrows this object's rows and must not outlive it.
        view.window = CIntRect(0, 0, w - 1, h - 1);
        view.pitch = pitch;
        view.rows = rows[0].data();
        view.redRows = rows[1].data();
        view.greenRows = rows[2].data();
        view.blueRows = rows[3].data();
    }
    int width, height, pitch;
    std::vector<uint8_t> data[4];
    std::vector<uint8_t*> rows[4];
    CSampleImage view;
};
