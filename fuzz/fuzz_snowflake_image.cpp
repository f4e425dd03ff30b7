// Feeds binary images to the SnowFlake reader. Bytes 0-1: width (16 + byte 0 + 256 x bit 0 of byte 1), byte
// 2: settings (bit 0 polarity, bits 1-3 expected ECC level (7 any), bits 4-6 expected format (7 any), bit 7
// density search off with a density from byte 3), byte 3: density value and mode, byte 4: method (0, 1 grey;
// else two-level); the rest the pixels, row by row (bit 0 the dot for a two-level image). The reader
// answers 0 or 1 with one of its messages and a text of at most 255 characters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codes/matrix/snowflake_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6)
        return 0;
    const int width = 16 + data[0] + 256 * (data[1] & 1);
    const int settings = data[2], density = data[3], method = data[4] % 3;
    const size_t pixels = size - 5;
    const int height = static_cast<int>(pixels / width);
    if (height < 16)
        return 0;
    std::vector<uint8_t> grey(data + 5, data + 5 + static_cast<size_t>(width) * height);
    std::vector<uint8_t> work(grey.size(), 0);
    if (method == 2)
        for (size_t i = 0; i < grey.size(); ++i)
            work[i] = grey[i] & 1;
    CSnowFlakeReader reader;
    reader.SetImageSize(width, height);
    reader.SetBinarization(method, 128);
    reader.SetPolarity(settings & 1);
    const int ecc = settings >> 1 & 7, format = settings >> 4 & 7;
    reader.SetEccLevel(ecc == 7 ? 255 : ecc);
    reader.SetFormat(format == 7 ? 255 : format);
    if (settings & 0x80) {
        reader.SetDensity(density & 31);
        reader.SetDensitySearch(0);
    }
    reader.SetMode(density >> 5);
    const int r = reader.Decode(method == 2 ? nullptr : grey.data(), work.data());
    if (r != 0 && r != 1)
        __builtin_trap();
    if (std::strlen(reader.GetText()) > 255)
        __builtin_trap();
    static const char* const kMessages[] = {"",
                                            "Code not found",
                                            "Corner dots not found",
                                            "Orientation dots not found",
                                            "Code density not found",
                                            "Code density found does not match specified density",
                                            "ECC unable to retrieve data"};
    bool known = false;
    for (const char* m : kMessages)
        known = known || std::string(m) == reader.GetMessage();
    if (!known || (r == 1 && reader.GetText()[0] == 0))
        __builtin_trap();
    return 0;
}
