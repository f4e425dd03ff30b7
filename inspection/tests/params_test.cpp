// Named-parameter tables and the imaging parameters record.
#include "foundation/stream/piece_table_stream.h"
#include "imaging/image/image_buffer.h"
#include "imaging/image/imaging_params.h"
#include "inspection/params/named_param.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// Target of the parameter table below, which addresses the fields by their byte offsets.
struct Record {
    uint8_t flag = 0;
    float f = 1.0f;
    uint8_t u8 = 0;
    int16_t i16 = 0;
    int64_t i64 = 0;
    CZORString* text = nullptr; // reached through one pointer
    Record* inner = nullptr;
};

// The entries are deliberately out of order, so the sorting has to come from the table. The fourth
// value is the number of pointers to follow before the value is reached, and the null name ends
// the list without being counted.
CNamedParam g_entries[] = {
    {"Beta", NP_FLOAT, offsetof(Record, f), 0, 0},
    {"Alpha", NP_BOOL, offsetof(Record, flag), 0, 0},
    {"Gamma", NP_UINT8, offsetof(Record, u8), 0, 0},
    {"Delta", NP_INT16, offsetof(Record, i16), 0, 0},
    {"Epsilon", NP_INT64, offsetof(Record, i64), 0, 0},
    {"Text", NP_STRING, offsetof(Record, text), 1, 0},
    {"InnerFirst", NP_UINT8, offsetof(Record, inner), 1, 0},
    {nullptr, 0, 0, 0, 0},
};

// The table is built on the first call and then shared by the tests.
const CNamedParamTable& Table() {
    static const CNamedParamTable table(g_entries);
    return table;
}

TEST(NamedParams, SortedDescendingAndFound) {
    const CNamedParamTable& t = Table();
    ASSERT_EQ(7, t.GetCount());
    // The strict comparison also rules out duplicate names.
    for (int i = 1; i < t.GetCount(); ++i)
        EXPECT_GT(std::string(t.GetEntries()[i - 1].name), std::string(t.GetEntries()[i].name));
    for (const char* name : {"Alpha", "Beta", "Gamma", "Delta", "Epsilon", "Text", "InnerFirst"})
        EXPECT_NE(nullptr, t.Lookup(name)) << name;
    EXPECT_EQ(nullptr, t.Lookup("Zeta"));
    // The start of a name is not enough: "A" must not find "Alpha".
    EXPECT_EQ(nullptr, t.Lookup("A"));
    int type = 0;
    EXPECT_TRUE(t.GetType("Beta", type));
    EXPECT_EQ(NP_FLOAT, type);
}

TEST(NamedParams, SetFromTextCases) {
    Record r;
    Record inner;
    CZORString text;
    r.inner = &inner;
    r.text = &text;
    struct Case {
        const char* name;
        const char* text;
        int result;
    };
    // Result 0 means stored, 1 an unknown name and 2 a text that the type does not accept; "TRUE"
    // fails because the case matters. The cases run in order on one record, so the refused "abc"
    // and "x1" must leave the earlier 2.5 and -12 in place.
    const Case cases[] = {
        {"Beta", "2.5", 0},  {"Beta", "abc", 2},     {"Alpha", "TRUE", 2}, {"Alpha", "true", 0},
        {"Gamma", "300", 0}, {"Delta", "-12", 0},    {"Delta", "x1", 2},   {"Epsilon", "-9000000000", 0},
        {"Text", "a b", 0},  {"InnerFirst", "7", 0}, {"Nope", "1", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, Table().Set(c.name, c.text, &r)) << c.name << " " << c.text;
    EXPECT_FLOAT_EQ(2.5f, r.f);
    EXPECT_EQ(1, r.flag);
    EXPECT_EQ(44, r.u8); // low byte of 300
    EXPECT_EQ(-12, r.i16);
    // This value does not fit in 32 bits, so it shows that the full width is parsed and stored.
    EXPECT_EQ(-9000000000LL, r.i64);
    EXPECT_STREQ("a b", text);
    EXPECT_EQ(7, inner.flag); // the pointed-to address itself
    r.inner = nullptr;
    // A null pointer on the way to the value gives 2 and nothing is written.
    EXPECT_EQ(2, Table().Set("InnerFirst", "7", &r));
}

TEST(NamedParams, XmlOfTheImagingRecord) {
    CImagingParams p;
    p.AutoImage.mode = 3;
    CPieceTableStream s;
    GetImagingParamTable().WriteXml(s, &p);
    std::string xml(s.GetLength(), '\0');
    s.Read(xml.data(), static_cast<int>(xml.size()));
    // The elements come in descending name order, like the table's entries, and AutoImage is
    // written as its mode number alone.
    EXPECT_EQ("<IlluminationEnabled> 1 </IlluminationEnabled><Gain> 2000 </Gain>"
              "<ExposureTime> 8300 </ExposureTime><AutoImage> 3 </AutoImage>",
              xml);
    EXPECT_EQ(0, GetImagingParamTable().Set("ExposureTime", "1234", &p));
    EXPECT_EQ(1234u, p.ExposureTime);
    EXPECT_EQ(0, GetSystemParamTable().GetCount());
}

TEST(ImagingParams, StreamRoundTripAndOldStamp) {
    CImagingParams a;
    a.ExposureTime = 1234;
    a.AcquisitionWindow[2] = 639;
    a.word56 = 99;
    // The limits are written the wrong way round on purpose, so that Read has to swap them.
    a.AutoImage.gainMinimum = 9000;
    a.AutoImage.gainMaximum = 3000;
    a.statistics.markingMode = 2;
    CPieceTableStream s;
    a.Write(s);
    CImagingParams b;
    ASSERT_EQ(0, b.Read(s));
    EXPECT_EQ(1234u, b.ExposureTime);
    EXPECT_EQ(639, b.AcquisitionWindow[2]);
    EXPECT_EQ(99u, b.word56);
    EXPECT_EQ(3000, b.AutoImage.gainMinimum); // limits put in order
    EXPECT_EQ(9000, b.AutoImage.gainMaximum);
    EXPECT_EQ(2, b.statistics.markingMode);
    // Reading consumes the stream, so a length of 0 shows that Read took exactly what Write
    // produced.
    EXPECT_EQ(0u, s.GetLength());

    // The old stamp has no word 56: the previous value stays.
    CPieceTableStream old;
    a.Write(old);
    std::string bytes(old.GetLength(), '\0');
    old.Read(bytes.data(), static_cast<int>(bytes.size()));
    // The stamp is the first four bytes. Replacing it and cutting the last four bytes, which hold
    // word 56, turns a current record into the old form.
    bytes[0] = 0x20;
    bytes[1] = 0x04;
    bytes[2] = 0x12;
    bytes[3] = 0x23;
    bytes.resize(bytes.size() - 4);
    CPieceTableStream o2;
    o2.Write(bytes.data(), static_cast<int>(bytes.size()));
    CImagingParams c;
    c.word56 = 5;
    ASSERT_EQ(0, c.Read(o2));
    EXPECT_EQ(5u, c.word56);
    EXPECT_EQ(1234u, c.ExposureTime);

    CPieceTableStream bad;
    bad.WriteUInt(0x20000101);
    CImagingParams d;
    EXPECT_EQ(1, d.Read(bad));
    // A refused stamp leaves the record at its defaults.
    EXPECT_EQ(8300u, d.ExposureTime);
}

// A grey image filled with one level, or a ramp.
struct GreyImage {
    GreyImage(int w, int h) {
        // The corners are inclusive, so a width of 16 ends at 15. EXPECT is used because
        // GoogleTest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(image.SetWindow(CPackedPoint(0, 0), CPackedPoint(w - 1, h - 1), 1));
    }
    void Fill(uint8_t v) { image.Fill(v); }
    CImageBuffer image;
};

TEST(BrightnessControl, CorrectionDirectionAndLimits) {
    GreyImage g(16, 16);
    CBrightnessControl c;
    c.window[0] = 0;
    c.window[1] = 0;
    c.window[2] = 15;
    c.window[3] = 15;
    uint32_t exposure = 1000;
    uint16_t gain = 3000;
    // Compute returns 0 for no correction, 1 when it works on the exposure and 2 when it works on
    // the gain.
    EXPECT_EQ(0, c.Compute(g.image, &exposure, &gain)); // mode 0: nothing

    c.mode = 1;
    g.Fill(0); // level 0: largest brightening step
    EXPECT_EQ(1, c.Compute(g.image, &exposure, &gain));
    // The step is 10 %: 1000 becomes 1100.
    EXPECT_EQ(1100u, exposure);

    // Too bright with the exposure at its minimum: mode 3 lowers the gain.
    c.mode = 3;
    g.Fill(255);
    exposure = 30;
    EXPECT_EQ(2, c.Compute(g.image, &exposure, &gain));
    // The same step downwards: 3000 becomes 2700.
    EXPECT_EQ(2700, gain);
    gain = 2000;
    // 2000 less 10 % would be 1800, below the minimum. The result is still 2 although the gain
    // does not move.
    EXPECT_EQ(2, c.Compute(g.image, &exposure, &gain));
    EXPECT_EQ(2000, gain); // clamped to the minimum

    g.Fill(204); // 80 % of 255 is the target
    exposure = 500;
    EXPECT_EQ(0, c.Compute(g.image, &exposure, &gain));
}

TEST(ImageStatistics, RangeMedianAndFocus) {
    GreyImage g(32, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            g.image.GetRows()[y][x] = x < 16 ? 10 : 200;
    CImageStatistics st;
    st.window[0] = 0;
    st.window[1] = 0;
    st.window[2] = 31;
    st.window[3] = 31;
    st.Run(g.image);
    EXPECT_EQ(190, st.greyRange);
    // Each level covers 512 of the 1024 pixels, and with such an even split the median is the
    // upper level.
    EXPECT_EQ(200, st.median);
    // The saturated magnitude of 255 is reduced by 40, which gives 215.
    EXPECT_EQ(255 - 40, st.focus); // a sharp edge saturates the magnitude
    g.Fill(50);
    st.Run(g.image);
    EXPECT_EQ(0, st.greyRange);
    EXPECT_EQ(0, st.focus); // no edges
}

} // namespace
