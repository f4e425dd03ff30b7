// Image files as the digitizer reads them from the host: every decoder gets the
// input, and a decoded image is walked row by row so that any size that
// disagrees with its pixel buffer shows up under the sanitizers.

#include "platform/imagefile/image_file.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodedImageFile image;
    std::string message;
    int (*const decoders[])(const uint8_t*, size_t, DecodedImageFile&, std::string*) = {
        DecodeImageMemory, DecodeBmp, DecodeBmpInPlace, DecodePng, DecodeJpeg};
    for (auto decode : decoders) {
        if (decode(data, size, image, &message) != IMAGE_FILE_OK)
            continue;
        unsigned sum = 0;
        for (int32_t y = 0; y < image.height; ++y)
            sum += image.Row(y)[image.stride - 1];
        (void)sum;
    }
    return 0;
}
