/*
 * Holds a code's grading records, combines them measure by measure and serves the graded figures
 * to the result system by numeric id. Create must succeed first, since GetResult and Save refuse
 * to work without records. Lines are combined through MergeWorst and MergeBest, which share one
 * routine and differ in the direction most measures take. GetResult then reads the first ten
 * records, while Save stores just the overall figures.
 */
#include "codes/linear/bc_grades.h"

#include "foundation/stream/zor_stream.h"

#include <algorithm>
#include <new>

namespace {

// For the ids GetResult answers, the type code must agree with the member it fills: "I" and "[I"
// go with number.i32, "D" and "[D" with number.d. A changed type here needs the matching change in
// that switch.
const CResultDesc kGradingResults[] = {{"ANSIGrade", "I", 570, -1, -1},
                                       {"ANSIValue", "I", 572, -1, -1},
                                       {"DecodabilityGrade", "[I", 583, -1, -1},
                                       {"DecodabilityValue", "[D", 582, -1, -1},
                                       {"DecodeGrade", "[I", 590, -1, -1},
                                       {"DecodeString", "LZOR/String;", 589, -1, -1},
                                       {"DefectsGrade", "[I", 581, -1, -1},
                                       {"DefectsValue", "[D", 580, -1, -1},
                                       {"MinEdgeContrastGrade", "[I", 577, -1, -1},
                                       {"MinEdgeContrastValue", "[I", 576, -1, -1},
                                       {"ModulationGrade", "[I", 579, -1, -1},
                                       {"ModulationValue", "[D", 578, -1, -1},
                                       {"NumPDFErrorCorrectionCodeWords", "I", 593, -1, -1},
                                       {"NumUnusedPDFErrorCorrectionCodeWords", "I", 594, -1, -1},
                                       {"PDFSymbolCharacterGrade", "I", 568, -1, -1},
                                       {"PercentPDFUnusedErrorCorrection", "D", 569, -1, -1},
                                       {"QuietZoneGrade", "[I", 592, -1, -1},
                                       {"QuietZoneSize", "[D", 591, -1, -1},
                                       {"RMinGrade", "[I", 588, -1, -1},
                                       {"RMinValue", "[I", 587, -1, -1},
                                       {"SymbolContrastGrade", "[I", 575, -1, -1},
                                       {"SymbolContrastValue", "[I", 574, -1, -1}};

template <class T> void Keep(T& a, T b, bool larger) {
    a = larger ? std::max(a, b) : std::min(a, b);
}

// Each measure is taken on its own, so the merged record may match neither line as a whole.
// Modulation, its grade, the level, rminValue and quietZoneGrade are not touched and keep a's
// values.
void Merge(CScanGrade& a, const CScanGrade& b, bool best) {
    // Grade and text move together, so the string belongs to the grade kept; on a tie a's string
    // stays. An ungraded -1 loses to a real grade when merging for the best, but wins when merging
    // for the worst.
    if (best ? b.decodeGrade > a.decodeGrade : b.decodeGrade < a.decodeGrade) {
        a.decodeGrade = b.decodeGrade;
        a.decodeString = b.decodeString;
    }
    Keep(a.decodability, b.decodability, best);
    Keep(a.decodabilityGrade, b.decodabilityGrade, best);
    Keep(a.symbolContrast, b.symbolContrast, best);
    Keep(a.symbolContrastGrade, b.symbolContrastGrade, best);
    Keep(a.edgeContrast, b.edgeContrast, best);
    Keep(a.edgeContrastGrade, b.edgeContrastGrade, best);
    Keep(a.rminGrade, b.rminGrade, best);
    // Defects stay the worse of the two, and so do the extremes and quiet zones either way.
    Keep(a.defectsGrade, b.defectsGrade, false);
    Keep(a.defects, b.defects, true);
    Keep(a.rmax, b.rmax, true);
    Keep(a.rmin, b.rmin, false);
    Keep(a.quietZone[0], b.quietZone[0], true);
    Keep(a.quietZone[1], b.quietZone[1], true);
}

} // namespace

void CScanGrade::MergeWorst(const CScanGrade& b) {
    Merge(*this, b, false);
}

void CScanGrade::MergeBest(const CScanGrade& b) {
    Merge(*this, b, true);
}

// The table is static and stays owned here; count is written unconditionally and must not be null.
const CResultDesc* GradingResultTable(int* count) {
    *count = static_cast<int>(sizeof kGradingResults / sizeof kGradingResults[0]);
    return kGradingResults;
}

int CBCGrades::Create() {
    // A repeated call replaces the earlier records with default ones but leaves the overall and
    // PDF figures as they were.
    records.reset(new (std::nothrow) CScanGrade[kGradeLines]);
    return records ? 0 : -64;
}

bool CBCGrades::GetResult(CResultValue& v, int id, int index) const {
    if (!records || id < 568 || id > 592)
        return false;
    // The flag bit is tested before clamping: 0x8003 gives record 0, where clamping alone would
    // give 9. A plain 12 gives 9, so records 10 to 39 are never served.
    const int k = (index & 0x8000) || index < 0 ? 0 : std::min(index, kGradeScans - 1);
    const CScanGrade& r = records[k];
    switch (id) {
    case 568:
        v.number.i32 = pdfSymbolCharGrade;
        return true;
    case 569:
        v.number.d = pdfUnusedPercent;
        return true;
    case 570:
        // Ungraded, held as -1, is reported as 0, the same as a failing grade.
        v.number.i32 = std::max(overallGrade, 0);
        return true;
    case 572:
        v.number.i32 = ansiValue;
        return true;
    case 574:
        v.number.i32 = r.symbolContrast;
        return true;
    case 575:
        v.number.i32 = r.symbolContrastGrade;
        return true;
    case 576:
        v.number.i32 = r.edgeContrast;
        return true;
    case 577:
        v.number.i32 = r.edgeContrastGrade;
        return true;
    case 578:
        v.number.d = r.modulation;
        return true;
    case 579:
        v.number.i32 = r.modulationGrade;
        return true;
    case 580:
        v.number.d = r.defects;
        return true;
    case 581:
        v.number.i32 = r.defectsGrade;
        return true;
    case 582:
        v.number.d = r.decodability;
        return true;
    case 583:
        v.number.i32 = r.decodabilityGrade;
        return true;
    case 587:
        v.number.i32 = r.rminValue;
        return true;
    case 588:
        v.number.i32 = r.rminGrade;
        return true;
    case 589:
        v.string = r.decodeString;
        // Points into the record itself, so it holds only while these records exist.
        v.data = &r.decodeString;
        return true;
    case 590:
        v.number.i32 = r.decodeGrade;
        return true;
    case 591:
        // The smaller side counts: stored ratios of 1050 and 900 give 9.0.
        v.number.d = std::min(r.quietZone[0], r.quietZone[1]) / 100.0;
        return true;
    case 592:
        v.number.i32 = r.quietZoneGrade;
        return true;
    default:
        return false;
    }
}

int CBCGrades::Save(CZorOStream& s) const {
    if (!records)
        return -75;
    // One byte is enough for -1 to 4; unlike in GetResult, -1 is written as it is.
    s.WriteChar(static_cast<char>(overallGrade));
    s.WriteInt(ansiValue);
    return 0;
}
