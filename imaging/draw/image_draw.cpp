/*
 * Marks are palette indices written into an overlay plane that shares the x and y coordinates of
 * the attached image. A palette set-up fixes what the indices mean, SetOverlayBuffer prepares the
 * plane, and the marking level then gates the primitives. Lines, crosses, rectangles and circles
 * end in SetPixel, which clips to the ROI, while FillRect and MarkChain do their own clipping and
 * write directly. Region marking goes through ForThinnedPixels, which picks the pixels to visit.
 * After AttachImage the overlay has to be set again, and SetColorOverlay belongs before
 * SetOverlayBuffer, which reads its choice.
 */
#include "imaging/draw/image_draw.h"

#include "imaging/geometry/run_region.h"
#include "imaging/image/image_services.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Shared by every image draw, like the named colours: 8 after the grey palette is set up, 13 after
// the colour palette.
std::atomic<int> g_firstGreyIndex{8};

// The order must match the indices 0 to 7 that SetNamedIndices hands out, since both palettes copy
// this table to their start.
constexpr CPaletteEntry kNamedColors[8] = {
    {0, 0, 0},   {0, 0, 255},   {255, 0, 0},   {255, 0, 255},
    {0, 255, 0}, {0, 255, 255}, {255, 255, 0}, {128, 0, 0},
};

// Only the greys, white and the drawable black move between the two palettes, so the eight basic
// colours are fixed here. The result colours are copied last, from the values just stored.
void SetNamedIndices(CDrawColors& c, uint8_t darkGrey, uint8_t midGrey, uint8_t lightGrey, uint8_t white,
                     uint8_t drawBlack) {
    c.Black = 0;
    c.Blue = 1;
    c.Red = 2;
    c.Magenta = 3;
    c.Green = 4;
    c.Cyan = 5;
    c.Yellow = 6;
    c.DarkRed = 7;
    c.DarkGrey = darkGrey;
    c.MidGrey = midGrey;
    c.LightGrey = lightGrey;
    c.White = white;
    c.DrawBlack = drawBlack;
    c.Results[0] = c.Blue.load();
    c.Results[1] = c.Red.load();
    c.Results[2] = c.Yellow.load();
    c.Results[3] = c.Green.load();
}

// Number of items of n drawn at a density in 1/10000.
int Thinned(int n, int density) {
    // The two extra items keep short runs visible: at density 7000, 12 items give 7000 * 10 /
    // 10000 + 2 = 9, and at density 0 two are still drawn. One or two items are kept whole, and
    // 10000 keeps everything.
    return n <= 2 ? n : density * (n - 2) / 10000 + 2;
}

// Complement component of a colour model's level, kept away from mid grey.
int Complement(int level) {
    // Level 128 would give 127, hardly different from the level itself, so results from 101 to 149
    // become 200. Level 0 gives 255.
    const int c = 255 - level;
    return c >= 101 && c <= 149 ? 200 : c;
}

} // namespace

// A function-local static is built once, on first use, even when several threads arrive together.
CDrawColors& GetDrawColors() {
    static CDrawColors colors;
    return colors;
}

int GetFirstGreyIndex() {
    return g_firstGreyIndex.load();
}

CImageDraw::CMarkingSelector::CMarkingSelector(CImageDraw* draw) : m_draw(draw) {
    // The latest selector wins: a second one on the same draw replaces the first, which is not put
    // back when the second goes.
    if (m_draw)
        m_draw->m_selector = this;
}

CImageDraw::CMarkingSelector::~CMarkingSelector() {
    // A selector that has been replaced must not unregister its successor, hence the comparison.
    // The draw is dereferenced here, so it has to outlive its selectors.
    if (m_draw && m_draw->m_selector == this)
        m_draw->m_selector = nullptr;
}

CImageDraw::~CImageDraw() {
    // Only the row table is owned. The overlay memory belongs to whoever passed it to
    // SetOverlayBuffer.
    delete[] m_overlayRows;
}

void CImageDraw::AttachImage(CImage* image, bool workingCopyAllowed) {
    if (!image)
        return;
    m_modified = false;
    CImageMgr::AttachImage(image, workingCopyAllowed);
    // The old overlay was laid out for the previous image's pitch, so it is dropped and drawing
    // stays off until SetOverlayBuffer is called again.
    m_overlay = nullptr;
    m_overlayPitch = image->rowBytes;
}

bool CImageDraw::SelectImage(CZORImage* image) {
    if (!CImageMgr::SelectImage(image))
        return false;
    // The address limits point into the rows of the image selected before, so they are worked out
    // anew.
    ComputePlaneBounds();
    return true;
}

void CImageDraw::SetGreyPalette() {
    // From 8 upwards an index equals its grey level, which lets the overlay hold image pixels
    // directly.
    for (int i = 0; i < 256; ++i)
        m_palette[i] = i < 8 ? kNamedColors[i] : CPaletteEntry{uint8_t(i), uint8_t(i), uint8_t(i)};
    SetNamedIndices(GetDrawColors(), 64, 128, 192, 255, 10);
    g_firstGreyIndex = 8;
    m_lastColor = 255;
    // A full palette stops GetColorIndex from adding entries, so here it settles for the nearest
    // one.
    m_paletteCount = 256;
}

void CImageDraw::SetColorPalette() {
    for (CPaletteEntry& e : m_palette)
        e = CPaletteEntry{};
    m_paletteCount = 0;
    for (const CPaletteEntry& e : kNamedColors)
        m_palette[m_paletteCount++] = e;
    // These greys land on indices 8 to 12, in the order given to SetNamedIndices below. The second
    // black, at 12, can be drawn as a mark, because index 0 stands for no mark in a cleared
    // overlay.
    const uint8_t extra[5] = {64, 128, 196, 255, 0};
    for (uint8_t v : extra)
        m_palette[m_paletteCount++] = CPaletteEntry{v, v, v};
    SetNamedIndices(GetDrawColors(), 8, 9, 10, 11, 12);
    // The palette now has 13 entries, so colours added by GetColorIndex start at 13.
    g_firstGreyIndex = m_paletteCount;
    m_lastColor = m_paletteCount - 1;
}

void CImageDraw::SetColorOverlay(bool colour) {
    m_colorOverlay = colour;
    // The colour palette also needs a colour image to be current. A colour request on a grey image
    // still sets m_colorOverlay, so its overlay is cleared rather than filled with the image.
    if (colour && m_current && m_current->IsColor())
        SetColorPalette();
    else
        SetGreyPalette();
}

void CImageDraw::SetOverlayBuffer(uint8_t* memory) {
    if (!memory) {
        m_overlay = nullptr;
        return;
    }
    // Adding the ROI offset lets the rest of the class address the overlay as y * pitch + x with
    // image coordinates.
    m_overlay = memory + m_roiOffset;
    const CPackedPoint a = m_roi.first;
    const CPackedPoint b = m_roi.second;
    if (m_colorOverlay) {
        // The clear starts at the memory itself, not at the shifted base, and its length is
        // rounded down to a multiple of four.
        std::memset(memory, 0, size_t(GetMaxImageBufferSize()) & ~size_t(3));
    } else {
        m_modified = true;
        // Image pixels are raised to the first grey index so that dark ones do not show up as
        // named colours: with 8 as the first index, 3 becomes 8 and 200 stays 200.
        const uint8_t first = static_cast<uint8_t>(GetFirstGreyIndex());
        uint8_t** rows = m_source ? m_source->GetRows() : nullptr;
        for (int y = a.y; rows && y <= b.y; ++y) {
            const uint8_t* in = rows[y];
            uint8_t* out = m_overlay + ptrdiff_t(y) * m_overlayPitch;
            for (int x = a.x; in && x <= b.x; ++x)
                out[x] = std::max(in[x], first);
        }
    }
    // One entry per sensor row; an image set up without a sensor gets its window's rows.
    int count = m_source ? m_source->m_sensorRows : 0;
    if (count <= 0)
        count = b.y + 1;
    // The table is reused while the row count is unchanged. If the allocation fails the count
    // becomes 0, so the loop below writes nothing and GetOverlayRows returns null.
    if (count != m_overlayRowCount || !m_overlayRows) {
        delete[] m_overlayRows;
        m_overlayRows = new (std::nothrow) uint8_t*[size_t(std::max(count, 1))];
        m_overlayRowCount = m_overlayRows ? count : 0;
    }
    // Rows outside the ROI point at its nearest row, so each entry leads into the overlay: with
    // ROI rows 10 to 99, entry 3 gets row 10 and entry 200 gets row 99. The inner max keeps the
    // upper limit from falling below the lower one, which std::clamp requires.
    for (int r = 0; r < m_overlayRowCount; ++r)
        m_overlayRows[r] =
            m_overlay + ptrdiff_t(std::clamp<int>(r, a.y, std::max(a.y, b.y))) * m_overlayPitch;
}

void CImageDraw::SelectMarking(CSensor* sensor, int result) {
    // Without a registered selector the level is 0, which turns drawing off.
    m_markingLevel = m_selector ? m_selector->GetMarkingLevel(sensor, result) : 0;
}

int CImageDraw::GetColorIndex(int red, int green, int blue) {
    if (red < 0 || green < 0 || blue < 0 || red > 255 || green > 255 || blue > 255)
        return 0;
    const CPaletteEntry c{uint8_t(red), uint8_t(green), uint8_t(blue)};
    // Marks tend to repeat one colour, so the last index found is tried before the search.
    if (m_palette[m_lastColor & 0xFF] == c)
        return m_lastColor;
    const int n = std::min<int>(m_paletteCount, 256);
    for (int i = 0; i < n; ++i) {
        if (m_palette[i] == c)
            return i;
    }
    // While there is room the colour gets an entry of its own, so a lookup can change the palette.
    if (m_paletteCount < 256) {
        m_palette[m_paletteCount] = c;
        m_lastColor = m_paletteCount++;
        return m_lastColor;
    }
    // With a full palette the smallest sum of component differences wins, and the lowest index on
    // a tie. In the grey palette (10, 250, 0) is 15 away from green and gives index 4.
    int best = 0;
    int bestSum = 1 << 30;
    for (int i = 0; i < 256; ++i) {
        const int sum = std::abs(m_palette[i].red - red) + std::abs(m_palette[i].green - green) +
                        std::abs(m_palette[i].blue - blue);
        if (sum < bestSum) {
            bestSum = sum;
            best = i;
        }
    }
    m_lastColor = static_cast<uint16_t>(best);
    return best;
}

void CImageDraw::SetPixel(int x, int y, uint8_t index) {
    if (!m_overlay || m_markingLevel <= 0)
        return;
    if (x < m_roi.first.x || x > m_roi.second.x || y < m_roi.first.y || y > m_roi.second.y)
        return;
    m_modified = true;
    m_overlay[ptrdiff_t(y) * m_overlayPitch + x] = index;
}

void CImageDraw::SetPixelRgb(int x, int y, int red, int green, int blue) {
    SetPixel(x, y, static_cast<uint8_t>(GetColorIndex(red, green, blue)));
}

void CImageDraw::SetPixelPackedRgb(CPackedPoint p, int red, int green, int blue) {
    SetPixelRgb(p.x, p.y, red, green, blue);
}

void CImageDraw::SetPixelAtAddress(const uint8_t* address, uint8_t index) {
    // The address limits are null when the selected plane has no usable rows, and the pitch is a
    // divisor below.
    if (!m_overlay || m_markingLevel <= 0 || !m_planeFirst || m_pitch <= 0)
        return;
    if (address < m_planeFirst || address > m_planeLast)
        return;
    // The offset from the window's first pixel splits into row and column: with pitch 640 and a
    // window starting at (10, 20), offset 1285 is row 2, column 5, thus pixel (15, 22).
    const ptrdiff_t offset = address - m_planeFirst;
    SetPixel(int(offset % m_pitch) + m_window.first.x, int(offset / m_pitch) + m_window.first.y, index);
}

int CImageDraw::DrawLine(int x0, int y0, int x1, int y1, int style, uint8_t index) {
    const int dx = std::abs(x1 - x0);
    const int dy = std::abs(y1 - y0);
    const int sx = x1 - x0 < 0 ? -1 : 1;
    const int sy = y1 - y0 < 0 ? -1 : 1;
    const bool xMajor = dx > dy;
    const int major = xMajor ? dx : dy;
    const int minor = xMajor ? dy : dx;
    // Dashes alternate two pixels off and two on, starting with the gap, so lines of up to five
    // pixels are drawn solid to remain visible.
    const bool dashed = style == 1 && major > 4;
    // The error starts at minus half the longer side, which centres the steps of the shorter one.
    // From (0, 0) to (4, 2) the pixels are (0, 0), (1, 0), (2, 1), (3, 1) and (4, 2). Clipping is
    // left to SetPixel, so a line that leaves the ROI keeps its slope, and equal end points give
    // one pixel.
    int error = -(major / 2);
    int x = x0;
    int y = y0;
    for (int i = 0; i <= major; ++i) {
        if (!dashed || (i & 2))
            SetPixel(x, y, index);
        error += minor;
        if (error > 0) {
            x += sx;
            y += sy;
            error -= major;
        } else if (xMajor) {
            x += sx;
        } else {
            y += sy;
        }
    }
    return 0;
}

int CImageDraw::DrawLinePacked(CPackedPoint p0, CPackedPoint p1, int style, uint8_t index) {
    return DrawLine(p0.x, p0.y, p1.x, p1.y, style, index);
}

void CImageDraw::DrawRect(int x0, int y0, int x1, int y1, int style, uint8_t index) {
    DrawLine(x0, y0, x1, y0, style, index);
    DrawLine(x1, y0, x1, y1, style, index);
    DrawLine(x1, y1, x0, y1, style, index);
    DrawLine(x0, y1, x0, y0, style, index);
}

void CImageDraw::DrawPackedRect(CPackedPoint p0, CPackedPoint p1, int style, uint8_t index) {
    DrawRect(p0.x, p0.y, p1.x, p1.y, style, index);
}

int CImageDraw::DrawCross(int x, int y, int h, int style, uint8_t index) {
    DrawLine(x - h, y, x + h, y, style, index);
    return DrawLine(x, y - h, x, y + h, style, index);
}

int CImageDraw::DrawCrossAt(CPackedPoint p, int h, int style, uint8_t index) {
    return DrawCross(p.x, p.y, h, style, index);
}

int CImageDraw::DrawDiagonalCross(int x, int y, int h, int style, uint8_t index) {
    DrawLine(x - h, y - h, x + h, y + h, style, index);
    return DrawLine(x + h, y - h, x - h, y + h, style, index);
}

void CImageDraw::DrawThickRect(CPackedPoint p0, CPackedPoint p1, int n, uint8_t index) {
    // The frame grows outwards: n = 3 draws the given rectangle and two larger ones around it.
    for (int i = 0; i < n; ++i)
        DrawRect(p0.x - i, p0.y - i, p1.x + i, p1.y + i, 0, index);
}

void CImageDraw::FillRect(CPackedPoint p0, CPackedPoint p1, uint8_t index) {
    if (!m_overlay || m_markingLevel <= 0)
        return;
    // Clipping once up front allows whole rows to be set. Both corners are included and must be in
    // order, as swapped corners leave an empty range and draw nothing.
    const int x0 = std::max<int>(p0.x, m_roi.first.x);
    const int x1 = std::min<int>(p1.x, m_roi.second.x);
    const int y0 = std::max<int>(p0.y, m_roi.first.y);
    const int y1 = std::min<int>(p1.y, m_roi.second.y);
    if (x0 > x1 || y0 > y1)
        return;
    m_modified = true;
    for (int y = y0; y <= y1; ++y)
        std::memset(m_overlay + ptrdiff_t(y) * m_overlayPitch + x0, index, size_t(x1 - x0 + 1));
}

void CImageDraw::DrawCircle(double cx, double cy, double r, uint8_t index) {
    // An angle of 1/r radians moves about one pixel along the arc, so the outline has no gaps: r =
    // 100 gives steps of 0.573 degrees. The fallback avoids dividing by a zero radius.
    const double step = r > 0 ? (1.0 / r) * 180.0 / M_PI : 1.0;
    for (double a = 0; a < 360.0; a += step) {
        const double rad = a * M_PI / 180.0;
        SetPixel(static_cast<int>(r * std::cos(rad) + cx + 0.5),
                 static_cast<int>(r * std::sin(rad) + cy + 0.5), index);
    }
}

void CImageDraw::MarkChain(int16_t x, int16_t y, const int32_t* steps, int count, uint8_t index) {
    if (!m_overlay || m_markingLevel <= 0)
        return;
    m_modified = true;
    uint8_t** rows = GetRowTable();
    // The row number is checked against the window before rows[y] is read, because it indexes the
    // table.
    if (!rows || !m_planeFirst || !steps || y < m_window.first.y || y > m_window.second.y || !rows[y])
        return;
    // Cursors are kept as offsets so that stepping outside the plane stays defined.
    const ptrdiff_t planeSpan = m_planeLast - m_planeFirst;
    // Two cursors walk together, one in the selected plane and one in the overlay, since the two
    // may differ in pitch.
    ptrdiff_t image = (rows[y] + x) - m_planeFirst;
    const ptrdiff_t op = m_overlayPitch;
    const ptrdiff_t overlayLow = ptrdiff_t(m_roi.first.y) * op + m_roi.first.x;
    const ptrdiff_t overlayHigh = ptrdiff_t(m_roi.second.y) * op + m_roi.second.x;
    ptrdiff_t overlay = ptrdiff_t(y) * op + x;
    const ptrdiff_t pitch = m_pitch;
    for (int i = 0; i < count; ++i) {
        if (image >= 0 && image <= planeSpan && overlay >= overlayLow && overlay <= overlayHigh)
            m_overlay[overlay] = index;
        // Each step is a byte distance in the selected plane and is translated into the same
        // neighbour move in the overlay: with plane pitch 640 and overlay pitch 1024, step 641
        // becomes 1025.
        const ptrdiff_t s = steps[i];
        image += s;
        if (s == 1 || s == -1)
            overlay += s;
        else if (s == pitch)
            overlay += op;
        else if (s == -pitch)
            overlay -= op;
        else if (s == pitch + 1)
            overlay += op + 1;
        else if (s == pitch - 1)
            overlay += op - 1;
        else if (s == 1 - pitch)
            overlay += 1 - op;
        else if (s == -pitch - 1)
            overlay += -op - 1;
    }
}

int CImageDraw::ResultColor(int result) const {
    const CDrawColors& c = GetDrawColors();
    // Level 2 draws every result, level 3 only results of 0 and level 4 only negative ones. At
    // other levels, 1 included, nothing is coloured by result, though the primitives with an
    // explicit index still draw.
    switch (m_markingLevel) {
    case 2:
        return result == 0 ? c.Green.load() : result > 0 ? c.Yellow.load() : c.Red.load();
    case 3:
        return result == 0 ? c.Green.load() : -1;
    case 4:
        return result < 0 ? c.Red.load() : -1;
    default:
        return -1;
    }
}

void CImageDraw::MarkChainByResult(int result, int16_t x, int16_t y, const int32_t* steps, int count) {
    const int color = ResultColor(result);
    if (color >= 0)
        MarkChain(x, y, steps, count, static_cast<uint8_t>(color));
}

template <class F>
void CImageDraw::ForThinnedPixels(const CRunRegion& given, int xDensity, int yDensity, F&& f) {
    CRunRegion rowForm;
    // The walk needs runs by row, so a region in another form is converted into a local copy
    // first, and a failed conversion draws nothing.
    if (!given.byRows && rowForm.AssignRows(given) != 0)
        return;
    const CRunRegion& region = given.byRows ? given : rowForm;
    if (!region.rows)
        return;
    const int height = region.RowCount();
    const int drawnRows = Thinned(height, yDensity);
    int rowCounter = 0;
    for (int i = 0; i < height; ++i) {
        // The counter spreads the skipped rows evenly without division. For 12 rows of which 9 are
        // drawn, a drawn row subtracts 3 and a skipped one adds 8, so rows 1, 4 and 8 are left
        // out. The pixels of each run are thinned the same way below.
        if (rowCounter < 0) {
            rowCounter += drawnRows - 1;
            continue;
        }
        rowCounter += drawnRows - height;
        const int y = region.bounds.y0 + i;
        const CRunRow& row = region.rows[i];
        for (int k = 0; row.runs && k < row.count; ++k) {
            const int length = row.runs[k].x1 - row.runs[k].x0 + 1;
            const int drawn = Thinned(length, xDensity);
            int counter = 0;
            for (int j = 0; j < length; ++j) {
                if (counter < 0) {
                    counter += drawn - 1;
                    continue;
                }
                counter += drawn - length;
                f(row.runs[k].x0 + j, y);
            }
        }
    }
}

void CImageDraw::MarkRegionByResult(int result, const CRunRegion& region) {
    if (!m_overlay || m_markingLevel <= 0)
        return;
    const int color = ResultColor(result);
    // Leaving here spares the region walk when this result is not drawn at the current level.
    if (color < 0)
        return;
    ForThinnedPixels(region, 7000, 7000, [&](int x, int y) { SetPixel(x, y, static_cast<uint8_t>(color)); });
}

void CImageDraw::PaintRegionFromLut(const CRunRegion& region, int xDensity, int yDensity,
                                    const uint8_t* table) {
    if (!m_overlay || m_markingLevel <= 0 || !table)
        return;
    uint8_t** rows = GetRowTable();
    if (!rows)
        return;
    const _POINTPAIR w = m_window;
    ForThinnedPixels(region, xDensity, yDensity, [&](int x, int y) {
        // The plane is read only inside the window it has rows for.
        if (x < w.first.x || x > w.second.x || y < w.first.y || y > w.second.y || !rows[y])
            return;
        // The table is indexed by the pixel's byte value, so it needs 256 entries.
        SetPixel(x, y, table[rows[y][x]]);
    });
}

bool CImageDraw::MatchesAt(const CColorMatchModel& model, int x, int y) const {
    // The coordinates are not checked here: callers keep them inside the window or the clipped
    // rectangle. A colour model needs all three colour planes, while a grey model compares the
    // currently selected plane.
    if (!m_current)
        return false;
    if (model.IsColorModel()) {
        uint8_t** r = m_current->GetRedRows();
        uint8_t** g = m_current->GetGreenRows();
        uint8_t** b = m_current->GetBlueRows();
        if (!r || !g || !b || !r[y] || !g[y] || !b[y])
            return false;
        return model.Contains(r[y][x], g[y][x], b[y][x]);
    }
    uint8_t** rows = GetRowTable();
    return rows && rows[y] && model.GreyMatches(rows[y][x]);
}

uint8_t CImageDraw::MarkColorFor(const CColorMatchModel& model, bool greyCamera) {
    if (model.IsColorModel()) {
        // A mark colour of 0 means none was chosen, and one that contrasts with the model's own
        // colour is derived instead.
        if (model.GetMarkColor() != 0)
            return model.GetMarkColor();
        return static_cast<uint8_t>(GetColorIndex(Complement(model.GetRedLevel()),
                                                  Complement(model.GetGreenLevel()),
                                                  Complement(model.GetBlueLevel())));
    }
    const int g = model.GetGreyLevel();
    // Level 128 gives 127, which is moved to 227 to stay clear of mid grey. Level 255 gives 1
    // rather than 0, so the colour differs from plain green.
    int h = g == 255 ? 1 : 255 - g;
    if (h >= 101 && h <= 149)
        h += 100;
    return static_cast<uint8_t>(GetColorIndex(greyCamera ? 0 : h, 255, 0));
}

CIntRect CImageDraw::MarkColorMatches(const CRunRegion& region, int xDensity, int yDensity,
                                      const CColorMatchModel& model) {
    // The box starts inverted, so a result with x0 greater than x1 means that nothing matched.
    // Matches widen it with a margin of one pixel: a single one at (50, 60) gives (49, 59) to (51,
    // 61).
    CIntRect box(30000, 30000, 0, 0);
    if (!m_overlay || m_markingLevel <= 0)
        return box;
    m_modified = true;
    const uint8_t color = MarkColorFor(model, !IsColorCamera());
    const _POINTPAIR w = m_window;
    ForThinnedPixels(region, xDensity, yDensity, [&](int x, int y) {
        if (x < w.first.x || x > w.second.x || y < w.first.y || y > w.second.y || !MatchesAt(model, x, y))
            return;
        SetPixel(x, y, color);
        box = CIntRect(std::min<int>(box.x0, x - 1), std::min<int>(box.y0, y - 1),
                       std::max<int>(box.x1, x + 1), std::max<int>(box.y1, y + 1));
    });
    return box;
}

CIntRect CImageDraw::MarkColorMatchesInRect(CIntRect rect, const CColorMatchModel& model) {
    CIntRect box(30000, 30000, 0, 0);
    if (!m_overlay || m_markingLevel <= 0)
        return box;
    m_modified = true;
    const uint8_t color = MarkColorFor(model, false);
    // A rectangle that misses the image has no pixels to visit.
    if (!m_current || !m_current->ClipRect(rect))
        return box;
    for (int y = rect.y0; y <= rect.y1; ++y) {
        for (int x = rect.x0; x <= rect.x1; ++x) {
            if (!MatchesAt(model, x, y))
                continue;
            SetPixel(x, y, color);
            box = CIntRect(std::min<int>(box.x0, x - 1), std::min<int>(box.y0, y - 1),
                           std::max<int>(box.x1, x + 1), std::max<int>(box.y1, y + 1));
        }
    }
    return box;
}

uint8_t** CImageDraw::GetRowTable() const {
    if (m_plane == PLANE_OVERLAY)
        return GetOverlayRows();
    if (!m_current)
        return nullptr;
    switch (m_plane) {
    case 0:
    case PLANE_GREY:
        return m_current->GetRows();
    case PLANE_RED:
        return m_current->GetRedRows();
    case PLANE_GREEN:
        return m_current->GetGreenRows();
    case PLANE_BLUE:
        return m_current->GetBlueRows();
    default:
        return nullptr;
    }
}

void CImageDraw::SelectPlane(int plane) {
    m_plane = plane;
    // SetPixelAtAddress and MarkChain measure against the limits of the selected plane, so these
    // follow each change.
    ComputePlaneBounds();
}

uint8_t* CImageDraw::GetRoiStart() const {
    uint8_t** rows = GetRowTable();
    if (!rows || m_window.second.y < m_window.first.y || !rows[m_window.first.y])
        return nullptr;
    return rows[m_window.first.y] + m_window.first.x;
}

void CImageDraw::ComputePlaneBounds() {
    // The overlay plane keeps the limits of the plane selected before it.
    if (m_plane == PLANE_OVERLAY)
        return;
    uint8_t** rows = GetRowTable();
    m_planeFirst = GetRoiStart();
    m_planeLast =
        m_planeFirst && rows[m_window.second.y] ? rows[m_window.second.y] + m_window.second.x : nullptr;
    // Both limits are set or both are null, so users need to test only the first.
    if (!m_planeLast)
        m_planeFirst = nullptr;
}
