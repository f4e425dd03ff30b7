#pragma once
// The MicroPDF417 reader: rows framed by row address patterns (RAPs) on the left, the right and,
// for 3 and 4 columns, in the centre. From one scan line it finds a left RAP, traces the symbol's
// left side, votes the symbol size from the RAP numbers of row lines, reads every row, then
// corrects and decodes the codewords.

#include "codes/linear/pdf417/pdf417.h"

#include <vector>

// Votes for the symbol size (a variant: the MicroPDF417 sizes, then the CC-A sizes) and the column
// tallies.
class CMicroPDFInfo : public CPDFInfo {
public:
    static constexpr int kVariants = 34 + 17;

    bool IsComplete(bool) const override { return m_rows > 0 && m_columns > 0 && m_k > 0 && m_decided; }
    void Reset() override;
    // One row's RAP numbers: r1 the left, r2 the centre one (sizes with a centre RAP) or the right
    // one, c the columns seen. -22 for a pair no size has.
    int VoteRap(int r1, int r2, int columns);
    // The decided size is a composite's CC-A component.
    bool IsCca() const { return m_decided && m_variant >= 34; }

    int16_t m_counts[kVariants] = {};
    int16_t m_columnTally[4] = {};
    int16_t m_variant = -1;
    int16_t m_leftStart = -1;
    int16_t m_offset = 0;
    uint8_t m_decided = 0;
};

class CPDF417Micro : public CPDF417 {
public:
    CPDF417Micro() { m_searchQuiet[0] = m_searchQuiet[1] = 1; }

    int Decode(CCrossPtList& crossings, CZORString& out) override;
    int MarginModules() override { return 10; }

    // The RAP at 7 edges: its number 1..52 in the side (centre: false/true) table, read forward;
    // -22 for an element outside 1..4 modules, -23 for a pattern of no RAP. The module width in
    // edge units into module.
    static int RapNumber(const int32_t* edges, bool centre, double* module = nullptr);
    // The same by dividing and searching the tables: the definition RapNumber is tested against.
    static int RapNumberPlain(const int32_t* edges, bool centre, double* module = nullptr);

    // The RAP indices of one row line's edges, each taken the first time a search asks for it:
    // the left RAP search and the CC-A centre search try the same falling edges.
    class CRapMemo {
    public:
        // Every index unknown; the edges must outlive the memo's use.
        void Reset(const std::vector<int32_t>& edges);
        // RapNumber of the edges from s.
        int Number(int s, bool centre);

    private:
        static constexpr int16_t kUnknown = -2;
        const int32_t* m_edges = nullptr;
        // The RAP numbers by index, side and centre.
        const int8_t (*m_numbers)[2][4096] = nullptr;
        std::vector<int16_t> m_index;
    };

    // The first left RAP from edge from on, with a codeword of its cluster after it; -1 for none.
    // The memo, when given, holds the line's RAP indices.
    int FindLeftRap(const std::vector<int32_t>& edges, int from, CRapMemo* memo = nullptr) const;
    // A 3-column CC-A row (a codeword, the centre RAP, two codewords, the right RAP and the stop
    // bar, no left RAP): the centre RAP's edge, and r1 (the left number the row stands for) and r2
    // (the centre number); -1 when the edges hold no such row. Not wholeRow: the row's beginning
    // only, the centre RAP with a codeword of its cluster either side, whatever follows them.
    int FindCcaCentre(const std::vector<int32_t>& edges, int* r1, int* r2, bool wholeRow = true,
                      CRapMemo* memo = nullptr) const;

    CMicroPDFInfo m_info;
    // The symbol was framed from a centre RAP: the scan's left RAP did not read.
    uint8_t m_centreFirst = 0;

private:
    int DecodeForward(CCrossPtList& crossings, std::string& text);
    // The row structure from the left RAP at edge l: columns, the left number, the second number
    // (centre or right) and the stop bar's first edge; -22 when no column count fits.
    int ReadRapNumbers(const std::vector<int32_t>& edges, int l, int* columns, int* r1, int* r2,
                       int* stopBar = nullptr) const;
    // The stop side through the stop bar's first edge (a signed position on the row line): traced
    // and tested against the start side, then moved two modules out so that the row lines run
    // from side to side over the stop bar; a side traced the wrong way round gives way to one
    // through that point parallel to the start side. 0 with the stop corners set, else the code
    // of the trace or the side test, the row lines then keep running square to the start side.
    int LocateStopSide(const CAntialiasLine& line, int32_t stopEdge);
    // The first edge of the stop bar after the last right RAP on a line, -1 for none.
    int FindStopBar(const std::vector<int32_t>& edges) const;
    int ReadRow(const std::vector<int32_t>& edges);
    void Vote(int cell, int codeword);

    struct CellVotes {
        int16_t codeword[3] = {-1, -1, -1};
        int16_t count[3] = {0, 0, 0};
    };
    std::vector<CellVotes> m_votes;
    CRapMemo m_rapMemo;
};
