#pragma once
// The grading job of one read: a frame around the code widened by its quiet zones, 40 lines
// across it in groups of four, each measured on its reflectance profile and decoded again by the
// symbology's own reader, the groups reduced to ten scan grades and those to the overall grade.

#include "codes/linear/bc_grades.h"
#include "codes/linear/bc_sensor.h"

#include "imaging/profile/antialias_line.h"

#include <cstdint>
#include <memory>
#include <vector>

class CBCGrader {
public:
    // 0; -12 without grades in the output, -18 when the widened frame leaves the region's box.
    int Run(CInspectionContext& ctx, CBCOutput& out, const CBCDescription& desc);

    // Rmin, Rmax, symbol contrast and the line's level over the profile less m samples at each
    // end; -12 for a profile too short to measure.
    static int LevelSearch(const uint8_t* p, int n, int m, CScanGrade& r);
    // Edge contrasts and element non-uniformity at the level; -12 when nothing rises above it.
    static int AnalyseEdges(const uint8_t* p, int n, int m, int level, CScanGrade& r);
    // The extreme of the parabola through three samples, when it lies between them.
    static int RefinePeak(int a, int b, int c);
    // Record k from records 4k..4k+3, its modulation and scan grade; flags are grading flags 1-3
    // (quiet zone, modulation, defects).
    static void ReduceGroups(CBCGrades& grades, const uint8_t flags[3]);
    // ANSI value, overall grade and the output's string from the ten scan grades.
    static void Overall(CBCGrades& grades, CZORString* string);
    // The PDF417 symbol character grade from the unused error correction, capping the overall.
    static void GradePdf(CBCGrades& grades, int codewords, int unused);

    uint8_t flags[3] = {1, 1, 1};
    int symbology = BC_AUTO;
    int direction = 0;
    uint8_t readerFlags[3] = {0, 1, 1};
    int symbologyOptions = 0;
    int margin = 10; // samples skipped at each end of a profile
    // 0: a PDF417 code is also measured on the lines of its second corner set.
    int pdfOption2 = 0;

private:
    // The four corners (start b, start a, end b, end a) widened along the code, marked when
    // draw is set; -18 for a corner not set or outside the box.
    int MakeFrame(CInspectionContext& ctx, const CPackedPoint in[4], int value, CPackedPoint c[4], bool draw);
    // Level search and edge analysis of the sampled lines into 40 records.
    void MeasureLines(CScanGrade* records) const;
    // The 40 lines' profiles, corrected through the reflectance calibration.
    int SampleLines(CInspectionContext& ctx, const CPackedPoint c[4], bool draw);
    void DecodeLines(CInspectionContext& ctx, CBCGrades& grades);

    // The 40 lines' profiles (null for a line that could not be sampled).
    std::vector<std::unique_ptr<CAntialiasLine>> m_lines;
};
