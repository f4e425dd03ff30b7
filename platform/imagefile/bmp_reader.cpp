// Windows bitmap files: the core (12-byte) and info (40-byte and longer)
// headers, uncompressed 8-, 24- and 32-bit rows, bottom-up or top-down.
// The 8-bit index is kept as it is: the camera takes it as the grey value.
#include "platform/imagefile/image_file.h"

#include <cstring>

namespace {

// Put together byte by byte, so neither the host's byte order nor the alignment of the field
// matters.
uint32_t U16(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}
uint32_t U32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int Fail(std::string* message, const char* text, int code) {
    if (message)
        *message = text;
    return code;
}

enum : uint32_t { kBiRgb = 0, kBiBitfields = 3 };
constexpr size_t kFileHeader = 14;

} // namespace

namespace {

// Shared by both entry points, so copying and in-place reading accept exactly the same files and
// differ only in the last step. The checks all come before `out` is filled; a refused file leaves
// it reset.
int DecodeBmpRows(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message,
                  bool inPlace) {
    out.Reset();
    // 26 bytes cover the file header and the shortest info header, so the fixed offsets read
    // before the header size is known lie inside the data.
    if (!data || size < kFileHeader + 12 || data[0] != 'B' || data[1] != 'M')
        return Fail(message, "BMP header truncated", IMAGE_FILE_UNREADABLE);
    const uint32_t pixelOffset = U32(data + 10);
    const uint32_t headerSize = U32(data + 14);
    // Subtracting on the right cannot wrap, as size is at least 26 here, and a huge declared
    // header size is simply larger.
    if (headerSize < 12 || headerSize > size - kFileHeader)
        return Fail(message, "BMP info header truncated or invalid", IMAGE_FILE_UNREADABLE);

    int64_t width = 0;
    int64_t height = 0;
    uint32_t bits = 0;
    uint32_t compression = kBiRgb;
    const uint8_t* h = data + kFileHeader;
    if (headerSize == 12) {
        width = U16(h + 4);
        height = U16(h + 6);
        bits = U16(h + 10);
    } else if (headerSize >= 40) {
        width = int32_t(U32(h + 4));
        // Signed, since a negative height marks a top-down file. Held in 64 bits, even -2147483648
        // can be negated below.
        height = int32_t(U32(h + 8));
        bits = U16(h + 14);
        compression = U32(h + 16);
    } else {
        return Fail(message, "BMP info header of unknown size", IMAGE_FILE_UNREADABLE);
    }
    const bool topDown = height < 0;
    if (topDown)
        height = -height;
    // These limits also keep the later arithmetic in range: a row is at most 32767 * 4 = 131068
    // bytes, which fits the 32-bit stride.
    if (width <= 0 || height <= 0 || width > kImageFileMaxSide || height > kImageFileMaxSide ||
        width * height > kImageFileMaxPixels)
        return Fail(message, "BMP size invalid or too large", IMAGE_FILE_UNREADABLE);
    // Depths outside this list make the file corrupt; 1, 4 and 16 bits are valid BMPs that pass
    // here and end as unsupported below.
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return Fail(message, "BMP bit count invalid", IMAGE_FILE_UNREADABLE);

    ImageFilePixelFormat format = ImageFilePixelFormat::None;
    if (compression == kBiRgb) {
        if (bits == 8)
            format = ImageFilePixelFormat::Indexed8;
        else if (bits == 24)
            format = ImageFilePixelFormat::Rgb24;
        else if (bits == 32)
            format = ImageFilePixelFormat::Rgb32;
    } else if (compression == kBiBitfields && bits == 32) {
        // The masks follow a 40-byte header, or sit inside a longer one.
        const size_t masksAt = kFileHeader + 40;
        if (masksAt + 12 > size)
            return Fail(message, "BMP colour masks truncated", IMAGE_FILE_UNREADABLE);
        // Only the masks that match the blue, green, red byte order of Rgb32 are taken; other
        // orders would need their channels moved.
        if (U32(data + masksAt) == 0xFF0000 && U32(data + masksAt + 4) == 0xFF00 &&
            U32(data + masksAt + 8) == 0xFF)
            format = ImageFilePixelFormat::Rgb32;
    }
    if (format == ImageFilePixelFormat::None)
        return Fail(message, "BMP pixel format not supported", IMAGE_FILE_UNSUPPORTED);

    const int64_t bytesPerPixel = bits / 8;
    const int64_t rowBytes = width * bytesPerPixel;
    // File rows are padded to four bytes. A 24-bit row of 37 pixels has 111 bytes of pixels and
    // takes (888 + 31) / 32 * 4 = 112 in the file.
    const int64_t fileStride = (width * bits + 31) / 32 * 4;
    // The last row may lack its padding: 23 such rows need 112 * 22 + 111 = 2575 bytes after the
    // pixel offset.
    const int64_t needed = int64_t(pixelOffset) + fileStride * (height - 1) + rowBytes;
    if (pixelOffset < kFileHeader + headerSize || needed > int64_t(size))
        return Fail(message, "BMP pixel data truncated or misplaced", IMAGE_FILE_UNREADABLE);

    out.width = int32_t(width);
    out.height = int32_t(height);
    out.format = format;
    out.bytesPerPixel = int32_t(bytesPerPixel);
    out.stride = int32_t(rowBytes);
    if (inPlace) {
        // In a bottom-up file the top row is stored last: with 23 rows of 112 bytes it starts 2464
        // bytes into the pixels, and each step goes back 112.
        out.inPlaceTop = data + pixelOffset + (topDown ? 0 : fileStride * (height - 1));
        out.inPlaceStep = topDown ? fileStride : -fileStride;
        return IMAGE_FILE_OK;
    }
    out.pixels.resize(size_t(rowBytes * height));
    for (int64_t y = 0; y < height; ++y) {
        const int64_t fileRow = topDown ? y : height - 1 - y;
        std::memcpy(out.pixels.data() + y * rowBytes, data + pixelOffset + fileRow * fileStride,
                    size_t(rowBytes));
    }
    return IMAGE_FILE_OK;
}

} // namespace

int DecodeBmp(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message) {
    return DecodeBmpRows(data, size, out, message, false);
}

// `out` then points into `data`, which must stay unchanged and allocated for as long as the rows
// are used.
int DecodeBmpInPlace(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message) {
    return DecodeBmpRows(data, size, out, message, true);
}
