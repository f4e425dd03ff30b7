/*
 * Checks the in-memory image classes: window geometry, fills, copies between images, and the
 * binary stream form. Window corners are inclusive, and pixels are addressed by window coordinates
 * rather than from zero. Most copy tests fill the source with a pattern computed from plane, x and
 * y, so a pixel that lands in the wrong place shows up as a wrong value. The stream tests write an
 * image, read it back, and then damage single header fields to see the reader refuse them.
 */
#include "foundation/msg/tm_state.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/image/color_image.h"
#include "imaging/tests/image_test_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Takes window coordinates and one byte per pixel. Nothing checks the range, so x and y must lie
// inside the image's window.
uint8_t At(const CBaseImageData& image, int plane, int x, int y) {
    return image.GetPlaneRows(plane)[y][x];
}

TEST(ImageBuffer, WindowLimitsAndPixelAddressing) {
    CImageBuffer a;
    // Corners may be negative. From -1 to 0 is two pixels, as both ends count.
    EXPECT_TRUE(a.SetWindow(CPackedPoint(-1, -1), CPackedPoint(0, 0), 1));
    EXPECT_EQ(a.rowBytes, 2);
    EXPECT_EQ(a.rows, 2);

    CImageBuffer b;
    ASSERT_TRUE(b.SetWindow(CPackedPoint(5, 3), CPackedPoint(9, 6), 2));
    b.useCounter = 4;
    // An empty window is refused and the old geometry stays, yet the use counter drops from 4 to 0
    // even on this failure.
    EXPECT_FALSE(b.SetWindow(CPackedPoint(0, 0), CPackedPoint(-1, -1), 1));
    EXPECT_EQ(b.useCounter.load(), 0);
    EXPECT_EQ(b.x0, 5);
    EXPECT_EQ(b.rowBytes, 10);
    // Row pointers are shifted so that the window's own x and y index them. Row 3 starts 2 * 5 =
    // 10 bytes before the buffer, and the last byte is at 3 * 10 + 4 * 2 + 1 = 39 of 40.
    EXPECT_EQ(b.GetRows()[3] + 2 * 5, b.GetBuffer());
    EXPECT_EQ(b.GetRows()[6] + 2 * 9 + 1, b.GetBuffer() + b.totalBytes - 1);
}

TEST(ImageBuffer, FillOutsideRect) {
    CImageBuffer image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    image.Fill(1);
    // With the rectangle covering the whole window nothing lies outside, so the 1s stay.
    image.FillOutsideRect(CPackedPoint(0, 0), CPackedPoint(9, 9), 5);
    EXPECT_EQ(At(image, 4, 0, 0), 1);
    image.FillOutsideRect(CPackedPoint(2, 3), CPackedPoint(4, 5), 5);
    EXPECT_EQ(At(image, 4, 3, 4), 1);
    EXPECT_EQ(At(image, 4, 1, 4), 5);
    EXPECT_EQ(At(image, 4, 3, 2), 5);
    EXPECT_EQ(At(image, 4, 5, 5), 5);
    // A rectangle that misses the image leaves every pixel outside it, including the ones spared
    // before.
    image.FillOutsideRect(CPackedPoint(20, 20), CPackedPoint(30, 30), 9);
    EXPECT_EQ(At(image, 4, 3, 4), 9);
}

TEST(ImageBuffer, CopyRectTakesTheCommonPart) {
    CImageBuffer source, target;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    ASSERT_TRUE(target.SetWindow(CPackedPoint(5, 5), CPackedPoint(14, 14), 1));
    FillPattern(source, 4);
    target.Fill(0);
    source.bilevel = 1;
    // The requested rectangle is cut to both windows: 0 to 20, source 0 to 9 and target 5 to 14
    // leave 5 to 9. Pixel (10, 10) therefore keeps its 0, and the bilevel mark comes along with
    // the pixels.
    EXPECT_TRUE(target.CopyRect(&source, CPackedPoint(0, 0), CPackedPoint(20, 20), 4));
    EXPECT_EQ(target.bilevel, 1);
    EXPECT_EQ(At(target, 4, 9, 9), Pattern(4, 9, 9));
    EXPECT_EQ(At(target, 4, 5, 5), Pattern(4, 5, 5));
    EXPECT_EQ(At(target, 4, 10, 10), 0);
    EXPECT_FALSE(target.CopyRect(&source, CPackedPoint(20, 20), CPackedPoint(30, 30), 4));

    CImageBuffer wide;
    ASSERT_TRUE(wide.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 2));
    // One and two bytes per pixel do not mix, so the copy is refused although the windows match.
    EXPECT_FALSE(wide.CopyRect(&source, CPackedPoint(0, 0), CPackedPoint(9, 9), 4));
}

TEST(ImageBuffer, CopyRectScaledReplicatesCoarserPixels) {
    CImageBuffer coarse, fine;
    ASSERT_TRUE(coarse.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 4), 1));
    coarse.level = 1;
    FillPattern(coarse, 4);
    ASSERT_TRUE(fine.SetWindow(CPackedPoint(0, 0), CPackedPoint(29, 29), 1));
    fine.Fill(0);
    // One level of difference doubles the coordinates, so each coarse pixel covers 2 x 2 fine
    // ones. The far corner (9, 4) maps to (18, 8) and not to (19, 9), which is why column 19 and
    // row 9 stay 0.
    EXPECT_TRUE(fine.CopyRectScaled(&coarse, CPackedPoint(0, 0), CPackedPoint(9, 4)));
    for (int y = 0; y <= 8; ++y)
        for (int x = 0; x <= 18; ++x)
            ASSERT_EQ(At(fine, 4, x, y), Pattern(4, x >> 1, y >> 1)) << x << "," << y;
    EXPECT_EQ(At(fine, 4, 19, 0), 0);
    EXPECT_EQ(At(fine, 4, 0, 9), 0);
    // The opposite direction, from a finer source into a coarser target, is refused.
    EXPECT_FALSE(coarse.CopyRectScaled(&fine, CPackedPoint(0, 0), CPackedPoint(9, 4)));
}

TEST(ZorImage, CopiesAndNames) {
    CImageBuffer source;
    ASSERT_TRUE(source.SetWindow(CPackedPoint(1, 2), CPackedPoint(8, 7), 1));
    FillPattern(source, 4);
    source.SetName("part");
    source.SetGreyMean(12.5);
    CImageBuffer copy;
    ASSERT_TRUE(copy.CopyFrom(&source, false));
    EXPECT_STREQ(copy.m_name, "part");
    EXPECT_EQ(copy.GetGreyMean(), 12.5);
    EXPECT_EQ(At(copy, 4, 8, 7), Pattern(4, 8, 7));

    CZORImage* dup = nullptr;
    ASSERT_TRUE(source.Duplicate(&dup));
    // The caller owns the duplicate, so it is handed to a unique_ptr before the checks. Unlike
    // CopyFrom above, Duplicate leaves the name empty.
    std::unique_ptr<CZORImage> owned(dup);
    EXPECT_STREQ(dup->GetName(), "");
    EXPECT_EQ(dup->imageType, IMAGE_TYPE_GREY);
    EXPECT_EQ(At(*dup, 4, 1, 2), Pattern(4, 1, 2));
}

TEST(ColorImage, PlanesAndCopies) {
    CColorImage3 three;
    ASSERT_TRUE(three.SetWindow(CPackedPoint(0, 0), CPackedPoint(3, 3), 1));
    // This kind has no plane 4, so its buffer is null and GetRows answers the green rows instead.
    EXPECT_EQ(three.GetRows(), three.GetGreenRows());
    EXPECT_EQ(three.GetBuffer(), nullptr);

    CImageBuffer grey;
    ASSERT_TRUE(grey.SetWindow(CPackedPoint(0, 0), CPackedPoint(3, 3), 1));
    FillPattern(grey, 4);
    CColorImage colour;
    ASSERT_TRUE(colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(3, 3), 1));
    // Plane 0 stands for all planes here: the single grey plane is copied into each of the four.
    EXPECT_TRUE(colour.CopyRect(&grey, CPackedPoint(0, 0), CPackedPoint(3, 3), 0));
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ(At(colour, p, 2, 3), Pattern(4, 2, 3)) << p;

    for (int p = 1; p <= 3; ++p)
        FillPattern(three, p);
    // The fill gives all planes a known value, so the copy below can show that plane 4, which the
    // source lacks, is left alone.
    colour.Fill(7);
    EXPECT_EQ(At(colour, 4, 1, 1), 7);
    EXPECT_EQ(At(colour, 2, 1, 1), 7);
    EXPECT_TRUE(colour.CopyRect(&three, CPackedPoint(0, 0), CPackedPoint(3, 3), 0));
    EXPECT_EQ(At(colour, 4, 1, 1), 7);
    for (int p = 1; p <= 3; ++p)
        EXPECT_EQ(At(colour, p, 1, 2), Pattern(p, 1, 2)) << p;
}

// Writes an image to a binary stream and answers the bytes.
std::string WriteBinary(CZORImage& image) {
    // The buffer is written in place and cut to the written length afterwards, so an image must
    // fit in 65536 bytes.
    std::string bytes(1 << 16, '\0');
    CZorRawOutStream out(bytes.data(), int(bytes.size()));
    EXPECT_EQ(image.Write(out), 0);
    bytes.resize(size_t(out.GetLength()));
    return bytes;
}

TEST(ImageStream, BinaryRoundTripOfGreyAndColour) {
    CColorImage colour;
    ASSERT_TRUE(colour.SetWindow(CPackedPoint(2, 1), CPackedPoint(11, 6), 1));
    for (int p = 1; p <= 4; ++p)
        FillPattern(colour, p);
    colour.SetBlueMean(3.25);
    const std::string bytes = WriteBinary(colour);
    // The window is 10 x 6 = 60 bytes per plane, with four planes behind a 56-byte header.
    ASSERT_EQ(bytes.size(), 56u + 4u * 60u);

    CColorImage back;
    CZorRawInStream in(bytes.data(), int(bytes.size()));
    ASSERT_EQ(back.Read(in), 0);
    EXPECT_EQ(back.x0, 2);
    EXPECT_EQ(back.y1, 6);
    EXPECT_EQ(back.GetBlueMean(), 3.25);
    for (int p = 1; p <= 4; ++p)
        EXPECT_EQ(At(back, p, 11, 6), Pattern(p, 11, 6)) << p;

    CImageBuffer grey;
    ASSERT_TRUE(grey.SetWindow(CPackedPoint(0, 0), CPackedPoint(4, 2), 1));
    FillPattern(grey, 4);
    const std::string g = WriteBinary(grey);
    EXPECT_EQ(g.size(), 56u + 15u);
}

// Header field offsets in the binary form.
enum { kX0 = 0, kX1 = 4, kBpp = 8, kRowBytes = 10, kRows = 14, kTotal = 19, kValid = 23 };

// Overwrites four bytes in place, highest byte first, so the length and the other fields stay as
// they were.
void PutInt(std::string& s, int at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[size_t(at + i)] = char(v >> (24 - 8 * i));
}

TEST(ImageStream, HeadersThatDoNotFitTheWindowAreRefused) {
    CImageBuffer grey;
    ASSERT_TRUE(grey.SetWindow(CPackedPoint(0, 0), CPackedPoint(9, 9), 1));
    const std::string good = WriteBinary(grey);
    struct Case {
        const char* what;
        int at;
        uint32_t value;
        bool isInt;
    } cases[] = {
        {"row bytes short of the width", kRowBytes, 5, true},
        {"rows above the window", kRows, 20, true},
        {"total below row bytes x rows", kTotal, 50, true},
        {"total far too large", kTotal, 0x7FFFFFFF, true},
        {"negative rows", kRows, 0xFFFFFFFF, true},
        {"two bytes per pixel", kBpp, 2, false},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        if (c.isInt)
            PutInt(bad, c.at, c.value);
        else
            bad[size_t(c.at)] = char(c.value);
        CImageBuffer back;
        CZorRawInStream in(bad.data(), int(bad.size()));
        EXPECT_NE(back.Read(in), 0) << c.what;
        // A refused header must not leave a buffer behind.
        EXPECT_EQ(back.GetBuffer(), nullptr) << c.what;
    }
    // Window rows 5 to 4: no rows, yet marked valid.
    std::string noRows = good;
    // Bytes 3 and 7 are the low bytes of y0 and y1. Rows and total are set to 0 to agree with the
    // empty window, so the refusal cannot come from a mismatch between them.
    noRows[3] = 5;
    noRows[7] = 4;
    PutInt(noRows, kRows, 0);
    PutInt(noRows, kTotal, 0);
    ASSERT_EQ(noRows[kValid], 1);
    CImageBuffer back;
    CZorRawInStream in(noRows.data(), int(noRows.size()));
    EXPECT_NE(back.Read(in), 0);
}

} // namespace
