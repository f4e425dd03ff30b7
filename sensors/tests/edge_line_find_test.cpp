// The edge line tools: limit records, their records round trip and load failures, spoke placement,
// the frame on a fitted line, result lookups, and runs on regions the tools cannot measure in.
#include "foundation/stream/piece_table_stream.h"
#include "imaging/calib/transform_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/edge/edge_line_find_sensor.h"
#include "sensors/tests/sensor_modules_test_util.h"
#include "vision/tables/filter_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Takes the whole stream out as one byte string, so a saved record can be compared, cut short or
// written into another stream. An empty stream gives an empty string without a call to Read.
std::string Drain(CPieceTableStream& s) {
    std::string bytes(s.GetLength(), '\0');
    if (!bytes.empty())
        s.Read(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// Shared setup for the tests that need real tools: a 200 x 160 image with a vertical step from 40
// to 200, a draw object that points at it, and a product to hold the tools. The helpers replace a
// tool's region, run the tool on that image, or place its spokes without a run. Region coordinates
// in the tests are pixels of this image.
struct Bench {
    Bench() {
        InitFilterTables();
        InstallFakeCamera(200, 160, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(199, 159), 1);
        // A bright half from x = 100 on.
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 200; ++x)
                image.GetRows()[y][x] = x >= 100 ? 200 : 40;
        draw.AttachImage(&image, false);
    }
    // The destructor body runs before the members are destroyed, so the image services are already
    // back to a default set when draw, image and product go.
    ~Bench() { RegisterImageServices(ImageServices{}); }

    // The caller must pass one of the edge line types, because the cast to CEdgeLineFindSensor is
    // unchecked. The null check is an EXPECT because a fatal ASSERT cannot be used in a function
    // that returns a value.
    CEdgeLineFindSensor* Add(int type, CProduct& p) {
        RegisterSensorsLayerModules();
        auto* s = static_cast<CEdgeLineFindSensor*>(CreateSensor(type));
        EXPECT_NE(nullptr, s);
        AddSensorToProduct(&p, s);
        return s;
    }
    // Replaces whatever region the tool had with an upright rectangle. Corners 0 and 3 form the
    // side x = x0 where the spokes begin, and density is the wanted spacing in pixels along that
    // side. A failed ASSERT leaves only this helper, so the calling test goes on.
    static void SetRect(CSensor* s, float x0, float y0, float x1, float y1, float density = 10.0f) {
        s->m_region.polymorph.reset();
        ASSERT_EQ(0, s->m_region.Create(7));
        auto& rect = static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape);
        rect.corners[0] = CShapePoint(x0, y0);
        rect.corners[1] = CShapePoint(x1, y0);
        rect.corners[2] = CShapePoint(x1, y1);
        rect.corners[3] = CShapePoint(x0, y1);
        // The corners were written directly into the shape, so its bounding box has to be brought
        // up to date by hand.
        rect.UpdateBoundingBox();
        s->GetRegion()->param = 1.0f;
        s->GetRegion()->param2 = density;
    }
    // Replaces the region with an arc band from angle a0 to a1 between radii r1 and r2. Equal
    // angles mean a full turn, not an empty band. Start and end lie on the r1 circle; r2 enters
    // only through the two band axis points.
    static void SetBand(CSensor* s, CShapePoint c, float r1, float r2, float a0, float a1,
                        float density = 10.0f) {
        s->m_region.polymorph.reset();
        ASSERT_EQ(0, s->m_region.Create(5));
        auto& band = static_cast<CShapeOPPpointsTA&>(*s->GetRegion()->shape);
        // Turns a radius and an angle in degrees into a point around the centre. For centre (100,
        // 80), r = 20 and 90 degrees it gives (100, 100), which is further down the image because
        // y counts rows.
        auto at = [&](float r, float deg) {
            const double a = deg * 3.14159265358979323846 / 180;
            return CShapePoint(static_cast<float>(c.x + r * std::cos(a)),
                               static_cast<float>(c.y + r * std::sin(a)));
        };
        band.centre = c;
        band.axis1 = at(r1, 0);
        band.axis2 = at(r1, 90);
        band.start = at(r1, a0);
        band.end = at(r1, a1);
        band.forward = 1;
        band.bandAxis1 = at(r2, 0);
        band.bandAxis2 = at(r2, 90);
        band.UpdateBoundingBox();
        s->GetRegion()->param = 1.0f;
        s->GetRegion()->param2 = density;
    }
    // Returns the tool's status: 0 for a pass, a negative code for a failed limit or a run that
    // could not measure. The flag words start at zero for each run, so nothing carries over
    // between runs through them.
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, kRunKindTestImage, bits, &product, nullptr, 0);
    }
    // The spokes of the sensor's region placed as a run would place them.
    int Spokes(CEdgeLineFindSensor* s, CEdgeLineFindSensor::SpokeSet& set) {
        CInspectionContext ctx;
        ctx.imageManager = &draw;
        draw.SelectImage(nullptr);
        // Fills ctx.pixelRegion from the tool's region under the identity transform, so spoke
        // positions come out in the same coordinates the region was set in. It has to come before
        // the shape is read below.
        s->GetRegion()->MakePixelShape(&ctx.positionOffset, &GetIdentityTransform(), &ctx.pixelRegion,
                                       nullptr);
        const CShapeOPPpoints& shape = *ctx.pixelRegion;
        // Anything that is not a rectangle is cast to an arc band unchecked, so call this only
        // after SetRect or SetBand.
        if (shape.GetType() == kShapeRect)
            return s->GetLineSpokes(ctx, static_cast<const CShapeOPPpointsRECT&>(shape), set);
        return s->GetCircleSpokes(ctx, static_cast<const CShapeOPPpointsTA&>(shape), set);
    }

    // Declaration order matters: draw holds a pointer to image, and as the last member it is
    // destroyed first.
    CProduct product{false};
    CImage image;
    CImageDraw draw;
};

// Each row sets some limits and gives one measurement with the status it must produce. -1 switches
// a value or straightness limit off and -100 an angle limit, while 0 and even -0.05 are in force.
// The rows that break several limits at once fix the order: contrast first, then straightness,
// then the value.
TEST(EdgeLimits, LineLimitsInTheirOrder) {
    struct Case {
        const char* what;
        float minValue, maxValue, minAngle, maxAngle, maxStraightness;
        int contrast;
        float value, angle, straightness;
        int status;
    };
    // In the wrapping rows the minimum angle 170 is greater than the maximum 10, so the accepted
    // range runs through the 180 to 0 turnover: 175 and 5 pass, 90 fails with the minimum's code
    // -4.
    const Case cases[] = {
        {"nothing set", -1, -1, -100, -100, -1, 1500, 5, 0, 9, 0},
        {"a limit of 0 is set", 0, -1, -100, -100, -1, 1500, -0.5f, 0, 0, -2},
        {"a limit of -0.05 is set", -0.05f, -1, -100, -100, -1, 1500, -0.5f, 0, 0, -2},
        {"above the maximum", -1, 4, -100, -100, -1, 1500, 5, 0, 0, -3},
        {"wrapping range excludes 90", -1, -1, 170, 10, -1, 1500, 5, 90, 0, -4},
        {"wrapping range keeps 5", -1, -1, 170, 10, -1, 1500, 5, 5, 0, 0},
        {"wrapping range keeps 175", -1, -1, 170, 10, -1, 1500, 5, 175, 0, 0},
        {"only a maximum angle", -1, -1, -100, 30, -1, 1500, 5, 31, 0, -5},
        {"straightness beats the value", 10, -1, -100, -100, 0.5f, 1500, 5, 0, 0.6f, -6},
        {"straightness 0 passes a maximum of 0", -1, -1, -100, -100, 0, 1500, 5, 0, 0, 0},
        {"contrast byte 38 fails whatever else", 10, -1, -100, -100, 0.5f, ContrastForLimits(38), 5, 0, 0.6f,
         -1},
        {"contrast byte 39 passes", -1, -1, -100, -100, -1, ContrastForLimits(39), 5, 0, 0, 0},
    };
    // These two bytes lie on either side of the default contrast limit: 1490 fails and 1529
    // passes, as does the 1500 used by the other rows. The numbers agree with byte * 10000 / 255
    // cut to an integer: 38 gives 1490.2, 39 gives 1529.4.
    EXPECT_EQ(1490, ContrastForLimits(38));
    EXPECT_EQ(1529, ContrastForLimits(39));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLineFitPassFail limits;
        limits.minValue = c.minValue;
        limits.maxValue = c.maxValue;
        limits.minAngle = c.minAngle;
        limits.maxAngle = c.maxAngle;
        limits.maxStraightness = c.maxStraightness;
        EXPECT_EQ(c.status, limits.Evaluate(c.contrast, c.value, c.value, true, c.angle, c.straightness));
    }
    // The same wrapping range that rejected 90 in the table must not matter when the angle flag is
    // false.
    CLineFitPassFail angles;
    angles.minAngle = 170;
    angles.maxAngle = 10;
    EXPECT_EQ(0, angles.Evaluate(1500, 1, 1, false, 90, 0)) << "no angle test asked for";
}

// The limits build up from step to step, so later calls break several at once and show which code
// wins. The order of the calls is therefore part of the test.
TEST(EdgeLimits, CircleLimitsInTheirOrder) {
    CCircleFitPassFail limits;
    limits.minRadiusLow = 48;
    limits.maxRadiusHigh = 52;
    EXPECT_EQ(0, limits.Evaluate(1500, 50, 50, 1, 49, 51, true));
    EXPECT_EQ(-5, limits.Evaluate(1500, 50, 50, 1, 47, 51, true));
    EXPECT_EQ(-6, limits.Evaluate(1500, 50, 50, 1, 49, 53, true));
    // With the last argument false the low and high radius are not tested, so 47 and 53 pass
    // although both lie outside 48 to 52.
    EXPECT_EQ(0, limits.Evaluate(1500, 50, 50, 1, 47, 53, false));
    // From here the low radius 47 stays out of range, yet the radius 50 below 51 is reported first
    // as -2. Adding the roundness limit turns the result into -4, and too little contrast
    // overrides them all with -1.
    limits.minRadius = 51;
    EXPECT_EQ(-2, limits.Evaluate(1500, 50, 50, 1, 47, 51, true));
    limits.maxRoundness = 0.5f;
    EXPECT_EQ(-4, limits.Evaluate(1500, 50, 50, 1, 47, 51, true));
    EXPECT_EQ(-1, limits.Evaluate(1490, 50, 50, 1, 47, 51, true));
}

// SortWithIndex must move the index array along with the values, so that the median can be traced
// back to its source. For {4, 1, 3, 2} the sorted values are 1, 2, 3, 4; position 4 / 2 = 2 holds
// 3, which stood at index 2 in the input.
TEST(EdgeMeasures, MedianIsTheUpperMiddleOfTheSortedValues) {
    struct Case {
        std::vector<float> values;
        float median;
        int index;
    };
    const Case cases[] = {
        {{4, 1, 3, 5, 2}, 3, 2},
        {{4, 1, 3, 2}, 3, 2},
        {{5, 1, 2}, 2, 2},
    };
    for (const Case& c : cases) {
        std::vector<float> v = c.values;
        std::vector<int> idx(v.size());
        // The indices start as 0, 1, 2 and so on, so after the sort each one names the original
        // position of the value beside it.
        for (size_t i = 0; i < idx.size(); ++i)
            idx[i] = static_cast<int>(i);
        SortWithIndex(v.data(), idx.data(), static_cast<int>(v.size()));
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        EXPECT_EQ(c.median, v[v.size() / 2]);
        EXPECT_EQ(c.index, idx[v.size() / 2]);
    }
}

TEST(EdgeMeasures, FrameFromALineCrossingItsReference) {
    CShapeOffset frame;
    // The line x = 30 (a = 1, c = -30) crosses the reference y = 10 along x at (30, 10).
    const CShapeOffset reference(CShapePoint(0, 10), CShapePoint(1, 0));
    // The origin is the crossing point and the direction runs along the fitted line, not along the
    // reference: (0, 1) for a vertical line.
    ASSERT_EQ(0, CEdgeLineFindSensor::SetFrameFromLine(reference, 1, 0, -30, frame));
    EXPECT_FLOAT_EQ(30.0f, frame.origin.x);
    EXPECT_FLOAT_EQ(10.0f, frame.origin.y);
    EXPECT_FLOAT_EQ(0.0f, frame.direction.x);
    EXPECT_FLOAT_EQ(1.0f, frame.direction.y);
    // A line parallel to the reference has no crossing: an error, not a division by zero.
    EXPECT_EQ(-78, CEdgeLineFindSensor::SetFrameFromLine(reference, 0, 1, -25, frame));
}

// Saves three tools, loads them into a second product and saves again; the two byte strings must
// match. That alone would miss a field left out of both saves, so selected fields are also checked
// on the loaded tools.
TEST(EdgeRecords, ToolsRoundTripByteForByte) {
    Bench b;
    CEdgeLineFindSensor* find = b.Add(kEdgeLineFindType, b.product);
    Bench::SetRect(find, 20, 30, 120, 30 + 50);
    find->m_mode = 3;
    find->m_lineScan.edgeWidth = 7;
    find->m_lineScan.polarity = 2;
    find->m_lineScan.fitTolerance = 250;
    // Set on purpose on a rectangle tool, whose arc scan settings are not stored. The loaded tool
    // must show 0 here again.
    find->m_arcScan.houghStart = 1;
    find->m_lineLimits.minValue = 1.5f;
    find->m_lineLimits.maxAngle = 45;
    find->m_circleLimits.maxRoundness = 0.25f;
    find->m_showMaxRadius = true;
    CEdgeLineFindSensor* caliper = b.Add(kEdgeLineCaliperType, b.product);
    Bench::SetBand(caliper, CShapePoint(100, 80), 20, 40, 0, 90);
    // Differs from mode 6, which loading an arc band gives a new caliper, so the check after the
    // load can tell a restored mode from that default.
    caliper->m_mode = 2;
    caliper->m_pairFromCentre = true;
    caliper->m_arcScan.selection = 2;
    CEdgeLineFindSensor* qline = b.Add(kReaderLineFitType, b.product);
    Bench::SetRect(qline, 10, 10, 60, 20);

    CPieceTableStream first;
    ASSERT_EQ(0, SaveProductSensors(FirstSensor(&b.product), &first));
    const std::string saved = Drain(first);

    CPieceTableStream in;
    in.Write(saved.data(), static_cast<int>(saved.size()));
    CProduct loaded(false);
    ASSERT_EQ(0, LoadProductSensors(in, loaded.m_sensorRing, &loaded));
    CPieceTableStream second;
    ASSERT_EQ(0, SaveProductSensors(FirstSensor(&loaded), &second));
    EXPECT_EQ(saved, Drain(second));

    // The lookup relies on tool ids surviving the save and load.
    auto* again = static_cast<CEdgeLineFindSensor*>(FindSensorById(&loaded, caliper->m_id));
    ASSERT_NE(nullptr, again);
    // The mode record after the region decides, not the arc band's default of mode 6.
    EXPECT_EQ(2, again->m_mode);
    EXPECT_EQ(2, again->m_arcScan.selection);
    // Only the scan record of the region's kind is stored.
    EXPECT_EQ(0, again->m_lineScan.selection);
    auto* findAgain = static_cast<CEdgeLineFindSensor*>(FindSensorById(&loaded, find->m_id));
    EXPECT_EQ(7, findAgain->m_lineScan.edgeWidth);
    EXPECT_EQ(0, findAgain->m_arcScan.houghStart);
    EXPECT_FLOAT_EQ(0.25f, findAgain->m_circleLimits.maxRoundness);
    EXPECT_TRUE(findAgain->m_showMaxRadius);
}

// The stream is valid except for its missing tail, so the status must come from the tool's own
// reading and reach the caller as -75.
TEST(EdgeRecords, ARecordThatCannotBeReadFailsTheLoad) {
    Bench b;
    CEdgeLineFindSensor* find = b.Add(kEdgeLineFindType, b.product);
    Bench::SetRect(find, 20, 30, 120, 80);
    CPieceTableStream out;
    ASSERT_EQ(0, SaveProductSensors(FirstSensor(&b.product), &out));
    std::string saved = Drain(out);
    // Cut inside the limit records: the tool's own records run short.
    saved.resize(saved.size() - 2 - 3 - 20);
    CPieceTableStream in;
    in.Write(saved.data(), static_cast<int>(saved.size()));
    CProduct loaded(false);
    EXPECT_EQ(-75, LoadProductSensors(in, loaded.m_sensorRing, &loaded));
}

TEST(EdgeRecords, ToolWithoutARegionStillSavesAndLoads) {
    Bench b;
    b.Add(kEdgeLineFindType, b.product);
    CPieceTableStream out;
    ASSERT_EQ(0, SaveProductSensors(FirstSensor(&b.product), &out));
    CProduct loaded(false);
    EXPECT_EQ(0, LoadProductSensors(out, loaded.m_sensorRing, &loaded));
    ASSERT_NE(nullptr, FirstSensor(&loaded));
    EXPECT_EQ(nullptr, FirstSensor(&loaded)->GetRegion());
}

// Mode 6 is a default for a caliper that receives its first region, here an arc band. A caliper
// that already has a region keeps its mode when another one is loaded, so replacing a region does
// not undo the user's choice.
TEST(EdgeRecords, NewCaliperOnAnArcBandMeasuresSingleEdges) {
    Bench b;
    CEdgeLineFindSensor* source = b.Add(kEdgeLineFindType, b.product);
    Bench::SetBand(source, CShapePoint(100, 80), 20, 40, 0, 0);
    CPieceTableStream region;
    ASSERT_EQ(0, source->Save(region, CSensor::TAG_REGION));
    const std::string record = Drain(region);

    CEdgeLineFindSensor* fresh = b.Add(kEdgeLineCaliperType, b.product);
    CPieceTableStream in;
    in.Write(record.data(), static_cast<int>(record.size()));
    ASSERT_EQ(0, fresh->Load(in, CSensor::TAG_REGION));
    EXPECT_EQ(6, fresh->m_mode);

    CEdgeLineFindSensor* placed = b.Add(kEdgeLineCaliperType, b.product);
    // Giving the tool a region beforehand is the only difference from the fresh caliper above; the
    // record loaded is the same.
    Bench::SetRect(placed, 20, 30, 120, 80);
    CPieceTableStream again;
    again.Write(record.data(), static_cast<int>(record.size()));
    ASSERT_EQ(0, placed->Load(again, CSensor::TAG_REGION));
    EXPECT_EQ(0, placed->m_mode);

    // Mode 6 is the highest mode used here, and a stored 7 must be refused as an unreadable
    // record.
    CPieceTableStream mode;
    mode.WriteUChar(7);
    EXPECT_EQ(-75, placed->Load(mode, CEdgeLineFindSensor::TAG_MODE));
}

TEST(EdgeSpokes, PlacedAcrossRectanglesAndArcBands) {
    Bench b;
    CEdgeLineFindSensor* s = b.Add(kEdgeLineFindType, b.product);
    CEdgeLineFindSensor::SpokeSet set;

    // Near side 100 pixels, density 10: 11 spokes at t = j / 11, none at corner 3's end.
    Bench::SetRect(s, 40, 20, 80, 120);
    ASSERT_EQ(0, b.Spokes(s, set));
    ASSERT_EQ(11u, set.spokes.size());
    // The 11 spokes are spread evenly over the side, so they stand 100 / 11 = 9.09 pixels apart
    // rather than 10. The last one is at y = 110.9, short of the corner at 120.
    for (int j = 0; j < 11; ++j) {
        double x = 0, y = 0;
        ASSERT_TRUE(set.spokes[size_t(j)].GetSamplePointD(0, x, y));
        EXPECT_NEAR(40.0, x, 1e-3);
        EXPECT_NEAR(20.0 + 100.0 * j / 11, y, 1e-3);
    }
    // One sample per pixel from x = 40 to x = 80, both ends included.
    EXPECT_EQ(41, set.spokes[0].GetSize());

    // Two ranges make six spokes each, the second starting at the middle.
    s->GetRegion()->rangeCount = 2;
    s->GetRegion()->ranges[0][0] = 0.0f;
    s->GetRegion()->ranges[0][1] = 0.5f;
    s->GetRegion()->ranges[1][0] = 0.5f;
    s->GetRegion()->ranges[1][1] = 1.0f;
    // The set still holds the 11 spokes of the first call; 12 and not 23 shows that placement
    // starts the set afresh. Each half is 50 pixels long and gets trunc(50 / 10) + 1 = 6 spokes.
    ASSERT_EQ(0, b.Spokes(s, set));
    ASSERT_EQ(12u, set.spokes.size());
    double x = 0, y = 0;
    set.spokes[6].GetSamplePointD(0, x, y);
    EXPECT_NEAR(70.0, y, 1e-3);

    // Outer radius 100, density 10, a quarter turn: 16 spokes 5.73 degrees apart.
    Bench::SetBand(s, CShapePoint(100, 80), 20, 100, 0, 90);
    ASSERT_EQ(0, b.Spokes(s, set));
    ASSERT_EQ(16u, set.spokes.size());
    // Unlike on a rectangle, the step is not stretched to fit the span. It is the density over the
    // outer radius, 10 / 100 radian = 5.7296 degrees. Dividing 90 degrees by 16 spokes would give
    // 5.625, which the tolerance of 0.01 rejects.
    set.spokes[1].GetSamplePointD(0, x, y);
    EXPECT_NEAR(5.7296, std::atan2(y - 80, x - 100) * 180 / 3.14159265358979323846, 0.01);
    // Start and end together: a full turn.
    Bench::SetBand(s, CShapePoint(100, 80), 20, 40, 30, 30);
    ASSERT_EQ(0, b.Spokes(s, set));
    EXPECT_EQ(26u, set.spokes.size()); // trunc(360 * 0.0698) + 1
}

// Two kinds of refusal are told apart: -78 when the region's shape or the chosen settings do not
// suit the tool, -75 when the region is absent or its spoke density is unusable. The last part is
// a working run, which shows that the same tool measures once its region is valid.
TEST(EdgeRuns, RegionsTheToolsCannotMeasureInFail) {
    Bench b;
    CEdgeLineFindSensor* find = b.Add(kEdgeLineFindType, b.product);
    ASSERT_EQ(0, find->m_region.Create(3)); // a line segment
    auto& segment = static_cast<CShapeOPPpointsLS&>(*find->GetRegion()->shape);
    segment.point1 = CShapePoint(20, 20);
    segment.point2 = CShapePoint(60, 30);
    segment.UpdateBoundingBox();
    EXPECT_EQ(-78, b.Run(find));
    CEdgeLineFindSensor* qline = b.Add(kReaderLineFitType, b.product);
    Bench::SetBand(qline, CShapePoint(100, 80), 20, 40, 0, 90);
    EXPECT_EQ(-78, b.Run(qline));
    // Without a region the base refuses the run before the tool is asked.
    CEdgeLineFindSensor* none = b.Add(kEdgeLineFindType, b.product);
    EXPECT_EQ(-75, b.Run(none));

    // The caliper's all-edges selection belongs to its fit modes.
    CEdgeLineFindSensor* caliper = b.Add(kEdgeLineCaliperType, b.product);
    Bench::SetRect(caliper, 60, 40, 140, 100);
    caliper->m_mode = 2;
    caliper->m_lineScan.selection = 2;
    EXPECT_EQ(-78, b.Run(caliper));

    // Spoke settings no image could hold are refused, not sampled.
    for (float density : {1e30f, std::nanf("")}) {
        // NaN is tried besides the huge number because every ordered comparison with it is false,
        // so a plain upper limit check would let it through.
        Bench::SetRect(find, 60, 40, 140, 100, density);
        EXPECT_EQ(-75, b.Run(find)) << density;
    }

    // The step at x = 99.5 measured by a line fit on the gradient profile.
    Bench::SetRect(find, 60, 40, 140, 100);
    find->m_threshold.SetType(32);
    find->m_lineScan.edgeWidth = 5;
    ASSERT_EQ(0, b.Run(find));
    CResultValue v;
    ASSERT_EQ(0, find->GetResult(112, -1, v, 0, 0));
    // The value is measured from the region's left side: the step lies between pixels 99 and 100,
    // and 99.5 - 60 = 39.5.
    EXPECT_NEAR(39.5, v.number.d, 0.01);
    ASSERT_EQ(0, find->GetResult(32, -1, v, 0, 0));
    // One per spoke: the side from y = 40 to y = 100 gives trunc(60 / 10) + 1 = 7.
    EXPECT_EQ(7, v.number.i32);
}

// Works on the output object alone, without an image or a run. Each list is filled with list * 10
// + index, so a returned number tells both which list answered and which entry.
TEST(EdgeResults, ListsAnswerByIndexAndTwoEdgeState) {
    CEdgeLineFindOutput out;
    out.m_caliper = 1;
    out.m_mode = 1;
    ASSERT_EQ(0, out.Prepare(kEdgeRegionRect));
    for (int list : {CEdgeLineFindOutput::kFirstWorld, CEdgeLineFindOutput::kSecondWorld,
                     CEdgeLineFindOutput::kSingleWorld}) {
        ASSERT_TRUE(out.m_points[list].SetSize(3, false));
        for (int i = 0; i < 3; ++i)
            out.m_points[list][i] = {double(list * 10 + i), double(-i)};
    }
    CResultValue v;
    // A two-edge caliper answers EdgePoints from its first-edge list.
    ASSERT_TRUE(out.GetResult(v, 1791, 2));
    EXPECT_EQ(CEdgeLineFindOutput::kFirstWorld * 10 + 2, v.number.d);
    ASSERT_TRUE(out.GetResult(v, 1801, 1));
    EXPECT_EQ(CEdgeLineFindOutput::kSecondWorld * 10 + 1, v.number.d);
    // An index past the end returns false and also clears the number, which would otherwise still
    // hold the answer of the previous query. Index -1 means the first entry.
    EXPECT_FALSE(out.GetResult(v, 1791, 5));
    EXPECT_EQ(0.0, v.number.d);
    ASSERT_TRUE(out.GetResult(v, 1791, -1));
    EXPECT_EQ(CEdgeLineFindOutput::kFirstWorld * 10, v.number.d);
    // The same tool in mode 6 reads the single list and has no second edges.
    out.m_mode = 6;
    ASSERT_TRUE(out.GetResult(v, 1791, 1));
    EXPECT_EQ(CEdgeLineFindOutput::kSingleWorld * 10 + 1, v.number.d);
    EXPECT_FALSE(out.GetResult(v, 1801, 1));
    EXPECT_FALSE(out.GetResult(v, 1803, -1));

    // The grey range is reported as a percentage of 255, so 51 becomes 20.
    out.m_statistics.range = 255;
    ASSERT_TRUE(out.GetResult(v, 20, -1));
    EXPECT_DOUBLE_EQ(100.0, v.number.d);
    out.m_statistics.range = 51;
    ASSERT_TRUE(out.GetResult(v, 20, -1));
    EXPECT_DOUBLE_EQ(20.0, v.number.d);
}

// The set of result names depends on the region's shape and on the mode, so both are changed
// between the queries. The exact counts catch a name added or lost that the single lookups would
// not notice.
TEST(EdgeResults, DescribedResultsFollowRegionAndMode) {
    Bench b;
    // Collects the names of all the tool's result tables in one list. The order check is strict,
    // so a name repeated within a table fails too.
    auto names = [](CSensor* s) {
        CResultDescList list;
        s->DescribeResults(list);
        std::vector<std::string> out;
        for (int t = 0; t < list.GetTableCount(); ++t) {
            int n = 0;
            const CResultDesc* table = list.GetTable(t, &n);
            for (int i = 0; i < n; ++i)
                out.emplace_back(table[i].name);
            // Each table is sorted by name, as lookups by name expect.
            for (int i = 1; i < n; ++i)
                EXPECT_LT(std::string(table[i - 1].name), std::string(table[i].name));
        }
        return out;
    };
    auto has = [](const std::vector<std::string>& v, const char* n) {
        return std::find(v.begin(), v.end(), n) != v.end();
    };
    CEdgeLineFindSensor* find = b.Add(kEdgeLineFindType, b.product);
    Bench::SetRect(find, 20, 30, 120, 80);
    EXPECT_TRUE(has(names(find), "RelativeAngle"));
    find->m_mode = 2;
    EXPECT_TRUE(has(names(find), "MaxDistance"));
    Bench::SetBand(find, CShapePoint(100, 80), 20, 40, 0, 90);
    // Undoes the mode 2 set for the rectangle, so that the arc band is described in mode 0.
    find->m_mode = 0;
    EXPECT_TRUE(has(names(find), "Roundness"));
    EXPECT_EQ(2u + 5 + 13, names(find).size());

    CEdgeLineFindSensor* caliper = b.Add(kEdgeLineCaliperType, b.product);
    Bench::SetRect(caliper, 20, 30, 120, 80);
    EXPECT_TRUE(has(names(caliper), "Width"));
    EXPECT_TRUE(has(names(caliper), "EdgePoints2InImage.X"));
    // Single-edge mode drops the second edge's results, though the region is unchanged.
    caliper->m_mode = 6;
    EXPECT_EQ(2u + 18, names(caliper).size());
    EXPECT_FALSE(has(names(caliper), "EdgePoints2.X"));

    // This tool describes the same number of results with no region in its default mode as with a
    // rectangle in mode 3.
    CEdgeLineFindSensor* qline = b.Add(kReaderLineFitType, b.product);
    EXPECT_EQ(2u + 15, names(qline).size());
    Bench::SetRect(qline, 20, 30, 120, 80);
    qline->m_mode = 3;
    EXPECT_EQ(2u + 15, names(qline).size());
}

// Uses literal type numbers instead of the constants, so renumbering a tool fails here.
TEST(EdgeRegistry, TypesAndDisplayNames) {
    RegisterSensorsLayerModules();
    for (auto [type, name] : {std::pair{43, "Edge Line Find"}, std::pair{64, "Edge Line Caliper"},
                              std::pair{46, "Edge qLine Find"}}) {
        const CSensorModule* m = FindSensorModule(type);
        ASSERT_NE(nullptr, m) << type;
        EXPECT_STREQ(name, m->GetDisplayName());
        EXPECT_EQ(1, m->GetSecondValue());
    }
}

} // namespace
