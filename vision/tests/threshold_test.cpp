/*
 * Checks grey-level thresholding on small synthetic images, first against levels worked out by
 * hand and then against OpenCV and numpy run as Python scripts. A test builds a Scene, takes the
 * parameters of one tool type from Selection, hands them to a manager through Configure, and then
 * computes or binarises. The level and the statistics are read afterwards from the same object, so
 * the order is configure, run, query. In the comparisons raw byte arrays go to a script, which
 * prints mismatch counts and reference values. The reflectance calibration is shared beyond a
 * single test, so the test that changes it initialises it again.
 */
#include "foundation/alarm/alarm.h"
#include "imaging/calib_store/reflectance_cal.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/image_buffer.h"
#include "imaging/pixel/bit_image.h"
#include "imaging/profile/smooth_line.h"
#include "inspection/threshold/thr_params.h"
#include "vision/blob/rle_image.h"
#include "vision/color/channel_statistics.h"
#include "vision/tests/oracle.h"
#include "vision/threshold/threshold_mgr.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A grey image buffer selected into an image context.
struct Scene {
    // Declared before draw, so it is destroyed after the context it is selected into.
    CImageBuffer image;
    CImageDraw draw;
    int width, height;

    // SetWindow takes inclusive corners, hence w - 1 and h - 1, and has to come before Fill so
    // that there are pixels to fill. The checks are EXPECT because gtest's ASSERT macros return
    // from the function, which a constructor does not allow.
    Scene(int w, int h, uint8_t fill = 0) : width(w), height(h) {
        EXPECT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1));
        image.Fill(fill);
        EXPECT_TRUE(draw.SelectImage(&image));
    }
    uint8_t** Rows() { return image.GetRows(); }
    // Column first in the arguments, row first in the image. There is no range check, so x and y
    // must lie inside the scene.
    uint8_t& at(int x, int y) { return image.GetRows()[y][x]; }
    // Copies width bytes from each row pointer, top to bottom. The result holds exactly width *
    // height bytes whatever lies between the rows in memory, which is what the scripts' reshape
    // and masks rely on.
    std::vector<uint8_t> Pixels() {
        std::vector<uint8_t> v;
        for (int y = 0; y < height; ++y)
            v.insert(v.end(), Rows()[y], Rows()[y] + width);
        return v;
    }
    // Fills the scene with a mixture of grey populations, each given as mean and spread; modes
    // must not be empty. The mt19937 sequence is fixed by the C++ standard and reduced with plain
    // remainders, so a seed gives the same image on each run.
    void Randomise(uint32_t seed, const std::vector<std::pair<int, int>>& modes) {
        std::mt19937 rng(seed);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // One draw picks the population and a second picks the offset. For {30, 25} the
                // offset is rng() % 51 - 25, so the greys run from 5 to 55; the clamp matters only
                // for modes close to 0 or 255.
                const auto [mean, spread] = modes[rng() % modes.size()];
                at(x, y) = static_cast<uint8_t>(
                    std::clamp(mean + static_cast<int>(rng() % (2 * spread + 1)) - spread, 0, 255));
            }
    }
};

// Gives the parameters a tool type starts with; tests that need other values edit them through
// GetParams before Configure. EXPECT is used because the function returns a value, where ASSERT
// would not compile.
CThrMgrParams Selection(int type) {
    CThrMgrParams p;
    EXPECT_EQ(0, p.SetType(type));
    return p;
}

// A deadline that has already passed, so the cancel paths can be tested without waiting for a
// clock.
class ExpiredAlarm : public CAlarm {
public:
    bool IsExpired() override { return true; }
    int32_t GetRemainingMs() override { return 0; }
    bool IsTimed() override { return true; }
};

TEST(Threshold, WorkedExamples) {
    // Bimodal: two equal peaks give the first level of the flat minimum plus one.
    int32_t bins[256] = {};
    bins[50] = bins[200] = 1000;
    EXPECT_EQ(CAutobimodalThr::BimodalLevel(bins, false, nullptr), 51);
    int32_t one[256] = {};
    // With one occupied level, or with none, there is no split into two classes, and the result is
    // 0.
    one[77] = 5;
    EXPECT_EQ(CAutobimodalThr::BimodalLevel(one, false, nullptr), 0);
    int32_t none[256] = {};
    EXPECT_EQ(CAutobimodalThr::BimodalLevel(none, false, nullptr), 0);
    ExpiredAlarm expired;
    // The same bins that gave 51 now give -70: the expired alarm wins over a level that could be
    // found.
    EXPECT_EQ(CAutobimodalThr::BimodalLevel(bins, false, &expired), -70);

    // Percent of contrast 5000 over 40..240.
    Scene s(21, 1);
    // 21 pixels in steps of 10 give 40, 50, up to 240. Half of the contrast of 200 above the
    // minimum is 40 + 100 = 140.
    for (int x = 0; x <= 20; ++x)
        s.at(x, 0) = static_cast<uint8_t>(40 + 10 * x);
    CThresholdMgr mgr;
    ASSERT_EQ(0, mgr.Configure(Selection(1), nullptr, 0, nullptr));
    ASSERT_EQ(0, mgr.ComputeThresholdOverRect(s.draw, CIntRect(0, 0, 20, 0)));
    EXPECT_EQ(mgr.GetThreshold(), 140);
    // An empty histogram gives 0.
    CThresholdMgr empty;
    ASSERT_EQ(0, empty.Configure(Selection(1), nullptr, 0, nullptr));
    // x1 = -1 lies left of x0 = 0, so the rectangle holds no pixel. The compute still reports
    // success, and a caller cannot tell this case by the return value.
    ASSERT_EQ(0, empty.ComputeThresholdOverRect(s.draw, CIntRect(0, 0, -1, 0)));
    EXPECT_EQ(empty.GetThreshold(), 0);

    // Window 100/150, and with no upper level.
    CFixedThreshold window;
    // The lower level belongs to the window and the upper one does not: 100 and 149 are set, 150
    // is not. An upper level of 0 means there is none, as the next case shows.
    window.SetWindow(100, 150);
    uint8_t table[256];
    ASSERT_EQ(0, window.BuildLut(table, 0, 1));
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(table[v], v >= 100 && v < 150) << v;
    window.SetWindow(100, 0);
    ASSERT_EQ(0, window.BuildLut(table, 0, 1));
    for (int v = 0; v < 256; ++v)
        EXPECT_EQ(table[v], v >= 100) << v;
    // Levels beyond the table are taken at its ends.
    window.SetWindow(300, 0);
    ASSERT_EQ(0, window.BuildLut(table, 0, 1));
    EXPECT_EQ(std::count(table, table + 256, 0), 256);
    window.SetWindow(-5, 0);
    ASSERT_EQ(0, window.BuildLut(table, 0, 1));
    EXPECT_EQ(std::count(table, table + 256, 1), 256);
    // An upper level below the lower one leaves an empty window, so the whole table gets the below
    // value 3 and the above value 9 does not appear.
    window.SetWindow(100, 90);
    ASSERT_EQ(0, window.BuildLut(table, 3, 9));
    EXPECT_EQ(std::count(table, table + 256, 3), 256);

    // Text reading: the level rounds; ints carry the raw grey values. A reference without a
    // referenced tool has no level.
    CThresholdMgr ocr;
    ASSERT_EQ(0, ocr.Configure(Selection(64), nullptr, 0, nullptr));
    EXPECT_EQ(ocr.GetThreshold(), 128);
    int32_t raw[3] = {};
    // Columns 2..4 of the ramp hold 60, 70 and 80. They arrive unchanged although 0 and 1 are
    // passed as the output values, and the first column of the rectangle goes to raw[0].
    ASSERT_EQ(0, ocr.BinarizeRectToInts(s.Rows(), raw, 3, CIntRect(2, 0, 4, 0), 0, 1));
    EXPECT_EQ(std::vector<int32_t>(raw, raw + 3), (std::vector<int32_t>{60, 70, 80}));
    CBitImage nothing;
    // The same selection refuses to write bits, although it has a level and the rectangle is
    // valid.
    EXPECT_EQ(-2, ocr.BinarizeRectToBits(s.Rows(), nothing, CIntRect(0, 0, 3, 0)));
    CThresholdMgr reference;
    ASSERT_EQ(0, reference.Configure(Selection(5), nullptr, 0, nullptr));
    EXPECT_EQ(reference.GetThreshold(), -9);

    // Single-point reflectance 100 -> 120 moves a grey mean of 100 to 120.
    CReflectanceCal& cal = GetReflectanceCal();
    cal.Init();
    // Colour is off, so only the first value of each triple below matters. The point is set before
    // the tables are built from it, and the calibration is enabled last.
    cal.SetColor(false);
    ASSERT_TRUE(cal.SetCalibrationPoint(100, 0, 0, 120, 0, 0));
    ASSERT_TRUE(cal.BuildLuts());
    cal.SetEnabled(true);
    Scene flat(5, 5, 100);
    CThresholdMgr statistics;
    ASSERT_EQ(0, statistics.Configure(Selection(1), nullptr, 0, nullptr));
    // The wanted statistics are requested before the compute, which gathers them; GetStatistics
    // then reads them out.
    statistics.SetRequestedFlags(0x07);
    ASSERT_EQ(0, statistics.ComputeThresholdOverRect(flat.draw, CIntRect(0, 0, 4, 4)));
    CChannelStatistics record;
    ASSERT_EQ(0, statistics.GetStatistics(record));
    EXPECT_DOUBLE_EQ(record.mean, 120.0);
    // Back to the initial state, since the calibration is shared and would shift the grey values
    // of tests that run later.
    cal.Init();

    // Adaptive: 25 x 25 with blocks of 10 is 3 x 3 blocks; a block size of 3 works as 4.
    CAdaptiveThreshold adaptive;
    CThrMgrParams a = Selection(4);
    static_cast<CAdaptivePrm*>(a.GetParams())->minContrast = 0;
    ASSERT_EQ(0, adaptive.Init(a.GetParams(), nullptr, 0, nullptr));
    Scene blocks(25, 25, 60);
    CZorArray<int> levels;
    int bx = 0, by = 0;
    // The block count is rounded up in each direction: 25 / 10 gives 3, the last block being 5
    // pixels wide, so there are 3 * 3 = 9 levels.
    EXPECT_EQ(adaptive.ComputeBlockLevels(blocks.Rows(), CIntRect(0, 0, 24, 24), false, levels, bx, by), 9);
    EXPECT_EQ(std::make_pair(bx, by), std::make_pair(3, 3));
    static_cast<CAdaptivePrm*>(a.GetParams())->blockSize = 3;
    ASSERT_EQ(0, adaptive.Init(a.GetParams(), nullptr, 0, nullptr));
    adaptive.ComputeBlockLevels(blocks.Rows(), CIntRect(0, 0, 24, 24), false, levels, bx, by);
    EXPECT_EQ(adaptive.GetBlockSize(), 4);
    // With the block size raised from 3 to 4, 25 columns need 7 blocks: six full ones and one of a
    // single column. A size of 3 would have given 9.
    EXPECT_EQ(bx, 7);
}

// A fixed level needs no histogram, so the range has to be measured from the pixels that were
// binarised. The cases are a uniform image, where minimum and maximum agree, and one lying wholly
// below the level.
TEST(Threshold, FixedMeasuresWhatItBinarised) {
    Scene s(8, 2, 255);
    CThresholdMgr mgr;
    ASSERT_EQ(0, mgr.Configure(Selection(0), nullptr, 0, nullptr));
    mgr.SetRequestedFlags(THR_STAT_RANGE);
    CBitImage bits;
    ASSERT_EQ(0, mgr.BinarizeRectToBits(s.Rows(), bits, CIntRect(0, 0, 7, 1)));
    EXPECT_EQ(bits.CountSetBits(), 16);
    CChannelStatistics record;
    ASSERT_EQ(0, mgr.GetStatistics(record));
    EXPECT_EQ(std::make_tuple(record.minimum, record.maximum, record.range), std::make_tuple(255, 255, 0));
    // Nothing was counted: the statistics came from the threshold.
    EXPECT_EQ(mgr.GetPixelCount(), 0);

    // Values 10..40: level 5000 -> 127 splits none of them; statistics say 10..40.
    for (int x = 0; x < 8; ++x)
        s.at(x, 0) = s.at(x, 1) = static_cast<uint8_t>(10 + x * 30 / 7);
    // The integer division gives 10, 14, 18, 22, 27, 31, 35 and 40, all below 127, so the bits
    // alone could not tell this range. The second run must also replace the 255 left by the first.
    ASSERT_EQ(0, mgr.BinarizeRectToBits(s.Rows(), bits, CIntRect(0, 0, 7, 1)));
    ASSERT_EQ(0, mgr.GetStatistics(record));
    EXPECT_EQ(std::make_tuple(record.minimum, record.maximum, record.range), std::make_tuple(10, 40, 30));
}

// Bits of a rectangle off the image's corner, 201 pixels wide (no multiple of the 8, 32 or 64
// pixels a step takes), at levels at the ends of the scale and between: OpenCV's binary threshold
// packed by numpy, most significant bit first, the spare bits 0; the grey range numpy's.
const char* kBits = R"(
import cv2
W, H, x0, y0, x1, y1 = (int(v) for v in np.fromfile(files[1], dtype=np.uint8))
R = np.fromfile(files[0], dtype=np.uint8).reshape(H, W)[y0:y1+1, x0:x1+1]
levels = np.fromfile(files[2], dtype=np.uint8)
for i, level in enumerate(levels):
    _, b = cv2.threshold(R, int(level) - 1, 1, cv2.THRESH_BINARY)
    ref = np.packbits(b, axis=1)
    got = np.fromfile(files[3 + i], dtype=np.uint8).reshape(ref.shape)
    print(int(np.count_nonzero(got != ref)))
print(int(R.min()), int(R.max()))
)";

// Packs the same rectangle at six levels and compares the bytes with the script's. The script
// thresholds at level - 1 because OpenCV sets pixels strictly above its threshold while the tool
// sets those at or above the level. The level list starts at 1, which keeps that argument from
// going negative.
TEST(Threshold, BitsEqualOpenCvPacked) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    // Both sizes and the rectangle's corners travel to the script as single bytes, so none of them
    // may exceed 255.
    const int w = 211, h = 41;
    Scene s(w, h);
    s.Randomise(8, {{30, 25}, {128, 3}, {220, 30}});
    const CIntRect rect(5, 3, 205, 38);
    const std::vector<uint8_t> levels = {1, 127, 128, 129, 200, 255};
    // The order is the script's file order: pixels, geometry, levels, and then one packed bit
    // image for each level, read as files[3 + i].
    std::vector<std::vector<uint8_t>> arrays = {
        s.Pixels(),
        {uint8_t(w), uint8_t(h), uint8_t(rect.x0), uint8_t(rect.y0), uint8_t(rect.x1), uint8_t(rect.y1)},
        levels};
    CChannelStatistics record{};
    for (const uint8_t level : levels) {
        CFixedThreshold threshold;
        threshold.SetWindow(level, 0);
        CBitImage bits;
        ASSERT_EQ(0, threshold.BinarizeRectToBits(s.Rows(), bits, rect));
        // 201 pixels need (201 + 7) / 8 = 26 bytes a row, 208 bits of which the last 7 are spare.
        // The script's packed rows have the same width, so the arrays can be compared byte by
        // byte.
        ASSERT_EQ(bits.stride, (uint32_t(rect.Width()) + 7) / 8);
        arrays.emplace_back(bits.bits.get(), bits.bits.get() + bits.ByteCount());
        ASSERT_EQ(threshold.GetStatistics(record, THR_STAT_RANGE), uint32_t(THR_STAT_RANGE));
    }
    const auto ref = RunPython(kBits, arrays);
    // One mismatch count for each level, then the minimum and maximum. The record holds the range
    // from the last level only, which is enough because the levels share one rectangle.
    ASSERT_EQ(ref.size(), levels.size() + 2);
    for (size_t i = 0; i < levels.size(); ++i)
        EXPECT_EQ(ref[i], 0) << "level " << int(levels[i]);
    EXPECT_EQ(record.minimum, ref[levels.size()]);
    EXPECT_EQ(record.maximum, ref[levels.size() + 1]);
}

// Follows one manager through type changes, repeated computes, a reset and a cancel. Setting the
// type it already has keeps the tool object; a refused type drops it, after which the level and
// percent calls return errors.
TEST(ThresholdMgr, TypesAndHistogramUse) {
    CThresholdMgr mgr;
    ASSERT_TRUE(mgr.IsValid());
    EXPECT_FALSE(mgr.IsReady());
    ASSERT_EQ(0, mgr.SetType(3));
    CGenericThreshold* first = mgr.GetObject();
    ASSERT_EQ(0, mgr.SetType(3));
    EXPECT_EQ(mgr.GetObject(), first);
    ASSERT_EQ(0, mgr.SetType(35));
    EXPECT_EQ(mgr.GetType(), 35);
    EXPECT_EQ(-2, mgr.SetType(7));
    EXPECT_EQ(mgr.GetObject(), nullptr);
    EXPECT_EQ(-8, mgr.GetThreshold());
    EXPECT_EQ(-2, mgr.SetPercent(3000));

    // A percent-contrast tool asking only for flag 2 marks presence; with 0x10 it counts.
    Scene s(10, 10, 80);
    s.at(3, 3) = 200;
    ASSERT_EQ(0, mgr.UsePercentContrast(THR_STAT_RANGE));
    ASSERT_EQ(0, mgr.ComputeThresholdOverRect(s.draw, CIntRect(0, 0, 9, 9)));
    // 99 pixels hold 80, yet the bin is 1: for the range it is enough to know which levels occur.
    // The level is 80 + (200 - 80) / 2 = 140.
    EXPECT_EQ(mgr.GetHistogramBins()[80], 1);
    EXPECT_EQ(mgr.GetThreshold(), 140);
    // A second compute without a reset keeps the first histogram and level.
    s.at(3, 3) = 80;
    ASSERT_EQ(0, mgr.ComputeThresholdOverRect(s.draw, CIntRect(0, 0, 9, 9)));
    EXPECT_EQ(mgr.GetThreshold(), 140);
    // Without this the old histogram would stay in use, as the compute above shows. After it the
    // image is uniform, the counted bin holds 100 pixels, and the level is 80 because the contrast
    // is 0.
    mgr.Reset();
    mgr.UsePercentContrast(THR_STAT_RANGE | THR_STAT_MODE);
    ASSERT_EQ(0, mgr.ComputeThresholdOverRect(s.draw, CIntRect(0, 0, 9, 9)));
    EXPECT_EQ(mgr.GetHistogramBins()[80], 100);
    EXPECT_EQ(mgr.GetThreshold(), 80);
    ASSERT_EQ(0, mgr.SetPercent(10000));

    // An expired deadline stops a compute.
    ExpiredAlarm expired;
    mgr.SetCancel(&expired);
    EXPECT_EQ(-70, mgr.ComputeThresholdOverRect(s.draw, CIntRect(0, 0, 9, 9)));
    // mgr was declared before the alarm and so is destroyed after it; detaching keeps it from
    // holding a pointer to a dead object.
    mgr.SetCancel(nullptr);

    // A shape set fills the histogram only when it holds a profile.
    CThresholdMgr set;
    ASSERT_EQ(0, set.UsePercentContrast(THR_STAT_MODE));
    EXPECT_EQ(0, set.ComputeThresholdOverShapeSet(s.draw, nullptr, 0));
    EXPECT_EQ(set.GetPixelCount(), 0);
    CSmoothLine a, b;
    const uint8_t av[] = {10, 20}, bv[] = {30, 40, 50};
    a.SetSize(2, true);
    b.SetSize(3, true);
    std::copy(av, av + 2, a.GetData());
    std::copy(bv, bv + 3, b.GetData());
    const ISmoothLine* profiles[] = {&a, &b};
    // Starts the two profiles on a fresh histogram. Their 2 + 3 values run from 10 to 50, so the
    // level is 10 + 40 / 2 = 30.
    set.Reset();
    EXPECT_EQ(0, set.ComputeThresholdOverShapeSet(s.draw, profiles, 2));
    EXPECT_EQ(set.GetPixelCount(), 5);
    EXPECT_EQ(set.GetThreshold(), 30);
}

// Numpy's binarisation of the region's pixels at a level, and the within-class sum of squares
// of each split level.
const char* kBinarise = R"(
img = np.fromfile(files[0], dtype=np.uint8)
mask = np.fromfile(files[1], dtype=np.uint8).astype(bool)
out = np.fromfile(files[2], dtype=np.uint8)
level = int(np.fromfile(files[3], dtype=np.uint8)[0])
expected = np.where(mask, np.where(img >= level, 200, 7), 0)
print(int(np.count_nonzero(expected != out)))
v = img[mask].astype(np.float64)
best = None
ws = []
for t in range(1, 256):
    lo, hi = v[v < t], v[v >= t]
    if lo.size == 0 or hi.size == 0:
        ws.append(np.inf)
        continue
    ws.append(((lo - lo.mean())**2).sum() + ((hi - hi.mean())**2).sum())
ws = np.array(ws)
print(ws.min(), ws[level - 1] if level >= 1 else np.inf)
)";

// Compares region binarisation with numpy for four tool types on random polygons. The target
// starts at 0, and the region is written with 7 and 200, so the script's comparison also catches
// writes outside the region.
TEST(ThresholdMgr, BinarisedRegionsEqualNumpy) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    const int w = 80, h = 60;
    std::mt19937 rng(2701);
    for (int type : {0, 1, 3, 8}) {
        for (int trial = 0; trial < 2; ++trial) {
            Scene s(w, h);
            s.Randomise(type * 10 + trial, {{60, 25}, {170, 30}});
            CPolyline polygon;
            ASSERT_TRUE(polygon.AllocatePoints(5));
            for (int i = 0; i < 5; ++i) {
                // Corners are 2 * pi / 5, about 1.26, apart and the jitter stays below 0.9, so
                // they keep their order around (40, 30). Radii below 28 keep the polygon within
                // the 80 x 60 scene.
                const double ang = 2 * M_PI * i / 5 + std::uniform_real_distribution<double>(0, 0.9)(rng);
                const double r = std::uniform_real_distribution<double>(12, 28)(rng);
                polygon.points[i] = CPackedPoint(40 + static_cast<int>(r * std::cos(ang)),
                                                 30 + static_cast<int>(r * std::sin(ang)));
            }
            CRunRegion region;
            ASSERT_TRUE(region.FromPolygon(polygon, true));
            CThrMgrParams selection = Selection(type);
            if (type == 8) {
                // With no upper level the window becomes a single comparison with the level, the
                // only form the script checks.
                static_cast<CWindowThresholdPrm*>(selection.GetParams())->level = 4000;
                static_cast<CWindowThresholdPrm*>(selection.GetParams())->high = 0;
            }
            CThresholdMgr mgr;
            ASSERT_EQ(0, mgr.Configure(selection, nullptr, 0, nullptr));
            CImageBuffer target;
            ASSERT_TRUE(target.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1));
            target.Fill(0);
            // Origin at the region's own corner: the output lands where the pixels are.
            const CPackedPoint origin(region.bounds.x0, region.bounds.y0);
            ASSERT_EQ(0, mgr.BinarizeRegionToImage(s.draw, &target, origin, region, 7, 200)) << type;
            const int level = mgr.GetThreshold();
            ASSERT_GE(level, 0);
            std::vector<uint8_t> out, mask(size_t(w) * h, 0);
            for (int y = 0; y < h; ++y)
                out.insert(out.end(), target.GetRows()[y], target.GetRows()[y] + w);
            // Region rows count from the top of the bounds, while run columns are image columns
            // with both ends included. Hence y0 is added to the row and nothing to x.
            for (int i = 0; i < region.RowCount(); ++i)
                for (int r = 0; r < region.rows[i].count; ++r)
                    for (int x = region.rows[i].runs[r].x0; x <= region.rows[i].runs[r].x1; ++x)
                        mask[size_t(region.bounds.y0 + i) * w + x] = 1;
            const auto ref = RunPython(kBinarise, {s.Pixels(), mask, out, {static_cast<uint8_t>(level)}});
            ASSERT_EQ(ref.size(), 3u);
            EXPECT_EQ(ref[0], 0) << "type " << type << " level " << level;
            // Integer division of the class sums can move the minimum only between near-equal splits.
            if (type == 3) {
                // ref[1] is the smallest within-class sum over the splits and ref[2] the sum at
                // the chosen level, so the difference is how far the tool is from the optimum.
                EXPECT_LE(ref[2] - ref[1], 2.0) << level;
            }
        }
    }
}

// The run image decoded back into one value a pixel of the region's box.
std::vector<int> DecodeRuns(const CRLEImage& img) {
    std::vector<int> v;
    for (int r = 0; r < img.rows; ++r) {
        int next = 0;
        // A run stores only its value and its last column, inclusive, and starts where the
        // previous one stopped. Ends 1 and 4 with values 0 and 1 decode to 0 0 1 1 1. An end
        // before next would mean an empty or misplaced run.
        for (const CRLERun* run = img.RowBegin(r); run != img.RowEnd(r); ++run) {
            EXPECT_GE(int(run->end), next) << "row " << r;
            for (; next <= run->end; ++next)
                v.push_back(run->value);
        }
        EXPECT_EQ(next, img.width) << "row " << r << " does not reach the right edge";
    }
    return v;
}

// Checks run output in two ways: decoded, it must equal a pixel-by-pixel lookup, and the cuts
// between runs must fall where the region's own runs end.
TEST(ThresholdMgr, RegionRunsHoldTheLookedUpValuesAndEndWithTheRegionRuns) {
    const int w = 80, h = 60;
    std::mt19937 rng(77);
    for (int type : {THR_TYPE_FIXED, THR_TYPE_PERCENT_CONTRAST, THR_TYPE_AUTOBIMODAL, THR_TYPE_WINDOW}) {
        Scene s(w, h);
        s.Randomise(type + 5, {{60, 25}, {170, 30}});
        CPolyline polygon;
        ASSERT_TRUE(polygon.AllocatePoints(8));
        for (int i = 0; i < 8; ++i) {
            // Alternating radii: a star whose rows hold more than one run.
            const double ang = 2 * M_PI * i / 8, r = i % 2 ? 28 : 10;
            polygon.points[i] = CPackedPoint(40 + static_cast<int>(r * std::cos(ang)),
                                             30 + static_cast<int>(r * std::sin(ang)));
        }
        CRunRegion region;
        ASSERT_TRUE(region.FromPolygon(polygon, true));
        CThrMgrParams selection = Selection(type);
        if (type == THR_TYPE_WINDOW) {
            static_cast<CWindowThresholdPrm*>(selection.GetParams())->level = 4000;
            static_cast<CWindowThresholdPrm*>(selection.GetParams())->high = 6600; // below grey 168
        }
        CThresholdMgr mgr;
        ASSERT_EQ(0, mgr.Configure(selection, nullptr, 0, nullptr));
        CRLEImage runs;
        ASSERT_EQ(0, mgr.BinarizeRegionToRLE(s.draw, runs, region, 0, 1)) << type;
        const int level = mgr.GetThreshold();
        ASSERT_GE(level, 0);
        const CIntRect& b = region.bounds;
        ASSERT_EQ(runs.width, b.x1 - b.x0 + 1);
        ASSERT_EQ(runs.rows, b.y1 - b.y0 + 1);
        const std::vector<int> values = DecodeRuns(runs);
        bool multiRun = false;
        for (int i = 0; i < runs.rows; ++i) {
            const CRunRow& row = region.rows[i];
            multiRun |= row.count > 1;
            std::vector<int> ends;
            for (const CRLERun* run = runs.RowBegin(i); run != runs.RowEnd(i); ++run)
                ends.push_back(b.x0 + run->end);
            // Runs are ordered from left to right, so the first one that does not end before x is
            // the only candidate; x is inside if that run has already started. Gaps between runs
            // count as below.
            for (int x = b.x0; x <= b.x1; ++x) {
                int k = 0;
                while (k < row.count && row.runs[k].x1 < x)
                    ++k;
                const bool inside = k < row.count && row.runs[k].x0 <= x;
                const uint8_t g = s.at(x, b.y0 + i);
                const bool above =
                    inside && g >= level && (type != THR_TYPE_WINDOW || g < 6600 * 255 / 10000);
                ASSERT_EQ(values[size_t(i) * runs.width + (x - b.x0)], above ? 1 : 0)
                    << type << " " << x << "," << i;
                // An above run must stop at the end of the region run even if the output would
                // continue with the same value, so one output run does not join two region runs.
                if (above && x == row.runs[k].x1) {
                    EXPECT_NE(std::find(ends.begin(), ends.end(), x), ends.end())
                        << "an above run crosses a region end";
                }
            }
            // Otherwise runs are maximal: neighbours differ unless a region run ended between them.
            const CRLERun* first = runs.RowBegin(i);
            for (const CRLERun* run = first + 1; run < runs.RowEnd(i); ++run) {
                // Two neighbours may share a value only if it is 1, cut at a region end. Below
                // pixels and the gaps outside the region are both 0 and must be merged.
                if (run[-1].value == run->value) {
                    EXPECT_EQ(run[-1].value, 1) << "two below runs in a row";
                }
            }
        }
        EXPECT_TRUE(multiRun);
    }

    // A region too speckled for the run store, an adaptive selection and an expired deadline.
    Scene checker(40, 100);
    // Neighbouring pixels fall on opposite sides of the fixed level, so each row needs 40 runs,
    // 4000 in total. The call must fail and leave no partly filled image behind.
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 40; ++x)
            checker.at(x, y) = (x + y) % 2 ? 200 : 10;
    CRunRegion all;
    ASSERT_TRUE(all.FromRect(CIntRect(0, 0, 39, 99), true));
    CThresholdMgr fixed;
    ASSERT_EQ(0, fixed.Configure(Selection(THR_TYPE_FIXED), nullptr, 0, nullptr));
    CRLEImage runs;
    EXPECT_EQ(THR_ERR_OUTPUT_SIZE, fixed.BinarizeRegionToRLE(checker.draw, runs, all, 0, 1));
    EXPECT_EQ(runs.used, 0);
    CThresholdMgr adaptive;
    ASSERT_EQ(0, adaptive.Configure(Selection(THR_TYPE_ADAPTIVE), nullptr, 0, nullptr));
    // An adaptive tool has a level for each block and not one for the region, so this output is
    // refused.
    EXPECT_EQ(THR_ERR_NO_LEVEL, adaptive.BinarizeRegionToRLE(checker.draw, runs, all, 0, 1));
    ExpiredAlarm expired;
    CThresholdMgr late;
    ASSERT_EQ(0, late.Configure(Selection(THR_TYPE_FIXED), nullptr, 0, &expired));
    EXPECT_EQ(THR_ERR_CANCELLED, late.BinarizeRegionToRLE(checker.draw, runs, all, 0, 1));
}

TEST(AdaptiveThreshold, CornerBlockFillsTheOthersOrLeavesZeros) {
    // 6 x 6 blocks; smoothing spreads the corner's contrast over its neighbours only.
    Scene s(60, 60, 100);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            s.at(x, y) = static_cast<uint8_t>((x + y) % 2 ? 200 : 100);
    CThrMgrParams p = Selection(4);
    auto* prm = static_cast<CAdaptivePrm*>(p.GetParams());
    // The integer arithmetic gives 1960 ten-thousandths of full scale, or 49.98 grey levels, well
    // under the corner's contrast of 100.
    prm->minContrast = 5000 * 10000 / 255 / 100; // 50 grey levels
    prm->percent = 5000;
    for (uint8_t fill : {1, 0}) {
        prm->fillGaps = fill;
        CThresholdMgr mgr;
        ASSERT_EQ(0, mgr.Configure(p, nullptr, 0, nullptr));
        // -5 is none of the expected outputs, so a pixel written as 0 can be told from one that
        // was not written.
        std::vector<int32_t> out(60 * 60, -5);
        ASSERT_EQ(0, mgr.BinarizeRectToInts(s.Rows(), out.data(), 60, CIntRect(0, 0, 59, 59), 1, 2));
        // The corner alternates 100 and 200, so half of its contrast gives a level of 150: pixel 0
        // is below and becomes 1, pixel 1 is above and becomes 2.
        EXPECT_EQ(out[0], 1);
        EXPECT_EQ(out[1], 2);
        // Filled with a level of 150 (100 is below), or written 0 without a level.
        EXPECT_EQ(out[59 * 60 + 59], fill ? 1 : 0);
    }
    // A negative row step fills the array from the last row upwards.
    prm->fillGaps = 1;
    CThresholdMgr mgr;
    ASSERT_EQ(0, mgr.Configure(p, nullptr, 0, nullptr));
    std::vector<int32_t> up(30 * 30, -5);
    // The pointer names the start of the last array row and the step is -30, so image row 0 lands
    // in array row 29 and image row 1 in array row 28.
    ASSERT_EQ(0, mgr.BinarizeRectToInts(s.Rows(), up.data() + 29 * 30, -30, CIntRect(0, 0, 29, 29), 1, 2));
    EXPECT_EQ(up[29 * 30 + 1], 2);
    EXPECT_EQ(up[29 * 30 + 0], 1);
    EXPECT_EQ(up[28 * 30 + 0], 2);
    // No block with contrast.
    Scene flat(20, 20, 90);
    EXPECT_EQ(-10, mgr.BinarizeRectToInts(flat.Rows(), up.data(), 20, CIntRect(0, 0, 19, 19), 1, 2));
    // Bits set every pixel of a level-less block; a uniform rectangle with automatic contrast
    // gives every block its own value as level, so every pixel is above.
    prm->minContrast = 0;
    ASSERT_EQ(0, mgr.Configure(p, nullptr, 0, nullptr));
    CBitImage bits;
    ASSERT_EQ(0, mgr.BinarizeRectToBits(flat.Rows(), bits, CIntRect(0, 0, 19, 19)));
    EXPECT_EQ(bits.CountSetBits(), 400);
}

TEST(AdaptiveThreshold, PathSegments) {
    Scene s(12, 1);
    const uint8_t values[10] = {10, 90, 10, 90, 50, 50, 50, 50, 20, 100};
    for (int i = 0; i < 10; ++i)
        s.at(i, 0) = values[i];
    CThrMgrParams p = Selection(4);
    auto* prm = static_cast<CAdaptivePrm*>(p.GetParams());
    prm->blockSize = 4;
    // 20 * 10000 / 255 truncates to 784, which converts back to only 19.99 grey levels; with 1
    // added, 785 gives 20.02.
    prm->minContrast = 20 * 10000 / 255 + 1; // 20 grey levels after conversion
    prm->percent = 5000;
    CThresholdMgr mgr;
    ASSERT_EQ(0, mgr.Configure(p, nullptr, 0, nullptr));
    const int32_t steps[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    CZorArray<uint8_t> out;
    // Ten pixels in blocks of 4 make segments of 4, 4 and 2. The scene is 12 wide, so even the
    // position after the tenth step stays inside the row.
    ASSERT_EQ(0, mgr.BinarizePath(s.draw, steps, 10, CPackedPoint(0, 0), out, 0, 1));
    ASSERT_EQ(out.GetSize(), 10);
    // Segments: [10,90,10,90] level 50; [50 x4] none, filled between 50 and 60 -> 55; [20,100] level 60.
    const uint8_t expected[10] = {0, 1, 0, 1, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], expected[i]) << i;
    Scene flat(12, 1, 40);
    // With no contrast in any segment there is no level to fill from. The path call reports this
    // as -4, whereas the rectangle call reports -10.
    EXPECT_EQ(-4, mgr.BinarizePath(flat.draw, steps, 10, CPackedPoint(0, 0), out, 0, 1));
}

} // namespace
