#pragma once
// The reader through which the barcode tool decodes every scan: it tries the enabled symbologies
// in ascending code order and keeps the first read the match string accepts. The factory makes
// the one reader of a code for the grading of a line.

#include "codes/linear/composite_1d.h"
#include "codes/linear/one_d_reader.h"
#include "codes/linear/pdf417/pdf417.h"

#include <memory>

// The codes whose readers are part of this program; the others are simply not tried.
bool IsReaderBuilt(int code);
// Default reader flags (identifier, flag 2, transmit check) of a code.
void GetDefaultReaderFlags(int code, uint8_t flags[3]);
// A configured reader for a code, null for codes without one.
std::unique_ptr<COneDReader> CreateOneDReader(int code, const CReaderSettings& settings,
                                              int symbologyOptions);

struct COneDResult {
    int symbology = BC_AUTO;
    int direction = 0;
    CZORString string;
    int value = 0;
    // A stacked read's error-correction codewords and those it left unused; -1 otherwise.
    int pdfCodewords = -1;
    int pdfUnusedCodewords = -1;
    // A stacked symbol's corners: start side top, across from it, start side bottom, across.
    bool hasCorners = false;
    double corners[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Its second corner set in the same order: the start pattern's end and the stop bar's edge.
    double outerCorners[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // A composite's linear symbol was read (codes 19 to 23): its component is still to be read,
    // by lines spaced by its module width in pixels (0 when unknown).
    uint8_t compositeSeen = 0;
    double compositeModule = 0;
    // The component's first scan line as its linear reader placed it, and the unit step from it
    // toward the component.
    _POINTPAIR compositeLine{{-1, -1}, {-1, -1}};
    double compositeSide[2] = {0, 0};
    // The linear type code that places the component: 1 or 2 RSS-14 (own row or stacked), 4
    // Expanded, 6 Limited, 7 EAN-13/UPC-A, 8 EAN-8, 9 UPC-E, 10 or 11 Code 128 by its link type.
    int compositeKind = -1;
    // The kind a PDF417 reader reported (CPDF417::GetKind); -1 for other codes.
    int pdfKind = -1;
};

class COneDAuto : public COneDReader {
public:
    COneDAuto() : COneDReader(1) {}

    void Setup(const char* matchString, int learningMode, int direction, int strict, int symbologyOptions,
               int fractionBits);
    int Decode(CCrossPtList& crossings, CZORString& out) override;
    const COneDResult& GetResult() const { return m_result; }
    // The 2-D component of a composite whose linear symbol (module width in pixels) lies along the
    // axis scan's line: lines moved to both sides across the bars, up to 40, until one reads a
    // CC-A, CC-B or CC-C. 0 with its text; -75 when none reads, -70 at the time limit. Lines whose
    // offset from the axis lies strictly between insideFrom and insideTo run within the linear
    // symbol's bars from its first to its last bar, where no row of a component lies: they are
    // not read (an empty span, insideFrom >= insideTo, leaves every line to be read). Nor are lines
    // whose crossings over the symbol's span (symbolFrom to symbolTo, pixels along the axis from its
    // start) repeat the axis's own there (CSymbolEdges): they too run within its bars.
    int ReadComponent(const CPdfScan& axis, double modulePixels, CZORString& out, double insideFrom = 0,
                      double insideTo = 0, double symbolFrom = 0, double symbolTo = 0);
    // The codes one decode tries, ascending; at most BC_CODE_COUNT.
    int EnabledCodes(int* codes);
    // The status with which the reader of a code refuses a line by its crossing count alone, before
    // it reads anything or changes the list; 0 when the count does not decide.
    static int RefusedByLength(int code, const CCrossPtList& list);

    int32_t m_symbology = BC_AUTO;
    CZORString m_matchString;
    int32_t m_learningMode = 0;
    uint8_t m_useDefaults = 0;
    uint8_t m_unchangedProfile = 0;
    uint8_t m_stacked = 0;
    // In stacked mode, the linear type code that placed the component: 11 reads it as PDF417,
    // any other as MicroPDF417.
    int32_t m_compositeKind = -1;
    // The tool's region is a rectangle: only there can a UPC/EAN symbol's component be sought, so
    // elsewhere no UPC/EAN read is taken for a composite.
    uint8_t m_rectangle = 1;
    uint32_t m_enabled = 16670831;
    int32_t m_symbologyOptions = 0;
    int32_t m_fractionBits = 4;
    uint8_t m_flags[3] = {0, 1, 1};
    int32_t m_direction = 0;
    // The image access of the stacked readers; without it they read nothing.
    const CPdfScan* m_pdfScan = nullptr;
    // Where the composite readers leave the placement of a component (null: in the result only).
    CBCOutput* m_output = nullptr;
    uint8_t m_pdfEscape = 92;
    uint8_t m_pdfHex = 1;
    uint8_t m_code39Check = 0;
    int32_t m_pharmaWidthMode = 0;

private:
    // Ends a reader built in the thread's reader storage (freeing that) or on the heap.
    struct ReaderDeleter {
        bool inPlace = false;
        bool* slotBusy = nullptr;
        void operator()(COneDReader* reader) const;
    };
    using ReaderPtr = std::unique_ptr<COneDReader, ReaderDeleter>;
    ReaderPtr MakeReader(int code, const CReaderSettings& settings);
    // The reader of a code set up for auto-discrimination, built in storage (on the heap when null).
    COneDReader* BuildReader(int code, const CReaderSettings& settings, void* storage);
    // Bit code set for each of Code 128 and Code 93 among codes whose reader would try a start on
    // the list (CBarcode1D_F4L::TriedStarts); every bit when a reader cannot be had. Also whether
    // the list reversed twice is the list again.
    // A reader's settings from the tool's and the code's three flags.
    CReaderSettings SettingsFor(const uint8_t* flags) const;
    unsigned JudgeStarts(const CCrossPtList& list, const int* codes, int n, bool& reversesBack);
    // The composite part of a linear reader that places a component (null for the others).
    static CComposite1D* CompositePart(COneDReader& reader, int code);
    COneDResult m_result;
};
