#pragma once
// What one run of one sensor carries: the image view, the calibration, the pose by which the
// region is displaced, the deadlines and the region in pixel coordinates.

#include "foundation/alarm/alarm.h"
#include "imaging/geometry/shape_point.h"
#include "imaging/shape/shape_holder.h"

#include <cstdint>
#include <memory>

class CImageDraw;
class CTransform;

// Run kinds of a context (and of the image manager's sensor-timing value).
enum : int32_t { RUN_LIVE = 0, RUN_TEST = 1, RUN_RERUN = 4 };
// Run kind of RunSensor for a test image.
constexpr int kRunKindTestImage = -3;

class CInspectionContext {
public:
    CInspectionContext() = default;
    CInspectionContext(const CInspectionContext&) = delete;
    CInspectionContext& operator=(const CInspectionContext&) = delete;

    // Copies every field, cloning the pixel regions, for the sub-inspections of a sensor type.
    void CopyTo(CInspectionContext& other) const;

    int16_t transformId = -1;
    int32_t runKind = RUN_LIVE;
    CImageDraw* imageManager = nullptr;
    uint32_t setBits = 0;
    uint32_t secondSetBits = 0;
    int32_t outputBuffer = 0;
    CShapeOffset positionOffset;
    const CTransform* transform = nullptr;
    CAlarmList deadlines1;
    CAlarmList deadlines2;
    std::unique_ptr<CShapeOPPpoints> pixelRegion;
    CShapeHolder secondPixelRegion;
};
