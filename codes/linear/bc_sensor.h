#pragma once
// The "One-D Barcode" tool: finds and reads one linear code in its region (a rectangle searched
// by families of scan lines at any angle, or one line or arc), learns the code's symbology,
// direction, angle and size from a first image, and passes or fails by its match string.

#include "codes/linear/bc_grades.h"
#include "codes/linear/corner_detect.h"
#include "codes/linear/cross_pt_list.h"
#include "codes/linear/one_d_auto.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/profile/line_range_bound.h"
#include "imaging/profile/smooth_line.h"
#include "imaging/profile/upright_plane.h"
#include "inspection/sensor/sensor.h"
#include "vision/threshold/threshold_mgr.h"

#include <cstdint>
#include <memory>

constexpr int kBarcodeSensorType = 11;
constexpr int kBCNone = -20000;
constexpr int kBCNoAngle = -10000;

// Registers the tool's type in the sensor registry (once).
void RegisterBarcodeSensorModules();

struct CBCDescription {
    void Reset() { *this = CBCDescription{}; }

    int32_t symbology = BC_AUTO;
    int32_t direction = 0;
    int32_t angle = kBCNoAngle;
    _POINTPAIR segment1{CPackedPoint(kBCNone, kBCNone), CPackedPoint(kBCNone, kBCNone)};
    _POINTPAIR segment2{CPackedPoint(kBCNone, kBCNone), CPackedPoint(kBCNone, kBCNone)};
    double corners[8] = {kBCNone, kBCNone, kBCNone, kBCNone, kBCNone, kBCNone, kBCNone, kBCNone};
    int32_t height = kBCNone;
    int32_t length = kBCNone;
    CZORString string;
    uint16_t votes = 0;
    uint8_t found = 0;
    uint8_t learned = 0;
    int32_t minHeight = kBCNone;
    int32_t maxHeight = kBCNone;
    uint8_t reserved = 0;
    int32_t learnedThreshold = -1;
    int32_t minLevel = 10000;
    int32_t maxLevel = -1;
    int16_t lastScan[4] = {kBCNone, kBCNone, kBCNone, kBCNone};
    float thresholdSamples = 0;
    float averageThreshold = 0;
    int32_t readerValue = 0;
};

class CBCOutput : public CThresholdingSensorOutput {
public:
    CBCOutput();
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;
    // The reset of a run, with fresh grade records when grading; -64 when the candidate tables or
    // the records cannot be made.
    int ResetForRun(bool grading = false);

    CAntialiasLine antialiased;
    CSmoothLine smooth{1};
    CCrossPtList crossings;
    int16_t minIntensity = 0;
    int16_t maxIntensity = 255;
    int16_t contrast = 255;
    int16_t threshold = -1;
    int16_t learnedThreshold = -1;
    CZORString string;
    int32_t crossingsCount = 0;
    int32_t errorCount = 0;
    int32_t symbology = 9;
    int32_t winnerIndex = -1;
    int32_t direction = 0;
    int32_t angle = kBCNoAngle;
    uint8_t stackedMode = 0;
    int32_t stackedReference = -1;
    uint8_t compositeSeen = 0;
    // The linear type code of the reader that saw the linkage: 11 reads the component as PDF417,
    // any other as MicroPDF417.
    int32_t compositeKind = -1;
    // The component's first scan line and the unit step along the symbol's bars that moves it up
    // the component; placed by the composite link.
    _POINTPAIR compositeLine{{-1, -1}, {-1, -1}};
    double compositeSide[2] = {0, 0};
    // The module width in pixels of the last composite's linear symbol read.
    float compositeModule = 0;
    // While the placed lines are read: the linear symbol's edges, which a line within its bars
    // repeats (such a line is not read for the component).
    const CSymbolEdges* compositeSymbol = nullptr;
    _POINTPAIR compositeReserved{{0, 0}, {0, 0}};
    int16_t scanPoints[4] = {-1, -1, -1, -1};
    // The code's first and last crossing on the profile of the last read (of a linear code).
    _POINTPAIR readEnds{};
    bool readEndsFound = false;
    CZORString readText;
    // A scan line the image's block ranges already failed, whose profile is not sampled unless it
    // is the last the search leaves (its profile and statistics are then the output's).
    bool profileDeferred = false;
    _POINTPAIR deferredLine{};
    // The transposed grey plane of the area search under way, for its upright lines; none outside
    // a search, as the image changes between them.
    CUprightPlane* upright = nullptr;
    int32_t expectedHeight = kBCNone;
    int32_t length = kBCNone;
    uint8_t spacingUsed = 255;
    int32_t minHeight = kBCNone;
    int32_t maxHeight = kBCNone;
    int32_t actualHeight = kBCNone;
    // Filled by the stacked readers: error-correction codewords and those unused; -1 until a
    // stacked code is read.
    int32_t pdfCodewords = -1;
    int32_t pdfUnusedCodewords = -1;
    // The kind the stacked reader reported: 0 PDF417, 1 MicroPDF417, a CC-A or CC-B component its
    // column count, CC-C 5; -1 until a stacked code is read.
    int32_t pdfKind = -1;
    // The stacked read's two corner sets (each start corner followed by the one across), which
    // frame the grading of a PDF417 code; kBCNone until a stacked code is read.
    CPackedPoint pdfCorners[2][4] = {{CPackedPoint(kBCNone, kBCNone), CPackedPoint(kBCNone, kBCNone),
                                      CPackedPoint(kBCNone, kBCNone), CPackedPoint(kBCNone, kBCNone)},
                                     {CPackedPoint(kBCNone, kBCNone), CPackedPoint(kBCNone, kBCNone),
                                      CPackedPoint(kBCNone, kBCNone), CPackedPoint(kBCNone, kBCNone)}};
    std::unique_ptr<CBCGrades> grades;
    std::unique_ptr<CBCDescription[]> leaders;
    std::unique_ptr<CBCDescription[]> runnersUp;
};

class CBCSensor : public CSensor {
public:
    explicit CBCSensor(CSensorModule* module);

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int SendData(CImageDraw* draw, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext&, CSensorOutput*) override { return 0; }
    void DescribeResults(CResultDescList& list) override;
    bool SetMatchString(const char* text) override;

    // Grey level of threshold pass i (0..10) of a learning run that learns the threshold.
    static constexpr int LearningPassLevel(int pass) {
        return pass < 5 ? (pass * 255 + 1275) / 100 : (10 + 2 * (pass - 5)) * 255 / 100;
    }
    // The search (one line or arc, or a rectangle scanned by line families).
    int SearchLine(CInspectionContext& ctx, CBCOutput& out, CBCDescription& desc);
    int SearchArea(CInspectionContext& ctx, CBCOutput& out, CBCDescription& desc);
    // With a bound, a line whose samples fall short of the minimum contrast is failed before it is
    // thresholded; looked up first (lookUp), the bound fails most such lines unsampled.
    // sampledRange is the range of the line's samples, -1 when it was not sampled. The image's
    // view, when the caller holds it, spares making it again.
    int ReadScanLine(CInspectionContext& ctx, CBCOutput& out, const _POINTPAIR& line, bool report,
                     const CSampleImage* view, bool learning, const CLineRangeBound* bound = nullptr,
                     bool lookUp = true, int* sampledRange = nullptr);
    int DecodeProfile(CZORString& text, CInspectionContext& ctx, CBCOutput& out, bool lineShape,
                      bool learning);
    void VoteCandidate(CBCOutput& out, CBCDescription& leader, CBCDescription& runnerUp,
                       const CBCDescription& read, int level, const _POINTPAIR& scan);
    bool ChooseWinner(CBCOutput& out, CBCDescription** winner, bool learning);
    static int LearnGeometry(CBCDescription& desc);
    // The bars' ends traced from the code's first and last edge: the bar lines then span the whole
    // bars. Outside learning, bars that fail the height limits are sought further in two windows
    // beyond their ends. 0, -64 or -70.
    int MeasureBarExtent(CInspectionContext& ctx, CBCOutput& out, CBCDescription& desc, bool learning);
    // Lines at the code's angle across a window beyond each end of the bars (the second only while
    // the height still fails); each that reads the code extends the bar lines from its ends. 0,
    // -64, -70.
    int SearchBeyondBars(CInspectionContext& ctx, CBCOutput& out, CBCDescription& desc,
                         const CSampleImage& view, CCornerDetect& detect, int contrast);
    // The 2-D component of a winning composite, read from the lines its linear reader placed beside
    // the symbol (or, failing those, along its axis) and appended to its string; a UPC/EAN symbol
    // found by auto-discrimination without one becomes plain UPC/EAN. 0; -75 when the component
    // is not read; -70, -64.
    int ReadComposite(CInspectionContext& ctx, CBCOutput& out, CBCDescription& winner);
    // The component's lines from the placement in the output (up to 40, stepped half a module
    // along its side), each read as a scan in stacked mode, whose reads vote into the PDF417 and
    // MicroPDF417 entries. 0 when one reads, -75 when none does, -70, -64.
    int ReadPlacedComponent(CInspectionContext& ctx, CBCOutput& out, const CBCDescription& winner,
                            bool learning);
    int ReadCompositeAlongAxis(CInspectionContext& ctx, CBCOutput& out, const CBCDescription& winner,
                               CZORString& component);
    static int CheckBarHeight(const CBCDescription& desc, int minimum, int maximum, int* actual);
    // The code's angle from the image's edges (into the output) and the two lines, at that angle,
    // between which its bars lie: a·x + b·y = c twice. 0, -64, -70 or -78.
    int LocateCode(CInspectionContext& ctx, CBCOutput& out, double lines[6]);
    // Grades the winning read (rectangle regions only, -12 otherwise); with grading flag 4 the bar
    // height is checked against the limits afterwards.
    int GradeCode(CInspectionContext& ctx, CBCOutput& out, const CBCDescription& desc);
    // Records 32, ten 34 and 33 of the grading to a client; 0 when grading is off.
    int SendGrades(CImageDraw* draw, CBCOutput& out, TMState* session, CPort* port);
    int ApplyLearned(const CBCDescription& winner, bool learning, CBCOutput& out, CInspectionContext& ctx,
                     uint32_t mask);
    void ReportCode(CBCOutput& out, const CBCDescription& winner, bool learning);

    // Tag 2.
    int8_t scanSpacing = 0;
    uint8_t singleRead = 0;
    uint8_t useCodeSize = 1;
    int32_t profileMode = 0;
    int8_t sizeTolerance = 10;
    // Tag 3.
    uint8_t subPixel = 1;
    int8_t pdfEscape = 92;
    int8_t pdfOption1 = 1;
    int8_t pdfOption2 = 0;
    uint8_t symbologyOptions = 0;
    uint8_t code39Check = 0;
    int8_t trainingInput = -1;
    uint32_t pharmaWidthMode = 0;
    uint32_t strictQuietZone = 0;
    int32_t symbologyLearningMode = 0;
    uint8_t readerFlags[3] = {0, 1, 1};
    uint8_t learnPending = 1;
    uint32_t enabledSymbologies = 16670831;
    uint8_t angleTolerance = 15;
    uint8_t reservedBytes[2] = {15, 10};
    uint8_t profileWidth = 3;
    uint32_t options = 21;
    uint32_t learnMask = 351;
    int fractionBits = 4;
    // Tag 4.
    int16_t minContrast = 1000;
    int16_t reservedMatch[2] = {-1, -1};
    int32_t minGrade = 1;
    CZORString matchString;
    // Tag 6.
    uint8_t gradingOn = 0;
    int16_t gradingValue1 = -1;
    int32_t gradingValue2 = -1;
    uint8_t gradingFlags[4] = {1, 1, 1, 1};
    int16_t gradingCounts[2] = {10, 10};
    uint8_t gradeSelections[21] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

    CBCDescription m_desc;

private:
    // With deferFailing (under a contrast bound), a sampled line that fails the minimum contrast
    // returns kProfileDeferred before its statistics are taken.
    int BuildProfile(CInspectionContext& ctx, CBCOutput& out, const CShapeOPPpoints& shape,
                     bool deferFailing);
    static constexpr int kProfileDeferred = 1;
    // The line's part of BuildProfile, in the image's view.
    int BuildLineProfile(CInspectionContext& ctx, CBCOutput& out, const CLine& line, const CSampleImage& view,
                         bool deferFailing, int* deferredRange = nullptr);
    // The thresholding of the profile sampled; a line deferred leaves its samples' range in
    // deferredRange.
    int ProfileStatistics(CInspectionContext& ctx, CBCOutput& out, bool deferFailing,
                          int* deferredRange = nullptr);
    bool FailsContrast(int range) const { return (range * 10000 + 127) / 255 < minContrast; }
    // True when the line's profile, were it sampled, would fail the minimum contrast: the bound on
    // its samples' range (which is the statistics' range) already does.
    bool FailsContrastUnsampled(const _POINTPAIR& line, const CLineRangeBound& bound) const;
    // Samples the profile of a line failed unsampled, as its full reading would have left it.
    void SampleDeferredLine(CInspectionContext& ctx, CBCOutput& out);
    const CZORImage* Image(CInspectionContext& ctx) const;
};
