#pragma once
// CSubtractFilter: the source compared with a reference image placed at an offset (source point
// (x, y) meets reference point (x - x offset, y - y offset)). The target receives the difference,
// clipped at 0 or as an absolute value, optionally reduced by a per-pixel tolerance image.
// The reference is read with the target's plane number, the tolerance with the source's.

#include "vision/filters/ip_filters.h"

class CSubtractFilter : public CIPFilters {
public:
    enum { kModeAbsolute = 0, kModeSourceMinusReference = 1, kModeReferenceMinusSource = 2 };

    void SetReferenceImage(CZORImage* image) { m_reference = image; }
    void SetToleranceImage(CZORImage* image) { m_tolerance = image; }
    CZORImage* GetReferenceImage() const { return m_reference; }
    CZORImage* GetToleranceImage() const { return m_tolerance; }
    // Cuts the rectangle to the reference window moved by the offsets; false without a
    // reference or when they do not meet.
    bool ClipToReference(CIntRect& rect) const;
    bool Prepare(CPackedPoint corner0, CPackedPoint corner1, CIntRect& working, bool singleRow);
    // 0; -64 preparation failed; -70 cancelled; -78 an image lacks the plane's rows.
    int Subtract(CPackedPoint corner0, CPackedPoint corner1, CAlarm* cancel, bool clip, bool singleRow);
    int SubtractRegion(const CRunRegion& region, int mode, CAlarm* cancel);

    int xOffset = 0;
    int yOffset = 0;

private:
    CZORImage* m_reference = nullptr;
    CZORImage* m_tolerance = nullptr;
    CIntRect m_referenceRect{0, 0, -1, -1};
};

// The field-of-view balance's background subtraction: the source minus the background over the
// rectangle between two packed corners, by CSubtractFilter::Subtract.
int SubtractFovBackground(CZORImage* source, CZORImage* target, CZORImage* background, uint32_t corner1,
                          uint32_t corner2, CAlarm* deadline, bool clip, bool singleRow);
