#pragma once
// The PDF417 reader: from one scan line across the symbol it finds the start (and stop) pattern,
// traces the symbol's sides, votes its size from the row indicators, reads every row along lines
// parallel to the scan, then corrects and decodes the codewords.

#include "codes/linear/pdf417/pdf417.h"

#include <vector>

class CPDF417Std : public CPDF417 {
public:
    CPDF417Std() { m_searchQuiet[0] = m_searchQuiet[1] = 2; }

    int Decode(CCrossPtList& crossings, CZORString& out) override;
    // Grading: the decodability of the start and stop patterns and the quiet zones around them
    // (in units of the 2 modules required), from one line's crossings; -11 without both patterns.
    int MeasureQuality(CCrossPtList& crossings) override;
    int MarginModules() override { return 17; }

    // Start pattern at 9 edges: 1 forward, 2 reversed, -27 none. The module width in edge units
    // into module.
    static int ClassifyStart(const int32_t* edges, double* module);
    // False where ClassifyStart certainly finds no start: its first test alone, for the loops that
    // try every crossing.
    static bool MayStart(const int32_t* edges);
    // The first s in [from, end) where MayStart(edges + s) holds, end when none does; edges holds
    // end + 8 crossings.
    static int NextMayStart(const int32_t* edges, int from, int end);
    // The first forward start of n edges with a codeword after it; -1 without.
    static int FirstForwardStart(const int32_t* edges, int n);
    static bool IsStopPattern(const int32_t* edges);

    CPDFStdInfo m_info;
    // The grading measures of the last line measured: pattern margins and quiet zones in modules.
    float m_startMargin = 0, m_stopMargin = 0, m_quietBefore = 0, m_quietAfter = 0;

private:
    int DecodeForward(CCrossPtList& crossings, std::string& text);
    // The edges of the row line at u (0 start corners' first, 1 their second).
    int SampleRow(double u, std::vector<int32_t>& edges, CAntialiasLine* keep = nullptr);
    // The ends of that row line (RowLineEnds).
    int RowEnds(double u, CPackedPoint& p, CPackedPoint& q) const;
    // The stop side traced again through the stop pattern (or compact stop bar) of one row line,
    // for a symbol whose first trace failed the side test: 0 with the stop side replaced; -22 no
    // stop on the line, -20 no side that passes the test.
    int RefineStopSide(const std::vector<int32_t>& edges, const CAntialiasLine& line);
    int ReadIndicators(const std::vector<int32_t>& edges);
    int ReadRow(const std::vector<int32_t>& edges, int* missing, int* displaced);
    void Store(int row, int column, int codeword, int cluster, int rowCluster, int* displaced);

    // Per cell, up to three codewords read for it and how often: a line that crosses into the
    // next row within a codeword reads a wrong pattern now and then, the lines inside the row
    // outvote it.
    struct CellVotes {
        int16_t codeword[3] = {-1, -1, -1};
        int16_t count[3] = {0, 0, 0};
    };
    void Vote(int cell, int codeword, bool fillOnly);
    std::vector<CellVotes> m_votes;
};
