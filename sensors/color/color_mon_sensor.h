#pragma once
// The Color Monitoring tool: the colour statistics of its region against a list of learned
// colours; the nearest one, its channel differences and its distance pass or fail the part. A
// pending entry of the list is learned from the next inspected image.

#include "inspection/sensor/sensor.h"
#include "vision/color/color_lists.h"

#include <atomic>
#include <cstdint>
#include <vector>

using CColorList = CLinkListMgr<CColorData>;

struct CColorMonOutput : public CSensorOutput {
    explicit CColorMonOutput(CColorList* colours) : list(colours) { ResetResults(); }
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;
    void ResetResults();

    int32_t intensityChange = 0;
    int32_t changes[3] = {0, 0, 0};
    int8_t matchIndex = -1;
    int32_t matchScore = 0;
    CColorData live;
    uint8_t compareMethod = 0;
    int16_t box[4] = {-1, -1, -1, -1};
    CColorList* list;
};

class CColorMonSensor : public CSensor {
public:
    static constexpr int kType = 21;

    explicit CColorMonSensor(CSensorModule* module);

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    // Kind 1: the grey histogram of the run's region, marked at the match index x 25.
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    CColorList& Colors() { return m_colors; }
    bool IsLearning() const { return m_learning; }

    int32_t CompareMethod = 0;
    bool IgnoreIntensity = false;
    uint8_t TeachInputBit = 255;
    uint8_t SingleColor = 0;
    bool UseVariance = false;
    int8_t VarianceWeight = 50;
    int8_t IntensityTolerance = 20;
    bool CheckName = false;
    bool RestrictToName = false;
    uint8_t NameTeachInputBit = 255;
    int32_t MaxChange1 = -1, MaxChange2 = -1, MaxChange3 = -1;
    int32_t MaxScore = -1;
    CZORString ExpectedName;

private:
    void NewEntry();
    void DeleteAt(int i);
    void DeleteAll();
    int LoadLocked(CZorIStream& s, int tag);
    int Match(CColorMonOutput& out, CColorData& colour, bool colourImage);
    int RunInspect(CInspectionContext& ctx, CColorMonOutput& out);

    CColorList m_colors;
    std::vector<uint8_t> m_selection;
    int m_selected = -1;
    bool m_relearn = false;
    std::atomic<bool> m_learning{false};
};
