// Threshold selection records: type table, defaults, stored form, refusals.
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "inspection/sensor/sensor.h"
#include "inspection/threshold/thr_params.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A stream that is written and then read back as text. Both halves are switched, since the reading
// side must expect the encoding the writing side used.
struct TextStream : CPieceTableStream {
    TextStream() {
        CZorIStream::SetMode(ModeText);
        CZorOStream::SetMode(ModeText);
    }
};

// Returns just the bytes written. The longest record used here, the adaptive one, takes 7 bytes,
// so 64 leaves ample room.
Bytes Save(const CThrMgrParams& p) {
    uint8_t block[64];
    CZorRawOutStream out(block, sizeof block);
    EXPECT_EQ(0, p.Save(out));
    return Bytes(block, block + out.GetLength());
}

int Load(CThrMgrParams& p, const Bytes& bytes) {
    CZorRawInStream in(bytes.data(), static_cast<int>(bytes.size()));
    return p.Load(in);
}

TEST(ThresholdParams, TypeTableAndDefaults) {
    CThrMgrParams p;
    EXPECT_EQ(p.GetType(), -1);
    EXPECT_EQ(p.GetParams(), nullptr);
    EXPECT_FALSE(p.IsChanged());

    // 32 is type 0 with bit 0x20 set: the class is the same as for 0, but the default level is
    // 1000 instead of 5000.
    ASSERT_EQ(0, p.SetType(32));
    EXPECT_EQ(p.GetType(), 32);
    EXPECT_EQ(static_cast<CFixedThrPrm*>(p.GetParams())->level, 1000);
    ASSERT_EQ(0, p.SetType(0));
    EXPECT_EQ(static_cast<CFixedThrPrm*>(p.GetParams())->level, 5000);
    ASSERT_EQ(0, p.SetType(10));
    EXPECT_EQ(static_cast<CFixedThrPrm*>(p.GetParams())->level, 1000);
    EXPECT_TRUE(p.IsChanged());

    // 35 is 32 + 3 and must give the same class as 3. The codes 64 and 66 are the two ends of the
    // text reading range.
    const struct {
        int code;
        const std::type_info& type;
    } classes[] = {{1, typeid(CPercentContrastPrm)}, {3, typeid(CAutobimodalPrm)}, {35, typeid(CAutobimodalPrm)},
                   {4, typeid(CAdaptivePrm)},        {5, typeid(CReferencePrm)},   {8, typeid(CWindowThresholdPrm)},
                   {9, typeid(CGradientEdgePrm)},    {64, typeid(COCRThrPrm)},     {66, typeid(COCRThrPrm)}};
    for (const auto& c : classes) {
        ASSERT_EQ(0, p.SetType(c.code)) << c.code;
        // Dereferencing the pointer makes typeid report the dynamic class rather than CThrParams.
        const auto* params = p.GetParams();
        EXPECT_EQ(typeid(*params), c.type) << c.code;
    }

    // Codes outside the table are refused and the old record survives.
    CThrParams* before = p.GetParams();
    // The flag does not rescue an unknown base: 34 reduces to 2 and 63 to 31, neither of which is
    // in the table. 67 lies just past the last text reading code.
    for (int code : {2, 6, 7, 11, 34, 63, 67, 200, -2, -33})
        EXPECT_EQ(-75, p.SetType(code)) << code;
    EXPECT_EQ(p.GetType(), 66);
    EXPECT_EQ(p.GetParams(), before);
    // Unlike the other negative codes, -1 is accepted and drops the record.
    ASSERT_EQ(0, p.SetType(-1));
    EXPECT_EQ(p.GetParams(), nullptr);
}

TEST(ThresholdParams, StoredRecordsRoundTripByteForByte) {
    // Each row is the type byte followed by the values, high byte first. 0x0F 0xA0 is 4000, so the
    // row for type 0 differs from the default of 5000 and cannot pass by leaving the record
    // untouched. 0xFF 0xFF is the level -1, and 0x20 shows that the flag bit is stored too.
    const struct {
        int type;
        Bytes bytes;
    } cases[] = {
        {0, {0x00, 0x0F, 0xA0}},
        {32, {0x20, 0xFF, 0xFF}},
        {10, {0x0A, 0x27, 0x10}},
        {8, {0x08, 0x03, 0xE8, 0x07, 0xD0}},
        {1, {0x01, 0x80, 0x01}},
        {3, {0x03, 0x01}},
        {4, {0x04, 0x0D, 0xAC, 0x00, 0x03, 0xFF, 0xFE}},
        {5, {0x05, 0x00, 0x2A}},
        {9, {0x09, 0x00, 0x14, 0x02}},
        {65, {0x41, 0x13, 0x88, 0x01, 0x02, 0x03}},
        {-1, {0xFF}},
    };
    for (const auto& c : cases) {
        CThrMgrParams p;
        ASSERT_EQ(0, Load(p, c.bytes)) << c.type;
        EXPECT_EQ(p.GetType(), c.type);
        EXPECT_EQ(Save(p), c.bytes) << c.type;
        // The copy must save the same bytes from a record of its own.
        CThrMgrParams copy(p);
        EXPECT_EQ(Save(copy), c.bytes) << c.type;
    }
    // Text encoding prints signed fields signed and reads them back.
    CThrMgrParams p;
    ASSERT_EQ(0, Load(p, {0x04, 0x0D, 0xAC, 0x00, 0x03, 0xFF, 0xFE}));
    TextStream text;
    ASSERT_EQ(0, p.Save(text));
    CThrMgrParams q;
    ASSERT_EQ(0, q.Load(text));
    EXPECT_TRUE(p.GetParams()->Equals(*q.GetParams()));
}

TEST(ThresholdParams, LoadedValuesAndRefusals) {
    CThrMgrParams p;
    // Adaptive: minimum contrast comes back sign-extended, fill-gaps returns to its default.
    ASSERT_EQ(0, Load(p, {0x04, 0x0D, 0xAC, 0x00, 0x03, 0xFF, 0xFE}));
    auto* a = static_cast<CAdaptivePrm*>(p.GetParams());
    EXPECT_EQ(a->percent, 3500);
    EXPECT_EQ(a->blockSize, 3);
    EXPECT_EQ(a->minContrast, -2);
    EXPECT_EQ(a->fillGaps, 1);

    // A fixed level of 10001 is refused and the default stays; -1 is accepted.
    CThrMgrParams f;
    // 0x2711 is 10001. The type is taken before the value is read, so the object is already of
    // type 0 and holds that type's default record.
    EXPECT_EQ(-75, Load(f, {0x00, 0x27, 0x11}));
    EXPECT_EQ(static_cast<CFixedThrPrm*>(f.GetParams())->level, 5000);
    EXPECT_EQ(0, Load(f, {0x00, 0xFF, 0xFF}));
    EXPECT_EQ(static_cast<CFixedThrPrm*>(f.GetParams())->level, -1);
    CThrMgrParams w;
    // The low level, 1000, is valid and only the high one is not, yet the low one must not be
    // stored either.
    EXPECT_EQ(-75, Load(w, {0x08, 0x03, 0xE8, 0x27, 0x11}));
    EXPECT_EQ(static_cast<CWindowThresholdPrm*>(w.GetParams())->level, 5000);
    // A cut-short record keeps what was held.
    EXPECT_NE(0, Load(w, {0x08, 0x03}));
    EXPECT_EQ(static_cast<CWindowThresholdPrm*>(w.GetParams())->level, 5000);
    // Unknown stored type: refused, nothing created.
    CThrMgrParams u;
    EXPECT_EQ(-75, Load(u, {0x02, 0x00}));
    EXPECT_EQ(u.GetType(), -1);

    f.SetType(0);
    // A fixed level turns the percentage into 1/10000 units, 40 * 100 = 4000, while percent of
    // contrast further down takes the 40 unscaled.
    f.SetLevel(40);
    EXPECT_EQ(static_cast<CFixedThrPrm*>(f.GetParams())->level, 4000);
    f.SetType(1);
    f.SetLevel(40);
    EXPECT_EQ(static_cast<CPercentContrastPrm*>(f.GetParams())->percent, 40);
}

TEST(ThresholdParams, ReferenceIdSurvivesAndIsCollected) {
    CThrMgrParams p;
    ASSERT_EQ(0, Load(p, {0x05, 0x00, 0x2A}));
    CSensorIdList list;
    EXPECT_TRUE(p.CollectReferences(list));
    EXPECT_TRUE(list.Contains(42));
    CThrMgrParams none;
    // A new reference record has the id 0xFFFF, meaning none. Collecting succeeds but adds
    // nothing.
    none.SetType(5);
    CSensorIdList empty;
    EXPECT_TRUE(none.CollectReferences(empty));
    EXPECT_EQ(empty.GetCount(), 0);
}

} // namespace

namespace {

// The smallest sensor that can be created, used to reach the tagged Save and Load of CSensor.
class ThresholdSensor : public CSensor {
public:
    ThresholdSensor() : CSensor(nullptr) {}
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
};

TEST(ThresholdParams, SensorTagStoresTheWholeSelection) {
    ThresholdSensor a;
    ASSERT_EQ(0, a.m_threshold.SetType(9));
    auto* g = static_cast<CGradientEdgePrm*>(a.m_threshold.GetParams());
    // Both values differ from the defaults of 10 and 1, so a load that restored only the type
    // would fail the comparison.
    g->strength = 300;
    g->polarity = 2;
    CPieceTableStream s;
    ASSERT_EQ(0, a.Save(s, CSensor::TAG_THRESHOLD));
    ThresholdSensor b;
    ASSERT_EQ(0, b.Load(s, CSensor::TAG_THRESHOLD));
    EXPECT_EQ(b.m_threshold.GetType(), 9);
    EXPECT_TRUE(a.m_threshold.GetParams()->Equals(*b.m_threshold.GetParams()));
    // No bytes left over means that Load consumed everything Save wrote for this tag.
    EXPECT_EQ(0u, s.GetLength());
}

} // namespace
