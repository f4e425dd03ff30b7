// PNG through libpng. Palette and grey images become 8-bit indexed (the index
// or grey value is what the camera takes as grey); colour becomes 24-bit.
// Images with an alpha channel have no layout of the camera's and are refused.
#include "platform/imagefile/image_file.h"

#include <png.h>

#include <cstring>

namespace {

// libpng gets this one object both as its input source and as its error context, so the callbacks
// need no globals.
struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t position;
    char error[128];
    // Kept here, behind a pointer libpng holds, so they stay valid across its longjmp.
    int result;
    std::vector<png_bytep> rows;
};

void ReadFromMemory(png_structp png, png_bytep target, size_t n) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // position never exceeds size, so the subtraction cannot wrap. png_error does not return, and
    // the copy below runs only when enough bytes are left.
    if (n > reader->size - reader->position)
        png_error(png, "file truncated");
    std::memcpy(target, reader->data + reader->position, n);
    reader->position += n;
}

// libpng requires that an error handler does not return. The text is copied, cut to the buffer if
// need be, before the jump back into DecodePng.
void OnError(png_structp png, png_const_charp text) {
    auto* reader = static_cast<MemoryReader*>(png_get_error_ptr(png));
    std::snprintf(reader->error, sizeof reader->error, "PNG: %s", text ? text : "error");
    png_longjmp(png, 1);
}

// Warnings are dropped, so unlike in the JPEG reader a file that only causes warnings is still
// accepted.
void OnWarning(png_structp, png_const_charp) {}

} // namespace

int DecodePng(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message) {
    out.Reset();
    // Everything that lives across the longjmp is set up before setjmp.
    MemoryReader reader{data, size, 0, "PNG: cannot decode", IMAGE_FILE_UNREADABLE, {}};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (message)
            *message = "PNG: no memory";
        return IMAGE_FILE_UNREADABLE;
    }
    // From here on each png_error ends in this block, which also discards rows that were already
    // decoded.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        out.Reset();
        if (message)
            *message = reader.error;
        return reader.result;
    }
    png_set_read_fn(png, &reader, ReadFromMemory);
    // libpng itself refuses longer sides while it reads the header. The area needs its own check
    // below: 10000 x 10000 passes the side limit but exceeds 67108864 pixels.
    png_set_user_limits(png, kImageFileMaxSide, kImageFileMaxSide);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int colorType = png_get_color_type(png, info);
    if (int64_t(width) * int64_t(height) > kImageFileMaxPixels)
        png_error(png, "image too large");
    int bytesPerPixel = 1;
    switch (colorType) {
    case PNG_COLOR_TYPE_PALETTE:
        out.format = ImageFilePixelFormat::Indexed8;
        // Spreads packed indices to one byte each without changing them: index 3 stays 3.
        if (depth < 8)
            png_set_packing(png);
        break;
    case PNG_COLOR_TYPE_GRAY:
        out.format = ImageFilePixelFormat::Indexed8;
        // Grey values are scaled to the full range, unlike indices: 3 in a 2-bit image becomes
        // 255.
        if (depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        break;
    case PNG_COLOR_TYPE_RGB:
        out.format = ImageFilePixelFormat::Rgb24;
        bytesPerPixel = 3;
        png_set_bgr(png);
        break;
    default:
        // Set before png_error, which jumps away and returns this value through the setjmp block.
        reader.result = IMAGE_FILE_UNSUPPORTED;
        png_error(png, "pixel format with alpha not supported");
    }
    // Keeps the high byte of each 16-bit sample: 0x12FF becomes 0x12.
    if (depth == 16)
        png_set_strip_16(png);
    png_set_interlace_handling(png);
    // Must follow all the transformations requested above, because it works out the row size they
    // lead to, which the next check reads.
    png_read_update_info(png, info);
    // libpng will write this many bytes through each row pointer, so a mismatch with the stride
    // would overrun the rows.
    if (png_get_rowbytes(png, info) != size_t(width) * size_t(bytesPerPixel))
        png_error(png, "unexpected row layout");
    out.width = int32_t(width);
    out.height = int32_t(height);
    out.bytesPerPixel = bytesPerPixel;
    out.stride = int32_t(width) * bytesPerPixel;
    out.pixels.resize(size_t(out.stride) * height);
    // The pointers lead into out.pixels, which must not be resized again until the image is read.
    reader.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        reader.rows[y] = out.pixels.data() + size_t(y) * size_t(out.stride);
    png_read_image(png, reader.rows.data());
    // Nothing behind the image data is read, so a file that ends right after it still decodes.
    png_destroy_read_struct(&png, &info, nullptr);
    return IMAGE_FILE_OK;
}
