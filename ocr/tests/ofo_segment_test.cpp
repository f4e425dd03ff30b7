// Segmentation into character boxes: column values, gaps, widths, heights and counts.

#include "ocr/omnifont/ofo_reader_private.h"
#include "ocr/tests/ofo_test_util.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(OfoSegment, ColumnWeightsAreEightTimesTheRoot) {
    const struct {
        int32_t n, t;
    } cases[] = {{0, 0}, {1, 8}, {2, 11}, {4, 16}, {100, 80}, {511, 180}, {512, 180}, {5000, 180}};
    for (const auto& c : cases)
        EXPECT_EQ(OfoColumnWeight(c.n), c.t) << c.n;
}

// Bars of fixed-range ink (0) on paper (200) read with thresholds 0..100.
struct Scene {
    OfoImage image;
    COfoReaderIntensityThresholding reader;
    explicit Scene(int32_t w = 100, int32_t h = 30) : image(w, h, 200) {
        reader.SetThresholdMode(0);
        reader.SetFixedThresholds(0, 100);
        reader.SetMinCharacterMass(1);
    }
    int Read(OfoCharResult* results, int32_t* count, int32_t capacity) {
        const OfoRect rect = image.Whole();
        return reader.Read(image.pixels.data(), nullptr, image.width, &rect, 0, count, results, nullptr,
                           nullptr, capacity);
    }
    std::vector<OfoCharResult> Boxes(int expectResult = 0) {
        std::vector<OfoCharResult> results(255);
        int32_t count = 0;
        EXPECT_EQ(Read(results.data(), &count, 255), expectResult);
        results.resize(size_t(count));
        return results;
    }
};

TEST(OfoSegment, AnEmptyAreaHasNoCharacters) {
    Scene s;
    EXPECT_TRUE(s.Boxes().empty());
}

TEST(OfoSegment, GapsWiderThanTheMaxGapSeparateCharacters) {
    Scene s;
    s.image.Fill(20, 5, 26, 25, 0);
    s.image.Fill(29, 5, 35, 25, 0); // 3 empty columns between
    std::vector<OfoCharResult> boxes = s.Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].left, 20);
    EXPECT_EQ(boxes[0].right, 26);
    EXPECT_EQ(boxes[1].left, 29);
    EXPECT_EQ(boxes[1].right, 35);
    EXPECT_EQ(boxes[0].top, 5);
    EXPECT_EQ(boxes[0].bottom, 25);
}

TEST(OfoSegment, NarrowCharactersWidenToTheMinWidthOverTheirTrimmedSides) {
    Scene s;
    s.image.Fill(40, 5, 44, 25, 0); // 4 columns
    ASSERT_EQ(s.reader.SetCharacterWidthRange(8, 999), 0);
    // Empty runs within the max gap are worth half an ink column, so a cell wider than the
    // ink costs less than leaving the ink unread.
    ASSERT_EQ(s.reader.SetMaxCharacterGap(60), 0);
    const std::vector<OfoCharResult> boxes = s.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].right - boxes[0].left, 8);
    EXPECT_LE(boxes[0].left, 40);
    EXPECT_GE(boxes[0].right, 44);
}

TEST(OfoSegment, ShortBoxesGrowOrGoAndTallBoxesShrinkOrGo) {
    Scene s;
    s.image.Fill(20, 12, 26, 15, 0); // 3 rows
    s.image.Fill(40, 2, 46, 28, 0);  // 26 rows
    ASSERT_EQ(s.reader.SetCharacterHeightRange(10, 20), 0);
    std::vector<OfoCharResult> boxes = s.Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].bottom - boxes[0].top, 10);
    EXPECT_LE(boxes[0].top, 12);
    EXPECT_GE(boxes[0].bottom, 15);
    EXPECT_EQ(boxes[1].bottom - boxes[1].top, 20);
    s.reader.SetDropShortBoxes(1);
    boxes = s.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].left, 40);
    s.reader.SetDropTallBoxes(1);
    EXPECT_TRUE(s.Boxes().empty());
}

TEST(OfoSegment, ShortVerticalGapsJoinAndLongOnesSplitKeepingTheLongestPart) {
    Scene s;
    s.image.Fill(20, 2, 26, 8, 0);   // 6 rows
    s.image.Fill(20, 9, 26, 12, 0);  // one empty row, then 3 rows
    s.image.Fill(20, 18, 26, 22, 0); // 6 empty rows, then 4 rows
    const std::vector<OfoCharResult> boxes = s.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].top, 2);
    EXPECT_EQ(boxes[0].bottom, 12);
}

TEST(OfoSegment, TheMaxCountBoundsTheCharactersOfASegment) {
    Scene s;
    for (int i = 0; i < 6; ++i)
        s.image.Fill(10 + 12 * i, 5, 16 + 12 * i, 25, 0);
    EXPECT_EQ(s.Boxes().size(), 6u);
    ASSERT_EQ(s.reader.SetMaxCharacterCount(3), 0);
    EXPECT_LE(s.Boxes().size(), 3u);
}

TEST(OfoSegment, BoxesBeyondTheCallersArrayAreDropped) {
    Scene s(200, 30);
    for (int i = 0; i < 12; ++i)
        s.image.Fill(5 + 15 * i, 5, 12 + 15 * i, 25, 0);
    // An array of exactly four records: the sanitizer sees any write past it.
    std::unique_ptr<OfoCharResult[]> results(new OfoCharResult[4]);
    int32_t count = 0;
    ASSERT_EQ(s.Read(results.get(), &count, 4), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(results[0].left, 5);
    EXPECT_EQ(results[3].left, 50);
}

TEST(OfoSegment, AreasTallerThan511RowsStillSegment) {
    Scene s(60, 700);
    s.image.Fill(10, 10, 20, 690, 0); // 680 ink pixels in each column
    s.image.Fill(30, 10, 40, 690, 0);
    EXPECT_EQ(s.Boxes().size(), 2u);
}

TEST(OfoSegment, ASegmentTooNarrowForAnyCandidateFailsWith78) {
    Scene s(3, 20);
    s.image.Fill(0, 5, 3, 15, 0);
    ASSERT_EQ(s.reader.SetMinCharacterCount(1), 0); // one segment of the whole width
    s.Boxes(-78);
}

TEST(OfoSegment, RegularityWeightsPreferEvenPitch) {
    // Three equal characters where the middle one has a notch that tempts a split.
    Scene s(120, 30);
    s.image.Fill(10, 5, 30, 25, 0);
    s.image.Fill(40, 5, 60, 25, 0);
    s.image.Fill(49, 5, 51, 25, 200); // a two-column cut inside the middle character
    s.image.Fill(70, 5, 90, 25, 0);
    ASSERT_EQ(s.reader.SetMaxCharacterGap(2), 0);
    ASSERT_EQ(s.reader.SetMinCharacterCount(1), 0);
    ASSERT_EQ(s.reader.SetWidthRegularityWeight(5), 0);
    const std::vector<OfoCharResult> boxes = s.Boxes();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[1].left, 40);
    EXPECT_EQ(boxes[1].right, 60);
}

} // namespace
