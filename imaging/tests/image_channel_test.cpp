/*
 * Sends images through a message channel and feeds the captured payloads back into a second image.
 * The first payload is a header with the image's type and geometry; the following ones are chunks
 * that name a plane, an offset and a length. The header has to be delivered first, because the
 * receiver gets its window from it.
 */
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "imaging/image/color_image.h"
#include "imaging/tests/image_test_util.h"
#include "tests/gcc_false_positive.h"

#include <gtest/gtest.h>

namespace {

// Ties a capturing port and two streams into one channel state. The state points at its sibling
// members, so a Session must not be copied or moved.
struct Session {
    Session() {
        request.Allocate(CMsgStream::MAX_CAPACITY, 2);
        reply.Allocate(CMsgStream::MAX_CAPACITY, 2);
        state.request = &request;
        state.reply = &reply;
        state.peer = &port;
    }
    // Hands one record to an image as the terminal would: the code byte is read first.
    bool Deliver(CZORImage& image, const std::string& payload) {
        request.Reset();
        request.Write(payload.data(), int(payload.size()));
        unsigned char code = 0;
        request.ReadUChar(&code);
        return image.ReceiveFromChannel(&state);
    }
    CaptureFramePort port;
    CMsgStream request, reply;
    TMState state;
};

// Gives the four bytes with the highest first, as the records hold them: 2023 becomes 00 00 07 E7.
// The cast to unsigned keeps the shifts well defined for negative values.
std::string Int(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[size_t(i)] = char(uint32_t(v) >> (24 - 8 * i));
    return s;
}

TEST(ImageChannel, GreyImageGoesOutInChunksAndComesBack) {
    CImageBuffer image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(99, 49), 1));
    FillPattern(image, 4);
    Session s;
    ASSERT_TRUE(image.SendToChannel(&s.state, 0x42));
    const auto payloads = s.port.Payloads();
    ASSERT_EQ(payloads.size(), 4u);
    // Code byte, four bytes of -1 where a chunk has its plane number, the image type, then 56
    // bytes of image header.
    EXPECT_EQ(payloads[0].size(), 1u + 4u + 1u + 56u);
    EXPECT_EQ(payloads[0].substr(0, 6), std::string("\x42\xFF\xFF\xFF\xFF\x01", 6));
    // The 100 x 50 pixels make 5000 bytes = 2023 + 2023 + 954. Each chunk adds 13 bytes in front:
    // the code and three integers.
    const size_t lengths[] = {2023, 2023, 954};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(payloads[size_t(i) + 1].size(), 13 + lengths[i]) << i;
        EXPECT_EQ(payloads[size_t(i) + 1].substr(1, 4), Int(4));
    }

    CImageBuffer back;
    for (const std::string& p : payloads)
        ASSERT_TRUE(s.Deliver(back, p));
    ASSERT_EQ(back.totalBytes, 5000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.GetBuffer()), 5000),
              std::string(reinterpret_cast<char*>(image.GetBuffer()), 5000));
}

TEST(ImageChannel, ColourPlaneOrder) {
    CColorImage colour;
    ASSERT_TRUE(colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    Session s;
    ASSERT_TRUE(colour.SendToChannel(&s.state, 1));
    auto p = s.port.Payloads();
    // A plane of 100 bytes fits one chunk, so four planes and the header make five payloads, and
    // three planes make four.
    ASSERT_EQ(p.size(), 5u);
    for (int plane = 1; plane <= 4; ++plane)
        EXPECT_EQ(p[size_t(plane)].substr(1, 4), Int(plane));

    CColorImage3 three;
    ASSERT_TRUE(three.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    Session t;
    ASSERT_TRUE(three.SendToChannel(&t.state, 1));
    EXPECT_EQ(t.port.Payloads().size(), 4u);
}

GCC_FALSE_POSITIVE_BEGIN("-Wrestrict") // GCC bug 105651: "text" + std::string&& copies no overlap
TEST(ImageChannel, ChunksOutsideThePlaneAreRefused) {
    CImageBuffer image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    Session s;
    ASSERT_TRUE(image.SendToChannel(&s.state, 7));
    const std::string header = s.port.Payloads()[0];
    CImageBuffer back;
    ASSERT_TRUE(s.Deliver(back, header));
    // The plane holds 100 bytes. The second case ends at 105, and the last one's sum exceeds the
    // int32 range, so a check on a wrapped sum would let it through.
    struct Case {
        int32_t offset, length;
    } cases[] = {{-1, 10}, {95, 10}, {0, 101}, {0, -5}, {0x7FFFFFF0, 0x20}};
    for (const Case& c : cases) {
        std::string chunk = "\x07" + Int(4) + Int(c.offset) + Int(c.length) + std::string(16, 'x');
        EXPECT_FALSE(s.Deliver(back, chunk)) << c.offset << " " << c.length;
    }
    // Offset 90 plus 10 ends exactly at the plane's end and must still be accepted after the
    // refusals.
    EXPECT_TRUE(s.Deliver(back, "\x07" + Int(4) + Int(90) + Int(10) + std::string(10, 'y')));
    EXPECT_EQ(back.GetRows()[9][9], 'y');
    // A header of a kind the receiver cannot hold.
    std::string colourHeader = header;
    colourHeader[5] = IMAGE_TYPE_COLOR3;
    EXPECT_FALSE(s.Deliver(back, colourHeader));
}
GCC_FALSE_POSITIVE_END

TEST(ImageChannel, NoChunksWhenTheStreamHasNoRoom) {
    CImageBuffer image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    Session s;
    // The header payload alone takes 62 bytes, more than this stream holds, so sending must report
    // failure and stop.
    s.reply.Allocate(25, 2);
    EXPECT_FALSE(image.SendToChannel(&s.state, 7));
    EXPECT_LE(s.port.frames.size(), 1u);
}

} // namespace
