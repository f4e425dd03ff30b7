// The SnowFlake reader: the tables' own anchors (orientation templates, block codes, numeric data),
// symbols from the test encoder read back at every density, level and quarter turn and at odd angles
// (self-consistency: no other generator exists), the correction limit of the level-4 code, and the
// failure messages.
#include "codes/matrix/snowflake_reader.h"
#include "codes/tests/snowflake_test_encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace {

// Passes generated symbols through the reader and compares what comes back with what was encoded.
// The usual path is Fitting for a text, FormatBits and Encode for a dot grid, Render for a grey
// scene, and ReadScene for the decoding, which collects the reader's answers in one Read. The text
// and message are copied into strings, so a result outlives the reader it came from. Other tests
// skip the rendering: they check the constant tables, hand bits straight to DecodeData, or give
// the reader a prepared work image.
struct Read {
    int result = 0;
    std::string text;
    std::string message;
    int ecc = 0;
    int format = 0;
    int density = 0;
    int orientation = 0;
};

// The image size is set before Decode, and the work buffer has one byte for each pixel, cleared to
// zero. The buffer ends with this call, so the reader must be given a new one before its next use.
Read ReadScene(const sftest::Scene& s, CSnowFlakeReader& reader) {
    reader.SetImageSize(s.width, s.height);
    std::vector<uint8_t> work(s.pixels.size(), 0);
    Read r;
    r.result = reader.Decode(s.pixels.data(), work.data());
    r.text = reader.GetText();
    r.message = reader.GetMessage();
    r.ecc = reader.GetEccLevel();
    r.format = reader.GetFormat();
    r.density = reader.GetDensityType();
    r.orientation = reader.GetOrientation();
    return r;
}

std::string Sample(int format, int length) {
    static const char* const alphabets[7] = {"1234567890",
                                             "0123456789*+-/.",
                                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ ,.:#",
                                             "abcdefghijklmnopqrstuvwxyz ,.:#",
                                             "!\"#%'()*,-:;<>?",
                                             "HELLO, WORLD 42!",
                                             "SERIAL_NO=[7]"};
    std::string s;
    // The step of 5 walks through the alphabet and wraps around. For format 0, with ten
    // characters, it alternates between indices 3 and 8, so six digits are 494949.
    for (int i = 0; i < length; ++i)
        s.push_back(alphabets[format][(i * 5 + 3) % std::strlen(alphabets[format])]);
    if (format == 0 && !s.empty() && s[0] == '0')
        s[0] = '7';
    return s;
}

// The longest text of a format that fits the data bits.
std::string Fitting(int format, int capacity) {
    // Format 0 spends one bit on its header and the other formats four.
    const int header = format == 0 ? 1 : 4;
    const int width = format == 0 ? 10 : format == 1 || format == 4 ? 4 : format <= 3 ? 5 : 6;
    // For format 2 and 60 bits, (60 - 4) / 5 gives 11 characters; for format 0 and 40 bits, 39 /
    // 10 gives 3 groups, or 9 digits. A capacity too small for one group gives zero or less, which
    // leads to an empty text.
    const int groups = (capacity - header) / width;
    return Sample(format, format == 0 ? groups * 3 : groups);
}

TEST(SnowFlakeTables, OrientationTemplatesAreQuarterTurns) {
    for (int o = 0; o < 4; ++o) {
        const int v = CSnowFlakeReader::kOrientation[o];
        // Turning the symbol a quarter moves every corner group of three bits one group on.
        const int turned = (v >> 3 | v << 9) & 0xFFF;
        // The low three bits reappear at the top, so 0x001 would become 0x200. The modulo closes
        // the circle: the last template must turn into the first.
        EXPECT_EQ(turned, CSnowFlakeReader::kOrientation[(o + 1) % 4]) << o;
    }
}

TEST(SnowFlakeTables, BlockCodesAndSyndromeLists) {
    for (int level : {2, 3, 4}) {
        const CSnowFlakeReader::BlockCode& code = CSnowFlakeReader::Code(level);
        // G H^T = 0: every generator row has a zero syndrome.
        for (int g = 0; g < code.k; ++g)
            for (int h = 0; h < code.parityRows; ++h)
                EXPECT_EQ(__builtin_popcount(code.generator[g] & code.parity[h]) & 1, 0) << level;
        int listed = 0;
        // Starts at 1 because a zero syndrome means that there is nothing to correct. A zero
        // pattern marks a syndrome for which the table has no correction.
        for (int s = 1; s < 16; ++s) {
            const int e = code.pattern[s];
            if (e == 0)
                continue;
            ++listed;
            // Row 0 supplies the highest bit: parities of 1, 0, 1, 1 give 11. The result must
            // equal the table index, so a pattern stored in the wrong slot is noticed.
            int syndrome = 0;
            for (int h = 0; h < code.parityRows; ++h)
                syndrome = syndrome << 1 | (__builtin_popcount(code.parity[h] & e) & 1);
            EXPECT_EQ(syndrome, s) << level;
            EXPECT_LE(__builtin_popcount(e), level == 4 ? 2 : 1);
        }
        // The totals catch entries that have gone missing, which the loop above would pass over as
        // zero patterns.
        EXPECT_EQ(listed, level == 2 ? 10 : level == 3 ? 5 : 15);
    }
}

TEST(SnowFlakeData, NumericGroupsAndTables) {
    CSnowFlakeReader reader;
    // Format 0 header bit, then 0000000001 0000000010.
    std::vector<uint8_t> bits = {0};
    sftest::PutBits(bits, 1, 10);
    sftest::PutBits(bits, 2, 10);
    // The first group loses its leading zeros and writes 1, the second keeps them and writes 002,
    // which makes four characters.
    EXPECT_EQ(reader.DecodeData(bits.data(), static_cast<int>(bits.size())), 4);
    EXPECT_STREQ(reader.GetText(), "1002");
    // Leading zero groups write nothing; a short first group is skipped.
    bits = sftest::FormatBits("12345", 0, 40);
    // After the header, 39 bits hold three groups of ten with nine bits over, while 12345 needs
    // just two groups, 012 and 345.
    reader.DecodeData(bits.data(), 40);
    EXPECT_STREQ(reader.GetText(), "12345");
    bits = sftest::FormatBits("SNOW FLAKE", 2, 60);
    reader.DecodeData(bits.data(), 60);
    // Ten characters of five bits and the header take 54 of the 60 bits; the six left over must
    // not add a character. The earlier text must also be gone, as the reader is the same.
    EXPECT_STREQ(reader.GetText(), "SNOW FLAKE");
    EXPECT_EQ(reader.GetFormat(), 2);
}

TEST(SnowFlakeRead, EveryDensityLevelAndQuarterTurn) {
    std::vector<int> densities = {1, 2, 3, 4, 5};
    for (int n = 8; n <= 24; ++n)
        densities.push_back(n);
    int read = 0;
    for (int density : densities) {
        for (int level = 0; level <= 4; ++level) {
            const int capacity = CSnowFlakeReader::DataCapacity(density, level);
            // Moves through all seven formats as density and level change, so each format meets
            // several symbol sizes without a further loop.
            const int format = (density + level) % 7;
            const std::string text = Fitting(format, capacity);
            if (text.empty())
                continue;
            const sftest::Grid grid =
                sftest::Encode(sftest::FormatBits(text, format, capacity), density, level);
            ASSERT_GT(grid.width, 0) << density << " " << level;
            for (int turn = 0; turn < 4; ++turn) {
                const sftest::Scene scene = sftest::Render(grid, 400, 400, 12, 7, 90.0 * turn);
                CSnowFlakeReader reader;
                // Level 0 is asked for explicitly. For the other levels the setting is 255, and
                // the reader has to find out the level that is compared below.
                reader.SetEccLevel(level == 0 ? 0 : 255);
                const Read r = ReadScene(scene, reader);
                ASSERT_EQ(r.result, 1)
                    << "density " << density << " level " << level << " turn " << turn << ": " << r.message;
                EXPECT_EQ(r.text, text);
                EXPECT_EQ(r.ecc, level);
                EXPECT_EQ(r.format, format);
                EXPECT_EQ(r.density, density);
                // Orientations are numbered from 1, so an unturned symbol reports 1 and three
                // quarter turns report 4.
                EXPECT_EQ(r.orientation, turn + 1);
                ++read;
            }
        }
    }
    // 22 densities, 5 levels and 4 turns allow at most 440 reads. The lower bound keeps the test
    // from passing when too many combinations are skipped for lack of room.
    EXPECT_GT(read, 300);
}

TEST(SnowFlakeRead, OddAnglesNoiseAndBothPolarities) {
    const int capacity = CSnowFlakeReader::DataCapacity(16, 2);
    const std::string text = Fitting(2, capacity);
    const sftest::Grid grid = sftest::Encode(sftest::FormatBits(text, 2, capacity), 16, 2);
    std::mt19937 rng(3);
    for (double angle : {7.0, 30.0, 45.0, 133.0, 200.0, 317.0}) {
        for (bool light : {false, true}) {
            sftest::Scene scene = sftest::Render(grid, 400, 400, 13, 8, angle, light);
            std::normal_distribution<double> noise(0, 4);
            // Clamping comes before the cast because a byte would wrap: 254 with noise of 5 has to
            // stay at 255, not become 3.
            for (uint8_t& p : scene.pixels)
                p = static_cast<uint8_t>(std::clamp(p + noise(rng), 0.0, 255.0));
            CSnowFlakeReader reader;
            reader.SetPolarity(light);
            // The binarisation setting changes along with the polarity, so both 0 and 1 are tried
            // at every angle.
            reader.SetBinarization(light ? 0 : 1, light ? 128 : 128);
            const Read r = ReadScene(scene, reader);
            EXPECT_EQ(r.result, 1) << angle << " light " << light << ": " << r.message;
            EXPECT_EQ(r.text, text) << angle;
        }
    }
}

TEST(SnowFlakeRead, LaidGridOfAKnownDensity) {
    const int capacity = CSnowFlakeReader::DataCapacity(3, 1);
    const std::string text = Fitting(1, capacity);
    const sftest::Grid grid = sftest::Encode(sftest::FormatBits(text, 1, capacity), 3, 1);
    for (double angle : {0.0, 90.0, 25.0}) {
        CSnowFlakeReader reader;
        // The reader is told the density that was encoded and its density search is set to 0. The
        // angles cover an upright symbol, a quarter turn and a slanted one.
        reader.SetDensity(3);
        reader.SetDensitySearch(0);
        const Read r = ReadScene(sftest::Render(grid, 400, 400, 12, 7, angle), reader);
        EXPECT_EQ(r.result, 1) << angle << ": " << r.message;
        EXPECT_EQ(r.text, text);
    }
}

TEST(SnowFlakeRead, LevelFourCorrectsTwoBitsNotThree) {
    const int capacity = CSnowFlakeReader::DataCapacity(14, 4);
    const std::string text = Fitting(0, capacity);
    sftest::Grid grid = sftest::Encode(sftest::FormatBits(text, 0, capacity), 14, 4);
    // Every call has a new reader, so no result depends on the symbol read before it.
    auto read = [](const sftest::Grid& g) {
        CSnowFlakeReader reader;
        reader.SetEccLevel(4);
        return ReadScene(sftest::Render(g, 400, 400, 12, 7, 0), reader);
    };
    ASSERT_EQ(read(grid).text, text);
    // Logical bit k of block 0 sits at stream position k * rows (column-major interleave).
    const int raw = CSnowFlakeReader::RawCapacity(14, 14), stride = CSnowFlakeReader::InterleaveStride(14);
    // Rounds up so that a partly filled last row counts: 100 bits at a stride of 15 would need 7
    // rows, where plain division gives 6.
    const int rows = (raw + stride - 1) / stride;
    // The grid is taken by value, so each call damages a fresh copy and the flips of one call do
    // not add to those of another.
    auto flip = [&](sftest::Grid g, int count) {
        // Stream position p is the p-th data dot of orientation 1's reading order.
        const int R = g.height - 3, Q = g.width - 3;
        std::vector<std::pair<int, int>> order;
        for (int r = 0; r <= R; ++r)
            for (int c = 0; c <= Q; ++c) {
                // Each corner dot and its two neighbours along the edges form a group of three
                // that carries no data, and neither does the diagonal. Counting them would shift
                // every later stream position. An inner square of 14 by 14 would keep 196 - 12 -
                // 12 = 172 data dots.
                const bool corner = (r == 0 || r == R) && (c == 0 || c == Q);
                const bool edge = ((r == 0 || r == R) && (c == 1 || c == Q - 1)) ||
                                  ((c == 0 || c == Q) && (r == 1 || r == R - 1));
                if (corner || edge || r == c)
                    continue;
                // The loops run over the grid without its outer rim, so 1 is added to get back to
                // grid coordinates.
                order.emplace_back(r + 1, c + 1);
            }
        for (int k = 0; k < count; ++k) {
            // With 12 rows, three flips would hit stream positions 0, 12 and 24, all in block 0.
            // Three neighbouring positions would instead fall into different blocks and leave each
            // with a single error.
            const auto [r, c] = order[static_cast<size_t>(k * rows)];
            g.dots[static_cast<size_t>(r * g.width + c)] ^= 1;
        }
        return g;
    };
    const Read two = read(flip(grid, 2));
    EXPECT_EQ(two.result, 1) << two.message;
    EXPECT_EQ(two.text, text);
    const Read three = read(flip(grid, 3));
    EXPECT_EQ(three.result, 0);
    EXPECT_EQ(three.message, "ECC unable to retrieve data");
}

TEST(SnowFlakeRead, FailureMessages) {
    // A uniform window that binarises to dots everywhere leaves no background: no code.
    sftest::Scene blank;
    blank.pixels.assign(static_cast<size_t>(blank.width * blank.height), 30);
    CSnowFlakeReader reader;
    // This reader still has its default settings; the binarisation is changed only for the next
    // case.
    EXPECT_EQ(ReadScene(blank, reader).message, "Code not found");
    // A two-level work image that is all background: the corner search reports.
    reader.SetBinarization(2, 0);
    reader.SetImageSize(blank.width, blank.height);
    std::vector<uint8_t> work(blank.pixels.size(), 0);
    // The picture is the work buffer itself, all zeros, so no source image is passed.
    EXPECT_EQ(reader.Decode(nullptr, work.data()), 0);
    EXPECT_STREQ(reader.GetMessage(), "Corner dots not found");

    const int capacity = CSnowFlakeReader::DataCapacity(1, 1);
    const sftest::Grid grid = sftest::Encode(sftest::FormatBits("12", 0, capacity), 1, 1);
    CSnowFlakeReader fixed;
    // The symbol has density 1, so it is found and measured before the mismatch with 2 is
    // reported.
    fixed.SetDensity(2);
    const Read r = ReadScene(sftest::Render(grid, 400, 400, 12, 7, 0), fixed);
    EXPECT_EQ(r.message, "Code density found does not match specified density");

    // A symbol whose every level fails: level 0 recorded.
    sftest::Grid broken = sftest::Encode(sftest::FormatBits("12", 0, capacity), 1, 1);
    // Inverts nine dots in a row. The symbol must still be located, since the message expected
    // below is about ECC and not about corners or density.
    for (int c = 3; c < 12; ++c)
        broken.dots[static_cast<size_t>(3 * broken.width + c)] ^= 1;
    CSnowFlakeReader any;
    const Read b = ReadScene(sftest::Render(broken, 400, 400, 12, 7, 0), any);
    EXPECT_EQ(b.message, "ECC unable to retrieve data");
    EXPECT_EQ(b.ecc, 0);
}

TEST(SnowFlakeDots, ExtentLimitsAndPacked) {
    // A lone square dot of side s: accepted up to U + L = 18 (options 4 and 8 off).
    for (int side : {18, 19}) {
        std::vector<uint8_t> work(60 * 60, 0);
        for (int y = 10; y < 10 + side; ++y)
            for (int x = 10; x < 10 + side; ++x)
                work[static_cast<size_t>(y * 60 + x)] = 1;
        CSnowFlakeReader reader;
        reader.SetImageSize(60, 60);
        reader.SetOption4(0);
        reader.SetOption8(0);
        reader.SetBinarization(2, 0);
        reader.Decode(nullptr, work.data()); // binds the work image
        // Reduces every byte to its lowest bit, the dot or background value, so that AnalyzeDot
        // starts from the plain image whatever Decode has marked in it. The reader still refers to
        // this buffer, so the change reaches it.
        for (uint8_t& p : work)
            p &= 1;
        SfPoint c;
        // The point (12, 12) lies inside the square, which begins at (10, 10). Side 18 must be
        // accepted and side 19, one pixel over the limit, refused.
        EXPECT_EQ(reader.AnalyzeDot(12, 12, 1, 128, c), side == 18) << side;
    }
    CSnowFlakeReader reader;
    // Upper 12, lower 3, contrast 50, search 0; method 1, threshold 90, density 10, format 7 (any),
    // ECC 3, option 4, mode 2, polarity 1.
    reader.SetPacked(1u | 12u << 11 | 3u << 16 | 50u << 21,
                     1u | 90u << 1 | 10u << 9 | 7u << 14 | 3u << 17 | 1u << 21 | 2u << 23 | 1u << 26);
    // The upper size starts at bit 11 and the lower at bit 16, so the upper one has five bits.
    // Without a mask the 3 above it would add 96 to the 12.
    EXPECT_EQ(reader.GetSizeUpper(), 12);
    EXPECT_EQ(reader.GetSizeLower(), 3);
    EXPECT_EQ(reader.GetMinContrast(), 50);
    EXPECT_EQ(reader.GetDensitySearch(), 0);
    EXPECT_EQ(reader.GetMethod(), 1);
    EXPECT_EQ(reader.GetThreshold(), 90);
    EXPECT_EQ(reader.GetDensityWidth(), 10);
    // The packed value 7 is not returned as it stands but turned into 255, the value for any
    // format.
    EXPECT_EQ(reader.GetExpectedFormat(), 255);
    EXPECT_EQ(reader.GetExpectedEcc(), 3);
    EXPECT_EQ(reader.GetOptions(), 1 | 4);
    EXPECT_EQ(reader.GetMode(), 2);
    EXPECT_EQ(reader.GetPolarity(), 1);
    EXPECT_STREQ(CSnowFlakeReader::GetVersion(), "2.1b");
}

} // namespace
