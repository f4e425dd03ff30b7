#pragma once
// The Color Identification tool: the colours of its region reduced to a signature (colour clusters
// with their shares), compared by the earth mover's distance with the signatures of the shared
// colour models it names; the nearest model names the part. It learns signatures into the shared
// models on a client's request or on its teach input.

#include "inspection/sensor/sensor.h"
#include "sensors/ident/ident_params.h"
#include "vision/color/color_lists.h"

#include <cstdint>
#include <memory>

class CGlobalObjectMgr;
class CZORImage;

struct CColorIdentificationSensorOutput : public CSensorOutput {
    CColorIdentificationSensorOutput();
    ~CColorIdentificationSensorOutput() override;
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void ResetResults(bool colour);

    uint16_t score = 0;
    CZORString matchName;
    bool learned = false;
    CZORString learnedName;
    uint8_t colorFlag = 0;
    std::unique_ptr<CZORImage> filtered;
};

class CColorIdentificationSensor : public CSensor {
public:
    static constexpr int kType = 82;
    static constexpr int kLearnLetter = '.';

    explicit CColorIdentificationSensor(CSensorModule* module);
    ~CColorIdentificationSensor() override;

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int SendData(CImageDraw*, CSensorOutput*, int, TMState*, CPort*) override { return 0; }
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    bool CollectReferences(CSensorIdList& list) override;
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    uint8_t TeachInputBit = 255;
    ColorIdentificationParams Params;

private:
    int RunInspect(CInspectionContext& ctx, CColorIdentificationSensorOutput& o);
    // The nearest model's distance (-1 when none could be compared) and its name.
    int32_t ScoreModels(const CColorModel& live, bool colour, CAlarm* deadline, CZORString& name,
                        bool& expired);
    int Learn(const CColorModel& live, bool teach, CColorIdentificationSensorOutput& o);
};

// The camera's shared colour models ("Color").
CGlobalObjectMgr& SharedColorModels();
