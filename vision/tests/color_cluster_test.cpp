// Cluster data, the colour-space region model and the colour lists: box and automatic fills,
// teaching, merging, nearest-colour search, records and client runs.

#include "foundation/stream/raw_stream.h"
#include "foundation/tests/users_test_session.h"
#include "foundation/version/model_identity.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/globalobj/global_object_store.h"
#include "imaging/tests/image_test_util.h"
#include "vision/color/cluster_data.h"
#include "vision/color/color_lists.h"
#include "vision/color/color_region.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A colour camera model for the duration of a test.
struct ColorCamera {
    // The imager type is global state, so the old value is saved in the initialiser list before
    // the body overwrites it. Tests that build colour tables need this scope, because a model of
    // imager type 1 refuses to build them.
    explicit ColorCamera(int32_t imager = 6) : saved(GetModelIdentity().imagerType) {
        GetModelIdentity().imagerType = imager;
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT, so
    // later tests do not inherit the changed model.
    ~ColorCamera() { GetModelIdentity().imagerType = saved; }
    int32_t saved;
};

// Counts the entries that are not zero instead of adding up their values, and works for the 256
// grey entries as well as the 65536 colour cells. A cluster without a table counts as 0.
int CountSet(const CClusterData& c) {
    int n = 0;
    for (int i = 0; i < c.TableLength(); ++i)
        n += c.Table()[i] != 0;
    return n;
}

// Sets mode and mean to the same level, so a fill gives the same result whichever of the two it
// starts from. The cluster must have been through Init in colour mode first.
void SetModes(CClusterData& c, int r, int g, int b, int32_t deviation = 0) {
    const int modes[3] = {r, g, b};
    for (int i = 0; i < 3; ++i) {
        c.Channel(i)->mode = static_cast<uint8_t>(modes[i]);
        c.Channel(i)->mean = modes[i];
        c.Channel(i)->deviation = deviation;
    }
    c.pixelCount = 100;
}

} // namespace

TEST(ClusterData, RgbBoxSetsExactlyTheQuantisedCells) {
    CClusterData c;
    ASSERT_TRUE(c.Init(1, 1));
    ASSERT_EQ(c.TableLength(), 65536);
    ASSERT_TRUE(c.SetRgbBox(10, 20, 10, 20, 10, 20));
    EXPECT_EQ(c.teachKind, CClusterData::TEACH_BOX);
    // Red and blue are reduced to five bits and green to six. Levels 10 to 20 become cells 1 to 2
    // in red and blue and 2 to 5 in green, hence 2 x 4 x 2 = 16 cells.
    EXPECT_EQ(CountSet(c), 16);
    for (int r5 = 1; r5 <= 2; ++r5)
        for (int g6 = 2; g6 <= 5; ++g6)
            for (int b5 = 1; b5 <= 2; ++b5)
                EXPECT_TRUE(c.Table()[r5 << 11 | g6 << 5 | b5]);
    // A box covers whole cells, so it reaches beyond the levels asked for: cell 1 starts at 8 and
    // cell 2 ends at 23. Level 24 falls into red cell 3 and level 7 into cell 0, both outside.
    EXPECT_TRUE(c.Contains(8, 8, 8));
    EXPECT_TRUE(c.Contains(23, 23, 23));
    EXPECT_FALSE(c.Contains(24, 23, 23));
    EXPECT_FALSE(c.Contains(7, 8, 8));
}

TEST(ClusterData, ConeDirectionAndSaturationPoints) {
    std::vector<uint8_t> table(65536);
    CColorRegion region;
    // The region writes its cells straight into the caller's table, which therefore has to outlive
    // the region.
    region.Init(table.data(), 65536);
    region.useCone = true;
    // These limits span exactly one cell: red 200 to 207, green 100 to 103 and blue 48 to 55.
    // Cells found outside it later therefore come from the cone.
    region.SetBox(200, 207, 100, 103, 48, 55);
    region.Build(200, 100, 50);
    region.ComputeCone();
    // The seed length is sqrt(200² + 100² + 50²) = 229.13, truncated.
    EXPECT_EQ(region.seedLength, 229);
    EXPECT_EQ(std::vector<int>(region.direction, region.direction + 3), (std::vector<int>{91, 60, 45}));
    // The first saturation point lies on the direction from the seed where red reaches 248, the
    // highest level a five-bit cell starts at. Red moves 48, so green moves 48 x 60 / 91 = 32 and
    // blue 48 x 45 / 91 = 24, giving 132 and 74.
    EXPECT_EQ(std::vector<int>(region.saturation1, region.saturation1 + 3), (std::vector<int>{248, 132, 74}));
    // From there red stays at 248 and the other two go on until green reaches 252, the start of
    // the last six-bit cell. Green moves 120, which is twice its direction of 60, so blue moves
    // 90, from 74 to 164.
    EXPECT_EQ(std::vector<int>(region.saturation2, region.saturation2 + 3),
              (std::vector<int>{248, 252, 164}));
    // The cone reaches brighter cells along the direction, never darker ones.
    const int brighter = CClusterData::CellOf(224, 116, 64), darker = CClusterData::CellOf(176, 88, 40);
    EXPECT_TRUE(table[brighter]);
    EXPECT_FALSE(table[darker]);
}

TEST(ClusterData, AutomaticFillsFollowTheStatistics) {
    ColorCamera camera;
    {
        CClusterData grey;
        ASSERT_TRUE(grey.Init(0, 1));
        grey.greyStats->mode = 100;
        // A tolerance of 200 accepts ten levels on either side of the mode: 90 to 110, which makes
        // 21 entries.
        ASSERT_TRUE(grey.TeachFromStatistics(200, false, 50, 50, false, 50));
        EXPECT_EQ(CountSet(grey), 21);
        EXPECT_TRUE(grey.GreyMatches(90));
        EXPECT_TRUE(grey.GreyMatches(110));
        EXPECT_FALSE(grey.GreyMatches(111));
    }
    {
        // Both tolerances at 100: every cell on the line through black and the seed belongs,
        // however dark; cells off the line do not.
        CClusterData c;
        ASSERT_TRUE(c.Init(1, 1));
        SetModes(c, 128, 128, 64);
        ASSERT_TRUE(c.TeachFromStatistics(200, true, 100, 100, false, 50));
        EXPECT_TRUE(c.Contains(128, 128, 64));
        for (int k = 1; k <= 7; ++k)
            EXPECT_TRUE(c.Contains(16 * k, 16 * k, 8 * k)) << k;
        // This point shares the seed's green level but has far too little red and blue for the
        // line, so it shows that the wide tolerances do not simply fill the whole space.
        EXPECT_FALSE(c.Contains(16, 128, 8));
        // An explicit table (a mask or a merge) is never rebuilt from the statistics.
        c.teachKind = CClusterData::TEACH_EXPLICIT;
        // The table is copied first, because a refused call must also leave each cell as it was
        // and not just return false.
        const std::vector<uint8_t> before(c.Table(), c.Table() + 65536);
        EXPECT_FALSE(c.TeachFromStatistics(100, false, 50, 50, false, 50));
        EXPECT_FALSE(c.BuildTableFromStatistics());
        EXPECT_EQ(std::vector<uint8_t>(c.Table(), c.Table() + 65536), before);
    }
    {
        // The box alone: mode +- 10 quantised.
        CClusterData c;
        ASSERT_TRUE(c.Init(1, 1));
        SetModes(c, 100, 100, 100);
        ASSERT_TRUE(c.TeachFromStatistics(200, false, 50, 50, false, 50));
        // The limits 90 and 110 widen to whole cells. Red 90 lies in the cell that starts at 88
        // and 110 in the one that ends at 111; the finer green cells happen to give the same
        // limits. That is why red 112 is the first level outside.
        EXPECT_EQ(std::vector<int>({c.boxRedMin, c.boxRedMax, c.boxGreenMin, c.boxGreenMax}),
                  (std::vector<int>{88, 111, 88, 111}));
        EXPECT_TRUE(c.Contains(90, 110, 100));
        EXPECT_FALSE(c.Contains(112, 100, 100));
    }
    CClusterData c;
    ASSERT_TRUE(c.Init(1, 1));
    // Changed inside the scope of the camera object above, whose destructor puts the original type
    // back.
    GetModelIdentity().imagerType = 1;
    EXPECT_FALSE(c.BuildTableFromStatistics()) << "grey camera models build no colour tables";
}

TEST(ClusterData, GreyRangeTeaching) {
    struct Case {
        int mode, low, high;
    } cases[] = {{20, 0, 46}, {240, 214, 255}, {100, 74, 126}};
    // The range is 26 levels on either side of the mode, cut off at 0 and 255. Mode 20 would start
    // at -6 and so gives 0 to 46, which is 47 entries; mode 240 would end at 266 and gives 214 to
    // 255.
    for (const Case& k : cases) {
        CClusterData c;
        ASSERT_TRUE(c.Init(0, 1));
        c.greyStats->mode = static_cast<uint8_t>(k.mode);
        // The starting values lie outside the grey range, so a call that forgot to fill in the
        // limits would be noticed.
        int low = -1, high = -1;
        ASSERT_TRUE(c.TeachGreyRange(&low, &high));
        EXPECT_EQ(low, k.low);
        EXPECT_EQ(high, k.high);
        EXPECT_EQ(CountSet(c), k.high - k.low + 1);
        EXPECT_EQ(c.teachKind, CClusterData::TEACH_EXPLICIT);
    }
    CClusterData untaught;
    EXPECT_FALSE(untaught.SetTableRange(1, 2)) << "no statistics, no teaching";
}

TEST(ClusterData, RecordsRoundTripAndClientRuns) {
    CClusterData c;
    ASSERT_TRUE(c.Init(1, 7));
    SetModes(c, 50, 60, 70, 1234);
    ASSERT_TRUE(c.SetRgbBox(40, 60, 50, 70, 60, 80));
    // Leaves room for the parameters on top of a full table of 65536 entries.
    std::vector<uint8_t> buffer(70000);
    CZorRawOutStream out(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_EQ(c.Write(out), 0);
    CZorRawInStream in(buffer.data(), out.GetLength());
    CClusterData back;
    ASSERT_EQ(back.Read(in), 0);
    // Nothing may be left over: records follow each other in a stream, and a reader that stops
    // early would put the next one out of step.
    EXPECT_EQ(in.GetRemaining(), 0);
    EXPECT_EQ(back.GetName(), CZORString("C7"));
    EXPECT_EQ(back.teachKind, CClusterData::TEACH_BOX);
    EXPECT_EQ(back.boxGreenMax, 70);
    EXPECT_EQ(back.Channel(2)->deviation, 1234);
    EXPECT_EQ(std::vector<uint8_t>(back.Table(), back.Table() + 65536),
              std::vector<uint8_t>(c.Table(), c.Table() + 65536));

    // An untaught cluster: parameters, two bools, no table; reading consumes exactly that.
    CClusterData empty;
    CZorRawOutStream out2(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_EQ(empty.Write(out2), 0);
    EXPECT_EQ(out2.GetLength(), 1 + 4 + 2 + 3 + 7 + 2);
    CZorRawInStream in2(buffer.data(), out2.GetLength());
    CClusterData back2;
    ASSERT_EQ(back2.Read(in2), 0);
    EXPECT_EQ(in2.GetRemaining(), 0);
    EXPECT_EQ(back2.TableLength(), 0);

    // Runs add to the table; one reaching past the end sets only what is inside.
    const uint8_t runs[] = {0, 0, 0, 0, 0, 100, 0, 3, 0xFF, 0xFE, 0, 8, 0, 0, 0, 0};
    // After four leading bytes come pairs of big-endian 16-bit numbers, a start and a length:
    // (100, 3) and (65534, 8), closed by a pair of zeros. The second run would end at 65541, so
    // only entries 65534 and 65535 are set.
    CZorRawInStream rin(runs, sizeof runs);
    CClusterData g;
    ASSERT_TRUE(g.Init(1, 1));
    // An entry set beforehand and touched by no run. It must still be there afterwards, since
    // reading runs does not clear the table.
    g.Table()[5] = 1;
    ASSERT_TRUE(g.ReadLookupTable(rin));
    EXPECT_EQ(CountSet(g), 1 + 3 + 2);
    EXPECT_TRUE(g.Table()[100] && g.Table()[102] && !g.Table()[103] && g.Table()[5] && g.Table()[65535]);
}

TEST(ColorLists, NamesNumbersAndRecords) {
    CLinkListMgr<CColorData> list;
    EXPECT_EQ(list.AddNew()->GetName(), CZORString("C1"));
    EXPECT_EQ(list.AddNew()->GetName(), CZORString("C2"));
    list.RemoveAll();
    EXPECT_EQ(list.GetCount(), 0);
    // Emptying the list does not restart the numbering, so a name is not given out a second time.
    EXPECT_EQ(list.AddNew()->GetName(), CZORString("C3"));
    EXPECT_FALSE(list.Remove(nullptr));
    CColorData stranger;
    EXPECT_FALSE(list.Remove(&stranger)) << "a one-node list removes only its own node";
    EXPECT_TRUE(list.Remove(list.GetAt(0)));

    CColorModel model;
    for (int i = 0; i < 3; ++i) {
        CClusterData* c = model.AddNew();
        // An id of -2 leaves the name from AddNew alone, whereas -1 empties it and 7 makes it C7.
        // The names checked below depend on this.
        ASSERT_TRUE(c->Init(0, -2));
        c->greyStats->mode = static_cast<uint8_t>(50 * (i + 1));
        c->SetTableRange(10 * i, 10 * i + 5);
    }
    ASSERT_TRUE(model.Remove(model.GetAt(1)));
    ASSERT_EQ(model.GetCount(), 2);
    EXPECT_EQ(model.GetAt(1)->GetName(), CZORString("C3"));
    std::vector<uint8_t> buffer(4096);
    CZorRawOutStream out(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_EQ(model.Write(out), 0);
    CColorModel other;
    // This colour must be gone after the read: the list is replaced, so two colours are expected
    // and not three.
    other.AddNew();
    CZorRawInStream in(buffer.data(), out.GetLength());
    ASSERT_EQ(other.Read(in), 0);
    ASSERT_EQ(other.GetCount(), 2);
    // Read-back colours keep their stored names but take numbers after the list's own.
    EXPECT_EQ(other.GetAt(1)->GetName(), CZORString("C3"));
    EXPECT_EQ(other.GetNextNumber(), 3);
    // The third colour was taught 20 to 25, so its table came through the record along with its
    // name.
    EXPECT_TRUE(other.GetAt(1)->GreyMatches(25));
    const uint8_t zero[4] = {0, 0, 0, 0};
    CZorRawInStream none(zero, 4);
    // Four zero bytes are a list without colours. Reading it succeeds and removes what the list
    // held before.
    ASSERT_EQ(other.Read(none), 0);
    EXPECT_EQ(other.GetCount(), 0);
}

TEST(ColorLists, FindNearest) {
    CLinkListMgr<CColorData> list;
    const int levels[3] = {100, 50, 150};
    for (int v : levels) {
        CColorData* c = list.AddNew();
        c->Init(0, -2);
        c->greyStats->mean = v;
        c->pixelCount = 10;
    }
    CColorData sample;
    sample.Init(0, -2);
    sample.greyStats->mean = 100;
    int32_t diff[3], distance = 0;
    // 50 and 150 lie equally far from 100 once the exact match is out of the selection.
    const uint8_t notFirst[3] = {0, 1, 1};
    EXPECT_EQ(list.FindNearest(sample, 0, nullptr, diff, &distance), 0);
    EXPECT_EQ(distance, 0);
    // The selection leaves out position 0. The other two both differ by 50 levels, 50 / 255 x
    // 10000 = 1961, and the earlier position wins the tie.
    EXPECT_EQ(list.FindNearest(sample, 0, notFirst, diff, &distance), 1);
    EXPECT_EQ(distance, 1961);
    for (int i = 0; i < 3; ++i)
        list.GetAt(i)->enabled = false;
    // Disabled colours take no part in the search. With no candidate the position is -1 and the
    // distance keeps its starting value, 3 x 255² = 195075.
    EXPECT_EQ(list.FindNearest(sample, 0, nullptr, diff, &distance), -1);
    EXPECT_EQ(distance, 195075);
}

TEST(ColorLists, MergeInto) {
    // Builds three grey colours with means 10, 20 and 30, ten pixels each, and one table entry
    // apiece, so the table count after a merge tells how many colours went into it.
    auto makeModel = [](CColorModel& m) {
        for (int i = 0; i < 3; ++i) {
            CClusterData* c = m.AddNew();
            ASSERT_TRUE(c->Init(0, -2));
            c->greyStats->mean = 10.0 * (i + 1);
            c->pixelCount = 10;
            c->SetTableRange(10 * (i + 1), 10 * (i + 1));
        }
    };
    CColorModel all;
    makeModel(all);
    // Without a request every colour is merged into a new one at the end of the list. Its table is
    // the union of the three, its mean (10 + 20 + 30) / 3 = 20, and the merged colours are
    // disabled so that they no longer match beside it.
    ASSERT_TRUE(all.MergeInto(nullptr));
    ASSERT_EQ(all.GetCount(), 4);
    CClusterData* d = all.GetAt(3);
    EXPECT_EQ(d->GetName(), CZORString("C4"));
    EXPECT_EQ(CountSet(*d), 3);
    EXPECT_EQ(d->pixelCount, 30);
    EXPECT_DOUBLE_EQ(d->greyStats->mean, 20.0);
    EXPECT_EQ(d->teachKind, CClusterData::TEACH_EXPLICIT);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(all.GetAt(i)->enabled);

    struct Case {
        // Big-endian 16-bit numbers: how many colours to merge, then their list positions. The
        // first case asks for two, positions 0 and 2, and 0xFF 0xFF is position -1.
        std::vector<uint8_t> request;
        bool made;
        int tableEntries; // of the new colour
    } cases[] = {
        {{0, 2, 0, 0, 0, 2}, true, 2},        {{0, 1, 0, 0}, false, 0}, // fewer than two colours to merge
        {{0, 2, 0xFF, 0xFF, 0, 1}, false, 0},                           // a negative position from the client
        {{0, 2, 0, 0, 0, 9}, false, 0},                                 // a position past the list
        {{0, 2, 0, 9, 0, 0}, false, 0},
    };
    for (const Case& k : cases) {
        CColorModel m;
        makeModel(m);
        CZorRawInStream in(k.request.data(), static_cast<int>(k.request.size()));
        EXPECT_EQ(m.MergeInto(&in), k.made);
        ASSERT_EQ(m.GetCount(), 4) << "the new colour stays in every case";
        // A refused request leaves the new colour with no entries in its table, or with no table
        // at all.
        EXPECT_EQ(m.GetAt(3)->TableLength() ? CountSet(*m.GetAt(3)) : 0, k.tableEntries);
        // Position 1 is not part of a successful merge in these cases, so it has to stay enabled.
        EXPECT_EQ(m.GetAt(1)->enabled, true);
    }
}

TEST(ColorLists, SendAllCarriesTableRuns) {
    TestSession session;
    ASSERT_TRUE(session.ok);
    // The lambda passed to Run captures nothing and can only reach the model because it is static.
    // The model therefore outlives the test and is emptied here and again at the end, so that a
    // repeated run starts with one colour.
    static CColorModel model;
    model.RemoveAll();
    CClusterData* c = model.AddNew();
    ASSERT_TRUE(c->Init(0, -2));
    // Three neighbouring entries and one apart, so that both a longer run and a run of length one
    // are sent.
    for (int i : {5, 6, 7, 10})
        c->Table()[i] = 1;
    ASSERT_EQ(session.Run([](TMState* s) { return model.SendAll(s) ? 0 : 1; }, 'x', {}), 0);
    std::vector<Bytes> replies = session.Replies();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], (Bytes{2, 0, 0, 0, 1}));
    EXPECT_EQ(Bytes(replies[1].begin(), replies[1].begin() + 9),
              (Bytes{3, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    // After the first five bytes and four zero bytes come the runs as start and length: (5, 3),
    // (10, 1) and the closing pair of zeros.
    EXPECT_EQ(replies[2], (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 3, 0, 10, 0, 1, 0, 0, 0, 0}));
    // The runs read back into an empty table give the same colour.
    CClusterData back;
    ASSERT_TRUE(back.Init(0, -2));
    // The first five bytes belong to the reply and not to the table, so the reader starts after
    // them.
    CZorRawInStream in(replies[2].data() + 5, static_cast<int>(replies[2].size()) - 5);
    ASSERT_TRUE(back.ReadLookupTable(in));
    EXPECT_EQ(std::vector<uint8_t>(back.Table(), back.Table() + 256),
              std::vector<uint8_t>(c->Table(), c->Table() + 256));
    model.RemoveAll();
}

TEST(ColorLists, GlobalStoreKeepsColourDataLists) {
    CGlobalObjectStore store;
    CLinkListMgr<CColorData> colours, restored;
    // The store works on the list it is pointed at. Writing takes the colours from this one;
    // pointing the store at the second list before ReadAll makes the read fill that one instead.
    store.SetObjectList(GLOBAL_COLOR_DATA, &colours);
    for (int v : {30, 60}) {
        CColorData* c = colours.AddNew();
        c->Init(0, -2);
        c->greyStats->mean = v;
        c->pixelCount = 5;
    }
    std::vector<uint8_t> buffer(4096);
    CZorRawOutStream out(buffer.data(), static_cast<int>(buffer.size()));
    ASSERT_EQ(store.WriteAll(out), 0);
    store.SetObjectList(GLOBAL_COLOR_DATA, &restored);
    CZorRawInStream in(buffer.data(), out.GetLength());
    ASSERT_EQ(store.ReadAll(in), 0);
    EXPECT_EQ(in.GetRemaining(), 0);
    ASSERT_EQ(restored.GetCount(), 2);
    EXPECT_DOUBLE_EQ(restored.GetAt(1)->greyStats->mean, 60.0);
    EXPECT_TRUE(store.RemoveObject(restored.GetAt(0)));
    EXPECT_EQ(restored.GetCount(), 1);
    EXPECT_FALSE(store.RemoveObject(colours.GetAt(0))) << "not an element of the store's list";
}

namespace {

// A grey 40 x 30 image at 100 with a 50 at (6, 4) and a 70 at (20, 10), drawn into a colour overlay;
// the colours match 50, 70, 100 (disabled) and a colour-mode range (not of the image's mode).
struct MatchScene {
    MatchScene() {
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(39, 29), 1);
        image.Fill(100);
        image.GetRows()[4][6] = 50;
        image.GetRows()[10][20] = 70;
        draw.AttachImage(&image, false);
        draw.SetColorOverlay(true);
        // The overlay gets its final size before its address is handed to the drawing object.
        // Resizing it later could move the bytes and leave that pointer dangling.
        overlay.assign(40 * 30, 0);
        draw.SetOverlayBuffer(overlay.data());
        draw.SetMarkingLevel(1);
        // The third colour matches the background. It is disabled below, because otherwise nearly
        // the whole image would be marked.
        const int levels[4] = {50, 70, 100, 60};
        for (int i = 0; i < 4; ++i) {
            CClusterData* c = colours.AddNew();
            c->Init(i == 3 ? 1 : 0, -2);
            c->SetTableRange(levels[i], levels[i]);
            c->valid = true;
        }
        colours.GetAt(2)->enabled = false;
    }
    uint8_t At(int x, int y) const { return overlay[size_t(y * 40 + x)]; }
    int Marked() const {
        int n = 0;
        for (uint8_t v : overlay)
            n += v != 0;
        return n;
    }
    // Members are built in the order they are declared, so the camera is set up before the image
    // and the drawing object, and taken down after them.
    FakeCameraScope camera{40, 30, false};
    CImage image;
    CImageDraw draw;
    std::vector<uint8_t> overlay;
    CColorModel colours;
};

// Gives a run region the same inclusive corners as a rectangle, so that both forms of DrawMatches
// can be tried on the same area.
struct RectRegionForTest : CRunRegion {
    RectRegionForTest(int x0, int y0, int x1, int y1) { FromRect(CIntRect(x0, y0, x1, y1), true); }
};

} // namespace

TEST(ColorLists, DrawMatchesInARegionOrARectangle) {
    const uint8_t all[4] = {1, 1, 1, 1}, notFirst[4] = {0, 1, 1, 1};
    {
        // Without a selection only the matching pixels of the eligible colours are marked.
        MatchScene s;
        RectRegionForTest region(0, 0, 39, 29);
        s.colours.DrawMatches(s.draw, region, false, nullptr);
        EXPECT_NE(s.At(6, 4), 0);
        EXPECT_NE(s.At(20, 10), 0);
        // Only the pixels of 50 and 70 count. The background colour is disabled and the last
        // colour is in colour mode, so neither marks anything in this grey image.
        EXPECT_EQ(s.Marked(), 2);
    }
    {
        // A selection boxes each colour's matches (colour 2) and crosses their centre (colour 4);
        // the rectangle leaves out the second match.
        MatchScene s;
        s.colours.DrawMatches(s.draw, CIntRect(0, 0, 15, 15), false, all);
        // The match is the single pixel (6, 4) and the box is drawn one pixel outside it, with
        // corners at (5, 3) and (7, 5).
        EXPECT_EQ(s.At(5, 3), 2);
        EXPECT_EQ(s.At(7, 5), 2);
        EXPECT_EQ(s.At(6, 4), 4);
        EXPECT_EQ(s.At(20, 10), 0);
        EXPECT_EQ(s.At(19, 9), 0);
    }
    {
        MatchScene s;
        // With the first colour left out of the selection the match at (6, 4) gets no box, while
        // the one at (20, 10) is boxed from (19, 9) and crossed.
        s.colours.DrawMatches(s.draw, CIntRect(0, 0, 39, 29), false, notFirst);
        EXPECT_EQ(s.At(5, 3), 0);
        EXPECT_EQ(s.At(19, 9), 2);
        EXPECT_EQ(s.At(20, 10), 4);
    }
    {
        // Over the whole image both forms draw the same.
        MatchScene byRegion, byRect;
        RectRegionForTest region(0, 0, 39, 29);
        byRegion.colours.DrawMatches(byRegion.draw, region, false, all);
        byRect.colours.DrawMatches(byRect.draw, CIntRect(0, 0, 39, 29), false, all);
        EXPECT_EQ(byRegion.overlay, byRect.overlay);
        // Two empty overlays would also be equal, so this makes sure that boxes and crosses were
        // really drawn and not just the two matching pixels.
        EXPECT_GT(byRect.Marked(), 2);
    }
}
