/*
 * Draws lines, circles and regions into an 8-bit overlay laid over a small camera image and reads
 * the index bytes back. The Overlay fixture fills the image with grey 100, hands its own byte
 * buffer to the draw object and sets marking level 1. Marked then collects the pixels holding one
 * index, so a test can compare an exact point set. The first test gives each shape its own index,
 * which keeps earlier marks in the same buffer out of the later checks.
 */
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/tests/image_test_util.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using Points = std::set<std::pair<int, int>>;

// A grey image draw with a colour overlay over a 40 x 30 image.
struct Overlay {
    explicit Overlay(bool colourOverlay = true) {
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(39, 29), 1);
        image.Fill(100);
        draw.AttachImage(&image, false);
        draw.SetColorOverlay(colourOverlay);
        memory.assign(40 * 30, 0);
        // The draw writes through this raw pointer, so the vector must keep its size from here on.
        draw.SetOverlayBuffer(memory.data());
        draw.SetMarkingLevel(1);
    }
    Points Marked(uint8_t index) const {
        Points p;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x)
                if (memory[size_t(y * 40 + x)] == index)
                    p.insert({x, y});
        return p;
    }
    // Declared first, so the 40 x 30 camera exists before the image and the draw are built and
    // goes away after them.
    FakeCameraScope camera{40, 30, false};
    CImage image;
    CImageDraw draw;
    std::vector<uint8_t> memory;
};

TEST(OverlayDraw, LinesDashesAndClipping) {
    Overlay o;
    o.draw.DrawLine(0, 0, 3, 1, 0, 9);
    EXPECT_EQ(o.Marked(9), (Points{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    o.draw.DrawLine(0, 5, 10, 5, 1, 8);
    // Style 1 skips two pixels, then marks two: 0 and 1 are left out, 2 and 3 marked, and the line
    // ends at 10 in the middle of a marked pair.
    EXPECT_EQ(o.Marked(8), (Points{{2, 5}, {3, 5}, {6, 5}, {7, 5}, {10, 5}}));
    o.draw.DrawLine(0, 7, 4, 7, 1, 7);
    // A line of five pixels in the same dashed style comes out solid.
    EXPECT_EQ(o.Marked(7).size(), 5u);
    o.draw.DrawLine(-50, 10, 149, 10, 0, 6);
    // The line is 200 pixels long; clipping leaves x = 0 to 39.
    EXPECT_EQ(o.Marked(6).size(), 40u);
    o.draw.DrawCircle(20, 20, 0, 5);
    EXPECT_EQ(o.Marked(5), (Points{{20, 20}}));

    // Level 0 suppresses drawing although the buffer is still attached.
    o.draw.SetMarkingLevel(0);
    o.draw.DrawLine(0, 20, 5, 20, 0, 4);
    EXPECT_TRUE(o.Marked(4).empty());
}

TEST(OverlayDraw, Palettes) {
    Overlay grey(false);
    EXPECT_EQ(grey.draw.GetColorIndex(200, 200, 200), 200);
    EXPECT_EQ(grey.draw.GetColorIndex(250, 10, 10), 2);
    // The grey overlay starts as the image raised to the first grey index.
    EXPECT_EQ(grey.memory[5], 100);

    CColorImage colourImage;
    colourImage.SetWindow(CPackedPoint(0, 0), CPackedPoint(3, 3), 1);
    CImageDraw draw;
    ASSERT_TRUE(draw.SelectImage(&colourImage));
    draw.SetColorOverlay(true);
    EXPECT_EQ(draw.GetPaletteCount(), 13);
    EXPECT_EQ(GetDrawColors().White.load(), 11);
    EXPECT_EQ(draw.GetColorIndex(1, 2, 3), 13);
    for (int i = 14; i < 256; ++i)
        ASSERT_EQ(draw.GetColorIndex(i, 0, 77), i);
    // With 0 and 77 beside it, 254 came back as its own index above; with 1 and 2 it is matched as
    // a colour instead.
    EXPECT_EQ(draw.GetColorIndex(254, 1, 2), 2);
    EXPECT_EQ(draw.GetColorIndex(256, 0, 0), 0);
}

struct RectRegion : CRunRegion {
    RectRegion(int x0, int y0, int x1, int y1) { FromRect(CIntRect(x0, y0, x1, y1), true); }
};

TEST(OverlayDraw, ThinnedRegionsAndResultColours) {
    Overlay o;
    RectRegion tall(5, 0, 5, 9);
    o.draw.SetMarkingLevel(3);
    o.draw.MarkRegionByResult(-1, tall);
    EXPECT_TRUE(o.Marked(GetDrawColors().Red).empty());
    o.draw.SetMarkingLevel(2);
    o.draw.MarkRegionByResult(5, tall);
    EXPECT_FALSE(o.Marked(GetDrawColors().Yellow).empty());

    Overlay t;
    uint8_t lut[256];
    for (int i = 0; i < 256; ++i)
        lut[i] = 77;
    t.draw.PaintRegionFromLut(tall, 10000, 3334, lut);
    // 3334 out of 10000 paints about one pixel in three, here rows 0, 3, 6 and 9 of the ten.
    EXPECT_EQ(t.Marked(77), (Points{{5, 0}, {5, 3}, {5, 6}, {5, 9}}));
}

struct GreyModel : CColorMatchModel {
    bool IsColorModel() const override { return false; }
    uint8_t GetRedLevel() const override { return 0; }
    uint8_t GetGreenLevel() const override { return 0; }
    uint8_t GetBlueLevel() const override { return 0; }
    uint8_t GetGreyLevel() const override { return 100; }
    uint8_t GetMarkColor() const override { return 0; }
    bool Contains(uint8_t, uint8_t, uint8_t) const override { return false; }
    bool GreyMatches(uint8_t v) const override { return v == match; }
    int match = -1;
};

TEST(OverlayDraw, ColourMatchesInRect) {
    Overlay o;
    GreyModel model;
    // Without a match the result is this inverted rectangle, its left edge beyond its right.
    EXPECT_EQ(o.draw.MarkColorMatchesInRect(CIntRect(0, 0, 39, 29), model), CIntRect(30000, 30000, 0, 0));
    o.image.GetRows()[4][6] = 50;
    model.match = 50;
    // The single match at x 6, y 4 is widened by one pixel on each side.
    EXPECT_EQ(o.draw.MarkColorMatchesInRect(CIntRect(0, 0, 39, 29), model), CIntRect(5, 3, 7, 5));
    EXPECT_EQ(o.Marked(0).size(), 40u * 30u - 1u);
    // Far outside the image: nothing is read or marked.
    model.match = 100;
    EXPECT_EQ(o.draw.MarkColorMatchesInRect(CIntRect(1000, 1000, 2000, 2000), model),
              CIntRect(30000, 30000, 0, 0));
    // Clipping leaves pixel (0, 0), which holds 100. The margin is added after clipping, so the
    // result reaches -1.
    EXPECT_EQ(o.draw.MarkColorMatchesInRect(CIntRect(-100, -100, 0, 0), model), CIntRect(-1, -1, 1, 1));
}

} // namespace
