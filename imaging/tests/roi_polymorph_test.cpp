/*
 * Exercises the region-of-interest record CPolymorph: its two stream formats, its pose relative to
 * a reference sensor, its pixel shape and its height ranges. The code under test reaches sensors
 * through the global hooks, which the fixture points at a small in-memory product holding sensors
 * 1 and 2. A CPolymorphHolder creates and owns each record, so the references returned by Make
 * depend on their holder. Tests write into one buffer, read back into a second holder and compare
 * values, lengths or raw bytes.
 */
#include "foundation/stream/raw_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/roi/polymorph.h"
#include "imaging/roi/roi_hooks.h"
#include "imaging/shape/straight_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

// The inspection layer's records, as far as these tests need them.
class CSensorOutput {
public:
    int status = 0;
    CShapeOffset first, second, frame;
    int32_t counter = 0;
    std::unique_ptr<CShapeOPPpoints> region;
};
class CSensor {
public:
    CSensorOutput outputs[2];
    CPolymorphHolder roi;
};
// These three classes stay outside the unnamed namespace because the CRoiHooks signatures refer to
// the global names; moved inside, they would be different types and the overrides would not match.
class CProduct {
public:
    // Map nodes do not move, so pointers handed out by FindSensor stay valid when further sensors
    // are added.
    std::map<int, CSensor> sensors;
};

namespace {

// Answers the lookups from plain members. The pose and counter hooks return references, so the
// caller can write straight into the output.
class TestHooks : public CRoiHooks {
public:
    CSensor* FindSensor(CProduct* p, int16_t id) override {
        auto it = p->sensors.find(id);
        return it == p->sensors.end() ? nullptr : &it->second;
    }
    CSensorOutput* GetOutput(CSensor* s, int buffer, int number) override {
        // There are two buffers with one output each; other indices give null, which stands for a
        // missing output.
        return buffer >= 0 && buffer <= 1 && number == 0 ? &s->outputs[buffer] : nullptr;
    }
    int16_t GetTransformId(CProduct*) override { return -1; }
    CPolymorph* GetRoi(CSensor* s) override { return s->roi.Get(); }
    int GetStatus(CSensorOutput* o) override { return o->status; }
    CShapeOffset& FirstPose(CSensorOutput* o) override { return o->first; }
    CShapeOffset& SecondPose(CSensorOutput* o) override { return o->second; }
    int32_t& RoiCounter(CSensorOutput* o) override { return o->counter; }
    CShapeOPPpoints* GetRegionShape(CSensorOutput* o) override { return o->region.get(); }
    // Takes ownership of the shape and deletes the one held before.
    void SetRegionShape(CSensorOutput* o, CShapeOPPpoints* s) override { o->region.reset(s); }
    CShapeOffset GetFrame(CSensorOutput* o, int) override { return o->frame; }
    CShapeOffset GetNearestFrame(CSensorOutput* o, double, double) override { return o->frame; }
};

class RoiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hooks pointer is global, so TearDown must clear it before this fixture and its hooks
        // object are destroyed.
        SetRoiHooks(&hooks);
        // Indexing the map is enough to create a default sensor under that id.
        product.sensors[1];
        product.sensors[2];
    }
    void TearDown() override { SetRoiHooks(nullptr); }

    CPolymorph& Make(CPolymorphHolder& holder, int kind, int16_t owner = 1) {
        EXPECT_EQ(holder.Create(kind), 0);
        holder.Get()->ownerId = owner;
        return *holder.Get();
    }

    TestHooks hooks;
    CProduct product;
    char buf[2048];
    char again[2048];
};

} // namespace

TEST_F(RoiTest, EmptyKindWritesOneByte) {
    CPolymorphHolder h;
    CPolymorph& p = Make(h, 1);
    CZorRawOutStream full(buf, sizeof buf);
    EXPECT_EQ(p.Write(full, &product), 0);
    // Kind 1 has no further fields: the kind byte is the entire record in both formats, so one
    // byte is also enough to read it back.
    EXPECT_EQ(full.GetLength(), 1);
    CZorRawOutStream local(again, sizeof again);
    EXPECT_EQ(p.WriteLocal(local, &product), 0);
    EXPECT_EQ(local.GetLength(), 1);
    EXPECT_EQ(buf[0], 1);
    CZorRawInStream in(buf, 1);
    CPolymorphHolder back;
    EXPECT_EQ(back.Read(in, &product, 1), 0);
    EXPECT_EQ(back.Get()->GetKind(), 1);
    // An unknown kind is refused with -78.
    EXPECT_EQ(back.Create(11), -78);
}

TEST_F(RoiTest, FullRecordRoundTripsAndTakesTheBasePose) {
    CPolymorphHolder h;
    CPolymorph& p = Make(h, 7);
    // Kind 7 holds a rectangle. The cast is unchecked, so it has to change together with the kind
    // passed to Make.
    auto& rect = static_cast<CShapeOPPpointsRECT&>(*p.shape);
    rect.SetFromRect(CIntRect(10, 20, 49, 59));
    // The two ranges touch at 0.375 and together cover 0.25 to 0.5 of the height.
    p.rangeCount = 2;
    p.ranges[0][0] = 0.25f;
    p.ranges[0][1] = 0.375f;
    p.ranges[1][0] = 0.375f;
    p.ranges[1][1] = 0.5f;
    p.param = 3.5f;
    p.followRotation = 1;
    p.taughtPose = CShapeOffset({7, 8}, {0, 1}); // not stored without a reference
    CZorRawOutStream out(buf, sizeof buf);
    ASSERT_EQ(p.Write(out, &product), 0);

    CZorRawInStream in(buf, out.GetLength());
    CPolymorphHolder back;
    ASSERT_EQ(back.Read(in, &product, 1), 0);
    CPolymorph& q = *back.Get();
    EXPECT_EQ(q.mode, CPolymorph::kModeAbsolute);
    // The record has no reference, so reading leaves the base pose, origin (0, 0) and direction
    // (1, 0), instead of the (7, 8) set above.
    EXPECT_EQ(q.taughtPose.origin.x, 0.0f);
    EXPECT_EQ(q.taughtPose.direction.x, 1.0f);
    EXPECT_EQ(q.rangeCount, 2);
    EXPECT_EQ(q.changeCounter, 0);
    // Reading also hands a region shape to the owner sensor's output through SetRegionShape.
    ASSERT_NE(product.sensors[1].outputs[0].region, nullptr);
    // Only the strip between the fractions 0.25 and 0.5 of the height is covered.
    EXPECT_EQ(q.shape->bounds, CIntRect(10, 30, 49, 40));
    // Gives q the same pose as p, so both records are written from equal values before the bytes
    // are compared.
    q.taughtPose = p.taughtPose;
    CZorRawOutStream out2(again, sizeof again);
    ASSERT_EQ(q.Write(out2, &product), 0);
    ASSERT_EQ(out2.GetLength(), out.GetLength());
    EXPECT_EQ(std::memcmp(buf, again, out.GetLength()), 0);

    // The owner sensor or its output missing.
    q.ownerId = 9;
    // No sensor 9 exists, so FindSensor returns null and the write ends with -78. A null product
    // gives the same code on reading.
    CZorRawOutStream out3(again, sizeof again);
    EXPECT_EQ(q.Write(out3, &product), -78);
    CZorRawInStream in2(buf, out.GetLength());
    EXPECT_EQ(back.Read(in2, nullptr, 1), -78);
}

TEST_F(RoiTest, LocalRecordKeepsTenOfTwelveRanges) {
    // Builds the record by hand, because a CPolymorph keeps at most ten ranges and could not write
    // twelve. The order and width of these fields must match what ReadLocal consumes.
    CZorRawOutStream out(buf, sizeof buf);
    out.WriteUChar(7);
    out.WriteShort(2);
    CShapeOffset({1, 2}, {1, 0}).Write(out);
    out.WriteUChar(0);
    out.WriteUChar(1);
    out.WriteUChar(0);
    out.WriteUChar(4);     // kindFlags[0]
    out.WriteDouble(2.5);  // param
    out.WriteDouble(1.25); // param2
    out.WriteInt(12);
    for (int i = 0; i < 12; ++i) {
        out.WriteDouble(i / 12.0);
        out.WriteDouble((i + 1) / 12.0);
    }
    CShapeOPPpointsRECT rect;
    rect.SetFromRect(CIntRect(0, 0, 9, 9));
    rect.Write(out);
    out.WriteUChar(0xEE); // what follows the record

    CZorRawInStream in(buf, out.GetLength());
    unsigned char kind = 0;
    // The kind byte is taken off first: Create needs it to build the right shape, and ReadLocal
    // starts at the field after it.
    in.ReadUChar(&kind);
    CPolymorphHolder h;
    ASSERT_EQ(h.Create(kind), 0);
    ASSERT_EQ(h.Get()->ReadLocal(in, &product), 0);
    EXPECT_EQ(h.Get()->rangeCount, 10);
    EXPECT_EQ(h.Get()->mode, CPolymorph::kModeLocal);
    // Range i runs from i/12 to (i + 1)/12, so the last one kept, index 9, ends at 10/12.
    EXPECT_FLOAT_EQ(h.Get()->ranges[9][1], 10 / 12.0f);
    unsigned char next = 0;
    in.ReadUChar(&next);
    // The reader must consume the two surplus ranges as well. If it stopped after ten, this byte
    // would come from the eleventh range and the shape would be read from the wrong place.
    EXPECT_EQ(next, 0xEE);

    CZorRawOutStream local(again, sizeof again);
    h.Get()->WriteLocal(local, &product);
    // Shorter by the marker byte and by two ranges of two 8-byte doubles: 1 + 32 = 33 bytes.
    EXPECT_EQ(local.GetLength(), out.GetLength() - 1 - 2 * 2 * 8);
}

TEST_F(RoiTest, ComputePoseWithReference) {
    CPolymorphHolder h;
    CPolymorph& p = Make(h, 7);
    static_cast<CShapeOPPpointsRECT&>(*p.shape).SetFromRect(CIntRect(0, 0, 10, 10));
    p.mode = CPolymorph::kModeRelative;
    p.referenceId = 2;
    CSensorOutput& ref = product.sensors[2].outputs[0];
    CShapeOffset pose({-1, -1}, {1, 0}), refPose;

    ref.status = 100;
    EXPECT_EQ(p.ComputePose(pose, refPose, &product, 0, true, 0), -66);
    // On failure the caller's pose is left as it was.
    EXPECT_EQ(pose.origin.x, -1.0f);
    ref.status = 0;
    // A good status is not enough: a frame that is not finite is refused with the same code.
    ref.frame = CShapeOffset({std::numeric_limits<float>::infinity(), 0}, {1, 0});
    EXPECT_EQ(p.ComputePose(pose, refPose, &product, 0, true, 0), -66);
    ref.frame = CShapeOffset({20, 30}, {1, 0});
    EXPECT_EQ(p.ComputePose(pose, refPose, &product, 0, true, 0), 0);
    // The centre of the 0 to 10 square is (5, 5); adding the frame origin (20, 30) gives (25, 35).
    EXPECT_NEAR(pose.origin.x, 25, 1e-4); // the rectangle's centre moved with the reference
    EXPECT_NEAR(pose.origin.y, 35, 1e-4);
    p.referenceId = 5;
    // A reference sensor that does not exist has its own code, -75, apart from the -66 for an
    // unusable result.
    EXPECT_EQ(p.ComputePose(pose, refPose, &product, 0, true, 0), -75);
}

TEST_F(RoiTest, PixelShapeFollowsTheReference) {
    CPolymorphHolder h;
    CPolymorph& p = Make(h, 7);
    static_cast<CShapeOPPpointsRECT&>(*p.shape).SetFromRect(CIntRect(10, 0, 30, 10));
    p.referenceId = 2;
    p.taughtPose = CShapeOffset({0, 0}, {1, 0});
    const CTransform identity;
    const CShapeOffset turned({100, 100}, {0, 1}); // moved and a quarter turn
    std::unique_ptr<CShapeOPPpoints> out;
    p.followRotation = 0;
    // The quarter turn takes (20, 5) to (-5, 20), and adding the origin (100, 100) gives (95,
    // 120). With followRotation at 0 the position still follows the turn, but the shape keeps its
    // own direction.
    p.MakePixelShape(&turned, &identity, &out, nullptr);
    ASSERT_NE(out, nullptr);
    // The centre (20, 5) goes where the reference motion takes it, (95, 120), unturned.
    EXPECT_NEAR(out->GetCenter().x, 95, 1e-3);
    EXPECT_NEAR(out->GetCenter().y, 120, 1e-3);
    EXPECT_NEAR(out->GetDirection().x, 1, 1e-6);
    p.followRotation = 1;
    p.MakePixelShape(&turned, &identity, &out, nullptr);
    EXPECT_NEAR(out->GetCenter().x, 95, 1e-3);
    // Now the shape turns too, so its direction becomes (0, 1).
    EXPECT_NEAR(out->GetDirection().y, 1, 1e-6);
    // Nothing happens without a reference pose.
    CShapeOPPpoints* before = out.get();
    p.MakePixelShape(nullptr, &identity, &out, nullptr);
    // The same pointer shows that the earlier shape was neither replaced nor released.
    EXPECT_EQ(out.get(), before);
}

TEST_F(RoiTest, RangesAndTransformChanges) {
    CPolymorphHolder h;
    CPolymorph& p = Make(h, 7);
    auto& rect = static_cast<CShapeOPPpointsRECT&>(*p.shape);
    rect.SetFromRect(CIntRect(0, 0, 99, 99));
    p.rangeCount = 1;
    p.ranges[0][0] = 0.0f;
    p.ranges[0][1] = 1.0f;
    p.RestrictRectangleToRanges(rect);
    // The full range 0 to 1 must leave the bounds exactly as they were, without growing by a row.
    EXPECT_EQ(rect.bounds, CIntRect(0, 0, 99, 99));
    p.ranges[0][0] = 0.25f;
    p.ranges[0][1] = 0.5f;
    p.RestrictRectangleToRanges(rect);
    EXPECT_EQ(rect.bounds, CIntRect(0, 25, 99, 50));
    // Only bounds shrinks. The corners keep the full rectangle, so a later call with other ranges
    // can start from it again.
    EXPECT_EQ(rect.corners[2].y, 99.0f); // the corners stay

    // Between transforms without a perspective stage only the taught pose is re-expressed.
    CTransform a, b;
    b.id = 4;
    p.taughtPose = CShapeOffset({3, 4}, {1, 0});
    const CShapePoint corner = rect.corners[1];
    // The new transform comes first and the old one second, as the id 4 taken from b shows. Both
    // map points alike, so the taught pose keeps its value.
    p.OnTransformChanged(&product, b, a, nullptr);
    EXPECT_EQ(rect.corners[1].x, corner.x);
    EXPECT_EQ(p.transformId, 4);
    EXPECT_NEAR(p.taughtPose.origin.x, 3, 1e-4);

    // This call needs a pose and returns -78 without one.
    EXPECT_EQ(p.SetShape(a, &rect, 2, nullptr), -78);
    // The rectangle passed in is the one p already owns, so SetShape has to cope with being given
    // its own shape. The third argument becomes the owner id.
    ASSERT_EQ(p.SetShape(a, &rect, 2, &p.taughtPose), 0);
    EXPECT_EQ(p.mode, CPolymorph::kModeLocal);
    EXPECT_EQ(p.ownerId, 2);
}
