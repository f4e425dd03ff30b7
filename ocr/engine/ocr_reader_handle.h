#pragma once
// The adapter's reader: configured from an engine configuration, it keeps one engine reader
// (`OCRAlloc`) and rebuilds it only when the image size, the scales, the performance parameters,
// the fielding layout or the font file path change.

#include "ocr/engine/ocr_config.h"
#include "ocr/engine/ocr_field_layout.h"
#include "ocr/engine/ocr_results.h"
#include "ocr/engine/ocr_snapshot.h"

#include <cstdint>
#include <memory>

class CAlarm;
struct OcrReaderHandleImpl;

class OcrReaderHandle {
public:
    OcrReaderHandle();
    // A copy holds the configuration; its engine reader is built again when it is used.
    OcrReaderHandle(const OcrReaderHandle& other);
    OcrReaderHandle& operator=(const OcrReaderHandle& other);
    ~OcrReaderHandle();

    // The check's error, -91 when the cancel object says stop, the allocation's adapter code, or 0.
    int Configure(const OcrConfig& config, CAlarm* cancel);
    // Reads an image of the configured size (rows x columns bytes, row after row): -1002 without an
    // image; the allocation's error; -1047 when nothing was found; -1040 or the mapped engine code
    // when the read failed; 0 with the results kept.
    int Read(const uint8_t* image, CAlarm* cancel);
    // Releases the engine reader (a later configure builds a new one).
    void Free();

    // Copies the last read's results and marks the holder valid when that read succeeded.
    void GetResults(OcrResults* results) const;
    void SetTimeLimit(int32_t ms);
    int32_t GetTimeLimit() const;
    float GetDuration() const;
    int GetEngineResult() const;
    bool IsAllocated() const;
    // The engine reader in force (null before a successful configure).
    struct OcrReader* EngineReader() const;
    // A read snapshot of the current configuration with the given image.
    int WriteSnapshot(const char* commandPath, const char* imageFile, const uint8_t* image) const;

private:
    std::unique_ptr<OcrReaderHandleImpl> m_impl;
};
