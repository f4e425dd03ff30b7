/*
 * Finds candidate positions by recursive refinement: Search steps the model box over the window on
 * a coarse grid, and Refine splits each position that passes its threshold into four finer ones,
 * down to sample set 0. Hits there are written to scoreImage, which the matcher verifies either
 * after each hit or once at the end, depending on its levelMode. Search must run first, as it sets
 * the pointers, window and box size that Refine uses.
 */
#include "vision/matcher/coarse_position_search.h"

#include "foundation/alarm/alarm.h"
#include "vision/contour/model_level.h"
#include "vision/matcher/pyramid_matcher.h"

#include <algorithm>

bool CCoarsePositionSearch::Cancelled() const {
    return m_cancel && m_cancel->IsExpired();
}

int CCoarsePositionSearch::HitPercentage(int j, int x, int y) const {
    if (j < 0 || !m_level || j >= CModelLevel::kSampleSets)
        return -1;
    const int n = std::min(m_level->sampleCounts[j], m_level->sampleX[j].GetCount());
    if (n <= 0)
        return 0;
    const CZORImage* image = m_images[j];
    uint8_t** rows = image->GetRows();
    // Shifts the samples so that the model's box corner lands on (x, y).
    const int dx = x - m_level->box[0], dy = y - m_level->box[1];
    int hits = 0;
    for (int i = 0; i < n; ++i) {
        const int px = m_level->sampleX[j][i] + dx, py = m_level->sampleY[j][i] + dy;
        if (image->ContainsPoint(px, py) && rows[py][px])
            ++hits;
    }
    // Samples outside the image count as misses, since n still includes them: 30 hits of 40 give
    // 75.
    return hits * 100 / n;
}

int CCoarsePositionSearch::Threshold(int j) const {
    // The finest set gets a lower limit as the tolerance grows: 70 with tolerance 3 gives 50, with
    // tolerance 6 the floor of 25.
    return j == 0 ? std::max(25, threshold + 10 - 10 * positionTolerance) : threshold;
}

int CCoarsePositionSearch::Refine(int j, int x, int y) {
    if (Cancelled())
        return 0;
    const int hits = HitPercentage(j, x, y);
    if (hits < Threshold(j))
        return 0;
    if (j == 0) {
        // The score is at least 1, so that 0 keeps meaning no hit.
        if (scoreImage.ContainsPoint(x, y))
            scoreImage.GetRows()[y][x] = static_cast<uint8_t>(std::clamp(hits, 1, 255));
        ++hitCount;
        if (m_matcher->levelMode <= 4) {
            m_matcher->VerifyCoarsePositions(scoreImage, hitCount,
                                             CPackedPoint(m_level->box[0], m_level->box[1]).ToWord());
            if (Cancelled())
                return 0;
        }
        return 1;
    }
    // The offsets halve the grid step: from j = 2 the steps 2 and 1 together cover all 16
    // positions of a 4 x 4 block.
    const int d = 1 << (j - 1);
    const int offsets[4][2] = {{0, 0}, {d, 0}, {d, d}, {0, d}};
    for (const auto& o : offsets) {
        const int nx = x + o[0], ny = y + o[1];
        if ((o[0] || o[1]) && (nx + m_boxWidth > m_window[2] || ny + m_boxHeight > m_window[3]))
            continue;
        Refine(j - 1, nx, ny);
        if (m_matcher->levelMode <= 1 && m_matcher->HasResult())
            return 1;
    }
    return 0;
}

bool CCoarsePositionSearch::Search(CZORImage** images, CModelLevel& level, int n, CPyramidMatcher& matcher,
                                   CAlarm* cancelObject) {
    m_images = images;
    m_level = &level;
    m_matcher = &matcher;
    m_cancel = cancelObject;
    if (n <= 0 || n > CModelLevel::kSampleSets)
        return false;
    for (int j = 0; j < n; ++j)
        if (!images[j] || !images[j]->valid || !images[j]->GetRows() || level.sampleCounts[j] <= 0)
            return false;
    const CZORImage& first = *images[0];
    if (!scoreImage.SetWindow(CPackedPoint(first.x0, first.y0), CPackedPoint(first.x1, first.y1), 1))
        return false;
    scoreImage.Fill(0);
    hitCount = 0;
    m_window[0] = first.x0;
    m_window[1] = first.y0;
    m_window[2] = first.x1;
    m_window[3] = first.y1;
    m_boxWidth = level.box[2] - level.box[0];
    m_boxHeight = level.box[3] - level.box[1];
    // The step matches the block that Refine covers: n = 4 gives 8.
    const int step = 1 << (n - 1);
    const int middle = (first.y0 + first.y1 - m_boxHeight) / 2;
    bool cancelled = false;
    for (int y = first.y0; y <= first.y1 - m_boxHeight && !cancelled; y += step) {
        // Below mode 4 a result ends the scan at the next row; mode 4 goes on past the middle row
        // first.
        if (matcher.HasResult() && (matcher.levelMode < 4 || (matcher.levelMode == 4 && y > middle)))
            return true;
        for (int x = first.x0; x <= first.x1 - m_boxWidth; x += step) {
            Refine(n - 1, x, y);
            if (matcher.levelMode <= 2 && matcher.HasResult())
                return true;
            if (Cancelled()) {
                cancelled = true;
                break;
            }
        }
    }
    // A cancelled scan comes here too, so true does not mean that a position was found.
    if (!matcher.HasResult())
        matcher.VerifyCoarsePositions(scoreImage, hitCount,
                                      CPackedPoint(level.box[0], level.box[1]).ToWord());
    return true;
}
