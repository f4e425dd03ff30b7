#pragma once
// Print-quality grades of a linear code after the scan reflectance profile method: ten scan
// lines, each the best of four measured lines, graded 4 (A) to 0 (F) on decode, symbol
// contrast, minimum reflectance, edge contrast, modulation, defects, decodability and quiet
// zones; the overall grade is the mean of the ten.

#include "foundation/base/zor_string.h"
#include "imaging/image/result_desc.h"

#include <cstdint>
#include <memory>

class CZorOStream;

// One measured scan line.
struct CScanGrade {
    int32_t rminGrade = -1;
    int32_t edgeContrastGrade = -1;
    int32_t modulationGrade = -1;
    int32_t defectsGrade = -1;
    int32_t quietZoneGrade = -1;
    int32_t decodeGrade = -1;
    int32_t rminValue = 0; // percent of 255
    int16_t level = 0;
    int16_t edgeContrast = 0;      // grey levels
    double modulation = 0;         // percent
    double defects = 0;            // percent
    int32_t quietZone[2] = {0, 0}; // ratios x 100
    CZORString decodeString;
    int16_t rmax = 0;
    int16_t rmin = 0;
    int16_t symbolContrast = 0; // grey levels
    int32_t symbolContrastGrade = -1;
    double decodability = 0; // percent, at most 100
    int32_t decodabilityGrade = -1;

    // A takes the worse (or better) of each measure of B; the defects stay the worse either way.
    void MergeWorst(const CScanGrade& b);
    void MergeBest(const CScanGrade& b);
};

constexpr int kGradeScans = 10;
constexpr int kGradeLines = 40;

class CBCGrades {
public:
    // The 40 records; -64 when they cannot be had.
    int Create();
    bool HasRecords() const { return records != nullptr; }
    // True for a grading id; the index selects scan record 0..9 (larger: 9; bit 0x8000: 0).
    bool GetResult(CResultValue& value, int id, int index) const;
    // The overall grade as int8 and the ANSI value as int32; -75 without records.
    int Save(CZorOStream& stream) const;

    int32_t scanGrades[kGradeScans] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int32_t overallGrade = -1;
    int32_t ansiValue = 0; // mean scan grade x 100
    std::unique_ptr<CScanGrade[]> records;
    double pdfUnusedPercent = -1.0;
    int32_t pdfSymbolCharGrade = -1;
};

// The 22 descriptors a grading tool adds.
const CResultDesc* GradingResultTable(int* count);

// Grade tables shared by the measures.
constexpr int SymbolContrastGrade(int percent) {
    return percent >= 70 ? 4 : percent >= 55 ? 3 : percent >= 40 ? 2 : percent >= 20 ? 1 : 0;
}
// Decodability and unused error correction share their steps.
constexpr int DecodabilityGrade(int percent) {
    return percent >= 62 ? 4 : percent >= 50 ? 3 : percent >= 37 ? 2 : percent > 24 ? 1 : 0;
}
constexpr int DefectsGrade(double percent) {
    return percent <= 15 ? 4 : percent <= 20 ? 3 : percent <= 25 ? 2 : percent <= 30 ? 1 : 0;
}
// From q = modulation percent / 10, truncated.
constexpr int ModulationGrade(int q) {
    return q < 4 ? 0 : q == 4 ? 1 : q == 5 ? 2 : q == 6 ? 3 : 4;
}
// The overall grade from ten times the mean scan grade.
constexpr int OverallGrade(int a) {
    return a < 5 ? 0 : a < 15 ? 1 : a < 25 ? 2 : a < 35 ? 3 : 4;
}
