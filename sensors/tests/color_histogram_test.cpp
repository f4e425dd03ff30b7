// The histogram uploads of the colour tools and the filter tool: the bins a client receives
// against numpy's counts, the marker value, and the kinds each tool refuses.
#include "comms/image/plot_data.h"
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "sensors/color/color_mon_sensor.h"
#include "sensors/filter/preprocessing_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

namespace {

Rgb Gradient(int x, int y) {
    return Rgb{(x * 3 + y) & 255, (x + y * 5) & 255, (x * 7) & 255};
}

// A session whose replies land in a port that keeps the frames.
struct Client {
    Client() {
        stream = MsgStreamCreate(2048, 2);
        session.reply = stream;
    }
    ~Client() { MsgStreamDelete(stream); }
    // The bins of the histogram series sent, and the header's marker value.
    std::vector<uint32_t> Bins(int32_t* marker) const {
        const std::vector<std::string> frames = port.Frames();
        std::vector<uint32_t> bins;
        if (frames.empty() || uint8_t(frames[0][0]) != PLOT_RECORD_HEADER)
            return bins;
        const std::string& h = frames[0];
        const auto be32 = [](const std::string& s, size_t at) {
            return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
                   uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
        };
        *marker = static_cast<int32_t>(be32(h, h.size() - 4));
        for (size_t f = 1; f < frames.size(); ++f) {
            const std::string& d = frames[f];
            if (uint8_t(d[0]) != PLOT_RECORD_DATA)
                break;
            for (size_t at = 1; at + 4 <= d.size(); at += 4)
                bins.push_back(be32(d, at));
        }
        return bins;
    }
    CMsgStream* stream;
    TMState session;
    FramePort port;
};

TEST(ColorHistograms, MonitoringSendsTheGreyHistogramOfItsRegion) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    ColorBench b(96, 64, false);
    b.PaintRgb(Gradient);
    auto* s = static_cast<CColorMonSensor*>(b.Add(CColorMonSensor::kType));
    ColorBench::SetRect(s, CIntRect(80, 50, 120, 90)); // reaches beyond the image: clipped
    ASSERT_EQ(0, b.Run(s));
    Client c;
    EXPECT_EQ(-71, s->SendData(&b.draw, s->GetOutput(0, 0), 26, &c.session, &c.port));
    ASSERT_EQ(0, s->SendData(&b.draw, s->GetOutput(0, 0), 1, &c.session, &c.port));
    int32_t marker = -1;
    const std::vector<uint32_t> bins = c.Bins(&marker);
    ASSERT_EQ(bins.size(), 256u);
    EXPECT_EQ(marker, 0) << "match index 0 x 25";
    const std::vector<double> ref =
        RunPython("G = np.fromfile(files[0], dtype=np.uint8).reshape(64, 96)[50:64, 80:96]\n"
                  "print(*np.bincount(G.ravel(), minlength=256))\n",
                  {b.Plane(4)});
    ASSERT_EQ(ref.size(), 256u);
    for (size_t i = 0; i < 256; ++i)
        ASSERT_EQ(bins[i], ref[i]) << i;
}

TEST(ColorHistograms, FilterSendsTheSelectedStepsInputKeptByAClientRun) {
    ColorBench b(96, 64, false);
    b.PaintRgb(Gradient);
    auto* s = static_cast<CPreProcessingSensor*>(b.Add(CPreProcessingSensor::kType));
    ColorBench::SetRect(s, CIntRect(10, 10, 49, 39));
    CFilterItem flip;
    flip.type = STEP_FLIP;
    CFilterItem blob;
    blob.type = STEP_BLOB_FILTER;
    blob.blob.LevelPercent = 40;
    s->m_filter.type = STEP_AGGREGATION;
    s->m_filter.chain = {flip, blob};
    s->SelectedStep = 1;
    Client c;
    // Inspection runs fill buffer 0 and keep no histograms.
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(-78, s->SendData(&b.draw, s->GetOutput(0, 0), 27, &c.session, &c.port));
    // A client's run on buffer 1 keeps the bins of the step's source, a flipped box: the same counts.
    CInspectionContext ctx;
    ctx.outputBuffer = 1;
    ctx.runKind = RUN_RERUN;
    ctx.imageManager = &b.draw;
    ctx.transformId = b.product.m_transformId;
    ASSERT_EQ(0, s->RunInspection(ctx, 0));
    CSensorOutput* out = s->GetOutput(1, 0);
    ASSERT_EQ(0, s->SendData(&b.draw, out, 27, &c.session, &c.port));
    int32_t marker = -1;
    const std::vector<uint32_t> bins = c.Bins(&marker);
    ASSERT_EQ(bins.size(), 256u);
    EXPECT_EQ(marker, 40 * 255 / 100);
    std::vector<uint32_t> expected(256, 0);
    for (int y = 10; y <= 39; ++y)
        for (int x = 10; x <= 49; ++x)
            ++expected[static_cast<size_t>(Gradient(x, y).g)];
    EXPECT_EQ(bins, expected);
    EXPECT_EQ(-78, s->SendData(&b.draw, out, 1, &c.session, &c.port)) << "a colour image has no kind 1";
    s->SelectedStep = 0;
    EXPECT_EQ(0, s->SendData(&b.draw, out, 27, &c.session, &c.port)) << "a flip step sends nothing";
}

} // namespace
