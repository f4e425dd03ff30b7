#pragma once
// Bead path following: a walk along a bead (glue, sealant) that samples a grey profile across it at
// every step, finds its two edges and steers by the measured centre, so that it keeps to the real
// bead where it leaves the taught path. The Bead Inspection tool judges the scans it leaves.

#include "imaging/geometry/shape_point.h"
#include "imaging/profile/smooth_line.h"
#include "imaging/roi/polymorph.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class CAlarm;
class CImageDraw;
class CThresholdMgr;
class CTransform;
struct CSampleImage;

// Rotated sampling patterns: direction i looks at the point R (cos i/R, sin i/R) from the sampling
// origin, so consecutive directions lie one pixel apart along a circle of radius R. Each pattern
// holds the n points averaged into one profile sample with their Q11 bilinear weights, so a scan
// does no trigonometry per sample.
class ScanSampler {
public:
    struct Entry {
        int16_t dx, dy;
        uint16_t u, v; // Q11 fractions of the point
        uint32_t w[4]; // weights of (x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1); they sum to 2^22
    };

    // 0, or -64 when the table cannot be had (the sampler is then empty).
    int Build(int radius, int sampleWidth, int arcDegrees);
    bool HasTable() const { return tableCount > 0 && !patterns.empty(); }
    // Samples the arc of the scan's width centred on direction theta into profile; firstIndex gets
    // the index (in the full arc) of the first sample that lay inside the image. -64 on no memory.
    int Sample(const CSampleImage& image, CPackedPoint origin, double theta, CSmoothLine& profile,
               int& firstIndex) const;
    // Samples one full scan has.
    int SampleCount() const;

    int32_t radius = 1000;
    double worldRadius = 1000.0;
    int32_t tableCount = 0;
    int32_t sampleWidth = 1;
    int32_t arc = 5;
    std::vector<Entry> patterns; // tableCount x sampleWidth
};

// One cross-section of the bead.
struct BeadScan {
    CShapePoint firstEdge, firstEdgeWorld;
    float firstPos = -1.0f, firstStrength = 0.0f;
    CShapePoint secondEdge, secondEdgeWorld;
    float secondPos = -1.0f, secondStrength = 0.0f;
    CSmoothLine profile;
    int32_t level = 0;
    uint8_t contrast = 0, statistics[2] = {0, 0};
    CShapePoint centre, centreWorld;
    CShapePoint corrected, correctedWorld;
    float width = -1.0f;
    bool inGap = false, failed = false;

    // Every point at p (world points through the transform), no bead.
    void Reset(const CShapePoint& p, const CTransform* transform);
};

struct BeadStatistics {
    float maxGap = 0.0f;
    float accumulatedGap = 0.0f;
    float maxOffset = 0.0f;
    int32_t maxOffsetIndex = -1;
    float minWidth = -1.0f;
    int32_t minWidthIndex = -1;
    float maxWidth = 0.0f;
    int32_t maxWidthIndex = -1;
    float averageWidth = 0.0f;
    float failPercentage = 0.0f;

    void Reset() { *this = BeadStatistics(); }
};

// The settings a walk takes from its tool and run.
struct BeadWalkSettings {
    int32_t stepPixels = 1;
    float stepWorld = 1.0f;
    int32_t thresholdType = 1; // bit 0x20: gradient edges
    uint8_t edgePolarity = 1;
    uint16_t edgeWidth = 4;
    uint8_t minContrast = 15;
    const CTransform* transform = nullptr;

    bool Gradient() const { return (thresholdType & 0x20) != 0; }
};

class BeadPath {
public:
    BeadPath();
    BeadPath(const BeadPath&) = delete;
    BeadPath& operator=(const BeadPath&) = delete;

    // Takes the transform and empties the scans; a path of one point or more becomes one scan per
    // point and sets both path flags. 0 or -64.
    int SetPath(const CShapePoint* points, int count, const CTransform* transform);
    void ClearScans() {
        scans.clear();
        found = 0;
    }

    BeadWalkSettings settings;
    std::unique_ptr<CPolymorph> shape; // the taught path (the tool's own path only)
    BeadStatistics statistics;
    std::vector<BeadScan> scans;
    int32_t found = 0;
    std::atomic<uint8_t> pathChanged{0}; // read and cleared by uploads under the shared hold
    uint8_t pathTaught = 0;
};

// The nearest segment of the polyline (count points) to p, searching from segment start on and
// never below it; a later segment wins a tie. nearest (when given) gets the nearest point on it.
int NearestSegment(const CShapePoint& p, const CShapePoint* line, int count, int start, CShapePoint* nearest,
                   double* squaredDistance = nullptr);

// The edge pair of one scan's candidate lists (ascending sample positions). gradient (null in
// threshold mode) weighs the candidates by their strength. e1, e2 are the expected positions.
// first/second get -1 when no pair is found.
void ChooseEdgePair(const std::vector<float>& a, const std::vector<float>& b, int polarity, float e1,
                    float e2, const int16_t* gradient, int gradientCount, float& first, float& second);

// Finds one scan's edges, centre and width; expected width in world units, firstIndex the index
// of the scan's first kept sample. 0, -64 or -78.
int FindBeadEdges(BeadScan& scan, BeadWalkSettings& settings, const ScanSampler& sampler, float expectedWidth,
                  int firstIndex);

// Walks the bead along the path (count points) and fills run.scans. 0, -64, -70 or -78.
int FollowBead(BeadPath& run, float expectedWidth, float pixelSize, CImageDraw& image,
               const ScanSampler& sampler, CThresholdMgr& threshold, const CShapePoint* path, int count,
               bool taught, CAlarm* deadline);

// Re-measures each width across the smoothed bead; widths only shrink.
void CorrectBeadWidths(BeadPath& run, CAlarm* deadline);
