#include "platform/imagefile/image_file.h"

#include <cstdio>
#include <cstring>

namespace {

// The largest legitimate file is a 32-bit BMP at the pixel limit; anything
// longer is not read into memory at all.
constexpr long kMaxFileBytes = long(kImageFileMaxPixels) * 4 + (1L << 20);

void SetMessage(std::string* message, const char* text) {
    if (message)
        *message = text;
}

} // namespace

int DecodeImageMemory(const uint8_t* data, size_t size, DecodedImageFile& out, std::string* message) {
    out = DecodedImageFile();
    if (data && size >= 2 && data[0] == 'B' && data[1] == 'M')
        return DecodeBmp(data, size, out, message);
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (data && size >= 8 && std::memcmp(data, kPngSignature, 8) == 0)
        return DecodePng(data, size, out, message);
    if (data && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
        return DecodeJpeg(data, size, out, message);
    SetMessage(message, "not a BMP, PNG or JPEG file");
    return IMAGE_FILE_UNREADABLE;
}

int DecodeImageFile(const char* path, DecodedImageFile& out, std::string* message) {
    out = DecodedImageFile();
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) {
        SetMessage(message, "cannot open the file");
        return IMAGE_FILE_UNREADABLE;
    }
    std::vector<uint8_t> bytes;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || size > kMaxFileBytes || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        SetMessage(message, size > kMaxFileBytes ? "file too large" : "cannot read the file");
        return IMAGE_FILE_UNREADABLE;
    }
    bytes.resize(size_t(size));
    const size_t got = size > 0 ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
    std::fclose(file);
    if (got != bytes.size()) {
        SetMessage(message, "cannot read the file");
        return IMAGE_FILE_UNREADABLE;
    }
    return DecodeImageMemory(bytes.data(), bytes.size(), out, message);
}
