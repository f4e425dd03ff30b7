// JPEG through libjpeg-turbo. Grey files become 8-bit indexed (the grey value
// is the index), colour files 24-bit; CMYK has no layout of the camera's.
// A file the library has to patch up (truncated, corrupt entropy data) is
// refused rather than handed to the inspection half grey.
#include "platform/imagefile/image_file.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace {

// `base` must stay the first member: libjpeg holds a pointer to it, and the callbacks cast that
// pointer back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
    int warnings;
    int result; // here rather than a local, so it survives the longjmp
};

// libjpeg does not expect error_exit to return, and its default ends the process. The text is
// formatted before the jump, while cinfo still holds the error.
void OnErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->text);
    std::longjmp(err->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    // Negative levels are warnings about damaged data; the others are trace messages and are
    // dropped. Only the first warning's text is kept.
    if (level < 0 && err->warnings++ == 0)
        (*cinfo->err->format_message)(cinfo, err->text);
}

} // namespace

int DecodeJpeg(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message) {
    out.Reset();
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = OnErrorExit;
    err.base.emit_message = OnMessage;
    err.result = IMAGE_FILE_UNREADABLE;
    // Failures from the library and from the checks below all land here. The error manager is in
    // place before jpeg_create_decompress because that call can fail too, and the zeroed cinfo can
    // be destroyed even then.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        out.Reset();
        if (message)
            *message = std::string("JPEG: ") + err.text;
        return err.result;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    // Checked from the header alone, before the decompressor starts and the pixel memory is sized.
    if (cinfo.image_width > unsigned(kImageFileMaxSide) || cinfo.image_height > unsigned(kImageFileMaxSide) ||
        int64_t(cinfo.image_width) * cinfo.image_height > kImageFileMaxPixels) {
        std::snprintf(err.text, sizeof err.text, "image too large");
        std::longjmp(err.jump, 1);
    }
    int bytesPerPixel = 3;
    if (cinfo.jpeg_color_space == JCS_GRAYSCALE) {
        cinfo.out_color_space = JCS_GRAYSCALE;
        out.format = ImageFilePixelFormat::Indexed8;
        bytesPerPixel = 1;
    } else if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
        err.result = IMAGE_FILE_UNSUPPORTED;
        std::snprintf(err.text, sizeof err.text, "CMYK pixel format not supported");
        std::longjmp(err.jump, 1);
    } else {
        // A libjpeg-turbo extension that writes blue first, as Rgb24 wants it, so no swapping pass
        // is needed.
        cinfo.out_color_space = JCS_EXT_BGR;
        out.format = ImageFilePixelFormat::Rgb24;
    }
    jpeg_start_decompress(&cinfo);
    out.width = int32_t(cinfo.output_width);
    out.height = int32_t(cinfo.output_height);
    out.bytesPerPixel = bytesPerPixel;
    out.stride = out.width * bytesPerPixel;
    out.pixels.resize(size_t(out.stride) * size_t(out.height));
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the target
    // row.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.pixels.data() + size_t(cinfo.output_scanline) * size_t(out.stride);
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    // For truncated data libjpeg only warns and fills in the rest, so a single warning makes the
    // file unreadable.
    if (err.warnings > 0)
        std::longjmp(err.jump, 1);
    jpeg_finish_decompress(&cinfo);
    // Finishing reads on to the end marker and can raise warnings of its own, hence the second
    // check.
    if (err.warnings > 0)
        std::longjmp(err.jump, 1);
    jpeg_destroy_decompress(&cinfo);
    return IMAGE_FILE_OK;
}
