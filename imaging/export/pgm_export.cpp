#include "imaging/export/pgm_export.h"

#include "imaging/image/base_image_data.h"

#include <cstdio>

bool WritePgmFile(const CBaseImageData& image, const char* path) {
    const uint8_t* grey = image.GetBuffer();
    if (!grey || !path)
        return false;
    std::FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fprintf(f, "P5\n#greyscale image\n%d %d\n255\n", image.rowBytes, image.rows) > 0;
    size_t n = size_t(image.rowBytes) * size_t(image.rows);
    if (n > size_t(image.totalBytes))
        n = size_t(image.totalBytes);
    ok = ok && std::fwrite(grey, 1, n, f) == n;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}
