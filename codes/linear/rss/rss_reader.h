#pragma once
// GS1 DataBar readers: Omnidirectional (RSS-14, also truncated and the rows of its stacked forms
// when a line crosses both pairs), Limited and Expanded. Each decodes the elements of one scan
// line; the RSS-14 and Expanded trackers keep the characters of earlier lines of the same decode
// until Reset, so lines through different rows of a stacked symbol add up.

#include "codes/linear/composite_1d.h"
#include "codes/linear/one_d_reader.h"
#include "codes/linear/pdf417/pdf417.h"

#include <algorithm>
#include <cstdint>
#include <vector>

// The widths-to-value mapping of the DataBar character sets: the index of a width combination of
// n elements (widths[0..n-1]) among those with the same total, widest element at most maxWidth,
// and, unless noNarrow, at least one 1-module element.
int RssValue(const int* widths, int n, int maxWidth, bool noNarrow);

// Widens [first, last] to the crossings of elements a..b of the decoded line.
inline void RssWidenEdges(int& first, int& last, int a, int b) {
    if (first < 0 || a < first)
        first = a;
    if (b + 1 > last)
        last = b + 1;
}

// A finder pattern found on a line's elements.
struct CRssFinder {
    int value = -1;        // its value in its set (RSS-14's nine or Expanded's six)
    bool backward = false; // read against the line's order
    int first = -1;        // its first and last element in its own reading order
    int last = -1;
    int64_t span = 0; // the widths of its first and third element pairs (14 modules together)
    int error = 0;    // the width error of its first and third elements (thousandths)
};

// The elements of a scan line: widths in list units and whether each is dark.
struct CRssLine {
    int count = 0;
    int64_t width[1000];
    uint8_t dark[1000];
    // 0; -11 for too few crossings. At most 1000 elements are taken.
    int From(const CCrossPtList& crossings);

    // A finder of a set starting at element k.
    struct Found {
        int k;
        CRssFinder finder;
    };
    // The finders of a set (Expanded's or RSS-14's) on the line in element order, as RssFinderAt
    // finds them, sought once per filling by From: a reader looks for them in both polarities and
    // again for the row's start. False when more than kFinders lie on the line.
    bool Finders(bool expanded, const Found*& found, int& n) const;
    static constexpr int kFinders = 32;

private:
    mutable int m_finderCount[2] = {-1, -1}; // -1 not sought yet, -2 too many
    mutable Found m_found[2][kFinders];
};

// The scan line moved across itself by offset pixels (either sign), sampled from the image: its
// profile and crossings (4 fraction bits). 0; -18 when the moved line leaves the image, -64 no
// memory, -11 too little contrast.
class CAntialiasLine;
int RssSampleParallel(const CPdfScan& scan, double offset, CAntialiasLine& profile, CCrossPtList& list);
// Pixels per list unit of the scan profile (fraction bits of its crossings).
double RssPixelsPerUnit(const CPdfScan& scan, int fractionBits);
// Readies a reader's stacked part to sample lines of its own around its scan (m_scan): the scan's
// image and view, the tool's image view for its threshold object, the scan line's ends (line) and
// the module width in pixels from moduleUnits list units. False without a scan to sample around
// or when the tool's region is not a rectangle.
bool RssPrepareSampling(CComposite1D& part, int fractionBits, double moduleUnits, _POINTPAIR& line);

// Finder value from the five finder elements w[0..4] in line order, read forward or backward;
// -1 when they are no finder. expanded selects the six Expanded finders (A..F) over the nine of
// RSS-14. *error receives the width error of the first and third finder elements (thousandths).
int RssFinderValue(const int64_t* w, bool backward, bool expanded, int* error);

// The finder whose five elements start at element k: the pair-width ratio picks the reading
// direction (the finder's 2-module last pair against its first and third), then its value.
// False when the five elements are no finder of the set.
bool RssFinderAt(const CRssLine& line, int k, bool expanded, CRssFinder& finder);
// Calls visit(k, finder) for each element k at which a finder of the set starts, in element order,
// until visit returns true; true then.
template <class Visit> bool RssEachFinder(const CRssLine& line, bool expanded, Visit visit) {
    const CRssLine::Found* found = nullptr;
    int n = 0;
    if (line.Finders(expanded, found, n)) {
        for (int i = 0; i < n; ++i)
            if (visit(found[i].k, found[i].finder))
                return true;
        return false;
    }
    for (int k = 0; k + 5 <= line.count; ++k) {
        CRssFinder f;
        if (RssFinderAt(line, k, expanded, f) && visit(k, f))
            return true;
    }
    return false;
}
// The first finder of a row on the line (RSS-14's left one, Expanded's A1; its value, and
// opening with a light element in the symbol's polarity): false when the line has none. Its
// first element lies 10 elements into the row, after the guard and a character.
bool RssRowStartFinder(const CRssLine& line, bool expanded, int value, bool inverted, CRssFinder& finder);
// The crossing at the outer edge of the row's guard bar and the one opening the finder, from the
// row's first finder; false when the guard lies beyond the line.
bool RssRowStartEdges(const CRssLine& line, const CRssFinder& finder, int& guard, int& opening);

// Whole modules of a character's eight elements w[0..7] (w[7] next to the finder) at module size
// u, worked from the finder side by pair sums: w[7] with the adjoining finder element (shared
// width, sharedModules modules) first. False when an element comes out narrower than 1 module.
bool RssModules(const int64_t* w, int64_t shared, int sharedModules, double u, int* m);
// The width error of the odd elements (whole minus measured modules, thousandths, per element).
int RssOddError(const int64_t* w, const int* m, double u);
// The GTIN check digit of 13 digits.
int GtinCheckDigit(const char* digits13);
// The item number text of a 13-digit value: optional "]e0", optional "01", the check digit when
// asked for.
void RssItemText(double value, bool identifier, bool ai, bool check, CZORString& out);

class CRSS14Reader : public CComposite1D, public COneDReader {
public:
    CRSS14Reader() : COneDReader(1) {}
    // Twenty elements: a line with fewer crossings is refused before anything is read.
    static constexpr int kMinCrossings = 21;
    int Setup(const CReaderSettings& settings) { return COneDReader::Configure(settings); }
    int Reset() override;
    int Decode(CCrossPtList& crossings, CZORString& out) override;

    // One line's elements into the tracker; 0 with the text when the symbol is complete and
    // correct, -11 incomplete, -2 impossible finder pair, -4 checksum mismatch.
    int ScanRow(const CRssLine& line, bool inverted, CZORString& out);

    // A character read beside a finder of a line, in terms that hold for either polarity: the
    // polarity only decides whether the finder is the left or the right one, and so the
    // character's slot and weights.
    struct Read {
        int value = 0, finder = 0;
        int checksum[2] = {0, 0}; // in the left pair's slot and in the right pair's
        double u = 0;
        int k = 0; // the finder's first element
        uint8_t outer = 0, lightFirst = 0, backward = 0, isBefore = 0;
    };
    // ScanRow in two steps: the characters the line shows (at most 2 * line.count; their count),
    // then those taken in one polarity.
    static int GatherRow(const CRssLine& line, Read* reads);
    int ApplyRow(const Read* reads, int count, bool inverted, CZORString& out);
    // Further lines sampled again in the same run (the other pass, the next scan lines re-centred
    // onto the same row) take their characters from the first time instead of decoding them again.
    bool m_memoRows = true;

    struct Candidate {
        int value = -1, finder = -1, checksum = 0, confidence = 0;
        int runnerValue = -1, runnerFinder = -1, runnerChecksum = 0;
    };
    Candidate m_chars[4];
    uint8_t m_pairSeen[5] = {0, 0, 0, 0, 0};
    // The pair codes of the characters recorded: 1 left pair read forward, 3 backward; 4 right
    // pair forward, 2 backward.
    uint8_t m_codeSeen[5] = {0, 0, 0, 0, 0};
    // The symbol type of the pair codes seen (1..6, -1 for none or an impossible mix), and the
    // linear type code then: 2 one row of a stacked symbol read twice and the other none (3 when
    // the rows are over 15 modules high), else 1.
    int SymbolType() const;
    int LinearTypeCode(int type) const;
    // With the image around the scan line (m_scan) a symbol whose other pair lies in another row
    // is completed from lines moved along the bars.
    // The module width of the last character read, in units of the line it was read from.
    double m_module = 0;
    // The crossings that bound the characters read on the decoded line itself (-1: none).
    int m_firstEdge = -1, m_lastEdge = -1;
    bool m_ownLine = false;
    // The symbol was completed from lines moved along the bars: a stacked form.
    bool m_stacked = false;

private:
    void Track(int position, int value, int finder, int checksum);
    int Finish(CZORString& out);
    // A linked symbol's component, placed from the left pair's row on a line: the decoded one, or
    // one the reader sampled (its profile given).
    int PlaceFromLine(const CRssLine& line, bool inverted, const CCrossPtList& list,
                      const ISmoothLine* sampled = nullptr, bool fill = true);
};

class CRSSLimitedReader : public CComposite1D, public COneDReader {
public:
    // The symbol needs no quiet zone beyond its guards: the 1-module guard element at each end
    // is what the quiet-zone ratios measure.
    CRSSLimitedReader() : COneDReader(1) { m_measureQuiet[0] = m_measureQuiet[1] = 1; }
    // The three characters' 42 elements: a line with fewer crossings is refused before anything
    // is read.
    static constexpr int kMinCrossings = 43;
    int Setup(const CReaderSettings& settings) { return COneDReader::Configure(settings); }
    int Reset() override {
        Clear();
        return CComposite1D::Reset();
    }
    int Decode(CCrossPtList& crossings, CZORString& out) override;
    // Decodability of the symbol last read: over its three characters the smallest distance of a
    // similar-edge distance to the half-module boundaries between which it decides, in half modules
    // (1 for a perfect print); the module width sets the quiet-zone ratios.
    int MeasureQuality(CCrossPtList& crossings) override;

    // m_typeCode: 11 read forward, 12 backward.
    // The module width of the symbol read, in list units.
    double m_module = 0;

private:
    // The symbol on elements w[0..41] (the three characters), in reading order; its value or -1.
    double DecodeSymbol(const int64_t* w);
};

class CRSSExpandedReader : public CComposite1D, public COneDReader {
public:
    CRSSExpandedReader() : COneDReader(1) {}
    int Setup(const CReaderSettings& settings) { return COneDReader::Configure(settings); }
    int Reset() override;
    int Decode(CCrossPtList& crossings, CZORString& out) override;

    // One line's elements into the tracker; 0 with the element string when complete and correct,
    // -201 when characters of further rows are missing (-2 instead when a finder on the line lacks
    // one of its characters), -11 no finder, -2 bad data, -4 checksum, -64 no memory.
    int ScanRow(const CRssLine& line, bool inverted, CZORString& out);
    // The data bits of the symbol characters (after the check character) into the element string.
    int DecodeData(const int* values, int count, CZORString& out);

    struct Candidate {
        int value = -1, checksum = 0, confidence = 0;
        int runnerValue = -1, runnerChecksum = 0;
    };
    Candidate m_chars[24];

    // A character read beside a finder of a line, in terms that hold for either polarity: which
    // kind the finder is (plain or mirrored), and so its slot and weights, follows from the
    // polarity only.
    struct Read {
        int k = 0, value = 0;
        int checksum[2] = {0, 0}; // as a plain and as a mirrored finder's character
        double u = 0;
        uint8_t letter = 0, side = 0, backward = 0, darkFirst = 0, isBefore = 0;
    };
    struct RowSummary {
        int count = 0; // characters read
        bool finderSeen = false, finderLacking = false;
        // A finder A opening with a light (0) or a dark (1) element: the first row's start.
        bool rowStart[2] = {false, false};
    };
    struct RowReads : RowSummary {
        Read read[2 * 1000]; // two beside each finder, at most one finder per element
    };
    // ScanRow in two steps: what the line shows, then that taken in one polarity.
    static void GatherRow(const CRssLine& line, RowReads& reads);
    int ApplyRow(const Read* reads, const RowSummary& row, bool inverted, CZORString& out);
    // The second (inverted) pass moves the same further rows as the first: unless cleared, it
    // takes their reads from the first pass instead of sampling and decoding them again.
    bool m_replayRows = true;
    // Further lines sampled again in a later decode of the same run of the tool (the next scan
    // lines, re-centred onto the same row) take their status and reads from the first time
    // instead of being sampled and decoded again.
    bool m_memoRows = true;
    double m_module = 0;
    int m_firstEdge = -1, m_lastEdge = -1;
    bool m_ownLine = false;

private:
    void Track(int slot, int value, int checksum);
    // A slot's character and its runner-up after one more read of value.
    static void Vote(Candidate& c, int value, int checksum);
    int Complete(CZORString& out);
    // The tracker's characters read so far (a value with a confidence), counted as they change.
    int KnownSlots() const { return m_known; }
    int m_known = 0;
    // The further rows of a stacked symbol from the line centre re-centred across the row read;
    // r the decoded line's result, returned unless a line completes or mends the symbol.
    int SearchRows(const _POINTPAIR& centre, bool inverted, CZORString& out, int r);
    // The component's placement traced on a further row's line that crossed the first row (finder
    // A1), kept for a linked symbol whose decoded line lies in another row; the line sampling's
    // geometry is left as it was.
    void PlaceFromFurtherLine(const CRssLine& line, bool inverted);
    // The decoded line crosses the first row.
    bool m_firstRowOnScan = false;
};
