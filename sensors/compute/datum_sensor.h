#pragma once
// The Datum tool: measures nothing; it republishes its placed region (a point with a direction, a
// line segment or an elliptical arc) as a frame, a line or a point for other tools to refer to.

#include "inspection/sensor/sensor.h"

class CDatumSensor : public CSensor {
public:
    class CDatumOutput : public CSensorOutput {
    public:
        CDatumOutput() {
            Reset();
            m_frameValid = 1;
        }
    };

    explicit CDatumSensor(CSensorModule* module) : CSensor(module) {}

    CSensorOutput* CreateOutput() override;
    bool NeedsRegion() override { return false; }
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int SendData(CImageDraw*, CSensorOutput*, int, TMState*, CPort*) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    void DescribeResults(CResultDescList& list) override;
};
