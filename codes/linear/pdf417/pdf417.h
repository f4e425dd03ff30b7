#pragma once
// The PDF417 family's reader core: the symbol information voted from row indicators, the codeword
// matrix a row capture fills, its error correction and the decoding of its data into text.

#include "codes/linear/cross_pt_list.h"
#include "codes/linear/one_d_reader.h"
#include "foundation/base/zor_string.h"
#include "imaging/profile/sample_image.h"

class CAntialiasLine;

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CImageDraw;
class CThresholdMgr;

enum : int {
    PDF_OK = 0,
    PDF_ERR_DATA = -2,
    PDF_ERR_COMPOSITE = -11,
    PDF_ERR_GEOMETRY = -20,
    PDF_ERR_VALUE = -22,
    PDF_ERR_PATTERN = -23,
    PDF_ERR_CLUSTER = -24,
    PDF_ERR_UNCORRECTABLE = -26,
    PDF_ERR_NO_PATTERN = -27,
    PDF_ERR_MEMORY = -64,
    PDF_ERR_DEADLINE = -70,
};

// Symbol kinds.
enum : int { PDF_KIND_STD = 0, PDF_KIND_MICRO = 1, PDF_KIND_CCA = 2, PDF_KIND_CCB = 4, PDF_KIND_CCC = 5 };

// Up to five candidate values with their votes; the first to lead keeps a tie.
class CVotes {
public:
    virtual ~CVotes() = default;
    void Vote(int value);
    void Reset();

    int16_t m_values[5] = {-1, -1, -1, -1, -1};
    int16_t m_counts[5] = {0, 0, 0, 0, 0};
    int32_t m_candidates = 0;
    int32_t m_highest = 0;
    int32_t m_winner = -1;
};

class CPDFInfo {
public:
    virtual ~CPDFInfo() = default;
    virtual bool IsComplete(bool lenient) const = 0;
    virtual void Reset() {
        m_k = m_n = -1;
        m_rows = m_columns = -1;
    }

    int32_t m_k = -1;
    int32_t m_n = -1;
    int16_t m_rows = -1;
    int16_t m_columns = -1;
};

// Votes of the row indicators: V0 (rows - 1) / 3, V1 the error-correction level, V2 (rows - 1) mod 3,
// V3 the data columns.
class CPDFStdInfo : public CPDFInfo {
public:
    bool IsComplete(bool lenient) const override;
    void Reset() override;
    // One indicator codeword of the given cluster on the left (or right) of its row; the row number
    // it names, or -1.
    int VoteIndicator(int codeword, int cluster, bool right);
    void Recompute();

    CVotes m_votes[4];
    int16_t m_level = -1;
    int16_t m_rowGroups = -1;
    int16_t m_rowRest = -1;
};

class CAlarm;
class ISmoothLine;

// What a stacked reader needs beyond the scan's crossings: the image, the region's box (no point
// of the symbol may leave it), the scan's profile (positions to image points) and the deadline.
struct CPdfScan {
    CSampleImage image;
    CIntRect view;
    const ISmoothLine* profile = nullptr;
    CAlarm* deadline = nullptr;
    int minContrast = 20;
    // The tool's crossing search, which lines the readers sample themselves repeat: by edges of
    // this amplitude (a fixed-low threshold), or at -1 by the middle of each profile's range.
    int edgeAmplitude = -1;
    // The tool's image view, over which its threshold object computes a sampled line's level.
    CImageDraw* draw = nullptr;
    // The tool's threshold object: lines sampled across a composite's component are thresholded
    // as the tool's own scans are (null: by the middle of each profile's range).
    CThresholdMgr* threshold = nullptr;
};

class CPDF417 : public COneDReader {
public:
    CPDF417();

    // The codeword of 9 signed edge positions (adjacent widths |p(i+1) + p(i)|); its cluster into
    // cluster. -22 an element outside 1..9 modules, -24 a cluster other than 0, 3, 6, -23 unknown.
    static int DecodeCodeword(const int32_t* edges, int* cluster);

    // Sets the symbol's size and an empty matrix (every cell -1, unread).
    int SetSymbol(int kind, int rows, int columns, int k);
    // Error correction of the matrix; used, ecCount (k) and remaining capacity as out-values.
    int CorrectErrors(int* used, int* ecCount, int* remaining);
    // The corrected codewords into text; 0, -2, -22 or -70.
    int DecodeData(CZORString& out);
    int DecodeData(std::string& out);
    // A composite component's data length: CC-A its data codewords (6..20), CC-B and CC-C the
    // 16-bit words of the bytes collected; -22 for a symbol not of that form.
    int CompositeLength();
    // The bit stream of a composite component (CC-A: its codewords; CC-B, CC-C: the collected
    // bytes) as GS1 element strings: 0, -22 or -70.
    int DecodeCompositeBits(std::string& out);

    struct Point {
        double x = 0, y = 0;
    };

    // The side test of a start side a->b against a stop side c->d: 0 when they can frame one
    // symbol; -21 a point outside the region, -34 opposite directions, -33 angles more than 30
    // degrees apart, -31 start side under 6 pixels or the stop side over 1.2 times its length,
    // -32 stop side under 6 pixels or under 0.8 times the start side.
    int CheckSides(const Point& a, const Point& b, const Point& c, const Point& d) const;
    // The edge of start's polarity about m modules ahead of (forward) or behind edge start in a
    // list of signed positions with fractionBits fraction bits; start -1 measures from position 0
    // along the falling edges. -1 for an empty list.
    int FindEdgeAtDistance(const int32_t* edges, int count, int fractionBits, int start, double modules,
                           bool forward) const;
    // Puts the result corners in an order whose outline does not cross itself: the top pair
    // (corners 0, 1) against the bottom pair (2, 3), and the two sides (0, 2) and (1, 3). Corners
    // across from the start side never set (a coordinate not positive) come from the stop side.
    void OrderCorners();
    // Fills m_outerCorners from the traced outer sides, after OrderCorners.
    void OrderOuterCorners();

    // True when the run's time is up; unset, never.
    std::function<bool()> m_expired;
    const CPdfScan* m_scan = nullptr;
    // The kind reported with the result: -1 none, 0 PDF417, 1 MicroPDF417, a CC-A or CC-B
    // component its column count (2, 3 or 4), CC-C 5.
    int GetKind() const {
        if (!m_read)
            return -1;
        return m_kind == PDF_KIND_CCA || m_kind == PDF_KIND_CCB ? m_columns : m_kind;
    }
    uint8_t m_read = 0;
    uint8_t m_compact = 0;
    // After a read: the symbol's corners, start side first (its two ends, each followed by the
    // corner across the symbol from it).
    Point m_corners[4];
    // After a read: the second corner set, in the order of m_corners. Its start corners lie on the
    // start pattern's last edge (where the left row indicators begin), its stop corners on the
    // outer edge of the stop pattern's last bar; a side that was not traced takes the first set's.
    Point m_outerCorners[4];

    uint8_t m_escape = 92;
    uint8_t m_hex = 1;
    int32_t m_kind = PDF_KIND_STD;
    int32_t m_rows = 0;
    int32_t m_columns = 0;
    int32_t m_k = 0;
    std::vector<int> m_matrix;

    // Result fields: used capacity, k (593) and remaining capacity (594).
    int32_t m_usedEc = 0;
    int32_t m_ecCount = 0;
    int32_t m_remainingEc = 0;

protected:
    bool Expired() const { return m_expired && m_expired(); }
    // The symbol's side through the image point 'from', traced across the scan from a to b; its
    // two corners into p0 and p1. 0 or the corner detector's code.
    int TraceSide(const Point& from, const Point& a, const Point& b, Point& p0, Point& p1) const;
    // The edges of the row line at u (0 at the start corners' first, 1 at their second), from
    // 'before' modules ahead of the start side to 'after' modules past the stop side, cut to the
    // region.
    int SampleRowLine(double u, double before, double after, std::vector<int32_t>& edges,
                      CAntialiasLine* keep = nullptr) const;
    // The ends of that row line in whole pixels, which alone (with the scan's image and region)
    // decide its edges: 0; -20 for a line of no length, -21 for one the region cuts too short.
    int RowLineEnds(double u, double before, double after, CPackedPoint& p, CPackedPoint& q) const;
    // A traced side again, fitted through sub-pixel points of its edge taken on short lines across
    // it ((nx, ny): the unit direction in which the edge turns from light to dark): a traced side
    // ends on whole pixels, which on a side of a few rows tilts the rows by degrees. Unchanged when
    // too few points fit.
    void FitSide(Point (&side)[2], double nx, double ny) const;
    // The two ends of a traced side moved to where the bar along it ends, sub-pixel: the corner
    // detector stops a few pixels off the symbol's top and bottom. (nx, ny): the unit direction
    // from the side into the bar. Unchanged when the bar's ends cannot be told.
    void FindSideEnds(Point (&side)[2], double nx, double ny) const;
    // The stop corners as the start corners moved along the start side's normal onto the line
    // through p parallel to it: 0, -28 for a start side of no length, -21 when the sides so made
    // fail the side test. Clears the refined flag.
    int StopSideFromPoint(const Point& p);
    // P and Q moved by m modules in the direction from a to P: 0, or -21 (both unchanged) when
    // either would leave the image.
    int ExtendCorners(const Point& a, Point& P, Point& Q, double m) const;
    // The image point of a signed edge position of a line sampled with 4 fraction bits.
    static bool EdgePoint(const CAntialiasLine& line, int32_t edge, Point& p);
    // Set once the stop side has been traced and passed the side test.
    uint8_t m_refined = 0;
    // The stop side as traced and fitted, before it is moved out for the row lines.
    Point m_stopSide[2];
    // The outer sides as traced for the second corner set (found flags 0 when not traced).
    Point m_outerStart[2], m_outerStop[2];
    uint8_t m_outerStartFound = 0, m_outerStopFound = 0;

    Point m_start[2], m_stop[2];
    double m_moduleWidth = 0; // pixels
    int SizeData();
    int DecodeText(int codeword, std::string& out);
    int DecodeBytes(std::string& out);
    int DecodeNumeric(std::string& out);
    void PutByte(int byte, std::string& out) const;
    void CollectByte(int byte, std::string& out);
    std::vector<uint8_t> m_compositeBytes;

    int32_t m_index = 0;
    int32_t m_dataLength = 0;
    int32_t m_latchedMode = 0;
    int32_t m_mode = 0;
    int32_t m_latchedSub = 0;
    int32_t m_sub = 0;
};
