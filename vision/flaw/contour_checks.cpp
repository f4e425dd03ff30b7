#include "vision/flaw/displacement_local.h"

// Placeholder until the contour checks land: no model-edge maps yet.
bool CDisplacementLocal::EstimateDisplacement(const FfdPointRecord*, const CRunRegion&, const int16_t[4], int,
                                              const CModelPoint*, int, const CSimilarityPose&, int,
                                              const CImageBuffer&, const CImageBuffer&) {
    return false;
}
