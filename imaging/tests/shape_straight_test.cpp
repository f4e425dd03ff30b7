/*
 * Exercises the straight-edged shapes: rectangle, parallelogram, line segment, point list,
 * directed point and pose list. A typical test sets the public coordinates directly, calls
 * UpdateBoundingBox or a transform told to update, and compares points and integer bounds through
 * ExpectPoint and ExpectBounds. Bounds are kept apart from the coordinates, so they can be out of
 * date until an update is asked for. The last tests store shapes as bytes, read them back and feed
 * damaged records to the list readers.
 */
#include "imaging/shape/straight_shapes.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/run_region.h"
#include "imaging/geometry/similarity_pose.h"
#include "imaging/image/base_image_data.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

void ExpectBounds(const CShapeOPPpoints& s, int l, int t, int r, int b) {
    // The actual edges are added to the failure message, so a wrong box shows its numbers.
    EXPECT_EQ(s.bounds, CIntRect(l, t, r, b))
        << s.bounds.x0 << "," << s.bounds.y0 << "," << s.bounds.x1 << "," << s.bounds.y1;
}

// The default tolerance absorbs float rounding from turning and scaling. A tolerance of 0 demands
// exact equality.
void ExpectPoint(const CShapePoint& p, float x, float y, float tol = 1e-5f) {
    EXPECT_NEAR(p.x, x, tol);
    EXPECT_NEAR(p.y, y, tol);
}

std::vector<uint8_t> Stored(const CNewShape& shape) {
    std::vector<uint8_t> block(1 << 16);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(shape.Write(out), 0);
    block.resize(static_cast<size_t>(out.GetLength()));
    return block;
}

TEST(ShapeStraight, RectangleFromIntegerRect) {
    CShapeOPPpointsRECT r;
    r.SetFromRect(CIntRect(2, 3, 10, 7));
    ExpectPoint(r.corners[0], 2, 3);
    ExpectPoint(r.corners[1], 10, 3);
    ExpectPoint(r.corners[2], 10, 7);
    ExpectPoint(r.corners[3], 2, 7);
    ExpectPoint(r.GetCenter(), 6, 5);
    ExpectPoint(r.GetDirection(), 1, 0);
    ExpectBounds(r, 2, 3, 10, 7);

    r.corners[0].Set(-0.5f, 2.5f);
    r.corners[1].Set(10.4f, 2.5f);
    r.corners[2].Set(10.4f, 7.5f);
    r.corners[3].Set(-0.5f, 7.5f);
    r.UpdateBoundingBox();
    // Edges round to the nearest pixel, with halves going away from zero: -0.5 gives -1, 2.5 gives
    // 3, 10.4 gives 10 and 7.5 gives 8.
    ExpectBounds(r, -1, 3, 10, 8);
}

TEST(ShapeStraight, InsideTheImageWindow) {
    CBaseImageData image;
    image.x0 = 0;
    image.y0 = 0;
    image.x1 = 639;
    image.y1 = 479;
    CShapeOPPpointsRECT r;
    // The window's last column and row count as inside, so 639 and 479 pass and 640 fails.
    r.SetFromRect(CIntRect(10, 20, 639, 479));
    EXPECT_TRUE(r.IsInsideImage(image));
    r.SetFromRect(CIntRect(10, 20, 640, 479));
    EXPECT_FALSE(r.IsInsideImage(image));
    r.SetFromRect(CIntRect(-1, 20, 100, 100));
    EXPECT_FALSE(r.IsInsideImage(image));
}

TEST(ShapeStraight, ParallelogramAndItsOutline) {
    CShapeOPPpointsPARA p;
    p.corners[0].Set(0, 0);
    p.corners[1].Set(10, 0);
    p.corners[2].Set(14, 5);
    p.UpdateBoundingBox();
    // Three corners are stored and the fourth follows as corner 0 + corner 2 - corner 1: x is 0 +
    // 14 - 10 = 4 and y is 0 + 5 - 0 = 5.
    ExpectPoint(p.FourthCorner(), 4, 5);
    ExpectBounds(p, 0, 0, 14, 5);
    // The centre is the middle of the diagonal from corner 0 to corner 2: 14 / 2 = 7 and 5 / 2 =
    // 2.5.
    ExpectPoint(p.GetCenter(), 7, 2.5f);

    CShapeOPPpointsPL outline;
    outline.ConstructFromParallelogram(p);
    // Four corners plus the first one repeated, which closes the outline.
    ASSERT_EQ(outline.count, 5);
    ExpectPoint(outline.points[3], 4, 5);
    EXPECT_TRUE(outline.points[4].IsEqual(outline.points[0]));

    CRunRegion region;
    ASSERT_EQ(p.BuildRegion(region, 1, 0), 0);
    EXPECT_TRUE(region.Contains(7, 2));
    EXPECT_TRUE(region.Contains(1, 0));
    EXPECT_FALSE(region.Contains(1, 4)); // left of the slanted side
    // At y = 1 the right side, running from (10, 0) to (14, 5), is at x = 10.8, so 13 lies beyond
    // it.
    EXPECT_FALSE(region.Contains(13, 1));

    // From a rectangle's first three corners (the fourth follows); other kinds are refused.
    CShapeOPPpointsRECT rect;
    rect.SetFromRect(CIntRect(2, 3, 12, 8));
    CShapeOPPpointsPARA copy;
    ASSERT_TRUE(copy.CopyConstructAlt(rect));
    ExpectPoint(copy.corners[2], 12, 8);
    ExpectPoint(copy.FourthCorner(), 2, 8);
    ExpectBounds(copy, 2, 3, 12, 8);
    ASSERT_TRUE(copy.CopyConstructAlt(p));
    ExpectPoint(copy.corners[2], 14, 5);
    CShapeOPPpointsLS segment;
    EXPECT_FALSE(copy.CopyConstructAlt(segment));
    // A refused source leaves the earlier corners in place.
    ExpectPoint(copy.corners[2], 14, 5);
}

TEST(ShapeStraight, LineSegment) {
    CShapeOPPpointsLS line(CShapePoint(2, 3), CShapePoint(6, 3));
    // The centre of a segment is its first end, not its middle, which would be (4, 3).
    ExpectPoint(line.GetCenter(), 2, 3);
    ExpectPoint(line.GetDirection(), 1, 0);
    // Turning about its centre keeps the first end.
    CShapeOffset turn(line.GetCenter(), CShapePoint(0, 1));
    CShapeOffset toOrigin(CShapePoint(-2, -3), CShapePoint(1, 0));
    // turn took its origin from the line before this shift, so the order matters. The shift brings
    // the ends to (0, 0) and (4, 0) and leaves the bounds stale. The quarter turn then gives (0,
    // 0) and (0, 4), and adding the origin (2, 3) ends at (2, 3) and (2, 7), this time with new
    // bounds.
    line.TransformByPose(toOrigin, false);
    line.TransformByPose(turn, true);
    ExpectPoint(line.point1, 2, 3);
    ExpectPoint(line.point2, 2, 7);
    ExpectBounds(line, 2, 3, 2, 7);

    CZorArray<int> steps;
    CPackedPoint first;
    EXPECT_EQ(line.ToChainCode(steps, first, 100), 0);
    EXPECT_EQ(first, CPackedPoint(2, 3));
    // Going from y = 3 to y = 7 takes four straight steps. Each is recorded as the unit passed in,
    // 100, and the list ends with 0.
    ASSERT_GE(steps.GetSize(), 5);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(steps[i], 100);
    EXPECT_EQ(steps[steps.GetSize() - 1], 0);

    CRunRegion region;
    EXPECT_EQ(line.BuildRegion(region, 1, 0), -64); // a line has no area
    CShapeOPPpointsLS other;
    EXPECT_FALSE(line.MapBySimilarity(CSimilarityPose(), other));
}

TEST(ShapeStraight, PointList) {
    CShapeOPPpointsPL list;
    list.UpdateBoundingBox();
    // With no points the box is the empty rectangle, whose far edges lie before its near ones.
    ExpectBounds(list, 0, 0, -1, -1);
    ExpectPoint(list.GetCenter(), 0, 0);
    ExpectPoint(list.GetDirection(), 1, 0);
    CRunRegion region;
    EXPECT_EQ(list.BuildRegion(region, 1, 0), -64);

    ASSERT_TRUE(list.AllocatePoints(1));
    list.points[0].Set(4, 5);
    ExpectPoint(list.GetCenter(), 4, 5);
    // A single point gives no second one to aim at, so the direction falls back to the x axis.
    ExpectPoint(list.GetDirection(), 1, 0);
    CZorArray<int> steps;
    CPackedPoint first;
    list.ToChainCode(steps, first, 64);
    EXPECT_EQ(first, CPackedPoint(4, 5));

    // A triangle: filled as a polygon, walked as an open polyline.
    ASSERT_TRUE(list.AllocatePoints(3));
    list.points[0].Set(0, 0);
    list.points[1].Set(8, 0);
    list.points[2].Set(0, 8);
    list.UpdateBoundingBox();
    ExpectBounds(list, 0, 0, 8, 8);
    ASSERT_EQ(list.BuildRegion(region, 1, 0), 0);
    // The long side is the line x + y = 8: (2, 2) sums to 4 and is inside, (7, 7) sums to 14 and
    // is outside.
    EXPECT_TRUE(region.Contains(2, 2));
    EXPECT_FALSE(region.Contains(7, 7));
    EXPECT_GT(list.ToChainCode(steps, first, 64), 0);

    CShapeOPPpointsPL copy(list);
    ASSERT_EQ(copy.count, 3);
    ExpectPoint(copy.points[2], 0, 8);
    ExpectBounds(copy, 0, 0, 8, 8);
}

TEST(ShapeStraight, SimilarityMapping) {
    CSimilarityPose shift;
    // The shift is in fixed point with 16384 to the pixel, so this moves by 3 and -2. Corner (4,
    // 2) lands on (7, 0).
    shift.tx = 3 * 16384;
    shift.ty = -2 * 16384;
    CShapeOPPpointsRECT r, dest;
    r.SetFromRect(CIntRect(0, 0, 4, 2));
    dest.flag = 9;
    ASSERT_TRUE(r.MapBySimilarity(shift, dest));
    ExpectPoint(dest.corners[2], 7, 0);
    ExpectBounds(dest, 3, -2, 7, 0);
    // Mapping writes the corners and bounds of the destination but leaves its flag as it was.
    EXPECT_EQ(dest.flag, 9);

    CShapeOPPpointsPL list, small;
    ASSERT_TRUE(list.AllocatePoints(3));
    ASSERT_TRUE(small.AllocatePoints(2));
    // The destination is not enlarged: it must already have at least as many points as the source.
    // Two are too few for three, while four will do.
    EXPECT_FALSE(list.MapBySimilarity(shift, small)); // too few points to take the result
    EXPECT_FALSE(list.MapBySimilarity(shift, dest));  // another kind
    CShapeOPPpointsPL big;
    ASSERT_TRUE(big.AllocatePoints(4));
    ASSERT_TRUE(list.MapBySimilarity(shift, big));
    ExpectPoint(big.points[1], 3, -2);
}

TEST(ShapeStraight, PointWithDirectionAndPoseList) {
    CShapeOPPpointsPT pt;
    pt.position.Set(1, 2);
    // The turn comes first and the shift second: (1, 2) turns to (-2, 1), and adding (10, 0) gives
    // (8, 1).
    CShapeOffset quarter(CShapePoint(10, 0), CShapePoint(0, 1));
    pt.TransformByPose(quarter, true);
    ExpectPoint(pt.position, 8, 1);
    ExpectPoint(pt.direction, 0, 1);
    ExpectBounds(pt, 8, 1, 8, 1);
    CZorArray<int> steps;
    CPackedPoint first;
    EXPECT_EQ(pt.ToChainCode(steps, first, 10), -75);
    pt.ScaleAbout(2, CShapePoint(0, 0), true);
    ExpectPoint(pt.position, 16, 2);
    // Scaling moves the position but leaves the direction at unit length.
    ExpectPoint(pt.direction, 0, 1);

    CShapeOPPpointsOL list;
    list.UpdateBoundingBox();
    ExpectBounds(list, 0, 0, -1, -1);
    ExpectPoint(list.GetDirection(), 1, 0);
    ASSERT_TRUE(list.AllocatePoses(2));
    list.poses[0].origin.Set(1, 1);
    list.poses[1].origin.Set(-3, 5);
    list.TransformByPose(quarter, true);
    // (-3, 5) turns to (-5, -3) and shifts to (5, -3). The first pose goes from (1, 1) to (9, 1),
    // which supplies the other corner of the bounds.
    ExpectPoint(list.poses[1].origin, 5, -3);
    ExpectPoint(list.GetDirection(), 0, 1);
    ExpectBounds(list, 5, -3, 9, 1);
}

TEST(ShapeStraight, MovesThroughATransform) {
    CTransform scale;
    scale.id = 4;
    scale.transformLevel = 1;
    scale.ApplyTransformLevel();
    scale.scaleActive = true;
    // With a ratio of 0.5, going from pixel to world halves coordinates, and the way back doubles
    // them.
    scale.scaleRatio = 0.5;

    CShapeOPPpointsPARA p;
    p.corners[1].Set(10, 0);
    p.corners[2].Set(14, 6);
    p.PixelToWorld(scale, true);
    ExpectPoint(p.corners[2], 7, 3);
    ExpectBounds(p, 0, 0, 7, 3);
    p.WorldToPixel(scale, false);
    ExpectPoint(p.corners[2], 14, 6);
    // The second argument decides whether the bounds follow. After passing false the caller has to
    // call UpdateBoundingBox before relying on them.
    ExpectBounds(p, 0, 0, 7, 3); // not asked to update

    CShapeOPPpointsPT pt;
    pt.position.Set(8, 8);
    pt.direction.Set(0.6f, 0.8f);
    pt.PixelToWorld(scale, true);
    ExpectPoint(pt.position, 4, 4);
    // A uniform scale does not turn anything, so the direction keeps its values while the position
    // is halved.
    ExpectPoint(pt.direction, 0.6f, 0.8f);
}

TEST(ShapeStraight, RangesOfARectangle) {
    CShapeOPPpointsRECT r;
    r.SetFromRect(CIntRect(0, 0, 10, 100));
    const float whole[1][2] = {{0.0f, 1.0f}};
    r.UpdateBoundingBoxForRanges(1, whole);
    ExpectBounds(r, 0, 0, 10, 100);
    const float parts[2][2] = {{0.25f, 0.5f}, {0.6f, 0.75f}};
    r.UpdateBoundingBoxForRanges(2, parts);
    // The ranges are fractions along the 100-pixel side. The box runs from the lowest start, 0.25
    // or y = 25, to the highest end, 0.75 or y = 75, and takes in the gap between 0.5 and 0.6.
    ExpectBounds(r, 0, 25, 10, 75);
    r.UpdateBoundingBoxForRanges(11, parts); // too many ranges: the plain box
    ExpectBounds(r, 0, 0, 10, 100);
}

// Stored forms: doubles most significant byte first, counts as int32, the rectangle's flag last.
TEST(ShapeStraight, StoredFormsRoundTrip) {
    CShapeOPPpointsRECT r;
    r.SetFromRect(CIntRect(1, 2, 3, 4));
    r.flag = 7;
    const std::vector<uint8_t> rect = Stored(r);
    // Four corners of two 8-byte doubles make 64 bytes, and the flag adds one.
    ASSERT_EQ(rect.size(), 8u * 8 + 1);
    EXPECT_EQ(rect.back(), 7);
    EXPECT_EQ(std::vector<uint8_t>(rect.begin(), rect.begin() + 8),
              (std::vector<uint8_t>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0})); // 1.0

    CShapeOPPpointsPL list;
    ASSERT_TRUE(list.AllocatePoints(2));
    list.points[0].Set(-1.5f, 2);
    list.points[1].Set(30, 40.25f);
    const std::vector<uint8_t> stored = Stored(list);
    ASSERT_EQ(stored.size(), 4u + 2 * 16);
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 2}));
    CShapeOPPpointsPL back;
    CZorRawInStream in(stored.data(), static_cast<int>(stored.size()));
    EXPECT_EQ(back.Read(in), 0);
    ASSERT_EQ(back.count, 2);
    // These values are exact both as float and as double, so the round trip must return them with
    // no tolerance.
    ExpectPoint(back.points[1], 30, 40.25f, 0);
    // The bounds are not part of the 36 stored bytes. Read works them out again from the points,
    // with -1.5 rounding to -2 and 40.25 to 40.
    ExpectBounds(back, -2, 2, 30, 40);

    CShapeOPPpointsOL poses;
    ASSERT_TRUE(poses.AllocatePoses(1));
    poses.poses[0].origin.Set(5, 6);
    // A pose takes four doubles, 32 bytes. A directed point has the same size but no count in
    // front.
    EXPECT_EQ(Stored(poses).size(), 4u + 32);
    CShapeOPPpointsPT pt;
    EXPECT_EQ(Stored(pt).size(), 32u);
    CShapeOPPpointsPARA para;
    // Only the three stored corners are written, 3 x 16 bytes, since the fourth can be derived.
    EXPECT_EQ(Stored(para).size(), 48u);
}

TEST(ShapeStraight, DamagedListRecords) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int result;
        int count;
    };
    // A result of 0 with no points covers both a zero and a negative count (0xFFFFFFFE is -2).
    // Running out of data gives -78, and a count that cannot be allocated gives -64. In the
    // truncated record the bytes after the count are the doubles 1.0 and 2.0, so exactly one point
    // survives.
    const Case cases[] = {
        {"zero count", {0, 0, 0, 0}, 0, 0},
        {"negative count", {0xFF, 0xFF, 0xFF, 0xFE}, 0, 0},
        // A count far beyond the record: the points that are there are kept, no more memory claimed.
        {"count beyond the data",
         {0x10, 0, 0, 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0},
         -78,
         1},
        {"count past the 32-bit size", {0x7F, 0xFF, 0xFF, 0xFF}, -64, 0},
        {"no count", {0, 0}, -78, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CShapeOPPpointsPL list;
        CZorRawInStream in(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(list.Read(in), c.result);
        EXPECT_EQ(list.count, c.count);
        if (c.count == 0)
            EXPECT_EQ(list.points, nullptr);
        else
            ExpectPoint(list.points[0], 1, 2);
    }
    // In decimal text a byte that starts no number is never taken: the list stops there rather
    // than reading it forty million times.
    {
        const char text[] = " 40000000 1.5 2 \x7f 3 4";
        CMsgStream msg;
        // Text mode makes the reader parse decimal numbers instead of binary fields.
        ASSERT_EQ(msg.Allocate(CMsgStream::MAX_CAPACITY, CZorStream::ModeText), 0);
        // The length leaves out the literal's terminating zero, which would otherwise become part
        // of the data.
        msg.Write(text, static_cast<int>(sizeof text - 1));
        CShapeOPPpointsPL list;
        EXPECT_EQ(list.Read(msg), -78);
        // The pair 1.5 2 was complete before the unreadable byte, so it is kept even though Read
        // reports failure.
        ASSERT_EQ(list.count, 1);
        ExpectPoint(list.points[0], 1.5f, 2);
    }
    CShapeOPPpointsOL poses;
    const std::vector<uint8_t> huge = {0x09, 0x24, 0x92, 0x4A}; // 153391690 poses
    CZorRawInStream in(huge.data(), 4);
    // No pose data follows the count, yet the result is -64 and not -78: the size is refused
    // before missing data can matter.
    EXPECT_EQ(poses.Read(in), -64);
    EXPECT_EQ(poses.count, 0);
}

} // namespace
