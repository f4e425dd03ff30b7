#pragma once
// Geometric resampling with nearest-neighbour sampling: by a similarity pose (optionally
// corrected by a field of local displacements), or by a rotation given as cosine and sine. A
// mask image aligned with the source can be carried along; target pixels whose source point
// falls outside the source window are 0, and 255 in the mask target.

#include "vision/filters/ip_filters.h"

#include <memory>

struct CSimilarityPose;

class CIPAffineTransform : public CIPFilters {
public:
    ~CIPAffineTransform() override;

    bool Prepare(CIntRect& rect, CZORImage* mask);
    bool Apply(CIntRect rect, const CSimilarityPose& pose, CAlarm* cancel, CZORImage* mask);
    // Displacements (16-bit, 1/256 pixel, read at (x >> L, y >> L) clamped to their window) move
    // the target point before the inverse pose (forward clear) or the source point after the pose.
    bool WarpRegion(const CRunRegion& region, const CSimilarityPose& pose, CZORImage* displacementX,
                    CZORImage* displacementY, bool forward, CAlarm* cancel, CZORImage* mask);
    // The mask target: owned by the filter until the next preparation.
    CZORImage* GetMaskTarget() const { return m_maskTarget.get(); }

private:
    bool Warp(const CIntRect& rect, const CRunRegion* region, const CSimilarityPose& pose, CZORImage* dxImage,
              CZORImage* dyImage, bool forward, CZORImage* mask);

    std::unique_ptr<CZORImage> m_maskTarget;
    CAlarm* m_cancel = nullptr;
};

struct CRotationRecord {
    int tx = 0, ty = 0; // pixels
    int c = 16384, s = 0; // cosine and sine, 16384 = 1
};

class CIPRotate : public CIPFilters {
public:
    ~CIPRotate() override;

    bool Prepare(CIntRect& rect, CZORImage* mask);
    // 0; -64 preparation (or a colour target without a grey plane); -70 cancelled; -78 a colour
    // warp whose source or target is not colour.
    int Apply(CIntRect rect, const CRotationRecord& rotation, CPackedPoint centre, CAlarm* cancel, CZORImage* mask);
    int ApplyToRegion(const CRunRegion& region, const CRotationRecord& rotation, CPackedPoint centre, CAlarm* cancel,
                      CZORImage* mask);
    CZORImage* GetMaskTarget() const { return m_maskTarget.get(); }

private:
    int Rotate(const CIntRect& rect, const CRunRegion* region, const CRotationRecord& rotation, CPackedPoint centre,
               CAlarm* cancel, CZORImage* mask);

    std::unique_ptr<CZORImage> m_maskTarget;
};
