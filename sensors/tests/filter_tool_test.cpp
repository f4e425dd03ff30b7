// The Filter tool: single steps and chains over its region's box, the alternation of filtered and
// temporary images, grey-making steps in a chain, the selected step, its result 800 feeding a later
// tool, and its records, under both calibrations.
#include "sensors/color/cs_sensor.h"
#include "sensors/fiducial/fiducial_sensor.h"
#include "sensors/filter/preprocessing_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// The cast relies on the bench creating the tool from the type passed to it. The rectangle is
// inclusive, so (10, 8) to (70, 50) covers 61 by 43 pixels.
CPreProcessingSensor* AddFilter(ColorBench& b, const CIntRect& r) {
    auto* s = static_cast<CPreProcessingSensor*>(b.Add(CPreProcessingSensor::kType));
    EXPECT_NE(nullptr, s);
    ColorBench::SetRect(s, r);
    return s;
}

// Mode 1 turns the box top to bottom, 2 left to right and 3 both ways. A mode applied twice
// restores the box, which the tests below use.
CFilterItem Flip(int mode) {
    CFilterItem f;
    f.type = STEP_FLIP;
    f.flip.FlipMode = static_cast<int8_t>(mode);
    return f;
}

// Returns null while the output has no result 800, as before the first run. The void pointer is
// cast straight to CZORImage, so the tool must publish it as that type.
CZORImage* Filtered(CSensor* s, int buffer = 0) {
    CResultValue v;
    if (!s->GetOutput(buffer, 0)->GetResult(v, 800, -1))
        return nullptr;
    return static_cast<CZORImage*>(const_cast<void*>(v.data));
}

// The colour depends on the position alone, so an expected pixel is found by calling this with the
// place it came from. Noise(20, 10) has r = (740 + 110) & 255 = 82. The odd factors keep 256
// successive pixels of a row or column distinct in each channel.
Rgb Noise(int x, int y) {
    return Rgb{(x * 37 + y * 11) & 255, (x * 5 + y * 71) & 255, (x * 13 + y * 29 + 7) & 255};
}

// The parameter selects the bench's calibration: false is identity, true has scale and rotation.
// Filtering works on pixels, so the same pixel results are expected under both.
class FilterToolTest : public testing::TestWithParam<bool> {};

TEST_P(FilterToolTest, ChainsAlternateImagesSoTheLastStepWritesTheFilteredImage) {
    ColorBench b(96, 64, GetParam());
    b.PaintRgb(Noise);
    const CIntRect box(10, 8, 70, 50);
    CPreProcessingSensor* s = AddFilter(b, box);
    EXPECT_FALSE(ColorBench::Has(s, 800)) << "no image before the first run";

    struct Case {
        std::vector<CFilterItem> chain;
        int selected;
        bool flipBack; // the filtered image is the box turned by 180 degrees
    };
    // Counted from the end, the last step has to write the filtered image, so an even chain starts
    // with the temporary one and an odd chain with the filtered one. Both lengths are covered.
    const Case cases[] = {
        {{Flip(3), Flip(3)}, 0, false},               // temporary, then filtered
        {{Flip(1), Flip(2), CFilterItem()}, 1, true}, // filtered, temporary, filtered
    };
    for (const Case& c : cases) {
        s->m_filter.type = STEP_AGGREGATION;
        s->m_filter.chain = c.chain;
        s->SelectedStep = c.selected;
        ASSERT_EQ(0, b.Run(s));
        CZORImage* f = Filtered(s);
        ASSERT_NE(nullptr, f);
        ASSERT_TRUE(f->IsColor());
        // The filtered image keeps the coordinates of the full image and does not start at 0, so
        // it is indexed with the same x and y as the scene.
        EXPECT_EQ(f->x0, box.x0);
        EXPECT_EQ(f->y1, box.y1);
        auto* out = static_cast<CPreProcessingOutput*>(s->GetOutput(0, 0));
        ASSERT_TRUE(out->stepImage);
        for (int y = box.y0; y <= box.y1; ++y)
            for (int x = box.x0; x <= box.x1; ++x) {
                // Mirroring within the box maps x to 10 + 70 - x and y to 8 + 50 - y, so column 10
                // shows what was in column 70.
                const int sx = c.flipBack ? box.x0 + box.x1 - x : x,
                          sy = c.flipBack ? box.y0 + box.y1 - y : y;
                const Rgb e = Noise(sx, sy);
                ASSERT_EQ(f->GetRedRows()[y][x], e.r) << x << "," << y;
                ASSERT_EQ(f->GetBlueRows()[y][x], e.b) << x << "," << y;
                // Step 0 of the first chain turned the box; step 1 of the second turned it back.
                const Rgb st = c.flipBack ? Noise(x, box.y0 + box.y1 - y)
                                          : Noise(box.x0 + box.x1 - x, box.y0 + box.y1 - y);
                // In both chains the selected step holds the box turned by 180 degrees, through
                // Flip(3) alone or through Flip(1) followed by Flip(2).
                ASSERT_EQ(out->stepImage->GetGreenRows()[y][x],
                          c.flipBack ? Noise(box.x0 + box.x1 - x, box.y0 + box.y1 - y).g : st.g);
            }
    }
    // The chain still has three steps, so index 5 does not exist. The run succeeds all the same
    // and resets the selection.
    s->SelectedStep = 5;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(s->SelectedStep, -1) << "a selected step beyond the chain is dropped";
}

// A chain of a neighbourhood step, a point step and a step over the whole box against numpy: each
// step reads what the one before it wrote in the box.
TEST_P(FilterToolTest, ChainOfStepsMatchesNumpy) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    ColorBench b(96, 64, GetParam(), false);
    std::mt19937 rng(17);
    // Equal channels make the scene grey. The script reads the painted plane from the bench, so
    // the random sequence need not be repeated in Python.
    b.PaintRgb([&](int, int) {
        const int v = static_cast<int>(rng() & 255);
        return Rgb{v, v, v};
    });
    const CIntRect box(10, 8, 70, 50);
    CPreProcessingSensor* s = AddFilter(b, box);
    CFilterItem smooth, inverseLog, equalize;
    smooth.type = STEP_SMOOTH;
    inverseLog.type = STEP_INVERSE_LOG;
    // Equalizing leaves zeros out of the total: with 2 pixels at 0, 4 at 5 and 4 at 9 the divisor
    // is 8, so 5 becomes 4 * 255 / 8 = 127 and 9 becomes 255.
    equalize.type = STEP_HISTOGRAM_EQUALIZE;
    s->m_filter.type = STEP_AGGREGATION;
    // The order matters at the box's frame too: smoothing leaves 0 there, the inverse logarithm
    // turns that into 240, and the equalization counts those pixels with the others.
    s->m_filter.chain = {smooth, inverseLog, equalize};
    ASSERT_EQ(0, b.Run(s));
    CZORImage* f = Filtered(s);
    ASSERT_NE(nullptr, f);
    std::vector<uint8_t> got;
    for (int y = box.y0; y <= box.y1; ++y)
        for (int x = box.x0; x <= box.x1; ++x)
            got.push_back(f->GetRows()[y][x]);
    // The image size and box corners are repeated here as literals and must follow the values used
    // above.
    const char* script = R"(
W, H = 96, 64
x0, y0, x1, y1 = 10, 8, 70, 50
R = np.fromfile(files[0], dtype=np.uint8).reshape(H, W)[y0:y1+1, x0:x1+1].astype(np.int64)
got = np.fromfile(files[1], dtype=np.uint8).reshape(R.shape).astype(np.int64)
K = np.array([[7, 7, 7], [7, 8, 7], [7, 7, 7]])
a = np.zeros(R.shape, np.int64)
inner = sum(K[r, c] * R[r:r+R.shape[0]-2, c:c+R.shape[1]-2] for r in range(3) for c in range(3)) >> 6
a[1:-1, 1:-1] = np.minimum(inner, 255)
a = np.where(a < 2, 240, 240 - np.floor(100 * np.log10(np.maximum(a, 1))).astype(np.int64))
h = np.bincount(a.ravel(), minlength=256)
d = (a.size - h[0]) or 1
a = np.concatenate([[0], np.cumsum(h[1:]) * 255 // d])[a]
print(np.count_nonzero(got != a))
)";
    const std::vector<double> r = RunPython(script, {b.Plane(4), got});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], 0);
}

TEST_P(FilterToolTest, GreyMakingStepTurnsTheRestOfTheChainGrey) {
    ColorBench b(96, 64, GetParam());
    b.PaintRgb(Noise);
    const CIntRect box(4, 4, 60, 40);
    CPreProcessingSensor* s = AddFilter(b, box);
    CFilterItem green;
    green.type = STEP_INTENSITY;
    green.intensity.Mode = 2;
    s->m_filter.type = STEP_AGGREGATION;
    // The two mirrorings cancel, so each pixel is expected at its own place. The second one has to
    // work on the grey image left by the step before it; if either were lost, the box would come
    // out mirrored.
    s->m_filter.chain = {Flip(2), green, Flip(2)};
    ASSERT_EQ(0, b.Run(s));
    CZORImage* f = Filtered(s);
    ASSERT_NE(nullptr, f);
    EXPECT_FALSE(f->IsColor());
    for (int y = box.y0; y <= box.y1; ++y)
        for (int x = box.x0; x <= box.x1; ++x)
            ASSERT_EQ(f->GetRows()[y][x], Noise(x, y).g) << x << "," << y;

    // A single grey-making step too.
    s->m_filter = CPreProcessingSensor::CFilterWithAggregation();
    s->m_filter.type = STEP_INTENSITY;
    s->m_filter.intensity.Mode = 1;
    ASSERT_EQ(0, b.Run(s));
    ASSERT_NE(nullptr, Filtered(s));
    EXPECT_FALSE(Filtered(s)->IsColor());
    EXPECT_EQ(Filtered(s)->GetRows()[10][20], Noise(20, 10).r);
}

TEST_P(FilterToolTest, RegionIsClippedToTheImageAndRefusedWhollyOutside) {
    ColorBench b(64, 48, GetParam());
    b.PaintRgb(Noise);
    // The region reaches past the right and bottom borders. The image ends at column 63 and row
    // 47, so columns 40 to 63 and rows 30 to 47 remain.
    CPreProcessingSensor* s = AddFilter(b, CIntRect(40, 30, 90, 70));
    ASSERT_EQ(0, b.Run(s));
    CZORImage* f = Filtered(s);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(f->x1, 63);
    EXPECT_EQ(f->y1, 47);
    EXPECT_EQ(f->GetBlueRows()[47][63], Noise(63, 47).b);
    // With no pixel in common with the image there is nothing to clip to, and the run answers -65.
    ColorBench::SetRect(s, CIntRect(100, 100, 120, 120));
    EXPECT_EQ(-65, b.Run(s));
}

TEST_P(FilterToolTest, LaterToolMeasuresOnTheFilteredImage) {
    ColorBench b(160, 120, GetParam());
    // A bright mark left of the middle; the filter mirrors the box left-right.
    b.PaintRgb([](int x, int y) {
        const bool mark = x >= 30 && x <= 39 && y >= 50 && y <= 59;
        return mark ? Rgb{230, 230, 230} : Rgb{20, 20, 20};
    });
    const CIntRect box(10, 10, 150, 110);
    CPreProcessingSensor* filter = AddFilter(b, box);
    filter->m_filter.type = STEP_FLIP;
    filter->m_filter.flip.FlipMode = 2;
    auto* fiducial = static_cast<CFiducialSensor*>(b.Add(CFiducialSensor::kType));
    ASSERT_NE(nullptr, fiducial);
    ColorBench::SetRect(fiducial, box);
    fiducial->polarity = 1;
    ASSERT_EQ(0, b.Run(filter));
    ASSERT_EQ(0, b.Run(fiducial));
    const double direct = ToolBench::Number(fiducial, 1947);
    // The mark's columns 30 to 39 have their middle at 34.5, and the tool reports the whole number
    // below. The mirrored mark gives 125 and not 125.5 for the same reason.
    EXPECT_EQ(direct, 34);
    // From here on the fiducial tool reads the filter's image and not the camera image. The filter
    // must have run before it in each cycle.
    fiducial->m_imageSource.id = filter->m_id;
    ASSERT_EQ(0, b.Run(fiducial));
    // Mirrored within the box: x -> x0 + x1 - x, so the mark spans 121..130.
    EXPECT_EQ(ToolBench::Number(fiducial, 1947), 125);
    EXPECT_EQ(ToolBench::Number(fiducial, 1948), 54);
    const CShapeOffset* world = ToolBench::Pose(fiducial, 1710);
    ASSERT_NE(nullptr, world);
    // The filtered image shares the camera image's coordinates, so the usual calibration turns the
    // measured pixel into the world position without an offset for the box.
    const CShapePoint expected = b.World(CShapePoint(125, 54));
    EXPECT_NEAR(world->origin.x, expected.x, 1e-3);
    EXPECT_NEAR(world->origin.y, expected.y, 1e-3);

    // Without its filtered image the later tool cannot run.
    ColorBench::SetRect(filter, CIntRect(500, 500, 510, 510));
    EXPECT_EQ(-65, b.Run(filter));
    EXPECT_EQ(-73, b.Run(fiducial));
}

TEST_P(FilterToolTest, ColourFilterStepBlanksTheColourTaughtInAColourTool) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    ColorBench b(96, 64, GetParam());
    b.PaintRgb(Noise);
    auto* tool = static_cast<CCSSensor*>(b.Add(CCSSensor::kType));
    ASSERT_NE(nullptr, tool);
    // One colour taught as an RGB box on whole 5-6-5 cells: red 64..127, green 128..191, any blue.
    ASSERT_EQ(0, SendLetter(tool, 2, [](CZorOStream& s) { s.WriteShort(0); }));
    ASSERT_EQ(0, SendLetter(tool, '-'));
    ASSERT_EQ(0, SendLetter(tool, 3, [](CZorOStream& s) {
                  s.WriteShort(0);
                  s.WriteInt(-2); // rebuild from statistics: makes the table
              }));
    ASSERT_EQ(0, SendLetter(tool, 4, [](CZorOStream& s) {
                  s.WriteShort(0);
                  // Lower and upper limits for red, green and blue in turn. Red cells are 8 values
                  // wide and green cells 4, so 64..127 and 128..191 start and end on cell borders
                  // and the script can compare exact values.
                  for (int v : {64, 127, 128, 191, 0, 255})
                      s.WriteUChar(static_cast<uint8_t>(v));
              }));
    ASSERT_NE(nullptr, tool->GetColor(0));
    ASSERT_EQ(tool->GetColor(0)->colorMode, 1);
    ASSERT_EQ(tool->GetColor(0)->TableLength(), CClusterData::kColorTableSize);
    const CIntRect box(5, 5, 90, 58);
    CPreProcessingSensor* s = AddFilter(b, box);
    s->m_filter.type = STEP_COLOR_FILTER;
    s->m_filter.colorFilter.ColorToolId = tool->m_id;
    s->m_filter.colorFilter.ColorIndex = 0;
    std::vector<std::vector<uint8_t>> arrays = {b.Plane(1), b.Plane(2), b.Plane(3)};
    // With RemoveColor set the taught colour is blanked, without it everything else is. The source
    // planes are files 0 to 2, the first run adds files 3 to 5 and the second 6 to 8.
    for (bool remove : {true, false}) {
        s->m_filter.colorFilter.RemoveColor = remove;
        ASSERT_EQ(0, b.Run(s));
        CZORImage* f = Filtered(s);
        ASSERT_NE(nullptr, f);
        for (int p = 1; p <= 3; ++p) {
            std::vector<uint8_t> v;
            for (int y = box.y0; y <= box.y1; ++y)
                v.insert(v.end(), f->GetPlaneRows(p)[y] + box.x0, f->GetPlaneRows(p)[y] + box.x1 + 1);
            arrays.push_back(v);
        }
    }
    const char* script = R"(
P = [np.fromfile(files[k], dtype=np.uint8).reshape(64, 96)[5:59, 5:91].astype(np.int64) for k in range(3)]
inside = (P[0] >= 64) & (P[0] <= 127) & (P[1] >= 128) & (P[1] <= 191)
print(np.count_nonzero(inside), np.count_nonzero(~inside))
for run, blank in ((0, inside), (1, ~inside)):
    bad = 0
    for k in range(3):
        got = np.fromfile(files[3 + 3 * run + k], dtype=np.uint8).reshape(P[0].shape)
        bad += np.count_nonzero(got != np.where(blank, 0, P[k]))
    print(bad)
)";
    const std::vector<double> r = RunPython(script, arrays);
    ASSERT_EQ(r.size(), 4u);
    // Both groups must be well filled, since an empty one would let a filter pass that blanks
    // nothing or everything.
    EXPECT_GT(r[0], 100) << "the scene holds the colour";
    EXPECT_GT(r[1], 100);
    EXPECT_EQ(r[2], 0) << "colour removed";
    EXPECT_EQ(r[3], 0) << "everything else removed";

    s->m_filter.colorFilter.ColorIndex = 3;
    EXPECT_EQ(-2, b.Run(s)) << "no such colour";
}

INSTANTIATE_TEST_SUITE_P(Calibrations, FilterToolTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "ScaleRotation" : "Identity";
                         });

// The filter record: chains, a chain of count 0, a count larger than the record and a damaged record.
TEST(FilterToolRecords, RoundTripAndRefusedRecords) {
    ColorBench b(32, 32, false);
    CPreProcessingSensor* s = AddFilter(b, CIntRect(0, 0, 31, 31));
    s->m_filter.type = STEP_AGGREGATION;
    CFilterItem convolve;
    convolve.type = STEP_CONVOLVE;
    convolve.convolve.Kernel[7] = -5;
    // A chain step can itself have the aggregation type. As a CFilterItem it has no chain of its
    // own, but it must survive saving and loading like the others.
    CFilterItem nested;
    nested.type = STEP_AGGREGATION;
    s->m_filter.chain = {Flip(3), convolve, nested};
    s->SelectedStep = 2;
    s->SetName("Prep");
    const std::string record = SavedRecord(*s);
    ASSERT_FALSE(record.empty());
    // The second tool starts with another region and without a chain, so equal bytes after loading
    // can only come from the record.
    CPreProcessingSensor* t = AddFilter(b, CIntRect(0, 0, 1, 1));
    ASSERT_EQ(0, LoadRecord(*t, record));
    EXPECT_EQ(SavedRecord(*t), record);
    ASSERT_EQ(t->m_filter.chain.size(), 3u);
    EXPECT_EQ(t->m_filter.chain[1].convolve.Kernel[7], -5);
    EXPECT_EQ(t->SelectedStep, 2);

    // Count 0: a chain of one copy step.
    EXPECT_EQ(0, SendLetter(t, 2, [](CZorOStream& o) {
                  o.WriteUChar(STEP_AGGREGATION);
                  o.WriteUInt(0);
              }));
    ASSERT_EQ(t->m_filter.chain.size(), 1u);
    EXPECT_EQ(t->m_filter.chain[0].type, STEP_COPY);

    // A count the record cannot hold fails without taking memory for it; the load answers an error.
    EXPECT_NE(0, SendLetter(t, 2, [](CZorOStream& o) {
                  o.WriteUChar(STEP_AGGREGATION);
                  o.WriteUInt(0xFFFFFFF0u);
                  o.WriteUChar(STEP_MEDIAN);
              }));
    // The chain of one copy step from the previous record is gone too, so a failed load does not
    // keep the old steps.
    EXPECT_TRUE(t->m_filter.chain.empty());
    // A step record cut short.
    EXPECT_NE(0, SendLetter(t, 2, [](CZorOStream& o) {
                  o.WriteUChar(STEP_CONVOLVE);
                  o.WriteInt(3);
              }));
    // A product record whose filter is damaged fails to load.
    std::string cut = record.substr(0, record.size() - 12);
    CPreProcessingSensor* u = AddFilter(b, CIntRect(0, 0, 1, 1));
    EXPECT_NE(0, LoadRecord(*u, cut));
}

} // namespace
