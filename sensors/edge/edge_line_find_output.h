#pragma once
// The result record of the edge line tools: threshold statistics, a measurement nested by region
// kind (line values for rectangles, circle values for arc bands), the first spoke's profile and
// six edge-point lists (single, caliper first and second edges, each in world units and pixels).

#include "foundation/base/zor_array.h"
#include "imaging/geometry/shape_point.h"
#include "imaging/hough/hough_transform.h"
#include "imaging/profile/smooth_line.h"
#include "vision/threshold/threshold_mgr.h"

#include <memory>

struct CCircleFitResult {
    CCircleFitResult() { Reset(); }
    // Radius -1, roundness and both radii 0, both points (0, 0); the centre stays.
    void Reset();

    CShapePoint centre;
    float radius = -1.0f;
    float roundness = 0.0f;
    double minRadius = 0.0;
    double maxRadius = 0.0;
    CShapePoint minPoint;
    CShapePoint maxPoint;
};

// Region kinds the tools measure in.
enum : int { kEdgeRegionArcBand = 5, kEdgeRegionRect = 7 };

class CEdgeLineFindOutput : public CThresholdingSensorOutput {
public:
    class CPositionOutput {
    public:
        virtual ~CPositionOutput() = default;
        virtual void Save(CZorOStream&, bool /*twoEdge*/, bool /*fitMode*/) {}
        virtual bool GetResult(CResultValue& value, int resultId, int index);

        float value = 0.0f;
        float minimum = 0.0f;
        float maximum = 0.0f;
        float median = 0.0f;
        float average = 0.0f;
        int32_t minIndex = -1;
        int32_t maxIndex = -1;
        int32_t medianIndex = -1;
    };

    class CLineFitOutput : public CPositionOutput {
    public:
        void Save(CZorOStream& stream, bool twoEdge, bool fitMode) override;
        bool GetResult(CResultValue& value, int resultId, int index) override;

        float straightness = 0.0f;
        float line[4] = {0, 0, 0, 0}; // a, b, c, straightness
        float distance = 0.0f;        // copy of the single value
        float line1[4] = {0, 0, 0, 0};
        float line2[4] = {0, 0, 0, 0};
        float centreLine[4] = {0, 0, 0, 0}; // a, b, c and a spare
        float angle = 0.0f;                 // degrees
    };

    class CCircleFitOutput : public CPositionOutput {
    public:
        void Save(CZorOStream& stream, bool twoEdge, bool fitMode) override;
        bool GetResult(CResultValue& value, int resultId, int index) override;

        float roundness = 0.0f;
        double minRadius = 0.0;
        double maxRadius = 0.0;
        CCircleFitResult circle;
        CCircleFitResult circle1;
        CCircleFitResult circle2;
    };

    CEdgeLineFindOutput();
    ~CEdgeLineFindOutput() override;

    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;

    // At the start of every run: the kind's nested result, empty profile and lists, then the
    // thresholding reset.
    int Prepare(int regionKind);

    bool IsTwoEdge() const { return m_caliper && m_mode != 6; }
    static bool IsFitMode(int mode) { return mode == 0 || mode == 6; }
    CLineFitOutput* Line() { return m_regionKind == kEdgeRegionRect ? static_cast<CLineFitOutput*>(m_nested.get()) : nullptr; }
    CCircleFitOutput* Circle() {
        return m_regionKind == kEdgeRegionArcBand ? static_cast<CCircleFitOutput*>(m_nested.get()) : nullptr;
    }
    // The contrast for limit tests, from the run's statistics range.
    int LimitContrast() const;

    int32_t m_regionKind = 0;
    std::unique_ptr<CPositionOutput> m_nested;
    CSmoothLine m_profile{1};
    CZorArray<FPOINT> m_points[6]; // see the list numbers below
    uint8_t m_caliper = 0;
    uint8_t m_mode = 0;

    enum { kSingleWorld, kSingleImage, kFirstWorld, kFirstImage, kSecondWorld, kSecondImage };
};
