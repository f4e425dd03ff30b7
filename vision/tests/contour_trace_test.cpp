// Edge chain tracing: chain layout, closing, forks, consumption of the strength image, and
// agreement with OpenCV's border following on edge images of rendered shapes.
#include "contour_test_util.h"
#include "oracle.h"

#include "foundation/alarm/alarm.h"
#include "vision/contour/contour_tracer.h"
#include "vision/contour/model_contour_list.h"
#include "vision/filters/edge_detection.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

TEST(ContourTrace, RingGivesOneChainThatClosesOnItsSeed) {
    EdgePair e(60, 60);
    DrawRing(e, 30, 30, 20);
    const int pixels = e.Count();
    CContourTracer tracer;
    ASSERT_TRUE(tracer.Trace(20, pixels, &e.strength, &e.direction, nullptr));
    ASSERT_EQ(tracer.chains.GetCount(), 1);
    const CTracedChain& c = tracer.chains[0];
    EXPECT_EQ(c.last - c.first + 1, pixels);
    EXPECT_EQ(c.forwardEnd, c.last);
    EXPECT_EQ(c.meanStrength, 100);
    // Every traced pixel is consumed.
    EXPECT_EQ(e.Count(), 0);

    CModelContourList list;
    ASSERT_TRUE(list.BuildFromChains(tracer, 10, 20, false));
    ASSERT_EQ(list.count, 1);
    EXPECT_TRUE(list.Get(0)->closed);
    EXPECT_EQ(list.totalPoints, pixels);
    // Consecutive points of the contour are neighbours: one walk along the ring.
    const CModelContour* r = list.Get(0);
    for (int32_t k = 1; k < r->length; ++k) {
        EXPECT_LE(std::abs(r->points[k].x - r->points[k - 1].x), 1);
        EXPECT_LE(std::abs(r->points[k].y - r->points[k - 1].y), 1);
    }
}

TEST(ContourTrace, StraightEdgeSeededInTheMiddleWalksBothWays) {
    // A vertical edge (gradient along +x, direction 45) whose top pixel is too weak to seed.
    EdgePair e(20, 40);
    for (int y = 5; y <= 30; ++y)
        e.Set(10, y, y == 5 ? 15 : 80, 45);
    CContourTracer tracer;
    ASSERT_TRUE(tracer.Trace(20, 100, &e.strength, &e.direction, nullptr));
    ASSERT_EQ(tracer.chains.GetCount(), 1);
    const CTracedChain& c = tracer.chains[0];
    EXPECT_EQ(tracer.points[c.first].y, 6); // the seed
    // Direction code 2 walks up first: the weak top pixel, then the backward walk goes down.
    EXPECT_EQ(c.forwardEnd, c.first + 1);
    EXPECT_EQ(tracer.points[c.forwardEnd].y, 5);
    EXPECT_EQ(tracer.points[c.last].y, 30);
    EXPECT_EQ(c.last - c.first + 1, 26);
    EXPECT_EQ(c.meanStrength, (15 + 25 * 80) / 26);

    CModelContourList list;
    ASSERT_TRUE(list.BuildFromChains(tracer, 10, 0, false));
    ASSERT_EQ(list.count, 1);
    EXPECT_FALSE(list.Get(0)->closed);
    // The contour runs from the backward end through the seed to the forward end.
    EXPECT_EQ(list.Get(0)->points[0].y, 30);
    EXPECT_EQ(list.Get(0)->points[25].y, 5);
}

TEST(ContourTrace, ShortChainsGetNoRecord) {
    EdgePair e(20, 20);
    e.Set(5, 5, 90, 0);
    for (int x = 2; x <= 9; ++x)
        e.Set(x, 12, 90, 0);
    CContourTracer tracer;
    ASSERT_TRUE(tracer.Trace(20, 9, &e.strength, &e.direction, nullptr));
    EXPECT_EQ(tracer.chains.GetCount(), 0);
    EXPECT_EQ(tracer.points.GetCount(), 9); // traced, left unreferenced
    tracer.minLength = 8;
    e.Set(5, 5, 90, 0);
    for (int x = 2; x <= 9; ++x)
        e.Set(x, 12, 90, 0);
    ASSERT_TRUE(tracer.Trace(20, 9, &e.strength, &e.direction, nullptr));
    EXPECT_EQ(tracer.chains.GetCount(), 1);
}

TEST(ContourTrace, ForkFollowsTheNearestCodeThenTheNearestStrength) {
    struct Case {
        uint8_t upDir, downDir, upStrength, downStrength;
        int expectedY; // row of the point after the fork
    } cases[] = {
        {10, 30, 15, 15, 4}, // code 0 against code 1: the up branch matches the walk
        {30, 10, 15, 15, 6}, // the down branch does
        {10, 10, 10, 18, 6}, // same code: strength nearer the last point's (80) wins
        {10, 10, 19, 12, 4},
    };
    for (const Case& k : cases) {
        // A horizontal run walking right (direction 0 -> code 0), forking at x = 8 into two
        // branch pixels too weak to seed chains of their own.
        EdgePair e(30, 12);
        for (int x = 1; x <= 8; ++x)
            e.Set(x, 5, 80, 0);
        e.Set(9, 4, k.upStrength, k.upDir);
        e.Set(9, 6, k.downStrength, k.downDir);
        CContourTracer tracer;
        tracer.minLength = 1;
        ASSERT_TRUE(tracer.Trace(20, 20, &e.strength, &e.direction, nullptr));
        ASSERT_GE(tracer.chains.GetCount(), 1);
        const CTracedChain& c = tracer.chains[0];
        // Seed (1, 5) walks right; the forward walk ends at the chosen branch pixel.
        EXPECT_EQ(tracer.points[c.forwardEnd].x, 9);
        EXPECT_EQ(tracer.points[c.forwardEnd].y, k.expectedY) << int(k.upDir) << " " << int(k.upStrength);
    }
}

TEST(ContourTrace, ZeroCapacityAndCancelFail) {
    EdgePair e(20, 20);
    DrawRing(e, 10, 10, 6);
    CContourTracer tracer;
    EXPECT_FALSE(tracer.Trace(20, 0, &e.strength, &e.direction, nullptr));
    struct Expired : CAlarm {
        bool IsExpired() override { return true; }
        int32_t GetRemainingMs() override { return 0; }
        bool IsTimed() override { return true; }
    } expired;
    EXPECT_FALSE(tracer.Trace(20, 100, &e.strength, &e.direction, &expired));
}

namespace {

// Renders filled shapes (anti-aliased by 4 x 4 supersampling) into a grey image.
void RenderShapes(CImageBuffer& image, int w, int h) {
    MakeImage(image, w, h, 40);
    uint8_t** rows = image.GetRows();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int inside = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                    const bool disc = std::hypot(px - 50, py - 50) < 28;
                    const bool rect = px > 100 && px < 160 && py > 20 && py < 70;
                    const double ex = (px - 70) / 45, ey = (py - 125) / 22;
                    const bool ellipse = ex * ex + ey * ey < 1;
                    const bool triangle =
                        py < 165 && py > 105 && px > 130 + (165 - py) * 0.4 && px < 190 - (165 - py) * 0.4;
                    inside += disc || rect || ellipse || triangle;
                }
            rows[y][x] = static_cast<uint8_t>(40 + inside * 160 / 16);
        }
}

} // namespace

TEST(ContourTrace, ChainsAgreeWithOpenCvBorderFollowing) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv is not installed");
    const int w = 200, h = 180;
    CImageBuffer scene, magnitude, direction;
    RenderShapes(scene, w, h);
    CEdgeDetection detector;
    ASSERT_TRUE(detector.SetImages(&scene, &magnitude));
    ASSERT_TRUE(detector.Detect(&direction, CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), nullptr, 1, 20, 0,
                                false));

    // The binary edge image both tracers see.
    std::vector<uint8_t> edges(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            edges[size_t(y) * w + x] =
                magnitude.ContainsPoint(x, y) && magnitude.GetRows()[y][x] >= 20 ? 255 : 0;

    CImageBuffer work;
    ASSERT_TRUE(work.CopyFrom(&magnitude, false));
    CContourTracer tracer;
    tracer.minLength = 1;
    ASSERT_TRUE(tracer.Trace(20, detector.GetEdgeCount(), &work, &direction, nullptr));
    CModelContourList list;
    ASSERT_TRUE(list.BuildFromChains(tracer, 30, 0, false));

    // Label image: chain k + 1 at its pixels; closed flags alongside.
    std::vector<uint8_t> labels(size_t(w) * h, 0);
    std::vector<uint8_t> closed;
    for (int32_t k = 0; k < list.count; ++k) {
        const CModelContour* c = list.Get(k);
        for (int32_t i = 0; i < c->length; ++i)
            labels[size_t(c->points[i].y) * w + c->points[i].x] = static_cast<uint8_t>(k + 1);
        closed.push_back(c->closed ? 1 : 0);
    }
    ASSERT_EQ(list.count, 4) << "one contour per shape";

    // For every outer border OpenCV finds around 30 or more pixels (with its holes): exactly one
    // chain lies on it, covering most of it, closed exactly when the border has a hole.
    const std::string script = R"(
import cv2
w, h = )" + std::to_string(w) + ", " +
                               std::to_string(h) + R"(
edges = np.fromfile(files[0], np.uint8).reshape(h, w)
labels = np.fromfile(files[1], np.uint8).reshape(h, w)
closed = np.fromfile(files[2], np.uint8)
res = cv2.findContours(edges, cv2.RETR_CCOMP, cv2.CHAIN_APPROX_NONE)
contours, hierarchy = res[-2], res[-1]
groups = 0
bad = 0
for i, c in enumerate(contours):
    if hierarchy[0][i][3] != -1:
        continue
    pts = set(map(tuple, c.reshape(-1, 2)))
    child = hierarchy[0][i][2]
    has_hole = child != -1
    while child != -1:
        pts |= set(map(tuple, contours[child].reshape(-1, 2)))
        child = hierarchy[0][child][0]
    if len(pts) < 30:
        continue
    groups += 1
    found = {int(labels[y, x]) for (x, y) in pts} - {0}
    if len(found) != 1:
        bad += 1
        continue
    k = found.pop()
    on_border = sum(1 for (x, y) in pts if labels[y, x] == k)
    chain = labels == k
    far = sum(1 for (x, y) in pts if not chain[max(0, y - 1):y + 2, max(0, x - 1):x + 2].any())
    # The chain lies on the border whole and covers most of it; every border pixel it leaves out
    # (staircase corners and stubs of the thinned edges) touches it; it closes exactly where the
    # border has a hole.
    if (on_border != int(chain.sum()) or on_border < 0.75 * len(pts) or far != 0
            or bool(closed[k - 1]) != has_hole):
        bad += 1
print(groups, bad)
)";
    const std::vector<double> out = RunPython(script, {edges, labels, closed});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], 4) << "OpenCV sees one border group per shape";
    EXPECT_EQ(out[1], 0) << "chains that differ from OpenCV's borders";
}
