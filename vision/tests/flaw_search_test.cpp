// Flaw engine locating: the model search, the local displacement of the model points, the
// displacement field, the diagnostic dump and the output's lifecycle.

#include "vision/contour/model_level.h"
#include "vision/contour/model_shape_array.h"
#include "vision/flaw/displacement_local.h"
#include "vision/matcher/pyramid_matcher.h"
#include "vision/tests/flaw_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every cell of a displacement field component.
std::vector<int> FieldCells(const CImageBuffer& field) {
    std::vector<int> cells;
    for (int y = field.y0; y <= field.y1; ++y)
        for (int x = field.x0; x <= field.x1; ++x) {
            int16_t v;
            std::memcpy(&v, field.GetRows()[y] + x * 2, 2);
            cells.push_back(v);
        }
    return cells;
}

int16_t Cell(const CImageBuffer& field, int x, int y) {
    int16_t v;
    std::memcpy(&v, field.GetRows()[y] + x * 2, 2);
    return v;
}

// The plate with round holes of radius 15 at the given offsets from the trained hole's place.
void RenderPlateWithHoles(CImageBuffer& image, double cx, double cy,
                          std::vector<std::pair<double, double>> holes) {
    ASSERT_TRUE(MakeImage(image, 320, 240, 40));
    auto inside = [&](double px, double py) {
        const double x = px - cx, y = py - cy;
        if (x < -50 || x > 50 || y < -50 || y > 50 || (x > 10 && y > -10))
            return false;
        for (const auto& [hx, hy] : holes) {
            const double ex = x + 20 - hx, ey = y + 20 - hy;
            if (ex * ex + ey * ey <= 15 * 15)
                return false;
        }
        return true;
    };
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            int covered = 0;
            for (int sy = 0; sy < 8; ++sy)
                for (int sx = 0; sx < 8; ++sx)
                    covered += inside(x + (sx + 0.5) / 8, y + (sy + 0.5) / 8);
            image.GetRows()[y][x] = static_cast<uint8_t>(40 + 150 * covered / 64);
        }
}

void RenderPlateWithMovedHole(CImageBuffer& image, double cx, double cy, double hx, double hy) {
    RenderPlateWithHoles(image, cx, cy, {{hx, hy}});
}

// Offsets of the hole (the contour whose centre lies nearer the trained hole at 140.5, 100.25)
// and of the outline.
std::pair<FfdContourOffset, FfdContourOffset> HoleAndOutline(const CDisplacementLocal& e) {
    const auto& o = e.contourOffsets;
    const bool holeFirst = std::abs(o[0].cx - 140 * 16384) < std::abs(o[1].cx - 140 * 16384);
    return {o[holeFirst ? 0 : 1], o[holeFirst ? 1 : 0]};
}

std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(FlawLocate, RigidCopyFitsFullyWithZeroFieldAndDump) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    ASSERT_EQ(t.Locate(t.reference), 0);
    EXPECT_GE(t.out.locateScore, 95);
    EXPECT_EQ(t.out.fitScore, 100);
    const CDisplacementLocal& e = *t.out.edgeCheck;
    ASSERT_TRUE(e.dxField.valid);
    EXPECT_EQ(e.dxField.level, 3);
    for (int v : FieldCells(e.dxField))
        ASSERT_EQ(v, 0);
    for (int v : FieldCells(e.dyField))
        ASSERT_EQ(v, 0);
    // The field reaches one cell beyond the measured box.
    EXPECT_EQ(e.dxField.x0, (e.measuredBox[0] >> 3) - 1);
    EXPECT_EQ(e.dxField.x1, (e.measuredBox[2] >> 3) + 1);

    // The dump: an empty line before each contour and at the end, one line per measured point.
    const std::string dump = ReadFile(kFfdDiagnosticFile);
    std::istringstream lines(dump);
    std::string line;
    int empty = 0, points = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            ++empty;
            continue;
        }
        int x = 0, y = 0;
        float dx = 1, dy = 1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d, %d, %f, %f", &x, &y, &dx, &dy), 4) << line;
        EXPECT_EQ(dx, 0.0f);
        EXPECT_EQ(dy, 0.0f);
        ++points;
    }
    const CModelLevel& level = t.engine->Model().GetCurrentLevel();
    EXPECT_EQ(empty, level.contours.GetCount() + 1);
    EXPECT_EQ(points, e.pointTable.GetCount()); // every point is normal-matched on a rigid copy
    EXPECT_EQ(dump.rfind("0.0\n\n"), dump.size() - 5);
}

TEST(FlawLocate, FindsShiftedAndRotatedCopyWithItsPose) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    CImageBuffer moved;
    ASSERT_TRUE(RenderPlate(moved, 160.5 + 3.5, 120.25 - 2, 2.0));
    ASSERT_EQ(t.Locate(moved), 0);
    EXPECT_GE(t.out.locateScore, 80);
    EXPECT_GE(t.out.fitScore, 95);
    // The model's centre and a corner of the plate land where the copy put them.
    float x = 0, y = 0;
    FfdTransformPoint(&t.out.pose, 160.5f, 120.25f, &x, &y);
    EXPECT_NEAR(x, 164.0, 0.5);
    EXPECT_NEAR(y, 118.25, 0.5);
    FfdTransformPoint(&t.out.pose, 160.5f - 50, 120.25f - 50, &x, &y);
    const double a = 2 * M_PI / 180;
    EXPECT_NEAR(x, 164.0 + (-50 * std::cos(a) + 50 * std::sin(a)), 0.6);
    EXPECT_NEAR(y, 118.25 + (-50 * std::sin(a) - 50 * std::cos(a)), 0.6);
    EXPECT_NEAR(t.out.pose.angle / 16384.0, 2.0, 0.5);
    EXPECT_EQ(t.out.pose.level, 0);
}

TEST(FlawLocate, ContourAlignmentFollowsAMovedHole) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    CImageBuffer moved;
    RenderPlateWithMovedHole(moved, 160.5, 120.25, 3, 0);
    t.locate.field10 = 0; // no contour alignment
    t.locate.field12 = 0; // no block search
    t.locate.field16 = 1;
    ASSERT_EQ(t.Locate(moved), 0);
    const int rigidFit = t.out.fitScore;
    EXPECT_LT(rigidFit, 90);

    t.locate.field10 = 1;
    t.locate.field11 = 20;
    ASSERT_EQ(t.Locate(moved), 0);
    EXPECT_GT(t.out.fitScore, rigidFit + 10);
    // Both contours are aligned, the hole about 3 pixels right of the outline (the rigid pose
    // settles between the two).
    ASSERT_EQ(t.out.edgeCheck->contourOffsets.size(), 2u);
    const auto [hole, outline] = HoleAndOutline(*t.out.edgeCheck);
    EXPECT_TRUE(hole.aligned);
    EXPECT_TRUE(outline.aligned);
    EXPECT_NEAR((hole.dx - outline.dx) / 16384.0, 3.0, 0.75);
    EXPECT_NEAR((hole.dy - outline.dy) / 16384.0, 0.0, 0.75);
}

TEST(FlawLocate, TwoSimilarLiveContoursLeaveTheModelContourUnaligned) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    // Two holes 11 pixels off the trained one on either side along the diagonal: both are closed,
    // similar and within the tolerance, so neither is taken.
    CImageBuffer twice;
    RenderPlateWithHoles(twice, 160.5, 120.25, {{-11, -11}, {11, 11}});
    t.locate.field10 = 1;
    t.locate.field12 = 0;
    ASSERT_EQ(t.Locate(twice), 0);
    ASSERT_EQ(t.out.edgeCheck->contourOffsets.size(), 2u);
    const auto [hole, outline] = HoleAndOutline(*t.out.edgeCheck);
    // At most the nearest aligned contour's offset plus the two-pixel shift search of the fill.
    EXPECT_LE(std::abs(hole.dx - outline.dx), 2 * 16384);
    EXPECT_LE(std::abs(hole.dy - outline.dy), 2 * 16384);
}

TEST(FlawLocate, WorkingLevelOne) {
    CFfdTrainParams train;
    train.level = 1;
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init(train));
    CImageBuffer moved;
    ASSERT_TRUE(RenderPlate(moved, 160.5 + 3.5, 120.25 - 2, 2.0));
    ASSERT_EQ(t.Locate(moved), 0);
    EXPECT_EQ(t.out.pose.level, 1);
    EXPECT_GE(t.out.fitScore, 90);
    float x = 0, y = 0;
    FfdTransformPoint(&t.out.pose, 160.5f, 120.25f, &x, &y);
    EXPECT_NEAR(x, 164.0, 1.0);
    EXPECT_NEAR(y, 118.25, 1.0);
    // The field lies on the level-1 grid of the part.
    EXPECT_LT(t.out.edgeCheck->measuredBox[2], 160);
    EXPECT_TRUE(t.out.edgeCheck->dxField.valid);
}

TEST(FlawLocate, WholeLevelSwitchOnlyWidensTheMargin) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    CImageBuffer moved;
    ASSERT_TRUE(RenderPlate(moved, 163, 119, 1.0));
    ASSERT_EQ(t.Locate(moved), 0);
    const int fit = t.out.fitScore;
    const std::vector<int> cells = FieldCells(t.out.edgeCheck->dxField);

    t.locate.field19 = 1;
    t.locate.field18 = 30;
    ASSERT_EQ(t.Locate(moved), 0);
    EXPECT_EQ(t.out.fitScore, fit);
    EXPECT_EQ(t.out.edgeCheck->wholeLevel, 0); // cleared by the measurement
    EXPECT_EQ(FieldCells(t.out.edgeCheck->dxField), cells);
}

TEST(FlawLocate, SingleLevelSearchScoresTheHeldPose) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    t.locate.field1 = 0;
    // A cleared output holds the identity pose: the reference itself scores fully there.
    ASSERT_EQ(t.Locate(t.reference), 0);
    EXPECT_GE(t.out.locateScore, 95);
    EXPECT_EQ(t.out.fitScore, 100);
    // A copy one pixel off is refined onto.
    CImageBuffer moved;
    ASSERT_TRUE(RenderPlate(moved, 161.5, 120.25));
    ASSERT_EQ(t.Locate(moved), 0);
    float x = 0, y = 0;
    FfdTransformPoint(&t.out.pose, 160.5f, 120.25f, &x, &y);
    EXPECT_NEAR(x, 161.5, 0.5);
    EXPECT_NEAR(y, 120.25, 0.5);
}

TEST(FlawLocate, ResultCodes) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    CShapeHolder search;
    RectRoi(search, CIntRect(60, 30, 260, 210));

    // No engine, untrained engine, missing parts.
    EXPECT_EQ(FfdLocate(nullptr, &t.reference, &t.locate, &search, &t.out, false, 0, nullptr), -64);
    CFfdEngine* blank = nullptr;
    ASSERT_EQ(FfdCreate(&blank), 0);
    EXPECT_EQ(FfdLocate(blank, &t.reference, &t.locate, &search, &t.out, false, 0, nullptr), -12);
    FfdDestroy(&blank);
    EXPECT_EQ(FfdLocate(t.engine, nullptr, &t.locate, &search, &t.out, false, 0, nullptr), -64);
    FFD_OUTPUT bare;
    EXPECT_EQ(FfdLocate(t.engine, &t.reference, &t.locate, &search, &bare, false, 0, nullptr), -64);

    // Region: an empty holder is refused by rasterising, a region off the image is -65.
    CShapeHolder none;
    EXPECT_EQ(FfdLocate(t.engine, &t.reference, &t.locate, &none, &t.out, false, 0, nullptr), -75);
    CShapeHolder off;
    RectRoi(off, CIntRect(1000, 1000, 1100, 1100));
    EXPECT_EQ(FfdLocate(t.engine, &t.reference, &t.locate, &off, &t.out, false, 0, nullptr), -65);
    EXPECT_EQ(t.out.roiRegion, nullptr);

    // Parameters out of range.
    t.locate.field2 = 0;
    EXPECT_EQ(t.Locate(t.reference), -75);
    t.locate.field2 = 70;

    // Nothing to find.
    CImageBuffer flat;
    ASSERT_TRUE(MakeImage(flat, 320, 240, 40));
    EXPECT_EQ(t.Locate(flat), -11);
    EXPECT_EQ(t.out.locateScore, 0);

    // Minimum locate score and minimum fit: scores and pose are kept.
    CImageBuffer moved;
    RenderPlateWithMovedHole(moved, 160.5, 120.25, 3, 0);
    t.locate.field12 = 0;
    t.locate.field31 = 1;
    t.locate.field32 = 100;
    EXPECT_EQ(t.Locate(moved), -10);
    EXPECT_GT(t.out.locateScore, 0);
    EXPECT_GT(t.out.fitScore, 0);
    EXPECT_LT(t.out.fitScore, 100);
    const int score = t.out.locateScore;
    ASSERT_LT(score, 100);
    t.locate.field31 = 0;
    t.locate.field29 = 1;
    t.locate.field30 = score + 1;
    EXPECT_EQ(t.Locate(moved), -13);
    EXPECT_EQ(t.out.locateScore, score);
    t.locate.field30 = score;
    EXPECT_EQ(t.Locate(moved), 0);
}

TEST(FlawLocate, UnwritableDirectoryStillBuildsTheField) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    ASSERT_EQ(chmod(t.cwd.dir.c_str(), 0500), 0);
    CImageBuffer moved;
    ASSERT_TRUE(RenderPlate(moved, 163, 119, 1.0));
    const int rc = t.Locate(moved);
    chmod(t.cwd.dir.c_str(), 0700);
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(t.out.edgeCheck->dxField.valid);
    if (geteuid() != 0) { // root writes anyway
        EXPECT_FALSE(std::ifstream(kFfdDiagnosticFile).good());
    }
}

// ---- the steps on hand-made maps ----

namespace {

// A measure whose level 0 has hand-made distance, direction and strength maps over 0..39.
struct HandMaps {
    HandMaps() {
        CImageBuffer edges;
        EXPECT_TRUE(MakeImage(edges, 40, 40, 0));
        for (int x = 0; x < 40; ++x)
            edges.GetRows()[20][x] = 100;
        EXPECT_TRUE(measure.PrepareLevel(nullptr, &edges, 20, 1, 0, false));
        CImageBuffer* dirs = measure.GetDirectionImage(0);
        EXPECT_TRUE(MakeImage(*dirs, 40, 40, 255));
        for (int x = 0; x < 40; ++x)
            dirs->GetRows()[20][x] = 0;
        EXPECT_TRUE(measure.SelectLevel(0));
        EXPECT_TRUE(measure.CacheLiveRows());
    }
    void Set(int x, int y, uint8_t distance, uint8_t direction, uint8_t strength) {
        measure.GetDistanceMap(0)->GetRows()[y][x] = distance;
        measure.GetDirectionImage(0)->GetRows()[y][x] = direction;
        measure.GetStrengthMap(0).GetRows()[y][x] = strength;
    }
    uint32_t Corner(int x, int y) const { return CPackedPoint(x, y).ToWord(); }
    CDisplacementLocal measure;
};

} // namespace

TEST(FlawNormalSearch, OnAnAgreeingEdgeEndsAtOnce) {
    HandMaps m;
    FfdNormalCandidate c[2];
    EXPECT_EQ(m.measure.SearchAlongNormal(10, 20, 0, 1, m.Corner(0, 0), m.Corner(39, 39), 130, c), 0);
    for (const FfdNormalCandidate& k : c) {
        EXPECT_EQ(k.cost, 30);
        EXPECT_EQ(k.dx, 0);
        EXPECT_EQ(k.dy, 0);
        EXPECT_EQ(k.distance, 0);
    }
    // A disagreeing edge (90 = 180 degrees off the code is opposite, 45 is 90 degrees off): the
    // point is rejected and nothing near agrees either.
    EXPECT_EQ(m.measure.SearchAlongNormal(10, 20, 45, 1, m.Corner(0, 0), m.Corner(39, 39), 130, c), 254);
}

TEST(FlawNormalSearch, ProbesOrWalksByRange) {
    HandMaps m;
    // Point (10, 10) at 2.4 pixels from two edges two pixels above and below it.
    m.Set(10, 10, 12, 255, 0);
    m.Set(10, 8, 0, 0, 60);
    m.Set(10, 12, 0, 0, 45);
    m.Set(10, 9, 5, 0, 60);
    m.Set(10, 11, 5, 0, 45);
    m.measure.CacheLiveRows();
    FfdNormalCandidate c[2];
    // Range 2: probes at (0, -2) and (0, 2) both land on edges.
    EXPECT_EQ(m.measure.SearchAlongNormal(10, 10, 0, 2, m.Corner(0, 0), m.Corner(39, 39), 50, c), 0);
    EXPECT_EQ(c[0].dy, -2);
    EXPECT_EQ(c[1].dy, 2);
    EXPECT_EQ(c[0].distance, 0);
    EXPECT_EQ(c[0].dx, 0);
    // Range 1: the probes are skipped; the walk takes (0, -1) and (0, 1).
    EXPECT_EQ(m.measure.SearchAlongNormal(10, 10, 0, 1, m.Corner(0, 0), m.Corner(39, 39), 50, c), 5);
    EXPECT_EQ(c[0].dy, -1);
    EXPECT_EQ(c[1].dy, 1);
    EXPECT_EQ(c[0].distance, 5);
    // A window that excludes the lower side leaves that candidate untouched.
    EXPECT_EQ(m.measure.SearchAlongNormal(10, 10, 0, 2, m.Corner(0, 0), m.Corner(39, 10), 50, c), 0);
    EXPECT_EQ(c[1].dy, 0);
    EXPECT_EQ(c[1].distance, 12);
}

TEST(FlawSpans, InvalidSpansScoreNothing) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    ASSERT_EQ(t.Locate(t.reference), 0);
    CDisplacementLocal& e = *t.out.edgeCheck;
    const CModelLevel& level = *e.modelLevel;
    const int length = level.contours.Get(0)->length;
    const uint8_t* codes = level.directionCodes[0].data();
    const uint32_t c0 = CPackedPoint(0, 0).ToWord(), c1 = CPackedPoint(319, 239).ToWord();
    EXPECT_EQ(e.ScoreContourSpan(0, 5, 5, codes, e.poseOffset[0], e.poseOffset[1], e.poseMatrix, c0, c1), 0);
    EXPECT_EQ(e.ScoreContourSpan(0, -1, 5, codes, e.poseOffset[0], e.poseOffset[1], e.poseMatrix, c0, c1), 0);
    EXPECT_EQ(
        e.ScoreContourSpan(0, 0, length + 1, codes, e.poseOffset[0], e.poseOffset[1], e.poseMatrix, c0, c1),
        0);
    EXPECT_EQ(e.ScoreContourSpan(0, 0, length, codes, e.poseOffset[0], e.poseOffset[1], e.poseMatrix, c0, c1),
              100);
    // Two pixels off, the whole span misses and its cost grows.
    const int32_t onCost = e.GetDistanceSum();
    EXPECT_LT(e.ScoreContourSpan(0, 0, length, codes, e.poseOffset[0] + 3 * 16384,
                                 e.poseOffset[1] + 3 * 16384, e.poseMatrix, c0, c1),
              50);
    EXPECT_GT(e.GetDistanceSum(), onCost);
    int32_t dx = 7, dy = 7;
    EXPECT_FALSE(
        e.SearchBlockOffset(0, 6, 5, 0, false, e.poseMatrix, e.poseOffset[0], e.poseOffset[1], &dx, &dy));
    EXPECT_EQ(dx, 0);
    EXPECT_EQ(dy, 0);
}

TEST(FlawSpans, BlockSearchRecoversAnOffset) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    ASSERT_EQ(t.Locate(t.reference), 0);
    CDisplacementLocal& e = *t.out.edgeCheck;
    // Searched from a start 2 pixels off in x, the block votes its way back (within a pixel).
    e.blockSearchRange = 4;
    const int length = std::min(40, e.modelLevel->contours.Get(0)->length);
    int32_t dx = 0, dy = 0;
    ASSERT_TRUE(e.SearchBlockOffset(0, 0, length, 0, false, e.poseMatrix, e.poseOffset[0] + 2 * 16384,
                                    e.poseOffset[1], &dx, &dy));
    const uint8_t* codes = e.modelLevel->directionCodes[0].data();
    const uint32_t c0 = CPackedPoint(0, 0).ToWord(), c1 = CPackedPoint(319, 239).ToWord();
    const int before = e.ScoreContourSpan(0, 0, length, codes, e.poseOffset[0] + 2 * 16384, e.poseOffset[1],
                                          e.poseMatrix, c0, c1);
    const int after = e.ScoreContourSpan(0, 0, length, codes, e.poseOffset[0] + 2 * 16384 + dx,
                                         e.poseOffset[1] + dy, e.poseMatrix, c0, c1);
    EXPECT_GE(after, before);

    // A block whose bins hold fewer than two votes falls back on the previous block's offset, and
    // only when asked to.
    e.blockOffsets.assign(e.modelLevel->contours.GetCount(), {});
    e.blockOffsets[0].assign(2, FfdBlockOffset{5 * 16384, -3 * 16384, 1});
    ASSERT_TRUE(
        e.SearchBlockOffset(0, 1, 1, 1, true, e.poseMatrix, e.poseOffset[0], e.poseOffset[1], &dx, &dy));
    EXPECT_EQ(dx, 5 * 16384);
    EXPECT_EQ(dy, -3 * 16384);
    ASSERT_TRUE(
        e.SearchBlockOffset(0, 1, 1, 1, false, e.poseMatrix, e.poseOffset[0], e.poseOffset[1], &dx, &dy));
    EXPECT_EQ(dx, 0);
    ASSERT_TRUE(
        e.SearchBlockOffset(0, 1, 1, 0, true, e.poseMatrix, e.poseOffset[0], e.poseOffset[1], &dx, &dy));
    EXPECT_EQ(dx, 0);
}

TEST(FlawField, HolesFillFromNeighboursThenAlongRows) {
    TrainedFlawEngine t;
    ASSERT_TRUE(t.Init());
    ASSERT_EQ(t.Locate(t.reference), 0);
    CDisplacementLocal& e = *t.out.edgeCheck;
    // Keep one measured point only, displaced by (2, -1) pixels.
    auto keepOne = [&](int index) {
        for (int i = 0; i < e.pointTable.GetCount(); ++i) {
            e.pointTable[i].distance = 255;
            e.pointTable[i].normalMatched = 0;
        }
        FfdPointRecord& r = e.pointTable[index];
        r.distance = 0;
        r.normalMatched = 1;
        r.dx = 512;
        r.dy = -256;
        return r;
    };
    const FfdPointRecord seed = keepOne(0);

    // Coarse cells: nine passes reach every cell.
    e.fieldShift = 5;
    ASSERT_TRUE(e.BuildDisplacementField());
    for (int v : FieldCells(e.dxField))
        EXPECT_EQ(v, 512);
    for (int v : FieldCells(e.dyField))
        EXPECT_EQ(v, -256);

    // One cell per pixel: rows near the seed fill along the row, far rows stay zero.
    e.fieldShift = 0;
    ASSERT_TRUE(e.BuildDisplacementField());
    EXPECT_EQ(e.dxField.level, 0);
    EXPECT_EQ(e.dxField.x0, std::max(0, e.measuredBox[0] - 1));
    EXPECT_EQ(Cell(e.dxField, seed.mx, seed.my), 512);
    const int inner = e.dxField.x0 + 1;
    EXPECT_EQ(Cell(e.dxField, inner, seed.my), 512);
    EXPECT_EQ(Cell(e.dxField, e.dxField.x1 - 1, seed.my + 3), 512);
    const int farRow = seed.my + 40 <= e.dxField.y1 - 1 ? seed.my + 40 : seed.my - 40;
    ASSERT_GT(farRow, e.dxField.y0);
    ASSERT_LT(farRow, e.dxField.y1);
    EXPECT_EQ(Cell(e.dxField, inner, farRow), 0);
    // Border cells repeat their inner neighbours.
    EXPECT_EQ(Cell(e.dxField, e.dxField.x0, seed.my), Cell(e.dxField, e.dxField.x0 + 1, seed.my));
}

TEST(FlawMeasure, MarginFollowsTheEnabledSteps) {
    CDisplacementLocal e;
    e.normalSearch = 0;
    e.blockSearch = 0;
    EXPECT_EQ(e.GetMargin(), 4);
    e.normalSearchRange = 7;
    e.normalSearch = 1;
    EXPECT_EQ(e.GetMargin(), 7);
    e.blockSearchRange = 12;
    e.wholeLevel = 1;
    EXPECT_EQ(e.GetMargin(), 12);
    e.alignContours = 1;
    EXPECT_EQ(e.GetMargin(), 20);
}

TEST(FlawOutput, Lifecycle) {
    FFD_OUTPUT out;
    out.flawCount = 5;
    EXPECT_EQ(FfdInitOutput(&out), 0);
    EXPECT_EQ(out.flawCount, 0);
    EXPECT_EQ(out.learning, 1);
    ASSERT_NE(out.matcher, nullptr);
    EXPECT_EQ(&out.matcher->GetDistanceMeasure(), out.edgeCheck);
    EXPECT_NE(out.contourCheck, nullptr);
    EXPECT_NE(out.liveContours, nullptr);
    EXPECT_NE(out.workImage, nullptr);
    EXPECT_NE(out.blobs, nullptr);
    EXPECT_NE(out.subtract, nullptr);
    EXPECT_NE(out.warp, nullptr);

    out.locateScore = 9;
    out.learning = 0;
    out.pose.tx = 77;
    out.pose.level = 1;
    out.flawList = static_cast<FfdFlawRecord*>(std::malloc(sizeof(FfdFlawRecord)));
    out.roiRegion = new CRunRegion();
    EXPECT_EQ(FfdClearOutput(&out), 0);
    EXPECT_EQ(out.locateScore, 0);
    EXPECT_EQ(out.learning, 0);
    EXPECT_EQ(out.pose.tx, 0);
    EXPECT_EQ(out.pose.scale, 16384);
    EXPECT_EQ(out.pose.level, 0);
    EXPECT_EQ(out.flawList, nullptr);
    EXPECT_EQ(out.roiRegion, nullptr);

    // A missing work object: -64 and nothing changes.
    CSubtractFilter* subtract = out.subtract;
    out.subtract = nullptr;
    out.fitScore = 3;
    EXPECT_EQ(FfdClearOutput(&out), -64);
    EXPECT_EQ(out.fitScore, 3);
    out.subtract = subtract;

    FfdFreeOutput(&out);
    EXPECT_EQ(out.matcher, nullptr);
    EXPECT_EQ(out.edgeCheck, nullptr);
    EXPECT_EQ(out.warp, nullptr);
    EXPECT_EQ(FfdClearOutput(&out), -64);
}
