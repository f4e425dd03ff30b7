/*
 * Implements a sensor that reads a bar code inside an image region, optionally grades its print,
 * compares the text with an expected string and reports the results. Load and Save move the
 * settings as tagged records whose fields carry no names or lengths, so both must list the same
 * fields in the same order. Inspect resets the output, configures its threshold manager, searches
 * by region shape, then grades and compares. The output keeps what the run found until the next
 * reset, and GetResult, Save and SendData draw on it afterwards.
 */
#include "codes/linear/bc_sensor.h"

#include "codes/linear/bc_grader.h"
#include "codes/linear/line_cache.h"

#include "comms/image/plot_data.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "inspection/threshold/thr_params.h"

#include <cstring>
#include <new>

namespace {

// LoadAll looks for exactly this value to tell that a record failed, so Load must return it for
// every stream error in its own tags.
constexpr int kErrStream = -79;
constexpr int kMaxMatchRead = 1000;

// The number after the type is the id that CBCOutput::GetResult switches on. A new row needs a
// case there, and the count of 9 passed in DescribeResults must grow with it.
const CResultDesc kBarcodeResults[] = {{"BarcodeActualHeight", "I", 900, -1, -1},
                                       {"BarcodeHeightMax", "I", 901, -1, -1},
                                       {"BarcodeHeightMin", "I", 902, -1, -1},
                                       {"Contrast", "I", 20, -1, -1},
                                       {"MaxIntensity", "I", 17, -1, -1},
                                       {"MinIntensity", "I", 16, -1, -1},
                                       {"NumErrors", "I", 32, -1, -1},
                                       {"String", "LZOR/String;", 128, -1, -1},
                                       {"Threshold", "I", 21, -1, -1}};
// These ids are answered by GetResult for any symbology, but DescribeResults offers the rows only
// for the PDF-type codes it tests for.
const CResultDesc kPdfResults[] = {{"NumPDFErrorCorrectionCodeWords", "I", 593, -1, -1},
                                   {"NumUnusedPDFErrorCorrectionCodeWords", "I", 594, -1, -1}};

// Ties the sensor type to its factory. CreateSensor uses the non-throwing new, so it gives null
// when memory runs out.
class CCBCSensorModule77 : public CSensorModule {
public:
    CCBCSensorModule77() : CSensorModule(kBarcodeSensorType, 1, "One-D Barcode", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CBCSensor(this); }
};

// The stream reads into a char, so the value passes through a local one. The read's own code is
// returned unchanged, which lets Load OR many of them together.
int ReadInt8(CZorIStream& s, int8_t& v) {
    char c = static_cast<char>(v);
    const int r = s.ReadChar(&c);
    v = static_cast<int8_t>(c);
    return r;
}

// Reads one unsigned byte into a wider field: a stored 0xFF arrives as 255, not as -1. Save writes
// such fields back as a single byte, so only 0 to 255 survive a round trip.
int ReadUInt8AsInt(CZorIStream& s, int32_t& v) {
    unsigned char c = static_cast<unsigned char>(v);
    const int r = s.ReadUChar(&c);
    v = c;
    return r;
}

} // namespace

// Later calls find the static already built, so calling this twice makes no second module.
void RegisterBarcodeSensorModules() {
    // Made on the first call and kept for the program's life: the registry holds it.
    static CCBCSensorModule77 module;
}

// ---- output ----

CBCOutput::CBCOutput() {
    // A constructor cannot return an error, so CreateOutput checks the capacity afterwards to
    // learn whether this reservation worked.
    crossings.Reserve(1000);
}

void CBCOutput::Reset() {
    ResetForRun();
}

// Brings every result back to its "nothing found" value and makes the objects a run needs. Returns
// -64 when memory runs out, otherwise the result of ResetThreshold; Inspect stops on -64.
int CBCOutput::ResetForRun(bool grading) {
    const int r = ResetThreshold();
    antialiased.Release();
    smooth.Clear();
    // Starting values span the whole 8-bit range, 255 - 0 = 255, while -1 and the kBC constants
    // below mark values not measured. A run that fails early therefore shows nothing from the run
    // before.
    minIntensity = 0;
    maxIntensity = 255;
    contrast = 255;
    threshold = -1;
    learnedThreshold = -1;
    string = "";
    errorCount = 0;
    symbology = -1;
    winnerIndex = -1;
    pdfCodewords = pdfUnusedCodewords = -1;
    pdfKind = -1;
    direction = -1;
    angle = kBCNoAngle;
    stackedMode = 0;
    profileDeferred = false;
    stackedReference = -1;
    compositeSeen = 0;
    compositeKind = -1;
    compositeLine = {{-1, -1}, {-1, -1}};
    compositeSide[0] = compositeSide[1] = 0;
    compositeModule = 0;
    compositeReserved = {{0, 0}, {0, 0}};
    for (int16_t& p : scanPoints)
        p = -1;
    expectedHeight = length = kBCNone;
    spacingUsed = 255;
    minHeight = maxHeight = actualHeight = kBCNone;
    // Dropped even when grading is off; otherwise GetResult and Save would go on reporting the
    // grades of an earlier run.
    grades.reset();
    if (grading) {
        grades.reset(new (std::nothrow) CBCGrades);
        // An object whose Create failed is thrown away, so a non-null pointer means the grades can
        // be used.
        if (!grades || grades->Create() != 0) {
            grades.reset();
            return -64;
        }
    }
    // Both arrays hold one entry per symbology code. They are allocated on the first run and
    // afterwards only reset, which spares each later run the allocation.
    if (!leaders) {
        leaders.reset(new (std::nothrow) CBCDescription[BC_CODE_COUNT]);
        runnersUp.reset(new (std::nothrow) CBCDescription[BC_CODE_COUNT]);
        if (!leaders || !runnersUp) {
            // Both go if either failed: the else branch tests leaders alone and then uses
            // runnersUp too. With both null, the next run tries the allocation again.
            leaders.reset();
            runnersUp.reset();
            return -64;
        }
    } else {
        for (int i = 0; i < BC_CODE_COUNT; ++i) {
            leaders[i].Reset();
            runnersUp[i].Reset();
        }
    }
    return r;
}

// Unlike a reset, this gives the memory back; the next ResetForRun allocates the two arrays anew.
void CBCOutput::Clear() {
    string = "";
    grades.reset();
    leaders.reset();
    runnersUp.reset();
    CThresholdingSensorOutput::Clear();
}

int CBCOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    s.WriteShort(minIntensity);
    s.WriteShort(maxIntensity);
    s.WriteShort(contrast);
    s.WriteShort(threshold);
    s.WriteShort(learnedThreshold);
    s.WriteShort(static_cast<int16_t>(errorCount));
    // The length written is that of the quoted text, because quoting can make it differ from the
    // length of string.
    const CZORString quoted = QuoteString(string);
    s.Write(static_cast<const char*>(quoted), quoted.GetLength());
    s.WriteInt(symbology);
    s.WriteInt(direction);
    s.WriteInt(angle);
    s.WriteChar(static_cast<char>(spacingUsed));
    s.WriteInt(minHeight);
    s.WriteInt(maxHeight);
    s.WriteInt(actualHeight);
    s.WriteInt(length);
    // Without grading results the record ends here; that is the normal record of a tool that
    // does not grade, so it is no failure.
    if (grades && grades->HasRecords())
        return grades->Save(s);
    return 0;
}

// Grades are asked first, then this class's own ids, then the base class. An id the grades answer
// thus hides the same id further down.
bool CBCOutput::GetResult(CResultValue& v, int id, int index) {
    if (grades && grades->GetResult(v, id, index))
        return true;
    switch (id) {
    case 16:
        v.number.i32 = minIntensity;
        return true;
    case 17:
        v.number.i32 = maxIntensity;
        return true;
    case 20:
        v.number.i32 = contrast;
        return true;
    case 21:
        v.number.i32 = threshold;
        return true;
    case 32:
        v.number.i32 = errorCount;
        return true;
    case 128:
        v.string = string;
        // Points at the member itself, not at a copy, so it is valid only while this output lives,
        // and the next reset empties the text behind it.
        v.data = &string;
        return true;
    case 900:
        v.number.i32 = actualHeight;
        return true;
    case 901:
        v.number.i32 = maxHeight;
        return true;
    case 902:
        v.number.i32 = minHeight;
        return true;
    case 593:
        // Stays at the -1 set by ResetForRun unless a reader filled it in.
        v.number.i32 = pdfCodewords;
        return true;
    case 594:
        v.number.i32 = pdfUnusedCodewords;
        return true;
    default:
        return CThresholdingSensorOutput::GetResult(v, id, index);
    }
}

// ---- sensor ----

CBCSensor::CBCSensor(CSensorModule* module) : CSensor(module) {
    m_threshold.SetDefaultType(THR_TYPE_FIXED_LOW);
    m_threshold.SetFlags(2);
}

// Returns a complete output or null. The constructor's allocations are checked here, so a caller
// never receives an output without a valid threshold manager or crossing buffer.
CSensorOutput* CBCSensor::CreateOutput() {
    auto* out = new (std::nothrow) CBCOutput;
    if (out &&
        (!out->HasThresholdMgr() || !out->GetThresholdMgr()->IsValid() || out->crossings.m_capacity == 0)) {
        delete out;
        return nullptr;
    }
    return out;
}

// Reads one record. Results are collected in bad, so one failed read fails the record, but fields
// are assigned as they are read and are not rolled back. Tags not listed here go to the base
// class.
int CBCSensor::Load(CZorIStream& s, int tag) {
    // A read past the record's end fails the record; no value read so far is taken as a default.
    int bad = 0;
    switch (tag) {
    case 2: {
        bad |= ReadInt8(s, scanSpacing);
        bad |= s.ReadUChar(&singleRead);
        bad |= s.ReadUChar(&useCodeSize);
        bad |= ReadUInt8AsInt(s, profileMode);
        bad |= s.ReadInt(&m_desc.minHeight);
        bad |= s.ReadInt(&m_desc.maxHeight);
        bad |= ReadInt8(s, sizeTolerance);
        bad |= s.ReadInt(&m_desc.length);
        // The expected height is the middle of the limits: 100 and 140 give 120. The sum is made
        // in 64 bits because two large limits could overflow 32. If either limit is not positive,
        // height keeps its value.
        if (m_desc.minHeight > 0 && m_desc.maxHeight > 0)
            m_desc.height = static_cast<int32_t>((int64_t(m_desc.minHeight) + m_desc.maxHeight) / 2);
        break;
    }
    case 3: {
        bad |= s.ReadUChar(&subPixel);
        bad |= s.ReadInt(&m_desc.direction);
        bad |= ReadInt8(s, pdfEscape);
        bad |= ReadInt8(s, pdfOption1);
        bad |= ReadInt8(s, pdfOption2);
        bad |= s.ReadUChar(&symbologyOptions);
        bad |= s.ReadUChar(&code39Check);
        bad |= ReadInt8(s, trainingInput);
        // Travels as a signed byte, so a negative code comes back negative in the wider field.
        int8_t symbology = static_cast<int8_t>(m_desc.symbology);
        bad |= ReadInt8(s, symbology);
        m_desc.symbology = symbology;
        bad |= s.ReadUInt(&pharmaWidthMode);
        bad |= s.ReadUInt(&strictQuietZone);
        bad |= ReadUInt8AsInt(s, symbologyLearningMode);
        bad |= s.ReadUChar(&readerFlags[0]);
        bad |= s.ReadUChar(&readerFlags[1]);
        bad |= s.ReadUChar(&readerFlags[2]);
        bad |= s.ReadUChar(&learnPending);
        bad |= s.ReadUInt(&enabledSymbologies);
        bad |= s.ReadInt(&m_desc.angle);
        bad |= s.ReadUChar(&angleTolerance);
        bad |= s.ReadUChar(&reservedBytes[0]);
        bad |= s.ReadUChar(&reservedBytes[1]);
        bad |= s.ReadUChar(&profileWidth);
        bad |= s.ReadUInt(&options);
        bad |= s.ReadUInt(&learnMask);
        // A negative limit means the size is not known, so it is marked for learning. The limits
        // come from tag 2, which must therefore be loaded before tag 3, as LoadAll does.
        if (m_desc.minHeight < 0 || m_desc.maxHeight < 0 || m_desc.length < 0)
            learnMask |= 0x100;
        // Each mask bit selects what is dropped. A mask of 0x006, for example, clears the angle,
        // the sizes with the segment, and the direction, but keeps the symbology.
        if (learnPending) {
            // What the next run re-learns is forgotten now.
            if (learnMask & 0x001)
                m_desc.symbology = BC_AUTO;
            if (learnMask & 0x004) {
                m_desc.angle = kBCNoAngle;
                m_desc.found = m_desc.learned = 0;
            }
            // Bit 0x004 is in this group too, so forgetting the angle also forgets height, length
            // and segment. This undoes the size limits that tag 2 has just loaded.
            if (learnMask & (0x004 | 0x008 | 0x010 | 0x100)) {
                m_desc.height = m_desc.minHeight = m_desc.maxHeight = m_desc.length = kBCNone;
                m_desc.segment1 = {CPackedPoint(kBCNoAngle, kBCNoAngle),
                                   CPackedPoint(kBCNoAngle, kBCNoAngle)};
                m_desc.found = m_desc.learned = 0;
            }
            if (learnMask & 0x002)
                m_desc.direction = 0;
        }
        // Not part of the record: it follows from subPixel, and Save derives it in the same way.
        fractionBits = subPixel ? 4 : 0;
        break;
    }
    case 4:
        bad |= s.ReadShort(&minContrast);
        bad |= s.ReadShort(&reservedMatch[0]);
        bad |= s.ReadShort(&reservedMatch[1]);
        bad |= s.ReadInt(&minGrade);
        matchString = ReadQuotedString(s, kMaxMatchRead);
        // ReadQuotedString returns the text rather than a code, so a failure can be seen only in
        // the stream's state.
        bad |= s.HasFailed() ? 1 : 0;
        break;
    case 6:
        bad |= s.ReadUChar(&gradingOn);
        bad |= s.ReadShort(&gradingValue1);
        bad |= s.ReadInt(&gradingValue2);
        // The size of the array fixes how many bytes are read. Resizing it changes the record's
        // layout, and older data would then be read out of step.
        for (uint8_t& f : gradingFlags)
            bad |= s.ReadUChar(&f);
        bad |= s.ReadShort(&gradingCounts[0]);
        bad |= s.ReadShort(&gradingCounts[1]);
        for (uint8_t& g : gradeSelections)
            bad |= s.ReadUChar(&g);
        break;
    default:
        return CSensor::Load(s, tag);
    }
    return bad != 0 || s.HasFailed() ? kErrStream : 0;
}

// Writes the record that Load reads for the same tag. Single writes are not checked; the stream's
// state is asked once at the end.
int CBCSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 2:
        s.WriteChar(scanSpacing);
        s.WriteUChar(singleRead);
        s.WriteUChar(useCodeSize);
        s.WriteUChar(static_cast<unsigned char>(profileMode));
        s.WriteInt(m_desc.minHeight);
        s.WriteInt(m_desc.maxHeight);
        s.WriteChar(sizeTolerance);
        s.WriteInt(m_desc.length);
        break;
    case 3:
        fractionBits = subPixel ? 4 : 0;
        s.WriteUChar(subPixel);
        s.WriteInt(m_desc.direction);
        s.WriteChar(pdfEscape);
        s.WriteChar(pdfOption1);
        s.WriteChar(pdfOption2);
        s.WriteUChar(symbologyOptions);
        s.WriteUChar(code39Check);
        s.WriteChar(trainingInput);
        s.WriteChar(static_cast<char>(m_desc.symbology));
        s.WriteUInt(pharmaWidthMode);
        s.WriteUInt(strictQuietZone);
        s.WriteUChar(static_cast<unsigned char>(symbologyLearningMode));
        s.WriteUChar(readerFlags[0]);
        s.WriteUChar(readerFlags[1]);
        s.WriteUChar(readerFlags[2]);
        s.WriteUChar(learnPending);
        s.WriteUInt(enabledSymbologies);
        s.WriteInt(m_desc.angle);
        s.WriteUChar(angleTolerance);
        s.WriteUChar(reservedBytes[0]);
        s.WriteUChar(reservedBytes[1]);
        s.WriteUChar(profileWidth);
        s.WriteUInt(options);
        s.WriteUInt(learnMask);
        break;
    case 4: {
        s.WriteShort(minContrast);
        s.WriteShort(reservedMatch[0]);
        s.WriteShort(reservedMatch[1]);
        s.WriteInt(minGrade);
        const CZORString quoted = QuoteString(matchString);
        s.Write(static_cast<const char*>(quoted), quoted.GetLength());
        break;
    }
    case 6:
        s.WriteUChar(gradingOn);
        s.WriteShort(gradingValue1);
        s.WriteInt(gradingValue2);
        for (uint8_t f : gradingFlags)
            s.WriteUChar(f);
        s.WriteShort(gradingCounts[0]);
        s.WriteShort(gradingCounts[1]);
        for (uint8_t g : gradeSelections)
            s.WriteUChar(g);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return s.HasFailed() ? kErrStream : 0;
}

// The base part comes first, then the records in the order SaveAll wrote them. A failed record
// does not end the loop; the failure is kept and returned after the last tag.
int CBCSensor::LoadAll(CZorIStream& s) {
    if (const int r = CSensor::LoadAll(s); r != 0)
        return r;
    int failed = 0;
    for (int tag : {0, 2, 3, 4, 6})
        failed |= Load(s, tag) == kErrStream;
    return failed || s.HasFailed() ? kErrStream : 0;
}

int CBCSensor::SaveAll(CZorOStream& s) {
    if (const int r = CSensor::SaveAll(s); r != 0)
        return r;
    for (int tag : {0, 2, 3, 4, 6})
        Save(s, tag);
    return s.HasFailed() ? kErrStream : 0;
}

int CBCSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    // The same tags as in LoadAll and SaveAll. A new record must be added to all three lists, and
    // the count below raised.
    const uint8_t tags[] = {0, 2, 3, 4, 6};
    return SendTags(session, tags, 5);
}

// The list depends on the current settings, so it can change when grading is switched or another
// symbology is loaded or learned.
void CBCSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kBarcodeResults, 9);
    if (gradingOn) {
        int count = 0;
        const CResultDesc* table = GradingResultTable(&count);
        list.AddTable(table, count);
    }
    const int code = m_desc.symbology;
    if (code == BC_PDF417 || code == BC_MICROPDF || (code >= 19 && code <= 23))
        list.AddTable(kPdfResults, 2);
}

// Null is refused and the old text stays. An empty text is accepted and switches off the
// comparison in Inspect.
bool CBCSensor::SetMatchString(const char* text) {
    if (!text)
        return false;
    matchString = text;
    return true;
}

const CZORImage* CBCSensor::Image(CInspectionContext& ctx) const {
    return ctx.imageManager ? ctx.imageManager->GetCurrentImage() : nullptr;
}

// Runs one inspection and returns 0 for a pass. Among the failures set here, -78 means missing
// input, -64 no memory, -8 a threshold setup error, -12 an unsuitable region, -13 too low a grade
// and -3 the wrong text.
int CBCSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CBCSensor::Inspect");
    CTimingScope timing(statistic);
    auto* out = static_cast<CBCOutput*>(base);
    // Image gives null without an image manager, so passing this test also proves ctx.imageManager
    // usable below.
    if (!out || !Image(ctx) || !ctx.pixelRegion)
        return -78;
    // learnPending has to be read under a lock. While it is set the exclusive lock is kept, since
    // learning changes the sensor's own settings; otherwise a shared lock is enough.
    LockExclusive(-1);
    if (!learnPending) {
        Unlock();
        LockShared(-1);
    }
    // Unlocks on every return below. Being declared before endCache it is destroyed after it, so
    // the line cache is closed while the lock is still held.
    struct Release {
        CSensor* s;
        ~Release() { s->Unlock(); }
    } release{this};
    // The marks the readers draw while they search (their sampled lines' ends) show at this level.
    ctx.imageManager->SelectMarking(this, 0);

    if (out->ResetForRun(gradingOn != 0) == -64)
        return -64;
    // One image for the whole run: the moved lines of the stacked readers are kept until it ends.
    RunLineCache().Begin();
    struct EndCache {
        CSampledLineCache& cache;
        ~EndCache() { cache.End(); }
    } endCache{RunLineCache()};
    if (const int r = out->GetThresholdMgr()->Configure(m_threshold, this, ctx.runKind, &ctx.deadlines1);
        r != 0)
        return r == -7 ? -64 : -8;
    // A test run never trains, and a negative trainingInput turns training off. The input is
    // queried last, only when the other two conditions hold.
    const bool training =
        ctx.runKind != RUN_TEST && trainingInput >= 0 && IsTrainingRequested(ctx.imageManager, trainingInput);
    if (training) {
        // In mode 2 the symbology is forgotten as well, so the search is not tied to the one
        // learned before.
        if (symbologyLearningMode == 2) {
            m_desc.symbology = BC_AUTO;
            SetProductModified(1);
        }
        matchString = "";
        SetProductModified(1);
    }
    CBCDescription local;
    int result;
    // A rectangle is searched as an area, while a line or an arc is itself the path to sample.
    const int kind = ctx.pixelRegion->GetType();
    if (kind == kShapeRect)
        result = SearchArea(ctx, *out, local);
    else if (kind == kShapeLine || kind == kShapeArc)
        result = SearchLine(ctx, *out, local);
    else
        result = -12; // a region this tool cannot sample never passes
    // Grading needs the description the search filled in, so it follows only a successful read. An
    // error from it ends the run before the text is learned or compared.
    if (result == 0 && gradingOn) {
        if (const int r = GradeCode(ctx, *out, local); r != 0)
            return r;
        // A minGrade of -1 means no limit. With a limit of 3, an overall grade of 2 gives -13 and
        // a 3 still passes.
        if (minGrade != -1 && out->grades && out->grades->overallGrade < minGrade)
            result = -13;
    }
    // A code that failed only on its grade was still read, so its text is learned or compared too.
    // If the text is also wrong, -3 replaces -13.
    if (result == 0 || result == -13) {
        if (training) {
            SetProductModified(1);
            matchString = out->string;
        } else if (!matchString.IsEmpty() && matchString.Compare(out->string) != 0) {
            ctx.setBits |= 0x1000;
            result = -3;
        }
    }
    return result;
}

// Sends the data of the last run for display: kind 0 is the sampled profile, 1 its histogram, 5
// the grades. Any other kind gives -75.
int CBCSensor::SendData(CImageDraw* draw, CSensorOutput* base, int kind, TMState* session, CPort* port) {
    auto* out = static_cast<CBCOutput*>(base);
    if (!out || !draw || !out->GetThresholdMgr())
        return -75;
    if (kind == 5)
        return SendGrades(draw, *out, session, port);
    if (kind != 0 && kind != 1)
        return -75;
    CThresholdMgr& manager = *out->GetThresholdMgr();
    manager.Reset();
    manager.SetRequestedFlags(34);
    // When the run left a smoothed profile, it replaces the samples, so the threshold and the plot
    // below both rest on it.
    if (out->smooth.GetSize() > 0)
        out->antialiased.AssignSamples(out->smooth);
    // Must come before GetStatistics and GetThreshold, which report on the profile computed here.
    if (manager.ComputeThresholdOverProfile(*draw, out->antialiased) != 0)
        return -8;
    CChannelStatistics stats;
    manager.GetStatistics(stats);
    PlotSeries series;
    series.slot = draw->GetImageIndex();
    series.productHandle = static_cast<int16_t>(GetProductHandle(m_product));
    series.sensorId = static_cast<int16_t>(m_id);
    series.selector = out->m_outputNumber;
    series.stream = session ? session->reply : nullptr;
    series.port = port;
    const int level = manager.GetThreshold();
    if (kind == 0) {
        series.axis[0] = level;
        series.axis[1] = stats.range;
        series.axis[2] = stats.minimum;
        series.axis[3] = stats.maximum;
        series.last = out->crossingsCount;
        SendByteSeries(series, out->antialiased.GetData(), out->antialiased.GetSize());
    } else {
        // One bin for each value a byte can hold. Samples 10, 10 and 200 give bins[10] = 2 and
        // bins[200] = 1, and the bins add up to the number of samples.
        uint32_t bins[256] = {};
        for (int i = 0; i < out->antialiased.GetSize(); ++i)
            ++bins[out->antialiased[i]];
        series.axis[0] = level;
        series.axis[1] = 1;
        SendHistogram(series, 1, bins);
    }
    return 0;
}

// Copies the sensor's settings into a fresh grader and runs it on the code just read. Only a
// rectangle can be graded, so with grading on, a line or arc region ends in -12 even after a good
// read.
int CBCSensor::GradeCode(CInspectionContext& ctx, CBCOutput& out, const CBCDescription& desc) {
    if (!ctx.pixelRegion || ctx.pixelRegion->GetType() != kShapeRect)
        return -12;
    CBCGrader grader;
    grader.symbology = desc.symbology;
    grader.direction = out.direction;
    // Each flag in its own place; with options bit 4 the graded lines read with the symbology's
    // own flags, as the search did, so the graded text is the text that was read.
    for (int i = 0; i < 3; ++i) {
        grader.flags[i] = gradingFlags[i];
        grader.readerFlags[i] = readerFlags[i];
    }
    // Has to follow the loop, because it overwrites the reader flags copied there.
    if (options & 0x10)
        GetDefaultReaderFlags(desc.symbology, grader.readerFlags);
    grader.symbologyOptions = symbologyOptions;
    grader.pdfOption2 = pdfOption2;
    const int r = grader.Run(ctx, out, desc);
    // Checks the code that was read against the height limits from the settings. A height failure
    // is returned in place of the grader's own result.
    if (gradingFlags[3]) {
        if (const int h = CheckBarHeight(desc, m_desc.minHeight, m_desc.maxHeight, nullptr); h != 0)
            return h;
    }
    return r;
}

// Sends a header record (32), one record (34) for each scan and a closing record (33). With
// grading off there is nothing to send and that counts as success; missing grades or no reply
// stream give -75.
int CBCSensor::SendGrades(CImageDraw* draw, CBCOutput& out, TMState* session, CPort* port) {
    if (!gradingOn)
        return 0;
    if (!out.grades || !out.grades->HasRecords())
        return -75;
    CMsgStream* s = session ? session->reply : nullptr;
    if (!s)
        return -75;
    const CBCGrades& g = *out.grades;
    const int32_t imageId = GetImageSlotImageId(draw->GetImageIndex());
    const int16_t product = static_cast<int16_t>(GetProductHandle(m_product));
    constexpr int kTimeoutMs = 2000;
    MsgStreamReset(s);
    StreamWriteUChar(s, 32);
    StreamWriteInt(s, imageId);
    StreamWriteShort(s, product);
    StreamWriteShort(s, static_cast<int16_t>(m_id));
    StreamWriteInt(s, out.m_outputNumber);
    StreamWriteChar(s, 5);
    StreamWriteUChar(s, static_cast<uint8_t>(g.overallGrade));
    StreamWriteDouble(s, g.pdfUnusedPercent);
    StreamWriteUChar(s, static_cast<uint8_t>(g.pdfSymbolCharGrade));
    int r = MsgStreamSendAsync(s, port, kTimeoutMs);
    for (int i = 0; i < kGradeScans; ++i) {
        const CScanGrade& k = g.records[i];
        StreamWriteUChar(s, 34);
        // The scan's index travels with its record, so the receiver can tell which scan the values
        // belong to.
        StreamWriteUChar(s, static_cast<uint8_t>(i));
        StreamWriteUChar(s, static_cast<uint8_t>(g.scanGrades[i]));
        StreamWriteInt(s, k.symbolContrast);
        StreamWriteInt(s, k.symbolContrastGrade);
        StreamWriteInt(s, k.edgeContrast);
        StreamWriteInt(s, k.edgeContrastGrade);
        StreamWriteInt(s, k.rmin);
        StreamWriteInt(s, k.rmax);
        StreamWriteInt(s, k.rminGrade);
        StreamWriteDouble(s, k.modulation);
        StreamWriteInt(s, k.modulationGrade);
        StreamWriteDouble(s, k.defects);
        StreamWriteInt(s, k.defectsGrade);
        // The length goes ahead of the characters and no terminator follows, so text containing
        // zero bytes arrives whole.
        const int length = k.decodeString.GetLength();
        StreamWriteInt(s, length);
        const char* text = k.decodeString;
        for (int c = 0; c < length; ++c)
            StreamWriteChar(s, text[c]);
        StreamWriteInt(s, k.decodeGrade);
        StreamWriteDouble(s, k.decodability);
        StreamWriteInt(s, k.decodabilityGrade);
        StreamWriteInt(s, k.quietZone[0]);
        StreamWriteInt(s, k.quietZone[1]);
        StreamWriteInt(s, k.quietZoneGrade);
        r = MsgStreamSendAsync(s, port, kTimeoutMs);
    }
    // Repeats the image, product and sensor ids of the header, so the end can be matched to its
    // start.
    StreamWriteUChar(s, 33);
    StreamWriteInt(s, imageId);
    StreamWriteShort(s, product);
    StreamWriteShort(s, static_cast<int16_t>(m_id));
    StreamWriteChar(s, 0);
    r = MsgStreamSendAsync(s, port, kTimeoutMs);
    return r;
}
