// Image files that stand in for the camera sensor: BMP, PNG and JPEG decoded
// into one of the three pixel layouts the digitizer copies from. Anything else
// is refused, so a file never reaches the sensor in a layout nobody expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

enum class ImageFilePixelFormat : uint32_t {
    None = 0,
    Rgb24 = 0x21808,    // blue, green, red
    Rgb32 = 0x22009,    // blue, green, red, unused
    Indexed8 = 0x30803, // palette index (or grey value), palette not applied
};

enum : int {
    IMAGE_FILE_OK = 0,
    IMAGE_FILE_UNREADABLE = -1,  // cannot be opened, truncated, corrupt or too large
    IMAGE_FILE_UNSUPPORTED = -2, // a valid image in a pixel layout we do not take
};

struct DecodedImageFile {
    int32_t width = 0;
    int32_t height = 0;
    ImageFilePixelFormat format = ImageFilePixelFormat::None;
    int32_t bytesPerPixel = 0;
    int32_t stride = 0;          // bytes per row, rows top-down without padding
    std::vector<uint8_t> pixels; // stride * height bytes, unless the rows are read in place
    // Rows read in place in the file's own bytes (ReadImageFileInPlace): the top row and the step
    // to the next, negative for a bottom-up file. Null when the rows are in `pixels`.
    const uint8_t* inPlaceTop = nullptr;
    int64_t inPlaceStep = 0;

    const uint8_t* Row(int32_t y) const {
        return inPlaceTop ? inPlaceTop + int64_t(y) * inPlaceStep
                          : pixels.data() + size_t(y) * size_t(stride);
    }
    // Empty again, keeping the pixel memory for the next file of a sequence.
    void Reset() {
        width = height = bytesPerPixel = stride = 0;
        format = ImageFilePixelFormat::None;
        pixels.clear();
        inPlaceTop = nullptr;
        inPlaceStep = 0;
    }
};

// Largest image accepted, in either direction and in pixels overall; a file that
// declares more is refused before anything is allocated.
constexpr int32_t kImageFileMaxSide = 32767;
constexpr int64_t kImageFileMaxPixels = int64_t(64) << 20;

// The format is recognised from the content, not the name. `message` (may be
// null) receives a short reason on failure. `out` keeps its pixel memory, so a
// caller that decodes file after file into one object allocates once.
int DecodeImageFile(const char* path, DecodedImageFile& out, std::string* message);
int DecodeImageMemory(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message);
// The same, but the file's bytes go into `bytes` (kept by the caller and reused file after file)
// and the rows of an uncompressed BMP are read where they lie in them, without a copy: `out` is
// then valid only while `bytes` stays as it is. `opened` (may be null) receives the status of the
// file as opened, before its bytes were read: what was read is that file, whatever the path names
// afterwards.
int ReadImageFileInPlace(const char* path, std::vector<uint8_t>& bytes, DecodedImageFile& out,
                         std::string* message, struct stat* opened = nullptr);

// Decoders of the single formats, on the whole file held in memory.
int DecodeBmp(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message);
// A BMP whose rows stay in `data` (see DecodedImageFile::inPlaceTop).
int DecodeBmpInPlace(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message);
int DecodePng(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message);
int DecodeJpeg(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message);
