// BMP files read by the recognition engine's support library into engine image records, as grey
// and as kept depth; every pixel of a record that is built is touched.
#include "ocr/engine/image_files.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (auto read : {ReadBmpAsGrey, ReadBmp}) {
        EngineFile* file = nullptr;
        if (EngineFileOpenMemory(&file, data, int64_t(size)) != 0)
            return 0;
        EngineImage image;
        int32_t status = 0;
        if (read(&image, file, &status) == 0) {
            unsigned sum = 0;
            const size_t bytes = size_t(image.width) * size_t(image.height) * size_t(image.pixelSize);
            for (size_t i = 0; i < bytes; ++i)
                sum += image.data[i];
            (void)sum;
            FreeEngineImage(&image);
        }
        EngineFileClose(file);
    }
    return 0;
}
