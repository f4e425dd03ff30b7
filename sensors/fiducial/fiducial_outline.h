#pragma once
// The smallest rectangle around a fiducial mark, fitted from the four extreme object pixels the
// side scans found: an outline polygon through them is refined by the deepest object pixel in
// each corner of their box (recursively into the smaller corners this leaves), reflex vertices
// are dropped, and rotating calipers find the minimum-area enclosing rectangle.

#include "imaging/geometry/packed_point.h"
#include "imaging/geometry/shape_point.h"
#include "imaging/shape/straight_shapes.h"

#include <cstdint>
#include <vector>

class CAlarm;

// A rectangle with its area |corner 3 - corner 0| x |corner 1 - corner 0|.
struct CMeasuredRect {
    CShapeOPPpointsRECT rect;
    float area = 0.0f;

    void UpdateArea();
    // Corners (left, top), (right, top), (right, bottom), (left, bottom) of an int16 box.
    void SetFromBox(int16_t left, int16_t top, int16_t right, int16_t bottom);
    // Bounding box from the corners rounded half away from zero.
    void UpdateBox();
};

// Grey values of one plane through its row table, limited to the image window.
struct CGreyAccess {
    uint8_t* const* rows = nullptr;
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1; // window, inclusive
    int threshold = 0;
    bool bright = false;

    bool Inside(int x, int y) const { return rows && x >= x0 && x <= x1 && y >= y0 && y <= y1; }
    // Object pixel: >= threshold for a bright mark, <= for a dark one; nothing outside the window.
    bool IsObject(int x, int y) const {
        if (!Inside(x, y))
            return false;
        const int v = rows[y][x];
        return bright ? v >= threshold : v <= threshold;
    }
};

class CFiducialOutline {
public:
    struct Vertex {
        int16_t x = 0, y = 0;
        int prev = -1, next = -1; // ring links, -1 when unlinked
        bool alive = false;
    };

    // box: left, top, right, bottom; extremes: top, right, bottom, left.
    void Build(const int16_t box[4], const CPackedPoint extremes[4], int threshold, bool bright, int runLength);
    // 0, -64, -70 or -78.
    int Fit(const CGreyAccess& image, CAlarm* deadline);
    CMeasuredRect GetRect() const { return m_best; }

    // The ring's vertices in creation order (for tests).
    const std::vector<int>& GetIndex() const { return m_index; }
    const Vertex& GetVertex(int i) const { return m_vertices[i]; }

private:
    struct CornerScan;

    int NewVertex(int x, int y);
    bool InsertBetween(int v, int a, int b);
    bool Unlink(int v);
    void BuildIndex();
    int SetTriangle(CornerScan& scan, CPackedPoint c, int a, int b) const;
    int RefineCorner(CornerScan& scan, CAlarm* deadline, int depth);
    int MakeConvex();
    int MinAreaRectangle(CAlarm* deadline);
    bool InBox(CPackedPoint p) const {
        return p.x >= m_box[0] && p.x <= m_box[2] && p.y >= m_box[1] && p.y <= m_box[3];
    }

    std::vector<Vertex> m_vertices;
    std::vector<int> m_index;
    CMeasuredRect m_best;
    int16_t m_box[4] = {0, 0, 0, 0};
    CGreyAccess m_image;
    int m_runLength = 1;
};
