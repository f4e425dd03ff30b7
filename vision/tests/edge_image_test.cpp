#include "imaging/draw/image_draw.h"
#include "imaging/image/image_buffer.h"
#include "vision/edge/edge_image.h"

#include <gtest/gtest.h>

namespace {

struct StepScene {
    CImageBuffer image;
    CImageDraw draw;
    // A vertical step from 50 to 150 between columns 19 and 20.
    StepScene() {
        EXPECT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(39, 39), 1));
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                image.GetRows()[y][x] = x < 20 ? 50 : 150;
        EXPECT_TRUE(draw.SelectImage(&image));
    }
};

int EdgeColumnsInRow(const CEdge& edge, int y) {
    int n = 0;
    for (int c = 0; c < edge.GetWidth(); ++c)
        n += edge.GetEdgeImage()[(y - edge.GetTop()) * edge.GetWidth() + c] == 1;
    return n;
}

TEST(EdgeImage, StepEdgeThinsToOneColumn) {
    StepScene s;
    CEdge edge(false, CIntRect(10, 10, 30, 30));
    ASSERT_EQ(0, edge.DoEdgeDetection(s.draw, 20));
    const int w = edge.GetWidth();
    const int row = (20 - edge.GetTop()) * w;
    // The 4-tap sum |I(x+2) + I(x+1) - I(x-1) - I(x)| is 200 on the last dark column and 100 on
    // either side of it; the buffer holds half.
    EXPECT_EQ(edge.GetHorizontal()[row + (18 - edge.GetLeft())], 50);
    EXPECT_EQ(edge.GetHorizontal()[row + (19 - edge.GetLeft())], 100);
    EXPECT_EQ(edge.GetHorizontal()[row + (20 - edge.GetLeft())], 50);
    EXPECT_EQ(edge.GetHorizontal()[row + (17 - edge.GetLeft())], 0);
    EXPECT_EQ(EdgeColumnsInRow(edge, 20), 1);

    CImageBuffer flat;
    ASSERT_TRUE(flat.SetWindow(CPackedPoint(0, 0), CPackedPoint(39, 39), 1));
    flat.Fill(90);
    CImageDraw draw;
    draw.SelectImage(&flat);
    CEdge none(false, CIntRect(5, 5, 30, 30));
    ASSERT_EQ(0, none.DoEdgeDetection(draw, 20));
    for (int i = 0; i < none.GetWidth() * none.GetHeight(); ++i)
        ASSERT_EQ(none.GetEdgeImage()[i], 0);
}

TEST(EdgeImage, TraceSnapsWalksAndBridgesGaps) {
    StepScene s;
    // A one-pixel gap in the edge line.
    s.image.GetRows()[20][19] = 50;
    s.image.GetRows()[20][20] = 50;
    CEdge edge(false, CIntRect(10, 10, 30, 30));
    ASSERT_EQ(0, edge.DoEdgeDetection(s.draw, 20));
    int column = -1;
    for (int x = edge.GetLeft(); x < edge.GetLeft() + edge.GetWidth(); ++x)
        if (edge.GetEdgeImage()[(25 - edge.GetTop()) * edge.GetWidth() + (x - edge.GetLeft())] == 1)
            column = x;
    ASSERT_GE(column, 0);
    // From two pixels beside the edge, walking up: snaps across, walks to the box's top.
    int ox = 0, oy = 0;
    ASSERT_EQ(0, edge.TracePoint(s.draw, column - 2, 25, 3, ox, oy));
    EXPECT_EQ(ox, column);
    EXPECT_LE(oy, edge.GetTop() + 2);
    // No edge within five pixels: the point stays.
    ASSERT_EQ(0, edge.TracePoint(s.draw, 12, 25, 3, ox, oy));
    EXPECT_EQ(std::make_pair(ox, oy), std::make_pair(12, 25));
    // Outside the box.
    EXPECT_EQ(-64, edge.TracePoint(s.draw, 100, 25, 3, ox, oy));
    CEdge empty(false, CIntRect(0, 0, 5, 5));
    EXPECT_EQ(-64, empty.TracePoint(s.draw, 2, 2, 3, ox, oy));
}

} // namespace
