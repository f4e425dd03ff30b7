#pragma once
// Coarse position search: slides a model level's sub-sampled point sets over dilated live edge
// images, coarsest first, and hands the finest-level hits to the matcher for verification.

#include "imaging/image/image_buffer.h"

#include <cstdint>

class CAlarm;
class CModelLevel;
class CPyramidMatcher;
class CZORImage;

class CCoarsePositionSearch {
public:
    // False when an image is missing, a sample set is empty or the score image cannot be made.
    bool Search(CZORImage** images, CModelLevel& level, int n, CPyramidMatcher& matcher, CAlarm* cancel);
    // Percentage of sample set j that hits image j with the box corner at (x, y); -1 for j < 0.
    int HitPercentage(int j, int x, int y) const;
    // 1 when the position survived down to the finest set (and verification, when it ran).
    int Refine(int j, int x, int y);
    // The acceptance threshold of sample set j.
    int Threshold(int j) const;

    int32_t threshold = 70;
    int32_t positionTolerance = 3;
    CImageBuffer scoreImage;
    int32_t hitCount = 0;

private:
    bool Cancelled() const;

    CPyramidMatcher* m_matcher = nullptr;
    CZORImage** m_images = nullptr;
    CModelLevel* m_level = nullptr;
    int32_t m_boxWidth = 0, m_boxHeight = 0;
    int16_t m_window[4] = {0, 0, -1, -1};
    CAlarm* m_cancel = nullptr;
};
