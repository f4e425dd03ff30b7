// The run's cache of moved lines: what is added comes back whole for the same ends and image, only
// while the run lasts, and a full cache keeps what it holds.
#include "codes/linear/line_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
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

// The search's set of unread lines answers as a plain map of line ends to status would, one search
// at a time, until it holds half its slots.
TEST(UnreadLineSet, AnswersAsAMapOfOneSearch) {
    CUnreadLineSet set;
    std::mt19937 random(7);
    int status = 0;
    EXPECT_FALSE(set.Find(0, CPackedPoint(1, 2), CPackedPoint(3, 4), status)); // never begun
    CPackedPoint previous[2] = {CPackedPoint(1, 2), CPackedPoint(3, 4)};
    for (int round = 0; round < 3; ++round) {
        const uint32_t search = set.Begin();
        EXPECT_FALSE(set.Find(search, previous[0], previous[1], status)); // the last search's lines are gone
        std::map<std::tuple<int, int, int, int>, int> plain;
        std::vector<std::pair<CPackedPoint, CPackedPoint>> added;
        const int lines = round == 2 ? CUnreadLineSet::kSlots : 3000;
        for (int i = 0; i < lines; ++i) {
            // Ends from a small range, so that lines recur, with negative and 16-bit extreme values.
            const auto end = [&] { return int(random() % 64) - 32 + (random() % 8 == 0 ? 32000 : 0); };
            const CPackedPoint a(end(), end()), b(end(), end());
            const int s = -int(random() % 100);
            set.Add(search, a, b, s);
            added.emplace_back(a, b);
            if (i == 0) {
                previous[0] = a;
                previous[1] = b;
            }
            if (plain.size() < CUnreadLineSet::kSlots / 2)
                plain.emplace(std::make_tuple(a.x, a.y, b.x, b.y), s); // the first status stays
        }
        for (int i = 0; i < 20000; ++i) {
            const CPackedPoint a(int(random() % 64) - 32, int(random() % 64) - 32);
            const CPackedPoint b(int(random() % 64) - 32, int(random() % 64) - 32);
            const auto it = plain.find(std::make_tuple(a.x, a.y, b.x, b.y));
            ASSERT_EQ(it != plain.end(), set.Find(search, a, b, status)) << round << " " << i;
            if (it != plain.end()) {
                EXPECT_EQ(it->second, status);
            }
        }
        // As a later pass asks: in the order added, from the second on, some left out, some lines
        // between them that may not be held.
        for (size_t i = 1; i < added.size(); ++i) {
            std::pair<CPackedPoint, CPackedPoint> ask = added[i];
            if (random() % 6 == 0)
                continue;
            if (random() % 6 == 0)
                ask = {CPackedPoint(int(random() % 64) - 32, int(random() % 64) - 32), ask.second};
            const auto it = plain.find(std::make_tuple(ask.first.x, ask.first.y, ask.second.x, ask.second.y));
            ASSERT_EQ(it != plain.end(), set.Find(search, ask.first, ask.second, status))
                << round << " " << i;
            if (it != plain.end()) {
                ASSERT_EQ(it->second, status) << round << " " << i;
            }
        }
        for (const auto& [ends, s] : plain) {
            ASSERT_TRUE(set.Find(search, CPackedPoint(std::get<0>(ends), std::get<1>(ends)),
                                 CPackedPoint(std::get<2>(ends), std::get<3>(ends)), status));
            EXPECT_EQ(s, status);
        }
    }
    // A search begun inside another: the outer one's token finds and adds nothing more.
    const CPackedPoint a(3, 4), b(500, 4), c(3, 5), d(500, 5);
    const uint32_t outer = set.Begin();
    set.Add(outer, a, b, -5);
    const uint32_t inner = set.Begin();
    set.Add(inner, a, b, -7);
    set.Add(outer, c, d, -5);
    EXPECT_FALSE(set.Find(outer, a, b, status));
    EXPECT_FALSE(set.Find(inner, c, d, status));
    ASSERT_TRUE(set.Find(inner, a, b, status));
    EXPECT_EQ(-7, status);
}

} // namespace
