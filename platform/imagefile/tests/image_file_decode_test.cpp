#include "platform/imagefile/image_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/imagefile/tests/pillow_files.h"

namespace {

struct Case {
    const char* file;
    ImageFilePixelFormat format;
    int bytesPerPixel;
};

// Every layout the readers hand on, written by Pillow and compared with Pillow's own pixels.
const Case kCases[] = {
    {"rgb24.bmp", ImageFilePixelFormat::Rgb24, 3},     {"rgb32.bmp", ImageFilePixelFormat::Rgb32, 4},
    {"grey8.bmp", ImageFilePixelFormat::Indexed8, 1},  {"pal8.bmp", ImageFilePixelFormat::Indexed8, 1},
    {"topdown24.bmp", ImageFilePixelFormat::Rgb24, 3}, {"rgb.png", ImageFilePixelFormat::Rgb24, 3},
    {"grey.png", ImageFilePixelFormat::Indexed8, 1},   {"pal.png", ImageFilePixelFormat::Indexed8, 1},
    {"rgb.jpg", ImageFilePixelFormat::Rgb24, 3},       {"grey.jpg", ImageFilePixelFormat::Indexed8, 1},
};

TEST(ImageFileDecode, PillowFilesGiveTheirPixels) {
    ASSERT_FALSE(pillow::Folder().empty()) << "Pillow could not write the test files";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        DecodedImageFile image;
        std::string message;
        ASSERT_EQ(DecodeImageFile(pillow::Path(c.file).c_str(), image, &message), IMAGE_FILE_OK) << message;
        EXPECT_EQ(image.width, 37);
        EXPECT_EQ(image.height, 23);
        EXPECT_EQ(image.format, c.format);
        EXPECT_EQ(image.bytesPerPixel, c.bytesPerPixel);
        const std::vector<uint8_t> expected = pillow::ReadAll(pillow::Path(c.file) + ".raw");
        if (c.format == ImageFilePixelFormat::Rgb32) {
            // The fourth byte is unused; compare blue, green, red.
            ASSERT_EQ(expected.size() / 3 * 4, image.pixels.size());
            for (size_t i = 0; i < expected.size() / 3; ++i)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(image.pixels[i * 4 + k], expected[i * 3 + k]) << "pixel " << i;
        } else {
            EXPECT_EQ(image.pixels, expected);
        }
        // Read in place (a BMP's rows left where they lie in the file's bytes): the same rows.
        std::vector<uint8_t> bytes;
        DecodedImageFile inPlace;
        ASSERT_EQ(ReadImageFileInPlace(pillow::Path(c.file).c_str(), bytes, inPlace, &message), IMAGE_FILE_OK)
            << message;
        ASSERT_EQ(inPlace.height, image.height);
        ASSERT_EQ(inPlace.stride, image.stride);
        EXPECT_EQ(inPlace.format, image.format);
        for (int32_t y = 0; y < image.height; ++y)
            ASSERT_EQ(std::memcmp(inPlace.Row(y), image.Row(y), size_t(image.stride)), 0) << "row " << y;
    }
}

TEST(ImageFileDecode, PaletteIndexIsKeptNotApplied) {
    DecodedImageFile image;
    ASSERT_EQ(DecodeImageFile(pillow::Path("pal8.bmp").c_str(), image, nullptr), IMAGE_FILE_OK);
    // The palette maps i to 255 - i; the reader must hand on i itself.
    DecodedImageFile grey;
    ASSERT_EQ(DecodeImageFile(pillow::Path("grey8.bmp").c_str(), grey, nullptr), IMAGE_FILE_OK);
    EXPECT_EQ(grey.Row(5)[9], pillow::Pattern(9, 5, 0));
    EXPECT_EQ(image.pixels, grey.pixels);
}

TEST(ImageFileDecode, OtherLayoutsAreRefusedAsUnsupported) {
    for (const char* file : {"rgba.png", "mono.bmp", "cmyk.jpg"}) {
        SCOPED_TRACE(file);
        DecodedImageFile image;
        std::string message;
        EXPECT_EQ(DecodeImageFile(pillow::Path(file).c_str(), image, &message), IMAGE_FILE_UNSUPPORTED);
        EXPECT_FALSE(message.empty());
        EXPECT_TRUE(image.pixels.empty());
    }
}

TEST(ImageFileDecode, TruncatedFilesAreRefusedAtEveryLength) {
    for (const char* file : {"rgb24.bmp", "rgb.png", "rgb.jpg", "pal.png"}) {
        const std::vector<uint8_t> bytes = pillow::ReadAll(pillow::Path(file));
        ASSERT_FALSE(bytes.empty());
        for (size_t n = 0; n < bytes.size(); n += 1 + n / 16) {
            SCOPED_TRACE(std::string(file) + " cut at " + std::to_string(n));
            DecodedImageFile image;
            // A PNG cut after its last data chunk still holds the whole picture.
            const int rc = DecodeImageMemory(bytes.data(), n, image, nullptr);
            if (bytes[0] == 'B') { // the in-place reader checks exactly the same
                EXPECT_EQ(DecodeBmpInPlace(bytes.data(), n, image, nullptr), rc);
            }
            if (rc == IMAGE_FILE_OK)
                EXPECT_EQ(image.pixels.size(), size_t(image.stride) * image.height);
            else
                EXPECT_EQ(rc, IMAGE_FILE_UNREADABLE);
        }
    }
}

TEST(ImageFileDecode, HostileBmpHeadersAreRefusedBeforeAllocating) {
    std::vector<uint8_t> bytes = pillow::ReadAll(pillow::Path("rgb24.bmp"));
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = uint8_t(v >> (8 * i));
    };
    const std::vector<uint8_t> original = bytes;
    struct Patch {
        size_t at;
        uint32_t value;
    };
    const Patch patches[] = {
        {18, 30000},      // width beyond the file's data
        {22, 0x7FFFFFFF}, // huge height
        {22, 0x80000000}, // most negative height
        {18, 0},          // zero width
        {10, 0xFFFFFFF0}, // pixel offset past the end
        {10, 4},          // pixel offset inside the header
        {14, 0xFFFFFF00}, // header size past the end
        {28, 7},          // bit count 7 (bits and planes share the word)
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.at);
        bytes = original;
        put32(p.at, p.value);
        DecodedImageFile image;
        EXPECT_EQ(DecodeImageMemory(bytes.data(), bytes.size(), image, nullptr), IMAGE_FILE_UNREADABLE);
    }
}

TEST(ImageFileDecode, MissingAndForeignFilesAreUnreadable) {
    DecodedImageFile image;
    std::string message;
    EXPECT_EQ(DecodeImageFile("/nonexistent/x.bmp", image, &message), IMAGE_FILE_UNREADABLE);
    EXPECT_EQ(message, "cannot open the file");
    const uint8_t text[] = "GIF89a not ours";
    EXPECT_EQ(DecodeImageMemory(text, sizeof text, image, nullptr), IMAGE_FILE_UNREADABLE);
    EXPECT_EQ(DecodeImageMemory(nullptr, 0, image, nullptr), IMAGE_FILE_UNREADABLE);
}

} // namespace
