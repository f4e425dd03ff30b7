#pragma once
// The adapter's result holder: what one engine read or calibration found, kept as a plain value
// for the OCR tool (characters with their boxes and quality figures, warnings, contrast and the
// scales in force). Every accessor answers 0 when the holder is not valid or the index is out of
// range.

#include "foundation/base/zor_string.h"

#include <cstdint>

inline constexpr int32_t kOcrResultCapacity = 150;

// One character of a result list, word for word as the engine reports it.
struct OcrResultChar {
    int32_t code;
    int32_t symbolSet;
    int32_t row, col; // origin
    int32_t box[4];   // top, left, bottom, right
    int32_t flags;
    int32_t fontIndex;
    float confidence;  // word 10
    float testScore;   // word 11
    float correlation; // word 12
};
static_assert(sizeof(OcrResultChar) == 52);

// Scales in force, the three means over the non-blank characters and the engine's byte counter.
struct OcrResultSummary {
    float rowScale = 0, colScale = 0;
    float meanConfidence = 0, meanCorrelation = 0, meanTestScore = 0;
    int32_t byteCounter = 0;
};
static_assert(sizeof(OcrResultSummary) == 24);

struct OcrResultData {
    int32_t count = 0;
    int32_t contrastFound = 0;
    int32_t warnings = 0;
    float skew = 0;
    int32_t imageCondition = 0;
    OcrResultChar entries[kOcrResultCapacity] = {};
};

class OcrResults {
public:
    void Set(const OcrResultData& data, const OcrResultSummary& summary);
    void Invalidate() { m_valid = false; }
    bool IsValid() const { return m_valid; }

    int32_t Count() const;
    int32_t CharCode(int32_t i) const;
    // All four are cleared first.
    int Box(int32_t i, int32_t* top, int32_t* left, int32_t* bottom, int32_t* right) const;
    float CorrelationScore(int32_t i) const;
    float Confidence(int32_t i) const;
    float TestScore(int32_t i) const;
    int32_t FontIndex(int32_t i) const;
    int Origin(int32_t i, int32_t* row, int32_t* col) const;
    int32_t SymbolSet(int32_t i) const;
    CZORString String() const;
    int32_t Warnings() const { return m_valid ? m_data.warnings : 0; }
    int32_t ContrastFound() const { return m_valid ? m_data.contrastFound : 0; }
    int32_t ImageCondition() const { return m_valid ? m_data.imageCondition : 0; }
    float Skew() const { return m_valid ? m_data.skew : 0; }
    float RowScale() const { return m_valid ? m_summary.rowScale : 0; }
    float ColScale() const { return m_valid ? m_summary.colScale : 0; }
    float MeanConfidence() const { return m_valid ? m_summary.meanConfidence : 0; }
    float MeanCorrelation() const { return m_valid ? m_summary.meanCorrelation : 0; }
    float MeanTestScore() const { return m_valid ? m_summary.meanTestScore : 0; }

private:
    const OcrResultChar* Entry(int32_t i) const;

    bool m_valid = false;
    OcrResultData m_data;
    OcrResultSummary m_summary;
};

// The three means over the entries whose character is not a blank (0 when there are none).
void SummariseResults(const OcrResultData& data, OcrResultSummary* summary);
