#pragma once
// The Bead Inspection tool: follows a bead along its reference path (the region's point list, or
// the path taught from a good part), then judges every scan against the expected width and the
// limits: too narrow, too wide, off the path, gaps, share of failed scans.

#include "inspection/sensor/sensor.h"
#include "sensors/bead/bead_path.h"
#include "vision/threshold/threshold_mgr.h"

#include <cstdint>
#include <vector>

struct BeadParams {
    uint8_t BeadTeachBit = 255;
    bool RelearnRequest = false;
    float PixelScale = 1000.0f;
    int32_t SampleWidth = 1;
    uint16_t ScanLength = 244;
    uint16_t ScanArc = 14;
    float ScanStep = 10.0f;
    float ExpectedWidth = 15.0f;
    bool DrawSamples = false;
    bool DrawEdges = false;
    bool DrawAllScans = false;
    uint8_t EdgePolarity = 1;
    uint16_t EdgeWidth = 4;
    uint8_t MinContrast = 15;
    float MaxOffset = 1000.0f;
    float MinWidthTolerance = -1.0f;
    float MaxWidthTolerance = -1.0f;
    float MaxGap = -1.0f;
    float MaxTotalGap = -1.0f;
    int16_t MaxFailPercent = 100;
};

class CBeadTrackingOutput : public CThresholdingSensorOutput {
public:
    CBeadTrackingOutput();
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;

    BeadPath runPath;
    std::vector<CShapePoint> reference; // pixel coordinates
};

class CBeadTrackingSensor : public CSensor {
public:
    static constexpr int kType = 71;

    explicit CBeadTrackingSensor(CSensorModule* module);

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    void OnTransformChanged(const CTransform* newTransform, const CTransform* oldTransform) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    void DescribeResults(CResultDescList& list) override;

    // The judgement of a run's scans against the reference polyline (pixels).
    int Judge(BeadPath& run, const std::vector<CShapePoint>& reference);

    BeadParams params;
    BeadPath taught;
    ScanSampler sampler;

private:
    int ReadParams(CZorIStream& s);
    int ReadTaughtPath(CZorIStream& s);
    int Learn(CInspectionContext& ctx, CBeadTrackingOutput& out);
};

void RegisterBeadSensorModule();
