#pragma once
// What a sampler needs of an image: its window, row length and the row access pointers of its
// planes, rows[y] + x addressing pixel (x, y) by absolute row number. Rows of a plane lie at
// a constant pitch.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CBaseImageData;

struct CSampleImage {
    CIntRect window;
    int pitch = 0;
    uint8_t* const* rows = nullptr; // grey
    uint8_t* const* redRows = nullptr;
    uint8_t* const* greenRows = nullptr;
    uint8_t* const* blueRows = nullptr;

    // Address of pixel (0, 0) of a plane, so that pixel (x, y) is base + x + pitch * y.
    static const uint8_t* Base(uint8_t* const* planeRows, const CIntRect& w, int pitch) {
        return planeRows ? planeRows[w.y0] - static_cast<intptr_t>(pitch) * w.y0 : nullptr;
    }
    const uint8_t* GreyBase() const { return Base(rows, window, pitch); }
    bool HasColour() const { return redRows && greenRows && blueRows; }
};

// The sampling view of an image: its window, row length and plane row tables.
CSampleImage MakeSampleImage(const CBaseImageData& image);
