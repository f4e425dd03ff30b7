/*
 * Keeps the settings of the profile tools in a sensor class and the data of one run in an output
 * class. Inspect fills the output through InspectEdge, InspectCaliper or InspectPattern, and
 * drawing, plotting and result queries then take their data from it. The fields mode and caliper
 * stand in both classes, because the output needs its own copies to know what it holds when it is
 * saved.
 */
#pragma once
// The Position Line and Caliper Line tools: a grey profile sampled along a segment or an
// elliptical arc, searched for the n-th threshold or gradient edge, for the first edge from each
// end (caliper), or for the best match of a taught profile section.

#include "imaging/profile/smooth_line.h"
#include "inspection/sensor/sensor.h"
#include "vision/search/line_correlation.h"
#include "vision/threshold/threshold_mgr.h"

#include <atomic>
#include <cstdint>

class CPositionOutput : public CThresholdingSensorOutput {
public:
    CPositionOutput();
    ~CPositionOutput() override = default;

    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;

    uint16_t mode = 1;
    float score = 0.0f;
    CShapePoint worldPoint;
    CShapePoint imagePoint;
    // Sample index into profile; for a match it is the first matching sample.
    int32_t foundIndex = 0;
    CZorArray<short> scores;
    CSmoothLine profile;
    CSmoothLine colourProfile;
    CZorArray<int16_t> gradient;
    int32_t firstEdge = 0;
    int32_t secondEdge = 0;
    // Degrees for an arc, otherwise a distance, multiplied by m_scaleA when a scale source is
    // enabled.
    float measurement = 0.0f;
    CShapePoint firstPoint;
    CShapePoint secondPoint;
    uint8_t caliper = 0;
};

class CPositionSensor : public CSensor {
public:
    static constexpr int kType = 40;

    explicit CPositionSensor(CSensorModule* module);
    ~CPositionSensor() override = default;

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

    // Profile searches.
    bool FindEdge(int threshold, int polarity, int runLength, int edgeNumber, const CZorArray<unsigned char>& profile,
                  int& index) const;
    bool FindEdgeFromEnd(int threshold, int polarity, int runLength, const CZorArray<unsigned char>& profile,
                         int& index) const;
    // SendData reports a false return as a memory error.
    static bool ComputeGradient(const CZorArray<unsigned char>& profile, int width, CZorArray<int16_t>& gradient);
    static bool NextPositivePeak(int threshold, const int16_t* g, int count, int& position);
    static bool NextNegativePeak(int threshold, const int16_t* g, int count, int& position);
    static bool NextPeak(int threshold, const int16_t* g, int count, int& position);
    bool FindGradientPeak(int threshold, int polarity, int edgeNumber, const int16_t* g, int count,
                          float& position) const;
    bool FindGradientPeakFromEnd(int threshold, int polarity, const int16_t* g, int count, float& position) const;

    // The three searches expect a sampled profile and a computed threshold. After a return of 0,
    // Inspect uses imagePoint as the found position.
    int InspectEdge(CInspectionContext& ctx, CPositionOutput& out, bool closed);
    int InspectCaliper(CInspectionContext& ctx, CPositionOutput& out, bool closed);
    int InspectPattern(CInspectionContext& ctx, CPositionOutput& out, bool closed);

    bool UsesGradient() const { return (m_threshold.GetType() & 0x20) != 0; }

    uint8_t caliper = 0;
    uint8_t fromCentre = 0;
    int8_t teachInputBit = -1;
    uint16_t mode = 1;
    uint8_t edgePolarity = 0;
    // Saved and loaded only for region kinds 3 and 4.
    uint16_t edgeNumber = 0;
    uint16_t edgeWidth = 5;
    uint8_t teachRequest = 0;
    // Percent; loading accepts 0 to 100.
    uint16_t minScore = 90;
    uint8_t matchSelection = 0;
    // Hundredths of a percent of the full grey range, so 1500 means 15 percent.
    int32_t minContrast = 1500;
    float minLimit = -1.0f;
    float maxLimit = -1.0f;
    float patternStart = 0.0f;
    float patternEnd = 1.0f;
    uint8_t colourPattern = 0;
    CLineCorrelationAlgorithm pattern{0};
    uint16_t correlationMethod = 0;
    // Set when a pattern is loaded and cleared once SendParams has sent it.
    uint8_t patternChanged = 0;
    // Atomic, so one thread can set it while another runs SendParams, which holds the pattern back
    // as long as it is true.
    std::atomic<bool> teaching{false};

protected:
    int ReadModeRecord(CZorIStream& stream);
    int WriteModeRecord(CZorOStream& stream);
};

class CLineCaliperSensor : public CPositionSensor {
public:
    static constexpr int kType = 63;

    explicit CLineCaliperSensor(CSensorModule* module);
    void DescribeResults(CResultDescList& list) override;
};
