#pragma once
// The image manager with an overlay plane of palette indices over the attached image, and the
// primitives sensors mark it with. Nothing is drawn without overlay memory, at marking level 0 or
// below, or outside the ROI.

#include "imaging/draw/color_match_model.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/image/image_mgr.h"

class CRunRegion;
class CSensor;

enum : int { PLANE_OVERLAY = 5 };

struct CPaletteEntry {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool operator==(const CPaletteEntry&) const = default;
};

class CImageDraw : public CImageMgr {
public:
    // Decides, per sensor, how much it marks. Registers itself with its image draw for its lifetime.
    class CMarkingSelector {
    public:
        explicit CMarkingSelector(CImageDraw* draw);
        virtual ~CMarkingSelector();
        CMarkingSelector(const CMarkingSelector&) = delete;
        CMarkingSelector& operator=(const CMarkingSelector&) = delete;
        // The marking level for a sensor and its result (negative: failed).
        virtual int GetMarkingLevel(CSensor* sensor, int result) = 0;

    protected:
        CImageDraw* m_draw;
    };

    CImageDraw() = default;
    ~CImageDraw() override;

    void AttachImage(CImage* image, bool workingCopyAllowed);
    bool SelectImage(CZORImage* image) override;
    void SetColorOverlay(bool colour);
    // The overlay must cover the attached image's window at its pitch (and, for a colour overlay,
    // GetMaxImageBufferSize bytes).
    void SetOverlayBuffer(uint8_t* memory);
    void SelectMarking(CSensor* sensor, int result);
    void SetMarkingLevel(int level) { m_markingLevel = level; }
    int GetMarkingLevel() const { return m_markingLevel; }

    int GetColorIndex(int red, int green, int blue);
    void SetPixel(int x, int y, uint8_t index);
    void SetPixelPacked(CPackedPoint p, uint8_t index) { SetPixel(p.x, p.y, index); }
    void SetPixelRgb(int x, int y, int red, int green, int blue);
    void SetPixelPackedRgb(CPackedPoint p, int red, int green, int blue);
    void SetPixelAtAddress(const uint8_t* address, uint8_t index);
    int DrawLine(int x0, int y0, int x1, int y1, int style, uint8_t index);
    int DrawLinePacked(CPackedPoint p0, CPackedPoint p1, int style, uint8_t index);
    void DrawRect(int x0, int y0, int x1, int y1, int style, uint8_t index);
    void DrawPackedRect(CPackedPoint p0, CPackedPoint p1, int style, uint8_t index);
    int DrawCross(int x, int y, int h, int style, uint8_t index);
    int DrawCrossAt(CPackedPoint p, int h, int style, uint8_t index);
    int DrawDiagonalCross(int x, int y, int h, int style, uint8_t index);
    void DrawThickRect(CPackedPoint p0, CPackedPoint p1, int n, uint8_t index);
    void FillRect(CPackedPoint p0, CPackedPoint p1, uint8_t index);
    void DrawCircle(double cx, double cy, double r, uint8_t index);
    // Marks along a chain of address steps in the selected plane, from (x, y); the last position
    // reached is not marked.
    void MarkChain(int16_t x, int16_t y, const int32_t* steps, int count, uint8_t index);
    void MarkChainByResult(int result, int16_t x, int16_t y, const int32_t* steps, int count);
    void MarkRegionByResult(int result, const CRunRegion& region);
    void PaintRegionFromLut(const CRunRegion& region, int xDensity, int yDensity, const uint8_t* table);
    CIntRect MarkColorMatches(const CRunRegion& region, int xDensity, int yDensity,
                              const CColorMatchModel& model);
    CIntRect MarkColorMatchesInRect(CIntRect rect, const CColorMatchModel& model);

    uint8_t** GetRowTable() const;
    void SelectPlane(int plane);
    uint8_t* GetRoiStart() const;

    const CPaletteEntry& GetPaletteEntry(int index) const { return m_palette[index & 0xFF]; }
    int GetPaletteCount() const { return m_paletteCount; }
    uint8_t** GetOverlayRows() const { return m_overlay ? m_overlayRows : nullptr; }
    int GetOverlayRowCount() const { return m_overlay ? m_overlayRowCount : 0; }
    bool IsModified() const { return m_modified; }

    // Set by the owners; while 0 each sensor's execution-time statistics are updated.
    std::atomic<int32_t> m_sensorTiming{0};

private:
    friend class CMarkingSelector;
    void SetGreyPalette();
    void SetColorPalette();
    void ComputePlaneBounds();
    // The colour of a result at the current level, or -1 when it is not drawn.
    int ResultColor(int result) const;
    template <class F> void ForThinnedPixels(const CRunRegion& region, int xDensity, int yDensity, F&& f);
    bool MatchesAt(const CColorMatchModel& model, int x, int y) const;
    uint8_t MarkColorFor(const CColorMatchModel& model, bool greyCamera);

    CPaletteEntry m_palette[256];
    uint16_t m_paletteCount = 0;
    uint16_t m_lastColor = 0;
    bool m_colorOverlay = false;
    CMarkingSelector* m_selector = nullptr;
    int32_t m_markingLevel = 0;
    bool m_modified = false;
    uint8_t* m_overlay = nullptr;
    int32_t m_overlayPitch = 0;
    uint8_t** m_overlayRows = nullptr;
    int32_t m_overlayRowCount = 0;
    const uint8_t* m_planeFirst = nullptr;
    const uint8_t* m_planeLast = nullptr;
};
