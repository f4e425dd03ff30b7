// The finder's frame: search lines, size and polarity settings, the scan loop's exits, the kept
// result and the decode step's size checks (symbols of a generator decode through
// tests/matrix_harness/).
#include "codes/matrix/data_matrix_find.h"

#include "foundation/alarm/alarm.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class Expired : public CAlarm {
public:
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return true; }
};

int32_t Packed(int x, int y) {
    return x | (y << 16);
}

TEST(DataMatrixFind, SearchLinesVisitEverySecondLineFirst) {
    CDataMatrixFind f;
    std::vector<uint8_t> image(200 * 100, 128);
    f.SetImage(image.data(), Packed(0, 0), Packed(199, 99), 200, nullptr, 0);
    EXPECT_EQ(200, f.width);
    EXPECT_EQ(100, f.height);
    // Spacing 25: 0.35 x 25 = 8.75 apart gives 11 lines (11.4 rounds down), at k x 100 / 12 + 8.
    f.BuildSearchLines();
    ASSERT_EQ(11, f.searchLines.GetSize());
    const int expected[] = {1, 3, 5, 7, 9, 0, 2, 4, 6, 8, 10};
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(0, f.searchLines[i].x);
        EXPECT_EQ(expected[i] * 100 / 12 + 100 / 12, f.searchLines[i].y) << i;
    }
    EXPECT_EQ(200, f.scanProbe.length);
    // Learning a rectangle: spacing 20 (7 apart): 14 lines, the even count walks modulo 15.
    f.learning = 1;
    f.squareOnly = 0;
    f.BuildSearchLines();
    ASSERT_EQ(14, f.searchLines.GetSize());
    EXPECT_EQ(1 * 100 / 15 + 100 / 15, f.searchLines[0].y);
    EXPECT_EQ(0 * 100 / 15 + 100 / 15, f.searchLines[7].y);
    // A tiny window still gets one line; a huge one at most 104.
    f.SetImage(image.data(), Packed(0, 0), Packed(199, 2), 200, nullptr, 0);
    f.BuildSearchLines();
    EXPECT_EQ(1, f.searchLines.GetSize());
}

TEST(DataMatrixFind, SymbolSizeAndPolaritySettings) {
    struct Case {
        int ecc, index;
        bool rect;
        int autoSize, squareOnly, columns, rows, aspect;
    };
    const Case cases[] = {
        {0, 0, false, 0, 1, 10, 10, 100},  {0, 24, false, 0, 0, 18, 8, 44}, {0, 30, false, 1, 1, 10, 10, 100},
        {5, 3, false, 0, 1, 15, 15, 100},  {5, 3, true, 1, 0, 10, 10, 100}, {15, 2, true, 1, 0, 10, 10, 100},
        {15, 2, false, 1, 1, 10, 10, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ecc << " " << c.index << " " << c.rect);
        CDataMatrixFind f;
        f.eccType = c.ecc;
        f.SetSymbolSize(c.index, c.rect, 0, 0);
        EXPECT_EQ(c.autoSize, f.autoSize);
        EXPECT_EQ(c.squareOnly, f.squareOnly);
        EXPECT_EQ(c.columns, f.knownColumns);
        EXPECT_EQ(c.rows, f.knownRows);
        EXPECT_EQ(c.aspect, f.aspectRatio);
    }
    struct Polarity {
        int code, result, polarity, outline;
    };
    for (const Polarity p : {Polarity{1, 0, 2, 0}, Polarity{2, 1, 1, 0}, Polarity{4, 0, 2, 1},
                             Polarity{5, 1, 1, 1}, Polarity{3, -2, 0, 0}, Polarity{0, -5, 0, 0}}) {
        SCOPED_TRACE(p.code);
        CDataMatrixFind f;
        EXPECT_EQ(p.result, f.SetSymbolPolarity(p.code));
        EXPECT_EQ(p.polarity, f.scanProbe.polarity);
        EXPECT_EQ(p.polarity, f.sideProbe.polarity);
        EXPECT_EQ(p.outline, f.outlineMode);
    }
}

TEST(DataMatrixFind, ScanLoopExits) {
    std::vector<uint8_t> flat(160 * 120, 90);
    CDataMatrixFind f;
    EXPECT_EQ(0, f.FindMatrix(false)); // nothing bound
    f.SetImage(flat.data(), Packed(0, 0), Packed(159, 119), 160, nullptr, 0);
    ASSERT_EQ(0, f.Init());
    EXPECT_EQ(0, f.FindMatrix(true));
    EXPECT_EQ(1, f.externalSearch);
    EXPECT_EQ(-1, f.GetResult(false).score);
    Expired expired;
    f.deadline = &expired;
    EXPECT_EQ(-21, f.FindMatrix(false));
    // Edges everywhere, but no border is traced from them (the side search is not built).
    std::vector<uint8_t> stripes(160 * 120);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x)
            stripes[y * 160 + x] = (x / 10) % 2 ? 220 : 30;
    f.SetImage(stripes.data(), Packed(0, 0), Packed(159, 119), 160, nullptr, 0);
    f.deadline = nullptr;
    EXPECT_EQ(0, f.FindMatrix(false));
}

TEST(DataMatrixFind, KeptResultIsTheBestOrTheNamedAttempt) {
    CDataMatrixFind f;
    for (int score : {40, 70, 70, 20}) {
        f.m_current.score = score;
        f.m_current.text = std::to_string(f.attempts).c_str();
        f.KeepResult();
    }
    EXPECT_EQ(70, f.m_kept.score);
    EXPECT_STREQ("1", f.m_kept.text); // equal scores keep the earlier attempt
    CDataMatrixFind g;
    g.keepIndex = 2;
    for (int score : {90, 10, 30, 95}) {
        g.m_current.score = score;
        g.KeepResult();
    }
    EXPECT_EQ(30, g.m_kept.score);
    CDMQuad quad;
    int32_t level = 0, start = 0, end = 0;
    CDMFindResult empty;
    EXPECT_FALSE(empty.GetCorners(quad, level, start, end));
}

TEST(DataMatrixFind, DecodeStepRefusesSizesItCannotDecode) {
    CDataMatrixFind f;
    std::vector<uint8_t> matrix(144 * 144, 0);
    // Odd sizes go to the ECC 000-140 decoder, which needs square sizes 9..49.
    EXPECT_EQ(CDataMatrix140Decoder::kErrSize, f.DecodeMatrix(15, 13, matrix.data()));
    EXPECT_EQ(CDataMatrix200Decoder::kErrSize, f.DecodeMatrix(30, 30, matrix.data()));
    // An all-light matrix is the all-zero codeword: its correction passes, its data codeword 0 is
    // no encodation, in either orientation.
    EXPECT_EQ(CDataMatrix200Decoder::kErrData, f.DecodeMatrix(10, 10, matrix.data()));
    EXPECT_EQ(0, f.mirrored);
}

TEST(DataMatrixFind, RegionGapsAreRemoved) {
    // A 32 x 32 symbol: 2 x 2 regions of 14 x 14 data modules; the stripped matrix is 30 x 30 with
    // a two-module band between the regions. Each kept module holds its mapping index + 1.
    std::vector<uint8_t> m(30 * 30, 0);
    std::vector<int> mapping(30 * 30, -1);
    for (int r = 0; r < 30; ++r)
        for (int c = 0; c < 30; ++c)
            if (r % 16 < 14 && c % 16 < 14)
                mapping[r * 30 + c] = (r / 16 * 14 + r % 16) * 28 + (c / 16 * 14 + c % 16);
    for (int i = 0; i < 900; ++i)
        m[i] = mapping[i] >= 0 ? static_cast<uint8_t>(mapping[i] % 251 + 1) : 0;
    RemoveRegionGaps(m.data(), 32, 32, 2, 2);
    for (int i = 0; i < 28 * 28; ++i)
        ASSERT_EQ(i % 251 + 1, m[i]) << i;
}

} // namespace
