/*
 * Checks composite shapes, in which a main shape and up to five more are joined by set operations:
 * their bounding boxes, the run regions built from them, the limits on members and the stored
 * bytes. Set hands the shapes over to the composite and marks the further ones for subtraction; a
 * test that needs another operation changes the member afterwards and, where it checks the box,
 * calls UpdateBoundingBox again. A region keeps its runs by rows or by columns, and two regions
 * combine only if both are laid out the same way.
 */
#include "foundation/stream/raw_stream.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/composite_shape.h"
#include "imaging/shape/shape_holder.h"
#include "imaging/shape/straight_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Returns a new shape that the caller must hand to an owner, here a composite or a member's shape
// pointer. The box is a separate field, so it is brought up to date after the corners are set.
CShapeOPPpointsRECT* Rect(int x0, int y0, int x1, int y1) {
    auto* r = new CShapeOPPpointsRECT();
    r->SetFromRect(CIntRect(x0, y0, x1, y1));
    r->UpdateBoundingBox();
    return r;
}

// The ellipse is given by its centre and the end points of two axes; equal lengths make it a
// circle. Start and end on the same point stand for the full turn, not for an empty arc.
CShapeOPPpointsEA* Circle(float cx, float cy, float r) {
    auto* a = new CShapeOPPpointsEA();
    a->centre.Set(cx, cy);
    a->axis1.Set(cx + r, cy);
    a->axis2.Set(cx, cy + r);
    a->start = a->end = a->axis1;
    a->UpdateBoundingBox();
    return a;
}

} // namespace

TEST(CompositeShape, EmptyComposite) {
    CCompositeShape c;
    c.UpdateBoundingBox();
    // An empty box has its right and bottom edges one below the left and top ones, because the
    // edges are inclusive.
    EXPECT_EQ(c.bounds, CIntRect(0, 0, -1, -1));
    CRunRegion region;
    EXPECT_EQ(c.BuildRegion(region, 1, 0), -76);
    EXPECT_EQ(c.GetDirection().x, 1.0f);
    EXPECT_EQ(c.GetDirection().y, 0.0f);
}

TEST(CompositeShape, RectangleMinusCircleMatchesMask) {
    CCompositeShape c;
    CShapeOPPpoints* hole = Circle(50, 50, 10);
    ASSERT_TRUE(c.Set(Rect(0, 0, 99, 99), 1, &hole));
    // Subtracting a member does not shrink the box, which stays that of the main shape.
    EXPECT_EQ(c.bounds, CIntRect(0, 0, 99, 99));
    CRunRegion region;
    ASSERT_EQ(c.BuildRegion(region, 1, 0), 0);
    // Goes two pixels beyond the rectangle on each side, so that runs that are too long show as
    // well.
    for (int y = -2; y <= 101; ++y)
        for (int x = -2; x <= 101; ++x) {
            const double r = std::hypot(x - 50, y - 50);
            const bool mask = x >= 0 && x <= 99 && y >= 0 && y <= 99 && r > 10;
            if (region.Contains(x, y) != mask) {
                // Boundary pixels only: the circle's rim and the rectangle's last column, which
                // the half-open run reading of the set operations may drop.
                ASSERT_TRUE(std::fabs(r - 10) <= 1.0 || x == 99) << x << "," << y;
            }
        }
    EXPECT_FALSE(region.Contains(50, 50));
    EXPECT_TRUE(region.Contains(20, 20));
}

TEST(CompositeShape, BoxesBySetOperation) {
    // Intersection of boxes sharing a single column is empty.
    CCompositeShape c;
    ASSERT_TRUE(c.Set(Rect(0, 0, 10, 10), 0, nullptr));
    ASSERT_TRUE(c.members.SetSize(2, true));
    c.members[0].shape.reset(Rect(0, 0, 10, 10));
    c.members[1].shape.reset(Rect(10, 0, 20, 10));
    c.members[1].operation = CCompositeMember::kIntersection;
    c.UpdateBoundingBox();
    EXPECT_EQ(c.bounds, CIntRect(0, 0, -1, -1));
    // For exclusive or, the box must span both members: columns 0 to 10 and 10 to 20 give 0 to 20.
    c.members[1].operation = CCompositeMember::kXor;
    c.UpdateBoundingBox();
    EXPECT_EQ(c.bounds, CIntRect(0, 0, 20, 10));
}

TEST(CompositeShape, SetLimits) {
    CCompositeShape c;
    // With the main shape this makes seven members, one more than the six a composite takes.
    CShapeOPPpoints* six[6];
    for (auto& s : six)
        s = Rect(1, 1, 2, 2);
    EXPECT_FALSE(c.Set(Rect(0, 0, 9, 9), 6, six)); // all seven shapes are released
    EXPECT_EQ(c.GetMemberCount(), 0);
    CShapeOPPpoints* five[5];
    for (auto& s : five)
        s = Rect(1, 1, 2, 2);
    ASSERT_TRUE(c.Set(Rect(0, 0, 9, 9), 5, five));
    ASSERT_EQ(c.GetMemberCount(), 6);
    EXPECT_EQ(c.members[0].operation, 0);
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(c.members[i].operation, 3);
    CShapeOPPpoints* withNull[2] = {Rect(1, 1, 2, 2), nullptr};
    // One null in the list refuses the whole set, and the six members from the call before are
    // gone too.
    EXPECT_FALSE(c.Set(Rect(0, 0, 9, 9), 2, withNull));
    EXPECT_EQ(c.GetMemberCount(), 0);
}

TEST(CompositeShape, StoredForms) {
    // A band united with an overlapping rectangle by intersection: round trip byte for byte.
    auto* band = new CShapeOPPpointsTA();
    // The outer edge has radius 20 and the inner one radius 10 about (50, 50); start and end
    // coincide, so the band goes all the way round.
    band->centre.Set(50, 50);
    band->axis1.Set(70, 50);
    band->axis2.Set(50, 70);
    band->bandAxis1.Set(60, 50);
    band->bandAxis2.Set(50, 60);
    band->start = band->end = band->axis1;
    CCompositeShape c;
    ASSERT_TRUE(c.members.SetSize(2, true));
    c.members[0].shape.reset(band);
    c.members[1].shape.reset(Rect(40, 40, 90, 90));
    c.members[1].operation = CCompositeMember::kIntersection;
    c.UpdateBoundingBox();
    char buf[512], again[512];
    CShapeHolder holder;
    holder.AssignShape(c);
    CZorRawOutStream out(buf, sizeof buf);
    holder.Write(out);
    CZorRawInStream in(buf, out.GetLength());
    CShapeHolder back;
    ASSERT_EQ(back.Read(in, -1), 0);
    ASSERT_EQ(back.GetType(), kShapeComposite);
    // The cast relies on the type check just above, an ASSERT that ends the test if another shape
    // was read.
    const auto& read = static_cast<const CCompositeShape&>(*back.GetShape());
    ASSERT_EQ(read.GetMemberCount(), 2);
    EXPECT_EQ(read.members[0].shape->GetType(), kShapeArcBand);
    EXPECT_EQ(read.members[1].operation, 1);
    // The band's box is 30 to 70 in both directions and the rectangle's 40 to 90, so their
    // intersection is 40 to 70.
    EXPECT_EQ(read.bounds, CIntRect(40, 40, 70, 70));
    CZorRawOutStream out2(again, sizeof again);
    back.Write(out2);
    // Equal lengths are asserted first, so that memcmp compares only bytes both writers produced.
    ASSERT_EQ(out2.GetLength(), out.GetLength());
    EXPECT_EQ(std::memcmp(buf, again, out.GetLength()), 0);

    // A line member is written as type 0, which a reader refuses.
    auto* line = new CShapeOPPpointsLS();
    line->point2.Set(5, 5);
    c.members[1].shape.reset(line);
    CZorRawOutStream out3(buf, sizeof buf);
    // Writing reports success; the unusable member is noticed only on reading, with -64.
    EXPECT_EQ(c.Write(out3), 0);
    CZorRawInStream in3(buf, out3.GetLength());
    CCompositeShape bad;
    EXPECT_EQ(bad.Read(in3), -64);

    // Negative and absurd counts are refused without claiming memory.
    for (int32_t count : {-1, 0x7FFFFFFF}) {
        // The stream ends after the count, so a reader has no member data behind the number it is
        // given.
        CZorRawOutStream o(buf, sizeof buf);
        o.WriteInt(count);
        CZorRawInStream i(buf, o.GetLength());
        EXPECT_EQ(bad.Read(i), -64);
    }
}

// Built by columns, a composite of a wide and a tall rectangle has more rows than columns in one
// member and fewer in the other: the set operations must walk the column tables, never the rows.
TEST(CompositeShape, ColumnRegionOfCrossingRectanglesStaysInItsTables) {
    CCompositeShape c;
    CShapeOPPpointsRECT* tall = Rect(10, 0, 13, 59);
    CShapeOPPpoints* member = tall;
    ASSERT_TRUE(c.Set(Rect(0, 20, 79, 23), 1, &member));
    // Set has marked the tall rectangle for subtraction; the operation is changed before the
    // region is built.
    c.members[1].operation = CCompositeMember::kUnion;
    CRunRegion region;
    ASSERT_EQ(c.BuildRegion(region, 0, 0), 0);
    EXPECT_FALSE(region.byRows);
    EXPECT_EQ(region.bounds, CIntRect(0, 0, 79, 59));
    // RowCount gives the number of lines in the run table. In a region built by columns these are
    // columns, 0 to 79 here.
    EXPECT_EQ(region.RowCount(), 80);
    CRunRegion rows;
    ASSERT_EQ(rows.AssignRows(region), 0);
    for (int y = -1; y <= 60; ++y)
        for (int x = -1; x <= 80; ++x) {
            // Only the strict inside must be set, and only points outside the closed rectangles
            // must be clear. The rims may fall either way, but the region and its conversion to
            // rows must agree on them too.
            const bool inWide = x > 0 && x < 79 && y > 20 && y < 23;
            const bool inTall = x > 10 && x < 13 && y > 0 && y < 59;
            if (inWide || inTall) {
                ASSERT_TRUE(region.Contains(x, y)) << x << "," << y;
            }
            if (!(x >= 0 && x <= 79 && y >= 20 && y <= 23) && !(x >= 10 && x <= 13 && y >= 0 && y <= 59)) {
                ASSERT_FALSE(region.Contains(x, y)) << x << "," << y;
            }
            ASSERT_EQ(rows.Contains(x, y), region.Contains(x, y)) << x << "," << y;
        }
}

TEST(CompositeShape, RegionsOfDifferentOrientationAreNotCombined) {
    CRunRegion byRows, byColumns;
    // Both regions have three lines, three rows here and three columns below, so comparing line
    // counts would not tell them apart.
    ASSERT_TRUE(byRows.FromRect(CIntRect(0, 0, 9, 2), true));
    ASSERT_TRUE(byColumns.FromRect(CIntRect(0, 0, 2, 9), false));
    for (int mode : {0, 1}) {
        EXPECT_EQ(byRows.Combine(byColumns, mode), -75);
        // A refused operation must leave the target as it was.
        EXPECT_EQ(byRows.bounds, CIntRect(0, 0, 9, 2));
    }
    EXPECT_EQ(byRows.Intersect(byColumns), -75);
    EXPECT_EQ(byRows.Subtract(byColumns), -75);
    EXPECT_EQ(byRows.RowCount(), 3);
    EXPECT_TRUE(byRows.Contains(9, 2));
}
