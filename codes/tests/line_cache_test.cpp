// The run's cache of moved lines: what is added comes back whole for the same ends and image, only
// while the run lasts, and a full cache keeps what it holds.
#include "codes/linear/line_cache.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

TEST(SampledLineCache, KeepsLinesOfOneRunAndImage) {
    CSampledLineCache cache;
    const int image = 0, other = 0;
    const std::vector<uint8_t> profile = {10, 200, 30, 40};
    const std::vector<int32_t> crossings = {-17, 40};
    const CSampledLineCache::Line line{profile.data(), 4, crossings.data(), 2, 77, true, 4};
    const CPackedPoint a(5, 6), b(90, 12);
    CSampledLineCache::Line found;

    cache.Add(&image, a, b, line); // before a run: nothing is kept
    cache.Begin();
    EXPECT_FALSE(cache.Find(&image, a, b, found));
    cache.Add(&image, a, b, line);
    ASSERT_TRUE(cache.Find(&image, a, b, found));
    EXPECT_EQ(std::vector<uint8_t>(found.profile, found.profile + found.size), profile);
    EXPECT_EQ(std::vector<int32_t>(found.crossings, found.crossings + found.count), crossings);
    EXPECT_EQ(std::make_tuple(found.level, found.byEdges, found.fractionBits), std::make_tuple(77, true, 4));
    // Another end, the ends swapped, another image: not this line.
    EXPECT_FALSE(cache.Find(&image, a, CPackedPoint(90, 13), found));
    EXPECT_FALSE(cache.Find(&image, b, a, found));
    EXPECT_FALSE(cache.Find(&other, a, b, found));
    cache.End();
    EXPECT_FALSE(cache.Find(&image, a, b, found));
    cache.Begin(); // the next run starts empty
    EXPECT_FALSE(cache.Find(&image, a, b, found));

    // Full: the lines kept stay, no more are added.
    int added = 0;
    for (int i = 0; i < CSampledLineCache::kSlots; ++i) {
        cache.Add(&image, CPackedPoint(i % 600, i / 600), b, line);
        added += cache.Find(&image, CPackedPoint(i % 600, i / 600), b, found) ? 1 : 0;
    }
    EXPECT_EQ(added, CSampledLineCache::kSlots / 2);
    EXPECT_TRUE(cache.Find(&image, CPackedPoint(0, 0), b, found));
    EXPECT_EQ(found.count, 2);
}

} // namespace
