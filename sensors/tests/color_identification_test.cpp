// Colour identification: the identification records and their model-name lists, learning into
// shared colour models on a client's request, and scores that follow the score formula from
// OpenCV's earth mover's distance over the learned signatures, under both calibrations.
#include "foundation/stream/raw_stream.h"
#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_store.h"
#include "sensors/color/cs_sensor.h"
#include "sensors/ident/color_ident_sensor.h"
#include "sensors/tests/color_bench.h"
#include "vision/tests/oracle.h"

#include "tests/peer_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace {

using CColorModelSet = CGlobalDataModel<CColorModel>;

const CIntRect kRegion(10, 10, 69, 49); // 60 x 40
constexpr Rgb kRed{200, 40, 40}, kGreen{40, 200, 40}, kBlue{40, 40, 200}, kYellow{200, 200, 40},
    kWhite{230, 230, 230}, kGrey{128, 128, 128};

struct Share {
    Rgb c;
    int columns; // of the region's 60
};

// Vertical stripes across the region, grey around it.
void Paint(ColorBench& b, const std::vector<Share>& shares) {
    b.PaintRgb([&](int x, int y) {
        if (x < kRegion.x0 || x > kRegion.x1 || y < kRegion.y0 || y > kRegion.y1)
            return kGrey;
        int left = kRegion.x0;
        for (const Share& s : shares) {
            if (x < left + s.columns)
                return s.c;
            left += s.columns;
        }
        return kGrey;
    });
}

std::string Record(const std::function<void(CZorOStream&)>& write) {
    std::vector<char> block(1 << 12);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    write(out);
    return std::string(block.data(), static_cast<size_t>(out.GetLength()));
}

int ReadRecord(const std::string& bytes, const std::function<int(CZorIStream&)>& read) {
    CZorRawInStream in(bytes.data(), static_cast<int>(bytes.size()));
    return read(in);
}

std::string U32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A run into output buffer 1, as re-inspections for clients make it.
int RunOnSecondBuffer(ColorBench& b, CSensor* s) {
    CInspectionContext ctx;
    ctx.transformId = b.product.m_transformId;
    ctx.outputBuffer = 1;
    ctx.runKind = RUN_RERUN;
    b.draw.m_sensorTiming = RUN_RERUN;
    ctx.imageManager = &b.draw;
    return s->RunInspection(ctx, 0);
}

CColorModelSet* Model(const char* name) {
    return dynamic_cast<CColorModelSet*>(SharedColorModels().FindByName(name));
}

struct ColorIdentificationTest : testing::TestWithParam<bool> {
    void SetUp() override { SharedColorModels().DeleteAll(); }
    void TearDown() override { SharedColorModels().DeleteAll(); }

    CColorIdentificationSensor* AddTool(ColorBench& b) {
        auto* s = static_cast<CColorIdentificationSensor*>(b.Add(CColorIdentificationSensor::kType));
        EXPECT_NE(nullptr, s);
        if (s)
            ColorBench::SetRect(s, kRegion);
        return s;
    }
    // '.' with a name, then a run into output buffer 1 that learns.
    static int Learn(ColorBench& b, CColorIdentificationSensor* s, const char* name) {
        const int r = SendLetter(s, '.', [&](CZorOStream& o) {
            const std::string q = std::string("\"") + name + "\"";
            o.Write(q.data(), static_cast<int>(q.size()));
        });
        EXPECT_EQ(0, r);
        return RunOnSecondBuffer(b, s);
    }
};

} // namespace

TEST(IdentificationRecords, RoundTripsCountsAndTruncatedLists) {
    ColorIdentificationParams p;
    p.MinScore = 55;
    AppendModelName(p.ModelNames, "Color_1");
    AppendModelName(p.ModelNames, "a \"quoted\", name");
    p.ColorFilterSetup.ColorToolId = 3;
    p.ColorFilterSetup.ColorIndex = 2;
    p.HueOnly = true;
    p.BrightnessTolerance = -20;
    const std::string bytes = Record([&](CZorOStream& s) { EXPECT_EQ(0, p.Write(s)); });
    ColorIdentificationParams q;
    ASSERT_EQ(0, ReadRecord(bytes, [&](CZorIStream& s) { return q.Read(s); }));
    ASSERT_EQ(2, q.ModelNames.GetSize());
    EXPECT_STREQ("a \"quoted\", name", q.ModelNames[1]);
    EXPECT_EQ(55, q.MinScore);
    EXPECT_EQ(3, q.ColorFilterSetup.ColorToolId);
    EXPECT_EQ(2, q.ColorFilterSetup.ColorIndex);
    EXPECT_TRUE(q.HueOnly);
    EXPECT_EQ(-20, q.BrightnessTolerance);
    EXPECT_EQ(bytes, Record([&](CZorOStream& s) { q.Write(s); }));

    // A count of 0 empties the list and still reads the fields behind it.
    BlobIdentificationParams blob;
    AppendModelName(blob.ModelNames, "old");
    std::string zero = std::string("\x2a\x08\x01\x02\x05\x00\x03", 7) + U32(0);
    ASSERT_EQ(0, ReadRecord(zero, [&](CZorIStream& s) { return blob.Read(s); }));
    EXPECT_EQ(0, blob.ModelNames.GetSize());
    EXPECT_EQ(42, blob.MinScore);
    EXPECT_EQ(0x0801, blob.FeatureMask);
    EXPECT_EQ(2, blob.FeatureLevel);
    EXPECT_EQ(5, blob.SortFeature);
    EXPECT_EQ(3, blob.LearnBlobIndex);

    // A shorter list read over a longer one: entries replaced in order, the count decides the size.
    for (const char* n : {"x", "y", "z"})
        AppendModelName(blob.ModelNames, n);
    std::string two = zero.substr(0, 7) + U32(2) + "\"m1\"\"m2\"";
    ASSERT_EQ(0, ReadRecord(two, [&](CZorIStream& s) { return blob.Read(s); }));
    ASSERT_EQ(2, blob.ModelNames.GetSize());
    EXPECT_STREQ("m1", blob.ModelNames[0]);
    EXPECT_STREQ("m2", blob.ModelNames[1]);

    // A count far beyond what the record holds fails without sizing the list to it.
    std::string huge = zero.substr(0, 7) + U32(0x7FFFFFF0) + "\"only\"";
    EXPECT_EQ(-78, ReadRecord(huge, [&](CZorIStream& s) { return blob.Read(s); }));
    EXPECT_LE(blob.ModelNames.GetSize(), 2);
}

TEST(IdentificationRecords, ReleasingNamesOnlyTouchesExistingModels) {
    SharedColorModels().DeleteAll();
    RegisterColorModelFactory();
    CGlobalDataObject* kept = SharedColorModels().CreateUnique();
    ASSERT_NE(nullptr, kept);
    kept->m_useCount = 2;
    ColorIdentificationParams p;
    AppendModelName(p.ModelNames, kept->GetName());
    AppendModelName(p.ModelNames, "deleted");
    p.Release(SharedColorModels());
    EXPECT_EQ(1, kept->m_useCount);
    SharedColorModels().DeleteAll();
}

TEST_P(ColorIdentificationTest, LearnsSharedModelsAndScoresByTheEarthMoversDistance) {
    REQUIRE_PEER(HavePython("cv2"), "python3-opencv missing");
    RegisterColorModelFactory();
    ColorBench b(80, 60, GetParam());
    CColorIdentificationSensor* s = AddTool(b);
    ASSERT_NE(nullptr, s);
    const std::vector<Share> a = {{kRed, 30}, {kGreen, 18}, {kBlue, 12}};
    const std::vector<Share> two = {{kYellow, 36}, {kBlue, 24}};
    const std::vector<Share> five = {{kRed, 18}, {kGreen, 12}, {kBlue, 12}, {kYellow, 9}, {kWhite, 9}};

    // Without a model name the tool has nothing to compare with.
    Paint(b, a);
    EXPECT_EQ(-2, b.Run(s));
    // A name no model has makes a model with a generated name, appended to the tool's list.
    ASSERT_EQ(0, Learn(b, s, "Missing"));
    ASSERT_NE(nullptr, Model("Color_1"));
    ASSERT_EQ(1, s->Params.ModelNames.GetSize());
    EXPECT_STREQ("Color_1", s->Params.ModelNames[0]);
    EXPECT_FALSE(s->Params.LearnRequest);
    auto* out1 = static_cast<CColorIdentificationSensorOutput*>(s->GetOutput(1, 0));
    EXPECT_TRUE(out1->learned);
    EXPECT_STREQ("Color_1", out1->learnedName);
    EXPECT_EQ(100, out1->score);
    Paint(b, two);
    ASSERT_EQ(0, Learn(b, s, "Another"));
    Paint(b, five);
    ASSERT_EQ(0, Learn(b, s, "Third"));
    ASSERT_EQ(3, s->Params.ModelNames.GetSize());
    // A name that exists adds a signature, newest first, and does not extend the list.
    Paint(b, a);
    ASSERT_EQ(0, Learn(b, s, "Color_1"));
    EXPECT_EQ(2, Model("Color_1")->Elements().GetCount());
    EXPECT_EQ(3, s->Params.ModelNames.GetSize());

    // Live scenes near each model: the tool's score and match against the oracle's distances.
    struct Case {
        std::vector<Share> scene;
    } cases[] = {
        {{{kRed, 24}, {kGreen, 24}, {kBlue, 12}}},
        {{{kYellow, 30}, {kBlue, 30}}},
        {{{kRed, 12}, {kGreen, 12}, {kBlue, 18}, {kYellow, 9}, {kWhite, 9}}},
        {{{kWhite, 60}}},
    };
    s->Params.MinScore = 0;
    for (const Case& c : cases) {
        Paint(b, c.scene);
        ASSERT_EQ(0, b.Run(s));
        auto* out = static_cast<CColorIdentificationSensorOutput*>(s->GetOutput(0, 0));
        const int toolScore = ColorBench::Integer(s, 1930);
        const std::string toolName = ColorBench::String(s, 128);
        EXPECT_EQ(out->score, toolScore);
        // The live signature, learned into a scratch model to read it back.
        ASSERT_EQ(0, Learn(b, s, "Scratch"));
        CColorModelSet* scratch = Model(s->Params.ModelNames[s->Params.ModelNames.GetSize() - 1]);
        ASSERT_NE(nullptr, scratch);
        const CColorModel& live = *scratch->Elements().GetHead()->value;
        // OpenCV's EMD between the live signature and every learned one, Euclidean RGB x 1000.
        std::string script = "import cv2\n";
        auto sig = [](const CColorModel& m) {
            std::ostringstream t;
            t << "np.array([";
            for (int i = 0; i < m.GetCount(); ++i) {
                const CClusterData* k = m.GetAt(i);
                t << "[" << k->pixelCount << "," << int(k->Channel(0)->mean) << ","
                  << int(k->Channel(1)->mean) << "," << int(k->Channel(2)->mean) << "],";
            }
            return t.str() + "], np.float32)";
        };
        script += "L = " + sig(live) + "\n";
        script += "def emd(a, b):\n"
                  "    d = np.sqrt(((a[:, None, 1:] - b[None, :, 1:]) ** 2).sum(-1)) * 1000\n"
                  "    w1 = np.column_stack([a[:, 0], np.arange(len(a))]).astype(np.float32)\n"
                  "    w2 = np.column_stack([b[:, 0], np.arange(len(b))]).astype(np.float32)\n"
                  "    e = cv2.EMD(w1, w2, cv2.DIST_USER, d.astype(np.float32))[0]\n"
                  "    s1, s2 = a[:, 0].sum(), b[:, 0].sum()\n"
                  "    return e * max(s1, s2) / min(s1, s2)\n";
        std::vector<std::string> names;
        for (int i = 0; i + 1 < s->Params.ModelNames.GetSize(); ++i) {
            CColorModelSet* m = Model(s->Params.ModelNames[i]);
            ASSERT_NE(nullptr, m);
            names.emplace_back(static_cast<const char*>(m->GetName()));
            script += "print(min(emd(L, m) for m in [";
            for (auto pos = m->Elements().GetHead(); pos;)
                script += sig(*DLList<CColorModel*>::GetNext(pos)) + ",";
            script += "]))\n";
        }
        const std::vector<double> d = RunPython(script, {});
        ASSERT_EQ(names.size(), d.size());
        const size_t best = static_cast<size_t>(std::min_element(d.begin(), d.end()) - d.begin());
        const double expected =
            std::trunc((1.0 - std::sqrt(std::min(d[best], 441673.0) / 441673.0)) * 100.0 + 0.5);
        EXPECT_EQ(names[best], toolName);
        EXPECT_NEAR(expected, toolScore, 1.0);
        // Forget the scratch model again.
        s->Params.ModelNames.Resize(s->Params.ModelNames.GetSize() - 1, false);
        SharedColorModels().RemoveAndDelete(scratch);
    }

    // The first of two equally near models wins; a score below MinScore fails.
    Paint(b, two);
    s->Params.MinScore = 101;
    EXPECT_EQ(-5, b.Run(s));
    EXPECT_STREQ("Color_2", ColorBench::String(s, 128).c_str());
    s->Params.MinScore = 100;
    ASSERT_EQ(0, Learn(b, s, "Twin"));
    ASSERT_EQ(4, s->Params.ModelNames.GetSize());
    ASSERT_EQ(0, b.Run(s));
    EXPECT_STREQ("Color_2", ColorBench::String(s, 128).c_str());
    EXPECT_EQ(100, ColorBench::Integer(s, 1930));

    // The records keep the names; a second tool shares the models.
    const std::string saved = SavedColourRecord(*s);
    CColorIdentificationSensor* other = AddTool(b);
    ASSERT_EQ(0, LoadRecord(*other, saved));
    ASSERT_EQ(s->Params.ModelNames.GetSize(), other->Params.ModelNames.GetSize());
    EXPECT_EQ(saved, SavedColourRecord(*other));
    Paint(b, a);
    ASSERT_EQ(0, b.Run(other));
    EXPECT_STREQ("Color_1", ColorBench::String(other, 128).c_str());
}

TEST_P(ColorIdentificationTest, GreyImagesFindNoColourModel) {
    RegisterColorModelFactory();
    ColorBench colour(80, 60, GetParam());
    CColorIdentificationSensor* s = AddTool(colour);
    Paint(colour, {{kRed, 30}, {kBlue, 30}});
    ASSERT_EQ(0, Learn(colour, s, "New"));
    const std::string saved = SavedColourRecord(*s);

    ColorBench grey(80, 60, GetParam(), false);
    CColorIdentificationSensor* g = AddTool(grey);
    ASSERT_EQ(0, LoadRecord(*g, saved));
    grey.Fill([](int x, int) { return x < 40 ? 60 : 200; });
    EXPECT_EQ(-5, grey.Run(g));
    EXPECT_EQ(0, ColorBench::Integer(g, 1930));
    // A uniform region in a grey image has one cluster, and compares grey with grey.
    ASSERT_EQ(0, Learn(grey, g, "GreyModel"));
    ASSERT_EQ(0, grey.Run(g));
    EXPECT_EQ(100, ColorBench::Integer(g, 1930));
}

TEST_P(ColorIdentificationTest, ColourFilterAndHueOnlyComparison) {
    RegisterColorModelFactory();
    ColorBench b(80, 60, GetParam());
    // A colour tool whose first run teaches the red of its teach region.
    auto* cs = static_cast<CCSSensor*>(b.Add(CCSSensor::kType));
    ASSERT_NE(nullptr, cs);
    ColorBench::SetRect(cs, CIntRect(0, 0, 7, 7));
    ColorBench::SetSecondRect(cs, CIntRect(0, 0, 79, 59));
    const auto scene = [&](const Rgb& red, int dim) {
        b.PaintRgb([&](int x, int y) {
            if (x < 8 && y < 8)
                return kRed;
            if (x < kRegion.x0 || x > kRegion.x1 || y < kRegion.y0 || y > kRegion.y1)
                return kGrey;
            const Rgb c = x < 40 ? red : x < 55 ? kGreen : kBlue;
            return Rgb{c.r * dim / 100, c.g * dim / 100, c.b * dim / 100};
        });
    };
    scene(kRed, 100);
    ASSERT_EQ(0, b.Run(cs));
    ASSERT_EQ(1, cs->Colors().GetCount());

    CColorIdentificationSensor* s = AddTool(b);
    s->Params.ColorFilterSetup.ColorToolId = cs->m_id;
    s->Params.ColorFilterSetup.ColorIndex = 0;
    CSensorIdList references;
    ASSERT_TRUE(s->CollectReferences(references));
    EXPECT_TRUE(references.Contains(cs->m_id));
    ASSERT_EQ(0, Learn(b, s, "Filtered"));
    auto* out = static_cast<CColorIdentificationSensorOutput*>(s->GetOutput(0, 0));
    // A slightly different red is removed by the filter as well: the filtered regions are equal.
    scene(Rgb{206, 44, 38}, 100);
    s->Params.MinScore = 100;
    ASSERT_EQ(0, b.Run(s));
    ASSERT_TRUE(out->filtered);
    EXPECT_EQ(100, out->score);
    // The filtered image becomes the working image that later tools see.
    CInspectionContext ctx;
    ctx.imageManager = &b.draw;
    EXPECT_EQ(0, s->DrawResults(ctx, out));
    EXPECT_NE(nullptr, b.draw.GetCurrentImage());
    b.draw.SetWorkImage(nullptr);
    // Without the filter the changed red counts.
    s->Params.ColorFilterSetup.ColorToolId = 0xFFFF;
    s->Params.MinScore = 0;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_LT(out->score, 100);
    EXPECT_FALSE(out->filtered);
    // A filter naming a tool that is not a colour tool has no colour: -2.
    s->Params.ColorFilterSetup.ColorToolId = s->m_id;
    EXPECT_EQ(-2, b.Run(s));

    // Brightness: the dimmed part is far in RGB but equal in hue within the tolerance.
    s->Params.ColorFilterSetup.ColorToolId = 0xFFFF;
    scene(kRed, 100);
    ASSERT_EQ(0, Learn(b, s, "Bright"));
    scene(kRed, 70);
    ASSERT_EQ(0, b.Run(s));
    const int rgb = out->score;
    s->Params.HueOnly = true;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_GT(out->score, rgb);
    EXPECT_GE(out->score, 90);
    s->Params.BrightnessTolerance = 10;
    ASSERT_EQ(0, b.Run(s));
    EXPECT_LT(out->score, 90);
}

INSTANTIATE_TEST_SUITE_P(Calibrations, ColorIdentificationTest, testing::Values(false, true));
