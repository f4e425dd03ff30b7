// The 2-D reader tool: its records byte for byte and their ranges, the match-string check and the
// relearn input, result records, runs on regions it cannot read in, named parameters and the type
// registration.
#include "codes/matrix/reader2d_sensor.h"

#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/arc_shapes.h"
#include "imaging/shape/straight_shapes.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "inspection/tests/acquisition_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Reads the whole content of a stream into a string, so that records can be compared byte for
// byte. An empty stream gives an empty string without a call to Read.
std::string Drain(CPieceTableStream& s) {
    std::string bytes(s.GetLength(), '\0');
    if (!bytes.empty())
        s.Read(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

// Registers the module first, so the lookup of type 41 finds it even when this is the first test
// to run. The tool belongs to no product, so the unique_ptr can delete it without unlinking.
std::unique_ptr<CReader2DSensor> NewTool() {
    RegisterReader2DSensorModule();
    return std::unique_ptr<CReader2DSensor>(
        static_cast<CReader2DSensor*>(FindSensorModule(41)->CreateSensor()));
}

// Loads one record from bytes; the Load result.
int LoadRecord(CReader2DSensor& tool, int tag, const std::string& bytes) {
    CZorRawInStream in(bytes.data(), static_cast<int>(bytes.size()));
    return tool.Load(in, tag);
}

// Returns the record's body alone: the tag selects what is written but is not itself in the bytes,
// which is why the result can go straight back into LoadRecord.
std::string SaveRecord(CReader2DSensor& tool, int tag) {
    CPieceTableStream out;
    tool.Save(out, tag);
    return Drain(out);
}

TEST(Reader2DSensor, RegistersOnceWithItsModuleValues) {
    RegisterReader2DSensorModule();
    // Counted after the first registration, since an earlier test in the same process may already
    // have registered the module. The second call must leave the count as it is.
    const int count = GetSensorModuleCount();
    RegisterReader2DSensorModule();
    EXPECT_EQ(count, GetSensorModuleCount());
    CSensorModule* m = FindSensorModule(41);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("2D Reader", m->GetDisplayName());
    EXPECT_EQ(1, m->GetSecondValue());
    EXPECT_EQ(7, m->GetThirdValue());
    auto tool = NewTool();
    // A new tool is set to learn, so its first run learns unless the caller clears this.
    EXPECT_EQ(1, tool->DataMatrix.LearnPending);
    EXPECT_EQ(3, tool->m_threshold.GetType());
    EXPECT_EQ(2u, tool->m_threshold.GetFlags());
}

TEST(Reader2DSensor, RecordsRoundTripByteForByte) {
    // Each record with values off their defaults, written in the record's own stream order.
    CPieceTableStream r2, r3, r4, r5, r6;
    // The relearn bit and then the reader type. The order and width of each write below are the
    // stored format itself: a field moved or widened in the tool breaks the byte comparison.
    r2.WriteChar(12);
    r2.WriteUChar(2);
    for (uint8_t b : {0, 7, 3, 20})
        r3.WriteUChar(b);
    r3.WriteShort(40);
    r3.WriteShort(900);
    r3.WriteChar(-3);
    for (uint8_t b : {2, 55, 60, 150})
        r3.WriteUChar(b);
    r3.WriteUInt(0x60);
    r3.WriteShort(-9);
    r3.WriteShort(4);
    for (uint8_t b : {2, 5, 9, 30})
        r3.WriteUChar(b);
    r3.WriteUShort(750);
    for (uint8_t b : {2, 3, 0, 0})
        r3.WriteUChar(b);
    r3.WriteUInt(0xCF);
    r3.WriteUChar(25);
    r3.WriteUChar(1);
    for (double d : {4.5, 120.25, 80.5, -0.75})
        r3.WriteDouble(d);
    r3.WriteUChar(12);
    r3.WriteShort(3);
    for (uint8_t b : {12, 6, 140, 160, 0, 1, 0, 1, 9, 3, 2, 1, 0, 4})
        r4.WriteUChar(b);
    r4.WriteUInt(0x11);
    r4.WriteShort(77);
    for (int16_t v : {1, 24, 5, 2, 1, -1, 4, 2, -7, 1, 8, 9, 0, 3, 4, 5, 6})
        r5.WriteShort(v);
    r6.WriteShort(3);
    // The stored text is quoted and escaped: a doubled backslash stands for one backslash, \q for
    // a quote and \c for a comma. Loaded, it is A, backslash, B, space, quote, comma, as the check
    // on MatchString below spells out.
    r6.WriteString("\"A\\\\B \\q\\c\"");
    struct Case {
        int tag;
        std::string bytes;
    };
    const Case cases[] = {{2, Drain(r2)}, {3, Drain(r3)}, {4, Drain(r4)}, {5, Drain(r5)}, {6, Drain(r6)}};
    auto tool = NewTool();
    // One tool takes all five records in turn, so afterwards it holds every changed value at once
    // and the product file below is saved from that state.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        ASSERT_EQ(0, LoadRecord(*tool, c.tag, c.bytes));
        EXPECT_EQ(c.bytes, SaveRecord(*tool, c.tag));
    }
    EXPECT_EQ(12, tool->DigitalRelearnBit);
    EXPECT_EQ(2, tool->ReaderType);
    EXPECT_DOUBLE_EQ(120.25, tool->DataMatrix.SideLengthA);
    EXPECT_EQ(3, tool->DataMatrix.MinOverallGrade);
    EXPECT_EQ(9, tool->SnowFlake.Density);
    EXPECT_EQ(77, tool->SnowFlake.SpareShort);
    EXPECT_EQ(-1, tool->Ambrotex.Compression);
    EXPECT_EQ(6, tool->Ambrotex.DrawColors[3]);
    EXPECT_STREQ("A\\B \",", tool->MatchString);

    // The whole tool through a product file and back.
    CPieceTableStream file;
    ASSERT_EQ(0, tool->SaveAll(file));
    const std::string saved = Drain(file);
    auto again = NewTool();
    CZorRawInStream in(saved.data(), static_cast<int>(saved.size()));
    int16_t type = 0;
    // The type number stands in front of the tool's data. The reader of the file takes it first,
    // to know which tool to create, and LoadAll continues behind it.
    in.ReadShort(&type);
    EXPECT_EQ(41, type);
    ASSERT_EQ(0, again->LoadAll(in));
    CPieceTableStream back;
    // Saving the reloaded tool must give the same bytes, which also covers fields that have no
    // check of their own here.
    again->SaveAll(back);
    EXPECT_EQ(saved, Drain(back));
}

TEST(Reader2DSensor, ReadsClampToTheirRangesAndShortRecordsFail) {
    auto tool = NewTool();
    // SymbolType 20 is read as 15; ReaderType 7 as 3.
    std::string dm = SaveRecord(*tool, 3);
    dm[0] = 20;
    ASSERT_EQ(0, LoadRecord(*tool, 3, dm));
    EXPECT_EQ(15, tool->DataMatrix.SymbolType);
    // The length is passed explicitly for the two raw bytes. 0xff is read as the signed value -1,
    // so no relearn input is set, and 7 is above the reader type's range.
    ASSERT_EQ(0, LoadRecord(*tool, 2, std::string("\xff\x07", 2)));
    EXPECT_EQ(3, tool->ReaderType);
    EXPECT_EQ(-1, tool->DigitalRelearnBit);

    // A record cut short is refused and the settings stay as they were.
    const std::string before = SaveRecord(*tool, 3);
    // The first byte is changed from the stored 15, so a load that wrote fields before noticing
    // the missing end would show as a changed symbol type.
    dm[0] = 0;
    EXPECT_EQ(SENSOR_ERR_INVALID, LoadRecord(*tool, 3, dm.substr(0, dm.size() - 1)));
    EXPECT_EQ(before, SaveRecord(*tool, 3));
    // The match record begins with a two-byte start value, so one byte already fails there, before
    // any text.
    EXPECT_EQ(SENSOR_ERR_INVALID, LoadRecord(*tool, 6, std::string("\x01", 1)));

    // 250 characters keep 200, and the record after them is still read in step.
    CPieceTableStream r6;
    r6.WriteShort(0);
    r6.WriteString(("\"" + std::string(250, 'x') + "\"").c_str());
    r6.WriteChar(5);
    r6.WriteUChar(1);
    const std::string bytes = Drain(r6);
    // Both records are read from one stream, so the second load starts wherever the first one
    // stopped.
    CZorRawInStream in(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(0, tool->Load(in, 6));
    EXPECT_EQ(std::string(200, 'x'), std::string(tool->MatchString));
    // If the 50 characters beyond the limit stayed in the stream, the next byte would be 'x' and
    // the relearn bit would come out as 120 instead of 5.
    ASSERT_EQ(0, tool->Load(in, 2));
    EXPECT_EQ(5, tool->DigitalRelearnBit);
    EXPECT_EQ(1, tool->ReaderType);
}

TEST(Reader2DSensor, MatchStringCases) {
    struct Case {
        const char* what;
        int start;
        const char* match;
        const char* text;
        int result;
    };
    // A start from 0 up compares the match with the text from that position and lets further text
    // follow. A start of -1 demands equality. For start 2, "CDE" and "ABCD", only "CD" is left,
    // which is too short to match.
    const Case cases[] = {
        {"start beyond the text", 5, "A", "ABCD", -4},
        {"start at the text's end", 4, "A", "ABCD", -4},
        {"prefix from 0", 0, "AB", "ABC", 0},
        {"whole text must equal", -1, "AB", "ABC", -4},
        {"whole text equal", -1, "ABC", "ABC", 0},
        {"inside the text", 1, "BC", "ABCD", 0},
        {"clipped at the text's end", 2, "CDE", "ABCD", -4},
        {"empty match never fails", 3, "", "AB", 0},
        {"other negative start", -2, "A", "A", -4},
    };
    auto tool = NewTool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tool->MatchStart = static_cast<int16_t>(c.start);
        tool->SetMatchString(c.match);
        CReader2DOutput::CDMOutput record;
        record.Text = c.text;
        // A new context for each case, so a bit set by one failure cannot show up in the next.
        CInspectionContext ctx;
        ctx.runKind = RUN_TEST;
        EXPECT_EQ(c.result, tool->CheckMatchString(ctx, record));
        // The mismatch is reported twice, as the return value -4 and as bit 0x1000 in the context,
        // and the two must agree.
        EXPECT_EQ(c.result ? 0x1000u : 0u, ctx.setBits);
    }
}

class Reader2DRelearn : public AcquisitionTest {};

TEST_F(Reader2DRelearn, RelearnInputStoresTheTextAsTheWholeMatch) {
    SetUpPoolOnly();
    const int slot = PopFreeImageSlot();
    ASSERT_GE(slot, 0);
    // Input bit 9 is set on the image slot. The tool can reach it because the draw object is
    // attached to that slot's image and the context points to the draw object.
    SetImageSlotInputFlags(slot, uint64_t{1} << 9);
    CImageDraw draw;
    draw.AttachImage(GetImageSlot(slot), false);
    auto tool = NewTool();
    tool->DigitalRelearnBit = 9;
    tool->MatchStart = 0;
    tool->SetMatchString("OLD");
    CReader2DOutput::CDMOutput record;
    record.Text = "NEW TEXT";
    CInspectionContext ctx;
    ctx.imageManager = &draw;
    ctx.runKind = RUN_TEST; // a test run learns nothing
    EXPECT_EQ(-4, tool->CheckMatchString(ctx, record));
    EXPECT_STREQ("OLD", tool->MatchString);
    ctx.runKind = RUN_LIVE;
    // The failed test run left 0x1000 set. It is cleared so that the later check proves that
    // relearning sets no bit.
    ctx.setBits = 0;
    EXPECT_EQ(0, tool->CheckMatchString(ctx, record));
    EXPECT_STREQ("NEW TEXT", tool->MatchString);
    // Relearning also replaces the start of 0 by -1, so from now on the entire text must equal the
    // learned one and a common beginning is not enough.
    EXPECT_EQ(-1, tool->MatchStart);
    EXPECT_EQ(0u, ctx.setBits);
    // Without the input bit the new match holds.
    tool->DigitalRelearnBit = 8;
    record.Text = "OTHER";
    // Bit 8 is not set on the slot, so nothing is learned and "OTHER" is compared with "NEW TEXT".
    EXPECT_EQ(-4, tool->CheckMatchString(ctx, record));
}

TEST(Reader2DOutput, FreshRecordsAndOutputsAnswer) {
    CReader2DOutput output;
    CResultValue v;
    // No reader ran: the text is unknown and Save writes the base part only.
    EXPECT_FALSE(output.GetResult(v, 128, -1));
    CPieceTableStream base;
    // The qualified call runs the base class's Save alone and gives the bytes that an output
    // without a reader record should write.
    output.CSensorOutput::Save(base);
    CPieceTableStream whole;
    output.Save(whole);
    EXPECT_EQ(Drain(base), Drain(whole));

    ASSERT_NE(nullptr, output.CreateReaderOutput(0));
    // A fresh DataMatrix record already answers: its grade reads as the letter F, and the two
    // figures below as -1.
    ASSERT_TRUE(output.GetResult(v, 134, -1));
    EXPECT_STREQ("F", v.string);
    ASSERT_TRUE(output.GetResult(v, 117, -1));
    EXPECT_DOUBLE_EQ(-1.0, v.number.d);
    ASSERT_TRUE(output.GetResult(v, 125, -1));
    EXPECT_DOUBLE_EQ(-1.0, v.number.d);
    auto& dm = static_cast<CReader2DOutput::CDMOutput&>(*output.GetReaderRecord());
    dm.OverallGrade = 4;
    dm.Text = "HELLO";
    ASSERT_TRUE(output.GetResult(v, 133, -1));
    EXPECT_STREQ("A", v.string);
    ASSERT_TRUE(output.GetResult(v, 128, -1));
    EXPECT_STREQ("HELLO", v.string);
    // The DataMatrix record's stream: kind, quoted text, then its figures.
    CPieceTableStream saved;
    output.GetReaderRecord()->Save(saved);
    const std::string bytes = Drain(saved);
    // The length 8 is needed because the first byte, the kind, is 0 and would end a plain C
    // string. It is followed by five letters and two quotes.
    EXPECT_EQ(std::string("\0\"HELLO\"", 8), bytes.substr(0, 8));
    // The text part is 8 bytes and the figures add 80, so the record has 88 bytes. Any added or
    // resized field changes this sum.
    EXPECT_EQ(8u + 5 * 2 + 5 * 8 + 2 + 2 + 2 + 8 + 2 * 2 + 6 + 2 * 2 + 2, bytes.size());

    // A new record drops the old text.
    output.CreateReaderOutput(0);
    ASSERT_TRUE(output.GetResult(v, 128, -1));
    EXPECT_STREQ("", v.string);

    ASSERT_NE(nullptr, output.CreateReaderOutput(1));
    EXPECT_FALSE(output.GetResult(v, 32, -1));
    ASSERT_NE(nullptr, output.CreateReaderOutput(2));
    // Each kind of record answers its own result numbers: 32 is refused by kind 1 and answered by
    // kind 2, which in turn refuses 36.
    EXPECT_FALSE(output.GetResult(v, 36, -1));
    ASSERT_TRUE(output.GetResult(v, 32, -1));
    EXPECT_EQ(0, v.number.i32);
    EXPECT_EQ(nullptr, output.CreateReaderOutput(3));
}

// A fake camera with a checkerboard of 8-pixel squares, 30 and 200. It holds no sensor: a test
// that adds one to the product must unlink and delete it before the bench goes.
struct Bench {
    Bench() {
        InstallFakeCamera(120, 100, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(119, 99), 1);
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 120; ++x)
                image.GetRows()[y][x] = static_cast<uint8_t>((x / 8 + y / 8) % 2 ? 200 : 30);
        draw.AttachImage(&image, false);
    }
    ~Bench() { RegisterImageServices(ImageServices{}); }
    int Run(CSensor* s) {
        uint32_t bits[2] = {0, 0};
        return RunSensor(&draw, s, kRunKindTestImage, bits, &product, nullptr, 0);
    }
    CReader2DOutput* Output(CSensor* s) { return static_cast<CReader2DOutput*>(s->GetOutput(0, 0)); }

    CProduct product{false};
    CImage image;
    CImageDraw draw;
};

TEST(Reader2DSensor, RunsByReaderTypeAndRegionKind) {
    Bench bench;
    RegisterReader2DSensorModule();
    CSensor* s = CreateSensor(41);
    ASSERT_NE(nullptr, s);
    AddSensorToProduct(&bench.product, s);
    auto* tool = static_cast<CReader2DSensor*>(s);
    ASSERT_EQ(0, s->m_region.Create(7));
    auto& rect = static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape);
    rect.corners[0] = CShapePoint(10, 10);
    rect.corners[1] = CShapePoint(100, 10);
    rect.corners[2] = CShapePoint(100, 80);
    rect.corners[3] = CShapePoint(10, 80);
    rect.UpdateBoundingBox();

    struct Case {
        uint8_t readerType;
        int status;
        bool record;
    };
    // Nothing readable in a checkerboard: each reader reads nothing (-1); type 3 has no record at all.
    for (const Case c : {Case{0, -1, true}, Case{1, -1, true}, Case{2, -1, true}, Case{3, -1, false}}) {
        SCOPED_TRACE(c.readerType);
        // The same sensor runs with one type after another, so the last case also shows that type
        // 3 leaves no record of the reader before it.
        tool->ReaderType = c.readerType;
        EXPECT_EQ(c.status, bench.Run(s));
        CReader2DOutput* out = bench.Output(s);
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.record, out->GetReaderRecord() != nullptr);
    }

    // A region that is not a rectangle fails; its new record stays empty.
    tool->ReaderType = 0;
    // The rectangle is dropped before the new shape is created. The reference rect refers to the
    // old shape and must not be used after this line.
    s->m_region.polymorph.reset();
    ASSERT_EQ(0, s->m_region.Create(5));
    auto& band = static_cast<CShapeOPPpointsTA&>(*s->GetRegion()->shape);
    // A quarter ring about (60, 50): the arc has radius 20 and runs from (80, 50) to (60, 70), and
    // the band axes lie at distance 30. The shape is inside the image, so the refusal is due to
    // its kind and not to its position.
    band.centre = CShapePoint(60, 50);
    band.axis1 = CShapePoint(80, 50);
    band.axis2 = CShapePoint(60, 70);
    band.start = CShapePoint(80, 50);
    band.end = CShapePoint(60, 70);
    band.forward = 1;
    band.bandAxis1 = CShapePoint(90, 50);
    band.bandAxis2 = CShapePoint(60, 80);
    band.UpdateBoundingBox();
    EXPECT_EQ(SENSOR_ERR_INVALID, bench.Run(s));
    CReader2DOutput* out = bench.Output(s);
    ASSERT_NE(nullptr, out);
    ASSERT_NE(nullptr, out->GetReaderRecord());
    CResultValue v;
    ASSERT_TRUE(out->GetResult(v, 128, -1));
    EXPECT_STREQ("", v.string);
    UnlinkSensor(&bench.product, s);
    delete s;
}

TEST(Reader2DSensor, NamedParametersAndResultTables) {
    auto tool = NewTool();
    const CNamedParamTable* table = tool->GetNamedParams();
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(0, table->Set("MatchString", "LOT 7", tool.get()));
    EXPECT_EQ(0, table->Set("DigitalRelearnBit", "-1", tool.get()));
    EXPECT_STREQ("LOT 7", tool->MatchString);

    const CNamedParam* reader = table->Lookup("Reader");
    ASSERT_NE(nullptr, reader);
    // The Reader entry is no plain value: its field in the tool is a selector, which hands out the
    // parameter table and the object of the reader in use.
    auto* selector = static_cast<INamedParamSelector*>(NamedParamField(*reader, tool.get()));
    const CNamedParamTable* nested = nullptr;
    void* object = nullptr;
    const char* kind = nullptr;
    ASSERT_TRUE(selector->GetKind(&nested, &object, &kind));
    EXPECT_STREQ("DataMatrix", kind);
    // Values are passed as text and read as decimal here: 207 is 0xCF. Set returns 0 when the name
    // is known and the value is stored.
    EXPECT_EQ(0, nested->Set("LearnFlags", "207", object));
    EXPECT_EQ(207u, tool->DataMatrix.LearnFlags);
    EXPECT_EQ(1, nested->Set("Density", "3", object)); // not a DataMatrix name

    ASSERT_TRUE(selector->MakeKind("Snowflake"));
    EXPECT_EQ(1, tool->ReaderType);
    // Asked again after each change of reader, because the table and object from the earlier call
    // still belong to the previous one.
    ASSERT_TRUE(selector->GetKind(&nested, &object, &kind));
    EXPECT_STREQ("Snowflake", kind);
    EXPECT_EQ(0, nested->Set("Density", "9", object));
    EXPECT_EQ(9, tool->SnowFlake.Density);
    EXPECT_FALSE(selector->MakeKind("QR"));
    // An unknown kind is refused without touching the reader type chosen before.
    EXPECT_EQ(1, tool->ReaderType);
    // Setting the number by name has the same effect as MakeKind: the selector follows ReaderType
    // and keeps no choice of its own.
    EXPECT_EQ(0, table->Set("ReaderType", "2", tool.get()));
    ASSERT_TRUE(selector->GetKind(&nested, &object, &kind));
    EXPECT_STREQ("Ambrotex", kind);
    EXPECT_EQ(0, nested->Set("BitsPerCell", "6", object));
    EXPECT_EQ(6, tool->Ambrotex.BitsPerCell);
    tool->ReaderType = 3;
    EXPECT_FALSE(selector->GetKind(&nested, &object, &kind));

    // Result tables: the common five, then fourteen for DataMatrix, one for Ambrotex.
    for (auto [type, extra] : {std::pair{0, 14}, std::pair{1, 0}, std::pair{2, 1}}) {
        tool->ReaderType = static_cast<uint8_t>(type);
        CResultDescList list;
        tool->DescribeResults(list);
        CResultDescList base;
        // The base class's entries are counted separately, so the expected total still holds when
        // the base list grows.
        tool->CSensor::DescribeResults(base);
        int count = 0, baseCount = 0;
        while (list.GetAt(count))
            ++count;
        while (base.GetAt(baseCount))
            ++baseCount;
        EXPECT_EQ(baseCount + 5 + extra, count) << type;
    }
    tool->ReaderType = 0;
    CResultDescList list;
    tool->DescribeResults(list);
    ASSERT_NE(nullptr, list.FindByName("UnusedErrorCorrectionGrade"));
    EXPECT_EQ(132, list.FindByName("UnusedErrorCorrectionGrade")->resultId);
}

} // namespace

namespace {

// Kind 1 uploads the grey histogram of the run's region: a header announcing 256 values, 13 data
// records of at most 20 u32 bins, a trailer. Other kinds and a missing region are refused.
TEST(Reader2DSensor, SendDataUploadsTheRegionHistogram) {
    Bench bench;
    RegisterReader2DSensorModule();
    CSensor* s = CreateSensor(41);
    ASSERT_NE(nullptr, s);
    AddSensorToProduct(&bench.product, s);
    ASSERT_EQ(0, s->m_region.Create(7));
    auto& rect = static_cast<CShapeOPPpointsRECT&>(*s->GetRegion()->shape);
    rect.corners[0] = CShapePoint(16, 16);
    rect.corners[1] = CShapePoint(47, 16);
    rect.corners[2] = CShapePoint(47, 31);
    rect.corners[3] = CShapePoint(16, 31);
    rect.UpdateBoundingBox();
    // The run has to come first, because the upload takes the region from the output that this run
    // fills. Reading nothing in the checkerboard, status -1, does not hinder it.
    EXPECT_EQ(-1, bench.Run(s));

    FramePort port;
    CMsgStream* stream = MsgStreamCreate(2048, 2);
    TMState session{};
    session.reply = stream;
    session.port = &port;
    // The kind is checked before anything is sent: the refusal leaves the port without a single
    // frame.
    EXPECT_EQ(185, s->SendData(&bench.draw, bench.Output(s), 2, &session, &port));
    EXPECT_TRUE(port.Frames().empty());
    EXPECT_EQ(0, s->SendData(&bench.draw, bench.Output(s), 1, &session, &port));
    const std::vector<std::string> frames = port.Frames();
    // One header, 13 data records and one trailer. 256 bins at 20 a record fill 12 records with
    // 240 bins and leave 16 for the last.
    ASSERT_EQ(15u, frames.size());
    EXPECT_EQ(32, static_cast<uint8_t>(frames[0][0]));
    EXPECT_EQ(33, static_cast<uint8_t>(frames[14][0]));
    // The bins, big-endian u32 after each data record's type byte.
    std::vector<uint32_t> bins;
    for (size_t f = 1; f < 14; ++f) {
        ASSERT_EQ(34, static_cast<uint8_t>(frames[f][0]));
        // Starts behind the type byte and takes whole groups of four, so a full record of 81 bytes
        // gives 20 bins.
        for (size_t at = 1; at + 4 <= frames[f].size(); at += 4) {
            // Read as unsigned bytes: a plain char of 0x80 or more could be negative and spoil the
            // upper bits of the bin.
            const auto* b = reinterpret_cast<const uint8_t*>(frames[f].data() + at);
            bins.push_back(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
        }
    }
    ASSERT_EQ(256u, bins.size());
    // The scene's squares are 30 and 200: every pixel of the 32 x 16 region is one of them.
    const uint32_t total = bins[30] + bins[200];
    for (int i = 0; i < 256; ++i) {
        if (i != 30 && i != 200) {
            EXPECT_EQ(0u, bins[i]) << i;
        }
    }
    // The region has 32 x 16 = 512 pixels. The limits of 465 and 561 allow one row and one column
    // more or less at its border.
    EXPECT_GE(total, 31u * 15u);
    EXPECT_LE(total, 33u * 17u);
    EXPECT_GT(bins[30], 0u);
    EXPECT_GT(bins[200], 0u);
    MsgStreamDelete(stream);

    CReader2DOutput bare;
    // An output that never ran has no region. It is refused with 181, while an unknown kind gives
    // 185, so a caller can tell the two apart.
    EXPECT_EQ(181, s->SendData(&bench.draw, &bare, 1, &session, &port));
    UnlinkSensor(&bench.product, s);
    delete s;
}

} // namespace

namespace {

TEST(Reader2DDataMatrix, LevelsSettingsAndGrades) {
    DataMatrixReaderParams p;
    int level = -1, minLevel = -1;
    struct Levels {
        uint8_t moduleType, maxSkew, learnPending;
        double moduleSize;
        int width, height, level, minLevel;
    };
    const Levels cases[] = {
        {0, 5, 1, 5.0, 400, 300, 2, 0},   // learning: 300 -> 150 -> 75
        {4, 5, 1, 5.0, 1000, 1000, 0, 0}, // module type 4: full resolution only
        {0, 5, 0, 5.0, 400, 300, 0, 0},   // M = 5.5 is within the target 6: level 0
        {0, 8, 0, 5.0, 400, 300, 1, 0},   // target 4: 5.5 halves once
        {0, 5, 0, 30.0, 400, 300, 3, 2},  // 33 -> 4.1; S = 27 halves twice to 6.75
    };
    for (const Levels& c : cases) {
        p.ModuleType = c.moduleType;
        p.MaxSkew = c.maxSkew;
        p.LearnPending = c.learnPending;
        p.ModuleSize = c.moduleSize;
        // The start level comes from the module size plus a tenth, halved until it is within the
        // target: 30 gives 33, 16.5, 8.25, 4.125, so level 3. The lowest level comes from the size
        // less a tenth: 27, 13.5, 6.75, so level 2. Both results come back through the last two
        // arguments.
        CReader2DSensor::ChooseLevels(p, c.width, c.height, 0, level, minLevel);
        EXPECT_EQ(c.level, level) << c.moduleSize;
        EXPECT_EQ(c.minLevel, minLevel) << c.moduleSize;
    }

    // Settings handed to the finder at factor 4; an angle tolerance of 30 degrees in radians.
    DataMatrixReaderParams q;
    q.LearnPending = 0;
    q.AngleTolerance = 30;
    q.ModuleSize = 8.0;
    CDataMatrixFind f;
    CReader2DSensor::TransferFinderSettings(f, q, false, 4, 0);
    // The lengths are divided by the factor: the default minimum side of 25 becomes 6 and the
    // module size of 8 becomes 2. The maximum of 10000 becomes 2500 and has 4 added to it.
    EXPECT_EQ(6, f.minSide);
    EXPECT_EQ(2504, f.maxSide);
    EXPECT_FLOAT_EQ(2.0f, f.moduleSize);
    EXPECT_NEAR(0.5236f, f.angleTolerance, 1e-4);
    EXPECT_EQ(127, f.minEdgeStrength); // 500 per mille of 255
    q.AngleTolerance = 0;
    CReader2DSensor::TransferFinderSettings(f, q, false, 0, 0);
    // A tolerance of 0 means no limit on the direction and is handed over as pi, half a turn
    // either way. The factor 0 in this call stands for full resolution.
    EXPECT_FLOAT_EQ(3.1415927f, f.angleTolerance);
    // Learning with the default flags (0x4F): symbol type, size, polarity, sides and mirror are left
    // to the finder; the binarisation method (0x10) is not.
    CReader2DSensor::TransferFinderSettings(f, q, true, 0, 0);
    EXPECT_EQ(15, f.eccType);
    EXPECT_EQ(4, f.binarizeMethod);
    EXPECT_EQ(0, f.mirrorMode);
    EXPECT_EQ(0, f.scanProbe.polarity);
    EXPECT_EQ(25, f.minSide);
    EXPECT_EQ(10000, f.maxSide);

    // Grade thresholds, each at its boundary.
    struct Grades {
        double contrast, growth, axial, unused;
        bool found;
        uint8_t decode, contrastGrade, growthGrade, axialGrade, unusedGrade, overall;
    };
    // Print growth is graded by its size without the sign: -0.6 gets 3 and -1.0 still gets 1. In
    // the last row the symbol is not found, so the decode grade 0 pulls the overall grade to 0
    // although the other four are 4.
    const Grades grades[] = {
        {70, 0.5, 0.06, 0.62, true, 4, 4, 4, 4, 4, 4},     {55, -0.6, 0.08, 0.5, true, 4, 3, 3, 3, 3, 3},
        {40, 0.85, 0.1, 0.37, true, 4, 2, 2, 2, 2, 2},     {20, -1.0, 0.12, 0.25, true, 4, 1, 1, 1, 1, 1},
        {19.9, 1.01, 0.121, 0.24, true, 4, 0, 0, 0, 0, 0}, {90, 0, 0, 1, false, 0, 4, 4, 4, 4, 0},
    };
    for (const Grades& g : grades) {
        CReader2DOutput::CDMOutput r;
        r.SymbolContrast = g.contrast;
        r.PrintGrowth = g.growth;
        r.AxialNonuniformity = g.axial;
        r.UnusedErrorCorrection = g.unused;
        // Writes the six grades into the record from the four figures set above. The overall grade
        // is the lowest of the other five.
        CReader2DSensor::GradeDataMatrix(r, g.found);
        // The grades are compared as lists of int, so that a failure prints all six as numbers and
        // not as characters.
        EXPECT_EQ(std::vector<int>(
                      {g.decode, g.contrastGrade, g.growthGrade, g.axialGrade, g.unusedGrade, g.overall}),
                  std::vector<int>({r.DecodeGrade, r.ContrastGrade, r.PrintGrowthGrade,
                                    r.AxialNonuniformityGrade, r.UnusedErrorCorrectionGrade, r.OverallGrade}))
            << g.contrast;
    }
}

} // namespace
