// The 2-D reader tool reading dot codes: SnowFlake through the tool's binarisation (both colours, a
// region outside the image), Ambrotex by the direct path (corners, pose, a region too large for the
// decoder, corners outside the region) and by the finder path with its 48-module guard. Symbols come
// from the test encoders (self-consistency).
#include "codes/matrix/reader2d_sensor.h"
#include "codes/tests/ambrotex_test_encoder.h"
#include "codes/tests/snowflake_test_encoder.h"

#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "imaging/workimage/bordered_image.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/tests/tool_bench.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

namespace {

// Owns one reader sensor with the image, draw object and product it runs in. The members are built
// before the constructor body, so the sensor can be added to a live product, and they outlive the
// destructor body, so it can be unlinked from one.
struct DotBench {
    DotBench(int width, int height) : w(width), h(height) {
        InstallFakeCamera(static_cast<int16_t>(width), static_cast<int16_t>(height), false);
        // The window's corners are inclusive: a 640 x 480 bench ends at (639, 479).
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(width - 1, height - 1), 1);
        draw.AttachImage(&image, false);
        RegisterReader2DSensorModule();
        sensor = CreateSensor(41);
        AddSensorToProduct(&product, sensor);
        tool = static_cast<CReader2DSensor*>(sensor);
        // Region() casts the shape made here to CShapeOPPpointsRECT without a check, so the kind
        // passed to Create must stay a four-corner rectangle.
        EXPECT_EQ(0, sensor->m_region.Create(7));
    }
    // The product still refers to the sensor, so the sensor is unlinked before it is deleted.
    // Registering empty services last takes the fake camera away from the tests that follow.
    ~DotBench() {
        UnlinkSensor(&product, sensor);
        delete sensor;
        RegisterImageServices(ImageServices{});
    }
    // Paints the whole image in the background grey 215, then copies a block pw pixels wide to
    // (x0, y0). Repainting removes the previous scene, so a bench can be filled again between
    // runs. The block is clipped at the right and bottom edges; x0 and y0 must not be negative.
    void Fill(const std::vector<uint8_t>& pixels, int pw, int x0 = 0, int y0 = 0) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image.GetRows()[y][x] = 215;
        // The height follows from the buffer size: 48400 pixels at pw 220 are 220 rows.
        const int ph = static_cast<int>(pixels.size()) / pw;
        for (int y = 0; y < ph && y + y0 < h; ++y)
            for (int x = 0; x < pw && x + x0 < w; ++x)
                image.GetRows()[y + y0][x + x0] = pixels[static_cast<size_t>(y * pw + x)];
    }
    // The corners run top left, top right, bottom right, bottom left. They are written straight
    // into the shape, so the bounding box has to be updated afterwards or it would still describe
    // the old rectangle.
    void Region(double x0, double y0, double x1, double y1) {
        auto& rect = static_cast<CShapeOPPpointsRECT&>(*sensor->GetRegion()->shape);
        rect.corners[0] = CShapePoint(x0, y0);
        rect.corners[1] = CShapePoint(x1, y0);
        rect.corners[2] = CShapePoint(x1, y1);
        rect.corners[3] = CShapePoint(x0, y1);
        rect.UpdateBoundingBox();
    }
    int Run() {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, sensor, kRunKindTestImage, bits, &product, nullptr, 0);
    }
    CReader2DOutput* Output() { return static_cast<CReader2DOutput*>(sensor->GetOutput(0, 0)); }
    // The cast is unchecked: T must be the record type of the reader that ran. Fetch the record
    // again after each run instead of keeping the pointer.
    template <class T> T* Record() { return static_cast<T*>(Output()->GetReaderRecord()); }

    int w, h;
    CProduct product{false};
    CImage image;
    CImageDraw draw;
    CSensor* sensor = nullptr;
    CReader2DSensor* tool = nullptr;
};

// The payload is built for the data capacity of this density and level, so both calls must get the
// same pair.
sftest::Grid SnowFlakeSymbol(const std::string& text, int density, int level, int format) {
    return sftest::Encode(sftest::FormatBits(text, format, CSnowFlakeReader::DataCapacity(density, level)),
                          density, level);
}

// The grey image of an Ambrotex matrix, cell pixels per cell, on a light background.
std::vector<uint8_t> AmbrotexPixels(const axtest::Matrix& m, int cell, int margin, int& width) {
    // The margin counts on both sides: 18 columns of 10 pixels with a margin of 20 give 180 + 40 =
    // 220.
    width = m.columns * cell + 2 * margin;
    const int height = m.rows * cell + 2 * margin;
    std::vector<uint8_t> pixels(static_cast<size_t>(width * height), 215);
    axtest::Render(m, pixels, width, margin, margin, cell, 35, 215);
    return pixels;
}

TEST(Reader2DDotCodes, SnowFlakeReadsThroughTheToolAndFillsItsRecord) {
    DotBench b(640, 480);
    const std::string text = "DOT 42";
    const sftest::Grid grid = SnowFlakeSymbol(text, 16, 2, 5);
    ASSERT_GT(grid.width, 0);
    // The selector's kind name reaches the same switch as ReaderType.
    ASSERT_TRUE(b.tool->Reader.MakeKind("Snowflake"));
    EXPECT_EQ(1, b.tool->ReaderType);
    b.Region(100, 60, 540, 420);
    for (bool light : {false, true}) {
        SCOPED_TRACE(light);
        const sftest::Scene scene = sftest::Render(grid, 640, 480, 13, 8, 20, light);
        b.Fill(scene.pixels, 640);
        // The colour setting has to follow the scene: 1 for light dots, 0 for dark ones.
        b.tool->SnowFlake.Color = light ? 1 : 0;
        ASSERT_EQ(0, b.Run());
        auto* r = b.Record<CReader2DOutput::CSFOutput>();
        ASSERT_NE(nullptr, r);
        EXPECT_STREQ(text.c_str(), r->Text);
        EXPECT_EQ(2, r->ECC);
        EXPECT_EQ(5, r->Format);
        // The record holds the density as an index, so the expected value goes through the same
        // lookup instead of being compared with 16.
        EXPECT_EQ(SnowFlakeDensityIndex(16), r->DensityIndex);
        // The other colour binarises the background as dots: nothing reads.
        b.tool->SnowFlake.Color = light ? 0 : 1;
        EXPECT_EQ(-1, b.Run());
    }
    // A region wholly outside the image.
    b.tool->SnowFlake.Color = 0;
    b.Region(700, 500, 800, 600);
    EXPECT_EQ(SENSOR_ERR_OUTSIDE, b.Run());
    // The match string decides pass or fail after a read.
    b.Fill(sftest::Render(grid, 640, 480, 13, 8, 20).pixels, 640);
    b.Region(100, 60, 540, 420);
    // MatchStart keeps its default here. "DOT" passes as the beginning of "DOT 42", which a start
    // of -1, the whole-text comparison, would refuse.
    b.tool->MatchString = "DOT";
    EXPECT_EQ(0, b.Run());
    b.tool->MatchString = "DASH";
    // The symbol itself still reads, so the status is the mismatch code and not the -1 of a failed
    // read.
    EXPECT_EQ(CReader2DSensor::kErrMismatch, b.Run());
}

TEST(Reader2DDotCodes, AmbrotexDirectPathReadsWithCornersAndPose) {
    DotBench b(640, 480);
    const axtest::Matrix m = axtest::EncodeSquare("AX-2024", 18, 2);
    int pw = 0;
    const std::vector<uint8_t> pixels = AmbrotexPixels(m, 10, 20, pw);
    // The picture is 220 pixels wide with a margin of 20, so the symbol covers 150 + 20 = 170 to
    // 350 across and 100 + 20 = 120 to 300 down. The corner checks below use these four edges.
    b.Fill(pixels, pw, 150, 100);
    ASSERT_TRUE(b.tool->Reader.MakeKind("Ambrotex"));
    EXPECT_EQ(2, b.tool->ReaderType);
    b.Region(140, 90, 150 + pw + 10, 100 + pw + 10);
    ASSERT_EQ(0, b.Run());
    auto* r = b.Record<CReader2DOutput::CAXOutput>();
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("AX-2024", r->Text);
    EXPECT_EQ(0, r->NumErrors32);
    EXPECT_EQ(1, r->CornersValid);
    // The symbol's corners lie on its outline (170..350 in both directions).
    for (const auto& c : r->Corners) {
        // Compares with the nearer of the two vertical edges, so the order of the corners does not
        // matter: x = 172 is measured against 170. A point in the middle of the symbol, x = 260,
        // is 90 pixels from either edge and fails.
        EXPECT_NEAR(c.x, std::abs(c.x - 170) < std::abs(c.x - 350) ? 170 : 350, 4);
        EXPECT_NEAR(c.y, std::abs(c.y - 120) < std::abs(c.y - 300) ? 120 : 300, 4);
    }
    CReader2DOutput* out = b.Output();
    EXPECT_EQ(1, out->m_frameValid);
    // The output's frame has its origin at corner 3 of the record, so a change in the corner order
    // would move the pose as well.
    EXPECT_NEAR(out->m_frame.origin.x, r->Corners[3].x, 1e-3);
    EXPECT_NEAR(out->m_frame.origin.y, r->Corners[3].y, 1e-3);
    CResultValue v;
    ASSERT_TRUE(out->GetResult(v, 32, -1));
    EXPECT_EQ(0, v.number.i32);

    // A region just inside the symbol: the text is kept, the corners lie outside it.
    b.Region(176, 126, 344, 294);
    // The region is inset by 6 pixels on each side (170 + 6 = 176, 350 - 6 = 344), less than one
    // 10-pixel cell, so a part of each outer cell remains for the decoder.
    ASSERT_EQ(0, b.Run());
    r = b.Record<CReader2DOutput::CAXOutput>();
    EXPECT_STREQ("AX-2024", r->Text);
    EXPECT_EQ(0, r->CornersValid);
}

TEST(Reader2DDotCodes, AmbrotexRegionTooLargeForTheDecoder) {
    DotBench b(1000, 800);
    const axtest::Matrix m = axtest::EncodeSquare("BIG", 16, 2);
    int pw = 0;
    const std::vector<uint8_t> pixels = AmbrotexPixels(m, 10, 20, pw);
    b.Fill(pixels, pw, 100, 100);
    b.tool->ReaderType = 2;
    // Cropped to 800 x 600 at the region's left and top: wider than the decoder takes.
    b.Region(50, 50, 949, 749);
    // The symbol lies at 120 to 280 in both directions, inside the crop, so the failure comes from
    // the size of the region and not from a missing symbol.
    EXPECT_EQ(-1, b.Run());
    // The same image with a region of 451 x 351 pixels reads, which confirms that only the size
    // stood in the way.
    b.Region(50, 50, 500, 400);
    EXPECT_EQ(0, b.Run());
}

TEST(Reader2DDotCodes, AmbrotexFinderPathAndItsSizeGuard) {
    DotBench b(640, 480);
    const axtest::Matrix m = axtest::EncodeSquare("FINDER", 16, 2);
    int pw = 0;
    const std::vector<uint8_t> pixels = AmbrotexPixels(m, 8, 20, pw);
    b.Fill(pixels, pw, 200, 120);
    b.tool->ReaderType = 2;
    // FixedSize selects the finder path in place of the direct one; MatrixSize then names the 16
    // cells a side of this symbol.
    b.tool->Ambrotex.FixedSize = 1;
    b.tool->Ambrotex.MatrixSize = 16;
    b.Region(180, 100, 200 + pw + 20, 120 + pw + 20);
    // The status is kept and asserted further down, so the settings checks still run and report
    // when the read fails.
    const int status = b.Run();
    // The finder's settings are the fixed ones of this path on every run.
    EXPECT_EQ(1, b.tool->DataMatrix.ModuleType);
    // The default flags are 0x4F, so 0x49 shows that the run writes into the tool's own DataMatrix
    // settings.
    EXPECT_EQ(0x49u, b.tool->DataMatrix.LearnFlags);
    EXPECT_EQ(95, b.tool->DataMatrix.MinBorderScore);
    auto* r = b.Record<CReader2DOutput::CAXOutput>();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, status);
    EXPECT_STREQ("FINDER", r->Text);

    // A 64 x 64 symbol measured by the finder is never copied into the 48 x 48 block.
    axtest::Matrix big;
    big.columns = big.rows = 64;
    big.cells.assign(64 * 64, 0);
    // The fixed seed gives the same inner cells on every run; the outermost ring is dark all
    // round.
    std::mt19937 rng(5);
    auto at = [&](int rr, int c) -> uint8_t& { return big.cells[static_cast<size_t>(rr * 64 + c)]; };
    for (int rr = 0; rr < 64; ++rr)
        for (int c = 0; c < 64; ++c)
            at(rr, c) = rr == 0 || c == 0 || rr == 63 || c == 63 ? 1 : rng() & 1;
    // 64 cells of 4 pixels and a margin of 20 on both sides: 256 + 40 = 296.
    const int cell = 4, side = 64 * cell + 40;
    std::vector<uint8_t> bigPixels(static_cast<size_t>(side) * side, 215);
    for (int rr = 0; rr < 64; ++rr)
        for (int c = 0; c < 64; ++c)
            for (int y = 0; y < cell; ++y)
                for (int x = 0; x < cell; ++x)
                    bigPixels[static_cast<size_t>((20 + rr * cell + y) * side + 20 + c * cell + x)] =
                        at(rr, c) ? 35 : 215;
    b.Fill(bigPixels, side, 100, 20);
    // The bottom edge is held at the last image row. Here 20 + 296 + 10 = 326 is below 479, so the
    // limit takes effect only if the cell size or the offset grows.
    b.Region(90, 10, 100 + side + 10, 20 + side + 10 > 479 ? 479 : 20 + side + 10);
    // One size below the 48-cell block and two above it: none of them may turn the 64-cell symbol
    // into a successful read.
    for (int size : {10, 50, 56}) {
        SCOPED_TRACE(size);
        b.tool->Ambrotex.MatrixSize = static_cast<int16_t>(size);
        EXPECT_NE(0, b.Run());
    }
}

TEST(Reader2DDotCodes, BinarizedRegionColoursFollowTheDrawFlags) {
    DotBench b(64, 8);
    std::vector<uint8_t> overlay(64 * 8, 99);
    b.draw.SetOverlayBuffer(overlay.data());
    b.draw.SetMarkingLevel(1);
    // Values 0..255 along four rows of 64.
    CBorderedImage image;
    // The rectangle is inclusive, 64 columns by rows 2 to 5. The row table starts at 0 for image
    // row 2, while the overlay is indexed by image position, hence the 2 + v / 64 in the check
    // below.
    ASSERT_EQ(0, image.Allocate(CIntRect(0, 2, 63, 5), 0));
    for (int v = 0; v < 256; ++v)
        image.rowTable[v / 64][v % 64] = static_cast<uint8_t>(v);
    b.tool->SnowFlake.DrawFlags = 0x81;
    b.tool->DrawBinarizedRegion(b.draw, image);
    for (int v = 0; v < 256; ++v) {
        // The order of the tests matters, since 255 is also above 127 and odd. Examples: 255 gives
        // 10, 200 gives 7, 3 gives 255 and 4 gives 10.
        const int expected = v == 255 ? 10 : v >= 128 ? 7 : v % 2 ? 255 : 10;
        EXPECT_EQ(expected, overlay[static_cast<size_t>((2 + v / 64) * 64 + v % 64)]) << v;
    }
    // Nothing is drawn without flags.
    std::fill(overlay.begin(), overlay.end(), 99);
    b.tool->SnowFlake.DrawFlags = 0;
    b.tool->DrawBinarizedRegion(b.draw, image);
    EXPECT_EQ(std::vector<uint8_t>(64 * 8, 99), overlay);
}

TEST(Reader2DDotCodes, AmbrotexDirectPathDrawsTheDecoderMarks) {
    DotBench b(640, 480);
    const axtest::Matrix m = axtest::EncodeSquare("MARKS", 16, 2);
    int pw = 0;
    const std::vector<uint8_t> pixels = AmbrotexPixels(m, 10, 20, pw);
    b.Fill(pixels, pw, 150, 100);
    // Grey level 3 beside the symbol: handed to the decoder as 5, so it is never taken for a mark.
    for (int x = 140; x < 150; ++x)
        b.image.GetRows()[95][x] = 3;
    b.Region(140, 90, 150 + pw + 10, 100 + pw + 10);
    b.tool->ReaderType = 2;
    b.tool->Ambrotex.DrawColors[1] = 1; // edge cells
    std::vector<uint8_t> overlay(640 * 480, 0);
    b.draw.SetOverlayBuffer(overlay.data());
    b.draw.SetMarkingLevel(1);
    // InspectAX is called without RunSensor here, so the test builds the context itself. The
    // region moves into the context, which owns it from then on.
    auto region = std::make_unique<CShapeOPPpointsRECT>();
    region->SetFromRect(CIntRect(140, 90, 150 + pw + 10, 100 + pw + 10));
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    ctx.pixelRegion = std::move(region);
    CReader2DOutput::CAXOutput record;
    ASSERT_EQ(0, b.tool->InspectAX(ctx, record));
    EXPECT_STREQ("MARKS", record.Text);
    // Edge marks (value 1) show in palette index 1, inside the crop only.
    int marked = 0;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            if (overlay[static_cast<size_t>(y * 640 + x)] == 1) {
                ++marked;
                // The bounds are the region widened by 8 pixels on each side: 140 - 8 = 132 on the
                // left and 360 + 8 = 368 on the right, with pw = 200.
                EXPECT_TRUE(x >= 132 && y >= 82 && x <= 158 + pw + 10 && y <= 108 + pw + 10) << x << "," << y;
            }
    EXPECT_GT(marked, 20);
    const uint8_t grey5 = static_cast<uint8_t>(b.draw.GetColorIndex(5, 5, 5));
    for (int x = 140; x < 150; ++x)
        EXPECT_EQ(grey5, overlay[static_cast<size_t>(95 * 640 + x)]) << x;
    // Without marking, nothing is drawn.
    std::fill(overlay.begin(), overlay.end(), 0);
    b.draw.SetMarkingLevel(0);
    CReader2DOutput::CAXOutput again;
    // The context is used again with a fresh record: the marking level switches off the drawing,
    // not the decoding.
    ASSERT_EQ(0, b.tool->InspectAX(ctx, again));
    EXPECT_EQ(std::vector<uint8_t>(640 * 480, 0), overlay);
}

TEST(Reader2DDotCodes, CancelledRunsStopWithSeventy) {
    struct Cancelled : CAlarm {
        // Expired from the start, so a run has to stop at a deadline check whatever the image
        // holds.
        bool IsExpired() override { return true; }
        int32_t GetRemainingMs() override { return 0; }
        bool IsTimed() override { return false; }
    } cancelled;
    DotBench b(320, 240);
    auto region = std::make_unique<CShapeOPPpointsRECT>();
    region->SetFromRect(CIntRect(10, 10, 300, 220));
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    ctx.pixelRegion = std::move(region);
    ctx.deadlines1.Add(&cancelled);
    CReader2DOutput::CSFOutput sf;
    EXPECT_EQ(SENSOR_ERR_TIMEOUT, b.tool->InspectSF(ctx, sf));
    CReader2DOutput::CAXOutput ax;
    EXPECT_EQ(SENSOR_ERR_TIMEOUT, b.tool->InspectAX(ctx, ax));
    b.tool->Ambrotex.FixedSize = 1;
    // With FixedSize set, the same call takes the finder path, which has to honour the deadline
    // too.
    EXPECT_EQ(SENSOR_ERR_TIMEOUT, b.tool->InspectAX(ctx, ax));
    // The context was given the address of a local alarm, so it is taken out before both go out of
    // scope.
    ctx.deadlines1.Remove(&cancelled);
}

// The parameter is passed on as the third argument of ToolBench; the pose checks have to hold for
// both values.
class AmbrotexPose : public testing::TestWithParam<bool> {};

TEST_P(AmbrotexPose, PixelPoseAtCornerThreeGivesTheWorldFrame) {
    ToolBench b(640, 480, GetParam());
    RegisterReader2DSensorModule();
    auto* tool = static_cast<CReader2DSensor*>(b.Add(kReader2DType));
    ASSERT_NE(nullptr, tool);
    ASSERT_EQ(0, tool->m_region.Create(7));
    static_cast<CShapeOPPpointsRECT&>(*tool->GetRegion()->shape).SetFromRect(CIntRect(100, 60, 540, 420));
    ASSERT_TRUE(tool->Reader.MakeKind("Ambrotex"));
    const axtest::Matrix m = axtest::EncodeSquare("POSE", 14, 2);
    // 10 pixels a cell, turned by 25 degrees about (320, 240).
    const double a = 25 * M_PI / 180;
    b.Fill([&](int x, int y) {
        const double px = x + 0.5 - 320, py = y + 0.5 - 240;
        // Maps a pixel centre back into the symbol: rotate by -25 degrees, divide by the cell
        // size, shift by half of the 14 cells. Pixel (320, 240) gives u = 7.07 and v = 7.02, so
        // cell (7, 7).
        const double u = (px * std::cos(a) + py * std::sin(a)) / 10 + 7,
                     v = (-px * std::sin(a) + py * std::cos(a)) / 10 + 7;
        // floor and not a plain cast: u = -0.3 would be cut to 0 and draw an extra strip of column
        // 0, while floor gives -1, which the range test rejects before m.at is called.
        const int c = static_cast<int>(std::floor(u)), r = static_cast<int>(std::floor(v));
        return c >= 0 && r >= 0 && c < 14 && r < 14 && m.at(r, c) ? 35 : 215;
    });
    ASSERT_EQ(0, b.Run(tool));
    auto* out = static_cast<CReader2DOutput*>(tool->GetOutput(0, 0));
    auto* r = static_cast<CReader2DOutput::CAXOutput*>(out->GetReaderRecord());
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("POSE", r->Text);
    const CShapeOffset* pixel = ToolBench::Pose(tool, 1700);
    const CShapeOffset* world = ToolBench::Pose(tool, 1710);
    ASSERT_TRUE(pixel && world);
    EXPECT_NEAR(r->Corners[3].x, pixel->origin.x, 1e-3);
    EXPECT_NEAR(r->Corners[3].y, pixel->origin.y, 1e-3);
    // Corner 3 is a corner of the symbol: 70 * sqrt(2) pixels from the centre.
    EXPECT_NEAR(70 * std::sqrt(2.0), std::hypot(pixel->origin.x - 320, pixel->origin.y - 240), 4);
    // Along a side: the direction is the symbol's angle, a multiple of 90 degrees away.
    const double angle = std::atan2(pixel->direction.y, pixel->direction.x) - a;
    // remainder folds the angle into -45 to 45 degrees, so any side of the square symbol gives a
    // value near 0. The tolerance of 0.05 is about 2.9 degrees.
    EXPECT_NEAR(0, std::remainder(angle, M_PI / 2), 0.05);
    CShapeOffset mapped;
    // The world pose is checked against the bench's own transform of the pixel pose, so the test
    // needs no fixed world coordinates for either calibration.
    b.Transform().PixelToWorldPose(*pixel, mapped);
    EXPECT_NEAR(mapped.origin.x, world->origin.x, 1e-3);
    EXPECT_NEAR(mapped.origin.y, world->origin.y, 1e-3);
    EXPECT_NEAR(mapped.direction.x, world->direction.x, 1e-4);
    EXPECT_NEAR(mapped.direction.y, world->direction.y, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Calibrations, AmbrotexPose, testing::Values(false, true));

} // namespace
