#pragma once
// The edge line tools: Edge Line Find (type 43) finds edges along spokes laid across a rectangle
// or an arc band and measures the nearest, farthest or median edge, or fits a line or circle
// through them; Edge Line Caliper (type 64) measures edge pairs (thickness, two lines or circles);
// Edge qLine Find (type 46) is the line tool on rectangles alone.
//
// Frames: the modes work in world units as measured; the frame handed to the base is mapped back
// to pixels (the base derives the world frame, sensors/README.md).

#include "foundation/base/zor_array.h"
#include "imaging/hough/hough_transform.h"
#include "inspection/sensor/sensor.h"
#include "sensors/edge/edge_line_find_output.h"
#include "sensors/edge/edge_pass_fail.h"

#include <vector>

class CAlarm;
class CSmoothLine;
class CShapeOPPpointsRECT;
class CShapeOPPpointsTA;

enum : int { kEdgeLineFindType = 43, kEdgeLineCaliperType = 64, kReaderLineFitType = 46 };

class CEdgeLineFindSensor : public CSensor {
public:
    // Own tags, in file order.
    enum : uint8_t { TAG_MODE = 1, TAG_SCAN = 2, TAG_LINE_LIMITS = 6, TAG_CIRCLE_LIMITS = 7, TAG_FLAGS = 8 };
    static const uint8_t kOwnTags[6];

    explicit CEdgeLineFindSensor(CSensorModule* module);
    ~CEdgeLineFindSensor() override;

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    // Plot data of the last run: 0 profile, 1 its histogram, 2 its gradient (and the tool's own kinds).
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    void DescribeResults(CResultDescList& list) override;
    virtual void SetDefaults();

    // The spokes of one run: one profile per spoke, with the placed region's geometry.
    struct SpokeSet {
        std::vector<CSmoothLine> spokes;
        int totalSamples = 0;
    };

    int InspectPosition(CInspectionContext& ctx, CEdgeLineFindOutput& out);
    int InspectCaliper(CInspectionContext& ctx, CEdgeLineFindOutput& out);

    // Steps, public for their tests.
    void PrepareWorkingSettings(int regionKind);
    int GetSpokes(CInspectionContext& ctx, CEdgeLineFindOutput& out, SpokeSet& set);
    int GetLineSpokes(CInspectionContext& ctx, const CShapeOPPpointsRECT& rect, SpokeSet& set);
    int GetCircleSpokes(CInspectionContext& ctx, const CShapeOPPpointsTA& band, SpokeSet& set);
    // Scans append at most the lists' sizes and shrink them to what was written; the lists come
    // sized to their capacity. -70 when cancel expires, -64 when a work list cannot be sized.
    int ScanSpokesInSmoothLine(int threshold, CZorArray<FPOINT>& edges, const SpokeSet& set, CAlarm* cancel);
    int ScanSpokePairsInSmoothLine(int threshold, CZorArray<FPOINT>& first, CZorArray<FPOINT>& second,
                                   const SpokeSet& set, CAlarm* cancel);
    int ScanSpokesInGradient(int threshold, CZorArray<FPOINT>& edges, const SpokeSet& set,
                             const std::vector<CZorArray<short>>& gradients, CAlarm* cancel);
    int ScanSpokesInGradient(int threshold, CZorArray<FPOINT>& first, CZorArray<FPOINT>& second,
                             const SpokeSet& set, const std::vector<CZorArray<short>>& gradients,
                             CAlarm* cancel);
    // The frame on a world line a x + b y + c = 0: where it crosses the reference line, along (-b, a).
    // -78 when the line runs parallel to the reference (no crossing).
    static int SetFrameFromLine(const CShapeOffset& reference, double a, double b, double c,
                                CShapeOffset& frame);

    bool IsGradient() const { return (m_threshold.GetType() & 0x20) != 0; }
    CEdgeScanParams& ScanParams(int regionKind) {
        return regionKind == kEdgeRegionArcBand ? m_arcScan : m_lineScan;
    }

    uint8_t m_caliper = 0;
    bool m_pairFromCentre = false;
    bool m_showMinRadius = false;
    bool m_showMaxRadius = false;
    int32_t m_mode = 0;
    int32_t m_angleRange = 0;
    uint8_t m_polarity = 0;
    uint16_t m_edgeWidth = 4;
    uint8_t m_selection = 0;
    CLineFitPassFail m_lineLimits;
    CCircleFitPassFail m_circleLimits;
    CEdgeScanParams m_lineScan;
    CEdgeScanParams m_arcScan;

protected:
    // The edge lists' capacity for the selection.
    int EdgeCapacity(const SpokeSet& set, bool pair) const;
    int BuildGradients(CInspectionContext& ctx, const SpokeSet& set,
                       std::vector<CZorArray<short>>& gradients);
    int MeasureEdgeDistances(CInspectionContext& ctx, CEdgeLineFindOutput& out);
    int MeasureThickness(CInspectionContext& ctx, CEdgeLineFindOutput& out, double startMinimum);
    int MeasureLine(CInspectionContext& ctx, CEdgeLineFindOutput& out);
    int InspectLineFit(CInspectionContext& ctx, CZorArray<FPOINT>& points, float line[4]);
    int InspectCircleFit(CInspectionContext& ctx, CZorArray<FPOINT>& points, CCircleFitResult& result);
    bool ComputeCenterLine(CInspectionContext& ctx, const float line1[4], const float line2[4],
                           float centre[4]);
    float ComputeWidth(CInspectionContext& ctx, CEdgeLineFindOutput::CLineFitOutput& line);
    void ApplyOutputScale(CInspectionContext& ctx, CEdgeLineFindOutput& out);
    float FoldAngle(float degrees) const;
    int DrawSingleResults(CInspectionContext& ctx, CEdgeLineFindOutput& out);
    int DrawCaliperResults(CInspectionContext& ctx, CEdgeLineFindOutput& out);
    int DrawLineInRegion(CInspectionContext& ctx, const float line[4], const FPOINT& first,
                         const FPOINT& last, uint8_t colour);
    int DrawCircle(CInspectionContext& ctx, const CCircleFitResult& circle, uint8_t colour);
};

class CEdgeLineCaliperSensor : public CEdgeLineFindSensor {
public:
    explicit CEdgeLineCaliperSensor(CSensorModule* module);
    void DescribeResults(CResultDescList& list) override;
    void SetDefaults() override;
};

class CReaderLineFitSensor : public CEdgeLineFindSensor {
public:
    explicit CReaderLineFitSensor(CSensorModule* module);
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    void DescribeResults(CResultDescList& list) override;
    void SetDefaults() override;
};

// Ascending selection sort of values, the index list permuted alike.
void SortWithIndex(float* values, int* indices, int n);
