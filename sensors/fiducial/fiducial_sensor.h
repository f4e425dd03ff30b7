#pragma once
// The Fiducial tool: finds one compact bright or dark mark in its region from the first object
// pixels seen from the chosen sides of the region's box, and reports its position, box and
// offsets; in orientation mode the mark's fitted rectangle gives the frame's direction.

#include "imaging/geometry/run_region.h"
#include "inspection/sensor/sensor.h"
#include "sensors/fiducial/fiducial_outline.h"

#include <cstdint>

class CFiducialLimits {
public:
    // 0, or the code of the last failing check.
    int Check(const struct CFiducialSensorOutput& output, float angleDegrees) const;

    int32_t minContrast = 1500;
    float minOffsetX = -1.0f;
    float maxOffsetX = -1.0f;
    float minOffsetY = -1.0f;
    float maxOffsetY = -1.0f;
    float minAngle = -100.0f;
    float maxAngle = -100.0f;
};

struct CFiducialSensorOutput : public CSensorOutput {
    CFiducialSensorOutput();
    ~CFiducialSensorOutput() override { Clear(); }

    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void ResetResults();

    CShapePoint positionInImage;
    float sideOffsets[4] = {0, 0, 0, 0};
    CShapePoint minOffset;
    CShapePoint maxOffset;
    double boxWidth = 0.0;
    double boxHeight = 0.0;
    int16_t extremeBox[4] = {0, 0, 0, 0}; // left, top, right, bottom
    bool found = false;
    CRunRegion rowRegion;
    CRunRegion columnRegion;
    int32_t contrast = 0;
    uint32_t minIntensity = 0;
    uint32_t maxIntensity = 0;
    int32_t threshold = 0;
    CMeasuredRect enclosingBox;
    CShapePoint extremePoints[4]; // top, right, bottom, left
};

class CFiducialSensor : public CSensor {
public:
    static constexpr int kType = 45;

    explicit CFiducialSensor(CSensorModule* module);

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    // Kind 1: the histogram of the row region the run thresholded.
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    void DescribeResults(CResultDescList& list) override;

    bool IsOrientationMode() const { return angleMode != 0 && (sideMask & 15) == 15; }
    bool IsBright() const { return polarity % 3 == 1; }
    // 0, -9 when a scanned side found nothing, -70 on an expired deadline.
    int FindExtremePoints(CFiducialSensorOutput& out, const CGreyAccess& image, CAlarm* deadline) const;

    uint8_t sideMask = 15;
    uint8_t polarity = 2;
    uint16_t minRunLength = 1;
    uint8_t angleMode = 0;
    uint8_t showThresholdPixels = 1;
    CFiducialLimits limits;
};
