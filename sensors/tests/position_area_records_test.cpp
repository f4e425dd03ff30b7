// The 2D Position family's records: defaults of new tools, the stored form round trip in each
// mode, the locate mode clamp, and the client records that must not write out of bounds.
#include "foundation/msg/msg_stream.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/position/counting_area_sensor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RecordModule : public CSensorModule {
public:
    explicit RecordModule(bool counting) : CSensorModule(counting ? 961 : 962, 1, "Records", 0), m_counting(counting) {}
    ~RecordModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override {
        if (m_counting)
            return new CCountingAreaSensor(this);
        return new CPositionAreaSensor(this, 0);
    }
    bool m_counting;
};

struct Fixture {
    Fixture() {
        InstallFakeCamera(200, 150, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(199, 149), 1);
        draw.AttachImage(&image, false);
        uint8_t** rows = image.GetRows();
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 200; ++x)
                rows[y][x] = uint8_t(x * 7 + y * 13 + (x * y) % 11);
    }
    ~Fixture() { RegisterImageServices(ImageServices{}); }

    CPositionAreaSensor* Add(CProduct& p, bool counting) {
        auto* s = static_cast<CPositionAreaSensor*>(CreateSensor(counting ? 961 : 962));
        EXPECT_NE(nullptr, s);
        AddSensorToProduct(&p, s);
        return s;
    }
    void Regions(CPositionAreaSensor* s, const CIntRect& model, const CIntRect& search) {
        ASSERT_EQ(0, s->m_region.Create(7));
        static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape).SetFromRect(model);
        ASSERT_TRUE(s->m_secondRegion.Create(kShapeRect));
        static_cast<CShapeOPPpointsRECT&>(*s->m_secondRegion.GetShape()).SetFromRect(search);
    }
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, 0, bits, &product, nullptr, 0);
    }

    RecordModule position{false};
    RecordModule counting{true};
    CProduct product{false};
    CImage image;
    CImageDraw draw;
};

std::vector<uint8_t> Bytes(CPieceTableStream& s) {
    std::vector<uint8_t> out(s.GetLength());
    if (!out.empty())
        s.Read(out.data(), static_cast<int>(out.size()));
    return out;
}

// SaveAll of the tool, then LoadAll into a fresh tool of the same kind in another product, whose
// SaveAll must give the same bytes.
void ExpectRoundTrip(Fixture& f, CPositionAreaSensor* s, bool counting) {
    CPieceTableStream first;
    ASSERT_EQ(0, s->SaveAll(first));
    const std::vector<uint8_t> stored = Bytes(first);

    CProduct other(false);
    CPositionAreaSensor* loaded = f.Add(other, counting);
    CPieceTableStream in;
    in.Write(stored.data(), static_cast<int>(stored.size()));
    int16_t module = 0;
    in.ReadShort(&module);
    EXPECT_EQ(s->GetModuleId(), module);
    ASSERT_EQ(0, loaded->LoadAll(in));
    EXPECT_EQ(0u, in.GetLength());
    CPieceTableStream second;
    ASSERT_EQ(0, loaded->SaveAll(second));
    EXPECT_EQ(stored, Bytes(second));
    EXPECT_EQ(s->m_mode, loaded->m_mode);

    // A record cut short fails the load.
    CPieceTableStream cut;
    cut.Write(stored.data(), static_cast<int>(stored.size()) - 3);
    cut.ReadShort(&module);
    CProduct third(false);
    CPositionAreaSensor* broken = f.Add(third, counting);
    EXPECT_NE(0, broken->LoadAll(cut));
}

TEST(PositionAreaRecords, NewToolsAndTheirDefaults) {
    Fixture f;
    CPositionAreaSensor* p = f.Add(f.product, false);
    CPositionAreaSensor* c = f.Add(f.product, true);
    EXPECT_EQ(CPositionAreaSensor::kModeBlob, p->m_mode);
    EXPECT_EQ(3, p->m_threshold.GetType());
    EXPECT_FALSE(p->m_counting);
    EXPECT_EQ(CPositionAreaSensor::kModeBlob, c->m_mode);
    EXPECT_TRUE(c->m_counting);
    EXPECT_TRUE(p->HasSecondRegion());
    EXPECT_FALSE(p->RoiMustFitImage());
    EXPECT_EQ(2, p->m_thirdTime);
    EXPECT_EQ(200u, p->Tally(0).size());
    EXPECT_EQ(150u, p->Tally(1).size());
    EXPECT_EQ(360u, p->Tally(2).size());
    // The counting records carry the count limits: they are longer.
    CPieceTableStream a, b;
    p->Save(a, 9);
    c->Save(b, 9);
    EXPECT_EQ(8u, a.GetLength());
    // Ten doubles and eight ints of tolerances, the switch and two counts.
    EXPECT_EQ(8u + 10 * 8 + 8 * 4 + 1 + 2 * 4, b.GetLength());
    CPieceTableStream ta, tb;
    p->Save(ta, 4);
    c->Save(tb, 4);
    EXPECT_EQ(5u, ta.GetLength());
    EXPECT_EQ(15u, tb.GetLength());
}

TEST(PositionAreaRecords, ReloadedRegionThatFollowsAReferenceMovesTheTaughtPose) {
    for (const bool follows : {true, false}) {
        SCOPED_TRACE(follows ? "bound to a reference" : "no reference");
        Fixture f;
        CPositionAreaSensor* reference = f.Add(f.product, false);
        CPositionAreaSensor* p = f.Add(f.product, false);
        f.Regions(p, CIntRect(40, 30, 80, 60), CIntRect(0, 0, 199, 149));
        p->GetRegion()->referenceId = follows ? int16_t(reference->m_id) : int16_t(-1);
        // An earlier run left its region shape in the second buffer.
        CSensorOutput* earlier = p->GetOutput(1, 0) ? p->GetOutput(1, 0) : p->AppendOutput(1);
        ASSERT_NE(nullptr, earlier);
        earlier->m_regionShape.AssignShapePtr(p->GetRegion()->shape.get());
        // The client's record holds the region moved by (10, 5).
        auto& rect = static_cast<CShapeOPPpointsRECT&>(*p->GetRegion()->shape);
        rect.SetFromRect(CIntRect(50, 35, 90, 65));
        CPieceTableStream record;
        ASSERT_EQ(0, p->Save(record, 0));
        rect.SetFromRect(CIntRect(40, 30, 80, 60));
        // Taught at (100, 50), turned by 90 degrees: the move turns with it.
        p->m_taughtPose.origin = CShapePoint(100, 50);
        p->m_taughtPose.direction = CShapePoint(0, 1);
        ASSERT_EQ(0, p->Load(record, 0));
        EXPECT_NEAR(p->m_taughtPose.origin.x, follows ? 95.0 : 100.0, 1e-3);
        EXPECT_NEAR(p->m_taughtPose.origin.y, follows ? 60.0 : 50.0, 1e-3);
        EXPECT_NEAR(p->m_taughtPose.direction.y, 1.0, 1e-6);
    }
}

TEST(PositionAreaRecords, StoredFormRoundTripsInEachMode) {
    Fixture f;
    {
        SCOPED_TRACE("blob, with a learned blob");
        CPositionAreaSensor* s = f.Add(f.product, false);
        f.Regions(s, CIntRect(10, 10, 60, 60), CIntRect(0, 0, 199, 149));
        s->m_blobModel.values.area = 1234.5;
        s->m_blobModel.values.radius = 17.25;
        s->m_taughtPose = CShapeOffset(CShapePoint(3, 4), CShapePoint(0.6f, 0.8f));
        ExpectRoundTrip(f, s, false);
    }
    {
        SCOPED_TRACE("template, taught from the image");
        CPositionAreaSensor* s = f.Add(f.product, false);
        f.Regions(s, CIntRect(20, 30, 51, 53), CIntRect(0, 0, 199, 149));
        s->m_mode = CPositionAreaSensor::kModeTemplate;
        EXPECT_EQ(0, f.Run(s));
        EXPECT_EQ(32, s->TemplateWidth());
        EXPECT_EQ(24, s->TemplateHeight());
        ExpectRoundTrip(f, s, false);
    }
    {
        SCOPED_TRACE("template mode without template");
        CPositionAreaSensor* s = f.Add(f.product, false);
        f.Regions(s, CIntRect(20, 30, 51, 53), CIntRect(0, 0, 199, 149));
        s->m_mode = CPositionAreaSensor::kModeTemplate;
        CPieceTableStream t;
        s->Save(t, 10);
        EXPECT_EQ(8u, t.GetLength());
        ExpectRoundTrip(f, s, false);
    }
    {
        SCOPED_TRACE("contour model, trained");
        CPositionAreaSensor* s = f.Add(f.product, false);
        f.Regions(s, CIntRect(40, 30, 160, 120), CIntRect(0, 0, 199, 149));
        s->m_mode = CPositionAreaSensor::kModeContour;
        s->m_locator.field38 = 33;
        f.Run(s);
        EXPECT_TRUE(s->m_locator.model.IsTrained());
        ExpectRoundTrip(f, s, false);
    }
    {
        SCOPED_TRACE("counting, blob");
        CPositionAreaSensor* s = f.Add(f.product, true);
        f.Regions(s, CIntRect(10, 10, 60, 60), CIntRect(0, 0, 199, 149));
        s->m_blobParams.minCount = 2;
        s->m_blobParams.maxCount = 5;
        s->m_blobParams.tolerances.radiusMax = 33;
        ExpectRoundTrip(f, s, true);
    }
}

TEST(PositionAreaRecords, LocateModeIsClampedAndAnUnknownModeFails) {
    Fixture f;
    CPositionAreaSensor* s = f.Add(f.product, false);
    f.Regions(s, CIntRect(10, 10, 60, 60), CIntRect(0, 0, 199, 149));
    CPieceTableStream in;
    in.WriteChar(5);
    in.WriteUChar(7);
    ASSERT_EQ(0, s->Load(in, 2));
    EXPECT_EQ(3, s->m_mode);
    EXPECT_EQ(5, s->m_trainInputBit);
    EXPECT_EQ(-1, f.Run(s));
    // Contour lists of a client are not served.
    CPieceTableStream none;
    none.WriteInt(0);
    EXPECT_EQ(-75, s->Load(none, 25));
    // A level header for a level the model does not have is refused.
    CMsgStream msg;
    ASSERT_EQ(0, msg.Allocate(CMsgStream::MAX_CAPACITY, CZorStream::ModeBinary));
    msg.WriteInt(6);
    msg.WriteInt(10);
    msg.WriteDouble(1.0);
    msg.WriteDouble(2.0);
    EXPECT_EQ(-75, s->ReceiveRecord(msg, 28));
    EXPECT_EQ(0, s->m_selectedLevel);
}

// The search settings (tag 8) of a client or a product file: a record with a value outside its range,
// or cut short, is refused and the tool keeps what it had; the counting tool sets its own selection
// level, so that one field is not its client's to get wrong.
TEST(PositionAreaRecords, SearchSettingsOutOfRangeAreRefusedAndKeepTheOldOnes) {
    Fixture f;
    struct Case {
        const char* name;
        int32_t CModelLocator::*field;
        int32_t value;
        bool counting;
        int expected;
    };
    const Case cases[] = {
        {"position tolerance huge", &CModelLocator::field3, 573140848, false, -75},
        {"position tolerance 0", &CModelLocator::field3, 0, false, -75},
        {"position tolerance 10", &CModelLocator::field3, 10, false, 0},
        {"minimum score 101", &CModelLocator::field2, 101, false, -75},
        {"scale tolerance 21", &CModelLocator::field6, 21, false, -75},
        {"edge threshold 256", &CModelLocator::field9, 256, false, -75},
        {"minimum contour length 0", &CModelLocator::field8, 0, false, -75},
        {"field shift 7", &CModelLocator::field17, 7, false, -75},
        {"minimum run 0", &CModelLocator::field24, 0, false, -75},
        {"selection level 6", &CModelLocator::field4, 6, false, -75},
        {"selection level 5", &CModelLocator::field4, 5, false, 0},
        {"counting: selection level 10", &CModelLocator::field4, 10, true, 0},
        {"counting: position tolerance 11", &CModelLocator::field3, 11, true, -75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPositionAreaSensor* s = f.Add(f.product, c.counting);
        s->m_locator.field38 = 33; // a setting of the tool's own, to see it kept
        CPieceTableStream before;
        ASSERT_EQ(0, s->Save(before, 8));
        CModelLocator sent(c.counting ? 1 : 0);
        sent.*c.field = c.value;
        CPieceTableStream record;
        sent.Write(record, 0);
        EXPECT_EQ(c.expected, s->Load(record, 8));
        if (c.expected == 0) {
            EXPECT_EQ(c.value, s->m_locator.*c.field);
            EXPECT_EQ(20, s->m_locator.field38);
        } else {
            CPieceTableStream after;
            ASSERT_EQ(0, s->Save(after, 8));
            EXPECT_EQ(Bytes(before), Bytes(after));
        }
    }
    SCOPED_TRACE("cut short");
    CPositionAreaSensor* s = f.Add(f.product, false);
    CModelLocator sent(0);
    sent.field3 = 7;
    CPieceTableStream full;
    sent.Write(full, 0);
    std::vector<uint8_t> bytes = Bytes(full);
    bytes.pop_back();
    CZorRawInStream cut(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(-75, s->Load(cut, 8));
    EXPECT_EQ(3, s->m_locator.field3);
}

// The template settings (tag 4): the minimum score is a percentage; more is refused with the whole
// record and the tool keeps its settings, for the position and the counting tool alike.
TEST(PositionAreaRecords, TemplateScoreAboveAHundredIsRefused) {
    Fixture f;
    for (const bool counting : {false, true}) {
        for (const uint16_t score : {100, 101, 65535}) {
            SCOPED_TRACE(std::to_string(score) + (counting ? " counting" : ""));
            CPositionAreaSensor* s = f.Add(f.product, counting);
            CAreaTemplateParams sent(counting);
            sent.minScore = score;
            sent.spacing = 3;
            CPieceTableStream record;
            ASSERT_EQ(0, sent.Write(record));
            const bool taken = score <= 100;
            EXPECT_EQ(taken ? 0 : -75, s->Load(record, 4));
            EXPECT_EQ(taken ? score : 70, s->m_templateParams.minScore);
            EXPECT_EQ(taken ? 3 : 10, s->m_templateParams.spacing);
        }
    }
}

// A client's template upload: start, chunks, end.
int Upload(CPositionAreaSensor* s, const std::vector<std::vector<int32_t>>& records, const uint8_t* bytes = nullptr,
           int n = 0) {
    CMsgStream msg;
    EXPECT_EQ(0, msg.Allocate(CMsgStream::MAX_CAPACITY, CZorStream::ModeBinary));
    for (const auto& r : records) {
        if (r[0] == -1) {
            msg.WriteInt(-1);
            msg.WriteUShort(static_cast<uint16_t>(r[1]));
            msg.WriteUShort(static_cast<uint16_t>(r[2]));
        } else {
            for (int32_t v : r)
                msg.WriteInt(v);
        }
    }
    if (bytes)
        msg.Write(bytes, n);
    int result = 0;
    while (msg.Available() > 0 && result == 0)
        result = s->ReceiveRecord(msg, 20);
    return result;
}

TEST(PositionAreaRecords, TemplateUploadReassemblesAcrossRowsAndRefusesBadRangesAndSizes) {
    Fixture f;
    CPositionAreaSensor* s = f.Add(f.product, false);
    std::vector<uint8_t> pixels(12 * 9);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i * 37 % 251);
    ASSERT_EQ(0, Upload(s, {{-1, 12, 9}}));
    // Chunks of 29 bytes cross row ends; the last one reaches past the rows and is cut.
    for (int offset = 0; offset < 12 * 9; offset += 29) {
        const int n = std::min<int>(29, 12 * 9 - offset);
        ASSERT_EQ(0, Upload(s, {{0, offset, n + 5}}, pixels.data() + offset, n));
    }
    ASSERT_EQ(0, Upload(s, {{-2}}));
    ASSERT_EQ(12, s->TemplateWidth());
    ASSERT_EQ(9, s->TemplateHeight());
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x)
            ASSERT_EQ(pixels[size_t(y) * 12 + x], s->TemplateRows()[y][x]) << x << "," << y;

    // A negative offset or length would write before the rows: refused, the template unchanged.
    const uint8_t junk[4] = {1, 2, 3, 4};
    EXPECT_EQ(-75, Upload(s, {{0, -12, 4}}, junk, 4));
    EXPECT_EQ(-75, Upload(s, {{0, 0, -4}}, junk, 4));
    EXPECT_EQ(pixels[0], s->TemplateRows()[0][0]);
    EXPECT_EQ(pixels[1], s->TemplateRows()[0][1]);

    // A side longer than any image is refused before anything is allocated (a client could ask
    // for 65535 x 65535, 4 GB); twice the widest image still fits.
    EXPECT_EQ(-64, Upload(s, {{-1, 4097, 1}}));
    EXPECT_EQ(-64, Upload(s, {{-1, 1, 4097}}));
    EXPECT_EQ(0, Upload(s, {{-1, 4096, 2}}));
    EXPECT_EQ(4096, s->TemplateWidth());
}

TEST(PositionAreaRecords, TrainingBlobIndexBeyondTheBlobsLearnsNothing) {
    Fixture f;
    // Two dark squares on a bright ground.
    uint8_t** rows = f.image.GetRows();
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
            rows[y][x] = ((x >= 20 && x < 50 && y >= 20 && y < 50) || (x >= 120 && x < 160 && y >= 60 && y < 100))
                             ? 30
                             : 220;
    CPositionAreaSensor* s = f.Add(f.product, false);
    f.Regions(s, CIntRect(0, 0, 199, 149), CIntRect(0, 0, 199, 149));
    CPieceTableStream in;
    in.WriteUShort(7);
    ASSERT_EQ(0, s->Load(in, 46));
    EXPECT_EQ(-6, f.Run(s));
    EXPECT_EQ(0.0, s->m_blobModel.values.area);
    // Index 1 names the second blob in label order: the larger square.
    CPieceTableStream second;
    second.WriteUShort(1);
    ASSERT_EQ(0, s->Load(second, 46));
    EXPECT_EQ(0, f.Run(s));
    EXPECT_EQ(1600.0, s->m_blobModel.values.area);
}

} // namespace
