// Training contour models over pyramid levels, the trained model's stream round trip, level
// analysis (selection, duplicates, weights, sample sets) and editing a trained model.
#include "contour_test_util.h"

#include "foundation/alarm/alarm.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/similarity_pose.h"
#include "imaging/shape/shape_holder.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "vision/contour/model_shape_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

// Bright discs of radius 18 every 64 pixels on a dark ground, 2 x 2 supersampled.
void RenderDiscGrid(CImageBuffer& image, int w, int h) {
    // Each pixel takes four samples at offsets 0.25 and 0.75, and each sample inside a disc adds
    // 45, so grey runs from 30 to 30 + 4 * 45 = 210 and fits a byte.
    MakeImage(image, w, h, 30);
    uint8_t** rows = image.GetRows();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int inside = 0;
            for (int s = 0; s < 4; ++s) {
                const double px = x + 0.25 + 0.5 * (s & 1), py = y + 0.25 + 0.5 * (s >> 1);
                // Finds the centre of the 64-pixel cell the sample falls in, the only disc that
                // can cover it because 18 is less than half a cell. A px of 70.25 gives cell 1 and
                // cx = 96.
                const double cx = std::floor(px / 64) * 64 + 32, cy = std::floor(py / 64) * 64 + 32;
                inside += std::hypot(px - cx, py - cy) < 18;
            }
            rows[y][x] = static_cast<uint8_t>(30 + inside * 45);
        }
}

// One disc with a sub-pixel centre on a ground of 40. Sixteen samples per pixel, taken at 0.125,
// 0.375, 0.625 and 0.875 along both axes, add 10 each, so a fully covered pixel is 200.
void RenderDisc(CImageBuffer& image, int w, int h, double cx, double cy, double r) {
    MakeImage(image, w, h, 40);
    uint8_t** rows = image.GetRows();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int inside = 0;
            for (int s = 0; s < 16; ++s)
                inside += std::hypot(x + 0.125 + 0.25 * (s & 3) - cx, y + 0.125 + 0.25 * (s >> 2) - cy) < r;
            rows[y][x] = static_cast<uint8_t>(40 + inside * 10);
        }
}

// Serialises a model so that two states can be compared as plain bytes. A failing Write is
// reported by the EXPECT, but whatever was written until then is still returned.
std::vector<uint8_t> Bytes(CModelShapeArray& model) {
    VectorOutStream out;
    EXPECT_EQ(model.Write(out), 0);
    return out.bytes;
}

} // namespace

TEST(ContourTraining, WindowSizeDecidesTheLevels) {
    CImageBuffer image;
    RenderDiscGrid(image, 760, 860);
    struct Case {
        int w, h;
        bool oneFewer;
        int last;
    } cases[] = {{150, 300, false, 1}, {700, 800, false, 3}, {700, 800, true, 2}};
    // The shorter window side goes with the last level: 150 gives 1 and 700 gives 3. The third
    // case repeats the second window with oneFewer set and ends one level lower, at 2.
    for (const Case& c : cases) {
        CModelShapeArray model;
        model.multiLevel = true;
        ASSERT_TRUE(model.Train(&image, 17, CPackedPoint(20, 20), CPackedPoint(20 + c.w, 20 + c.h), false,
                                c.oneFewer))
            << c.w;
        EXPECT_EQ(model.lastLevel, c.last);
        EXPECT_EQ(model.levelSpan, c.last);
        EXPECT_TRUE(model.IsCachedFor(17));
        // The loop runs past the last trained level on purpose: levels above it must hold no valid
        // edge image.
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(bool(model.levels[i].edgeImage.valid), i <= c.last) << c.w << " level " << i;
            if (i <= c.last) {
                EXPECT_GT(model.levels[i].contours.count, 0) << c.w << " level " << i;
                EXPECT_EQ(model.levels[i].edgeImage.level, i);
            }
        }
        // Higher levels take the working level's centre, scaled down.
        EXPECT_DOUBLE_EQ(model.levels[1].centreX, model.levels[0].centreX / 2);
        // The tolerance is more than half of the 64-pixel disc spacing, so this only pins the
        // centre to the middle region of the window; for a width of 150 it accepts 55 to 135.
        EXPECT_NEAR(model.levels[0].centreX, 20 + c.w / 2.0, 40);
    }
}

TEST(ContourTraining, SingleLevelTrainingUsesTheWorkingLevelOnly) {
    CImageBuffer image;
    RenderDiscGrid(image, 400, 400);
    CModelShapeArray model;
    model.multiLevel = false;
    // With multiLevel off, the working level chosen before Train is the one level that gets built,
    // so lastLevel becomes 1 while level 0 stays without edges.
    model.SetWorkingLevel(1);
    ASSERT_TRUE(model.Train(&image, 3, CPackedPoint(10, 10), CPackedPoint(390, 390), false, false));
    EXPECT_EQ(model.lastLevel, 1);
    EXPECT_FALSE(model.levels[0].edgeImage.valid);
    ASSERT_TRUE(model.levels[1].edgeImage.valid);
    EXPECT_EQ(model.levels[1].edgeImage.level, 1);
    // Each disc of radius 18 is one closed contour of radius 9 on level 1.
    EXPECT_GE(model.levels[1].contours.count, 25);
    EXPECT_TRUE(model.HasContours());
}

TEST(ContourTraining, RingImageGivesOneClosedContourWithoutJunctions) {
    CImageBuffer image;
    // The disc spans about 35 to 125 on both axes, well inside the window 5..155, so its border is
    // not cut and can close.
    RenderDisc(image, 160, 160, 80.3, 79.6, 45);
    CModelShapeArray model;
    model.multiLevel = false;
    ASSERT_TRUE(model.Train(&image, 1, CPackedPoint(5, 5), CPackedPoint(155, 155), false, false));
    const CModelContourList& list = model.levels[0].contours;
    ASSERT_EQ(list.count, 1);
    const CModelContour* c = list.Get(0);
    EXPECT_TRUE(c->closed);
    EXPECT_EQ(c->corners.GetCount(), 0);
    EXPECT_NEAR(c->centreX, 80.3, 1.0);
    EXPECT_NEAR(c->centreY, 79.6, 1.0);
    EXPECT_NEAR(model.levels[0].centreX, 80.3, 1.0);
    // Its length is about the circumference in 8-connected steps.
    EXPECT_NEAR(c->length, 2 * M_PI * 45 / 1.1, 30);
}

TEST(ContourTraining, TrainedModelStreamRoundTripsByteForByte) {
    CImageBuffer image;
    RenderDiscGrid(image, 420, 420);
    // The flag passed as keep decides what the stream carries: with it the contours and their
    // point weights come back, without it the copy reads back zero contours.
    for (bool keep : {false, true}) {
        CModelShapeArray model;
        model.multiLevel = true;
        model.minContourLength = 24;
        ASSERT_TRUE(model.Train(&image, 2, CPackedPoint(30, 30), CPackedPoint(330, 330), keep, false));
        ASSERT_EQ(model.lastLevel, 2);
        if (keep) {
            CModelContour* c = model.levels[0].contours.Get(0);
            ASSERT_EQ(c->pointWeights.GetCount(), c->length);
            // A recognisable value at one point, looked up again in the copy below, shows that
            // individual weights survive the stream.
            c->pointWeights[3] = 77;
        }
        // Fills workingPoints from contour 0. These points are expected in the copy for both
        // values of keep, even when the contours themselves are not stored.
        ASSERT_TRUE(model.levels[0].CollectContourPoints(0));
        const std::vector<uint8_t> first = Bytes(model);

        CModelShapeArray copy;
        CZorRawInStream in(first.data(), static_cast<int>(first.size()));
        ASSERT_EQ(copy.Read(in), 0) << keep;
        // Read must use up the stream exactly; bytes left over would mean that reading and writing
        // disagree on the layout.
        EXPECT_EQ(in.GetRemaining(), 0);
        EXPECT_TRUE(copy.IsTrained());
        EXPECT_EQ(copy.keepPointWeights, keep);
        for (int i = 0; i <= 2; ++i) {
            EXPECT_EQ(copy.levels[i].edgePointCount, model.levels[i].edgePointCount);
            EXPECT_EQ(copy.levels[i].contours.count, keep ? model.levels[i].contours.count : 0);
        }
        EXPECT_EQ(copy.levels[0].workingPoints.GetCount(), model.levels[0].contours.Get(0)->length);
        if (keep) {
            EXPECT_EQ(copy.levels[0].contours.Get(0)->pointWeights[3], 77);
        }
        // Writing the copy again and comparing all bytes also covers stored fields that the checks
        // above do not name.
        EXPECT_EQ(Bytes(copy), first) << keep;
    }
}

TEST(ContourTraining, ShapeTrainingKeepsTheShapeAndItsRegions) {
    CImageBuffer image;
    RenderDiscGrid(image, 400, 400);
    CShapeHolder holder;
    CShapeOPPpointsRECT rect;
    rect.SetFromRect(CIntRect(40, 40, 299, 239));
    holder.AssignShape(rect);

    CModelShapeArray paramsOnly;
    paramsOnly.multiLevel = true;
    // The last argument limits the call to the parameters: shape, level count and regions are set,
    // but no edge image is made.
    ASSERT_TRUE(paramsOnly.TrainFromShape(&image, 4, holder, false, true));
    EXPECT_EQ(paramsOnly.roiShape.GetType(), rect.GetType());
    EXPECT_EQ(paramsOnly.lastLevel, 1); // the shorter side is 199: one level above
    EXPECT_FALSE(paramsOnly.levels[0].region.IsEmpty());
    EXPECT_FALSE(paramsOnly.levels[0].edgeImage.valid);

    CModelShapeArray model;
    model.multiLevel = true;
    ASSERT_TRUE(model.TrainFromShape(&image, 4, holder, false, false));
    EXPECT_TRUE(model.levels[0].edgeImage.valid);
    EXPECT_TRUE(model.levels[1].edgeImage.valid);
    // No edge outside the region on any level.
    for (int i = 0; i <= 1; ++i) {
        const CModelLevel& level = model.levels[i];
        for (int32_t k = 0; k < level.contours.count; ++k) {
            // Entries 0 and 2 are the left and right limits in the level's own pixels, so the
            // shape's limits are halved per level: 40 and 299 become 20 and 149 on level 1.
            const int16_t* box = level.contours.Get(k)->GetBoundingBox();
            EXPECT_GE(box[0], 40 >> i);
            EXPECT_LE(box[2], 299 >> i);
        }
    }
    // The stored model carries the shape: a read model has its regions back.
    const std::vector<uint8_t> bytes = Bytes(model);
    CModelShapeArray copy;
    CZorRawInStream in(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(copy.Read(in), 0);
    EXPECT_EQ(copy.roiShape.BoundingBox(), CIntRect(40, 40, 299, 239));
    EXPECT_FALSE(copy.levels[1].region.IsEmpty());
    CIntRect box;
    copy.SetWorkingLevel(1);
    copy.GetRoiBoxAtWorkingLevel(box);
    // Each coordinate of the shape's box is halved and rounded down: 299 gives 149 and 239 gives
    // 119.
    EXPECT_EQ(box, CIntRect(20, 20, 149, 119));
}

TEST(ContourTraining, EditingRemovesAndAddsEdges) {
    CImageBuffer image;
    RenderDiscGrid(image, 400, 400);
    CModelShapeArray model;
    model.multiLevel = false;
    ASSERT_TRUE(model.Train(&image, 1, CPackedPoint(0, 0), CPackedPoint(200, 200), false, false));
    // A reference into the model, so the counts read below follow every edit.
    CModelLevel& level = model.levels[0];
    const int32_t before = level.contours.count;
    // Along each axis the window 0..200 holds the discs centred at 32, 96 and 160; the next one
    // starts at 206. That makes 3 x 3 contours.
    ASSERT_EQ(before, 9);

    // Adding the window to the right merges its edges in.
    ASSERT_TRUE(model.BuildLevelsFromImage(&image, CPackedPoint(150, 0), CPackedPoint(330, 200)));
    // The new window adds the columns centred at 224 and 288, three discs each, so 9 + 6 = 15. The
    // column at 160, which it covers in part, is already in the model and must not be counted
    // twice.
    EXPECT_EQ(level.contours.count, 15);

    // Erasing the top-left disc's box removes that contour.
    ASSERT_TRUE(model.EraseRect(CPackedPoint(0, 0), CPackedPoint(63, 63)));
    // Unlike EraseContour below, EraseRect leaves the contour list already up to date, without a
    // call to ApplyLevelParams.
    EXPECT_EQ(level.contours.count, 14);

    // Erasing one contour clears its pixels (and counts) without rebuilding.
    const int32_t edges = level.edgePointCount;
    // Read before the erase, since the edge count has to drop by exactly this many pixels.
    const int32_t length = level.contours.Get(0)->length;
    ASSERT_TRUE(model.EraseContour(0));
    EXPECT_EQ(level.edgePointCount, edges - length);
    EXPECT_EQ(level.contours.count, 14);
    // Rebuilds the contour list from the edited edges; only now does the erased contour leave the
    // list, taking it from 14 to 13.
    ASSERT_TRUE(model.ApplyLevelParams(0));
    EXPECT_EQ(level.contours.count, 13);
    EXPECT_FALSE(model.EraseContour(99));
}

TEST(ContourLevelAnalysis, SelectionTakesTheBestHalfOfTheClosedContours) {
    CModelLevel level;
    for (int i = 0; i < 12; ++i) {
        CModelContour* c = level.contours.AppendContour();
        c->closed = true; // no sample points: never similar, so every score is 100
        // Perfect squares from 25 to 256, so the integer square root used for quality is exact and
        // grows with i.
        c->length = (5 + i) * (5 + i);
        c->chainStrength = 50;
    }
    CModelContour* open = level.contours.AppendContour();
    open->length = 99;
    level.Analyse();
    // n = 12 / 2 raised to 10, threshold 100, and at most n + 1 taken.
    EXPECT_EQ(level.selectedContours.GetCount(), 11);
    // With all scores equal, the contours are taken in list order. Contour 11 is left out although
    // it ranks first in quality, so selection does not follow the quality order.
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(level.selectedContours[i], i);
    EXPECT_EQ(level.contours.Get(0)->selectionScore, 100);
    EXPECT_EQ(open->selectionScore, 0);
    // Quality ranks longest and strongest first.
    EXPECT_EQ(level.qualityOrder[0], 11);
    EXPECT_EQ(level.contours.Get(11)->qualityScore, 100);
}

TEST(ContourLevelAnalysis, FewContoursSelectAtTenWhateverTheLevel) {
    CModelLevel level;
    const int32_t lengths[8] = {400, 100, 25, 4, 1, 400, 9, 16};
    for (int32_t n : lengths) {
        CModelContour* c = level.contours.AppendContour();
        c->length = n;
        c->chainStrength = 100;
    }
    level.Analyse();
    // Quality is isqrt(length) x strength against the best (20 x 100): 100, 50, 25, 10, 5, 100, 15, 20.
    for (int s : {1, 5}) {
        // The limit of 10 is inclusive. Contour 3 scores 2 * 100 * 100 / 2000 = 10 and is
        // selected, while contour 4 scores 5 and is the only one dropped.
        level.SelectByLevel(s);
        int selected = 0;
        for (int32_t i = 0; i < 8; ++i)
            selected += level.contours.Get(i)->selected;
        EXPECT_EQ(selected, 7) << s;
        EXPECT_FALSE(level.contours.Get(4)->selected);
    }
}

TEST(ContourLevelAnalysis, DuplicateRadiusAndWeightNormalisation) {
    CImageBuffer image;
    RenderDiscGrid(image, 260, 260);
    CModelShapeArray model;
    model.multiLevel = false;
    // Point weights are kept here because the second half of the test writes and rescales them.
    // The window holds 4 x 4 whole discs.
    ASSERT_TRUE(model.Train(&image, 1, CPackedPoint(0, 0), CPackedPoint(255, 255), true, false));
    CModelLevel& level = model.levels[0];
    ASSERT_EQ(level.contours.count, 16);
    // Identical discs 64 apart: duplicates only within a radius that reaches a neighbour.
    model.SetDuplicateRadius(1);
    EXPECT_EQ(level.duplicateRadius, 2);
    EXPECT_EQ(level.uniqueCount, 16);
    // Cleared by hand so that the next call shows whether setting an unchanged radius marks the
    // model as changed; it must not.
    model.changedSinceSent = false;
    model.SetDuplicateRadius(1);
    EXPECT_FALSE(model.changedSinceSent);
    // 70 reaches past the spacing of 64, so every disc has an identical neighbour within range and
    // none counts as unique.
    model.SetDuplicateRadius(70);
    EXPECT_EQ(level.uniqueCount, 0);

    // Weight reference 0: nothing changes and the answer is false.
    for (int32_t i = 0; i < level.contours.count; ++i) {
        level.contours.Get(i)->pointWeights[0] = 30;
        level.contours.Get(i)->matchCounter = 3;
    }
    model.weightReference = 0;
    EXPECT_FALSE(model.NormalizePointWeights(-1));
    EXPECT_EQ(level.contours.Get(0)->pointWeights[0], 30);
    model.weightReference = 60;
    model.NormalizePointWeights(-1);
    // The results match scaling by 100 / weightReference: 30 * 100 / 60 = 50, and the match
    // counter follows with 3 * 100 / 60 = 5.
    EXPECT_EQ(level.contours.Get(0)->pointWeights[0], 50);
    EXPECT_EQ(level.contours.Get(0)->matchCounter, 5);
}

TEST(ContourLevelAnalysis, DenseModelsGetFewerSampleSets) {
    struct Case {
        int rows;
        int step;
        // The dense case packs 60 rows of 60 points, 3600 in all, into a 60 x 60 block and gets 3
        // sets; two rows 300 apart hold only 120 points and get 5.
        int32_t sets;
    } cases[] = {{60, 1, 3}, {2, 300, 5}};
    for (const Case& k : cases) {
        CModelLevel level;
        // Horizontal contours 60 long, every `step` rows.
        for (int r = 0; r < k.rows; ++r) {
            CModelContour* c = level.contours.AppendContour();
            for (int x = 0; x < 60; ++x)
                *c->points.Append() = {int16_t(x), int16_t(r * k.step), 0, 60};
            c->length = 60;
            c->chainStrength = 60;
        }
        level.contours.AnalyseAllAuto();
        level.Analyse();
        EXPECT_EQ(level.sampleLevelCount, k.sets) << k.rows;
        // Finer sets hold more points, each at least 4 and at most 500.
        for (int e = 0; e + 1 < k.sets; ++e) {
            EXPECT_GE(level.sampleCounts[e], level.sampleCounts[e + 1]);
            EXPECT_GE(level.sampleCounts[e + 1], 4);
        }
        // The counts never rise with the index, so the bound on set 0 holds for the other sets
        // too.
        EXPECT_LE(level.sampleCounts[0], 500);
    }
}

TEST(ContourLevelAnalysis, MaxPyramidHoldsTheMaximumOfEachSquare) {
    CImageBuffer source;
    MakeImage(source, 37, 29);
    uint32_t seed = 7;
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 37; ++x) {
            // A linear congruential generator with a fixed seed gives the same image on every run.
            // Unsigned overflow wraps by definition, and the value is taken from the upper bits
            // because the low bits of such a generator repeat quickly.
            seed = seed * 1103515245u + 12345u;
            source.GetRows()[y][x] = static_cast<uint8_t>((seed >> 16) % 200);
        }
    CImageBuffer stack[3];
    CZORImage* images[3] = {&stack[0], &stack[1], &stack[2]};
    ASSERT_TRUE(BuildMaxPyramid(&source, images, 3));
    for (int j = 0; j < 3; ++j) {
        // The squares are 2, 4 and 8 pixels wide. The images are not reduced: entry (x, y) of each
        // one covers the square whose top-left corner is source pixel (x, y).
        const int size = 2 << j;
        // Only positions whose whole square lies in the source are compared; for size 8 that is y
        // up to 21 and x up to 29. Nothing is required of the margin beyond.
        for (int y = 0; y + size <= 29; ++y)
            for (int x = 0; x + size <= 37; ++x) {
                uint8_t m = 0;
                for (int dy = 0; dy < size; ++dy)
                    for (int dx = 0; dx < size; ++dx)
                        m = std::max(m, source.GetRows()[y + dy][x + dx]);
                ASSERT_EQ(stack[j].GetRows()[y][x], m) << j << " " << x << " " << y;
            }
    }
}

TEST(ContourTraining, PreviewDrawsTheWorkingLevelAndLeavesTheModelCleared) {
    FakeCameraScope camera(200, 160, false);
    CImage image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(199, 159), 1));
    CImageBuffer scene;
    RenderDisc(scene, 200, 160, 100, 80, 40);
    ASSERT_TRUE(image.CopyRect(&scene, CPackedPoint(0, 0), CPackedPoint(199, 159), PLANE_GREY));
    CImageDraw draw;
    draw.AttachImage(&image, false);
    draw.SetColorOverlay(true);
    std::vector<uint8_t> overlay(200 * 160, 0);
    draw.SetOverlayBuffer(overlay.data());
    draw.SetMarkingLevel(1);

    CShapeHolder holder;
    CShapeOPPpointsRECT rect;
    // The box leaves 20 pixels around the disc, which spans 60..140 by 40..120, so its whole
    // border is previewed.
    rect.SetFromRect(CIntRect(40, 20, 160, 140));
    holder.AssignShape(rect);
    CModelShapeArray model;
    CImageBuffer display;
    ASSERT_TRUE(model.PreviewEdges(&scene, &display, holder, &draw));
    EXPECT_TRUE(display.valid);
    EXPECT_EQ(display.GetRows()[80][100], scene.GetRows()[80][100]);
    const uint8_t green = GetDrawColors().Green;
    const long painted = std::count(overlay.begin(), overlay.end(), green);
    // About 228 border pixels are expected, by the same 1.1 estimate as in the ring test, and 40
    // either way is accepted.
    EXPECT_NEAR(painted, 2 * M_PI * 40 / 1.1, 40);
    EXPECT_FALSE(model.IsTrained());
    EXPECT_FALSE(model.HasContours());

    // A shape that misses the edges shows nothing.
    CShapeOPPpointsRECT empty;
    // The disc begins at x = 60, far from this box, so no edge is left and the preview reports
    // false.
    empty.SetFromRect(CIntRect(2, 2, 30, 30));
    holder.AssignShape(empty);
    EXPECT_FALSE(model.PreviewEdges(&scene, &display, holder, &draw));
}

TEST(ContourTraining, RoiRegionAtAPoseMovesAndReducesTheShape) {
    CModelShapeArray model;
    CRunRegion region;
    CSimilarityPose pose;
    // No shape has been set yet, so there is nothing to place and the call must fail.
    EXPECT_FALSE(model.BuildRoiRegionAtPose(pose, region));
    CShapeOPPpointsRECT rect;
    rect.SetFromRect(CIntRect(40, 20, 79, 59));
    // Set by hand because this model is never trained; the region of level 2 is checked right
    // after SetRoiShape.
    model.lastLevel = 2;
    ASSERT_TRUE(model.SetRoiShape(rect));
    EXPECT_EQ(model.levels[2].region.bounds, CIntRect(10, 5, 19, 14));
    // The pose translation is fixed point with 16384 units per pixel, so this moves the shape by
    // 10 pixels: 40..79 becomes 50..89.
    pose.tx = 10 * 16384;
    ASSERT_TRUE(model.BuildRoiRegionAtPose(pose, region));
    EXPECT_EQ(region.bounds, CIntRect(50, 20, 89, 59));
    pose.level = 1;
    ASSERT_TRUE(model.BuildRoiRegionAtPose(pose, region));
    // The translation stays in full-resolution pixels and is reduced together with the shape:
    // 50..89 becomes 25..44, and 20..59 becomes 10..29.
    EXPECT_EQ(region.bounds, CIntRect(25, 10, 44, 29));
}

TEST(ContourTraining, CancelledTrainingLeavesTheLevelsCleared) {
    CImageBuffer image;
    RenderDiscGrid(image, 300, 300);
    struct Expired : CAlarm {
        bool IsExpired() override { return true; }
        int32_t GetRemainingMs() override { return 0; }
        bool IsTimed() override { return true; }
    } expired;
    CModelShapeArray model;
    model.multiLevel = true;
    // The model is given only the alarm's address. The alarm is declared before the model and so
    // is destroyed after it.
    model.cancel = &expired;
    EXPECT_FALSE(model.Train(&image, 9, CPackedPoint(0, 0), CPackedPoint(280, 280), false, false));
    EXPECT_FALSE(model.IsTrained());
    // The number 9 was passed to Train, but a cancelled run must not count as cached for it, or
    // the cleared model would pass for a trained one.
    EXPECT_FALSE(model.IsCachedFor(9));
    for (const CModelLevel& level : model.levels)
        EXPECT_EQ(level.contours.count, 0);
}
