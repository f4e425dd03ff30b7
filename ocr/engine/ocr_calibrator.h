#pragma once
// The adapter's calibrator: holds a checked configuration and the results of the last calibration
// (the characters found on the training image, the best scales and the byte counter).

#include "ocr/engine/ocr_config.h"
#include "ocr/engine/ocr_results.h"
#include "ocr/engine/ocr_snapshot.h"

#include <cstdint>
#include <memory>

class CAlarm;

struct OcrCalibratorImpl {
    OcrConfig config;
    OcrResultData results;
    OcrResultSummary summary; // best row and column scale, the three means, the byte counter
    bool configured = false;
    bool calibrated = false;
    float duration = 0;
    int engineResult = 0;
    int32_t timeLimit = 0;
};

class OcrCalibrator {
public:
    OcrCalibrator();
    OcrCalibrator(const OcrCalibrator& other);
    OcrCalibrator& operator=(const OcrCalibrator& other);
    ~OcrCalibrator();

    // -1002 without an object; -91 when the cancel object says stop; the check's error; 0 once
    // the configuration is copied. The configured flag is cleared first.
    int Configure(const OcrConfig& config, CAlarm* cancel);
    bool IsConfigured() const { return m_impl && m_impl->configured; }
    bool IsCalibrated() const { return m_impl && m_impl->calibrated; }

    // Calibrates on an image of the configured size: -1002 without an object or image, -1042 when the
    // request cannot be had, the check's error, -1047 when nothing was found, -1041 or the mapped
    // engine code when calibration failed; 0 with the results kept (their warnings say whether the
    // training character was found).
    int Calibrate(const uint8_t* image);
    // Copies the calibration results and marks the holder valid when calibrated.
    void GetResults(OcrResults* results) const;
    void SetTimeLimit(int32_t ms);
    int32_t GetTimeLimit() const;
    int GetEngineResult() const;
    float GetDuration() const;
    // A calibrate snapshot of the configuration with the given training image.
    int WriteSnapshot(const char* commandPath, const char* imageFile, const uint8_t* image) const;

private:
    std::unique_ptr<OcrCalibratorImpl> m_impl;
};
