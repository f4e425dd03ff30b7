// The contour model record: parameters, level parameters, the model stream and its round trip,
// the locator's settings, and the client records that carry no images.
#include "contour_test_util.h"

#include "foundation/version/model_identity.h"
#include "vision/contour/field_cells.h"
#include "vision/contour/model_locator.h"
#include "vision/contour/model_shape_array.h"

#include <gtest/gtest.h>

namespace {

// Returns the model's stream as bytes for size and equality checks. The result is checked with
// EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
std::vector<uint8_t> WriteModel(CModelShapeArray& model) {
    VectorOutStream out;
    EXPECT_EQ(model.Write(out), 0);
    return out.bytes;
}

// The size of the nine parameter fields and an empty shape byte.
constexpr size_t kParamsSize = 1 + 4 + 4 + 4 + 1 + 1 + 4 + 1 + 1 + 1;

// Sets the shared model code for one scope. The old value is saved before the body overwrites it
// and is put back by the destructor, so a test that leaves early on a failed ASSERT does not pass
// its code on to later tests.
struct ModelCodeScope {
    explicit ModelCodeScope(int32_t code) : saved(GetModelIdentity().modelCode) {
        GetModelIdentity().modelCode = code;
    }
    ~ModelCodeScope() { GetModelIdentity().modelCode = saved; }
    int32_t saved;
};

} // namespace

TEST(ContourModelRecord, DefaultModelStreamRoundTrips) {
    CModelShapeArray model;
    const std::vector<uint8_t> first = WriteModel(model);
    // Parameters, six empty level streams (header and two image headers each), point count.
    CZorCountingStream level;
    // The counting stream gives the size of one level without a fixed number in the test. Level 0
    // can stand for all six because an untouched model's levels are equally long.
    model.levels[0].Write(level);
    EXPECT_EQ(first.size(), kParamsSize + 6 * size_t(level.GetCount()) + 4);

    CModelShapeArray copy;
    CZorRawInStream in(first.data(), static_cast<int>(first.size()));
    ASSERT_EQ(copy.Read(in), 0);
    // Nothing left over means that the reader consumed exactly what the writer produced.
    EXPECT_EQ(in.GetRemaining(), 0);
    EXPECT_TRUE(copy.trained);
    EXPECT_EQ(copy.minContourLength, 20);
    EXPECT_EQ(copy.edgeThreshold, 30);
    EXPECT_EQ(copy.lastLevel, 5);
    EXPECT_TRUE(copy.spareFlag);
    // Writing the copy again compares the whole stream, which also covers written fields that have
    // no check of their own above.
    EXPECT_EQ(WriteModel(copy), first);
}

TEST(ContourModelRecord, ParamsOnlyModelCarriesNoLevelData) {
    CModelShapeArray model;
    model.paramsOnly = true;
    model.minContourLength = 44;
    model.levels[0].edgePointCount = 7; // level data that must not travel
    const std::vector<uint8_t> bytes = WriteModel(model);
    // The parameters take 22 bytes and the point count is still written, so the stream has 26
    // bytes and no level streams between the two.
    EXPECT_EQ(bytes.size(), kParamsSize + 4);

    CModelShapeArray copy;
    CZorRawInStream in(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(copy.Read(in), 0);
    EXPECT_TRUE(copy.paramsOnly);
    EXPECT_EQ(copy.minContourLength, 44);
    // The copy keeps its initial 0; the 7 set above never reached the stream.
    EXPECT_EQ(copy.levels[0].edgePointCount, 0);
}

TEST(ContourModelRecord, ReadingParametersRaisesTheLastLevel) {
    CModelShapeArray model;
    // Working level 2 above last level 1 is an inconsistent pair, which the writer passes on as it
    // stands. The reader settles it by raising the last level to 2, which leaves a span of 2 - 2 =
    // 0.
    model.workingLevel = 2;
    model.lastLevel = 1;
    VectorOutStream out;
    model.WriteParams(out);
    CModelShapeArray copy;
    CZorRawInStream in(out.bytes.data(), static_cast<int>(out.bytes.size()));
    ASSERT_EQ(copy.ReadParams(in), 0);
    EXPECT_EQ(copy.lastLevel, 2);
    EXPECT_EQ(copy.levelSpan, 0);
    EXPECT_TRUE(copy.paramsChanged);
}

// Each pass damages one of the two level numbers and leaves the other at its default, so both
// range checks are exercised separately. Valid levels run from 0 to 5.
TEST(ContourModelRecord, DamagedLevelNumbersAreRejected) {
    for (int field : {0, 1}) {
        CModelShapeArray model;
        if (field == 0)
            model.workingLevel = 9;
        else
            model.lastLevel = 40;
        VectorOutStream out;
        model.WriteParams(out);
        CModelShapeArray copy;
        CZorRawInStream in(out.bytes.data(), static_cast<int>(out.bytes.size()));
        EXPECT_EQ(copy.ReadParams(in), -75) << field;
        // A refused read must still leave a usable index, since the working level selects an entry
        // of the six levels.
        EXPECT_GE(copy.workingLevel, 0);
        EXPECT_LT(copy.workingLevel, 6);
        // The refused level stays out of the model, whose writer walks its levels.
        EXPECT_GE(copy.lastLevel, 0);
        EXPECT_LT(copy.lastLevel, 6);
    }
}

// With several levels in use, each step above the base halves the minimum, but never below 10: 80
// gives 80, 40, 20, 10, and then 5 is lifted to 10. With a single level the minimum is the same
// everywhere.
TEST(ContourModelRecord, LevelMinimumLengthsHalveFromTheBaseLevel) {
    struct Case {
        int32_t code, minimum, working;
        bool multi;
        int32_t expected[6];
    } cases[] = {
        {0, 20, 0, true, {20, 10, 10, 10, 10, 10}},
        {0, 80, 0, true, {80, 40, 20, 10, 10, 10}},
        {0, 80, 0, false, {80, 80, 80, 80, 80, 80}},
        // Below the base level the shift count wraps: those levels get 10.
        {0, 80, 2, true, {10, 10, 80, 40, 20, 10}},
        // The flaw cameras count from level 0 whatever the working level.
        {512, 80, 2, true, {80, 40, 20, 10, 10, 10}},
        {516, 160, 1, true, {160, 80, 40, 20, 10, 10}},
    };
    for (const Case& c : cases) {
        // The code has to be in place before DeriveLevelParams runs, because it decides which
        // level the halving counts from.
        ModelCodeScope scope(c.code);
        CModelShapeArray model;
        model.minContourLength = c.minimum;
        model.multiLevel = c.multi;
        model.workingLevel = static_cast<int8_t>(c.working);
        model.edgeThreshold = 33;
        model.DeriveLevelParams();
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(model.levels[i].minLength, c.expected[i])
                << c.code << " " << c.minimum << " level " << i;
            // Unlike the minimum length, the edge threshold is passed to every level unchanged.
            EXPECT_EQ(model.levels[i].edgeThreshold, 33);
        }
    }
}

// IsCachedFor is a query with a side effect: asking for 6 drops the stored 5, so the same question
// that succeeded first fails afterwards. The order of the three calls is the point of the test.
TEST(ContourModelRecord, CachedIdIsForgottenOnAMismatch) {
    CModelShapeArray model;
    model.cachedId = 5;
    EXPECT_TRUE(model.IsCachedFor(5));
    EXPECT_FALSE(model.IsCachedFor(6));
    EXPECT_FALSE(model.IsCachedFor(5));
}

TEST(ContourModelRecord, ContourHeadersAreCappedAtOneHundred) {
    CModelContourList list;
    for (int i = 0; i < 150; ++i) {
        CModelContour* c = list.AppendContour();
        ASSERT_NE(c, nullptr);
        c->length = 10 + i;
    }
    list.Get(0)->rankScore = 30;
    list.Get(0)->qualityScore = 70;
    VectorOutStream out;
    list.WriteContours(out);
    // A 4-byte count is followed by 100 headers of 9 bytes, 904 in all. The remaining 50 contours
    // are left out of the count as well, so a reader that trusts it stays in step with the stream.
    ASSERT_EQ(out.bytes.size(), 4u + 100u * 9u);
    EXPECT_EQ(out.bytes[3], 100);
    // Header of contour 0: length (u16), the better score, strength, turning, flags.
    EXPECT_EQ(out.bytes[4], 0);
    EXPECT_EQ(out.bytes[5], 10);
    // Of rank score 30 and quality score 70 the larger one is written.
    EXPECT_EQ(out.bytes[6], 70);
}

TEST(ContourModelRecord, ClientWeightEditsAreBoundsChecked) {
    CModelContourList list;
    CModelContour* c = list.AppendContour();
    c->length = 6;
    ASSERT_TRUE(c->pointWeights.SetCount(6));
    // The pointer c is used again after this append, so the test relies on contours keeping their
    // address when the list grows.
    CModelContour* bare = list.AppendContour();
    bare->length = 6;

    struct Case {
        int32_t index, offset, count;
        int expected;
        std::vector<uint8_t> weights;
    } cases[] = {
        {0, 2, 3, 1, {0, 0, 1, 2, 3, 0}},
        {0, 4, 9, 1, {0, 0, 0, 0, 1, 2}}, // cut to the contour
        {0, 6, 1, 1, {0, 0, 0, 0, 0, 0}}, // at the end: nothing to write
        {0, 7, 1, 0, {0, 0, 0, 0, 0, 0}},
        {0, -1, 2, 0, {0, 0, 0, 0, 0, 0}},
        {0, 0, -2, 0, {0, 0, 0, 0, 0, 0}},
        {1, 0, 2, 0, {}}, // no weights kept
        {2, 0, 2, 0, {}},
        {-1, 0, 2, 0, {}},
    };
    for (const Case& k : cases) {
        // The cases share one contour, so its weights are cleared to keep an earlier edit from
        // showing up in a later comparison.
        std::fill_n(c->pointWeights.Data(), 6, 0);
        VectorOutStream out;
        out.WriteInt(k.index);
        // This field sits where the outgoing point record has the contour length. 999 is far
        // beyond the real 6, and the results show that the cut follows the contour itself: offset
        // 4 leaves room for two weights, whatever this field says.
        out.WriteInt(999);
        out.WriteInt(k.offset);
        out.WriteInt(k.count);
        // Nine weights always follow, as many as the largest count asks for, so no case fails
        // because the stream runs out.
        for (uint8_t v = 1; v <= 9; ++v)
            out.WriteUChar(v);
        CZorRawInStream in(out.bytes.data(), static_cast<int>(out.bytes.size()));
        EXPECT_EQ(list.ReadContourPoints(in), k.expected) << k.index << " " << k.offset << " " << k.count;
        // An empty expectation marks a contour without weights or an index outside the list, where
        // there is nothing to compare.
        if (!k.weights.empty()) {
            EXPECT_EQ(std::vector<uint8_t>(c->pointWeights.Data(), c->pointWeights.Data() + 6), k.weights);
        }
    }
}

TEST(ContourModelLocator, RangesAreCheckedInFieldOrder) {
    CModelLocator locator(0);
    EXPECT_EQ(locator.ValidateParams(), 0);
    locator.field5 = 181;
    EXPECT_EQ(locator.ValidateParams(), -75);
    // The first field goes back into range, so that the next refusal can only come from field14.
    locator.field5 = 30;
    locator.field14 = 2;
    EXPECT_EQ(locator.ValidateParams(), -75);
    // A kind 1 locator's selection level 10 is outside 1..5.
    CModelLocator kind1(1);
    EXPECT_EQ(kind1.ValidateParams(), -75);
    // A parameters-only model forces field 23 on.
    CModelLocator flags(0);
    flags.model.paramsOnly = true;
    EXPECT_EQ(flags.ValidateParams(), 0);
    // Validation is not a pure check: it changes this field in the locator it is called on.
    EXPECT_EQ(flags.field23, 1);
}

// The constructor argument alone selects the defaults. All four locators exist before the first
// check, so settings shared between them by mistake would show up here.
TEST(ContourModelLocator, KindsSetTheirModelDefaults) {
    CModelLocator k0(0), k1(1), k2(2), k3(3);
    EXPECT_TRUE(k0.model.multiLevel);
    EXPECT_FALSE(k1.model.multiLevel);
    EXPECT_EQ(k2.model.workingLevel, 1);
    EXPECT_EQ(k2.model.weightReference, 10);
    EXPECT_EQ(k3.model.weightReference, 1);
    EXPECT_TRUE(k3.model.multiLevel);
    EXPECT_EQ(k0.field3, 3);
    EXPECT_EQ(k1.field4, 10);
}

TEST(ContourModelLocator, SectionsRoundTripAndSectionOneIsWriteOnly) {
    CModelLocator a(0);
    a.field34[3] = -17;
    a.field8 = 12;
    a.field18 = 99;
    a.field55 = -3;
    a.field35[5] = 2.5f;
    a.field32 = 61;
    a.field51 = 4;
    a.field58 = 77;
    // The receiver is of another kind than the sender, so it starts from different model defaults.
    CModelLocator b(2);
    for (int section = 0; section <= 4; ++section) {
        VectorOutStream out;
        EXPECT_EQ(a.Write(out, section), 0);
        CZorRawInStream in(out.bytes.data(), static_cast<int>(out.bytes.size()));
        EXPECT_EQ(b.Read(in, section), 0);
        // Section 1 is read without an error, but its bytes need not be used up, so the remainder
        // is checked for the other sections only.
        if (section != 1) {
            EXPECT_EQ(in.GetRemaining(), 0) << section;
        }
    }
    EXPECT_EQ(b.field34[3], -17);
    EXPECT_EQ(b.field8, 12);
    EXPECT_EQ(b.field3, 3);
    EXPECT_EQ(b.field18, 99);
    EXPECT_EQ(b.field55, -3);
    // 2.5 has an exact binary form, so comparing floats for equality is sound here.
    EXPECT_EQ(b.field35[5], 2.5f);
    EXPECT_TRUE(b.section2Read);
    EXPECT_EQ(b.field32, 61);
    // The sender had 4 and 77 in these two fields. None of the five reads takes them over, and the
    // receiver keeps its own values.
    EXPECT_EQ(b.field51, 0);
    EXPECT_EQ(b.field58, -1);
}

TEST(ContourFieldCells, GridReachesOneCellBeyondTheBox) {
    // (x0 >> shift) - 1, never below 0; not x0 >> (shift - 1).
    EXPECT_EQ(FieldCellBefore(40, 3), 4);
    // Here 8 >> 3 is 1, and one less gives 0 without the clamp; 3 >> 3 is already 0, so the next
    // case needs it.
    EXPECT_EQ(FieldCellBefore(8, 3), 0);
    EXPECT_EQ(FieldCellBefore(3, 3), 0);
    EXPECT_EQ(FieldCellBefore(7, 0), 6);
    // The cell after is (x >> shift) + 1: 40 and 47 both lie in cell 5, so both give 6.
    EXPECT_EQ(FieldCellAfter(40, 3), 6);
    EXPECT_EQ(FieldCellAfter(47, 3), 6);
}
