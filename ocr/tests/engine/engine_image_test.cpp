#include "ocr/engine/image_files.h"
#include "ocr/engine/image_prep.h"
#include "ocr/tests/engine/engine_test_util.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<uint8_t> RandomImage(int32_t rows, int32_t cols, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> image(size_t(rows) * size_t(cols));
    for (auto& p : image)
        p = uint8_t(random());
    return image;
}

// An engine record over a copy of the bytes (the record owns malloc'd data).
EngineImage Record(const std::vector<uint8_t>& bytes, int32_t rows, int32_t cols, int32_t pixelSize,
                   int32_t kind) {
    EngineImage record;
    record.data = static_cast<uint8_t*>(std::malloc(bytes.size() ? bytes.size() : 1));
    if (!bytes.empty())
        std::memcpy(record.data, bytes.data(), bytes.size());
    record.height = rows;
    record.width = cols;
    record.pixelSize = pixelSize;
    record.kind = kind;
    return record;
}

} // namespace

TEST(EngineImagePrep, RescaleByTwoGivesBlockMeansAsNumpyDoes) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    EngineScratch scratch;
    const std::vector<uint8_t> image = RandomImage(100, 100, 3);
    ASSERT_TRUE(WriteBytes(scratch.File("in.raw"), image));
    std::vector<uint8_t> out(50 * 50);
    RescaleImage(image.data(), 100, 100, 100, out.data(), 50, 50);
    const std::string result = RunPython(scratch, R"(
import sys, numpy as np
a = np.fromfile(sys.argv[1] + '/in.raw', dtype=np.uint8).reshape(100, 100).astype(np.int64)
(a.reshape(50, 2, 50, 2).sum(axis=(1, 3)) // 4).astype(np.uint8).tofile(sys.argv[1] + '/ref.raw')
)");
    ASSERT_EQ(result, "");
    EXPECT_EQ(out, ReadBytes(scratch.File("ref.raw")));

    // A uniform image keeps its level at any scale, up or down, less what the truncated weights lose.
    const std::vector<uint8_t> flat(37 * 23, 200);
    for (const auto& [rows, cols] : {std::pair{11, 29}, std::pair{80, 40}, std::pair{37, 23}}) {
        std::vector<uint8_t> scaled(size_t(rows) * size_t(cols));
        RescaleImage(flat.data(), 37, 23, 23, scaled.data(), rows, cols);
        for (uint8_t p : scaled)
            ASSERT_TRUE(p >= 195 && p <= 200) << rows << "x" << cols << ": " << int(p);
    }
}

// The rescale's plain definition, pixel by pixel: along each axis destination index i covers source
// [i s, (i + 1) s) (s = source / destination size), a fully covered source pixel weighs
// floor(256 / s), a cut one that weight times the part covered (truncated), and a destination
// pixel within one source pixel takes it whole (256); the weighted sum is shifted back by 16 bits.
std::vector<uint8_t> PlainRescale(const std::vector<uint8_t>& src, int32_t srcRows, int32_t srcCols,
                                  int32_t rowLength, int32_t dstRows, int32_t dstCols) {
    auto weights = [](int32_t srcSize, int32_t dstSize, int32_t i) {
        const double s = double(srcSize) / double(dstSize), from = i * s, to = (i + 1) * s;
        const int32_t w = int32_t(256.0 / s);
        int32_t first = int32_t(std::floor(from)), end = std::min(int32_t(std::ceil(to)), srcSize);
        first = std::min(first, srcSize - 1);
        end = std::max(end, first + 1);
        std::vector<std::pair<int32_t, int64_t>> taps;
        for (int32_t k = first; k < end; ++k)
            taps.emplace_back(k, end - first == 1 ? 256
                                 : k == first     ? int64_t((first + 1 - from) * w)
                                 : k == end - 1   ? int64_t((to - (end - 1)) * w)
                                                  : w);
        return taps;
    };
    std::vector<uint8_t> out(size_t(dstRows) * size_t(dstCols));
    for (int32_t i = 0; i < dstRows; ++i)
        for (int32_t j = 0; j < dstCols; ++j) {
            int64_t sum = 0;
            for (const auto& [r, wr] : weights(srcRows, dstRows, i))
                for (const auto& [c, wc] : weights(srcCols, dstCols, j))
                    sum += wr * wc * src[size_t(r) * size_t(rowLength) + size_t(c)];
            out[size_t(i) * size_t(dstCols) + size_t(j)] = uint8_t((sum >> 16) & 0xFF);
        }
    return out;
}

TEST(EngineImagePrep, RescaleEqualsItsPixelByPixelDefinition) {
    // Down and up on each axis, the axes apart, the identity, and a source row longer than its width;
    // rows wider than the 64 columns a vector step makes, whose last step is partial and whose taps
    // reach the row's end, and a reduction whose steps span more source pixels than one gathers.
    struct Case {
        int32_t srcRows, srcCols, rowLength, dstRows, dstCols;
    };
    for (const Case& c : {Case{37, 53, 53, 23, 41}, Case{20, 30, 30, 47, 61}, Case{31, 17, 20, 31, 40},
                          Case{64, 90, 96, 29, 90}, Case{25, 25, 25, 25, 25}, Case{9, 200, 200, 40, 7},
                          Case{12, 301, 301, 20, 500}, Case{7, 500, 503, 5, 261}, Case{6, 400, 400, 6, 150},
                          Case{5, 130, 130, 9, 129}}) {
        const std::vector<uint8_t> image =
            RandomImage(c.srcRows, c.rowLength, uint32_t(c.dstRows * 31 + c.dstCols));
        std::vector<uint8_t> out(size_t(c.dstRows) * size_t(c.dstCols));
        RescaleImage(image.data(), c.srcRows, c.srcCols, c.rowLength, out.data(), c.dstRows, c.dstCols);
        EXPECT_EQ(out, PlainRescale(image, c.srcRows, c.srcCols, c.rowLength, c.dstRows, c.dstCols))
            << c.srcRows << "x" << c.srcCols << " to " << c.dstRows << "x" << c.dstCols;
    }
}

TEST(EngineImagePrep, FiltersWriteTheInteriorAndThePadRepeatsTheEdge) {
    const int32_t rows = 9, cols = 12, top = 3, left = 2, bottom = 4, right = 5;
    const int32_t padded = top + rows + bottom, stride = left + cols + right;
    std::vector<uint8_t> work(size_t(padded * stride), 0xEE);
    const std::vector<uint8_t> image = RandomImage(rows, cols, 7);
    int32_t total = 0;
    ASSERT_EQ(FillPadImage(work.data(), image.data(), padded, stride, cols, top, left, top + rows - 1,
                           left + cols - 1, kImageConditionCopy, 1, 1, 1, &total),
              0);
    for (int32_t r = 0; r < padded; ++r)
        for (int32_t c = 0; c < stride; ++c) {
            const int32_t ir = std::clamp(r - top, 0, rows - 1), ic = std::clamp(c - left, 0, cols - 1);
            ASSERT_EQ(work[size_t(r * stride + c)], image[size_t(ir * cols + ic)]) << r << "," << c;
        }
    EXPECT_EQ(work[0], image[0]);
    EXPECT_EQ(work.back(), image.back());

    // A uniform image has a Laplacian of 0 everywhere.
    const std::vector<uint8_t> flat(size_t(rows * cols), 77);
    ASSERT_EQ(FillPadImage(work.data(), flat.data(), padded, stride, cols, top, left, top + rows - 1,
                           left + cols - 1, kImageConditionLaplacian, 1.3f, 1, 2, &total),
              0);
    for (uint8_t p : work)
        ASSERT_EQ(p, 0);
    EXPECT_EQ(FillPadImage(work.data(), flat.data(), padded, stride, cols, top, left, top + rows - 1,
                           left + cols - 1, kImageConditionLaplacian, 1, 1, 4, &total),
              kEngineBadMode);
    EXPECT_EQ(FillPadImage(work.data(), flat.data(), padded, stride, cols, top, left, top + rows - 1,
                           left + cols - 1, 3, 1, 1, 1, &total),
              kEngineBadMode);
    ASSERT_EQ(FillPadImage(work.data(), flat.data(), padded, stride, cols, top, left, top + rows - 1,
                           left + cols - 1, kImageConditionHaloShadow, 1, 1, 1, &total),
              0);
    for (uint8_t p : work)
        ASSERT_EQ(p, 0) << "a flat image gives 0 through the halo filter";
}

// The two filters' plain definitions, pixel by pixel with coordinates clamped to the image: the
// Laplacian against the mean of the four diagonal neighbours at distance c, and the halo sum of the
// 3 x 3 centre and the window's corners less the four 2 x 2 blocks around; each stretched to bytes.
std::vector<uint8_t> PlainFilter(const std::vector<uint8_t>& image, int32_t rows, int32_t cols, bool halo,
                                 int32_t c) {
    auto p = [&](int32_t r, int32_t k) {
        return int32_t(
            image[size_t(std::clamp(r, 0, rows - 1)) * size_t(cols) + size_t(std::clamp(k, 0, cols - 1))]);
    };
    std::vector<int32_t> values;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t k = 0; k < cols; ++k) {
            if (!halo) {
                values.push_back(
                    p(r, k) - ((p(r - c, k - c) + p(r - c, k + c) + p(r + c, k - c) + p(r + c, k + c)) >> 2));
                continue;
            }
            int32_t h = p(r - 6, k - 6) + p(r - 6, k + 6) + p(r + 6, k - 6) + p(r + 6, k + 6);
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dk = -1; dk <= 1; ++dk)
                    h += p(r + dr, k + dk);
            for (int32_t dr : {-4, -3, 3, 4})
                for (int32_t dk : {-4, -3, 3, 4})
                    h -= p(r + dr, k + dk);
            values.push_back(h);
        }
    const int32_t least = *std::min_element(values.begin(), values.end());
    const int32_t range = *std::max_element(values.begin(), values.end()) - least;
    std::vector<uint8_t> out;
    for (const int32_t v : values)
        out.push_back(halo           ? uint8_t(range == 0 ? 0 : (v - least) * 255 / range)
                      : range >= 256 ? uint8_t(std::floor(double(v - least) * 255.0 / double(range) + 0.5))
                                     : uint8_t(v - least));
    return out;
}

TEST(EngineImagePrep, FiltersEqualTheirPixelByPixelDefinitions) {
    // Rows narrower and wider than a vector step, with a partial last step; images smaller than the
    // filters' reach; soft images whose Laplacian stays below 256 levels and sharp ones beyond.
    for (const auto& [rows, cols] : {std::pair{1, 1}, std::pair{5, 7}, std::pair{9, 33}, std::pair{40, 100},
                                     std::pair{23, 64}, std::pair{70, 161}}) {
        for (const bool soft : {false, true}) {
            std::vector<uint8_t> image = RandomImage(rows, cols, uint32_t(rows * 7 + cols));
            if (soft)
                for (auto& q : image)
                    q = uint8_t(100 + q % 40);
            std::vector<uint8_t> out(image.size());
            int32_t total = 0;
            ASSERT_EQ(HaloShadow(image.data(), rows, cols, out.data(), cols, 0, 0, &total), 0);
            EXPECT_EQ(out, PlainFilter(image, rows, cols, true, 0)) << "halo " << rows << "x" << cols;
            for (const int32_t c : {2, 3}) {
                ASSERT_EQ(Laplacian(image.data(), rows, cols, out.data(), cols, 0, 0, c, 1, &total), 0);
                EXPECT_EQ(out, PlainFilter(image, rows, cols, false, c))
                    << "Laplacian " << c << " " << rows << "x" << cols << (soft ? " soft" : "");
            }
        }
    }
}

TEST(EngineImagePrep, LaplacianOverTheWholeRangeStretchesIntoBytes) {
    // L reaches 255 at a white pixel on black and -255 at a black pixel whose diagonals are white:
    // a range of 510, the last entry of the table.
    const int32_t rows = 16, cols = 16;
    std::vector<uint8_t> image(size_t(rows * cols), 0);
    image[1 * cols + 1] = 255;
    for (const auto& [r, c] : {std::pair{7, 7}, std::pair{7, 13}, std::pair{13, 7}, std::pair{13, 13}})
        image[size_t(r * cols + c)] = 255;
    std::vector<uint8_t> out(size_t(rows * cols), 0);
    int32_t total = 0;
    ASSERT_EQ(Laplacian(image.data(), rows, cols, out.data(), cols, 0, 0, 3, 1, &total), 0);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 0);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 255);
    EXPECT_EQ(out[1 * cols + 1], 255);
    EXPECT_EQ(out[10 * cols + 10], 0);
    EXPECT_GT(total, 0);
    // A narrow range is shifted, not stretched.
    std::vector<uint8_t> soft(size_t(rows * cols), 100);
    soft[6 * cols + 6] = 140;
    ASSERT_EQ(Laplacian(soft.data(), rows, cols, out.data(), cols, 0, 0, 2, 3, &total), 0);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 50) << "L from -10 to 40";
}

TEST(EngineImageFiles, WinAndPostScriptLayouts) {
    EngineScratch scratch;
    EngineImage grey = Record({1, 2, 3, 4, 5, 6}, 2, 3, 1, 1);
    int32_t status = -1;
    ASSERT_EQ(SaveImage(&grey, scratch.File("a.win").c_str(), &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadBytes(scratch.File("a.win")),
              (std::vector<uint8_t>{3, 0, 2, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
    FreeEngineImage(&grey);

    for (const int32_t n : {31, 32}) {
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            bytes[size_t(i)] = uint8_t(i * 8 + 10);
        EngineImage line = Record(bytes, 1, n, 1, 1);
        ASSERT_EQ(SaveImage(&line, scratch.File("l.ps").c_str(), &status), 0);
        const std::vector<uint8_t> file = ReadBytes(scratch.File("l.ps"));
        const std::string text(file.begin(), file.end());
        std::string head = "%!\n/#copies 1 def\ninitmatrix\n 72 72 translate\n " + std::to_string(n) +
                           " 1 scale\n " + std::to_string(n) + " 1 8\n[" + std::to_string(n) +
                           " 0 0 -1 0 1]\n{<\n";
        ASSERT_EQ(text.substr(0, head.size()), head);
        std::string hex;
        for (int32_t i = 0; i < n; ++i) {
            char h[3];
            std::snprintf(h, sizeof h, "%.2X", bytes[size_t(i)]);
            hex += h;
            if (i == 30 || i == n - 1)
                hex += "\n";
        }
        EXPECT_EQ(text.substr(head.size()), hex + ">} image\nshowpage\n") << n;
        FreeEngineImage(&line);
    }

    // A colour record saved as PostScript is left grey.
    EngineImage colour = Record({10, 20, 30, 200, 100, 50}, 1, 2, 3, 4);
    ASSERT_EQ(SaveImage(&colour, scratch.File("c.PS").c_str(), &status), 0);
    EXPECT_EQ(colour.pixelSize, 1);
    EXPECT_EQ(colour.kind, 1);
    EXPECT_EQ(colour.data[0], GreyOf(10, 20, 30));
    EXPECT_EQ(colour.data[1], GreyOf(200, 100, 50));
    FreeEngineImage(&colour);

    // Records BMP cannot hold go to a raw record; a path that cannot be opened fails.
    EngineImage wide = Record({1, 2, 3, 4}, 1, 2, 2, 1);
    ASSERT_EQ(SaveImage(&wide, scratch.File("w.bmp").c_str(), &status), 0);
    EXPECT_EQ(ReadBytes(scratch.File("w.bmp")),
              (std::vector<uint8_t>{'W', 'Q', 'B', 'M', 1, 0, 0, 0, 2, 0, 0, 0, 2, 0,
                                    0,   0,   1,   0,   0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(SaveImage(&wide, scratch.File("no/such/x.bmp").c_str(), &status), -1);
    EXPECT_EQ(status, kEngineFileFailed);
    EXPECT_EQ(SaveRawImage(&wide, scratch.File("no/such/x.raw").c_str(), &status), -1);
    EXPECT_EQ(status, kEngineRefLogFailed);
    FreeEngineImage(&wide);
}

TEST(EngineImageFiles, BmpRowsArePaddedAndStoredBottomUp) {
    EngineScratch scratch;
    EngineImage grey = Record({1, 2, 3, 4, 5, 11, 12, 13, 14, 15}, 2, 5, 1, 1);
    int32_t status = -1;
    ASSERT_EQ(SaveImage(&grey, scratch.File("g.bmp").c_str(), &status), 0);
    const std::vector<uint8_t> file = ReadBytes(scratch.File("g.bmp"));
    ASSERT_EQ(file.size(), 14u + 40 + 1024 + 16);
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[10], 0x36); // pixels at 1078
    EXPECT_EQ(file[11], 0x04);
    const std::vector<uint8_t> pixels(file.end() - 16, file.end());
    EXPECT_EQ(pixels, (std::vector<uint8_t>{11, 12, 13, 14, 15, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
    FreeEngineImage(&grey);

    EngineImage flip = Record({1, 2, 3, 4, 5, 6}, 2, 3, 1, 1);
    ASSERT_EQ(FlipImage(&flip, "cR"), 0);
    EXPECT_EQ(std::vector<uint8_t>(flip.data, flip.data + 6), (std::vector<uint8_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(FlipImage(&flip, "x"), -1);
    flip.pixelSize = 5;
    EXPECT_EQ(FlipImage(&flip, "c"), -1);
    FreeEngineImage(&flip);
}

TEST(EngineImageFiles, BmpsAgreeWithPillowBothWays) {
    REQUIRE_PEER(HavePython("PIL, numpy"), "Pillow or numpy missing");
    EngineScratch scratch;
    // Pillow writes one BMP of each depth it writes (1, 8 grey, 8 with a colour palette, 24) and
    // the pixels our readers should give: grey by our weights, colour as blue, green, red.
    const std::string made = RunPython(scratch, R"(
import sys, numpy as np
from PIL import Image
d = sys.argv[1]
rng = np.random.default_rng(5)
def grey(rgb):
    r, g, b = (rgb[..., i].astype(np.float64) for i in range(3))
    return np.minimum(0.301 * r + 0.586 * g + 0.113 * b + 0.5, 255).astype(np.uint8)
w, h = 13, 7
rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
images = {'L': Image.fromarray(rgb[..., 0], 'L'), '1': Image.fromarray(rgb[..., 1] > 127).convert('1'),
          'P': Image.fromarray(rgb, 'RGB').quantize(16), 'RGB': Image.fromarray(rgb, 'RGB')}
for mode, im in images.items():
    im.save(f'{d}/{mode}.bmp')
    back = np.asarray(Image.open(f'{d}/{mode}.bmp').convert('RGB'))
    grey(back).tofile(f'{d}/{mode}.grey')
    if mode in ('L', '1'):
        back[..., 0].copy().tofile(f'{d}/{mode}.read')
    else:
        back[..., ::-1].copy().tofile(f'{d}/{mode}.read')
)");
    ASSERT_EQ(made, "");
    for (const char* mode : {"L", "1", "P", "RGB"}) {
        EngineFile* handle = nullptr;
        ASSERT_EQ(EngineFileOpen(&handle, scratch.File(std::string(mode) + ".bmp").c_str(), "rb"), 0);
        EngineImage grey, kept;
        int32_t status = -1;
        ASSERT_EQ(ReadBmpAsGrey(&grey, handle, &status), 0) << mode;
        ASSERT_EQ(EngineFileSeek(handle, 0, SEEK_SET), 0);
        ASSERT_EQ(ReadBmp(&kept, handle, &status), 0) << mode;
        EngineFileClose(handle);
        EXPECT_EQ(grey.width, 13);
        EXPECT_EQ(grey.height, 7);
        const std::vector<uint8_t> greyRef = ReadBytes(scratch.File(std::string(mode) + ".grey"));
        const std::vector<uint8_t> keptRef = ReadBytes(scratch.File(std::string(mode) + ".read"));
        // Grey palettes read as their levels; colour by the grey weights.
        const bool greyPalette = std::string(mode) == "L" || std::string(mode) == "1";
        EXPECT_EQ(std::vector<uint8_t>(grey.data, grey.data + 13 * 7), greyPalette ? keptRef : greyRef)
            << mode;
        EXPECT_EQ(std::vector<uint8_t>(kept.data, kept.data + size_t(13 * 7 * kept.pixelSize)), keptRef)
            << mode;

        // Ours, written back, opens in Pillow with the same pixels.
        ASSERT_EQ(SaveImage(&kept, scratch.File(std::string(mode) + ".ours.bmp").c_str(), &status), 0);
        FreeEngineImage(&grey);
        FreeEngineImage(&kept);
    }
    const std::string check = RunPython(scratch, R"(
import sys, numpy as np
from PIL import Image
d = sys.argv[1]
for mode in ('L', '1', 'P', 'RGB'):
    ours = np.asarray(Image.open(f'{d}/{mode}.ours.bmp').convert('RGB'))
    theirs = np.asarray(Image.open(f'{d}/{mode}.bmp').convert('RGB'))
    if not np.array_equal(ours, theirs):
        print(mode, 'differs')
)");
    EXPECT_EQ(check, "");

    // Damaged files: truncated pixel data, a zero width, RLE compression.
    const std::vector<uint8_t> good = ReadBytes(scratch.File("L.bmp"));
    for (int damage = 0; damage < 3; ++damage) {
        std::vector<uint8_t> bad = good;
        int expect = 1;
        if (damage == 0)
            bad.resize(bad.size() - 5);
        if (damage == 1)
            std::memset(&bad[18], 0, 4);
        if (damage == 2) {
            bad[30] = 1;
            expect = 3;
        }
        EngineFile* handle = nullptr;
        ASSERT_EQ(EngineFileOpenMemory(&handle, bad.data(), int64_t(bad.size())), 0);
        EngineImage image;
        int32_t status = 0;
        EXPECT_EQ(ReadBmpAsGrey(&image, handle, &status), -1);
        EXPECT_EQ(status, expect) << damage;
        EXPECT_EQ(image.data, nullptr);
        EngineFileClose(handle);
    }
}
