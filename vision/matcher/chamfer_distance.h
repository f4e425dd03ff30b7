#pragma once
// Chamfer distance maps of live edges, one per pyramid level, with the live edge directions of the
// same level. Map values are distances in fifths of a pixel (5 per orthogonal step, 7 per diagonal
// step), saturating at 70 (14 pixels), so a map is one byte per pixel and a lookup is one read.

#include "imaging/image/image_buffer.h"

#include <cstdint>

class CAlarm;

// Distance-map value of a pixel farther than 14 pixels from every edge.
inline constexpr uint8_t kChamferFar = 70;
inline constexpr int kChamferLevels = 6;

class CChamferDistance {
public:
    CChamferDistance();
    virtual ~CChamferDistance() = default;
    CChamferDistance(const CChamferDistance&) = delete;
    CChamferDistance& operator=(const CChamferDistance&) = delete;

    // Frees the pixels of all maps and direction images and forgets sources and selection.
    virtual void Clear();
    // Level 0..5 becomes the selected one; above (or below) that the selection is cleared and
    // the result is false.
    virtual bool SelectLevel(int level);

    CImageBuffer* GetDirectionImage(int level);
    CImageBuffer* GetDistanceMap(int level);
    CImageBuffer* GetSelectedMap() const { return m_selectedMap; }
    CImageBuffer* GetSelectedDirections() const { return m_selectedDirections; }
    int GetSelectedLevel() const { return m_level; }
    int GetScale() const { return m_scale; }
    // Largest map value that counts as a hit on the selected level (tolerance in pixels x 5).
    int GetTolerance() const { return m_level >= 0 ? m_tolerance[m_level] : 0; }
    void SetCancel(CAlarm* cancel) { m_cancel = cancel; }
    CAlarm* GetCancel() const { return m_cancel; }

    // Two raster passes over the window (borders keep their values); false for a window of 6
    // pixels or narrower, or when the cancel deadline expires (queried per row).
    bool ChamferTransform(CImageBuffer& map);
    // The selected level's map from the non-zero pixels of an edge image; false for a window 2
    // pixels wide or less, no memory or cancel.
    bool PrepareFromEdges(const CZORImage& edges, int tolerancePixels, int level);
    // Replaces 255 pixels by neighbouring values; false for a window of 6 pixels or narrower.
    static bool FillHoles(CImageBuffer& image);

protected:
    bool Expired() const;

    CImageBuffer m_maps[kChamferLevels];
    CImageBuffer m_directions[kChamferLevels];
    const void* m_sources[kChamferLevels] = {};
    int32_t m_tolerance[kChamferLevels] = {};
    CImageBuffer* m_selectedMap = nullptr;
    CImageBuffer* m_selectedDirections = nullptr;
    CAlarm* m_cancel = nullptr;
    int32_t m_level = -1;
    int32_t m_scale = 1;
};
