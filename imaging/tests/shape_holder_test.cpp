/*
 * Exercises a holder that owns at most one shape and names it by a type code, 0 meaning none.
 * Stored turns a holder into its bytes and ReadInto feeds bytes to another, so the tests can
 * follow a shape through storing and reading back. The remaining tests cover creation by code, the
 * mask that limits which types may be read, and the independence of copies. Failures are checked
 * twice: by the code returned and by what the holder still contains afterwards.
 */
#include "imaging/shape/shape_holder.h"

#include "foundation/stream/raw_stream.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/straight_shapes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The buffer is cut to the length really written, so callers can compare exact record sizes.
std::vector<uint8_t> Stored(const CShapeHolder& holder) {
    std::vector<uint8_t> block(4096);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    EXPECT_EQ(holder.Write(out), 0);
    block.resize(static_cast<size_t>(out.GetLength()));
    return block;
}

int ReadInto(CShapeHolder& holder, const std::vector<uint8_t>& bytes, int32_t mask) {
    CZorRawInStream in(bytes.data(), static_cast<int>(bytes.size()));
    return holder.Read(in, mask);
}

TEST(ShapeHolder, EmptyHolder) {
    CShapeHolder holder;
    EXPECT_EQ(holder.GetType(), 0);
    EXPECT_EQ(holder.BoundingBox(), CIntRect(0, 0, -1, -1));
    CIntRect box(1, 1, 1, 1);
    // The failing call still overwrites box, here from (1, 1, 1, 1) to the empty rectangle.
    EXPECT_EQ(holder.GetBoundingBoxChecked(box), -75);
    EXPECT_EQ(box, CIntRect(0, 0, -1, -1));
    CRunRegion region;
    EXPECT_EQ(holder.BuildRegion(region, 1, 0), -75);
    CZorArray<int> steps;
    CPackedPoint first;
    EXPECT_EQ(holder.ToChainCode(steps, first, 10), -75);
    EXPECT_FALSE(holder.Create(0));

    // An empty holder stores just its type byte 0, which reads back as -75.
    const std::vector<uint8_t> stored = Stored(holder);
    EXPECT_EQ(stored, std::vector<uint8_t>{0});
    EXPECT_EQ(ReadInto(holder, stored, -1), -75);
}

TEST(ShapeHolder, LineRoundTripReusesTheHeldObject) {
    CShapeHolder holder;
    holder.AssignShape(CShapeOPPpointsLS(CShapePoint(1.25f, 2), CShapePoint(9, -4)));
    const std::vector<uint8_t> stored = Stored(holder);
    // One type byte, then two end points of two 8-byte doubles each: 1 + 32 = 33 bytes.
    ASSERT_EQ(stored.size(), 1u + 4 * 8);
    EXPECT_EQ(stored[0], 3);

    CShapeHolder back;
    ASSERT_TRUE(back.Create(3));
    CShapeOPPpoints* const same = back.GetShape();
    EXPECT_EQ(ReadInto(back, stored, -1), 0);
    // The stored type matches the held one, so the object is filled in place and pointers to it
    // stay valid.
    EXPECT_EQ(back.GetShape(), same);
    auto* line = static_cast<CShapeOPPpointsLS*>(back.GetShape());
    EXPECT_FLOAT_EQ(line->point1.x, 1.25f);
    EXPECT_FLOAT_EQ(line->point2.y, -4);
    // Bounds are whole pixels, so x 1.25 becomes 1, and y0 is the smaller y although it comes from
    // the second point.
    EXPECT_EQ(back.BoundingBox(), CIntRect(1, -4, 9, 2));
}

TEST(ShapeHolder, TypeMaskAndUnknownCodes) {
    CShapeHolder lineHolder;
    lineHolder.AssignShape(CShapeOPPpointsLS(CShapePoint(0, 0), CShapePoint(3, 0)));
    const std::vector<uint8_t> line = Stored(lineHolder);

    CShapeHolder holder;
    holder.AssignShape(CShapeOPPpointsPARA());
    CShapeOPPpoints* const para = holder.GetShape();
    // The mask has one bit per type code. A line is type 3, so 1 << 6 shuts it out, while 8, which
    // is 1 << 3, admits it below.
    EXPECT_EQ(ReadInto(holder, line, 1 << 6), -75); // only point lists allowed
    EXPECT_EQ(holder.GetShape(), para);             // untouched
    EXPECT_EQ(ReadInto(holder, line, 8), 0);
    EXPECT_EQ(holder.GetType(), 3);

    struct Case {
        uint8_t type;
        const char* what;
    };
    for (const Case& c : {Case{35, "35 tested as bit 3, then unknown"}, Case{1, "unused code"},
                          Case{2, "a bare point"}, Case{10, "point with direction"}, Case{11, "pose"},
                          Case{12, "pose list"}, Case{200, "beyond the table"}}) {
        SCOPED_TRACE(c.what);
        holder.AssignShape(CShapeOPPpointsLS());
        EXPECT_EQ(ReadInto(holder, {c.type, 0, 0, 0, 0}, -1), -75);
        // An unusable type code empties the holder, unlike a type refused by the mask, which
        // leaves the held shape alone.
        EXPECT_EQ(holder.GetShape(), nullptr);
    }
    // No type byte at all: the holder stays as it was.
    holder.AssignShape(CShapeOPPpointsLS());
    EXPECT_EQ(ReadInto(holder, {}, -1), -75);
    EXPECT_EQ(holder.GetType(), 3);
}

TEST(ShapeHolder, CreateByTypeCode) {
    CShapeHolder holder;
    for (int type : {3, 4, 5, 6, 7, 8, 9}) {
        EXPECT_TRUE(holder.Create(type));
        EXPECT_EQ(holder.GetType(), type);
    }
    // The holder still has the type 9 shape from the loop, and a failed Create drops it.
    EXPECT_FALSE(holder.Create(12));
    EXPECT_EQ(holder.GetShape(), nullptr);
}

TEST(ShapeHolder, CopiesAreIndependent) {
    CShapeOPPpointsRECT rect;
    rect.SetFromRect(CIntRect(0, 0, 20, 10));
    CShapeHolder a, b;
    a.AssignShapePtr(&rect);
    b.AssignHolder(a);
    ASSERT_NE(b.GetShape(), nullptr);
    EXPECT_NE(b.GetShape(), a.GetShape());
    // Doubling a about the origin takes 20 x 10 to 40 x 20, and b would change too if both shared
    // one shape.
    a.GetShape()->ScaleAbout(2, CShapePoint(0, 0), true);
    EXPECT_EQ(a.BoundingBox(), CIntRect(0, 0, 40, 20));
    EXPECT_EQ(b.BoundingBox(), CIntRect(0, 0, 20, 10));
    a.AssignShapePtr(a.GetShape()); // its own shape: still held, as a copy
    EXPECT_EQ(a.BoundingBox(), CIntRect(0, 0, 40, 20));
    a.AssignShapePtr(nullptr);
    EXPECT_EQ(a.GetType(), 0);

    CRunRegion region;
    ASSERT_EQ(b.BuildRegion(region, 1, 0), 0);
    // The far edges belong to the region: x = 20 is inside and x = 21 is not.
    EXPECT_TRUE(region.Contains(20, 10));
    EXPECT_FALSE(region.Contains(21, 5));
}

} // namespace
