/*
 * Runs a calibration of the recognition engine from a stored configuration and keeps what it
 * found. Configure checks and copies the configuration; Calibrate turns that copy into an engine
 * request, calls OCRCalibrate and, on success, copies the findings out of the request; GetResults
 * hands them on only while the calibrated flag is set. The state sits in one heap block that may
 * be missing after a failed allocation, so the methods test for it before use.
 */
#include "ocr/engine/ocr_calibrator.h"

#include "foundation/alarm/alarm.h"
#include "foundation/os/ks_os.h"
#include "ocr/engine/engine_support.h"
#include "ocr/engine/ocr_adapter_codes.h"
#include "ocr/engine/ocr_calibrate.h"
#include "ocr/engine/ocr_field_layout.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <cstring>
#include <new>

OcrCalibrator::OcrCalibrator() : m_impl(new (std::nothrow) OcrCalibratorImpl) {}

// Copies the whole block, results and flags included. If the allocation fails the new object is
// empty, and its Configure and Calibrate answer kOcrErrBadArgument.
OcrCalibrator::OcrCalibrator(const OcrCalibrator& other)
    : m_impl(other.m_impl ? new (std::nothrow) OcrCalibratorImpl(*other.m_impl) : nullptr) {}

OcrCalibrator& OcrCalibrator::operator=(const OcrCalibrator& other) {
    if (this == &other)
        return *this;
    if (!other.m_impl)
        m_impl.reset();
    else if (m_impl)
        *m_impl = *other.m_impl;
    else
        m_impl.reset(new (std::nothrow) OcrCalibratorImpl(*other.m_impl));
    return *this;
}

OcrCalibrator::~OcrCalibrator() = default;

int OcrCalibrator::Configure(const OcrConfig& config, CAlarm* cancel) {
    if (!m_impl || !config.Data())
        return kOcrErrBadArgument;
    // Cleared before the cancel test and the check, so a call that fails there leaves IsConfigured
    // false while the previously stored configuration stays in place.
    m_impl->configured = false;
    if (cancel && cancel->IsExpired())
        return kEngineStopped;
    if (const int rc = config.Check())
        return rc;
    m_impl->config = config;
    // Assignment returns no code; a copy that could not be allocated shows only as missing data.
    if (!m_impl->config.Data())
        return kOcrErrNoMemory;
    m_impl->configured = true;
    return 0;
}

int OcrCalibrator::Calibrate(const uint8_t* image) {
    if (!m_impl)
        return kOcrErrBadArgument;
    OcrCalibratorImpl& h = *m_impl;
    std::unique_ptr<OcrCalibParams> p(new (std::nothrow) OcrCalibParams);
    if (!p)
        return kOcrErrAllocate;
    if (!image)
        return kOcrErrBadArgument;
    const OcrConfigData* c = h.config.Data();
    if (!c)
        return kOcrErrBadArgument;
    // Checked again because the stored configuration may be the default one, which Configure has
    // never seen.
    if (const int rc = CheckOcrConfig(*c))
        return rc;
    p->trainingChar = c->trainingChar;
    p->trainingSymbolSet = 0xFFFF;
    std::vector<OcrFieldEntry> truth;
    const int32_t truthLength = std::min<int32_t>(c->trainingString.GetLength(), kOcrMaxResults);
    for (int32_t k = 0; k < truthLength; ++k)
        truth.push_back(OcrFieldEntry{uint8_t(static_cast<const char*>(c->trainingString)[k]), 0xFFFF});
    // The request borrows the vector's storage, so the pointer is taken after the last push_back,
    // which could move it, and the vector must live until the engine returns.
    p->groundTruth = truth.empty() ? nullptr : truth.data();
    p->groundTruthCount = int32_t(truth.size());
    p->version = 4;
    p->rows = c->imageHeight;
    p->cols = c->imageWidth;
    p->boxTop = c->trainingCharBoxTop;
    p->boxLeft = c->trainingCharBoxLeft;
    p->boxBottom = c->trainingCharBoxBottom;
    p->boxRight = c->trainingCharBoxRight;
    // A condition of 0 asks for the mask 7, its three low bits set; 1 to 7 pass through unchanged.
    p->imageConditionMask = c->imageCondition == 0 ? 7 : c->imageCondition;
    p->readType = c->readType;
    p->contrast = c->contrast;
    p->checksumId = c->checksumFunction;
    p->callerChecksum = nullptr;
    std::copy(c->lPP, c->lPP + 8, p->lPP);
    std::copy(c->fPP, c->fPP + 8, p->fPP);
    p->fontFileName = c->fontFilePath.IsEmpty() ? nullptr : static_cast<const char*>(c->fontFilePath);
    OcrParsedFieldLayout layout;
    if (!c->fieldingLayout.IsEmpty())
        if (const int rc = layout.Parse(c->fieldingLayout))
            return rc;
    p->fieldLayout = layout.Layout();
    // The configuration check admits only read types 1 and 2, so the fielding and checksum bits
    // are added here from the fields that imply them.
    if (p->fieldLayout.fieldCount > 0)
        p->readType |= kReadFielding;
    if (p->checksumId > 0)
        p->readType |= kReadChecksum;
    // This copy must outlive the engine call, since the request points at its bytes. A length that
    // differs from the source's is taken as a failed copy.
    const OcrFontData font = c->fontData;
    if (c->fontData.Length() > 0 && font.Length() != c->fontData.Length())
        return kOcrErrNoMemory;
    if (font.Length() > 0) {
        p->trace.flags |= kTraceFontInMemory;
        p->trace.fontData = font.Bytes();
        p->trace.fontSize = font.Length();
    }
    // Declared outside the condition because the request keeps its address. A time limit of 0
    // leaves the request without a budget.
    EngineBudget budget;
    if (h.timeLimit != 0) {
        budget.flags = kBudgetWallClock;
        budget.unit = 2;
        budget.remaining = float(h.timeLimit);
        p->budget = &budget;
    }
    p->image = image;
    const uint64_t started = KSGetThreadRunTime();
    const int rc = OCRCalibrate(p.get());
    h.duration = float(KSGetThreadRunTime() - started) / 1000.0f;
    h.engineResult = rc;
    // Cleared only after the engine has run, so the earlier returns leave the previous results
    // available.
    h.calibrated = false;
    // Tested before the plain code checks: a run that returns 0 but warns that nothing was found
    // is still an error.
    if ((rc == 0 || rc == kCalibEvaluationFailed) && (p->warnings & kWarnNothing))
        return kOcrErrNoCharacters;
    if (rc == kCalibEvaluationFailed)
        return kOcrErrCalibrate;
    if (rc != 0)
        return OcrMapEngineCode(rc);
    OcrResultData& out = h.results;
    out.count = std::clamp<int32_t>(p->count, 0, kOcrResultCapacity);
    out.contrastFound = p->contrastFound;
    out.warnings = p->warnings;
    out.skew = p->skew;
    out.imageCondition = p->imageConditionFound;
    // The memcpy also needs both record types to agree field by field; the assertion compares only
    // their sizes.
    static_assert(sizeof(OcrResultChar) == sizeof(OcrCharResult));
    std::memcpy(out.entries, p->results, sizeof(OcrResultChar) * size_t(kOcrResultCapacity));
    h.summary.rowScale = p->rowScale;
    h.summary.colScale = p->colScale;
    h.summary.meanConfidence = p->meanConfidence;
    h.summary.meanCorrelation = p->meanCorrelation;
    h.summary.meanTestScore = p->meanScore;
    h.summary.byteCounter = p->byteCounter;
    h.calibrated = true;
    return 0;
}

void OcrCalibrator::GetResults(OcrResults* results) const {
    if (!results)
        return;
    if (m_impl && m_impl->calibrated)
        results->Set(m_impl->results, m_impl->summary);
    else
        results->Invalidate();
}

void OcrCalibrator::SetTimeLimit(int32_t ms) {
    if (m_impl)
        m_impl->timeLimit = ms;
}
int32_t OcrCalibrator::GetTimeLimit() const {
    return m_impl ? m_impl->timeLimit : 0;
}
int OcrCalibrator::GetEngineResult() const {
    return m_impl ? m_impl->engineResult : 0;
}
float OcrCalibrator::GetDuration() const {
    return m_impl ? m_impl->duration : 0;
}

int OcrCalibrator::WriteSnapshot(const char* commandPath, const char* imageFile, const uint8_t* image) const {
    if (!m_impl || !m_impl->config.Data())
        return kOcrErrBadArgument;
    return WriteOcrSnapshot(*m_impl->config.Data(), OcrSnapshotMode::Calibrate, commandPath, imageFile,
                            image);
}
