// Client records of a contour model (contour headers, point bytes, level edge points) chunked by
// the reply buffer's free space, and the model's overlay drawing.
#include "contour_test_util.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/tests/image_test_util.h"
#include "vision/contour/model_shape_array.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A reply stream and a capturing port wired into one state for a send call. The state holds
// pointers to its sibling members, so a Session has to stay where it was built and outlive the
// sends that use its state.
struct Session {
    explicit Session(int capacity = CMsgStream::MAX_CAPACITY) {
        reply.Allocate(capacity, 2);
        state.reply = &reply;
        state.peer = &port;
    }
    std::vector<std::string> Records() const { return port.Payloads(); }
    CaptureFramePort port;
    CMsgStream reply;
    TMState state;
};

// Joins four bytes, most significant first, so 00 00 03 E8 gives 1000. The uint8_t cast keeps a
// byte of 0x80 or more from sign-extending over the bytes already shifted in. The string must hold
// at least at + 4 bytes, as nothing here checks it.
int32_t IntAt(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = (v << 8) | uint8_t(s[at + i]);
    return static_cast<int32_t>(v);
}

// The cast back to int16_t restores the sign: FF 9C is 65436 as an int and comes out as -100.
int16_t ShortAt(const std::string& s, size_t at) {
    return static_cast<int16_t>((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

} // namespace

// A contour's number doubles as its length, so a header shows which contour it came from. Of 1001
// contours the last is left out: ten records of 100 headers go out, and the total they state is
// 1000.
TEST(ContourClient, HeadersGoOutInHundredsUpToAThousand) {
    CModelContourList list;
    for (int i = 0; i < 1001; ++i)
        list.AppendContour()->length = i;
    Session s;
    EXPECT_EQ(list.SendContourHeaders(&s.state, 0x51), 1);
    const auto records = s.Records();
    ASSERT_EQ(records.size(), 10u);
    for (size_t r = 0; r < records.size(); ++r) {
        // One type byte and three 4-byte integers make 13 bytes, then 9 bytes per header, 913 in
        // all. This is an ASSERT because the reads below index the string unchecked.
        ASSERT_EQ(records[r].size(), 13u + 100u * 9u) << r;
        EXPECT_EQ(uint8_t(records[r][0]), 0x51);
        EXPECT_EQ(IntAt(records[r], 1), 1000);
        // First and end index form a half-open range, so record 3 states 300 and 400.
        EXPECT_EQ(IntAt(records[r], 5), int32_t(r) * 100);
        EXPECT_EQ(IntAt(records[r], 9), int32_t(r) * 100 + 100);
        // The first header's length field is the contour's index here.
        EXPECT_EQ(ShortAt(records[r], 13), int16_t(r * 100));
    }

    // An empty list still sends one record, with all three integers zero.
    CModelContourList empty;
    Session e;
    empty.SendContourHeaders(&e.state, 0x51);
    ASSERT_EQ(e.Records().size(), 1u);
    EXPECT_EQ(e.Records()[0], std::string("\x51", 1) + std::string(12, '\0'));
}

TEST(ContourClient, PointBytesAreChunkedByFreeSpace) {
    CModelContourList list;
    CModelContour* small = list.AppendContour();
    for (int i = 0; i < 10; ++i)
        *small->points.Append() = {int16_t(i), 0, 0, uint8_t(100 + i)};
    small->length = 10;
    // This contour has kept weights and a length but no points, so its bytes can only come from
    // the weights.
    CModelContour* large = list.AppendContour();
    large->length = 250;
    ASSERT_TRUE(large->pointWeights.SetCount(250));
    for (int i = 0; i < 250; ++i)
        large->pointWeights[i] = uint8_t(i);

    // Free space 125 - 5 = 120: records of 100 bytes.
    Session s(125);
    EXPECT_EQ(list.SendContourPoints(&s.state, 7), 1);
    const auto records = s.Records();
    ASSERT_EQ(records.size(), 4u);
    // The contour without kept weights shows its edge strengths, in one record.
    EXPECT_EQ(IntAt(records[0], 1), 0);
    // After the type byte come contour index, contour length, offset of the first byte sent and
    // byte count, which puts the payload at byte 17.
    EXPECT_EQ(IntAt(records[0], 5), 10);
    EXPECT_EQ(IntAt(records[0], 9), 0);
    EXPECT_EQ(IntAt(records[0], 13), 10);
    EXPECT_EQ(uint8_t(records[0][17]), 100);
    const int32_t offsets[3] = {0, 100, 200}, counts[3] = {100, 100, 50};
    for (int r = 0; r < 3; ++r) {
        const std::string& rec = records[size_t(r) + 1];
        EXPECT_EQ(IntAt(rec, 1), 1);
        EXPECT_EQ(IntAt(rec, 5), 250);
        EXPECT_EQ(IntAt(rec, 9), offsets[r]);
        EXPECT_EQ(IntAt(rec, 13), counts[r]);
        ASSERT_EQ(rec.size(), 17u + size_t(counts[r]));
        // Each weight equals its own index, so the first payload byte repeats the offset, for
        // example 200 in the last record.
        EXPECT_EQ(uint8_t(rec[17]), uint8_t(offsets[r]));
    }
}

TEST(ContourClient, EdgePointsGoOutAHundredPerRecordFrom620Bytes) {
    CModelShapeArray model;
    CModelPointArray& points = model.GetCurrentLevel().workingPoints;
    for (int i = 0; i < 250; ++i)
        *points.Append() = {int16_t(i), int16_t(-i), int16_t(i % 180)};
    // A full record takes 13 + 100 x 6 = 613 bytes and fits into the 620 free ones. The assertion
    // below pins the free space on which the expected chunks rest.
    Session s(625);
    ASSERT_EQ(s.reply.FreeSpace(), 620);
    EXPECT_EQ(model.SendEdgePoints(&s.state, 9), 1);
    const auto records = s.Records();
    ASSERT_EQ(records.size(), 3u);
    const int32_t firsts[3] = {0, 100, 200}, counts[3] = {100, 100, 50};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(IntAt(records[size_t(r)], 1), 250);
        EXPECT_EQ(IntAt(records[size_t(r)], 5), firsts[r]);
        EXPECT_EQ(IntAt(records[size_t(r)], 9), counts[r]);
        ASSERT_EQ(records[size_t(r)].size(), 13u + 6u * size_t(counts[r]));
    }
    // Direction, x, y.
    EXPECT_EQ(ShortAt(records[1], 13), 100 % 180);
    // Direction is the point's third member but goes out first. Record 1 starts at point 100,
    // whose y of -100 shows that the sign survives.
    EXPECT_EQ(ShortAt(records[1], 15), 100);
    EXPECT_EQ(ShortAt(records[1], 17), -100);

    CModelShapeArray none;
    Session n;
    // Without points the call succeeds but sends nothing, unlike the header send with its zero
    // record.
    EXPECT_EQ(none.SendEdgePoints(&n.state, 9), 1);
    EXPECT_TRUE(n.Records().empty());
}

TEST(ContourClient, NoRoomInTheBufferStopsWithAnError) {
    // A reply buffer whose free space leaves no room for a payload byte once the record's own
    // fields are counted: the send stops instead of looping without progress.
    for (int capacity : {25, 20, 10}) {
        CModelContourList list;
        CModelContour* c = list.AppendContour();
        c->length = 5;
        // With weights present there is something to send, so the 0 below comes from the lack of
        // room alone.
        ASSERT_TRUE(c->pointWeights.SetCount(5));
        Session s(capacity);
        EXPECT_EQ(list.SendContourPoints(&s.state, 7), 0) << capacity;
        EXPECT_TRUE(s.Records().empty());

        CModelShapeArray model;
        *model.GetCurrentLevel().workingPoints.Append() = {1, 2, 3};
        // The larger buffer matches the larger payload unit: a point needs 6 bytes where a weight
        // needs one. A one-point record would be 13 + 6 = 19 bytes long.
        Session t(capacity + 5);
        EXPECT_EQ(model.SendEdgePoints(&t.state, 9), 0) << capacity;
        EXPECT_TRUE(t.Records().empty());
    }
}

namespace {

// A 64 x 48 image with a separate overlay buffer of the same size, so tests can look for painted
// pixels without the image's grey values. The camera scope is the first member and therefore
// exists before the image and outlives it.
struct Overlay {
    Overlay() {
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(63, 47), 1);
        image.Fill(100);
        draw.AttachImage(&image, false);
        draw.SetColorOverlay(true);
        // The buffer gets its size before data() is handed out; a later reallocation would leave
        // draw with a dangling pointer.
        memory.assign(64 * 48, 0);
        draw.SetOverlayBuffer(memory.data());
        draw.SetMarkingLevel(1);
    }
    int Count(uint8_t colour) const { return int(std::count(memory.begin(), memory.end(), colour)); }
    uint8_t At(int x, int y) const { return memory[size_t(y) * 64 + x]; }
    FakeCameraScope camera{64, 48, false};
    CImage image;
    CImageDraw draw;
    std::vector<uint8_t> memory;
};

} // namespace

TEST(ContourClient, LevelPointsPaintSquaresOfTheLevelScale) {
    Overlay o;
    CModelShapeArray model;
    // The working level is chosen first because GetCurrentLevel depends on it.
    model.SetWorkingLevel(2);
    CModelContour* c = model.GetCurrentLevel().contours.AppendContour();
    *c->points.Append() = {3, 4, 0, 90};
    *c->points.Append() = {10, 2, 0, 90};
    EXPECT_EQ(model.DrawLevelPoints(&o.draw), 1);
    const uint8_t green = GetDrawColors().Green;
    // At level 2 a point covers 4 x 4 pixels: (3, 4) fills x 12 to 15 and y 16 to 19, and (10, 2)
    // starts at (40, 8). Two squares that do not overlap give 32 pixels.
    EXPECT_EQ(o.Count(green), 32);
    EXPECT_EQ(o.At(12, 16), green);
    EXPECT_EQ(o.At(15, 19), green);
    EXPECT_NE(o.At(16, 19), green);
    EXPECT_EQ(o.At(40, 8), green);
    EXPECT_EQ(model.DrawLevelPoints(nullptr), 0);
}

TEST(ContourClient, FeaturePointsAreCrossesByKind) {
    Overlay o;
    CModelShapeArray model;
    CModelContourList& list = model.GetCurrentLevel().contours;
    CModelContour* a = list.AppendContour();
    *a->features.Append() = {10, 10, 0, 0, 5, 2};
    *a->features.Append() = {30, 10, 0, 0, 5, 1};
    CModelContour* b = list.AppendContour();
    *b->features.Append() = {20, 30, 0, 0, 5, -2};
    const uint8_t corner = GetDrawColors().Red, feature = GetDrawColors().Yellow;
    // Index 0 draws the first contour's two features only and returns their number. The last
    // member of a feature picks the colour: 2 and -2 give red, 1 gives yellow.
    EXPECT_EQ(model.DrawFeaturePoints(&o.draw, 0), 2);
    EXPECT_EQ(o.At(10, 10), corner);
    EXPECT_EQ(o.At(12, 10), corner);
    EXPECT_EQ(o.At(30, 8), feature);
    EXPECT_NE(o.At(20, 30), corner);
    // An index of -1 draws the features of both contours, so the one at (20, 30) now appears.
    EXPECT_EQ(model.DrawFeaturePoints(&o.draw, -1), 3);
    EXPECT_EQ(o.At(20, 30), corner);
}
