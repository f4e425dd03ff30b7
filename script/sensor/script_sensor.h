// The Script tool: a product's tool that runs a user's compiled script ("inspect()V") on every
// inspection, under a deadline of its own in the inspection's deadline list. The script writes
// its results by name into the tool's output and sets its result code, which passes or fails it.
#pragma once

#include "inspection/grouping/sensor_grouping.h"
#include "inspection/sensor/sensor.h"
#include "script/vm/jvm_program.h"

#include <cstdint>
#include <memory>

class jArray;

// One mark the script put on the image: a pixel, a set of pixels, a line or a polyline.
struct CScriptDrawItem {
    int32_t kind = 0; // 0 pixel, 1 pixel set, 2 line, 3 polyline
    int32_t x = 0;
    int32_t y = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;
    jArray* xs = nullptr; // one count held while the item lives
    jArray* ys = nullptr;
    uint8_t colour = 0;
    CScriptDrawItem* next = nullptr;
};

class CScriptOutput : public CSensorOutput {
public:
    CScriptOutput();
    ~CScriptOutput() override;

    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;

    // Appends a mark, taking over the counts of its arrays.
    void AddMark(CScriptDrawItem* item);
    // The index over the mark list that drawing walks; false without memory.
    bool BuildMarkIndex();
    void FreeMarks();
    // Both "Point.X" and "Frame.X" address this value: the double and the frame's float.
    void SetPointX(double x);
    void SetPointY(double y);

    int32_t m_line = 0;
    CZORString m_string;
    double m_distance = 0;
    double m_angle = 0;
    int32_t m_intensity = 0;
    double m_point[2] = {0, 0};
    double m_direction[2] = {1, 0};
    double m_frameOrigin[2] = {0, 0};
    int8_t m_resultCode = 0;
    jArray* m_ival = nullptr;
    jArray* m_dval = nullptr;
    CScriptDrawItem* m_marks = nullptr;
    CScriptDrawItem* m_lastMark = nullptr;
    int32_t m_markCount = 0;
    std::unique_ptr<CScriptDrawItem*[]> m_markIndex;
    int32_t m_markIndexCount = 0;
};

class CScriptSensor : public CSensor, public CScriptReplicationRole {
public:
    enum : uint8_t { TAG_VALUE = 3, TAG_TEXT = 5, TAG_PROGRAM = 100 };
    // A program transfer waits at most this long for the runs of the product to let go.
    static constexpr int kTransferLockMs = 5000;

    explicit CScriptSensor(CSensorModule* module) : CSensor(module) {}

    CSensorOutput* CreateOutput() override;
    bool NeedsRegion() override { return false; }
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int ReceiveParam(TMState* session) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    bool CollectReferences(CSensorIdList& list) override;
    void DescribeResults(CResultDescList& list) override;

    bool IgnoresSensorOutputs() const override { return !m_program.UsesSensorOutputs(); }

    uint16_t m_value = 0;
    CZORString m_text;
    CJVM m_program;
};

// Registers the "Script" tool type in the sensor registry; the composition calls it at its place.
void RegisterScriptSensorModule();
