// The Ambrotex decoder on grey images: symbols from the test renderer (self-consistency) located,
// sampled and read at every square size and the rectangular sizes, turned, blurred and noisy; the
// image and window limits; a fixed size past the matrix limit; a component too small to be a
// candidate.
#include "codes/matrix/ambrotex_decoder.h"
#include "codes/tests/ambrotex_test_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

namespace {

// Runs the whole image path: Scene draws an encoded matrix as grey pixels and AxDecodeImage has to
// locate, sample and decode it. Payload supplies text that fills a symbol, and ImageRead holds the
// context together with the settings a read needs. Those settings live in the records and carry
// over between runs, so tests that change them build a fresh ImageRead. A result of 1 means the
// symbol was read.
struct ContextDeleter {
    void operator()(AxContext* c) const { AxFreeContext(c); }
};

struct ImageRead {
    std::unique_ptr<AxContext, ContextDeleter> ctx{AxAllocContext()};
    AxSymbolRecord symbol;
    AxOptionsRecord options;
    AxDrawRecord draw;
    AxExtraRecord extra;
    char text[kAxTextBytes] = {};
    ImageRead() {
        symbol.w[AX_MATRIX_SIZE] = 16;
        symbol.w[AX_LOCATE_MODE] = 1;
        symbol.w[AX_SYMBOL_COUNT] = 1;
        options.w[AX_BITS_PER_CELL] = 16; // the caller doubles it
        options.w[AX_SAMPLE_WIDTH] = 3;
        // Lies beyond any accepted image, so the decoder has to pull the window in to the image
        // itself.
        options.w[AX_WINDOW_RIGHT] = 10000;
        options.w[AX_WINDOW_BOTTOM] = 10000;
    }
    // The image is taken by value, so the caller's pixels stay unchanged whatever the decoder does
    // with its buffer.
    int Run(std::vector<uint8_t> image, int width, int height) {
        return AxDecodeImage(width, height, image.data(), text, &symbol, &options, &draw, &extra, ctx.get());
    }
};

// The matrix drawn with `cell` pixels per cell, turned by angle degrees about its centre, on a light
// background; rendered at 4x and averaged down.
std::vector<uint8_t> Scene(const axtest::Matrix& m, int width, int height, double cell, double angle) {
    std::vector<uint8_t> image(static_cast<size_t>(width * height));
    const double a = angle * 3.14159265358979323846 / 180, ca = std::cos(a), sa = std::sin(a);
    const double cx = width / 2.0, cy = height / 2.0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int dark = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    // Works backwards from each image sample to a cell, which leaves no holes in a
                    // turned symbol. The 16 samples sit at offsets 0.125, 0.375, 0.625 and 0.875
                    // within the pixel.
                    const double px = x + (sx + 0.5) / 4 - cx, py = y + (sy + 0.5) / 4 - cy;
                    const double u = (px * ca + py * sa) / cell + m.columns / 2.0;
                    const double v = (-px * sa + py * ca) / cell + m.rows / 2.0;
                    // Floor, not a plain cast: a cast would turn -0.3 into 0 and widen the first
                    // row and column beyond the symbol's edge.
                    const int c = static_cast<int>(std::floor(u)), r = static_cast<int>(std::floor(v));
                    if (c >= 0 && r >= 0 && c < m.columns && r < m.rows && m.at(r, c))
                        ++dark;
                }
            // No dark samples give 210, all 16 give 40, and an edge pixel half covered gives 125.
            image[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>(210 - dark * 170 / 16);
        }
    return image;
}

// Fills the payload exactly with characters from '0' to 'Z'. None is a zero byte, so the text
// cannot end early, and salt shifts the pattern between sizes.
std::string Payload(int size, int t, int salt) {
    const AxLayout l = AxGetLayout(size, t);
    std::string s;
    for (int i = 0; i < l.payload; ++i)
        s.push_back(static_cast<char>('0' + (i * 3 + salt) % 43));
    return s;
}

TEST(AmbrotexImage, EverySquareSizeReads) {
    for (int size = 10; size <= 48; size += 2) {
        const std::string data = Payload(size, 2, size);
        const axtest::Matrix m = axtest::EncodeSquare(data, size, 2);
        // Cells are 8 pixels up to size 45 and shrink after that: size 48 gets 7.5, so the symbol
        // stays 360 pixels wide and still fits the 420-pixel height when tilted by 3 degrees.
        const double cell = std::min(8.0, 360.0 / size);
        ImageRead r;
        const int result = r.Run(Scene(m, 480, 420, cell, 3.0), 480, 420);
        ASSERT_EQ(result, 1) << "size " << size << ": " << r.text;
        EXPECT_EQ(std::string(r.text), data);
        // No fixed size was set, so the decoder had to arrive at the right side by itself.
        EXPECT_EQ(r.ctx->triedColumns, size);
    }
}

TEST(AmbrotexImage, TurnedBlurredNoisyAndUpsideDown) {
    const std::string data = Payload(20, 4, 1);
    const axtest::Matrix m = axtest::EncodeSquare(data, 20, 4);
    std::mt19937 rng(11);
    for (double angle : {0.0, 17.0, 90.0, 180.0, 241.0}) {
        std::vector<uint8_t> image = Scene(m, 400, 400, 9, angle);
        // The blur reads from image and writes to this copy, so sums never include pixels already
        // blurred. The outermost pixels keep their old values.
        std::vector<uint8_t> blurred(image);
        for (int y = 1; y < 399; ++y)
            for (int x = 1; x < 399; ++x) {
                int sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        sum += image[static_cast<size_t>((y + dy) * 400 + x + dx)];
                blurred[static_cast<size_t>(y * 400 + x)] = static_cast<uint8_t>(sum / 9);
            }
        // The clamp below keeps the noisy value within a byte; without it a bright pixel could
        // wrap round to dark.
        std::normal_distribution<double> noise(0, 6);
        for (uint8_t& p : blurred)
            p = static_cast<uint8_t>(std::clamp(p + noise(rng), 5.0, 255.0));
        ImageRead r;
        ASSERT_EQ(r.Run(blurred, 400, 400), 1) << angle << ": " << r.text;
        EXPECT_EQ(std::string(r.text), data);
        // Only the half turn has its rotation checked; at the other angles the text alone counts.
        if (angle == 180.0) {
            EXPECT_EQ(r.ctx->rotation, 2);
        }
    }
}

TEST(AmbrotexImage, MixedPolarityTakesTheMajorityOfFourSamples) {
    const std::string data = Payload(22, 2, 5);
    const axtest::Matrix m = axtest::EncodeSquare(data, 22, 2);
    ImageRead r;
    // The other tests here keep locate mode 1. Cells of 12 pixels leave room for several samples
    // inside each one.
    r.symbol.w[AX_LOCATE_MODE] = 2;
    ASSERT_EQ(r.Run(Scene(m, 400, 400, 12, 9.0), 400, 400), 1) << r.text;
    EXPECT_EQ(std::string(r.text), data);
}

TEST(AmbrotexImage, RectangularSizesAndFixedSize) {
    for (int s : {13, 17, 21}) {
        // The capacity is that of the square of side s + 1, from which the rectangle is unfolded.
        // Four characters are kept, and the encoder pads the rest with zeros.
        const std::string data = Payload(s + 1, 2, s).substr(0, 4);
        const axtest::Matrix m = axtest::EncodeRectangle(data, s, 2);
        for (double angle : {0.0, 180.0}) {
            // The rectangular sizes are read only as a fixed size: the size list holds even sides.
            ImageRead r;
            r.symbol.w[AX_FIXED_SIZE] = 1;
            // The odd size itself is passed, not the side of the square: 13 stands for a symbol of
            // 26 x 8 cells.
            r.symbol.w[AX_MATRIX_SIZE] = static_cast<int16_t>(s);
            ASSERT_EQ(r.Run(Scene(m, 480, 300, 8, angle), 480, 300), 1)
                << s << " " << angle << ": " << r.text;
            EXPECT_EQ(std::string(r.text), data);
        }
    }
    const axtest::Matrix m = axtest::EncodeSquare("FIXED", 16, 2);
    ImageRead r;
    r.symbol.w[AX_FIXED_SIZE] = 1;
    r.symbol.w[AX_MATRIX_SIZE] = 16;
    ASSERT_EQ(r.Run(Scene(m, 300, 300, 10, 0), 300, 300), 1);
    EXPECT_EQ(std::string(r.text), "FIXED");
    // 50 is past the matrix limit: skipped, nothing attempted.
    ImageRead past;
    past.symbol.w[AX_FIXED_SIZE] = 1;
    past.symbol.w[AX_MATRIX_SIZE] = 50;
    // The scene holds a readable size 16 symbol, so the refusal comes from the requested size and
    // not from an empty image.
    EXPECT_EQ(past.Run(Scene(m, 300, 300, 10, 0), 300, 300), AX_ERR_NOT_ATTEMPTED);
    EXPECT_STREQ(past.text, "No Data Decoded");
}

TEST(AmbrotexImage, LimitsAndWindow) {
    ImageRead r;
    // The largest image is 640 x 480; each call exceeds it by a single column or row.
    EXPECT_EQ(r.Run(std::vector<uint8_t>(641 * 480, 200), 641, 480), AX_ERR_SIZE);
    EXPECT_EQ(r.Run(std::vector<uint8_t>(640 * 481, 200), 640, 481), AX_ERR_SIZE);
    ImageRead w;
    w.options.w[AX_WINDOW_LEFT] = 0;
    w.options.w[AX_WINDOW_RIGHT] = 700;
    // A uniform image holds no symbol, so the read fails, but the window has been worked out by
    // then and can still be checked.
    EXPECT_LT(w.Run(std::vector<uint8_t>(640 * 480, 200), 640, 480), 0);
    // The window 0..700 is cut to 4..635, four pixels inside both edges of columns 0..639.
    EXPECT_EQ(w.ctx->window[0], 4);
    EXPECT_EQ(w.ctx->window[1], 635);
    EXPECT_STREQ(w.text, "No Data Decoded");
    // A symbol whose box is 20 pixels wide is never a candidate.
    const axtest::Matrix m = axtest::EncodeSquare("TINY", 10, 2);
    ImageRead tiny;
    // 10 cells of 2 pixels make the 20-pixel box. With no candidate the result is the same code as
    // for a skipped size.
    EXPECT_EQ(tiny.Run(Scene(m, 200, 200, 2, 0), 200, 200), AX_ERR_NOT_ATTEMPTED);
}

} // namespace
