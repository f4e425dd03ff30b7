#pragma once
// The "Label Inspection" tool (type 72): finds a label with the contour model, learns over a
// number of images where it normally sits and how much it varies, then fails a part when the
// label stays displaced or turned beyond its tolerances for several inspections in a row, or
// when too much of its outline is missing.

#include "sensors/position/position_area_sensor.h"

#include <vector>

class CLabelCheckerSensor : public CPositionAreaSensor {
public:
    enum : int { kErrDefects = -14, kErrStreakX = -15, kErrStreakY = -16, kErrStreakAngle = -17 };

    struct CSample {
        double x = 0, y = 0; // world units
        float angle = 0;     // degrees
    };

    explicit CLabelCheckerSensor(CSensorModule* module);

    void OnTransformChanged(const CTransform* newTransform, const CTransform* oldTransform) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    void DescribeResults(CResultDescList& list) override;

    int32_t m_streakX = 0;
    int32_t m_streakY = 0;
    int32_t m_streakAngle = 0;

private:
    // The label's pose relative to the taught frame, in world units.
    CShapeOffset RelativePose(const CInspectionContext& ctx, const CShapeOffset& best) const;
    void ComputeReference(const CTransform& transform);
    // The runs of model contour points that the live contours miss at the found pose, added to the
    // result's defect count and size.
    void CountMissedRuns(CPositionAreaOutput::CObjLocOutput& res);

    std::vector<CSample> m_samples;
};
