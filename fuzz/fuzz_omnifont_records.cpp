// The omni-font reader's outside input. Byte 0 picks the path:
//   0: a learned-character export buffer (font files, font uploads) is imported, a small line
//      is read with it, and export -> import -> export must give the same bytes;
//   1: a character constraint (position, width, text) is set and a line is read with it;
//   2: an image (width, height, settings, then pixels) is read with a trained list.
#include "ocr/omnifont/ofo_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises the omni-font reader with a learned list, a constraint or an image from the input, and
// aborts when a result breaks a rule. The entry strips the selector byte and passes the rest to
// one of three functions, each of which builds its own reader. Line draws a fixed sample,
// TrainLine teaches its characters for the constraint and image paths, and ReadLine is the shared
// step that checks the result count.
constexpr int32_t kWidth = 96, kHeight = 32;

// Right and bottom are exclusive, so 8 to 20 covers 12 columns. Nothing is clipped and the row
// stride is kWidth, so the rectangle must lie inside a kWidth by kHeight image.
void Fill(std::vector<uint8_t>& image, int32_t left, int32_t top, int32_t right, int32_t bottom,
          uint8_t value) {
    for (int32_t y = top; y < bottom; ++y)
        for (int32_t x = left; x < right; ++x)
            image[size_t(y * kWidth + x)] = value;
}

// A line of three blocky characters: a ring, a T and an L.
std::vector<uint8_t> Line() {
    std::vector<uint8_t> image(size_t(kWidth * kHeight), 200);
    Fill(image, 8, 6, 20, 26, 30);
    // Puts the background back inside the block just drawn, leaving a ring with walls 3 pixels
    // thick. It has to follow the dark fill, which would otherwise cover the hole.
    Fill(image, 11, 9, 17, 23, 200);
    Fill(image, 36, 6, 48, 9, 30);
    Fill(image, 40, 6, 44, 26, 30);
    Fill(image, 64, 6, 67, 26, 30);
    Fill(image, 64, 23, 76, 26, 30);
    return image;
}

void TrainLine(COfoReaderIntensityThresholding& reader, const std::vector<uint8_t>& image) {
    const OfoRect whole{0, 0, kWidth, kHeight};
    // These boxes repeat the extents drawn in Line, so moving a character there means changing its
    // box here.
    const OfoRect boxes[3] = {{8, 6, 20, 26}, {36, 6, 48, 26}, {64, 6, 76, 26}};
    const char* labels[3] = {"O", "T", "L"};
    for (int i = 0; i < 3; ++i)
        reader.Train(image.data(), nullptr, kWidth, &boxes[i], &whole, 1, labels[i], i == 0);
}

void ReadLine(COfoReaderIntensityThresholding& reader, const std::vector<uint8_t>& image, int32_t width,
              int32_t height) {
    const OfoRect whole{0, 0, width, height};
    OfoCharResult results[16];
    std::vector<uint8_t> binary(size_t(width) * size_t(height));
    int32_t count = 0;
    // The return code is dropped because a refusal is acceptable; count then keeps its 0 unless
    // Read changed it. The last argument matches the size of results, which is why a count above
    // 16 is an error.
    reader.Read(image.data(), nullptr, width, &whole, 0, &count, results, binary.data(), nullptr, 16);
    if (count < 0 || count > 16)
        std::abort();
}

void Import(const uint8_t* data, size_t size) {
    COfoReaderIntensityThresholding reader;
    if (reader.LoadLearnedObjectList(data, int64_t(size)) != 0)
        return;
    ReadLine(reader, Line(), kWidth, kHeight);
    uint8_t* first = nullptr;
    int32_t firstLength = 0;
    if (reader.ExportLearnedObjects(&first, &firstLength) != 0)
        return;
    COfoReaderIntensityThresholding copy;
    uint8_t* second = nullptr;
    int32_t secondLength = 0;
    // The order matters: the lengths are compared before memcmp, so it never runs past the shorter
    // buffer.
    if (copy.LoadLearnedObjectList(first, firstLength) != 0 ||
        copy.ExportLearnedObjects(&second, &secondLength) != 0 || secondLength != firstLength ||
        std::memcmp(first, second, size_t(firstLength)) != 0)
        std::abort();
    // The caller owns both exported buffers and releases them with free.
    std::free(first);
    std::free(second);
}

void Constrain(const uint8_t* data, size_t size) {
    if (size < 2)
        return;
    COfoReaderIntensityThresholding reader;
    const std::vector<uint8_t> image = Line();
    TrainLine(reader, image);
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2); // stops at a NUL inside
    // The position is 0 to 255, but the width is taken as signed: byte 200 becomes -56, so
    // negative widths are tried too.
    reader.SetCharacterConstraint(text.c_str(), int32_t(data[0]), int32_t(int8_t(data[1])));
    reader.SetCharacterConstraint(text.c_str(), 1, 1);
    ReadLine(reader, image, kWidth, kHeight);
}

void ReadImage(const uint8_t* data, size_t size) {
    // Four setting bytes and at least one pixel byte; without that pixel the modulo below would
    // divide by zero.
    if (size < 5)
        return;
    const int32_t width = 1 + data[0] % 64, height = 1 + data[1] % 48;
    const uint8_t settings = data[2], more = data[3];
    std::vector<uint8_t> image(size_t(width) * size_t(height));
    // A short input is repeated to fill the image: with 3 pixel bytes, the fourth pixel takes the
    // first one again.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = data[4 + i % (size - 4)];
    COfoReaderIntensityThresholding reader;
    TrainLine(reader, Line());
    // The settings byte splits into separate bit fields. For 0x4B, polarity, threshold mode and
    // processing flags are each 1, and the minimum stroke size is 2.
    reader.SetPolarity(settings & 1);
    reader.SetThresholdMode((settings >> 1) & 3);
    reader.SetFixedThresholds(0, 100);
    // The setters below share bits of this byte, so their values are not independent. A value of 9
    // gives 2 threshold blocks, a minimum stroke width of 2, a width range of 4 to 999, and
    // tall-box dropping on.
    reader.SetThresholdBlocks(1 + (more & 7));
    reader.SetProcessingFlags((settings >> 3) & 7);
    reader.SetMinStrokeSize(1 + ((settings >> 6) & 3));
    reader.SetMinStrokeWidth(1 + ((more >> 3) & 3));
    reader.SetMaxCharacterGap((more >> 5) & 7);
    reader.SetCharacterWidthRange(more & 8 ? 4 : 0, more & 16 ? 12 : 999);
    reader.SetCharacterHeightRange(0, more & 32 ? 10 : 999);
    reader.SetMinCharacterCount(more & 64 ? 2 : 0);
    reader.SetWidthRegularityWeight(more & 128 ? 3 : 0);
    reader.SetDropTallBoxes(more & 1);
    // Nonzero scan modes are kept to images of at most 1024 pixels: 32 by 32 may use one, 33 by 32
    // gets mode 0.
    reader.SetScanMode(width * height <= 1024 ? (more >> 1) % 3 : 0);
    reader.SetMinScanScore(50);
    reader.SetScanMargin(2);
    ReadLine(reader, image, width, height);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The remainder accepts every selector value, so byte 7 leads to the constraint path just as 1
    // does.
    switch (data[0] % 3) {
    case 0:
        Import(data + 1, size - 1);
        break;
    case 1:
        Constrain(data + 1, size - 1);
        break;
    default:
        ReadImage(data + 1, size - 1);
        break;
    }
    return 0;
}
