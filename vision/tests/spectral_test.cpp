// Spectral calibration (fits, tables, gains, its file) and spectra (peak, resampling, distance,
// colorimetry, matching, records, sampling from an image and the client messages).

#include "foundation/params/param_file_stream.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/image/image_buffer.h"
#include "vision/filters/subtract_filter.h"
#include "vision/spectral/spectral_calibration.h"
#include "vision/spectral/spectro_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

void SetPoints(CSpectralCalibration& cal, std::initializer_list<CSpectralCalibration::Point> points) {
    ASSERT_TRUE(cal.AllocPoints(static_cast<int>(points.size())));
    int i = 0;
    for (const auto& p : points)
        ASSERT_TRUE(cal.SetPoint(i++, p.wavelength, p.pixel));
}

// A spectrum over columns first.. with the given samples.
void Fill(CSpectroData& s, int first, const std::vector<double>& values) {
    s.firstPixel = first;
    s.lastPixel = first + static_cast<int>(values.size()) - 1;
    ASSERT_TRUE(s.Allocate(static_cast<int>(values.size())));
    for (size_t k = 0; k < values.size(); ++k)
        s.samples[k] = values[k];
}

} // namespace

TEST(SpectralCalibration, DefaultParabolaAndTables) {
    CSpectralCalibration cal;
    EXPECT_EQ(cal.GetPixelCount(), 640);
    EXPECT_NEAR(cal.coefA, -0.000265932, 1e-9);
    EXPECT_NEAR(cal.coefB, 1.87085, 1e-5);
    EXPECT_NEAR(cal.coefC, -652.337, 1e-3);
    EXPECT_EQ(cal.GetPixelWavelength(170), 471);
    EXPECT_EQ(cal.GetPixelWavelength(0), 368);
    EXPECT_EQ(cal.GetPixelWavelength(639), 776);
    EXPECT_EQ(cal.GetWavelengthPixel(470), 168);
    EXPECT_EQ(cal.GetWavelengthPixel(630), 421);
    EXPECT_EQ(cal.GetWavelengthPixel(1000), -1);
    EXPECT_EQ(cal.GetWavelengthPixel(-1), -1);
    EXPECT_EQ(cal.GetPixelGain(0), 9999);
    EXPECT_EQ(cal.GetPixelGain(640), 1);
    EXPECT_FALSE(cal.SetPoint(5, 1, 1));
    EXPECT_FALSE(cal.SetPoint(-1, 1, 1));
}

TEST(SpectralCalibration, LineFitGainsAndFailedFits) {
    CSpectralCalibration cal;
    SetPoints(cal, {{500, 100}, {600, 300}});
    ASSERT_TRUE(cal.Fit());
    EXPECT_NEAR(cal.GetPixelsPerNm(), 2.0, 1e-12);
    EXPECT_EQ(cal.GetPixelWavelength(100), 500);
    EXPECT_EQ(cal.GetWavelengthPixel(550), 200);

    EXPECT_EQ(cal.SetWavelengthGain(43, 5000), 0);
    EXPECT_EQ(cal.SetWavelengthGain(0, 0), 9999);
    EXPECT_EQ(cal.SetWavelengthGain(0, 12000), 9999);
    EXPECT_EQ(cal.SetWavelengthGain(0, 1000), 1000);
    EXPECT_EQ(cal.SetWavelengthGain(1, 2000), 2000);
    // Columns at 365 nm (the mean of the 360 and 370 nm gains) and at 355 nm (the 360 nm gain).
    SetPoints(cal, {{365, 0}, {465, 200}});
    ASSERT_TRUE(cal.Fit());
    EXPECT_EQ(cal.GetPixelWavelength(0), 365);
    EXPECT_EQ(cal.GetPixelGain(0), 1500);
    SetPoints(cal, {{355, 0}, {455, 200}});
    ASSERT_TRUE(cal.Fit());
    EXPECT_EQ(cal.GetPixelGain(0), 1000);

    // A parabola that never reaches the upper columns: the fit fails and the tables stay.
    const int before = cal.GetPixelWavelength(300);
    SetPoints(cal, {{400, 0}, {500, 100}, {600, 0}});
    EXPECT_FALSE(cal.Fit());
    EXPECT_EQ(cal.GetPixelWavelength(300), before);
    // Fewer than two points: the defaults come back.
    SetPoints(cal, {{500, 100}});
    EXPECT_FALSE(cal.Fit());
    EXPECT_EQ(cal.GetPointCount(), 5);
    EXPECT_EQ(cal.GetPixelWavelength(170), 471);
}

TEST(SpectralCalibration, FileRoundTripAndWidthChange) {
    TestFlash flash;
    ASSERT_TRUE(flash.ok);
    CSpectralCalibration none;
    EXPECT_FALSE(none.Load()) << "no file yet";

    CSpectralCalibration cal;
    ASSERT_TRUE(cal.SetPixelCount(800));
    SetPoints(cal, {{450, 100}, {550, 300}, {650, 520}});
    ASSERT_TRUE(cal.Fit());
    cal.SetWavelengthGain(10, 5000);
    ASSERT_TRUE(cal.Save());

    // The stored layout: stamp and width big-endian, then raw little-endian fields.
    CParamFileStream file;
    ASSERT_EQ(file.Open(CSpectralCalibration::kFileName, CParamFileStream::Reading), 0);
    unsigned char head[8 + 4 + 48 + 172];
    ASSERT_EQ(file.ReadBlock(head, sizeof head), 0);
    file.Close();
    EXPECT_EQ(U32At(Bytes(head, head + 8), 0), 0x20040625u);
    EXPECT_EQ(U32At(Bytes(head, head + 8), 4), 800u);
    EXPECT_EQ(head[8], 3);
    double w0 = 0;
    std::memcpy(&w0, head + 12, 8);
    EXPECT_EQ(w0, 450.0);
    int32_t gain10 = 0;
    std::memcpy(&gain10, head + 60 + 40, 4);
    EXPECT_EQ(gain10, 5000);

    // A calibration of another width loads the stored points and fits them to the width it
    // arrives at, instead of falling back to the defaults.
    CSpectralCalibration back;
    ASSERT_EQ(back.GetPixelCount(), 640);
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.GetPixelCount(), 800);
    ASSERT_EQ(back.GetPointCount(), 3);
    EXPECT_EQ(back.GetPoints()[2].wavelength, 650.0);
    EXPECT_EQ(back.GetPixelWavelength(799), cal.GetPixelWavelength(799));
    EXPECT_EQ(back.GetWavelengthPixel(500), cal.GetWavelengthPixel(500));
    EXPECT_EQ(back.wavelengthGain[10], 5000);
    EXPECT_EQ(back.GetPixelGain(300), cal.GetPixelGain(300));
}

// Counts a damaged file claims are refused before they size anything: a width past any sensor's
// would otherwise allocate and fill gigabytes, a point count past the bound as much.
TEST(SpectralCalibration, FileWithHugeCountsIsRefused) {
    TestFlash flash;
    ASSERT_TRUE(flash.ok);
    struct Case {
        int32_t pixels;
        int32_t points;
    };
    for (const Case c : {Case{INT32_MAX, 3}, Case{-5, 3}, Case{CSpectralCalibration::kMaxPixels + 1, 3},
                         Case{800, 4097}, Case{800, INT32_MAX}, Case{800, -1}}) {
        CParamFileStream file;
        ASSERT_EQ(file.Open(CSpectralCalibration::kFileName, CParamFileStream::Writing), 0);
        file.WriteUInt(CSpectralCalibration::kFileVersion);
        file.WriteInt(c.pixels);
        file.WriteBlock(&c.points, 4);
        // Three points and the gains, so only the counts are wrong.
        const double point[2] = {500, 200};
        for (int i = 0; i < 3; ++i)
            file.WriteBlock(point, sizeof point);
        const int32_t gain = 5000;
        for (int i = 0; i < CSpectralCalibration::kGainSlots; ++i)
            file.WriteBlock(&gain, 4);
        ASSERT_EQ(file.Close(), 0);
        CSpectralCalibration cal;
        EXPECT_FALSE(cal.Load()) << c.pixels << " pixels, " << c.points << " points";
        EXPECT_EQ(cal.GetPixelCount(), 640);
        EXPECT_EQ(cal.wavelengthGain[0], CSpectralCalibration::kUnitGain);
    }
    // The largest width is still taken.
    CParamFileStream file;
    ASSERT_EQ(file.Open(CSpectralCalibration::kFileName, CParamFileStream::Writing), 0);
    file.WriteUInt(CSpectralCalibration::kFileVersion);
    file.WriteInt(CSpectralCalibration::kMaxPixels);
    const int32_t none = 0;
    file.WriteBlock(&none, 4);
    const int32_t gain = 5000;
    for (int i = 0; i < CSpectralCalibration::kGainSlots; ++i)
        file.WriteBlock(&gain, 4);
    ASSERT_EQ(file.Close(), 0);
    CSpectralCalibration cal;
    cal.Load();
    EXPECT_EQ(cal.GetPixelCount(), CSpectralCalibration::kMaxPixels);
}

// Stored gains out of a client's range load as the unit gain, as 'set' takes them: a huge one
// would overflow the interpolation of the column gains.
TEST(SpectralCalibration, FileGainsOutOfRangeLoadAsUnitGain) {
    TestFlash flash;
    ASSERT_TRUE(flash.ok);
    CSpectralCalibration cal;
    ASSERT_TRUE(cal.SetPixelCount(800));
    SetPoints(cal, {{360, 0}, {570, 400}, {780, 799}});
    ASSERT_TRUE(cal.Fit());
    const int32_t stored[4] = {INT32_MAX, -5, 0, 4321};
    for (int i = 0; i < CSpectralCalibration::kGainSlots; ++i)
        cal.wavelengthGain[i] = stored[i % 4];
    ASSERT_TRUE(cal.Save());
    CSpectralCalibration back;
    ASSERT_TRUE(back.Load());
    for (int i = 0; i < CSpectralCalibration::kGainSlots; ++i)
        EXPECT_EQ(back.wavelengthGain[i], i % 4 == 3 ? 4321 : CSpectralCalibration::kUnitGain) << i;
    for (int column = 0; column < back.GetPixelCount(); ++column) {
        EXPECT_GE(back.GetPixelGain(column), 1) << column;
        EXPECT_LE(back.GetPixelGain(column), CSpectralCalibration::kUnitGain) << column;
    }
}

TEST(SpectroData, NamesPeaksAndDistances) {
    CSpectroData s;
    EXPECT_EQ(s.GetName(), CZORString("S-1"));
    s.Init(-2);
    EXPECT_EQ(s.GetName(), CZORString(""));
    s.FindPeak();
    EXPECT_EQ(s.peakPixel, -1);
    Fill(s, 10, std::vector<double>(50, 200.0));
    s.FindPeak();
    EXPECT_EQ(s.peakPixel, 10);
    EXPECT_EQ(s.peakValue, 200);

    CSpectroData far, empty;
    Fill(far, 100, std::vector<double>(10, 0.0));
    EXPECT_EQ(s.Distance(far), 0) << "no common columns";
    EXPECT_EQ(s.Distance(empty), 0);
    CSpectroData other;
    std::vector<double> v(50, 200.0);
    v[20] = 200.0 + 255.0; // sqrt of the squared sum = 255 -> 100
    Fill(other, 10, v);
    EXPECT_EQ(s.Distance(other), 100);
}

TEST(SpectroData, ResampleAndTristimulus) {
    CColorimetryTables tables;
    const std::vector<uint8_t> flat(43, 255);
    int32_t X, Y, Z, L, a, b, C, H;
    tables.ComputeTristimulus(flat.data(), &X, &Y, &Z, &L, &a, &b, &C, &H, 0);
    EXPECT_EQ(X, 9999);
    EXPECT_EQ(Y, 10000);
    EXPECT_EQ(Z, 10000);
    EXPECT_EQ(L, 10000);

    // Box sums above a byte saturate; a short buffer or a zero step is refused.
    CSpectroData s;
    Fill(s, 0, std::vector<double>(640, 300.0));
    s.samples[0] = 12.0;
    std::vector<uint8_t> out(43);
    ASSERT_TRUE(s.Resample(out.data(), 43, 360, 780, 10));
    EXPECT_EQ(out[0], 12) << "wavelengths left of the spectrum take its first sample";
    EXPECT_EQ(out[20], 255);
    EXPECT_FALSE(s.Resample(out.data(), 42, 360, 780, 10));
    EXPECT_FALSE(s.Resample(out.data(), 43, 360, 780, 0));
    // A ramp resamples to the mean of seven columns around each wavelength's column.
    for (int k = 0; k < 640; ++k)
        s.samples[k] = k / 4.0;
    ASSERT_TRUE(s.Resample(out.data(), 43, 360, 780, 10));
    const int column = GetSpectralCalibration().GetWavelengthPixel(550);
    EXPECT_EQ(out[19], static_cast<int>(column / 4.0 + 0.5));
}

TEST(SpectroData, RecordsAndSampleRanges) {
    CSpectroData s;
    s.SetId(4);
    Fill(s, 20, {1.5, 2.5, 3.5});
    s.FindPeak();
    s.labL = 7;
    std::vector<uint8_t> buffer(512);
    CZorRawOutStream out(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_EQ(s.Write(out), 0);
    CSpectroData back;
    CZorRawInStream in(buffer.data(), out.GetLength());
    ASSERT_EQ(back.Read(in), 0);
    EXPECT_EQ(in.GetRemaining(), 0);
    EXPECT_EQ(back.GetName(), CZORString("S4"));
    EXPECT_EQ(back.sampleCount, 3);
    EXPECT_EQ(back.firstPixel, 20);
    EXPECT_EQ(back.peakPixel, 22);
    EXPECT_EQ(back.labL, 7);
    EXPECT_EQ(back.samples[1], 2.5);

    // Samples 1..2 from a client; indices outside the spectrum are read and dropped.
    CZorRawOutStream upd(buffer.data(), static_cast<int>(buffer.size()));
    upd.WriteInt(1);
    upd.WriteInt(4);
    for (double v : {9.0, 8.0, 7.0})
        upd.WriteDouble(v);
    CZorRawInStream updIn(buffer.data(), upd.GetLength());
    ASSERT_TRUE(back.ReadSampleRange(updIn));
    EXPECT_EQ(back.samples[0], 1.5);
    EXPECT_EQ(back.samples[1], 9.0);
    EXPECT_EQ(back.samples[2], 8.0);
}

TEST(SpectrumList, FindNearestScalesAndCountsPast128) {
    CLinkListMgr<CSpectroData> list;
    EXPECT_EQ(list.AddNew()->GetName(), CZORString("S1"));
    CSpectroData* taught = list.GetAt(0);
    std::vector<double> shape(100);
    for (int k = 0; k < 100; ++k)
        shape[k] = 100.0 * std::exp(-(k - 50) * (k - 50) / 200.0);
    Fill(*taught, 0, shape);
    taught->FindPeak();
    CSpectroData live;
    std::vector<double> lower(shape);
    for (double& v : lower)
        v *= 0.8;
    Fill(live, 0, lower);
    list.SetMatchParams(1, 5);
    int32_t distance = -1, position = -2;
    EXPECT_EQ(list.FindNearest(live, 10, &distance, &position), taught);
    EXPECT_GT(distance, 0) << "20 % lower is beyond a 10 % tolerance: compared unscaled";
    EXPECT_EQ(list.FindNearest(live, 25, &distance, &position), taught);
    EXPECT_EQ(distance, 0) << "scaled by 1.25 first";

    // The best of 200 taught spectra is the last one: its position does not wrap.
    CLinkListMgr<CSpectroData> many;
    for (int i = 0; i < 200; ++i)
        Fill(*many.AddNew(), 0, std::vector<double>(10, i == 199 ? 50.0 : 0.0));
    CSpectroData probe;
    Fill(probe, 0, std::vector<double>(10, 50.0));
    EXPECT_EQ(many.FindNearest(probe, 0, &distance, &position), many.GetAt(199));
    EXPECT_EQ(position, 199);
    CLinkListMgr<CSpectroData> empty;
    EXPECT_EQ(empty.FindNearest(probe, 0, &distance, &position), nullptr);
    EXPECT_EQ(position, -1);
}

TEST(SpectrumList, SendAllSplitsSamples) {
    TestSession session;
    ASSERT_TRUE(session.ok);
    static CLinkListMgr<CSpectroData> list;
    list.RemoveAll();
    std::vector<double> values(640);
    for (int k = 0; k < 640; ++k)
        values[k] = k * 0.5;
    Fill(*list.AddNew(), 0, values);
    CMsgStream* probe = MsgStreamCreate(2048, 2);
    const int perMessage = MsgStreamFreeSpace(probe) / 2 / 8;
    MsgStreamDelete(probe);
    ASSERT_EQ(session.Run([](TMState* s) { return list.SendAll(s) ? 0 : 1; }, 'x', {}), 0);
    std::vector<Bytes> replies = session.Replies();
    ASSERT_EQ(replies.size(), 2u + (640 + perMessage - 1) / perMessage);
    std::vector<double> got;
    for (size_t m = 2; m < replies.size(); ++m) {
        CZorRawInStream in(replies[m].data(), static_cast<int>(replies[m].size()));
        unsigned char kind = 0;
        int32_t pos = -1, first = -1, end = -1;
        in.ReadUChar(&kind);
        in.ReadInt(&pos);
        in.ReadInt(&first);
        in.ReadInt(&end);
        EXPECT_EQ(first, static_cast<int32_t>(got.size()));
        EXPECT_EQ(end - first, std::min<int>(perMessage, 640 - first));
        for (int k = first; k < end; ++k) {
            double v = 0;
            in.ReadDouble(&v);
            got.push_back(v);
        }
    }
    EXPECT_EQ(got, values);
    list.RemoveAll();
}

TEST(Spectrograph, SamplesBandMeansAndCalibratesFromLampLines) {
    CImageBuffer image;
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(299, 59), 1));
    // Three lamp lines, the first the brightest, on a dark background; each line is three
    // columns wide with half its height beside the centre.
    auto line = [&](int centre, int height) {
        for (int y = 0; y < 60; ++y) {
            image.GetRows()[y][centre] = static_cast<uint8_t>(height);
            image.GetRows()[y][centre - 1] = image.GetRows()[y][centre + 1] =
                static_cast<uint8_t>(height / 2);
        }
    };
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 300; ++x)
            image.GetRows()[y][x] = 5;
    line(100, 220);
    line(200, 120);
    line(250, 90);
    CSpectrograph sg(1);
    ASSERT_EQ(sg.SampleSpectrum(image.GetRows(), 300, 60, CPackedPoint(110, 20).ToWord(),
                                CPackedPoint(90, 10).ToWord(), nullptr),
              0);
    CSpectrograph outside(1);
    EXPECT_EQ(outside.SampleSpectrum(image.GetRows(), 300, 60, 0, CPackedPoint(300, 10).ToWord(), nullptr),
              -65);
    EXPECT_EQ(sg.sampleCount, 21);
    EXPECT_EQ(sg.bandLength, 11);
    EXPECT_DOUBLE_EQ(sg.samples[10], (110 + 220 + 110) / 3.0);
    EXPECT_DOUBLE_EQ(sg.samples[0], sg.samples[1]);

    CSpectralCalibration cal;
    ASSERT_TRUE(cal.CalibrateFromImage(&image));
    EXPECT_TRUE(cal.CalibratedFromImage());
    ASSERT_EQ(cal.GetPointCount(), 3);
    EXPECT_EQ(cal.GetPoints()[0].pixel, 100.0);
    EXPECT_EQ(cal.GetPoints()[1].wavelength, 668.0);
    EXPECT_EQ(cal.GetPoints()[2].pixel, 250.0);
    EXPECT_EQ(cal.GetWavelengthPixel(588), 100);
    // A fourth line after the brightest is not the lamp's pattern: the defaults stay.
    line(270, 60);
    EXPECT_FALSE(cal.CalibrateFromImage(&image));
    EXPECT_EQ(cal.GetPointCount(), 5);
}

namespace {

// A 300 x 60 grey image whose column x holds value(x) in every row.
template <class F> void FillColumns(CImageBuffer& image, F&& value) {
    ASSERT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(299, 59), 1));
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 300; ++x)
            image.GetRows()[y][x] = static_cast<uint8_t>(value(x));
}

// The camera's field-of-view balance, emptied again when the test ends.
struct TaughtBalance {
    TaughtBalance() { RegisterFOVBackgroundSubtractor(SubtractFovBackground); }
    ~TaughtBalance() { GetFOVBalance().FreeImages(); }
};

} // namespace

TEST(Spectrograph, FlatFieldSubtractsTheBackgroundAndAppliesTheGainReference) {
    CImageBuffer live, dark, flat;
    FillColumns(live, [](int x) { return 50 + x % 7; });
    FillColumns(dark, [](int) { return 20; });
    // The flat target is half as bright left of column 150: gains 2 there, 1 to the right.
    FillColumns(flat, [](int x) { return x < 150 ? 100 : 200; });
    const uint32_t c1 = CPackedPoint(40, 10).ToWord(), c2 = CPackedPoint(260, 49).ToWord();
    // Band mean of width 2c + 1 around column x of f.
    auto band = [](int x, int c, auto f) {
        double sum = 0;
        for (int k = x - c; k <= x + c; ++k)
            sum += f(k);
        return sum / (2 * c + 1);
    };
    auto raw = [](int x) { return double(50 + x % 7); };
    auto subtracted = [](int x) { return double(30 + x % 7); };
    auto gained = [](int x) { return double((30 + x % 7) * (x < 150 ? 2 : 1)); };

    TaughtBalance taught;
    {
        // Nothing taught: the image is sampled as it is.
        CSpectrograph sg(1);
        ASSERT_EQ(sg.SampleSpectrum(&live, c1, c2, nullptr), 0);
        EXPECT_EQ(sg.correctedImage, nullptr);
        EXPECT_DOUBLE_EQ(sg.samples[60], band(100, 1, raw));
    }
    ASSERT_EQ(GetFOVBalance().TeachBackground(&dark), 1);
    ASSERT_EQ(GetFOVBalance().TeachReference(&flat), 1);
    struct Case {
        bool flatField, applyGain;
        int c;
        double (*expected)(int);
    } cases[] = {
        {false, false, 1, raw},
        {false, true, 3, raw},
        {true, false, 1, subtracted},
        {true, true, 3, gained},
    };
    for (const Case& k : cases) {
        CSpectrograph sg(1);
        sg.flatField = k.flatField;
        sg.applyGain = k.applyGain;
        ASSERT_EQ(sg.SampleSpectrum(&live, c1, c2, nullptr), 0) << k.flatField << k.applyGain;
        ASSERT_EQ(sg.sampleCount, 221);
        EXPECT_EQ(sg.correctedImage != nullptr, k.flatField);
        for (int column : {60, 100, 149, 151, 200})
            EXPECT_DOUBLE_EQ(sg.samples[column - 40], band(column, k.c, k.expected))
                << k.flatField << k.applyGain << " column " << column;
        // The live image itself is untouched.
        EXPECT_EQ(live.GetRows()[20][100], 50 + 100 % 7);
    }
    {
        // Without a gain reference the gain step fails.
        GetFOVBalance().AllocateReference(false, nullptr);
        CSpectrograph sg(1);
        sg.applyGain = true;
        EXPECT_EQ(sg.SampleSpectrum(&live, c1, c2, nullptr), -64);
        sg.applyGain = false;
        EXPECT_EQ(sg.SampleSpectrum(&live, c1, c2, nullptr), 0);
        EXPECT_DOUBLE_EQ(sg.samples[60], band(100, 1, subtracted));
    }
    EXPECT_EQ(CSpectrograph(1).SampleSpectrum(static_cast<CZORImage*>(nullptr), c1, c2, nullptr), -64);
}
