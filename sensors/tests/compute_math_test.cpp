// The Math tool over marker tools: every construction, the kinds of operands it accepts, its
// limits and records, under the identity and a scale-and-rotation calibration.
#include "foundation/stream/piece_table_stream.h"
#include "sensors/compute/math_sensor.h"
#include "sensors/tests/compute_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace computetest;

// Wires math tools to pairs of marker tools, runs the bench and compares status, measured number
// and resulting frame with values worked out by hand. Operands are named by tool id and result
// number, so each test adds its markers first and then hands them to AddMath. Limits, masks and
// ranges are set on the returned tool before the run, because the run is what evaluates them.
constexpr int kMathType = 5;

// The operation numbers used in these tests are 1 distance, 2 angle, 3 intersection, 4 midpoint, 5
// middle line, 6 perpendicular and 7 line through two points. Operands are stored as ids, not
// pointers, and the result numbers are narrowed to 16 bits.
CMathSensor* AddMath(Bench& b, int op, CSensor* a, int idA, CSensor* c, int idB) {
    auto* m = b.Add<CMathSensor>(kMathType);
    m->m_operation = static_cast<uint8_t>(op);
    m->m_operandA.sensorId = a->m_id;
    m->m_operandA.resultId = static_cast<int16_t>(idA);
    m->m_operandB.sensorId = c->m_id;
    m->m_operandB.resultId = static_cast<int16_t>(idB);
    return m;
}

// Turns a saved record into a string so that two records can be compared byte for byte. Reading
// moves the stream on, so pass one that has not been read yet.
std::string Bytes(CPieceTableStream& s) {
    std::string out(s.GetLength(), '\0');
    s.ReadBlock(out.data(), static_cast<int>(out.size()));
    return out;
}

// Returns a reference to the object behind v.data, without a copy, so use it before the tool runs
// again.
const CShapeOffset& Frame(CSensor* s, int id) {
    CResultValue v;
    EXPECT_TRUE(s->GetOutput(0, 0)->GetResult(v, id, -1));
    return *static_cast<const CShapeOffset*>(v.data);
}

TEST(MathTool, DistanceBetweenTwoPointsInBothFrames) {
    for (Calibration c : {Calibration::Identity, Calibration::ScaleRotation}) {
        SCOPED_TRACE(c == Calibration::Identity ? "identity" : "scale and rotation");
        const double scale = c == Calibration::Identity ? 1.0 : kScale;
        for (int pointId : {1720, 1721}) {
            SCOPED_TRACE(pointId);
            Bench b(c);
            MarkerSensor* p = b.AddMarker(100, 100);
            MarkerSensor* q = b.AddMarker(103, 104);
            CMathSensor* m = AddMath(b, 1, p, pointId, q, pointId);
            ASSERT_EQ(0, b.RunAll());
            // World operands measure in world units.
            const double unit = pointId == 1721 ? scale : 1.0;
            // The markers are 3 apart in x and 4 in y, so the distance is 5 pixels, or 5 * kScale
            // for world operands under the scaling calibration.
            EXPECT_NEAR(5 * unit, b.Number(m, 112), 1e-4);
            const CShapeOffset& pixel = Frame(m, 1700);
            // The frame sits halfway between the points: (100 + 103) / 2 = 101.5 and (100 + 104) /
            // 2 = 102.
            EXPECT_NEAR(101.5, pixel.origin.x, 1e-3);
            EXPECT_NEAR(102, pixel.origin.y, 1e-3);
            const CShapeOffset& world = Frame(m, 1710);
            const CShapePoint expected = WorldOf(c, 101.5, 102);
            EXPECT_NEAR(expected.x, world.origin.x, 1e-3);
            EXPECT_NEAR(expected.y, world.origin.y, 1e-3);
            // The vector and its direction are checked for pixel operands alone: (3, 4) divided by
            // its length 5 gives (0.6, 0.8).
            if (pointId == 1720) {
                EXPECT_NEAR(3, b.Number(m, 1970), 1e-4);
                EXPECT_NEAR(4, b.Number(m, 1971), 1e-4);
                EXPECT_NEAR(0.6, pixel.direction.x, 1e-5);
                EXPECT_NEAR(0.8, pixel.direction.y, 1e-5);
            }
        }
    }
}

TEST(MathTool, OperandsItCannotUse) {
    struct Case {
        const char* what;
        int op, idA, idB, status;
    };
    // Two statuses are told apart: -75 when an operand is missing or of a kind the operation does
    // not take, and -66 when the kinds fit but one is in pixels and the other in world units, or
    // the geometry has no answer.
    const Case cases[] = {
        {"world point with pixel line", 1, 1721, 1750, -66},
        {"pixel frame with world point", 1, 1700, 1721, -66},
        {"angle of a point", 2, 1720, 1750, -75},
        {"unknown result", 1, 1703, 1720, -75},
        {"midpoint of two lines", 4, 1750, 1750, -75},
        {"perpendicular of two lines", 6, 1750, 1750, -75},
        {"line through two lines", 7, 1750, 1750, -75},
        {"intersection of equal directions", 3, 1750, 1750, -66},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bench b;
        // Both markers point at 30 degrees, which makes their lines parallel for the intersection
        // case.
        MarkerSensor* p = b.AddMarker(100, 100, 30);
        MarkerSensor* q = b.AddMarker(200, 150, 30);
        CMathSensor* m = AddMath(b, k.op, p, k.idA, q, k.idB);
        b.RunAll();
        // The status is read from the math tool's own output, so the marker tools cannot affect
        // the verdict.
        EXPECT_EQ(k.status, m->GetOutput(0, 0)->m_status);
    }
}

TEST(MathTool, AntiParallelLinesDoNotIntersect) {
    Bench b;
    MarkerSensor* p = b.AddMarker(100, 100, 20);
    // 200 - 20 = 180 degrees: the lines are parallel although their directions differ, so
    // comparing directions for equality would not be enough.
    MarkerSensor* q = b.AddMarker(100, 150, 200);
    CMathSensor* m = AddMath(b, 3, p, 1750, q, 1750);
    EXPECT_EQ(-66, b.RunAll());
    AddMath(b, 5, p, 1750, q, 1750);
    EXPECT_EQ(-66, b.RunAll());
    (void)m;
}

// Runs pixel and world operands under both calibrations. The expected positions are always given
// in pixels, since the choice of operand frame must not move the construction.
TEST(MathTool, ConstructionsOfLinesAndPoints) {
    for (Calibration c : {Calibration::Identity, Calibration::ScaleRotation}) {
        SCOPED_TRACE(c == Calibration::Identity ? "identity" : "scale and rotation");
        for (bool world : {false, true}) {
            SCOPED_TRACE(world ? "world" : "pixel");
            const int line = world ? 1751 : 1750;
            const int point = world ? 1721 : 1720;
            Bench b(c);
            // A horizontal line through (0, 100) and a vertical one through (200, 0), a point at (50, 40).
            MarkerSensor* h = b.AddMarker(0, 100, 0);
            MarkerSensor* v = b.AddMarker(200, 0, 90);
            MarkerSensor* p = b.AddMarker(50, 40);
            CMathSensor* cross = AddMath(b, 3, h, line, v, line);
            CMathSensor* mid = AddMath(b, 4, p, point, h, line);
            CMathSensor* perp = AddMath(b, 6, p, point, h, line);
            CMathSensor* middle = AddMath(b, 5, h, line, v, line);
            CMathSensor* dist = AddMath(b, 1, p, point, h, line);
            ASSERT_EQ(0, b.RunAll());
            // Every construction lands on the same pixel position under either calibration.
            auto pixelAt = [&](CSensor* s, double x, double y) {
                const CShapeOffset& f = Frame(s, 1700);
                EXPECT_NEAR(x, f.origin.x, 2e-3);
                EXPECT_NEAR(y, f.origin.y, 2e-3);
                // The world frame must be the pixel position taken through the calibration,
                // whichever frame the operands were in.
                const CShapeOffset& w = Frame(s, 1710);
                const CShapePoint e = WorldOf(c, x, y);
                EXPECT_NEAR(e.x, w.origin.x, 2e-3);
                EXPECT_NEAR(e.y, w.origin.y, 2e-3);
            };
            pixelAt(cross, 200, 100);
            // The foot of (50, 40) on the line y = 100 is (50, 100), and halfway to it is (50,
            // 70).
            pixelAt(mid, 50, 70);
            // The perpendicular keeps its origin at the given point, not at the foot on the line.
            pixelAt(perp, 50, 40);
            // The middle line is anchored where the two lines cross.
            pixelAt(middle, 200, 100);
            // A distance puts its frame halfway between the point and its foot, the same place as
            // the midpoint; the distance itself is 100 - 40 = 60.
            pixelAt(dist, 50, 70);
            const double unit = world && c == Calibration::ScaleRotation ? kScale : 1.0;
            EXPECT_NEAR(60 * unit, b.Number(dist, 112), 1e-3);
            // The middle line of a horizontal and a vertical line runs at 45 degrees, turned with
            // the calibration when measured in the world.
            const double turn = world && c == Calibration::ScaleRotation ? kAngle * 57.29577951308232 : 0;
            // In pixels (0 + 90) / 2 = 45. kAngle is in radians, and the factor above is 180 / pi.
            EXPECT_NEAR(45 + turn, b.Number(middle, 1770), 1e-3);
        }
    }
}

TEST(MathTool, AngleByRange) {
    struct Case {
        int range;
        double angle;
    };
    // The directions differ by 170 - 10 = 160 degrees. Range 0 folds that to the acute 180 - 160 =
    // 20, range 3 gives the signed 160 - 180 = -20, and the other three leave it at 160.
    for (const Case& k : {Case{0, 20}, Case{1, 160}, Case{2, 160}, Case{3, -20}, Case{4, 160}}) {
        SCOPED_TRACE(k.range);
        Bench b;
        MarkerSensor* p = b.AddMarker(100, 100, 10);
        MarkerSensor* q = b.AddMarker(300, 100, 170);
        CMathSensor* m = AddMath(b, 2, p, 1750, q, 1750);
        m->m_angleRange = static_cast<uint8_t>(k.range);
        ASSERT_EQ(0, b.RunAll());
        EXPECT_NEAR(k.angle, b.Number(m, 1770), 1e-3);
    }
}

TEST(MathTool, AngleLimitsThatWrapThroughZero) {
    struct Case {
        double angle;
        int status;
    };
    // With the minimum 350 above the maximum 10, the accepted angles run from 350 through 0 to 10,
    // so 355 and 5 pass. 100 is 90 past the maximum and gives -2; 300 is 50 short of the minimum
    // and gives -1.
    for (const Case& k : {Case{5, 0}, Case{355, 0}, Case{100, -2}, Case{300, -1}}) {
        SCOPED_TRACE(k.angle);
        Bench b;
        MarkerSensor* p = b.AddMarker(100, 100, 0);
        MarkerSensor* q = b.AddMarker(300, 100, k.angle);
        CMathSensor* m = AddMath(b, 2, p, 1750, q, 1750);
        m->m_angleRange = 2;
        m->m_minimum = 350;
        m->m_maximum = 10;
        EXPECT_EQ(k.status, b.RunAll());
    }
}

TEST(MathTool, DistanceLimits) {
    struct Case {
        const char* what;
        float minimum, maximum;
        uint8_t mask;
        float limits[4];
        int status;
    };
    // The measured vector is (3, 4) and the distance 5. A limit of -1000 is off: as a real maximum
    // it would fail the "too short" and vector cases differently. Mask bit 1 enables the minimum X
    // in limits[0] and bit 8 the maximum Y in limits[3]; 3 < 3.5 gives -3 and 4 > 3.5 gives -6. In
    // the last case both checks fail, and the distance is reported.
    const Case cases[] = {
        {"in range", 4, 6, 0, {0, 0, 0, 0}, 0},
        {"too short", 5.5f, -1000, 0, {0, 0, 0, 0}, -1},
        {"too long", -1000, 4.5f, 0, {0, 0, 0, 0}, -2},
        {"vector x too small", -1000, -1000, 1, {3.5f, 0, 0, 0}, -3},
        {"vector y too large", -1000, -1000, 8, {0, 0, 0, 3.5f}, -6},
        {"distance wins over the vector", 6, -1000, 1, {3.5f, 0, 0, 0}, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bench b;
        MarkerSensor* p = b.AddMarker(100, 100);
        MarkerSensor* q = b.AddMarker(103, 104);
        CMathSensor* m = AddMath(b, 1, p, 1720, q, 1720);
        m->m_minimum = k.minimum;
        m->m_maximum = k.maximum;
        m->m_vectorMask = k.mask;
        std::copy(k.limits, k.limits + 4, m->m_vectorLimits);
        EXPECT_EQ(k.status, b.RunAll());
    }
    // Two lines measure no vector: a minimum X of 1 fails.
    Bench b;
    MarkerSensor* p = b.AddMarker(100, 100, 0);
    MarkerSensor* q = b.AddMarker(100, 110, 0);
    CMathSensor* m = AddMath(b, 1, p, 1750, q, 1750);
    m->m_vectorMask = 1;
    m->m_vectorLimits[0] = 1;
    EXPECT_EQ(-3, b.RunAll());
    // The distance stays readable after a failed limit: the lines y = 100 and y = 110 are 10
    // apart.
    EXPECT_NEAR(10, b.Number(m, 112), 1e-4);
}

TEST(MathTool, FailedOperandAndRecordRoundTrip) {
    Bench b;
    MarkerSensor* p = b.AddMarker(100, 100);
    MarkerSensor* q = b.AddMarker(103, 104);
    // The operand's own -5 is not passed on; the math tool reports -66 for an operand that failed.
    q->status = -5;
    CMathSensor* m = AddMath(b, 2, p, 1750, q, 1750);
    m->m_angleRange = 1;
    m->m_minimum = 3;
    m->m_vectorMask = 5;
    // The fields get unusual values so that one lost in the record shows up; -7.5 is exact in
    // binary, which allows the comparison for equality below.
    m->m_vectorLimits[2] = -7.5f;
    EXPECT_EQ(-66, b.RunAll());

    CPieceTableStream first;
    ASSERT_EQ(0, m->SaveAll(first));
    auto* copy = b.Add<CMathSensor>(kMathType);
    int16_t type = 0;
    // SaveAll puts the type number first and LoadAll starts behind it, so it must be read off
    // before loading.
    first.ReadShort(&type);
    EXPECT_EQ(kMathType, type);
    ASSERT_EQ(0, copy->LoadAll(first));
    EXPECT_EQ(2, copy->m_operation);
    EXPECT_EQ(q->m_id, copy->m_operandB.sensorId);
    EXPECT_EQ(-7.5f, copy->m_vectorLimits[2]);
    // Fresh streams are needed, as loading has already read through the first one.
    CPieceTableStream again, second;
    m->SaveAll(again);
    copy->SaveAll(second);
    EXPECT_EQ(Bytes(again), Bytes(second));
}

} // namespace
