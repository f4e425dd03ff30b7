#pragma once
// The Math tool: a distance, an angle or a constructed point or line from two geometric results
// (points, frames or lines) of other tools of the same product.
//
// Operands read either the pixel results (frame 1700, point 1720, line 1750) or the world results
// (frame 1710, point 1721, line 1751, and the object pose 214 that position tools publish); both
// operands of an operation read the same kind. The constructed pose is computed in the operands'
// coordinates and handed to the base as a pixel frame like every tool's.

#include "imaging/image/result_desc.h"
#include "inspection/sensor/sensor.h"

class CMathSensor : public CSensor {
public:
    enum Operation : uint8_t {
        OP_NONE = 0,
        OP_DISTANCE = 1,
        OP_ANGLE = 2,
        OP_INTERSECTION = 3,
        OP_MIDPOINT = 4,
        OP_MIDDLE_LINE = 5,
        OP_PERPENDICULAR = 6,
        OP_LINE_THROUGH = 7,
        OP_LINE_THROUGH_2 = 8,
    };
    static constexpr float kLimitOff = -1000.0f;

    class CMathOutput : public CSensorOutput {
    public:
        CMathOutput() { m_frameValid = 1; }
        int Save(CZorOStream& stream) override;
        bool GetResult(CResultValue& value, int resultId, int secondId) override;

        uint8_t m_operation = 0;
        float m_distance = 0;
        float m_vectorX = 0;
        float m_vectorY = 0;
        float m_angle = 0;
        double m_x = 0;
        double m_y = 0;
        // Pixel segments the drawing shows for a distance: from each operand to its nearest point.
        int m_segmentCount = 0;
        CShapePoint m_segments[2][2];
        // The angle's arc and legs in pixels: the lines' intersection and their directions.
        bool m_angleDrawn = false;
        CShapePoint m_vertex;
        CShapePoint m_legs[2];
    };

    explicit CMathSensor(CSensorModule* module) : CSensor(module) {}

    CSensorOutput* CreateOutput() override;
    bool NeedsRegion() override { return false; }
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    int DrawRoi(CInspectionContext& ctx, CSensorOutput* output) override;
    bool CollectReferences(CSensorIdList& list) override;
    void DescribeResults(CResultDescList& list) override;

    uint8_t m_operation = OP_NONE;
    CResultRef m_operandA;
    CResultRef m_operandB;
    uint8_t m_angleRange = 4;
    float m_minimum = kLimitOff;
    float m_maximum = kLimitOff;
    uint8_t m_vectorMask = 0;
    float m_vectorLimits[4] = {0, 0, 0, 0}; // minimum X, maximum X, minimum Y, maximum Y

private:
    int Draw(CInspectionContext& ctx, CMathOutput& out, uint8_t colour);
};
