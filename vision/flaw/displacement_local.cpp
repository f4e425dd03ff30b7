#include "vision/flaw/displacement_local.h"

#include "vision/contour/model_level.h"
#include "vision/contour/model_shape_array.h"

#include <algorithm>

CDisplacementLocal::CDisplacementLocal() = default;

CDisplacementLocal::~CDisplacementLocal() = default;

void CDisplacementLocal::Clear() {
    segments.Free();
    locatedPoints.Free();
    dxField.FreeBuffers();
    dyField.FreeBuffers();
    CDistanceMeasure::Clear();
    for (CImageBuffer& s : m_strengthMaps)
        s.FreeBuffers();
    m_distanceRows = m_directionRows = m_strengthRows = nullptr;
}

bool CDisplacementLocal::PrepareLevel(CModelContourList* contours, const CZORImage* edges, int edgeThreshold,
                                      int tolerancePixels, int level, bool useContours) {
    if (!CDistanceMeasure::PrepareLevel(contours, edges, edgeThreshold, tolerancePixels, level, useContours))
        return false;
    // The edge work image holds the thinned magnitudes: the live strength of every edge pixel. It is
    // copied because the work image of a coarse level is a temporary of the search.
    CImageBuffer& strength = m_strengthMaps[level];
    if (!edges || !edges->valid || edges->bytesPerPixel != 1) {
        strength.FreeBuffers();
        return true;
    }
    const CPackedPoint c0(edges->x0, edges->y0), c1(edges->x1, edges->y1);
    if (!strength.SetWindow(c0, c1, 1))
        return false;
    return strength.CopyRect(edges, c0, c1, 0);
}

int CDisplacementLocal::GetMargin() const {
    int margin = 4;
    if (alignContours)
        margin = std::max<int>(margin, contourShiftRange);
    if (blockSearch || wholeLevel)
        margin = std::max<int>(margin, blockSearchRange);
    if (normalSearch)
        margin = std::max<int>(margin, normalSearchRange);
    return margin;
}

void CDisplacementLocal::SetMatchThreshold(int value) {
    if (m_level >= 0)
        m_tolerance[m_level] = value;
}

bool CDisplacementLocal::CacheLiveRows() {
    CImageBuffer* map = GetSelectedMap();
    CImageBuffer* dirs = GetSelectedDirections();
    if (!map || !dirs || !map->valid || !dirs->valid || !map->GetRows() || !dirs->GetRows())
        return false;
    m_distanceRows = map->GetRows();
    m_directionRows = dirs->GetRows();
    // The window where both maps are defined.
    m_x0 = std::max<int>(map->x0, dirs->x0);
    m_y0 = std::max<int>(map->y0, dirs->y0);
    m_x1 = std::min<int>(map->x1, dirs->x1);
    m_y1 = std::min<int>(map->y1, dirs->y1);
    const CImageBuffer& strength = m_strengthMaps[m_level];
    m_strengthRows = nullptr;
    if (strength.valid && strength.GetRows() && strength.x0 <= m_x0 && strength.y0 <= m_y0 &&
        strength.x1 >= m_x1 && strength.y1 >= m_y1)
        m_strengthRows = strength.GetRows();
    return m_x0 <= m_x1 && m_y0 <= m_y1;
}
