#include "imaging/export/pgm_export.h"

#include "imaging/image/base_image_data.h"

#include <cstdio>

namespace {

// Header for width x height, then the first n bytes; false when the file cannot be opened or not
// everything was written.
bool WritePgm(const char* path, const uint8_t* bytes, int width, int height, size_t n) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fprintf(f, "P5\n#greyscale image\n%d %d\n255\n", width, height) > 0;
    ok = ok && std::fwrite(bytes, 1, n, f) == n;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

} // namespace

bool WritePgmFile(const CBaseImageData& image, const char* path) {
    const uint8_t* grey = image.GetBuffer();
    if (!grey || !path)
        return false;
    size_t n = size_t(image.rowBytes) * size_t(image.rows);
    if (n > size_t(image.totalBytes))
        n = size_t(image.totalBytes);
    return WritePgm(path, grey, image.rowBytes, image.rows, n);
}

bool WritePgmBytes(const uint8_t* bytes, int width, int height, const char* path) {
    if (!bytes || !path || width < 0 || height < 0)
        return false;
    return WritePgm(path, bytes, width, height, size_t(width) * size_t(height));
}
