#pragma once
// Filters that move pixels without a kernel: image pyramids (halved levels with a replicated
// border), flips and the cyclic row shuffle.

#include "foundation/base/zor_array.h"
#include "vision/filters/ip_filters.h"

class CScaleFilter : public CIPFilters {
public:
    CScaleFilter() = default;
    ~CScaleFilter() override;

    // Levels 1..n of the rectangle, each the rounded mean of 2 x 2 blocks of the level before,
    // surrounded by `border` pixels repeating the nearest core pixel. The caller frees earlier
    // levels first. False without memory (no level left) or when cancelled (levels kept).
    bool BuildPyramid(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int levels, int border);
    bool AllocateLevels(CPackedPoint corner0, CPackedPoint corner1, int levels, int border);
    // Level i + 1, or null.
    CZORImage* GetLevel(int i) const;
    int GetLevelCount() const { return m_levels.GetSize(); }
    void FreeLevels();

private:
    CZorArray<CZORImage*> m_levels;
    CIntRect m_aligned;
    int m_border = 0;
};

class CFlipFilter : public CIPFilters {
public:
    enum { FLIP_VERTICAL = 1, FLIP_HORIZONTAL = 2, FLIP_BOTH = 3 };
    // 0; -64 preparation or temporary image; -70 cancelled. Other types change nothing.
    int Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int type);
};

class CReshuffleFilter : public CIPFilters {
public:
    // Rotates the rectangle's rows so that row `split` comes to the top (when strictly inside).
    int Apply(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, int split);
};
