// The Color Monitoring tool: learning pending entries, the live statistics against numpy, the
// nearest learned colour by RGB and by L*a*b* (skimage's conversion), the limits, grey against
// colour entries, a learning run cut short, and the records, under both calibrations.
#include "sensors/color/color_mon_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

const CIntRect kRoi(20, 16, 59, 55); // 40 x 40

// A patch of a colour with a little noise (a seeded spread of +-6 per channel) on a dark field.
void PaintPatch(ColorBench& b, Rgb c, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-6, 6);
    const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
    b.PaintRgb([&](int x, int y) {
        if (x < kRoi.x0 || x > kRoi.x1 || y < kRoi.y0 || y > kRoi.y1)
            return Rgb{10, 10, 10};
        return Rgb{clamp(c.r + d(rng)), clamp(c.g + d(rng)), clamp(c.b + d(rng))};
    });
}

CColorMonSensor* AddTool(ColorBench& b) {
    auto* s = static_cast<CColorMonSensor*>(b.Add(CColorMonSensor::kType));
    EXPECT_NE(nullptr, s);
    ColorBench::SetRect(s, kRoi);
    return s;
}

// numpy's channel means of the region, then for each learned colour its RGB distance (in 1/10000
// of full scale) and its CIE76 distance in L*a*b* (x 100) by skimage, from linear RGB means.
std::vector<double> Reference(ColorBench& b, const std::vector<std::vector<double>>& learned) {
    std::string script = R"(
from skimage.color import xyz2lab
M = np.array([[0.412453, 0.357580, 0.180423], [0.212671, 0.715160, 0.072169], [0.019334, 0.119193, 0.950227]])
P = [np.fromfile(files[k], dtype=np.uint8).reshape(64, 96)[16:56, 20:60].astype(np.float64) for k in range(3)]
live = np.array([p.mean() for p in P])
def lab(rgb):
    return xyz2lab((M @ (np.asarray(rgb) / 255.0)).reshape(1, 1, 3)).reshape(3)
print(*live)
)";
    for (const auto& c : learned) {
        script += "g = np.array([" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " +
                  std::to_string(c[2]) + "])\n";
        script += "print(np.sqrt((((live - g) * 10000 / 255) ** 2).sum()), np.sqrt(((lab(live) - lab(g)) ** "
                  "2).sum()) * "
                  "100)\n";
    }
    return RunPython(script, {b.Plane(1), b.Plane(2), b.Plane(3)});
}

class ColorMonitoringTest : public testing::TestWithParam<bool> {};

TEST_P(ColorMonitoringTest, LearnsPendingEntriesAndFindsTheNearestColour) {
    REQUIRE_PEER(HavePython("skimage"), "python3-skimage missing");
    ColorBench b(96, 64, GetParam());
    CColorMonSensor* s = AddTool(b);
    const Rgb golden[3] = {{200, 60, 40}, {60, 160, 90}, {70, 80, 200}};
    std::vector<std::vector<double>> learned;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            ASSERT_EQ(0, SendLetter(s, '-'));
        }
        PaintPatch(b, golden[i], 10 + i);
        // A new entry is learned from this image and matches itself.
        ASSERT_EQ(0, b.Run(s)) << i;
        EXPECT_EQ(ToolBench::Integer(s, 69), i);
        EXPECT_EQ(ToolBench::Integer(s, 70), 0);
        std::string name = "C"; // built in steps: GCC 12 warns falsely on "C" + to_string
        name += std::to_string(i + 1);
        EXPECT_EQ(ColorBench::String(s, 128), name);
        const std::vector<double> ref = Reference(b, {});
        ASSERT_EQ(ref.size(), 3u);
        learned.push_back(ref);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(ToolBench::Integer(s, 613 + k),
                      static_cast<int>(ref[static_cast<size_t>(k)] * 10000 / 255))
                << "live mean of channel " << k;
        }
    }
    EXPECT_EQ(ToolBench::Integer(s, 35), 3);
    EXPECT_EQ(ToolBench::Integer(s, 623, 1), static_cast<int>(learned[1][0] * 10000 / 255));
    EXPECT_FALSE(ColorBench::Has(s, 623, 3));
    EXPECT_FALSE(ColorBench::Has(s, 623, -1));

    // A live colour between them: the nearest by each method as numpy and skimage find it.
    PaintPatch(b, {120, 120, 70}, 99);
    const std::vector<double> ref = Reference(b, learned);
    ASSERT_EQ(ref.size(), 3u + 6u);
    for (int method : {0, 2}) {
        s->CompareMethod = method;
        ASSERT_EQ(0, b.Run(s));
        int best = 0;
        for (int i = 1; i < 3; ++i)
            if (ref[3 + 2 * i + (method == 2)] < ref[3 + 2 * best + (method == 2)])
                best = i;
        EXPECT_EQ(ToolBench::Integer(s, 69), best) << method;
        EXPECT_NEAR(ToolBench::Integer(s, 70), ref[3 + 2 * best + (method == 2)], method == 0 ? 1.0 : 3.0)
            << method;
        if (method == 0) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(ToolBench::Integer(s, 55 + k), (ref[k] - learned[best][k]) * 10000 / 255, 1.0);
            }
        }
    }

    // Limits: equality passes, one more fails, in the order score, first, second, third change.
    s->CompareMethod = 0;
    ASSERT_EQ(0, b.Run(s));
    const int score = ToolBench::Integer(s, 70);
    const int change[3] = {ToolBench::Integer(s, 55), ToolBench::Integer(s, 56), ToolBench::Integer(s, 57)};
    s->MaxScore = score;
    EXPECT_EQ(0, b.Run(s));
    s->MaxScore = score - 1;
    EXPECT_EQ(-4, b.Run(s));
    s->MaxScore = -1;
    int32_t CColorMonSensor::*limits[3] = {&CColorMonSensor::MaxChange1, &CColorMonSensor::MaxChange2,
                                           &CColorMonSensor::MaxChange3};
    for (int k = 0; k < 3; ++k) {
        s->*limits[k] = std::abs(change[k]);
        EXPECT_EQ(0, b.Run(s)) << k;
        s->*limits[k] = std::abs(change[k]) - 1;
        EXPECT_EQ(-6 - k, b.Run(s)) << k;
        s->*limits[k] = -1;
    }
    s->CheckName = true;
    s->ExpectedName = "C2";
    EXPECT_EQ(ColorBench::String(s, 128) == "C2" ? 0 : -9, b.Run(s));
    s->RestrictToName = true;
    ASSERT_EQ(0, b.Run(s)) << "only C2 is searched";
    EXPECT_EQ(ColorBench::String(s, 128), "C2");
    s->ExpectedName = "Nothing";
    EXPECT_EQ(-9, b.Run(s));
    EXPECT_EQ(ColorBench::String(s, 128), "NONE");
}

TEST_P(ColorMonitoringTest, EmptyListMatchesNothingAndRelearnOverwritesTheMatch) {
    ColorBench b(96, 64, GetParam());
    CColorMonSensor* s = AddTool(b);
    PaintPatch(b, {90, 90, 200}, 3);
    ASSERT_EQ(0, b.Run(s));
    PaintPatch(b, {100, 90, 190}, 4);
    ASSERT_EQ(0, b.Run(s));
    EXPECT_GT(ToolBench::Integer(s, 70), 0);
    ASSERT_EQ(0, SendLetter(s, 'B'));
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ToolBench::Integer(s, 70), 0) << "the match became the live colour";
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ToolBench::Integer(s, 70), 0);
    ASSERT_EQ(0, SendLetter(s, '0', [](CZorOStream& o) { o.WriteInt(0); }));
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ColorBench::String(s, 128), "NONE");
    EXPECT_EQ(ToolBench::Integer(s, 69), -1);
    EXPECT_EQ(ToolBench::Integer(s, 70), 0);
}

INSTANTIATE_TEST_SUITE_P(Calibrations, ColorMonitoringTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "ScaleRotation" : "Identity";
                         });

TEST(ColorMonitoringGrey, GreyImagesMatchOnlyGreyEntries) {
    ColorBench b(96, 64, false, false);
    CColorMonSensor* s = AddTool(b);
    // A colour entry first, then the grey entry this camera learns.
    CColorData colour;
    colour.Init(1, 7);
    for (int k = 0; k < 3; ++k)
        colour.Channel(k)->mean = 100;
    colour.pixelCount = 50;
    ASSERT_EQ(0, SendLetter(s, '0', [](CZorOStream& o) { o.WriteInt(0); }));
    ASSERT_EQ(0, SendLetter(s, 'c', [&](CZorOStream& o) {
                  o.WriteShort(-1);
                  colour.Write(o);
              }));
    ASSERT_EQ(0, SendLetter(s, '-'));
    ASSERT_EQ(s->Colors().GetCount(), 2);
    b.PaintRgb([](int, int) { return Rgb{100, 100, 100}; });
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ToolBench::Integer(s, 69), 1);
    b.PaintRgb([](int, int) { return Rgb{120, 120, 120}; });
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ToolBench::Integer(s, 69), 1);
    // Grey images report the intensity change, not channel changes.
    EXPECT_EQ(ToolBench::Integer(s, 54), std::lround(20 * 10000 / 255.0));
    EXPECT_EQ(ToolBench::Integer(s, 55), 0);
    EXPECT_EQ(ToolBench::Integer(s, 616), 120 * 10000 / 255);
}

// A learning run that runs out of time leaves its entry pending and the next run learns it.
TEST(ColorMonitoringLearning, RunCutShortLeavesTheEntryPendingForTheNextRun) {
    ColorBench b(96, 64, false);
    CColorMonSensor* s = AddTool(b);
    PaintPatch(b, {30, 200, 30}, 5);
    s->m_timeLimit2 = 0;
    EXPECT_EQ(-70, b.Run(s));
    EXPECT_FALSE(s->IsLearning());
    ASSERT_EQ(s->Colors().GetCount(), 1);
    EXPECT_EQ(s->Colors().GetAt(0)->pixelCount, -1) << "still pending";
    s->m_timeLimit2 = 5000;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(s->Colors().GetAt(0)->pixelCount, 40 * 40);
    EXPECT_EQ(ToolBench::Integer(s, 70), 0);
}

TEST(ColorMonitoringRecords, RoundTripAndRefusedRecords) {
    ColorBench b(96, 64, false);
    CColorMonSensor* s = AddTool(b);
    PaintPatch(b, {200, 60, 40}, 1);
    ASSERT_EQ(0, b.Run(s));
    ASSERT_EQ(0, SendLetter(s, '-'));
    PaintPatch(b, {60, 60, 200}, 2);
    ASSERT_EQ(0, b.Run(s));
    ASSERT_EQ(0, SendLetter(s, '/', [](CZorOStream& o) {
                  o.WriteInt(2);
                  o.Write("\"Blue, deep\"", 12);
              }));
    s->CompareMethod = 3;
    s->MaxScore = 250;
    s->ExpectedName = "Blue, deep";
    const std::string record = SavedColourRecord(*s);
    ASSERT_FALSE(record.empty());
    CColorMonSensor* t = AddTool(b);
    ASSERT_EQ(0, LoadRecord(*t, record));
    const std::string again = SavedColourRecord(*t);
    EXPECT_TRUE(again == record);
    EXPECT_EQ(t->CompareMethod, 3);
    EXPECT_STREQ(t->ExpectedName, "Blue, deep");
    ASSERT_EQ(t->Colors().GetCount(), 2);
    EXPECT_STREQ(t->Colors().GetAt(1)->GetName(), "Blue, deep");
    // A record cut short fails the load; so do letters without their data.
    EXPECT_NE(0, LoadRecord(*t, record.substr(0, record.size() - 30)));
    EXPECT_NE(0, SendLetter(s, '1', [](CZorOStream& o) { o.WriteChar(4); }));
    EXPECT_NE(0, SendLetter(s, 'c', [](CZorOStream& o) { o.WriteShort(0); }));
    // Deleting by flags from the top down; '*' selects an entry to learn again at the next run.
    ASSERT_EQ(0, SendLetter(s, '1', [](CZorOStream& o) {
                  o.WriteChar(1);
                  o.WriteUChar(1);
              }));
    ASSERT_EQ(s->Colors().GetCount(), 1);
    EXPECT_STREQ(s->Colors().GetAt(0)->GetName(), "Blue, deep");
    ASSERT_EQ(0, SendLetter(s, '*', [](CZorOStream& o) { o.WriteShort(1); }));
    PaintPatch(b, {200, 60, 40}, 1);
    ASSERT_EQ(0, b.Run(s));
    EXPECT_EQ(ToolBench::Integer(s, 70), 0);
    EXPECT_STREQ(s->Colors().GetAt(0)->GetName(), "C0") << "re-learned entries take their position's name";
}

} // namespace
