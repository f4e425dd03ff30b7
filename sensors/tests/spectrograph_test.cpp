// The spectrograph: the live peak against numpy's argmax of the column profile mapped by the
// spectral calibration, averaging against numpy's mean of the last profiles, learning and matching
// spectra with the distance numpy computes, the empty list, the list edits and records, and a
// learning run cut short, under both calibrations.
#include "comms/image/plot_data.h"
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/raw_stream.h"
#include "sensors/ident/spectro_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/spectral/spectral_calibration.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

constexpr int kW = 640, kH = 60;
const CIntRect kRegion(40, 10, 600, 49);

// A lamp line: a Gaussian peak over the columns, with a little noise per pixel.
struct Lamp {
    double column, height, width;
};

void Render(ToolBench& b, const std::vector<Lamp>& lamps, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-3, 3);
    b.Fill([&](int x, int) {
        double v = 20;
        for (const Lamp& l : lamps)
            v += l.height * std::exp(-0.5 * std::pow((x - l.column) / l.width, 2));
        return std::clamp(static_cast<int>(std::lround(v)) + noise(rng), 0, 255);
    });
}

std::vector<uint8_t> Pixels(ToolBench& b) {
    std::vector<uint8_t> v;
    uint8_t** rows = b.image.GetRows();
    for (int y = 0; y < b.height; ++y)
        v.insert(v.end(), rows[y], rows[y] + b.width);
    return v;
}

// The spectrum numpy sees: the region's rows averaged per column, each sample the mean of three
// neighbouring columns (the ends repeat their first and last full sample).
const std::string kProfile =
    "def prof_of(f):\n"
    "    p = np.fromfile(f, np.uint8).reshape(60, 640).astype(float)[10:50, 40:601].mean(axis=0)\n"
    "    c = np.clip(np.arange(len(p)), 1, len(p) - 2)\n"
    "    return (p[c - 1] + p[c] + p[c + 1]) / 3\n"
    "prof = prof_of(files[0])\n";

class SpectrographTest : public testing::TestWithParam<bool> {
protected:
    CSpectroSensor* AddTool(ToolBench& b) {
        auto* s = static_cast<CSpectroSensor*>(b.Add(CSpectroSensor::kType));
        EXPECT_NE(nullptr, s);
        ColorBench::SetRect(s, kRegion);
        return s;
    }
    // A new image (slot) each time unless told to repeat it.
    int Run(ToolBench& b, CSensor* s, bool newImage = true) {
        if (newImage)
            b.image.m_slotIndex = ++slot % 90;
        return b.Run(s);
    }
    int slot = 0;
};

} // namespace

TEST_P(SpectrographTest, PeakAveragingAndMatchingAgainstNumpy) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    // The default calibration: 640 columns, about 368..776 nm (made before the test camera).
    ASSERT_TRUE(GetSpectralCalibration().SetDefaultPoints());
    ASSERT_EQ(kW, GetSpectralCalibration().GetPixelCount());
    ToolBench b(kW, kH, GetParam());
    CSpectroSensor* s = AddTool(b);
    const CSpectralCalibration& cal = GetSpectralCalibration();

    // An empty list names nothing and fails a score limit.
    s->MaxMatchScore = 100;
    Render(b, {{300, 180, 12}}, 1);
    EXPECT_EQ(-3, Run(b, s));
    EXPECT_EQ("NONE", ColorBench::String(s, 128));
    EXPECT_EQ(-1, ToolBench::Integer(s, 69));
    EXPECT_EQ(9999999, ToolBench::Integer(s, 70));
    const std::vector<double> peak = RunPython(kProfile + "print(int(np.argmax(prof)))\n", {Pixels(b)});
    ASSERT_EQ(1u, peak.size());
    EXPECT_EQ(cal.GetPixelWavelength(kRegion.x0 + static_cast<int>(peak[0])), ToolBench::Integer(s, 709));
    EXPECT_EQ(561, ToolBench::Integer(s, 700));
    EXPECT_EQ(cal.GetPixelWavelength(kRegion.x0), ToolBench::Integer(s, 717));

    // Two learned spectra ('-' and the next run each), then a lamp near the second.
    s->SingleSpectrum = false;
    s->MaxMatchScore = -1;
    std::vector<std::vector<uint8_t>> learned;
    for (const Lamp& l : {Lamp{200, 150, 10}, Lamp{420, 170, 14}}) {
        ASSERT_EQ(0, SendLetter(s, '-'));
        Render(b, {l}, static_cast<unsigned>(l.column));
        ASSERT_EQ(0, Run(b, s));
        learned.push_back(Pixels(b));
    }
    ASSERT_EQ(2, s->Spectra().GetCount());
    EXPECT_STREQ("S2", s->Spectra().GetAt(1)->GetName());
    Render(b, {{423, 160, 14}}, 7);
    ASSERT_EQ(0, Run(b, s));
    EXPECT_EQ("S2", ColorBench::String(s, 128));
    EXPECT_EQ(1, ToolBench::Integer(s, 69));
    const std::vector<double> d =
        RunPython(kProfile + "for f in files[1:]:\n"
                             "    print(int(np.sqrt(((prof - prof_of(f)) ** 2).sum()) + 0.5) * 100 // 255)\n"
                             "print(int(np.argmax(prof)) - int(np.argmax(prof_of(files[2]))))\n",
                  {Pixels(b), learned[0], learned[1]});
    ASSERT_EQ(3u, d.size());
    EXPECT_NEAR(d[1], ToolBench::Integer(s, 70), 1);
    EXPECT_LT(d[1], d[0]);
    const int livePeak = s->Spectra().GetAt(1)->peakPixel + static_cast<int>(d[2]);
    EXPECT_EQ(cal.GetPixelWavelength(livePeak) - s->Spectra().GetAt(1)->peakWavelength,
              ToolBench::Integer(s, 56));

    // Averaging over 3 images: the first two stand alone, then the mean of the last three; a
    // repeated image does not enter the history.
    s->AverageCount = 3;
    std::vector<std::vector<uint8_t>> shown;
    for (int n = 0; n < 4; ++n) {
        Render(b, {{300 + 5.0 * n, 150, 12}}, 100 + n);
        shown.push_back(Pixels(b));
        ASSERT_EQ(0, Run(b, s));
        const std::vector<double> expected =
            RunPython(kProfile + "ps = [prof_of(f) for f in files]\n"
                                 "p = np.mean(ps[-3:], axis=0) if len(ps) >= 3 else ps[-1]\n"
                                 "print(p[100]); print(p[260 + 5 * (len(ps) - 1)])\n",
                      shown);
        ASSERT_EQ(2u, expected.size());
        const double live100 =
            s->GetOutput(0, 0) ? static_cast<CSpectroOutput*>(s->GetOutput(0, 0))->live.samples[100] : 0;
        const double livePeakSample =
            static_cast<CSpectroOutput*>(s->GetOutput(0, 0))->live.samples[260 + 5 * n];
        EXPECT_NEAR(expected[0], live100, 1e-9) << n;
        EXPECT_NEAR(expected[1], livePeakSample, 1e-9) << n;
    }
    // The same image again: the history is unchanged, the live spectrum averaged as before.
    const double before = static_cast<CSpectroOutput*>(s->GetOutput(0, 0))->live.samples[275];
    ASSERT_EQ(0, Run(b, s, false));
    EXPECT_DOUBLE_EQ(before, static_cast<CSpectroOutput*>(s->GetOutput(0, 0))->live.samples[275]);
}

TEST_P(SpectrographTest, ListEditsRecordsAndAnInterruptedLearningRun) {
    // The default calibration: 640 columns, about 368..776 nm (made before the test camera).
    ASSERT_TRUE(GetSpectralCalibration().SetDefaultPoints());
    ASSERT_EQ(kW, GetSpectralCalibration().GetPixelCount());
    ToolBench b(kW, kH, GetParam());
    CSpectroSensor* s = AddTool(b);
    Render(b, {{250, 150, 10}}, 3);
    // A learning run that ends early (region outside the image) leaves no learning flag behind,
    // so the next run learns instead of returning without an inspection.
    ColorBench::SetRect(s, CIntRect(700, 10, 760, 40));
    ASSERT_EQ(0, SendLetter(s, '-'));
    EXPECT_EQ(SENSOR_ERR_OUTSIDE, Run(b, s));
    EXPECT_FALSE(s->IsLearning());
    ColorBench::SetRect(s, kRegion);
    ASSERT_EQ(0, Run(b, s));
    ASSERT_EQ(1, s->Spectra().GetCount());
    EXPECT_GT(s->Spectra().GetAt(0)->sampleCount, 0);
    EXPECT_EQ("S1", ColorBench::String(s, 128));
    EXPECT_EQ(0, ToolBench::Integer(s, 70));

    // Rename, compute colour values, records round trip with the list.
    ASSERT_EQ(0, SendLetter(s, '/', [](CZorOStream& o) {
                  o.WriteInt(1);
                  o.Write("\"Lamp A\"", 8);
              }));
    s->ComputeColor = true;
    s->SingleSpectrum = false;
    s->MaxPeakLocationChange = 3;
    ASSERT_EQ(0, SendLetter(s, '*', [](CZorOStream& o) { o.WriteShort(1); })); // learn entry 1 again
    ASSERT_EQ(0, Run(b, s));
    EXPECT_NE(0, s->Spectra().GetAt(0)->tristimulusY);
    EXPECT_EQ(0, ToolBench::Integer(s, 70)); // the colour difference to itself
    EXPECT_EQ(s->Spectra().GetAt(0)->labL, ToolBench::Integer(s, 626, 0));
    Render(b, {{262, 150, 10}}, 4);
    EXPECT_EQ(-2, Run(b, s)); // the peak moved more than 3 nm
    const std::string saved = SavedRecord(*s);
    CSpectroSensor* other = AddTool(b);
    ASSERT_EQ(0, LoadRecord(*other, saved));
    EXPECT_EQ(saved, SavedRecord(*other));
    ASSERT_EQ(1, other->Spectra().GetCount());
    EXPECT_STREQ("Lamp A", other->Spectra().GetAt(0)->GetName());

    // Tag 3: samples of an entry (a new one past the end); tag 2 and '0' delete.
    EXPECT_EQ(0, SendLetter(other, 3, [](CZorOStream& o) {
                  o.WriteShort(0);
                  o.WriteInt(0);
                  o.WriteInt(2);
                  o.WriteDouble(7.5);
                  o.WriteDouble(8.5);
              }));
    EXPECT_DOUBLE_EQ(8.5, other->Spectra().GetAt(0)->samples[1]);
    EXPECT_EQ(1, SendLetter(other, 3, [](CZorOStream& o) { o.WriteShort(5); }));
    EXPECT_EQ(2, other->Spectra().GetCount());
    ASSERT_EQ(0, SendLetter(other, '1', [](CZorOStream& o) {
                  o.WriteChar(2);
                  o.WriteChar(0);
                  o.WriteChar(1);
              }));
    EXPECT_EQ(1, other->Spectra().GetCount());
    ASSERT_EQ(0, SendLetter(other, '0', [](CZorOStream& o) { o.WriteInt(0); }));
    EXPECT_EQ(0, other->Spectra().GetCount());
}

TEST_P(SpectrographTest, SpectrumSeriesUpload) {
    ASSERT_TRUE(GetSpectralCalibration().SetDefaultPoints());
    ToolBench b(kW, kH, GetParam());
    CSpectroSensor* s = AddTool(b);
    CMsgStream* stream = MsgStreamCreate(2048, 2);
    TMState session;
    session.reply = stream;
    FramePort port;
    // Nothing sampled yet: nothing to send.
    EXPECT_EQ(SENSOR_ERR_OUTSIDE, s->SendData(&b.draw, s->GetOutput(0, 0), 16, &session, &port));
    Render(b, {{300, 230, 12}}, 9);
    ASSERT_EQ(0, Run(b, s));
    ASSERT_EQ(0, s->SendData(&b.draw, s->GetOutput(0, 0), 0, &session, &port));
    MsgStreamDelete(stream);
    const std::vector<std::string> frames = port.Frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(PLOT_RECORD_HEADER, uint8_t(frames.front()[0]));
    EXPECT_EQ(PLOT_RECORD_TRAILER, uint8_t(frames.back()[0]));
    // One byte per wavelength of the spectrum, each sample divided by peak / 256 + 1.
    std::string values;
    for (size_t f = 1; f + 1 < frames.size(); ++f)
        values += frames[f].substr(1);
    const CSpectroData& live = static_cast<CSpectroOutput*>(s->GetOutput(0, 0))->live;
    const CSpectralCalibration& cal = GetSpectralCalibration();
    const int first = cal.GetPixelWavelength(kRegion.x0), last = cal.GetPixelWavelength(kRegion.x1);
    ASSERT_EQ(size_t(last - first + 1), values.size());
    const int divisor = live.peakValue / 256 + 1;
    for (int nm : {first, live.peakWavelength, last}) {
        const int k = std::clamp(cal.GetWavelengthPixel(nm) - live.firstPixel, 0, live.sampleCount - 1);
        EXPECT_EQ(int(live.samples[k]) / divisor, uint8_t(values[size_t(nm - first)])) << nm;
    }
}

INSTANTIATE_TEST_SUITE_P(Calibrations, SpectrographTest, testing::Values(false, true));
