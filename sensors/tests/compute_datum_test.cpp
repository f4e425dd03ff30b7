// The Datum tool republishes its placed region as a frame, a line or a point.
#include "imaging/shape/arc_shapes.h"
#include "sensors/compute/datum_sensor.h"
#include "sensors/tests/compute_test_util.h"

#include <gtest/gtest.h>

namespace {

using namespace computetest;

// Places datum tools on hand-built region shapes, runs the bench and reads the published values
// back by result number. A point and a line segment run side by side under both calibrations, with
// the world position checked against the calibration. A tool that was given no region is run on
// its own.
constexpr int kDatumType = 62;

TEST(DatumTool, RepublishesItsRegion) {
    for (Calibration c : {Calibration::Identity, Calibration::ScaleRotation}) {
        SCOPED_TRACE(c == Calibration::Identity ? "identity" : "scale and rotation");
        Bench b(c);
        auto* point = b.Add<CDatumSensor>(kDatumType);
        ASSERT_EQ(0, point->m_region.Create(2));
        // The cast is unchecked: shape number 2 must go with the point type here, as 3 goes with
        // the line segment below.
        auto& pt = static_cast<CShapeOPPpointsPT&>(*point->GetRegion()->shape);
        pt.position = CShapePoint(120, 80);
        pt.direction = CShapePoint(0, 1);
        pt.UpdateBoundingBox();
        auto* segment = b.Add<CDatumSensor>(kDatumType);
        ASSERT_EQ(0, segment->m_region.Create(3));
        auto& ls = static_cast<CShapeOPPpointsLS&>(*segment->GetRegion()->shape);
        ls.point1 = CShapePoint(100, 300);
        ls.point2 = CShapePoint(200, 300);
        ls.UpdateBoundingBox();
        ASSERT_EQ(0, b.RunAll());

        EXPECT_NEAR(120, b.Number(point, 1722), 1e-3);
        // Direction (0, 1) is 90 degrees.
        EXPECT_NEAR(90, b.Number(point, 1703), 1e-3);
        CResultValue v;
        ASSERT_TRUE(point->GetOutput(0, 0)->GetResult(v, 1721, -1));
        const CShapePoint w = WorldOf(c, 120, 80);
        EXPECT_NEAR(w.x, static_cast<const CShapePoint*>(v.data)->x, 1e-3);
        EXPECT_NEAR(w.y, static_cast<const CShapePoint*>(v.data)->y, 1e-3);
        // The middle of the segment's ends: (100 + 200) / 2 = 150.
        EXPECT_NEAR(150, b.Number(segment, 1752), 1e-3);
        EXPECT_NEAR(0, b.Number(segment, 1756), 1e-3);

        CResultDescList list;
        segment->DescribeResults(list);
        // The described names follow the shape: a segment offers line results and no point.
        EXPECT_NE(nullptr, list.FindByName("Line.Angle"));
        EXPECT_EQ(nullptr, list.FindByName("Point"));
        EXPECT_EQ(-71, point->SendData(nullptr, nullptr, 3, nullptr, nullptr));
    }
}

TEST(DatumTool, WithoutARegionOnlyTheBaseResults) {
    Bench b;
    auto* datum = b.Add<CDatumSensor>(kDatumType);
    EXPECT_EQ(0, b.Run(datum));
    CResultDescList list;
    datum->DescribeResults(list);
    EXPECT_EQ(1, list.GetTableCount());
}

} // namespace
