/*
 * Checks how CScanSpokes lays out radial, parallel and single scan lines, and how EvenPointsOnLine
 * spreads points along a segment. A Set call replaces the previous set and returns 0 or an error
 * code such as -65; the getters then read what was built. Each spoke is a start pixel plus a table
 * of steps through row-ordered image memory, where kPitch moves one row and 1 moves one pixel.
 */
#include "imaging/profile/scan_spokes.h"

#include <gtest/gtest.h>

namespace {
// One degree in the fixed point used for range limits and the angle offset. The spacing argument
// is in hundredths of a degree instead, so 2000 means 20 degrees and a full turn gives 18 spokes.
constexpr int kQ14Degree = 16384;
constexpr int kPitch = 1000;
const CIntRect kWindow(0, 0, 199, 199);
} // namespace

TEST(ProfileSpokes, RadialAllAround) {
    CScanSpokes set;
    // Radii: start 10 (low half), end 0 (high half): spokes from the circle into the centre.
    ASSERT_EQ(set.SetRadial(kPitch, {100, 100}, 10u, 0, 0, 0, 0, kWindow, 0, nullptr, nullptr, 2000), 0);
    ASSERT_EQ(set.GetCount(), 18);
    CPackedPoint start;
    ASSERT_TRUE(set.GetStart(start, 0));
    EXPECT_EQ(start, CPackedPoint(110, 100));
    ASSERT_TRUE(set.GetStart(start, 9)); // 180 degrees
    EXPECT_EQ(start, CPackedPoint(90, 100));
    const CSpoke* spoke = set.GetRecord(0);
    EXPECT_EQ(spoke->endX, 100);
    EXPECT_EQ(spoke->endY, 100);
    // Both end pixels count: x from 110 down to 100 makes 11.
    EXPECT_EQ(spoke->pixelCount, 11);
    const int32_t* steps = nullptr;
    int pixels = 0;
    ASSERT_TRUE(set.GetSpoke(0, steps, pixels));
    EXPECT_EQ(steps[0], -1);
    // Eleven pixels need ten moves, so the last entry is 0.
    EXPECT_EQ(steps[pixels - 1], 0);
    EXPECT_FALSE(set.GetSpoke(18, steps, pixels));
    EXPECT_FALSE(set.GetStart(start, -1));
    // Every 30 degrees: spoke 3 starts below the centre (y grows downwards) and runs up.
    ASSERT_EQ(set.SetRadial(kPitch, {100, 100}, 10u, 0, 0, 0, 0, kWindow, 0, nullptr, nullptr, 3000), 0);
    ASSERT_EQ(set.GetCount(), 12);
    EXPECT_EQ(set.GetRecord(3)->startY, 110);
    EXPECT_EQ(set.GetRecord(3)->steps[0], -kPitch);
}

TEST(ProfileSpokes, RangesWrapThroughZero) {
    CScanSpokes set;
    const int32_t starts[1] = {350 * kQ14Degree}, ends[1] = {10 * kQ14Degree};
    // The high half makes the end radius 50 and the low half leaves the start at 0, so these
    // spokes run outwards.
    ASSERT_EQ(set.SetRadial(kPitch, {100, 100}, 50u << 16, 0, 0, 0, 0, kWindow, 1, starts, ends, 1000), 0);
    ASSERT_EQ(set.GetCount(), 3);
    // 350, 0 and 10 degrees: the middle spoke ends straight to the right.
    EXPECT_EQ(set.GetRecord(1)->endX, 150);
    EXPECT_EQ(set.GetRecord(1)->endY, 100);
    // The ends lie near y = 91 for 350 degrees and y = 109 for 10 degrees.
    EXPECT_LT(set.GetRecord(0)->endY, 100);
    EXPECT_GT(set.GetRecord(2)->endY, 100);

    const int32_t point[1] = {45 * kQ14Degree};
    // Equal limits mean one angle, not a full turn.
    ASSERT_EQ(set.SetRadial(kPitch, {100, 100}, 20u << 16, 0, 0, 0, 0, kWindow, 1, point, point, 1000), 0);
    EXPECT_EQ(set.GetCount(), 1);
}

TEST(ProfileSpokes, SpokeLeavingTheWindowStopsTheBuild) {
    CScanSpokes set;
    // Radius 100 about (100, 100): the 0-degree spoke ends at x = 200, one pixel outside.
    const int result =
        set.SetRadial(kPitch, {100, 100}, 100u << 16, 0, 0, 0, 0, kWindow, 0, nullptr, nullptr, 2000);
    EXPECT_EQ(result, -65);
    // The spoke that fails is the first one built, so none is kept.
    EXPECT_EQ(set.GetCount(), 0);
    // From 180 degrees on, the spoke pointing right comes tenth: the nine before it remain.
    const int offset = 180 * kQ14Degree;
    EXPECT_EQ(
        set.SetRadial(kPitch, {100, 100}, 100u << 16, 0, 0, 0, offset, kWindow, 0, nullptr, nullptr, 2000),
        -65);
    EXPECT_EQ(set.GetCount(), 9);
    const int32_t* steps;
    int pixels;
    EXPECT_TRUE(set.GetSpoke(set.GetCount() - 1, steps, pixels));
}

TEST(ProfileSpokes, ParallelCopiesShareSteps) {
    CScanSpokes set;
    ASSERT_EQ(set.SetParallel(kPitch, {10, 10}, {10, 30}, {19, 10}, 10000), 0);
    ASSERT_EQ(set.GetCount(), 10);
    EXPECT_TRUE(set.shared);
    const int32_t *first, *other;
    int pixels, otherPixels;
    ASSERT_TRUE(set.GetSpoke(0, first, pixels));
    ASSERT_TRUE(set.GetSpoke(9, other, otherPixels));
    // Parallel spokes have the same shape, so they return the same table and differ in their start
    // pixel.
    EXPECT_EQ(first, other);
    EXPECT_EQ(pixels, 21);
    for (int i = 0; i < 10; ++i) {
        CPackedPoint start;
        set.GetStart(start, i);
        EXPECT_EQ(start, CPackedPoint(10 + i, 10));
        EXPECT_EQ(set.GetRecord(i)->endY, 30);
    }
    // Half the spacing: about one spoke every second pixel, ends included.
    ASSERT_EQ(set.SetParallel(kPitch, {10, 10}, {10, 30}, {19, 10}, 5000), 0);
    // The 9 pixels between first and last start are split into five gaps of 1.8, which makes six
    // spokes.
    EXPECT_EQ(set.GetCount(), 6);
    CPackedPoint last;
    set.GetStart(last, 5);
    EXPECT_EQ(last, CPackedPoint(19, 10));

    ASSERT_EQ(set.SetSingle(kPitch, {0, 0}, {3, 3}), 0);
    EXPECT_EQ(set.GetCount(), 1);
    EXPECT_FALSE(set.shared);
    ASSERT_TRUE(set.GetSpoke(0, first, pixels));
    EXPECT_EQ(pixels, 4);
    EXPECT_EQ(first[0], kPitch + 1);
}

TEST(ProfileSpokes, EvenPointsOnALine) {
    CPackedPoint pts[5];
    ASSERT_EQ(EvenPointsOnLine({0, 0}, {8, -4}, 5, pts), 5);
    EXPECT_EQ(pts[0], CPackedPoint(0, 0));
    // Four gaps of (2, -1) each, so index 2 lands on (4, -2).
    EXPECT_EQ(pts[2], CPackedPoint(4, -2));
    EXPECT_EQ(pts[4], CPackedPoint(8, -4));
    // Coinciding ends yield one point, whatever number was asked for.
    ASSERT_EQ(EvenPointsOnLine({3, 3}, {3, 3}, 5, pts), 1);
}
