/*
 * Runs a character-reading tool: it moves the tool's settings to and from tagged records, and on
 * each image it unwarps the region, reads the characters and judges them. Inspect takes a hold on
 * the settings and passes the run to the fixed-font or the omni-font path according to fontType.
 * Both paths fill the output's text, character count and character records, which CheckPass then
 * turns into the status. Requests to learn or calibrate arrive as records, wait in the sensor and
 * are carried out during an inspection, which then also changes settings or the stored font. The
 * omni-font path must threshold the image first, because the contrast check and the reader's setup
 * use that result.
 */
#include "ocr/sensor/ocr_sensor.h"

#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/thread/timing_utils.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/roi/polymorph.h"
#include "imaging/shape/arc_shapes.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "inspection/threshold/thr_params.h"
#include "ocr/engine/ocr_adapter_codes.h"
#include "ocr/engine/ocr_calibrate.h"
#include "ocr/engine/ocr_calibrator.h"
#include "ocr/fonts/font_files.h"
#include "ocr/fonts/global_fonts.h"
#include "ocr/ocr_check.h"
#include "ocr/ocr_omni_setup.h"
#include "ocr/unwarp/ocr_unwarp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kErrStream = -79;
// LoadAll, SaveAll and SendParams go through the records in this order, so changing it changes the
// stored layout. Fields (7) come before the reader parameters (9) because loading 9 applies the
// match string to the fields.
constexpr uint8_t kTags[] = {0, 3, 5, 6, 7, 9};

class CCOCRSensorModule112 : public CSensorModule {
public:
    CCOCRSensorModule112() : CSensorModule(kOcrSensorType, 1, "OCR", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) COCRSensor(this); }
};

CTimingStatistic* Timing(const char* name) {
    return RegisterTimingStatistic(name);
}

// A null alarm means no time limit.
bool Expired(CAlarm* alarm) {
    return alarm && alarm->IsExpired();
}

// The shared or exclusive hold of the tool's parameters for one run.
struct ParamHold {
    // The destructor only releases, so the lock has to be taken before the hold is made. The hold
    // then covers each return path.
    CSensor* sensor;
    ~ParamHold() { sensor->Unlock(); }
};

} // namespace

void RegisterOCRSensorModule() {
    // Made on the first call and kept for the program's life: the registry holds it.
    static CCOCRSensorModule112 module;
}

COCRSensor::COCRSensor(CSensorModule* module) : CSensor(module) {
    m_threshold.SetDefaultType(THR_TYPE_OCR);
    m_threshold.SetFlags(0x22);
}

// An output without a valid threshold manager is deleted at once, so the caller gets a usable
// output or null.
CSensorOutput* COCRSensor::CreateOutput() {
    auto* out = new (std::nothrow) COCRSensorOutput;
    if (out && (!out->HasThresholdMgr() || !out->GetThresholdMgr()->IsValid())) {
        delete out;
        return nullptr;
    }
    return out;
}

// ---- records ----

int COCRSensor::Load(CZorIStream& s, int tag) {
    // Reads one record. Read errors gather in bad and come back as kErrStream; a tag not handled
    // here goes to the base class. Tags 8 and 16 carry requests for a coming inspection rather
    // than lasting settings.
    int bad = 0;
    switch (tag) {
    case 0: {
        if (const int r = CSensor::Load(s, tag); r != 0)
            return r;
        double v[8];
        for (double& d : v)
            bad |= s.ReadDouble(&d);
        // The points are checked before they are stored, so a short record leaves the old
        // LearnRegion whole.
        if (bad || s.HasFailed())
            return kErrStream;
        for (int i = 0; i < 4; ++i)
            LearnRegion[i] = CShapePoint(float(v[2 * i]), float(v[2 * i + 1]));
        // An arc band's second semi-diameters are not the client's to choose: the band unwarps
        // along circles, so each is its radius point turned a quarter about the centre.
        if (CPolymorph* region = GetRegion();
            region && region->shape && region->shape->GetType() == kShapeArcBand) {
            auto& band = static_cast<CShapeOPPpointsTA&>(*region->shape);
            // With the centre at (10, 10) and a radius point at (15, 10), the turned point is (10
            // - 0, 10 + 5) = (10, 15), at the same distance from the centre.
            const auto turned = [&](const CShapePoint& p) {
                return CShapePoint(band.centre.x - (p.y - band.centre.y),
                                   band.centre.y + (p.x - band.centre.x));
            };
            band.axis2 = turned(band.axis1);
            band.bandAxis2 = turned(band.bandAxis1);
        }
        return 0;
    }
    case 3:
        FontName = ReadQuotedString(s, kOcrMaxTextRead);
        break;
    case 5:
        bad |= s.ReadUInt(&drawingFlags);
        break;
    case 6: {
        // The new type is held aside until its font parameters have been read, so a failed read
        // does not switch the tool to the other reader. A type other than 1 or 2 brings no
        // parameters, and Inspect answers it with -64.
        uint8_t type = fontType;
        bad |= s.ReadUChar(&type);
        if (bad || s.HasFailed())
            return kErrStream;
        if (type == 1)
            bad |= fixedFont.Read(s);
        else if (type == 2)
            bad |= omniFont.Read(s);
        if (bad == 0)
            fontType = type;
        break;
    }
    case 7:
        bad |= fields.Read(s);
        break;
    case 8: {
        char request = 0;
        bad |= s.ReadChar(&request);
        if (bad == 0)
            learnRequest = int8_t(request);
        break;
    }
    case 9:
        bad |= readerParams.Read(s);
        // The text goes through SetMatchString as well, so that the fields are brought into line
        // with the string just read.
        if (bad == 0 && readerParams.EnableString)
            SetMatchString(readerParams.MatchString);
        break;
    case 15:
        return 0;
    case 16:
        // The request waits until FixedFontInspect finds it together with non-zero
        // calibrationFlags.
        calibrationRequest = 1;
        return 0;
    default:
        return CSensor::Load(s, tag);
    }
    return bad != 0 || s.HasFailed() ? kErrStream : 0;
}

// Writes the records in the form Load reads them. The request tags 8 and 16 have no case here and
// go to the base class.
int COCRSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 0: {
        if (const int r = CSensor::Save(s, tag); r != 0)
            return r;
        // The four points go out as x then y, the order in which Load takes its eight numbers.
        for (const CShapePoint& p : LearnRegion) {
            s.WriteDouble(p.x);
            s.WriteDouble(p.y);
        }
        break;
    }
    case 3: {
        const CZORString quoted = QuoteString(FontName);
        s.Write(static_cast<const char*>(quoted), quoted.GetLength());
        break;
    }
    case 5:
        s.WriteUInt(drawingFlags);
        break;
    case 6:
        s.WriteUChar(fontType);
        if (fontType == 1)
            fixedFont.Write(s);
        else if (fontType == 2)
            omniFont.Write(s);
        break;
    case 7:
        fields.Write(s);
        break;
    case 9:
        readerParams.Write(s);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return s.HasFailed() ? kErrStream : 0;
}

int COCRSensor::LoadAll(CZorIStream& s) {
    if (const int r = CSensor::LoadAll(s); r != 0)
        return r;
    int failed = 0;
    // A failed record does not end the loop: the rest are still tried and the failure is reported
    // at the end.
    for (uint8_t tag : kTags)
        failed |= Load(s, tag) == kErrStream;
    return failed || s.HasFailed() ? kErrStream : 0;
}

int COCRSensor::SaveAll(CZorOStream& s) {
    // If the shared hold is not granted within the limit, nothing is written and the caller gets
    // -6. With it, a run that changes settings cannot alter them between two records.
    if (!LockShared(10000))
        return -6;
    ParamHold hold{this};
    if (const int r = CSensor::SaveAll(s); r != 0)
        return r;
    // Results of single records are not looked at, as a failed write shows in the stream's state,
    // tested after the loop.
    for (uint8_t tag : kTags)
        Save(s, tag);
    return s.HasFailed() ? kErrStream : 0;
}

int COCRSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    // sizeof gives the number of tags because each is one byte; a wider element type would need a
    // division.
    return SendTags(session, kTags, int(sizeof kTags));
}

bool COCRSensor::SetMatchString(const char* text) {
    return SetOcrMatchString(readerParams, fields, text);
}

// ---- inspection ----

bool COCRSensor::MayWrite(const CInspectionContext& ctx) const {
    // Pending requests count even on a test run, whereas the training inputs below are ignored
    // there. Any new code that changes settings during a run needs its condition added here, or it
    // would write under a shared hold.
    if (learnRequest != 0 || calibrationRequest)
        return true;
    if (ctx.runKind == RUN_TEST)
        return false;
    // A negative bit number means that no input is assigned.
    return omniFont.learnInputBit >= 0 ||
           (readerParams.EnableString && readerParams.MatchStringDigitalRelearnBit >= 0);
}

// Unwarps the region before taking the hold, so that the settings are locked for a shorter time,
// then hands over to the reader for fontType. The hold lasts until the chosen path has returned,
// CheckPass included.
int COCRSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    static CTimingStatistic* statistic = Timing("COCRSensor::Inspect");
    CTimingScope timing(statistic);
    auto* out = static_cast<COCRSensorOutput*>(base);
    if (!out || !ctx.imageManager)
        return -78;
    ctx.imageManager->SelectMarking(this, 0);
    if (const int r = out->WarpRoi(ctx); r != 0)
        return r;
    if (Expired(out->m_deadlines[0]))
        return -70;
    // Learning, calibration and a relearnt match string change the parameters: such a run holds
    // them alone, any other run shares them.
    if (MayWrite(ctx))
        LockExclusive(-1);
    else
        LockShared(-1);
    ParamHold hold{this};
    if (fontType == 1) {
        out->fontType = 1;
        return FixedFontInspect(ctx, *out);
    }
    if (fontType == 2) {
        out->fontType = 2;
        return OmniFontInspect(ctx, *out);
    }
    return -64;
}

// Maps two opposite corners of the learn region back into the unwarped image. The warp gives
// column then row, while the box wants top, left, bottom, right: (12, 30) and (40, 55) become 30,
// 12, 55, 40. The corners are not sorted, so point 0 has to land above and left of point 2.
// Without a warp the box is left untouched.
bool COCRSensor::GetLearnRegionBox(const COCRSensorOutput& out, int32_t box[4]) const {
    std::unique_ptr<CShapeWarp> warp(CreateOcrWarp(out.region, out.unwarped.width));
    if (!warp)
        return false;
    const double first[2] = {LearnRegion[0].x, LearnRegion[0].y};
    const double third[2] = {LearnRegion[2].x, LearnRegion[2].y};
    int16_t a[2] = {0, 0}, c[2] = {0, 0};
    warp->InverseToInt(a, first);
    warp->InverseToInt(c, third);
    box[0] = a[1];
    box[1] = a[0];
    box[2] = c[1];
    box[3] = c[0];
    return true;
}

namespace {

// The tool's codes for a failed calibration.
int CalibrationFailure(int code) {
    // Faults in the training box and an absence of characters share -9, the code FixedFontInspect
    // also gives for a missing training character. Codes not listed become the general -78.
    switch (code) {
    case kOcrErrTrainingBoxRange:
    case kOcrErrNoCharacters:
        return -9;
    case kOcrErrTimeLimit:
        return -70;
    case kOcrErrAllocate:
        return -64;
    case kOcrErrCalibrate:
        return -77;
    default:
        return -78;
    }
}

} // namespace

// Fills one engine configuration, then either calibrates or reads. Both branches leave their
// characters in results, so the code after them builds text and records alike, and a calibration
// run also yields a reading.
int COCRSensor::FixedFontInspect(CInspectionContext& ctx, COCRSensorOutput& out) {
    CAlarm* cancel = out.m_deadlines[0];
    OcrConfig config;
    if (!out.engineResults)
        out.engineResults.reset(new (std::nothrow) OcrResults);
    if (!config.Data() || !out.engineResults)
        return -78;
    OcrResults& results = *out.engineResults;
    // The results object stays with the output between runs, so the last run's characters have to
    // be dropped before anything can fail.
    results.Invalidate();
    // The font is held while read: the console may replace or delete it meanwhile.
    const auto font = GlobalFixedFonts().Find(FontName);
    if (!font)
        return -10;
    config.SetFontData(OcrFontData(font->data.data(), int32_t(font->data.size())));
    // The engine reads whole rows of the unwarped image: its width plus the two border columns.
    const uint8_t* image = out.unwarped.Pixel(0, 0);
    config.SetImageSize(out.unwarped.pitch, out.unwarped.rows);
    config.SetReadType(2);
    config.SetFieldingLayout(fixedFont.fieldingLayout);
    config.SetContrast(fixedFont.ContrastType);
    config.SetImageCondition(fixedFont.ImageCondition);
    config.SetChecksumFunction(fixedFont.ChecksumType);
    config.SetPerformanceParams(fixedFont.lPP2, fixedFont.lPP4, fixedFont.lPP3, fixedFont.lPP5,
                                fixedFont.fPP5, fixedFont.fPP0, fixedFont.fPP1, fixedFont.fPP2,
                                fixedFont.fPP3, fixedFont.fPP4);

    if (calibrationRequest && fixedFont.calibrationFlags != 0) {
        // Clearing the request before the work means that a failed calibration is not tried again
        // on the next image.
        calibrationRequest = 0;
        // Calibration runs against its own deadline, and the rest of this method then tests that
        // one too.
        cancel = out.m_deadlines[1];
        const bool trainCondition = (fixedFont.calibrationFlags & 1) != 0;
        const bool trainContrast = (fixedFont.calibrationFlags & 2) != 0;
        // A setting to be trained goes in as 0 instead of its stored value; the other keeps the
        // value set above.
        if (trainCondition)
            config.SetImageCondition(0);
        if (trainContrast)
            config.SetContrast(0);
        int32_t box[4] = {0, 0, 0, 0};
        GetLearnRegionBox(out, box);
        config.SetTrainingBox(box[0], box[1], box[2], box[3]);
        config.SetTrainingChar(uint8_t(fixedFont.CalibrationChar));
        OcrCalibrator calibrator;
        if (const int e = calibrator.Configure(config, cancel)) {
            DebugPrintf("Calibrator configuration failed. %d", e);
            return -78;
        }
        if (const int e = calibrator.Calibrate(image)) {
            DebugPrintf("Calibrator failed. %d", e);
            return CalibrationFailure(e);
        }
        calibrator.GetResults(&results);
        // Any warning rejects the calibration. The new scales are stored only after these tests,
        // so a rejected one leaves the font settings as they were.
        if (results.Warnings() & kCalibWarnTrainingMissing)
            return -9;
        if (results.Warnings() != 0)
            return -78;
        // These become the values that later runs read with. The contrast is replaced only if it
        // was trained.
        fixedFont.YScale = results.RowScale();
        fixedFont.XScale = results.ColScale();
        fixedFont.ImageCondition = uint8_t(results.ImageCondition());
        if (trainContrast)
            fixedFont.ContrastType = uint8_t(results.ContrastFound());
        SetProductModified(1);
    } else {
        config.SetScales(fixedFont.XScale, fixedFont.YScale);
        config.SetContrast(fixedFont.ContrastType);
        config.SetImageCondition(fixedFont.ImageCondition);
        if (Expired(cancel))
            return -70;
        if (const int e = out.fixedReader.Configure(config, cancel)) {
            DebugPrintf("Reader configuration failed  %d", e);
            // A configuration cut short by the deadline is reported as a time-out, not as a fault
            // in the settings.
            return Expired(cancel) ? -70 : -78;
        }
        if (Expired(cancel))
            return -70;
        const int e = out.fixedReader.Read(image, cancel);
        // Finding no characters is a valid reading: the run goes on with a count of 0, and
        // CheckPass decides what that means.
        if (e != 0 && e != kOcrErrNoCharacters) {
            DebugPrintf("Reader Read failed  %d", e);
            return e == kOcrErrTimeLimit ? -70 : -78;
        }
        out.fixedReader.GetResults(&results);
    }

    if (Expired(cancel))
        return -70;
    const int32_t n = results.Count();
    std::unique_ptr<CShapeWarp> warp(CreateOcrWarp(out.region, out.unwarped.width));
    if (!warp)
        return -75;
    // The records are built apart and handed to the output only when complete, so a time-out in
    // the loop cannot leave half-filled ones there.
    auto records = std::make_shared<std::vector<CFixedFontCharInfo>>(size_t(n));
    CZORString text;
    for (int32_t i = 0; i < n; ++i) {
        if (Expired(cancel))
            return -70;
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        results.Box(i, &top, &left, &bottom, &right);
        CFixedFontCharInfo& c = (*records)[size_t(i)];
        c.character = uint8_t(results.CharCode(i));
        c.score = results.CorrelationScore(i);
        c.confidence = results.Confidence(i);
        c.testScore = results.TestScore(i);
        // A character below the minimum shows as a question mark in the text, while its record
        // keeps the character that was read. With a minimum of 60, a score of 59.9 is replaced and
        // 60.0 is not.
        const char shown = float(fixedFont.MinCharacterScore) <= c.score ? char(c.character) : '?';
        text += CZORString(&shown, 1);
        c.left = left;
        // The engine's box includes its last column and row, hence the 1: left 10 and right 19
        // make a width of 10.
        c.width = int16_t(right - left + 1);
        c.height = int16_t(bottom - top + 1);
        // Corners run bottom left, bottom right, top right, top left. The order matters because
        // corner 0 becomes the origin of the output frame.
        const int16_t in[4][2] = {{int16_t(left), int16_t(bottom)},
                                  {int16_t(right), int16_t(bottom)},
                                  {int16_t(right), int16_t(top)},
                                  {int16_t(left), int16_t(top)}};
        for (int k = 0; k < 4; ++k)
            warp->Forward(c.corners[k], in[k]);
    }
    out.string = text;
    out.fixedRecords = std::move(records);
    out.characterCount = n;
    // These are taken after a possible calibration, so they show the newly found values on such a
    // run.
    out.imageConditionUsed = fixedFont.ImageCondition;
    out.contrastUsed = fixedFont.ContrastType;
    out.colScaleUsed = fixedFont.XScale;
    out.rowScaleUsed = fixedFont.YScale;

    if (ctx.transform) {
        ctx.transform->WorldToPixelPose(ctx.positionOffset, out.m_frame);
        out.m_frameValid = 1;
    }
    // The first character's bottom left corner replaces the position taken from the transform,
    // which remains for a run that read nothing.
    if (n > 0) {
        const CFixedFontCharInfo& first = (*out.fixedRecords)[0];
        out.m_frame.origin = CShapePoint(first.corners[0][0], first.corners[0][1]);
        out.m_frame.direction.SetUnitX();
        out.m_frameValid = 1;
    }
    const int verdict = CheckPass(ctx, out);
    // The warning can only turn a pass into -4; a failure found by CheckPass keeps its own code.
    if (verdict == 0 && (results.Warnings() & 0x01))
        return -4;
    return verdict;
}

// Binarizes the unwarped image into out.thresholded and brings the output's statistics up to date,
// from which OmniFontInspect takes the contrast.
int COCRSensor::ThresholdImage(CInspectionContext&, COCRSensorOutput& out) {
    static CTimingStatistic* statistic = Timing("COCRSensor::ThresholdImage");
    CTimingScope timing(statistic);
    const int w = out.unwarped.width, h = out.unwarped.rows;
    CThresholdMgr* manager = out.GetThresholdMgr();
    if (!manager || w <= 0 || h <= 0)
        return -75;
    out.thresholded.assign(size_t(w) * size_t(h), 0);
    if (out.thresholded.size() != size_t(w) * size_t(h))
        return -64;
    manager->SetCancel(out.m_deadlines[0]);
    // Starting at the last row with a negative pitch stores the image upside down: with w = 4 and
    // h = 3, rows 0, 1 and 2 go to offsets 8, 4 and 0. The rectangle names its last column and
    // row, hence w - 1 and h - 1.
    const int r =
        manager->BinarizeRectToInts(out.unwarped.rowTable, out.thresholded.data() + size_t(h - 1) * w, -w,
                                    CIntRect(0, 0, w - 1, h - 1), 0, 255);
    // The manager stays with the output after this call, so it must not keep this run's alarm.
    manager->SetCancel(nullptr);
    if (r == -70)
        return -70;
    out.UpdateStatistics();
    return r == 0 ? 0 : -5;
}

// Thresholds, rejects a flat image before the slower reading, then reads and judges. The output
// frame is set even when reading failed, and the reading's own code is returned afterwards.
int COCRSensor::OmniFontInspect(CInspectionContext& ctx, COCRSensorOutput& out) {
    if (const int r = ThresholdImage(ctx, out); r != 0)
        return r;
    if (Expired(out.m_deadlines[0]))
        return -70;
    const int contrast = out.Contrast();
    // MinContrast counts in ten-thousandths of the full range of 255: 2000 asks for 51, so a
    // contrast of 50 gives -1. A contrast of 0 fails even with no minimum set.
    if (contrast == 0 || contrast < readerParams.MinContrast * 255 / 10000)
        return -1;
    const int r = OmniFontReadCharacters(ctx, out);
    if (Expired(out.m_deadlines[0]))
        return -70;
    if (out.characterCount > 0 && out.haveOmniRecords && !out.omniRecords.empty()) {
        out.m_frame.origin = CShapePoint(out.omniRecords[0].corners[0][0], out.omniRecords[0].corners[0][1]);
        out.m_frame.direction.SetUnitX();
        out.m_frameValid = 1;
    } else if (ctx.transform) {
        ctx.transform->WorldToPixelPose(ctx.positionOffset, out.m_frame);
        out.m_frameValid = 1;
    }
    return r == 0 ? CheckPass(ctx, out) : r;
}

// Passes the tool's settings to the reader together with the level found by ThresholdImage, which
// therefore has to run first. OmniFontReadCharacters calls it again after learning.
int COCRSensor::OcrSetup(CInspectionContext& ctx, COCRSensorOutput& out) {
    static CTimingStatistic* statistic = Timing("COCRSensor::OcrSetup");
    CTimingScope timing(statistic);
    OcrReaderThreshold threshold;
    threshold.type = m_threshold.GetType();
    // The cast gives null for parameters of another threshold type, and the block settings are
    // then left at their defaults.
    if (const auto* p = dynamic_cast<const COCRThrPrm*>(m_threshold.GetParams())) {
        threshold.hasOcrParams = true;
        threshold.option = p->options[0];
        threshold.blocks = p->options[2];
    }
    if (CThresholdMgr* manager = out.GetThresholdMgr())
        threshold.level = manager->GetThreshold();
    bool apply = true;
    if (readerParams.EnableString && fields.AutoFielding && ctx.runKind != RUN_TEST &&
        readerParams.MatchStringDigitalRelearnBit >= 0 &&
        IsTrainingRequested(ctx.imageManager, readerParams.MatchStringDigitalRelearnBit)) {
        // A differing text may be read and become the new match string.
        SetProductModified(1);
        apply = false;
    }
    OcrOmniSetup(out.reader, omniFont, fields, threshold, apply);
    return 0;
}

// Sets up the reader, loads the font's learned characters and reads. If learning is due, it learns
// from that first reading and reads again, so the output shows what the extended font makes of the
// image. Records and text are then made from the last reading.
int COCRSensor::OmniFontReadCharacters(CInspectionContext& ctx, COCRSensorOutput& out) {
    static CTimingStatistic* statistic = Timing("COCRSensor::OmniFontReadCharacters");
    CTimingScope timing(statistic);
    CAlarm* cancel = out.m_deadlines[0];
    OcrSetup(ctx, out);
    // The reader lives in the output from run to run, so characters of an earlier run or another
    // font must go before the current font is loaded.
    out.reader.ClearLearnedObjects();
    if (Expired(cancel))
        return -70;
    // The font is held while read: the console may replace or delete it meanwhile.
    if (const auto font = GlobalOmniFonts().Find(FontName); font && font->learned.size() > 4)
        out.reader.LoadLearnedObjectList(font->learned.data(), int64_t(font->learned.size()));
    if (ctx.runKind != RUN_TEST && omniFont.learnInputBit >= 0 &&
        IsTrainingRequested(ctx.imageManager, omniFont.learnInputBit)) {
        SetProductModified(1);
        // This drops the characters just loaded, so the first reading and the font saved after
        // learning no longer contain them.
        if (omniFont.clearFontBeforeLearning)
            out.reader.ClearLearnedObjects();
        learnRequest = 2;
    }
    out.string = "";
    int32_t n = OcrReaderMaxCharacterCount(omniFont.maxCharacterCount);
    out.reader.SetMaxCharacterCount(n);

    const int w = out.unwarped.width, h = out.unwarped.rows;
    // A null display tells the reader that no picture is wanted.
    uint8_t* display = nullptr;
    if (ctx.imageManager->GetMarkingLevel() > 0 && (drawingFlags & 2)) {
        if (const int r = ComputeDrawRect(ctx, out); r != 0)
            return r;
        out.display.assign(size_t(w) * size_t(h), 0);
        display = out.display.data();
    }
    if (Expired(cancel))
        return -70;
    const uint8_t* image = out.unwarped.Pixel(0, 0);
    const OfoRect region{0, 0, w, h};
    int32_t count = 0;
    int last =
        out.reader.Read(image, nullptr, out.unwarped.pitch, &region, 0, &count, out.results, display, cancel);
    out.characterCount = count;
    bool cancelled = last == -70 || Expired(cancel);
    // A request of 2 is served on any run that is not a test, a request of 1 only at a marking
    // level above 1. Otherwise the request stays for a later run.
    if (!cancelled && ((ctx.runKind != RUN_TEST && learnRequest == 2) ||
                       (ctx.imageManager->GetMarkingLevel() > 1 && learnRequest == 1))) {
        const int learnt = OmniFontLearnCharacters(ctx, out);
        // Returning before learnRequest is cleared keeps the request, so the next run tries again.
        if (learnt != 0)
            return learnt;
        learnRequest = 0;
        OcrSetup(ctx, out);
        // The scan mode and the character limit are set after OcrSetup, as they were for the limit
        // in the first reading, so that the setup cannot overrule them.
        out.reader.SetScanMode(0);
        out.reader.SetMaxCharacterCount(n);
        cancelled = Expired(cancel);
        if (!cancelled) {
            count = 0;
            // No display is passed this time, so the picture in out.display remains that of the
            // first reading.
            last = out.reader.Read(image, nullptr, out.unwarped.pitch, &region, 0, &count, out.results,
                                   nullptr, cancel);
            out.characterCount = count;
            cancelled = last == -70;
        }
    }
    if (!cancelled) {
        const int info = GetOmniFontCharInfo(out);
        if (info != 0)
            last = info;
        else if ((m_threshold.GetType() & 0xE0) == 0x40 && out.haveOmniRecords && !out.omniRecords.empty())
            out.GetThresholdMgr()->SetThresholdLevel(out.omniRecords[0].threshold);
    }
    // The text is made even after a time-out, from whatever was read. The length is held to the
    // label's size so that a wrong one cannot read beyond it.
    for (int32_t i = 0; i < out.characterCount; ++i)
        out.string += CZORString(out.results[i].label,
                                 std::clamp<int32_t>(out.results[i].labelLength, 0, kOfoLabelBytes));
    if (cancelled || Expired(cancel))
        return -70;
    return last;
}

// Teaches the reader the characters just read, then stores its whole learned list in the named
// font. If no such font exists, the characters serve this run's second reading and are cleared at
// the start of the next.
int COCRSensor::OmniFontLearnCharacters(CInspectionContext&, COCRSensorOutput& out) {
    OcrLearnOmniCharacters(out.reader, out.unwarped.Pixel(0, 0), out.unwarped.pitch, out.results,
                           out.characterCount, omniFont);
    const auto font = GlobalOmniFonts().Find(FontName);
    if (!font)
        return 0;
    uint8_t* exported = nullptr;
    int32_t length = 0;
    if (out.reader.ExportLearnedObjects(&exported, &length) != 0 || !exported)
        return -64;
    // The change is made to a copy, so other users of the current font do not see its data move
    // while they read.
    auto updated = std::make_shared<CGlobalOmniFont>(*font);
    updated->learned.assign(exported, exported + length);
    // The exported buffer passes to the caller and must be released with free, which can happen
    // here because assign has copied the bytes.
    std::free(exported);
    // Saving has to come before Replace, since the pointer is moved away there.
    SaveOmniFont(*updated);
    // Replacing counts the change that clients poll as the characters learnt.
    GlobalOmniFonts().Replace(std::move(updated));
    SetProductModified(1);
    return 0;
}

// Turns the reader's results into records with corners in image coordinates. The old records are
// cleared first and haveOmniRecords is set last, so after a failure or with no characters
// CheckPass gets no scores.
int COCRSensor::GetOmniFontCharInfo(COCRSensorOutput& out) {
    static CTimingStatistic* statistic = Timing("COCRSensor::GetOmniFontCharInfo");
    CTimingScope timing(statistic);
    out.omniRecords.clear();
    out.haveOmniRecords = false;
    if (out.characterCount <= 0)
        return 0;
    std::unique_ptr<CShapeWarp> warp(CreateOcrWarp(out.region, out.unwarped.width));
    if (!warp)
        return -75;
    out.omniRecords.resize(size_t(out.characterCount));
    for (int32_t i = 0; i < out.characterCount; ++i) {
        const OfoCharResult& r = out.results[i];
        COmniFontCharInfo& c = out.omniRecords[size_t(i)];
        c.labelLength = r.labelLength;
        c.score = int16_t(r.score);
        // Keeps the end of the ink range that acts as the threshold: low for a range such as [t,
        // 255], high for [0, t].
        c.threshold = int16_t(omniFont.polarity ? r.low : r.high);
        c.learnedIndex = int16_t(r.index);
        c.distance = r.left;
        // Here right and bottom lie one past the character, unlike the fixed-font box: left 10 and
        // right 20 give |20 - 1 - 10| + 1 = 10. The corners below subtract 1 for the same reason.
        c.width = int16_t(std::abs(r.right - 1 - r.left) + 1);
        c.height = int16_t(std::abs(r.bottom - 1 - r.top) + 1);
        const int16_t in[4][2] = {{int16_t(r.left), int16_t(r.bottom - 1)},
                                  {int16_t(r.right - 1), int16_t(r.bottom - 1)},
                                  {int16_t(r.right - 1), int16_t(r.top)},
                                  {int16_t(r.left), int16_t(r.top)}};
        for (int k = 0; k < 4; ++k)
            warp->Forward(c.corners[k], in[k]);
        c.label = CZORString(r.label, std::clamp<int32_t>(r.labelLength, 0, kOfoLabelBytes));
    }
    out.haveOmniRecords = true;
    return 0;
}

// Brings the results of either font into one form for OcrCheckPass, so both are judged by the same
// rules, and passes its status on.
int COCRSensor::CheckPass(CInspectionContext& ctx, COCRSensorOutput& out) {
    static CTimingStatistic* statistic = Timing("COCRSensor::CheckPass");
    CTimingScope timing(statistic);
    std::vector<int32_t> scores;
    bool haveRecords = false;
    if (out.fontType == 2 && out.haveOmniRecords) {
        haveRecords = true;
        for (const COmniFontCharInfo& c : out.omniRecords)
            scores.push_back(c.score);
    } else if (out.fontType == 1 && out.fixedRecords) {
        // Below an integer minimum exactly when the floor is.
        haveRecords = true;
        // With a minimum of 60, 59.7 becomes 59 and fails while 60.2 becomes 60 and passes, just
        // as the unrounded scores would.
        for (const CFixedFontCharInfo& c : *out.fixedRecords)
            scores.push_back(int32_t(std::floor(c.score)));
    }
    OcrReadOutcome read;
    read.count = out.characterCount;
    read.text = out.string;
    read.scores = haveRecords ? scores.data() : nullptr;
    // This has to be the character that stands for a rejected one in the text; FixedFontInspect
    // writes a question mark.
    read.substitute = char(out.fontType == 2 ? omniFont.substituteCharacter : '?');
    read.omniFont = out.fontType == 2;
    read.cancelled = Expired(learnRequest ? out.m_deadlines[1] : out.m_deadlines[0]);
    read.testRun = ctx.runKind == RUN_TEST;
    read.relearnRequested = readerParams.MatchStringDigitalRelearnBit >= 0 &&
                            IsTrainingRequested(ctx.imageManager, readerParams.MatchStringDigitalRelearnBit);
    const OcrVerdict verdict = OcrCheckPass(read, readerParams, fields);
    // The bit is set apart from the status, so a mismatch can be signalled whichever code the run
    // returns.
    if (verdict.matchFailed)
        ctx.setBits |= 0x1000;
    if (verdict.matchStringLearnt)
        SetProductModified(1);
    return verdict.status;
}
