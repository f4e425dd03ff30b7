#pragma once
// The "2D Counting" tool (type 51): a 2D Position tool that finds every object in its search
// region and passes when their number lies within its minimum and maximum count.

#include "sensors/position/position_area_sensor.h"

class CCountingAreaSensor : public CPositionAreaSensor {
public:
    explicit CCountingAreaSensor(CSensorModule* module) : CPositionAreaSensor(module, 1) {}
    void DescribeResults(CResultDescList& list) override;
};
