/*
 * Writes images as BMP and PGM and checks them twice: header fields and sizes byte by byte, and
 * pixels through Pillow as an independent decoder. BMP output is collected in memory by StringOut,
 * which can also be told to fail, while the PGM writers take a path and use temporary files. Scene
 * installs a fake camera of the wanted size, fills the image planes with a known pattern and
 * attaches a draw object, since the BMP writer takes its input through the draw. The blank writer
 * gets no image at all, so its size follows the camera installed last.
 */
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/export/bmp_export.h"
#include "imaging/export/pgm_export.h"
#include "imaging/tests/image_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// In-memory output stream. A write that would pass failAfter is refused whole with result 1 and
// adds no bytes; the default of -1 means no limit. The limit counts bytes gathered over the life
// of the object, not per export.
class StringOut : public CZorOStream {
public:
    StringOut() : CZorOStream(ModeBinary) {}
    int Write(const void* data, int n) override {
        if (failAfter >= 0 && int(bytes.size()) + n > failAfter)
            return 1;
        bytes.append(static_cast<const char*>(data), size_t(n));
        return 0;
    }
    std::string bytes;
    int failAfter = -1;
};

// Reads four bytes as little-endian, the byte order of BMP header fields. The casts to uint8_t
// keep bytes above 127 from being sign-extended into the higher ones.
uint32_t U32(const std::string& s, size_t at) {
    return uint8_t(s[at]) | uint8_t(s[at + 1]) << 8 | uint8_t(s[at + 2]) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// Decodes an image file with Pillow: "W H" and the RGB bytes, top row first.
std::string DecodeWithPillow(const std::string& file, int* width, int* height) {
    // The name has no extension, so Pillow has to recognise the format from the content.
    char path[] = "/tmp/morvantis_exportXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    close(fd);
    const std::string out = std::string(path) + ".rgb";
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "open(sys.argv[2], 'wb').write(im.convert('RGB').tobytes()); "
        "print(im.size[0], im.size[1])\" " +
        std::string(path) + " " + out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    *width = *height = -1;
    // If Python fails, nothing is printed and both sizes stay -1, which the size checks of the
    // callers then catch.
    EXPECT_EQ(fscanf(p, "%d %d", width, height), 2);
    // pclose waits for Python to exit, so the .rgb file is complete before it is opened below.
    pclose(p);
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    unlink(out.c_str());
    return ss.str();
}

struct Scene {
    Scene(int w, int h, bool colour) {
        InstallFakeCamera(int16_t(w), int16_t(h), false);
        image.imageType = colour ? IMAGE_TYPE_CAMERA_COLOR : IMAGE_TYPE_CAMERA_GREY;
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1);
        // Plane 4 holds the grey values; planes 1 to 3 are filled only for colour scenes and come
        // back as red, green and blue.
        FillPattern(image, 4);
        if (colour)
            for (int p = 1; p <= 3; ++p)
                FillPattern(image, p);
        draw.AttachImage(&image, false);
    }
    CImage image;
    CImageDraw draw;
};

TEST(ExportBmp, Grey640x480DecodesToTheSamePixels) {
    Scene s(640, 480, false);
    StringOut out;
    ASSERT_EQ(WriteImageBmp(out, s.draw, 1, false), 0);
    // 1078 is 14 bytes of file header, 40 of info header and 256 palette entries of 4 bytes. Rows
    // of 640 bytes need no padding.
    ASSERT_EQ(out.bytes.size(), 1078u + 480u * 640u);
    EXPECT_EQ(U32(out.bytes, 2), 1078u + 480u * 640u);
    // BMP keeps the file size at offset 2, the start of the pixels at 10 and the bits per pixel at
    // 28.
    EXPECT_EQ(U32(out.bytes, 10), 1078u);
    EXPECT_EQ(out.bytes[28], 8);
    int w, h;
    const std::string rgb = DecodeWithPillow(out.bytes, &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    ASSERT_EQ(rgb.size(), 640u * 480u * 3u);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            ASSERT_EQ(uint8_t(rgb[size_t(3 * (y * 640 + x))]), Pattern(4, x, y)) << x << "," << y;
}

TEST(ExportBmp, DecimationSamplesTheLastPixelOfEachBlock) {
    for (bool colour : {false, true}) {
        Scene s(30, 20, colour);
        for (int step : {1, 2, 4}) {
            StringOut out;
            ASSERT_EQ(WriteImageBmp(out, s.draw, step, false), 0);
            int w, h;
            const std::string rgb = DecodeWithPillow(out.bytes, &w, &h);
            ASSERT_EQ(w, 30 / step);
            ASSERT_EQ(h, 20 / step);
            for (int j = 0; j < h; ++j)
                for (int k = 0; k < w; ++k) {
                    // Columns take the first pixel of a block and rows the last one. At step 4,
                    // output pixel (1, 0) comes from image x = 4, y = 3.
                    const int x = k * step, y = step * (j + 1) - 1;
                    const size_t at = size_t(3 * (j * w + k));
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(uint8_t(rgb[at + size_t(c)]), Pattern(colour ? c + 1 : 4, x, y))
                            << colour << " step " << step << " at " << k << "," << j;
                }
        }
    }
}

TEST(ExportBmp, SizesAndWindows) {
    Scene colour(30, 4, true);
    StringOut c;
    ASSERT_EQ(WriteImageBmp(c, colour.draw, 1, false), 0);
    EXPECT_EQ(U32(c.bytes, 10), 54u);
    // 30 pixels of 3 bytes make 90, padded to 92 because BMP rows are multiples of 4 bytes.
    EXPECT_EQ(c.bytes.size(), 54u + 4u * 92u);

    // An image window from row 10 gives black rows above it; exactly H rows are written.
    InstallFakeCamera(16, 16, false);
    CImage partial;
    partial.SetWindow(CPackedPoint(1, 10), CPackedPoint(10, 15), 1);
    partial.Fill(200);
    CImageDraw draw;
    draw.AttachImage(&partial, false);
    StringOut out;
    ASSERT_EQ(WriteImageBmp(out, draw, 2, false), 0);
    ASSERT_EQ(out.bytes.size(), 1078u + 8u * 8u);
    // BMP stores the bottom row first, so output row 0 is the last of the eight stored rows.
    const std::string top = out.bytes.substr(1078 + 7 * 8, 8); // output row 0: image row 1
    EXPECT_EQ(top, std::string(8, '\0'));
    const std::string bottom = out.bytes.substr(1078, 8); // output row 7: image row 15
    // The ten stored columns give five bytes of 200 (0xC8), placed from output column 0 although
    // the window starts at column 1. The explicit length 8 is needed because the text contains
    // zero bytes.
    EXPECT_EQ(bottom, std::string("\xC8\xC8\xC8\xC8\xC8\0\0\0", 8));
    // Undecimated: columns 1 to 10 of rows 10 to 15 hold the image, everything else is black.
    StringOut full;
    ASSERT_EQ(WriteImageBmp(full, draw, 1, false), 0);
    ASSERT_EQ(full.bytes.size(), 1078u + 16u * 16u);
    EXPECT_EQ(full.bytes.substr(1078, 16),
              std::string(1, '\0') + std::string(10, '\xC8') + std::string(5, '\0'));
    EXPECT_EQ(full.bytes.substr(1078 + 6 * 16, 16), std::string(16, '\0')); // image row 9
}

TEST(ExportBmp, MarksAndBlank) {
    Scene s(8, 8, false);
    std::vector<uint8_t> overlay(64, 0);
    s.draw.SetColorOverlay(false);
    s.draw.SetOverlayBuffer(overlay.data());
    s.draw.SetMarkingLevel(1);
    s.draw.SetPixel(2, 3, 2);
    s.draw.SetPixel(4, 3, 100);
    StringOut out;
    ASSERT_EQ(WriteImageBmp(out, s.draw, 1, true), 0);
    EXPECT_EQ(out.bytes[28], 24);
    // Rows are stored bottom up: image row 3 of 8 is stored row 4, at 54 + 4 * 24 = 150. Eight
    // pixels of 3 bytes fill 24 bytes without padding.
    const size_t row3 = 54 + size_t(8 - 1 - 3) * 24;
    // Pixels are stored blue, green, red, so overlay index 2 comes out as pure red.
    EXPECT_EQ(out.bytes.substr(row3 + 6, 3), std::string("\0\0\xFF", 3));
    // 'd' is 100: this overlay index is written as the grey of the same value.
    EXPECT_EQ(out.bytes.substr(row3 + 12, 3), std::string("ddd"));

    InstallFakeCamera(640, 480, false);
    StringOut blank;
    ASSERT_EQ(WriteBlankBmp(blank, 4), 0);
    // 62 is 54 header bytes plus a palette of two entries. At one bit per pixel, 160 pixels take
    // 20 bytes, and 120 rows make 2400.
    EXPECT_EQ(blank.bytes.size(), 62u + 2400u);
    EXPECT_EQ(U32(blank.bytes, 18), 160u);
    int w, h;
    const std::string rgb = DecodeWithPillow(blank.bytes, &w, &h);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(rgb, std::string(160u * 120u * 3u, '\0'));
}

TEST(ExportBmp, FailedRowWritesAreReported) {
    Scene s(16, 16, false);
    StringOut out;
    // Room for the header and five rows of 16 bytes, so the sixth row is the one that fails.
    out.failAfter = 1078 + 16 * 5;
    EXPECT_EQ(WriteImageBmp(out, s.draw, 1, false), -4);
    StringOut early;
    // 20 bytes can't hold the 54 header bytes, so this failure comes before the first row and
    // gives the same -4.
    early.failAfter = 20;
    EXPECT_EQ(WriteImageBmp(early, s.draw, 1, false), -4);
    EXPECT_EQ(WriteBlankBmp(early, 1), -4);
}

TEST(ExportPgm, GreyPlaneDecodes) {
    CImageBuffer image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(3, 2), CPackedPoint(22, 11), 1));
    FillPattern(image, 4);
    char path[] = "/tmp/morvantis_pgmXXXXXX";
    // mkstemp is used just to reserve a name; the writer opens the path itself.
    close(mkstemp(path));
    ASSERT_TRUE(image.WritePgm(path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    EXPECT_EQ(ss.str().substr(0, 30), "P5\n#greyscale image\n20 10\n255\n");
    int w, h;
    const std::string rgb = DecodeWithPillow(ss.str(), &w, &h);
    ASSERT_EQ(w, 20);
    ASSERT_EQ(h, 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(uint8_t(rgb[size_t(3 * (y * 20 + x))]), Pattern(4, x + 3, y + 2));
    EXPECT_FALSE(image.WritePgm("/nonexistent-dir/x.pgm"));
}

TEST(ExportPgm, ByteBufferDecodes) {
    std::vector<uint8_t> bytes(7 * 5);
    // 37 is odd, so the 35 bytes all differ modulo 256 and a shifted or swapped pixel shows up.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 37 + 11);
    char path[] = "/tmp/morvantis_pgmXXXXXX";
    close(mkstemp(path));
    ASSERT_TRUE(WritePgmBytes(bytes.data(), 7, 5, path));
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path);
    EXPECT_EQ(ss.str().substr(0, 28), "P5\n#greyscale image\n7 5\n255\n");
    int w, h;
    const std::string rgb = DecodeWithPillow(ss.str(), &w, &h);
    ASSERT_EQ(w, 7);
    ASSERT_EQ(h, 5);
    // Pillow repeats a grey value in three channels, so the first one, at 3 * i, is enough.
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(uint8_t(rgb[3 * i]), bytes[i]) << i;
    EXPECT_FALSE(WritePgmBytes(bytes.data(), 7, 5, "/nonexistent-dir/x.pgm"));
    EXPECT_FALSE(WritePgmBytes(nullptr, 7, 5, path));
    // A full device takes the header but not the bytes.
    EXPECT_FALSE(WritePgmBytes(bytes.data(), 7, 5, "/dev/full"));
}

} // namespace
