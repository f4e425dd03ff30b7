#include "ocr/engine/ocr_calibrator.h"

#include "foundation/alarm/alarm.h"
#include "ocr/engine/engine_support.h"
#include "ocr/engine/ocr_adapter_codes.h"

#include <new>

OcrCalibrator::OcrCalibrator() : m_impl(new (std::nothrow) OcrCalibratorImpl) {}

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
    m_impl->configured = false;
    if (cancel && cancel->IsExpired())
        return kEngineStopped;
    if (const int rc = config.Check())
        return rc;
    m_impl->config = config;
    if (!m_impl->config.Data())
        return kOcrErrNoMemory;
    m_impl->configured = true;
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
