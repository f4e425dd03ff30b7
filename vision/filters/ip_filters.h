#pragma once
// Base of the image filters: a source read and a target written over a rectangle (or a
// run-length region) of the source window, plane by plane. The base decides the planes, makes or
// re-windows the target, and copies the source aside when filtering in place.
//
// Planes: 1..3 red, green, blue; 4 grey. A grey source is filtered grey into grey; a colour
// source with plane selector 1..3 has that plane filtered into the target's grey plane; with
// selector 0 every plane of the source goes into the same plane of the target.

#include "imaging/geometry/packed_point.h"

#include <cstdint>

class CAlarm;
class CRunRegion;
class CZORImage;

enum : int {
    FILTER_ERR_PREPARE = -64,
    FILTER_ERR_CANCELLED = -70,
    FILTER_ERR_PLANE = -78,
};

class CIPFilters {
public:
    CIPFilters() = default;
    virtual ~CIPFilters();
    CIPFilters(const CIPFilters&) = delete;
    CIPFilters& operator=(const CIPFilters&) = delete;

    bool SetSource(CZORImage* image);
    void SetPlane(int plane) { m_plane = plane; }
    // The target may be null: the filter then makes one of the source's kind.
    bool SetImages(CZORImage* source, CZORImage* target);
    bool SelectPlanes();
    // Selects the planes, copies the source aside when the target is the source, makes or
    // re-windows the target to the rectangle. The rectangle is first cut to the source window,
    // so no filter reads outside the source.
    bool Prepare(CIntRect& rect);
    // Prepares the region's bounding box and sets the target outside the region to 0.
    bool PrepareRegion(const CRunRegion& region, CIntRect& rect);
    void ReleaseOwnedImages();

    CZORImage* GetSource() const { return m_source; }
    CZORImage* GetTarget() const { return m_target; }
    bool IsAllColorPlanes() const { return m_allColorPlanes; }

    // A cancel object that reports expiry; null never expires.
    static bool Expired(CAlarm* cancel);

    static CIntRect RectOf(CPackedPoint corner0, CPackedPoint corner1) {
        return CIntRect(corner0.x, corner0.y, corner1.x, corner1.y);
    }

protected:
    // Calls f(sourceRows, targetRows) for each plane pair; stops at the first non-zero result.
    template <class F> int ForEachPlane(F&& f) {
        for (int s = m_sourceFirst, t = m_targetFirst; t <= m_targetLast; ++s, ++t) {
            uint8_t** src = PlaneRows(m_source, s);
            uint8_t** dst = PlaneRows(m_target, t);
            if (!src || !dst)
                continue;
            if (const int r = f(src, dst, s, t); r != 0)
                return r;
        }
        return 0;
    }
    static uint8_t** PlaneRows(CZORImage* image, int plane);

    CZORImage* m_source = nullptr;
    CZORImage* m_target = nullptr;
    CZORImage* m_temporary = nullptr;
    int m_plane = 0;
    int m_sourceFirst = 1, m_sourceLast = 4;
    int m_targetFirst = 1, m_targetLast = 4;
    bool m_allColorPlanes = false;
    bool m_ownsTarget = false;
    bool m_ownsTemporary = false;
};
