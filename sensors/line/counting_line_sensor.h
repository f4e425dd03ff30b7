/*
 * Counts what lies along a sampled path and holds the settings and results of that count.
 * CCountingLineSensor owns the settings; its three Count methods read the profile and threshold
 * level from a CCountingOutput and write the count, indices and pixel positions back into the same
 * object. The static searches below them work on plain arrays and know nothing of the sensor.
 * Settings can change during a run: teaching rewrites the pattern or the size limits, and
 * CountEdges may lower edgeWidth, so a run is not read-only for the sensor.
 */
#pragma once
// The Counting Line tool: a grey (or colour) profile along a segment, an elliptical arc or a
// point path, and a count of what lies along it: edges, matches of a taught section, or bright
// or dark features between crossings with size limits that can be taught.

#include "comms/image/plot_data.h"
#include "imaging/profile/smooth_line.h"
#include "inspection/sensor/sensor.h"
#include "vision/search/line_correlation.h"
#include "vision/threshold/threshold_mgr.h"

#include <atomic>
#include <cstdint>
#include <vector>

// Both ends are sample indices. On a closed path last may be smaller than first, for a feature
// that crosses the seam. The size stays 0 until CountFeatures accepts the feature, and is then its
// length times the local pixel size.
struct CCountingFeature {
    int32_t first = 0;
    int32_t last = 0;
    float size = 0.0f;
};

class CCountingOutput : public CThresholdingSensorOutput {
public:
    CCountingOutput();
    ~CCountingOutput() override = default;

    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;

    uint16_t mode = 1;
    int32_t count = 0;
    std::vector<CShapePoint> pixelPositions;
    CZorArray<CShapeOffset> worldPoses;
    std::vector<float> itemScores;
    CZorArray<short> scores;
    CSmoothLine profile;
    CSmoothLine colourProfile;
    CZorArray<int16_t> gradient;
    std::vector<int> indices;
    std::vector<CCountingFeature> features;
    double taughtMin = 5.0;
    double taughtMax = 1000.0;
    uint8_t limitsUpdated = 0;
    uint8_t arc = 0;
};

class CCountingLineSensor : public CSensor {
public:
    static constexpr int kType = 50;

    explicit CCountingLineSensor(CSensorModule* module);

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
    static void FindLevelCrossings(int level, int polarity, int run, const unsigned char* p, int n,
                                   std::vector<int>& out);
    static bool BuildGradientProfile(const CZorArray<unsigned char>& profile, CZorArray<int16_t>& out, int width);
    static void FindGradientPeaks(int level, int polarity, int width, const CZorArray<int16_t>& g,
                                  std::vector<float>& out);
    static int InterpolatePeak(const int16_t* values, int i, int width, int* height = nullptr);
    static void PairCrossings(const std::vector<int>& crossings, std::vector<CCountingFeature>& features,
                              bool skipFirst, bool closed, int gap, int last);

    int CountEdges(CInspectionContext& ctx, CCountingOutput& out, bool closed);
    int CountPatterns(CInspectionContext& ctx, CCountingOutput& out, bool closed);
    int CountFeatures(CInspectionContext& ctx, CCountingOutput& out, bool closed);

    // Bit 0x20 of the threshold type makes CountEdges compare the level with the gradient instead
    // of the grey values.
    bool UsesGradient() const { return (m_threshold.GetType() & 0x20) != 0; }

    float templateStart = 0.0f;
    float templateEnd = 1.0f;
    int8_t teachInputBit = -1;
    uint16_t mode = 1;
    uint8_t edgePolarity = 0;
    uint16_t edgeWidth = 5;
    uint16_t correlationMethod = 0;
    uint16_t minScore = 90;
    uint16_t extraSpacing = 0;
    uint8_t colourMatching = 0;
    uint8_t featureKind = 1;
    // Here and in maxSize a negative value switches the limit off; teaching replaces the magnitude
    // but keeps the sign.
    double minSize = 5.0;
    double maxSize = 1000.0;
    double maxGap = 0.0;
    // Stays set until CountFeatures meets a profile with features to learn from.
    uint8_t teachOnNextRun = 1;
    int32_t minContrast = 1500;
    int16_t minCount = -1;
    int16_t maxCount = -1;
    CLineCorrelationAlgorithm pattern{0};
    uint8_t limitsUpdated = 0;
    uint8_t reteach = 0;
    // Atomic because CountPatterns reads it before taking the lock.
    std::atomic<bool> teaching{false};

private:
    int SendSizeLimits(const PlotSeries& series);
    int ReadModeRecord(CZorIStream& stream);
    int WriteModeRecord(CZorOStream& stream);
};
