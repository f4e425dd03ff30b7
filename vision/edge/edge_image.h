#pragma once
// A thin binary edge image of one rectangle of the inspection image (grey, or the strongest of
// the colour planes), and a point traced along its edges. The box is the rectangle grown by one
// pixel on every side; buffers are indexed from the box's top-left corner.

#include "imaging/geometry/packed_point.h"

#include <cstdint>
#include <memory>

class CImageDraw;

class CEdge {
public:
    CEdge(bool colour, const CIntRect& rect);
    // Only the first gradient buffer, of the given size.
    explicit CEdge(int bufferSize);
    ~CEdge();
    CEdge(const CEdge&) = delete;
    CEdge& operator=(const CEdge&) = delete;

    void SetOptions(uint8_t edgeValue, uint8_t nonEdgeValue) {
        m_edgeValue = edgeValue;
        m_nonEdgeValue = nonEdgeValue;
    }
    // Gradient buffers of the rectangle (4-tap sums at least 2 x threshold), then thinning.
    // 0 or -64 (no memory).
    int DoEdgeDetection(CImageDraw& context, int threshold);
    int ThinEdgeImage();
    // Moves a point along the edges in a direction (1 left, 2 up-left, ... 8 down-left; 9..14
    // repeat 1..6; callers pass 3..12). 0, or -64 without an edge image or for a start outside it.
    int TracePoint(CImageDraw& context, int x, int y, int direction, int& outX, int& outY);

    const uint8_t* GetEdgeImage() const { return m_edges.get(); }
    const uint8_t* GetVertical() const { return m_vertical.get(); }
    const uint8_t* GetHorizontal() const { return m_horizontal.get(); }
    int GetLeft() const { return m_left; }
    int GetTop() const { return m_top; }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }

    // The overlay colour traced points are drawn in.
    static uint8_t s_traceColor;

private:
    void Gradients(uint8_t* const* rows, int wx0, int wy0, int wx1, int wy1, int threshold);
    bool IsEdge(int x, int y) const;

    int m_left = 0, m_top = 0, m_bottom = 0, m_width = 0, m_height = 0;
    bool m_ownsMagnitudes = true;
    bool m_colour = false;
    CIntRect m_rect;
    uint8_t m_edgeValue = 1, m_nonEdgeValue = 0, m_keepValue = 1;
    std::unique_ptr<uint8_t[]> m_vertical, m_horizontal, m_edges;
    bool m_ownsEdges = true;
};
