// Engine configurations through the adapter's check: the settings a product file or a client hands
// the fixed-font tool, taken from the input as a record (20 int32 and float settings, the training
// character, then the fielding layout text). A configuration that passes must be one the engine can
// be given.
#include "ocr/engine/ocr_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    template <class T> T Take() {
        T value{};
        if (at + sizeof value <= size)
            std::memcpy(&value, data + at, sizeof value);
        at += sizeof value;
        return value;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    OcrConfig config;
    OcrConfigData& c = *config.Data();
    c.readType = in.Take<int32_t>();
    c.imageWidth = in.Take<int32_t>();
    c.imageHeight = in.Take<int32_t>();
    c.imageCondition = in.Take<int32_t>();
    c.checksumFunction = in.Take<int32_t>();
    c.trainingCharBoxTop = in.Take<int32_t>();
    c.trainingCharBoxLeft = in.Take<int32_t>();
    c.trainingCharBoxBottom = in.Take<int32_t>();
    c.trainingCharBoxRight = in.Take<int32_t>();
    c.contrast = in.Take<int32_t>();
    c.colScale = in.Take<float>();
    c.rowScale = in.Take<float>();
    for (int32_t& value : c.lPP)
        value = in.Take<int32_t>();
    for (float& value : c.fPP)
        value = in.Take<float>();
    c.trainingChar = in.Take<uint8_t>();
    if (in.at < size)
        c.fieldingLayout = std::string(reinterpret_cast<const char*>(data + in.at), size - in.at).c_str();

    const OcrConfig copy = config;
    const int rc = config.Check();
    if (copy.Check() != rc)
        std::abort();
    if (rc == 0) {
        // What the engine relies on once a configuration passed.
        const bool fits = c.colScale >= 0.3f && c.colScale <= float(c.imageWidth) && c.rowScale >= 0.3f &&
                          c.rowScale <= float(c.imageHeight) && c.trainingCharBoxBottom < c.imageHeight &&
                          c.trainingCharBoxRight < c.imageWidth && c.trainingCharBoxTop >= 0 &&
                          c.trainingCharBoxLeft >= 0 && c.lPP[1] > 0 && c.lPP[6] > 0;
        if (!fits)
            std::abort();
    } else if (rc > -1021 || rc < -1030) {
        std::abort();
    }
    return 0;
}
