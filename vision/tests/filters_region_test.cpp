// Region forms of the filters, edge detection details, pyramid borders and the colour filter.
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_buffer.h"
#include "vision/filters/edge_detection.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/filters/point_filters.h"
#include "vision/filters/scale_filters.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The caller owns the returned image, so each test wraps it in a unique_ptr. The seed fixes the
// noise: two calls with the same size and seed give the same pixels. Failure is reported with
// EXPECT_TRUE because an ASSERT macro can only be used in a function returning void.
CImageBuffer* NewGrey(int w, int h, uint32_t seed) {
    auto* image = new CImageBuffer;
    EXPECT_TRUE(image->SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1));
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image->GetRows()[y][x] = static_cast<uint8_t>(rng());
    return image;
}

// A polygon that reaches the image border on two sides.
void MakeRegion(CRunRegion& region) {
    // An ASSERT that fails here leaves only this helper, and the calling test carries on with the
    // region as it stands.
    CPolyline polygon;
    ASSERT_TRUE(polygon.AllocatePoints(5));
    // The vertices lie within x 0..59 and y 0..44, the window of a 60 x 45 image.
    // ExpectRegionMatches indexes the targets over the region's whole box, so the tests using this
    // region need an image at least that large.
    const int pts[5][2] = {{0, 3}, {30, 0}, {59, 20}, {40, 44}, {5, 35}};
    for (int i = 0; i < 5; ++i)
        polygon.points[i] = CPackedPoint(pts[i][0], pts[i][1]);
    ASSERT_TRUE(region.FromPolygon(polygon, true));
}

// Every pixel of the region equals the rectangle result where `inside` says it was computed, and
// every pixel of the box outside the region is 0.
template <class Inside>
void ExpectRegionMatches(CZORImage& byRegion, CZORImage& byRect, const CRunRegion& region, Inside inside,
                         const char* name) {
    // Counts the pixels really compared with the rectangle result. Without the check at the end,
    // an `inside` that rejects everything would pass unnoticed.
    int compared = 0;
    for (int y = region.bounds.y0; y <= region.bounds.y1; ++y)
        for (int x = region.bounds.x0; x <= region.bounds.x1; ++x) {
            const uint8_t got = byRegion.GetRows()[y][x];
            // The region test comes first, so a pixel outside the region must be 0 even where
            // `inside` would reject it. A region pixel that `inside` rejects is not checked at
            // all.
            if (!region.Contains(x, y)) {
                ASSERT_EQ(got, 0) << name << " outside at " << x << "," << y;
            } else if (inside(x, y)) {
                ASSERT_EQ(got, byRect.GetRows()[y][x]) << name << " at " << x << "," << y;
                ++compared;
            }
        }
    EXPECT_GT(compared, 500) << name;
}

// Each block gives two fresh filters the same noise, runs `a` on the region and `b` on the
// region's bounding rectangle, and compares the targets. The filters have no target set, so the
// results are read from GetTarget() while both filters are still alive.
TEST(FilterRegions, RegionFormsMatchTheRectangleForms) {
    std::unique_ptr<CImageBuffer> src(NewGrey(60, 45, 9));
    CRunRegion region;
    MakeRegion(region);
    // Both corners are inclusive, so the bounds go in unchanged and the rectangle form covers
    // exactly the box that ExpectRegionMatches walks.
    const CPackedPoint c0(region.bounds.x0, region.bounds.y0), c1(region.bounds.x1, region.bounds.y1);
    auto all = [](int, int) { return true; };

    {
        CConvolveFilter a, b;
        a.SetSource(src.get());
        b.SetSource(src.get());
        ASSERT_EQ(0, a.ApplyInRegion(region, nullptr));
        ASSERT_EQ(0, b.Apply(c0, c1, nullptr));
        const CIntRect& box = region.bounds;
        // The strict comparisons leave out the outermost row and column on each side of the box.
        // For a box of 0..59 by 0..44 this compares x 1..58 and y 1..43.
        ExpectRegionMatches(
            *a.GetTarget(), *b.GetTarget(), region,
            [&](int x, int y) { return x > box.x0 && x < box.x1 && y > box.y0 && y < box.y1; }, "convolve");
    }
    {
        CInverseLogFilter a, b;
        a.SetSource(src.get());
        b.SetSource(src.get());
        ASSERT_EQ(0, a.ApplyInRegion(region, nullptr));
        ASSERT_EQ(0, b.Apply(c0, c1, nullptr));
        ExpectRegionMatches(*a.GetTarget(), *b.GetTarget(), region, all, "inverse log");
    }
    {
        CMultiplyFilter a, b;
        a.SetSource(src.get());
        b.SetSource(src.get());
        const int f[1] = {5};
        // Factor 5 with shift 2 scales by 1.25: 100 becomes 500 >> 2 = 125. The Multiply forms
        // report success as true, unlike the Apply forms, which return 0.
        ASSERT_TRUE(a.Multiply(region, f, 2, nullptr));
        ASSERT_TRUE(b.MultiplyRect(c0, c1, f, 2, nullptr));
        ExpectRegionMatches(*a.GetTarget(), *b.GetTarget(), region, all, "multiply");
    }
    {
        CGradientFilter a, b;
        a.SetSource(src.get());
        b.SetSource(src.get());
        ASSERT_EQ(0, a.ApplyInRegion(region, nullptr, 2));
        ASSERT_EQ(0, b.Apply(c0, c1, nullptr, 2));
        // Equality is demanded right up to the region's edge although the gradient is taken at
        // distance 2. The region form therefore has to read source pixels beyond the region and
        // may not treat them as missing.
        ExpectRegionMatches(*a.GetTarget(), *b.GetTarget(), region, all, "gradient");
    }
    {
        CEdgeDetection a, b;
        CImageBuffer da, db;
        a.SetSource(src.get());
        b.SetSource(src.get());
        // Each detector gets its own direction image, so neither run overwrites the other's. Only
        // the thinned targets are compared, not the directions.
        ASSERT_TRUE(a.DetectInRegion(&da, region, nullptr, 1, 20));
        ASSERT_TRUE(b.Detect(&db, c0, c1, nullptr, 1, 20, 0, false));
        // Suppression compares with neighbours, which the region cuts at its edge.
        ExpectRegionMatches(
            *a.GetTarget(), *b.GetTarget(), region,
            [&](int x, int y) {
                // Only pixels whose whole 3 x 3 neighbourhood lies in the region are compared. For
                // a region pixel at x = 0 this can ask Contains about x = -1, which has to answer
                // false.
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (!region.Contains(x + dx, y + dy))
                            return false;
                return true;
            },
            "edges");
    }
}

// The value 7 tells an untouched pixel from a cleared one: the rectangle form must leave every 7
// in place, while the region form must write 0 to the pixels of the box outside the region.
TEST(FilterRegions, ExampleFilterChangesNothingButTheOutsideOfItsRegion) {
    std::unique_ptr<CImageBuffer> src(NewGrey(60, 45, 3));
    CImageBuffer target;
    ASSERT_TRUE(target.SetWindow(CPackedPoint(0, 0), CPackedPoint(59, 44), 1));
    auto fill = [&] {
        for (int y = 0; y < 45; ++y)
            for (int x = 0; x < 60; ++x)
                target.GetRows()[y][x] = 7;
    };
    fill();
    CExampleFilter f;
    ASSERT_TRUE(f.SetImages(src.get(), &target));
    // The target keeps its window when it already is the rectangle's.
    ASSERT_EQ(0, f.Apply(CPackedPoint(0, 0), CPackedPoint(59, 44)));
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 60; ++x)
            ASSERT_EQ(7, target.GetRows()[y][x]) << x << "," << y;
    CRunRegion region;
    MakeRegion(region);
    // These two bounds make sure that the region really reaches the image border, so the region
    // form is tried there too.
    ASSERT_EQ(region.bounds.x0, 0);
    ASSERT_EQ(region.bounds.y1, 44);
    // The target is not refilled, because the loop above has just shown it to be 7 throughout. A 0
    // found below must therefore come from this call.
    ASSERT_EQ(0, f.ApplyInRegion(region));
    for (int y = region.bounds.y0; y <= region.bounds.y1; ++y)
        for (int x = region.bounds.x0; x <= region.bounds.x1; ++x)
            ASSERT_EQ(region.Contains(x, y) ? 7 : 0, target.GetRows()[y][x]) << x << "," << y;
    // A default-constructed region is refused with an error code instead of counting as a
    // successful run over nothing.
    EXPECT_EQ(FILTER_ERR_PREPARE, f.ApplyInRegion(CRunRegion()));
}

TEST(FilterRegions, EdgeDetectionDetails) {
    // A vertical step: one column of thinned edges; a processing area 5 wide gives none.
    CImageBuffer step;
    ASSERT_TRUE(step.SetWindow(CPackedPoint(0, 0), CPackedPoint(29, 19), 1));
    // The jump of 100 lies between x = 14 and x = 15. With central differences, x = 14 sees 150 -
    // 50 and x = 15 sees the same, which gives two equally strong columns for the thinning to
    // choose from.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            step.GetRows()[y][x] = x < 15 ? 50 : 150;
    CEdgeDetection edges;
    CImageBuffer direction;
    edges.SetSource(&step);
    ASSERT_TRUE(edges.Detect(&direction, CPackedPoint(0, 0), CPackedPoint(29, 19), nullptr, 1, 10, 0, false));
    // Both columns beside the step have magnitude 100; the one whose forward neighbour is equal stays.
    int columns = 0;
    for (int x = 0; x < 30; ++x)
        columns += edges.GetTarget()->GetRows()[10][x] != 0;
    EXPECT_EQ(columns, 1);
    // One edge pixel in each of the 20 rows would give 20, so the expected 16 means that four rows
    // contribute none.
    EXPECT_EQ(edges.GetEdgeCount(), 16);
    EXPECT_EQ(direction.GetRows()[10][15], 45); // gradient along +x: 90 degrees, halved

    CEdgeDetection narrow;
    CImageBuffer d2;
    narrow.SetSource(&step);
    // The area 13..17 contains the step, yet it has to yield no edges. Detect still returns true,
    // so an area this narrow is an empty result and not an error.
    ASSERT_TRUE(narrow.Detect(&d2, CPackedPoint(13, 0), CPackedPoint(17, 19), nullptr, 1, 10, 0, false));
    EXPECT_EQ(narrow.GetEdgeCount(), 0);

    // Hysteresis turns the magnitude image into marks.
    ASSERT_TRUE(edges.Hysteresis(&direction, 30));
    // Hysteresis works on the magnitudes and directions that Detect left behind, so it must follow
    // Detect on the same object. The count stays at 16 because the step's magnitude of 100 is well
    // above 30.
    EXPECT_EQ(edges.GetEdgeCount(), 16);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_LE(edges.GetMagnitudeImage()->GetRows()[y][x], 1);

    // As a filter: edges 255 on 0, the frame of the processing area as well.
    CImageBuffer binary;
    CEdgeDetection filter;
    filter.SetImages(&step, &binary);
    ASSERT_TRUE(filter.ApplyAsFilter(CPackedPoint(0, 0), CPackedPoint(29, 19), 1, true, true, 10, nullptr));
    EXPECT_EQ(binary.GetRows()[0][0], 255);
    EXPECT_EQ(binary.GetRows()[10][1], 255); // the frame
    EXPECT_EQ(binary.GetRows()[10][5], 0);
    EXPECT_EQ(binary.bilevel, 1);
    int marked = 0;
    // Columns 0..2 and 27..29 are skipped so that the marked frame is not counted. What remains in
    // the row is the single column of the step.
    for (int x = 3; x < 27; ++x)
        marked += binary.GetRows()[10][x] == 255;
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(0, RunEdgeDetection(&step, &binary, CPackedPoint(0, 0), CPackedPoint(29, 19), 1, 10, false,
                                  false, nullptr));
    // This pixel held 0 after the filter call above, so the 1 shows that the two false flags
    // changed the values written. The last check expects it to return to 0 with both flags true.
    EXPECT_EQ(binary.GetRows()[10][5], 1);
    // A negative threshold percent lets pixels without a direction pass the magnitude test; they
    // are never looked up in the sector table.
    EXPECT_EQ(0, RunEdgeDetection(&step, &binary, CPackedPoint(0, 0), CPackedPoint(29, 19), 1, -10, true,
                                  true, nullptr));
    EXPECT_EQ(binary.GetRows()[10][5], 0);
}

// Three levels with a border of 2 are built from a 64 x 64 rectangle of the source.
TEST(FilterRegions, PyramidBordersRepeatTheCore) {
    std::unique_ptr<CImageBuffer> src(NewGrey(80, 80, 3));
    CScaleFilter pyramid;
    pyramid.SetSource(src.get());
    ASSERT_TRUE(pyramid.BuildPyramid(CPackedPoint(0, 0), CPackedPoint(63, 63), nullptr, 3, 2));
    for (int i = 0; i < 3; ++i) {
        CZORImage* level = pyramid.GetLevel(i);
        ASSERT_NE(level, nullptr);
        // Index 0 is already the half-size image, which is why it reports level 1. The cores are
        // 32, 16 and 8 pixels wide, and with a border of 2 on both sides the levels are 36, 20 and
        // 12 wide.
        const int core = 32 >> i;
        EXPECT_EQ(level->x1 - level->x0 + 1, core + 4);
        EXPECT_EQ(level->level, i + 1);
        uint8_t** rows = level->GetRows();
        for (int y = level->y0; y <= level->y1; ++y)
            for (int x = level->x0; x <= level->x1; ++x) {
                // Clamping maps a border pixel to the nearest core pixel: x0 and x0 + 1 both go to
                // x0 + 2, and a corner of the border takes the corner of the core. Core pixels map
                // to themselves.
                const int cx = std::clamp(x, level->x0 + 2, level->x1 - 2);
                const int cy = std::clamp(y, level->y0 + 2, level->y1 - 2);
                ASSERT_EQ(rows[y][x], rows[cy][cx]) << "level " << i + 1 << " at " << x << "," << y;
            }
    }
    EXPECT_EQ(pyramid.GetLevel(3), nullptr);
    EXPECT_EQ(pyramid.GetLevel(-1), nullptr);
}

TEST(FilterRegions, FlipsKeepTheMiddleAndColourClassesAreRemoved) {
    CImageBuffer odd;
    ASSERT_TRUE(odd.SetWindow(CPackedPoint(0, 0), CPackedPoint(4, 2), 1));
    // The value 10 * y + x encodes each pixel's own position, so a result shows at once where it
    // came from.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            odd.GetRows()[y][x] = static_cast<uint8_t>(10 * y + x);
    CFlipFilter flip;
    flip.SetSource(&odd);
    // Type 2 mirrors the columns: x = 0 receives the 14 from x = 4, and the middle column x = 2
    // keeps its 12.
    ASSERT_EQ(0, flip.Apply(CPackedPoint(0, 0), CPackedPoint(4, 2), nullptr, 2));
    EXPECT_EQ(flip.GetTarget()->GetRows()[1][2], 12);
    EXPECT_EQ(flip.GetTarget()->GetRows()[1][0], 14);
    // Type 1 mirrors the rows: the middle row keeps its 13, and the top row receives the 23 from
    // row 2.
    ASSERT_EQ(0, flip.Apply(CPackedPoint(0, 0), CPackedPoint(4, 2), nullptr, 1));
    EXPECT_EQ(flip.GetTarget()->GetRows()[1][3], 13);
    EXPECT_EQ(flip.GetTarget()->GetRows()[0][3], 23);
    // A type other than 1, 2 or 3 is still accepted with 0. Only the return value is checked here.
    ASSERT_EQ(0, flip.Apply(CPackedPoint(0, 0), CPackedPoint(4, 2), nullptr, 7));

    CColorImage colour, out;
    ASSERT_TRUE(colour.SetWindow(CPackedPoint(0, 0), CPackedPoint(4, 0), 1));
    ASSERT_TRUE(out.SetWindow(CPackedPoint(0, 0), CPackedPoint(4, 0), 1));
    for (int x = 0; x < 5; ++x) {
        colour.GetRedRows()[0][x] = x == 2 ? 200 : 10;
        colour.GetGreenRows()[0][x] = x == 2 ? 100 : 20;
        colour.GetBlueRows()[0][x] = x == 2 ? 50 : 30;
        colour.GetRows()[0][x] = 99;
    }
    std::vector<uint8_t> table(65536, 0);
    // The index packs red / 8, green / 4 and blue / 8 into 5, 6 and 5 bits, hence the 65536
    // entries. For (200, 100, 50) it is 25 * 2048 + 25 * 32 + 6 = 52006. The other pixels, (10,
    // 20, 30), land on 2211, which stays 0, so they are kept.
    table[(200 / 8) * 2048 + (100 / 4) * 32 + 50 / 8] = 3;
    // The record only points into `table`, so the vector must outlive the calls and must not be
    // resized.
    CColorClassRecord record{1, table.data()};
    ASSERT_EQ(
        0, ApplyColorClassFilter(&colour, &out, CPackedPoint(0, 0), CPackedPoint(4, 0), 3, &record, nullptr));
    // Planes 1 to 3 are the colours and 4 is the grey plane. All four are cleared for the matching
    // pixel, while its neighbour keeps its red 10 and its grey 99.
    for (int p : {1, 2, 3, 4})
        EXPECT_EQ(out.GetPlaneRows(p)[0][2], 0) << p;
    EXPECT_EQ(out.GetRedRows()[0][1], 10);
    EXPECT_EQ(out.GetRows()[0][1], 99);
    EXPECT_EQ(out.bilevel, 1);
    // The same table with 0 as the record's first field is refused with -75, and a null record
    // with -2.
    CColorClassRecord grey{0, table.data()};
    EXPECT_EQ(
        -75, ApplyColorClassFilter(&colour, &out, CPackedPoint(0, 0), CPackedPoint(4, 0), 3, &grey, nullptr));
    EXPECT_EQ(-2, ApplyColorClassFilter(&colour, &out, CPackedPoint(0, 0), CPackedPoint(4, 0), 3, nullptr,
                                        nullptr));
}

} // namespace
