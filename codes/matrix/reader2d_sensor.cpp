// The 2-D reader tool: records, registration, named parameters, the inspection's dispatch and match
// check, drawing, result tables and the histogram upload.
#include "codes/matrix/reader2d_sensor.h"

#include "comms/image/plot_data.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/shape/shape_opp_points.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "vision/histogram/histogram.h"
#include "vision/threshold/threshold_mgr.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Reads fields in their widths, ranged fields clamped into their range (as the clamping reads do);
// any short read fails the whole record.
class RecordReader {
public:
    explicit RecordReader(CZorIStream& s) : m_s(s) {}
    // On a failed read the target keeps its value. Otherwise the value is pulled to the nearer
    // limit: with a range of 0..45 a stored 60 becomes 45.
    void U8(uint8_t& v, int lo = 0, int hi = 255) {
        unsigned char x = 0;
        if (Take(m_s.ReadUChar(&x)))
            v = static_cast<uint8_t>(Clamp(x, lo, hi));
    }
    void S8(int8_t& v) {
        char x = 0;
        if (Take(m_s.ReadChar(&x)))
            v = static_cast<int8_t>(x);
    }
    void S16(int16_t& v, int lo = INT16_MIN, int hi = INT16_MAX) {
        int16_t x = 0;
        if (Take(m_s.ReadShort(&x)))
            v = static_cast<int16_t>(Clamp(x, lo, hi));
    }
    void U16(uint16_t& v, int lo = 0, int hi = 65535) {
        uint16_t x = 0;
        if (Take(m_s.ReadUShort(&x)))
            v = static_cast<uint16_t>(Clamp(x, lo, hi));
    }
    void U32(uint32_t& v) {
        uint32_t x = 0;
        if (Take(m_s.ReadUInt(&x)))
            v = x;
    }
    void F64(double& v) {
        double x = 0;
        if (Take(m_s.ReadDouble(&x)))
            v = x;
    }
    // Asks the stream as well, so a failure it noted itself also rejects the record.
    bool Ok() const { return m_ok && !m_s.HasFailed(); }

private:
    // The failure is sticky: after one bad read no later field is stored, even if its own read
    // reports success. Callers can therefore read a whole record and test Ok once at the end.
    bool Take(int result) {
        m_ok = m_ok && result == 0;
        return m_ok;
    }
    // Works in int, which holds the full range of the 8-bit and 16-bit fields, signed or unsigned,
    // so one function serves them all.
    static int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
    CZorIStream& m_s;
    bool m_ok = true;
};

// The parameter hold of one step; runs share it, writers take it alone. The wait is bounded so a
// stuck holder turns into a failed step, not a hung thread.
constexpr int kHoldMs = 5000;
class Hold {
public:
    // The lock may time out, so each user must test the object before touching the parameters.
    Hold(CSensor& sensor, bool exclusive)
        : m_sensor(sensor), m_held(exclusive ? sensor.LockExclusive(kHoldMs) : sensor.LockShared(kHoldMs)) {}
    ~Hold() {
        // Only a lock that was obtained is given back; after a timeout there is nothing to
        // release.
        if (m_held)
            m_sensor.Unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    explicit operator bool() const { return m_held; }

private:
    CSensor& m_sensor;
    bool m_held;
};

} // namespace

// ---- parameter records ----

int DataMatrixReaderParams::Read(CZorIStream& s) {
    // Reads into a copy and assigns it only when the whole record arrived, so a short record
    // leaves the current parameters untouched. Members that are not in the stream keep their
    // present values through the copy.
    DataMatrixReaderParams p = *this;
    RecordReader r(s);
    // The sequence must stay the same as in Write, because the stream carries no field names. The
    // limits apply to loaded values only; Write stores the members as they are.
    r.U8(p.SymbolType, 0, 15);
    r.U8(p.SymbolSize);
    r.U8(p.ModuleType, 0, 5);
    r.U8(p.MaxSkew, 0, 45);
    r.S16(p.MinSideLength, 20, 10000);
    r.S16(p.MaxSideLength);
    r.S8(p.GradeFlag);
    r.U8(p.MirrorImage, 0, 2);
    r.U8(p.MinBorderScore, 0, 100);
    r.U8(p.SparePercent, 0, 100);
    r.U8(p.MaxAxialNonuniformity, 0, 200);
    r.U32(p.FinderDrawFlags);
    r.S16(p.SpareWord);
    r.S16(p.KeepIndex);
    r.U8(p.BinarizeMethod, 0, 4);
    r.U8(p.SamplingStep, 0, 7);
    r.U8(p.ScanProbeWidth, 1, 100);
    r.U8(p.EdgeGap, 1, 200);
    r.U16(p.MinEdgeStrength, 1, 10000);
    r.U8(p.LearnedOptionA);
    r.U8(p.LearnedOptionB);
    r.U8(p.ScaledWarping);
    // A loaded record replaces the 1 set by the sensor's constructor, so a product saved with 0
    // here does not ask for learning again.
    r.U8(p.LearnPending, 0, 1);
    r.U32(p.LearnFlags);
    r.U8(p.SizeTolerance, 5, 100);
    r.U8(p.FixedFarSides, 0, 1);
    r.F64(p.ModuleSize);
    r.F64(p.SideLengthA);
    r.F64(p.SideLengthB);
    r.F64(p.ExpectedAngle);
    r.U8(p.AngleTolerance, 0, 45);
    r.S16(p.MinOverallGrade);
    if (!r.Ok())
        return SENSOR_ERR_INVALID;
    *this = p;
    return 0;
}

void DataMatrixReaderParams::Write(CZorOStream& s) const {
    // Mirrors Read field by field, in the same order and widths; a field added to one must be
    // added to the other at the same place.
    s.WriteUChar(SymbolType);
    s.WriteUChar(SymbolSize);
    s.WriteUChar(ModuleType);
    s.WriteUChar(MaxSkew);
    s.WriteShort(MinSideLength);
    s.WriteShort(MaxSideLength);
    s.WriteChar(static_cast<char>(GradeFlag));
    s.WriteUChar(MirrorImage);
    s.WriteUChar(MinBorderScore);
    s.WriteUChar(SparePercent);
    s.WriteUChar(MaxAxialNonuniformity);
    s.WriteUInt(FinderDrawFlags);
    s.WriteShort(SpareWord);
    s.WriteShort(KeepIndex);
    s.WriteUChar(BinarizeMethod);
    s.WriteUChar(SamplingStep);
    s.WriteUChar(ScanProbeWidth);
    s.WriteUChar(EdgeGap);
    s.WriteUShort(MinEdgeStrength);
    s.WriteUChar(LearnedOptionA);
    s.WriteUChar(LearnedOptionB);
    s.WriteUChar(ScaledWarping);
    s.WriteUChar(LearnPending);
    s.WriteUInt(LearnFlags);
    s.WriteUChar(SizeTolerance);
    s.WriteUChar(FixedFarSides);
    s.WriteDouble(ModuleSize);
    s.WriteDouble(SideLengthA);
    s.WriteDouble(SideLengthB);
    s.WriteDouble(ExpectedAngle);
    s.WriteUChar(AngleTolerance);
    s.WriteShort(MinOverallGrade);
}

int SnowFlakeReaderParams::Read(CZorIStream& s) {
    // Same scheme as the DataMatrix record: fill a copy, commit it only if every read succeeded.
    SnowFlakeReaderParams p = *this;
    RecordReader r(s);
    r.U8(p.SizeUpper, 1, 31);
    r.U8(p.SizeLower, 1, 31);
    r.U8(p.ScaleA);
    r.U8(p.ScaleB);
    for (uint8_t& o : p.Option)
        r.U8(o, 0, 1);
    r.U8(p.Density, 0, 22);
    r.U8(p.Format);
    r.U8(p.ECC);
    r.U8(p.Color, 0, 1);
    r.U8(p.DensityOption, 0, 1);
    r.U8(p.Mode, 0, 5);
    r.U32(p.DrawFlags);
    r.S16(p.SpareShort, -1, 10000);
    if (!r.Ok())
        return SENSOR_ERR_INVALID;
    *this = p;
    return 0;
}

void SnowFlakeReaderParams::Write(CZorOStream& s) const {
    // All are single bytes, so one loop writes them; the list order is the stream order that Read
    // expects, with the options between ScaleB and Density.
    for (uint8_t b : {SizeUpper, SizeLower, ScaleA, ScaleB, Option[0], Option[1], Option[2], Option[3],
                      Density, Format, ECC, Color, DensityOption, Mode})
        s.WriteUChar(b);
    s.WriteUInt(DrawFlags);
    s.WriteShort(SpareShort);
}

int AmbrotexReaderParams::Read(CZorIStream& s) {
    AmbrotexReaderParams p = *this;
    RecordReader r(s);
    r.S16(p.FixedSize, 0, 1);
    r.S16(p.MatrixSize, 10, 56);
    r.S16(p.IndexContrast, 0, 20);
    r.S16(p.LocateMode, 0, 2);
    r.S16(p.EDACLevel, 0, 2);
    // The valid values run downwards from zero, so a stored 3 becomes 0 and a stored -5 becomes
    // -2.
    r.S16(p.Compression, -2, 0);
    r.S16(p.BitsPerCell, 1, 16);
    r.S16(p.SampleWidth, 1, 8);
    r.S16(p.OptionC);
    r.S16(p.OptionD, 0, 1);
    r.S16(p.OptionE);
    r.S16(p.OptionF);
    r.S16(p.OptionG);
    for (int16_t& c : p.DrawColors)
        r.S16(c);
    if (!r.Ok())
        return SENSOR_ERR_INVALID;
    *this = p;
    return 0;
}

void AmbrotexReaderParams::Write(CZorOStream& s) const {
    // Every field here is a 16-bit value, and the list follows the order of the reads above,
    // ending with the draw colours.
    for (int16_t v : {FixedSize, MatrixSize, IndexContrast, LocateMode, EDACLevel, Compression, BitsPerCell,
                      SampleWidth, OptionC, OptionD, OptionE, OptionF, OptionG, DrawColors[0], DrawColors[1],
                      DrawColors[2], DrawColors[3]})
        s.WriteShort(v);
}

int SnowFlakeDensityOfIndex(int index) {
    if (index < 0 || index > 22)
        return 0;
    // The densities skip 6 and 7: index 5 gives 5, index 6 gives 8 and index 22 gives 24.
    return index <= 5 ? index : index + 2;
}

int SnowFlakeDensityIndex(int density) {
    // Inverts SnowFlakeDensityOfIndex by searching it, so the gap is defined in one place only.
    // Density 9 is found at index 7; a density that no index yields, such as 6 or 25, returns 0,
    // the same answer as for density 0.
    for (int i = 0; i <= 22; ++i)
        if (SnowFlakeDensityOfIndex(i) == density)
            return i;
    return 0;
}

// ---- named parameters ----

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The offsets count from the start of the sensor object, unlike those of the three reader tables,
// which count from their own parameter record. The sensor is not a standard-layout class, hence
// the GCC warning switched off around this function. The entry with a null name ends the list.
const CNamedParamTable& ReaderTable() {
    static CNamedParam entries[] = {
        {"ReaderType", NP_UINT8, static_cast<int32_t>(offsetof(CReader2DSensor, ReaderType)), 0, 0},
        {"DigitalRelearnBit", NP_INT8, static_cast<int32_t>(offsetof(CReader2DSensor, DigitalRelearnBit)), 0,
         0},
        {"MatchString", NP_STRING, static_cast<int32_t>(offsetof(CReader2DSensor, MatchString)), 0, 0},
        {"Reader", 1, static_cast<int32_t>(offsetof(CReader2DSensor, Reader)), 0, NP_FLAG_SELECTOR},
        {nullptr, 0, 0, 0, 0},
    };
    static const CNamedParamTable table(entries);
    return table;
}
#pragma GCC diagnostic pop

const CNamedParamTable& DataMatrixTable() {
    // These offsets are valid only against a DataMatrixReaderParams, so GetKind must hand out this
    // table together with the address of that record.
    static CNamedParam entries[] = {
        {"SymbolType", NP_UINT8, offsetof(DataMatrixReaderParams, SymbolType), 0, 0},
        {"SymbolSize", NP_UINT8, offsetof(DataMatrixReaderParams, SymbolSize), 0, 0},
        {"ModuleType", NP_UINT8, offsetof(DataMatrixReaderParams, ModuleType), 0, 0},
        {"MirrorImage", NP_UINT8, offsetof(DataMatrixReaderParams, MirrorImage), 0, 0},
        {"LearnFlags", NP_UINT32, offsetof(DataMatrixReaderParams, LearnFlags), 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    static const CNamedParamTable table(entries);
    return table;
}

const CNamedParamTable& SnowFlakeTable() {
    static CNamedParam entries[] = {
        {"Color", NP_UINT8, offsetof(SnowFlakeReaderParams, Color), 0, 0},
        {"Density", NP_UINT8, offsetof(SnowFlakeReaderParams, Density), 0, 0},
        {"Format", NP_UINT8, offsetof(SnowFlakeReaderParams, Format), 0, 0},
        {"ECC", NP_UINT8, offsetof(SnowFlakeReaderParams, ECC), 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    static const CNamedParamTable table(entries);
    return table;
}

const CNamedParamTable& AmbrotexTable() {
    static CNamedParam entries[] = {
        {"MatrixSize", NP_UINT16, offsetof(AmbrotexReaderParams, MatrixSize), 0, 0},
        {"SymbolType", NP_UINT16, offsetof(AmbrotexReaderParams, SymbolType), 0, 0},
        {"EDACLevel", NP_UINT16, offsetof(AmbrotexReaderParams, EDACLevel), 0, 0},
        {"Compression", NP_UINT16, offsetof(AmbrotexReaderParams, Compression), 0, 0},
        {"IndexContrast", NP_UINT16, offsetof(AmbrotexReaderParams, IndexContrast), 0, 0},
        {"BitsPerCell", NP_UINT16, offsetof(AmbrotexReaderParams, BitsPerCell), 0, 0},
        {"SampleWidth", NP_UINT16, offsetof(AmbrotexReaderParams, SampleWidth), 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    static const CNamedParamTable table(entries);
    return table;
}

// Indexed by ReaderType, so the order must follow the cases in GetKind. MakeKind compares against
// the same spellings.
const char* const kKindNames[] = {"DataMatrix", "Snowflake", "Ambrotex"};

} // namespace

bool CReader2DSensor::CReaderSelector::GetKind(const CNamedParamTable** table, void** object,
                                               const char** kind) {
    // Table and object are chosen as a pair, since the table's offsets mean nothing for another
    // record.
    switch (m_sensor.ReaderType) {
    case 0:
        *table = &DataMatrixTable();
        *object = &m_sensor.DataMatrix;
        break;
    case 1:
        *table = &SnowFlakeTable();
        *object = &m_sensor.SnowFlake;
        break;
    case 2:
        *table = &AmbrotexTable();
        *object = &m_sensor.Ambrotex;
        break;
    default:
        // A ReaderType of 3, which Load lets through, ends here, so the name table is never
        // indexed beyond its three entries.
        return false;
    }
    *kind = kKindNames[m_sensor.ReaderType];
    return true;
}

bool CReader2DSensor::CReaderSelector::MakeKind(const char* kind) {
    // The comparison is exact, including case: "Snowflake" selects 1, "SnowFlake" selects nothing.
    // A null or unknown name returns false and leaves the reader as it was.
    for (uint8_t i = 0; i < 3; ++i)
        if (kind && std::strcmp(kind, kKindNames[i]) == 0) {
            // Nothing is created, because the sensor holds all three parameter records at once;
            // the settings of the other readers survive a switch.
            m_sensor.ReaderType = i;
            return true;
        }
    return false;
}

const CNamedParamTable* CReader2DSensor::GetNamedParams() {
    return &ReaderTable();
}

// ---- the sensor ----

const uint8_t CReader2DSensor::kOwnTags[6] = {TAG_REGION,    TAG_READER,   TAG_DATAMATRIX,
                                              TAG_SNOWFLAKE, TAG_AMBROTEX, TAG_MATCH};

CReader2DSensor::CReader2DSensor(CSensorModule* module) : CSensor(module) {
    // The first DataMatrix inspection learns the symbol.
    DataMatrix.LearnPending = 1;
    m_threshold.SetDefaultType(3);
    m_threshold.SetFlags(2);
}

CReader2DSensor::~CReader2DSensor() = default;

CSensorOutput* CReader2DSensor::CreateOutput() {
    // Inspect and DrawResults cast their output to this class without a check, so they depend on
    // being given objects made here. Without memory the result is null.
    return new (std::nothrow) CReader2DOutput;
}

int CReader2DSensor::LoadAll(CZorIStream& s) {
    if (const int r = CSensor::LoadAll(s); r != 0)
        return r;
    // Must walk the same list as SaveAll. The reader's own records are stored without a tag, so
    // their place in the sequence is all that identifies them.
    for (uint8_t tag : kOwnTags)
        Load(s, tag);
    // A record cut short fails the product's load rather than leaving defaults in its place.
    return s.HasFailed() ? int(SENSOR_ERR_INVALID) : 0;
}

int CReader2DSensor::SaveAll(CZorOStream& s) {
    if (const int r = CSensor::SaveAll(s); r != 0)
        return r;
    // Reordering kOwnTags changes the format of the saved product.
    for (uint8_t tag : kOwnTags)
        Save(s, tag);
    return 0;
}

int CReader2DSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case TAG_READER: {
        int8_t bit = 0;
        uint8_t reader = 0;
        RecordReader r(s);
        r.S8(bit);
        // The limit is 3, one above the last reader, so a stored 200 becomes 3 and stays "no
        // reader" instead of turning into Ambrotex.
        r.U8(reader, 0, 3);
        if (!r.Ok())
            return SENSOR_ERR_INVALID;
        // Taken after both values were read, so the two members change together and a short record
        // changes neither.
        Hold hold(*this, true);
        if (!hold)
            return SENSOR_ERR_TIMEOUT;
        DigitalRelearnBit = bit;
        ReaderType = reader;
        return 0;
    }
    case TAG_DATAMATRIX:
    case TAG_SNOWFLAKE:
    case TAG_AMBROTEX: {
        // Held across the whole read, because Read copies the current record, alters the copy and
        // writes it back; a change made in between would be lost.
        Hold hold(*this, true);
        if (!hold)
            return SENSOR_ERR_TIMEOUT;
        return tag == TAG_DATAMATRIX  ? DataMatrix.Read(s)
               : tag == TAG_SNOWFLAKE ? SnowFlake.Read(s)
                                      : Ambrotex.Read(s);
    }
    case TAG_MATCH: {
        int16_t start = 0;
        RecordReader r(s);
        r.S16(start);
        if (!r.Ok())
            return SENSOR_ERR_INVALID;
        // The whole quoted text is consumed, so that the records after it stay in step; the
        // first 200 characters are kept.
        CZORString text = ReadQuotedString(s, -1);
        if (s.HasFailed())
            return SENSOR_ERR_INVALID;
        if (text.GetLength() > kMaxMatchRead)
            text = text.Left(kMaxMatchRead);
        // The position and the text are replaced under one hold, so CheckMatchString cannot pair a
        // new text with an old start.
        Hold hold(*this, true);
        if (!hold)
            return SENSOR_ERR_TIMEOUT;
        MatchStart = start;
        MatchString = text;
        return 0;
    }
    default:
        return CSensor::Load(s, tag);
    }
}

int CReader2DSensor::Save(CZorOStream& s, int tag) {
    // The range test relies on the reader's tags being numbered in one run from TAG_READER to
    // TAG_MATCH. Others, such as TAG_REGION, go to the base class before the hold is taken here.
    if (tag < TAG_READER || tag > TAG_MATCH)
        return CSensor::Save(s, tag);
    // Writers change these under the exclusive hold; a save reads them whole.
    Hold hold(*this, false);
    if (!hold)
        return SENSOR_ERR_TIMEOUT;
    switch (tag) {
    case TAG_READER:
        s.WriteChar(static_cast<char>(DigitalRelearnBit));
        s.WriteUChar(ReaderType);
        return 0;
    case TAG_DATAMATRIX:
        DataMatrix.Write(s);
        return 0;
    case TAG_SNOWFLAKE:
        SnowFlake.Write(s);
        return 0;
    case TAG_AMBROTEX:
        Ambrotex.Write(s);
        return 0;
    case TAG_MATCH:
        s.WriteShort(MatchStart);
        s.WriteString(QuoteString(MatchString));
        return 0;
    default:
        return CSensor::Save(s, tag);
    }
}

int CReader2DSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    // The tags are single bytes, so the array's size is also their count.
    return SendTags(session, kOwnTags, static_cast<int>(sizeof kOwnTags));
}

bool CReader2DSensor::SetMatchString(const char* text) {
    // Save, upload and SOAP threads read the string: it changes under the exclusive hold.
    Hold hold(*this, true);
    if (!hold)
        return false;
    // A null text is stored as empty, which switches the match check off. MatchStart keeps its
    // value, so after a relearn, which sets it to -1, the new text must equal the whole read text.
    MatchString = text ? text : "";
    return true;
}

int CReader2DSensor::Inspect(CInspectionContext& ctx, CSensorOutput* output) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CReader2DSensor::Inspect");
    CTimingScope timing(statistic);
    auto* out = static_cast<CReader2DOutput*>(output);
    if (ctx.imageManager)
        ctx.imageManager->SelectMarking(this, 0);
    uint8_t readerType = 0;
    {
        // The type is copied under a short hold and the copy is used from here on, so the record
        // made and the reader run agree even if ReaderType changes meanwhile. The hold ends with
        // this block, before the reader runs.
        Hold hold(*this, false);
        if (!hold)
            return SENSOR_ERR_TIMEOUT;
        readerType = ReaderType;
    }
    // Done before the region check, so a failed inspection does not leave the previous read's
    // record in the output.
    CReader2DOutput::CReaderOutput* record = out->CreateReaderOutput(readerType);
    if (record)
        record->Owner = out;
    // A region the tool cannot read in is a failure, not an empty pass.
    if (!ctx.pixelRegion || ctx.pixelRegion->GetType() != kShapeRect)
        return SENSOR_ERR_INVALID;
    // No record has two causes: for types 0 to 2 the allocation failed, for anything else there is
    // no such reader.
    if (!record)
        return readerType <= 2 ? int(SENSOR_ERR_MEMORY) : int(kErrNoReader);
    int r = kErrNoReader;
    switch (readerType) {
    case 0:
        // The casts in this switch are valid because CreateReaderOutput chose the class from this
        // same readerType; a new reader needs a case in both places.
        r = InspectDM(ctx, static_cast<CReader2DOutput::CDMOutput&>(*record));
        break;
    case 1:
        r = InspectSF(ctx, static_cast<CReader2DOutput::CSFOutput&>(*record));
        break;
    case 2:
        r = InspectAX(ctx, static_cast<CReader2DOutput::CAXOutput&>(*record));
        break;
    default:
        break;
    }
    // The match is checked only after a successful read; a reader's own error is passed on
    // unchanged.
    return r == 0 ? CheckMatchString(ctx, *record) : r;
}

int CReader2DSensor::CheckMatchString(CInspectionContext& ctx, CReader2DOutput::CReaderOutput& record) {
    const char* text = record.Text;
    const int length = record.Text.GetLength();
    int8_t relearnBit = -1;
    CZORString match;
    int start = 0;
    {
        // Copies the three settings under a shared hold and lets it go at the end of the block.
        // Relearning below asks for the exclusive hold, which must not happen while this thread
        // still has the shared one.
        Hold hold(*this, false);
        if (!hold)
            return SENSOR_ERR_TIMEOUT;
        relearnBit = DigitalRelearnBit;
        match = MatchString;
        start = MatchStart;
    }
    // Relearning needs a live run, a relearn bit that is not negative and a training request for
    // that bit.
    if (ctx.runKind == RUN_LIVE && relearnBit >= 0 && IsTrainingRequested(ctx.imageManager, relearnBit)) {
        SetProductModified(1);
        Hold hold(*this, true);
        if (!hold)
            return SENSOR_ERR_TIMEOUT;
        // The text just read becomes the match string, with -1 standing for a comparison of the
        // whole text. This read counts as a match.
        MatchStart = -1;
        MatchString = record.Text;
        return 0;
    }
    const int matchLength = match.GetLength();
    // An empty match string accepts any text.
    if (matchLength == 0)
        return 0;
    bool equal = false;
    if (start == -1) {
        // Lengths are compared first, so a text that merely begins with the match string fails,
        // and memcmp stays within both buffers.
        equal = length == matchLength && std::memcmp(text, match, length) == 0;
    } else if (start >= 0 && start < length) {
        // The text from the start, as long as the match string (clipped to the text), must equal
        // the match string over its length.
        const int n = length - start < matchLength ? length - start : matchLength;
        // With the text "ABC123" and start 3, "123" gives n = 3 and matches, while "1234" also
        // gives n = 3, which is not 4, and fails. A start of 6 lies past the text and leaves equal
        // false, as does a negative start other than -1.
        equal = n == matchLength && std::memcmp(text + start, match, n) == 0;
    }
    if (equal)
        return 0;
    // A mismatch is reported twice: as a bit in the context and as the returned error.
    ctx.setBits |= kMismatchBit;
    return kErrMismatch;
}

int CReader2DSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* output) {
    auto* out = static_cast<CReader2DOutput*>(output);
    CImageDraw* draw = ctx.imageManager;
    CReader2DOutput::CReaderOutput* record = out ? out->GetReaderRecord() : nullptr;
    // The SnowFlake record does not derive from CDMAXOutput and has no corners, so it must be
    // turned away before the cast below. The other two kinds both derive from it.
    if (!draw || !record || record->ReaderKind == CReader2DOutput::kSnowFlake)
        return 0;
    auto& r = static_cast<CReader2DOutput::CDMAXOutput&>(*record);
    if (!r.CornersValid)
        return 0;
    // The outline's colour depends on whether any text was read, so a symbol that was located but
    // not decoded is drawn differently.
    const uint8_t colour = r.Text.GetLength() > 0 ? 4 : 2;
    for (int i = 0; i < 4; ++i) {
        const auto& a = r.Corners[i];
        // The modulo closes the outline: after corner 3 comes corner 0.
        const auto& b = r.Corners[(i + 1) % 4];
        // Coordinates are cut to whole pixels, so 10.9 becomes 10. The first two sides, 0-1 and
        // 1-2, get a different line argument from the last two.
        draw->DrawLine(static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(b.x),
                       static_cast<int>(b.y), i < 2 ? 1 : 0, colour);
    }
    return 0;
}

namespace {

// The type text must agree with the member that GetResult fills for the id: "D" for number.d, "I"
// for number.i32, the string type for string. Id 128 is answered by every reader record; the frame
// ids pass through to the common output.
const CResultDesc kCommonResults[] = {
    {"Frame", "L$Frame;", 1700, -1, -1},     {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},          {"Frame.Y", "D", 1702, -1, -1},
    {"String", "LZOR/String;", 128, -1, -1},
};

// Each id here needs its case in CDMOutput::GetResult. The grades are offered as strings because
// that method turns them into letters.
const CResultDesc kDataMatrixResults[] = {
    {"AxialNonuniformity", "D", 119, -1, -1},
    {"AxialNonuniformityGrade", "LZOR/String;", 129, -1, -1},
    {"BorderIntegrity", "D", 121, -1, -1},
    {"ContrastGrade", "LZOR/String;", 131, -1, -1},
    {"DecodeGrade", "LZOR/String;", 134, -1, -1},
    {"NumErrors", "I", 32, -1, -1},
    {"OverallGrade", "LZOR/String;", 133, -1, -1},
    {"PrintGrowth", "D", 118, -1, -1},
    {"PrintGrowthGrade", "LZOR/String;", 130, -1, -1},
    {"SymbolContrast", "D", 117, -1, -1},
    {"SymbolSize", "I", 36, -1, -1},
    {"SymbolSkew", "D", 125, -1, -1},
    {"UnusedErrorCorrection", "D", 120, -1, -1},
    {"UnusedErrorCorrectionGrade", "LZOR/String;", 132, -1, -1},
};

// Shares id 32 with the DataMatrix table; the Ambrotex record answers it from its own 32-bit
// count.
const CResultDesc kAmbrotexResults[] = {
    {"NumErrors", "I", 32, -1, -1},
};

} // namespace

void CReader2DSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kCommonResults, static_cast<int>(std::size(kCommonResults)));
    // The list follows the reader selected at the time of the call. SnowFlake adds nothing, as its
    // record answers only the text.
    if (ReaderType == 0)
        list.AddTable(kDataMatrixResults, static_cast<int>(std::size(kDataMatrixResults)));
    else if (ReaderType == 2)
        list.AddTable(kAmbrotexResults, static_cast<int>(std::size(kAmbrotexResults)));
}

int CReader2DSensor::SendData(CImageDraw* im, CSensorOutput* output, int kind, TMState* session,
                              CPort* port) {
    if (!output || !output->m_regionShape.GetShape() || !im)
        return 181;
    CThresholdMgr manager;
    if (!manager.IsValid())
        return 192;
    // Translates the manager's failures into this method's codes: -7 gives 192, like the failed
    // allocations here, a timeout gives 186 and anything else 181.
    if (const int r = manager.Configure(m_threshold, this, 0, nullptr); r != 0)
        return r == -7 ? 192 : r == SENSOR_ERR_TIMEOUT ? 186 : 181;
    // Tested after the threshold setup, so a threshold error is reported before an unsupported
    // kind.
    if (kind != 1)
        return 185;
    CRunRegion region;
    if (output->m_regionShape.BuildRegion(region, 1, 0) < 0)
        return 181;
    const _POINTPAIR w = im->GetWindow();
    // Clipped to the image window, so that AddRegion does not follow the row table to pixels
    // outside it.
    if (!region.IsEmpty())
        region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    // Catches both a region that was empty from the start and one that lay wholly outside the
    // window. The bounds used below need at least one pixel.
    if (region.IsEmpty())
        return 191;
    CHistogram histogram;
    if (!histogram.Allocate())
        return 192;
    histogram.AddRegion(im->GetRowTable(), region, CPackedPoint(region.bounds.x0, region.bounds.y0),
                        CPackedPoint(region.bounds.x1, region.bounds.y1));
    uint32_t bins[256];
    // Copied into a plain array of 32-bit counts, the form in which the bins are handed to
    // SendHistogram.
    for (int i = 0; i < 256; ++i)
        bins[i] = static_cast<uint32_t>(histogram.GetBins()[i]);
    PlotSeries series;
    series.slot = im->GetImageIndex();
    series.productHandle = static_cast<int16_t>(GetProductHandle(m_product));
    series.sensorId = static_cast<int16_t>(m_id);
    series.selector = output->m_outputNumber;
    series.stream = session ? session->reply : nullptr;
    // An explicit port wins, then the session's peer, then the session's own port; with neither
    // port nor session it stays null.
    series.port = port ? port : session ? (session->peer ? session->peer : session->port) : nullptr;
    series.axis[0] = -1;
    SendHistogram(series, 1, bins);
    return 0;
}

// ---- registration ----

namespace {

class CCReader2DSensorModule163 : public CSensorModule {
public:
    CCReader2DSensorModule163() : CSensorModule(kReader2DType, 1, "2D Reader", 7) {}
    // Each sensor is given this module's address, so the module has to outlive the sensors it
    // creates.
    CSensor* CreateSensor() override { return new (std::nothrow) CReader2DSensor(this); }
};

} // namespace

void RegisterReader2DSensorModule() {
    // A local static is constructed on the first call only, so calling this again adds no second
    // module, and the object lasts until the program ends.
    static CCReader2DSensorModule163 module;
}
