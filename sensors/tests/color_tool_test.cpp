// The Color Tool: teaching from the teach region at the next inspection, counting in the second
// region against numpy's counts, the match modes and limits, grey cameras' bands, and the records,
// under both calibrations.
#include "sensors/color/cs_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr Rgb kRed{200, 40, 30}, kBlue{30, 50, 210}, kGreen{40, 190, 60}, kGrey{120, 120, 120};
const CIntRect kTeach(4, 4, 23, 23);
const CIntRect kInspect(40, 10, 119, 69); // 80 x 60

struct Patch {
    CIntRect r;
    Rgb c;
};

void Paint(ColorBench& b, const Rgb& teach, const std::vector<Patch>& patches) {
    b.PaintRgb([&](int x, int y) {
        if (x >= kTeach.x0 && x <= kTeach.x1 && y >= kTeach.y0 && y <= kTeach.y1)
            return teach;
        for (const Patch& p : patches)
            if (x >= p.r.x0 && x <= p.r.x1 && y >= p.r.y0 && y <= p.r.y1)
                return p.c;
        return kGrey;
    });
}

// numpy's count of the pixels of each colour inside the inspection region.
std::vector<double> NumpyCounts(ColorBench& b, const std::vector<Rgb>& colours) {
    std::string script = "W, H = " + std::to_string(b.width) + ", " + std::to_string(b.height) + "\n";
    script += "P = [np.fromfile(files[k], dtype=np.uint8).reshape(H, W)[10:70, 40:120] for k in range(3)]\n";
    for (const Rgb& c : colours)
        script += "print(np.count_nonzero((P[0] == " + std::to_string(c.r) +
                  ") & (P[1] == " + std::to_string(c.g) + ") & (P[2] == " + std::to_string(c.b) + ")))\n";
    return RunPython(script, {b.Plane(1), b.Plane(2), b.Plane(3)});
}

CCSSensor* AddTool(ColorBench& b) {
    auto* s = static_cast<CCSSensor*>(b.Add(CCSSensor::kType));
    EXPECT_NE(nullptr, s);
    ColorBench::SetRect(s, kTeach);
    ColorBench::SetSecondRect(s, kInspect);
    return s;
}

class ColorToolTest : public testing::TestWithParam<bool> {};

TEST_P(ColorToolTest, TeachesAtTheNextInspectionAndCountsEachColour) {
    REQUIRE_PEER(HavePython("numpy"), "python3-numpy missing");
    ColorBench b(128, 80, GetParam());
    CCSSensor* s = AddTool(b);
    const std::vector<Patch> scene = {{CIntRect(45, 15, 64, 29), kRed},    // 300
                                      {CIntRect(70, 15, 99, 44), kBlue},   // 900
                                      {CIntRect(45, 50, 54, 59), kGreen}}; // 100
    // A new tool teaches its first colour at the first inspection.
    Paint(b, kRed, scene);
    ASSERT_EQ(0, b.Run(s));
    ASSERT_EQ(s->Colors().GetCount(), 1);
    // Then one colour per request, each from the teach region of the next image.
    for (const Rgb& c : {kBlue, kGreen}) {
        ASSERT_EQ(0, SendLetter(s, '-'));
        Paint(b, c, scene);
        ASSERT_EQ(0, b.Run(s));
    }
    ASSERT_EQ(s->Colors().GetCount(), 3);
    Paint(b, kGrey, scene);
    ASSERT_EQ(0, b.Run(s));
    const std::vector<double> counts = NumpyCounts(b, {kRed, kBlue, kGreen});
    ASSERT_EQ(counts.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ToolBench::Integer(s, 160, i), counts[static_cast<size_t>(i)]) << i;
    const int total = static_cast<int>(counts[0] + counts[1] + counts[2]);
    EXPECT_EQ(ToolBench::Integer(s, 47), total);
    EXPECT_EQ(ToolBench::Integer(s, 48), total * 10000 / (80 * 60));
    EXPECT_EQ(ToolBench::Integer(s, 35), 3);
    // Match mode 0: the colour with the most pixels.
    EXPECT_EQ(ColorBench::String(s, 128), "C2");
    EXPECT_EQ(ToolBench::Integer(s, 69), 1);
    EXPECT_EQ(ToolBench::Integer(s, 70), counts[1]);
    EXPECT_EQ(ToolBench::Integer(s, 46), counts[1]);
    EXPECT_FALSE(ColorBench::Has(s, 160, 3));
    // Taught means of colour 0, in hundredths of a percent.
    EXPECT_EQ(ToolBench::Integer(s, 623, 0), kRed.r * 10000 / 255);
    EXPECT_FALSE(ColorBench::Has(s, 631, 0)) << "grey mean only on grey runs";

    // Match mode 1: the least deviation from the taught counts (300, 900, 100), now 330, 450, 100.
    s->MatchMode = 1;
    Paint(b, kGrey,
          {{CIntRect(45, 15, 66, 29), kRed},
           {CIntRect(70, 15, 99, 29), kBlue},
           {CIntRect(45, 50, 54, 59), kGreen}});
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ColorBench::String(s, 128), "C3");
    EXPECT_EQ(ToolBench::Integer(s, 70), 0);
    s->MatchMode = 2; // the most deviation: blue, |450 - 900| / 900
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ColorBench::String(s, 128), "C2");
    EXPECT_EQ(ToolBench::Integer(s, 70), 5000);
    s->MaxDeviation = 5000;
    EXPECT_EQ(0, b.Run(s));
    s->MaxDeviation = 4999;
    EXPECT_EQ(-2, b.Run(s));
}

TEST_P(ColorToolTest, LimitsPassAtEqualityAndFailBeyond) {
    ColorBench b(128, 80, GetParam());
    CCSSensor* s = AddTool(b);
    const std::vector<Patch> scene = {{CIntRect(45, 15, 64, 29), kRed}}; // 300 of 4800: 625
    Paint(b, kRed, scene);
    ASSERT_EQ(0, b.Run(s));
    ASSERT_EQ(ToolBench::Integer(s, 47), 300);
    struct Case {
        int32_t CCSSensor::*limit;
        int32_t value;
        int status;
    };
    const Case cases[] = {
        {&CCSSensor::MinPixelCount, 300, 0},   {&CCSSensor::MinPixelCount, 301, -5},
        {&CCSSensor::MaxPixelCount, 300, 0},   {&CCSSensor::MaxPixelCount, 299, -3},
        {&CCSSensor::MinPixelPercent, 625, 0}, {&CCSSensor::MinPixelPercent, 626, -1},
    };
    for (const Case& c : cases) {
        CCSSensor fresh(s->GetModule());
        s->MinPixelCount = s->MaxPixelCount = s->MinPixelPercent = -1;
        s->*c.limit = c.value;
        EXPECT_EQ(c.status, b.Run(s)) << c.value;
    }
    s->MinPixelCount = s->MaxPixelCount = s->MinPixelPercent = -1;
    s->CheckName = true;
    s->ExpectedName = "C1";
    EXPECT_EQ(0, b.Run(s));
    s->ExpectedName = "C9";
    EXPECT_EQ(-9, b.Run(s));
    s->CheckName = false;
    // Nothing of the colour: "NONE" at index 0.
    Paint(b, kBlue, {});
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ColorBench::String(s, 128), "NONE");
    EXPECT_EQ(ToolBench::Integer(s, 69), 0);
}

// Teaching by histogram: the colour values present at least MinBinCount times set, add to or
// remove from a colour's table.
TEST_P(ColorToolTest, HistogramTeachSetsAddsAndRemovesValues) {
    ColorBench b(128, 80, GetParam());
    CCSSensor* s = AddTool(b);
    Paint(b, kRed, {});
    ASSERT_EQ(0, b.Run(s)); // C1 from its statistics
    const auto teach = [&](int32_t target, int8_t subMode, Rgb main, Rgb few) {
        ASSERT_EQ(0, SendLetter(s, '2', [&](CZorOStream& o) {
                      o.WriteInt(target);
                      o.WriteInt(10);
                      o.WriteChar(static_cast<char>(subMode));
                  }));
        // The teach region in one colour but for five pixels of another: below the bin count.
        b.PaintRgb([&](int x, int y) {
            if (x >= kTeach.x0 && x <= kTeach.x1 && y >= kTeach.y0 && y <= kTeach.y1)
                return y == kTeach.y0 && x < kTeach.x0 + 5 ? few : main;
            return kGrey;
        });
        ASSERT_EQ(0, b.Run(s));
    };
    const auto count = [&] {
        Paint(b, kGrey, {{CIntRect(45, 15, 64, 24), kBlue}, {CIntRect(70, 15, 99, 24), kGreen}}); // 200, 300
        EXPECT_EQ(0, b.Run(s));
        return ToolBench::Integer(s, 160, 1);
    };
    teach(-1, 0, kBlue, kGreen); // a new colour C2: blue only
    ASSERT_EQ(s->Colors().GetCount(), 2);
    EXPECT_EQ(count(), 200);
    teach(1, 1, kGreen, kBlue); // add green
    EXPECT_EQ(count(), 500);
    teach(1, 2, kBlue, kGreen); // remove blue
    EXPECT_EQ(count(), 300);
    EXPECT_EQ(ToolBench::Integer(s, 160, 0), 0) << "C1 (red) is untouched";
}

INSTANTIATE_TEST_SUITE_P(Calibrations, ColorToolTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "ScaleRotation" : "Identity";
                         });

TEST(ColorToolGrey, GreyCameraTeachesTheModeBandClampedAndKeepsItInTheRecord) {
    struct Case {
        int level, low, high;
    };
    for (const Case& c : {Case{10, 0, 36}, Case{240, 214, 255}, Case{128, 102, 154}}) {
        ColorBench b(128, 80, false, false);
        CCSSensor* s = AddTool(b);
        // Teach region at the level; the inspection region holds the band's edges and beyond.
        b.PaintRgb([&](int x, int y) {
            if (x <= kTeach.x1 && y <= kTeach.y1)
                return Rgb{c.level, c.level, c.level};
            const int v = x < 60    ? c.low
                          : x < 80  ? c.high
                          : x < 100 ? (c.high < 255 ? c.high + 1 : 0)
                                    : 90 + 0 * y;
            return Rgb{v, v, v};
        });
        ASSERT_EQ(0, b.Run(s));
        EXPECT_EQ(s->GreyLow, c.low) << c.level;
        EXPECT_EQ(s->GreyHigh, c.high) << c.level;
        const int inBand = 20 * 60 * 2 + (c.high == 255 && c.low == 0 ? 20 * 60 : 0) +
                           (c.low <= 90 && 90 <= c.high ? 20 * 60 : 0);
        EXPECT_EQ(ToolBench::Integer(s, 47), inBand) << c.level;
        // Saved in hundredths of a percent; read back within one level.
        CCSSensor* t = AddTool(b);
        ASSERT_EQ(0, LoadRecord(*t, SavedColourRecord(*s)));
        EXPECT_NEAR(t->GreyLow, c.low, 1);
        EXPECT_NEAR(t->GreyHigh, c.high, 1);
        EXPECT_EQ(t->Colors().GetCount(), 1);
        EXPECT_EQ(t->TeachState(), 0) << "a loaded tool does not teach again";
    }
}

TEST(ColorToolRecords, ListEditsAndRoundTrip) {
    ColorBench b(128, 80, false);
    CCSSensor* s = AddTool(b);
    const CIntRect patch(45, 15, 64, 29);
    Paint(b, kRed, {{patch, kRed}});
    ASSERT_EQ(0, b.Run(s));
    ASSERT_EQ(0, SendLetter(s, '-'));
    Paint(b, kBlue, {{patch, kBlue}});
    ASSERT_EQ(0, b.Run(s));
    ASSERT_EQ(0, SendLetter(s, '/', [](CZorOStream& o) {
                  o.WriteInt(2);
                  o.Write("\"Blue\"", 6);
              }));
    EXPECT_STREQ(s->GetColor(1)->GetName(), "Blue");
    s->MinPixelCount = 7;
    s->ExpectedName = "Blue";
    const std::string record = SavedColourRecord(*s);
    CCSSensor* t = AddTool(b);
    ASSERT_EQ(0, LoadRecord(*t, record));
    const std::string again = SavedColourRecord(*t);
    t->m_id = 77; // the record carries the saved tool's id
    ASSERT_EQ(again.size(), record.size());
    const size_t differs = std::mismatch(again.begin(), again.end(), record.begin()).first - again.begin();
    EXPECT_EQ(differs, record.size()) << "records differ from byte " << differs;

    EXPECT_EQ(t->MinPixelCount, 7);
    // The loaded colours count as the taught ones did.
    Paint(b, kGrey, {{CIntRect(45, 15, 64, 29), kBlue}});
    ASSERT_EQ(0, b.Run(t));
    EXPECT_EQ(ColorBench::String(t, 128), "Blue");
    EXPECT_EQ(ToolBench::Integer(t, 47), 300);

    // Deleting by flags from the highest index down, then by number, then all.
    ASSERT_EQ(0, SendLetter(s, '1', [](CZorOStream& o) {
                  o.WriteChar(2);
                  o.WriteUChar(1);
                  o.WriteUChar(0);
              }));
    ASSERT_EQ(s->Colors().GetCount(), 1);
    EXPECT_STREQ(s->GetColor(0)->GetName(), "Blue");
    ASSERT_EQ(0, SendLetter(s, '0', [](CZorOStream& o) { o.WriteInt(0); }));
    EXPECT_EQ(s->Colors().GetCount(), 0);
    EXPECT_EQ(0, b.Run(s)) << "an empty list inspects nothing";
    // A copy from another colour tool; -75 for a missing tool or index.
    ASSERT_EQ(0, SendLetter(s, '7', [&](CZorOStream& o) {
                  o.WriteUShort(t->m_id);
                  o.WriteInt(1);
              }));
    ASSERT_NE(nullptr, s->GetColor(0));
    EXPECT_STREQ(s->GetColor(0)->GetName(), "Blue");
    EXPECT_EQ(-75, SendLetter(s, '7', [&](CZorOStream& o) {
        o.WriteUShort(t->m_id);
        o.WriteInt(7);
    }));
    // Records cut short are refused.
    EXPECT_NE(0, SendLetter(s, '1', [](CZorOStream& o) {
                  o.WriteChar(5);
                  o.WriteUChar(1);
              }));
    EXPECT_NE(0, LoadRecord(*t, record.substr(0, record.size() - 40)));
    // Merging all colours appends one that unites them.
    const int before = t->Colors().GetCount();
    EXPECT_EQ(0, SendLetter(t, '.', [](CZorOStream& o) { o.WriteShort(-1); }));
    EXPECT_EQ(t->Colors().GetCount(), before + 1);
    EXPECT_FALSE(t->GetColor(0)->enabled);
}

} // namespace
