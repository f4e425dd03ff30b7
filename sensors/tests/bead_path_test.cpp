#include "sensors/bead/bead_path.h"

#include "comms/image/plot_data.h"
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/profile/sample_image.h"
#include "imaging/shape/straight_shapes.h"
#include "sensors/bead/bead_sensor.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A scan through walk point b across direction a: the origin as the walk places it.
CPackedPoint OriginFor(const ScanSampler& s, double bx, double by, double a) {
    return CPackedPoint(static_cast<int>(std::floor(bx - s.radius * std::cos(a) + 0.5)),
                        static_cast<int>(std::floor(by - s.radius * std::sin(a) + 0.5)));
}

} // namespace

// Every scan direction, also across angle 0 where the pattern table wraps: samples one pixel apart
// across the walk, the middle one at the walk point, each the bilinear value there (exact on a ramp).
TEST(BeadSampler, SamplesLieOnePixelApartAcrossTheWalkWithBilinearValues) {
    ToolBench bench(640, 480, false);
    bench.Fill([](int x, int y) { return (x + 2 * y) / 8; });
    ScanSampler s;
    ASSERT_EQ(0, s.Build(1000, 1, 14));
    const CSampleImage view = MakeSampleImage(bench.image);
    for (double a : {0.0, 0.0004, 0.7, 1.5708, 2.5, 4.0, 6.2830, -0.3}) {
        SCOPED_TRACE(a);
        const double bx = 320.4, by = 240.3;
        CSmoothLine profile;
        int first = -1;
        ASSERT_EQ(0, s.Sample(view, OriginFor(s, bx, by, a), a, profile, first));
        ASSERT_EQ(0, first);
        ASSERT_EQ(s.SampleCount(), profile.GetSize());
        const int mid = static_cast<int>(std::lround(s.radius * s.arc * kPi / 360.0));
        double mx, my;
        ASSERT_TRUE(profile.GetSubPixelPoint(static_cast<float>(mid), mx, my));
        EXPECT_LT(std::hypot(mx - bx, my - by), 0.75);
        for (int k = 1; k < profile.GetSize(); ++k) {
            double x0, y0, x1, y1;
            profile.GetSubPixelPoint(static_cast<float>(k - 1), x0, y0);
            profile.GetSubPixelPoint(static_cast<float>(k), x1, y1);
            ASSERT_NEAR(1.0, std::hypot(x1 - x0, y1 - y0), 0.01) << k;
            // Across the walk: the step is perpendicular to the walk direction.
            ASSERT_NEAR(0.0, (x1 - x0) * std::cos(a) + (y1 - y0) * std::sin(a), 0.15) << k;
            const double ramp = (x1 + 2 * y1) / 8.0;
            ASSERT_NEAR(ramp, profile[k], 1.0) << k;
        }
    }
}

// The averaged points run along the walk, so a ramp along it averages to its middle value, and a
// profile near the image border keeps only the samples inside it.
TEST(BeadSampler, AveragesAlongTheWalkAndDropsSamplesOutsideTheImage) {
    ToolBench bench(640, 480, false);
    bench.Fill([](int x, int) { return x / 3; });
    ScanSampler wide, single;
    ASSERT_EQ(0, wide.Build(1000, 9, 14));
    ASSERT_EQ(0, single.Build(1000, 1, 14));
    const CSampleImage view = MakeSampleImage(bench.image);
    CSmoothLine a, b;
    int fa = -1, fb = -1;
    ASSERT_EQ(0, wide.Sample(view, OriginFor(wide, 300.0, 240.0, 0.0), 0.0, a, fa));
    ASSERT_EQ(0, single.Sample(view, OriginFor(single, 300.0, 240.0, 0.0), 0.0, b, fb));
    ASSERT_EQ(a.GetSize(), b.GetSize());
    for (int k = 0; k < a.GetSize(); ++k)
        EXPECT_NEAR(a[k], b[k], 1) << k;

    CSmoothLine edge;
    int first = -1;
    // Walking along x at y = 20: the upper part of the scan lies above the image.
    ASSERT_EQ(0, single.Sample(view, OriginFor(single, 300.0, 20.0, 0.0), 0.0, edge, first));
    EXPECT_GT(first, 90);
    EXPECT_EQ(single.SampleCount() - first, edge.GetSize());
    double x, y;
    edge.GetSubPixelPoint(0.0f, x, y);
    EXPECT_GT(y, 1.0);
    EXPECT_LT(y, 2.5);
}

TEST(BeadEdges, ChooseEdgePairTable) {
    // Gradient strengths: a strong falling edge at 22, a weak one at 27.
    std::vector<int16_t> g(60, 0);
    g[10] = 150;
    g[22] = -200;
    g[27] = -40;
    struct Case {
        const char* name;
        std::vector<float> a, b;
        int polarity;
        float e1, e2;
        bool gradient;
        float first, second;
    } cases[] = {
        {"one rising then one falling", {10}, {30}, 1, 10, 30, false, 10, 30},
        {"falling before rising, polarity 1", {30}, {10}, 1, 10, 30, false, -1, -1},
        {"falling before rising, polarity 2", {30}, {10}, 2, 10, 30, false, 10, 30},
        {"rising before falling, polarity 2", {10}, {30}, 2, 10, 30, false, -1, -1},
        {"polarity 0", {10}, {30}, 0, 10, 30, false, -1, -1},
        {"no second candidate", {10}, {}, 1, 10, 30, false, -1, -1},
        // Two second edges around the expected 25: the product rule prefers the wider pair...
        {"two seconds, threshold", {10}, {22, 27}, 1, 10, 25, false, 10, 27},
        // ...unless the nearer one is much the stronger gradient edge.
        {"two seconds, gradient", {10}, {22, 27}, 1, 10, 25, true, 10, 22},
        {"two firsts before one second", {3, 10}, {25}, 1, 10, 25, false, 10, 25},
        {"best of several pairs", {3, 10, 40}, {25, 50}, 1, 10, 25, false, 10, 25},
        {"best pair of a dark bead", {25, 50}, {3, 10, 40}, 2, 10, 25, false, 10, 25},
    };
    for (const Case& c : cases) {
        float f = 0, s = 0;
        ChooseEdgePair(c.a, c.b, c.polarity, c.e1, c.e2, c.gradient ? g.data() : nullptr,
                       static_cast<int>(g.size()), f, s);
        EXPECT_EQ(c.first, f) << c.name;
        EXPECT_EQ(c.second, s) << c.name;
    }
}

// Profiles with one bright band: found by polarity 1 only, and a dark band by polarity 2 only.
TEST(BeadEdges, FindEdgesOnProfilesByPolarity) {
    ScanSampler sampler;
    sampler.radius = 1000;
    sampler.arc = 3; // about 52 samples
    sampler.worldRadius = 1000.0;
    for (bool darkBead : {false, true})
        for (int polarity : {1, 2}) {
            BeadScan scan;
            const int n = 53;
            ASSERT_TRUE(scan.profile.SetSize(n, false));
            ASSERT_TRUE(scan.profile.ResizePositions(n));
            for (int k = 0; k < n; ++k) {
                const bool bead = k >= 20 && k < 34;
                scan.profile[k] = (bead != darkBead) ? 200 : 40;
                scan.profile.positions[k] = CQ11Point{100 * 2048, (50 + k) * 2048};
            }
            scan.level = 120;
            BeadWalkSettings settings;
            settings.edgePolarity = static_cast<uint8_t>(polarity);
            ASSERT_EQ(0, FindBeadEdges(scan, settings, sampler, 14.0f, 0));
            const bool found = (polarity == 1) != darkBead;
            SCOPED_TRACE(std::to_string(darkBead) + " " + std::to_string(polarity));
            if (!found) {
                EXPECT_EQ(-1.0f, scan.width);
                continue;
            }
            // Threshold transitions fall on the first sample of each run: the band's first inside
            // sample and, scanning back, its last.
            const float first = 20.0f, second = 33.0f;
            EXPECT_EQ(first, scan.firstPos);
            EXPECT_EQ(second, scan.secondPos);
            EXPECT_NEAR(13.0, scan.width, 1e-4);
            EXPECT_NEAR(50 + 26.5, scan.centre.y, 1e-4);
        }
}

TEST(BeadPathSearch, NearestSegmentTiesAndStart) {
    // A closed square: its first point is also its last.
    const CShapePoint square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}};
    CShapePoint at;
    // The start point belongs to the first segment, not to the closing one.
    EXPECT_EQ(0, NearestSegment(CShapePoint(0, 0), square, 5, 0, &at));
    // A point at a shared corner belongs to the segment that starts there.
    EXPECT_EQ(1, NearestSegment(CShapePoint(10, 0), square, 5, 0, &at));
    EXPECT_EQ(1, NearestSegment(CShapePoint(12, 5), square, 5, 0, &at));
    EXPECT_FLOAT_EQ(10.0f, at.x);
    EXPECT_FLOAT_EQ(5.0f, at.y);
    // The search never goes back below its start; a start beyond the end is the last segment.
    double d = 0;
    EXPECT_EQ(2, NearestSegment(CShapePoint(5, 11), square, 5, 2, &at, &d));
    EXPECT_DOUBLE_EQ(1.0, d);
    EXPECT_EQ(3, NearestSegment(CShapePoint(5, -1), square, 5, 2, &at, &d));
    EXPECT_DOUBLE_EQ(26.0, d); // segment 0 lies 1 away but comes before the start
    EXPECT_EQ(3, NearestSegment(CShapePoint(5, -1), square, 5, 9, &at));
    EXPECT_EQ(3, NearestSegment(CShapePoint(-2, 4), square, 5, 1, &at, &d));
    EXPECT_DOUBLE_EQ(4.0, d);
}

namespace {

std::string ParamsRecord(int8_t bit, int32_t sampleWidth, uint16_t scanLength, double step, double expected,
                         uint8_t polarity) {
    std::vector<char> block(256);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    out.WriteChar(static_cast<char>(bit));
    out.WriteInt(sampleWidth);
    out.WriteUShort(scanLength);
    out.WriteDouble(step);
    out.WriteDouble(expected);
    out.WriteUChar(polarity);
    out.WriteUShort(4);
    out.WriteUChar(15);
    for (double v : {1000.0, -1.0, -1.0, -1.0, -1.0})
        out.WriteDouble(v);
    out.WriteShort(100);
    out.WriteBool(false);
    out.WriteBool(true);
    out.WriteBool(false);
    return std::string(block.data(), static_cast<size_t>(out.GetLength()));
}

int LoadTag(CSensor& s, int tag, const std::string& record) {
    CZorRawInStream in(record.data(), static_cast<int>(record.size()));
    return s.Load(in, tag);
}

} // namespace

TEST(BeadRecords, ParametersClampAndRefuseWhatIsNoNumber) {
    ToolBench bench(320, 240, false);
    auto* tool = static_cast<CBeadTrackingSensor*>(bench.Add(CBeadTrackingSensor::kType));
    ASSERT_NE(nullptr, tool);
    EXPECT_EQ(0, LoadTag(*tool, 2, ParamsRecord(7, 0, 2000, 4.0, 12.0, 9)));
    EXPECT_EQ(7, tool->params.BeadTeachBit);
    EXPECT_EQ(1, tool->params.SampleWidth);
    EXPECT_EQ(1000, tool->params.ScanLength);
    EXPECT_EQ(2, tool->params.EdgePolarity);
    EXPECT_FLOAT_EQ(12.0f, tool->params.ExpectedWidth);
    EXPECT_TRUE(tool->params.DrawEdges);
    EXPECT_EQ(0, LoadTag(*tool, 2, ParamsRecord(-1, 500, 1, 4.0, 12.0, 1)));
    EXPECT_EQ(255, tool->params.BeadTeachBit);
    EXPECT_EQ(100, tool->params.SampleWidth);
    EXPECT_EQ(5, tool->params.ScanLength);
    // A record cut short or holding a width that is no number changes nothing.
    const std::string good = ParamsRecord(3, 2, 100, 4.0, 12.0, 1);
    EXPECT_NE(0, LoadTag(*tool, 2, good.substr(0, good.size() - 5)));
    EXPECT_NE(0, LoadTag(*tool, 2, ParamsRecord(3, 2, 100, 4.0, std::nan(""), 1)));
    EXPECT_EQ(100, tool->params.SampleWidth);
    EXPECT_FALSE(tool->params.RelearnRequest);
    EXPECT_EQ(0, LoadTag(*tool, 3, ""));
    EXPECT_TRUE(tool->params.RelearnRequest);
}

// The product-file record keeps the parameters and the taught path; a damaged one fails the load.
TEST(BeadRecords, ProductRecordRoundTripsTheTaughtPathAndRefusesDamage) {
    ToolBench bench(320, 240, false);
    auto* tool = static_cast<CBeadTrackingSensor*>(bench.Add(CBeadTrackingSensor::kType));
    ASSERT_NE(nullptr, tool);
    ASSERT_EQ(0, LoadTag(*tool, 2, ParamsRecord(5, 3, 300, 6.0, 9.5, 1)));
    CShapeOPPpointsPL line;
    ASSERT_TRUE(line.AllocatePoints(3));
    line.points[0] = CShapePoint(10, 20);
    line.points[1] = CShapePoint(100, 25.5f);
    line.points[2] = CShapePoint(150, 90);
    line.UpdateBoundingBox();
    const CShapeOffset pose;
    ASSERT_EQ(
        0, tool->taught.shape->SetShape(bench.Transform(), &line, static_cast<int16_t>(tool->m_id), &pose));
    ASSERT_EQ(0, tool->taught.SetPath(line.points.get(), 3, &bench.Transform()));
    // The tool needs a region to be saved as a whole.
    ASSERT_EQ(0, tool->m_region.Create(6));
    auto& region = static_cast<CShapeOPPpointsPL&>(*tool->m_region.Get()->shape);
    ASSERT_TRUE(region.AllocatePoints(2));
    region.points[1] = CShapePoint(50, 50);
    const std::string record = SavedRecord(*tool);
    ASSERT_FALSE(record.empty());

    auto* copy = static_cast<CBeadTrackingSensor*>(bench.Add(CBeadTrackingSensor::kType));
    ASSERT_EQ(0, LoadRecord(*copy, record));
    EXPECT_EQ(5, copy->params.BeadTeachBit);
    EXPECT_EQ(3, copy->params.SampleWidth);
    EXPECT_FLOAT_EQ(9.5f, copy->params.ExpectedWidth);
    EXPECT_EQ(1, copy->taught.pathTaught);
    ASSERT_EQ(3u, copy->taught.scans.size());
    EXPECT_FLOAT_EQ(25.5f, copy->taught.scans[1].centre.y);
    EXPECT_EQ(record, SavedRecord(*copy));

    // Cut anywhere inside the tool's own records, the load fails instead of leaving an empty tool.
    for (size_t cut : {record.size() - 1, record.size() - 20, record.size() - 60}) {
        auto* damaged = bench.Add(CBeadTrackingSensor::kType);
        EXPECT_NE(0, LoadRecord(*damaged, record.substr(0, cut))) << cut;
    }
}

namespace {

// A bright bead 9 pixels wide along y = 60 from x = 20 to x = 140, cut between x = 70 and 85.
struct BeadBench : ToolBench {
    BeadBench() : ToolBench(160, 120, false) {
        Fill([](int x, int y) {
            return std::abs(y - 60) <= 4 && x >= 20 && x <= 140 && !(x >= 70 && x < 85) ? 200 : 40;
        });
    }
    CBeadTrackingSensor* AddOnPath(int kind = 6) {
        auto* s = static_cast<CBeadTrackingSensor*>(Add(CBeadTrackingSensor::kType));
        EXPECT_EQ(0, s->m_region.Create(kind));
        if (kind == 6) {
            auto& path = static_cast<CShapeOPPpointsPL&>(*s->m_region.Get()->shape);
            EXPECT_TRUE(path.AllocatePoints(2));
            path.points[0] = CShapePoint(24, 60);
            path.points[1] = CShapePoint(136, 60);
            path.UpdateBoundingBox();
        }
        s->params.ExpectedWidth = 9.0f;
        s->params.ScanStep = 5.0f;
        return s;
    }
};

struct Uploads {
    Uploads() {
        stream = MsgStreamCreate(2048, 2);
        session.reply = stream;
    }
    ~Uploads() { MsgStreamDelete(stream); }
    CMsgStream* stream;
    TMState session;
    FramePort port;
};

} // namespace

// The first scan's profile, its histogram and its gradient go to the client as plot series; kind
// 16 sends the expected width; another kind is refused and an output without scans sends nothing.
TEST(BeadUploads, SendDataSendsTheFirstScan) {
    BeadBench b;
    CBeadTrackingSensor* s = b.AddOnPath();
    ASSERT_EQ(0, b.Run(s));
    auto* out = static_cast<CBeadTrackingOutput*>(s->GetOutput(0, 0));
    ASSERT_FALSE(out->runPath.scans.empty());
    const BeadScan& first = out->runPath.scans[0];
    const int n = first.profile.GetSize();
    ASSERT_GT(n, 20);
    EXPECT_GT(first.width, 0.0f);
    {
        Uploads u;
        ASSERT_EQ(0, s->SendData(&b.draw, out, 0, &u.session, &u.port));
        const auto frames = u.port.Frames();
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(PLOT_RECORD_HEADER, uint8_t(frames.front()[0]));
        EXPECT_EQ(PLOT_RECORD_TRAILER, uint8_t(frames.back()[0]));
        std::string samples;
        for (size_t f = 1; f + 1 < frames.size(); ++f)
            samples += frames[f].substr(1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(first.profile.GetData()), size_t(n)), samples);
    }
    {
        Uploads u;
        ASSERT_EQ(0, s->SendData(&b.draw, out, 1, &u.session, &u.port));
        const auto frames = u.port.Frames();
        uint64_t total = 0;
        for (size_t f = 1; f + 1 < frames.size(); ++f)
            for (size_t at = 1; at + 4 <= frames[f].size(); at += 4)
                total += uint32_t(uint8_t(frames[f][at])) << 24 | uint32_t(uint8_t(frames[f][at + 1])) << 16 |
                         uint32_t(uint8_t(frames[f][at + 2])) << 8 | uint32_t(uint8_t(frames[f][at + 3]));
        EXPECT_EQ(uint64_t(n), total);
    }
    {
        Uploads u;
        ASSERT_EQ(0, s->SendData(&b.draw, out, 16, &u.session, &u.port));
        const auto frames = u.port.Frames();
        ASSERT_EQ(3u, frames.size());
        EXPECT_EQ(32, uint8_t(frames[0][0]));
        EXPECT_EQ(34, uint8_t(frames[1][0]));
        EXPECT_EQ(33, uint8_t(frames[2][0]));
    }
    Uploads u;
    EXPECT_EQ(0, s->SendData(&b.draw, out, 2, &u.session, &u.port));
    EXPECT_EQ(SENSOR_ERR_INVALID, s->SendData(&b.draw, out, 5, &u.session, &u.port));
    out->runPath.ClearScans();
    Uploads none;
    EXPECT_EQ(0, s->SendData(&b.draw, out, 0, &none.session, &none.port));
    EXPECT_TRUE(none.port.bytes.empty());
}

// The reference path in red, the scans in the gap in dark red with their samples; a tool whose
// region is no point list draws nothing.
TEST(BeadDrawing, MarksThePathAndTheGap) {
    BeadBench b;
    CBeadTrackingSensor* s = b.AddOnPath();
    s->params.MaxGap = 5.0f;
    ASSERT_EQ(-5, b.Run(s));
    std::vector<uint8_t> overlay(size_t(b.width) * b.height, 0);
    b.draw.SetOverlayBuffer(overlay.data());
    b.draw.SetMarkingLevel(1);
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    ASSERT_EQ(0, s->DrawResults(ctx, s->GetOutput(0, 0)));
    const auto at = [&](int x, int y) { return overlay[size_t(y) * b.width + x]; };
    EXPECT_EQ(GetDrawColors().Red, at(50, 60));
    int darkRed = 0;
    for (int y = 0; y < b.height; ++y)
        for (int x = 70; x < 85; ++x)
            darkRed += at(x, y) == GetDrawColors().DarkRed;
    EXPECT_GT(darkRed, 20);

    CBeadTrackingSensor* rect = b.AddOnPath(7);
    static_cast<CShapeOPPpointsRECT&>(*rect->m_region.Get()->shape).SetFromRect(CIntRect(20, 40, 140, 80));
    EXPECT_EQ(-1, b.Run(rect));
    std::fill(overlay.begin(), overlay.end(), 0);
    EXPECT_EQ(0, rect->DrawResults(ctx, rect->GetOutput(0, 0)));
    EXPECT_EQ(std::count(overlay.begin(), overlay.end(), 0), std::ptrdiff_t(overlay.size()));
}

// A relearn keeps the teaching walk's bead centres reduced to the points that hold them within a
// pixel, and the average width; a second relearn on a moved bead replaces both.
TEST(BeadTeach, RelearnTakesTheCentreLineAndReplacesIt) {
    BeadBench b;
    CBeadTrackingSensor* s = b.AddOnPath();
    for (int centre : {60, 66}) {
        SCOPED_TRACE(centre);
        const int half = centre == 60 ? 4 : 3;
        b.Fill([&](int x, int y) { return std::abs(y - centre) <= half && x >= 20 && x <= 140 ? 200 : 40; });
        s->params.RelearnRequest = true;
        s->taught.pathChanged = 0;
        ASSERT_EQ(0, b.Run(s));
        EXPECT_FALSE(s->params.RelearnRequest);
        EXPECT_EQ(1, s->taught.pathChanged.load());
        EXPECT_EQ(1, s->taught.pathTaught);
        const auto* out = static_cast<CBeadTrackingOutput*>(s->GetOutput(0, 0));
        double sum = 0;
        int found = 0;
        for (const BeadScan& scan : out->runPath.scans)
            if (scan.width > 0) {
                sum += scan.width;
                ++found;
            }
        ASSERT_GT(found, 10);
        EXPECT_NEAR(sum / found, s->params.ExpectedWidth, 1e-4);
        EXPECT_NEAR(2 * half, s->params.ExpectedWidth, 1.01); // whole-sample threshold edges
        // A straight bead reduces to its two end centres, each a centre the walk measured.
        ASSERT_EQ(2u, s->taught.scans.size());
        for (const BeadScan& point : s->taught.scans) {
            EXPECT_NEAR(centre, point.centre.y, 0.5);
            bool measured = false;
            for (const BeadScan& scan : out->runPath.scans)
                measured |= scan.width > 0 && scan.centre.IsEqual(point.centre);
            EXPECT_TRUE(measured);
        }
    }
    // The next run follows the taught path: the bead lies on it, 6 pixels off the region path.
    s->params.MaxOffset = 1.0f;
    EXPECT_EQ(0, b.Run(s));
}
