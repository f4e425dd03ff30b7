// The sensor types of the 2D Position family in the sensor registry, entered when the program is
// composed, before start-up filters the registry.
#include "inspection/sensor/sensor_module.h"
#include "sensors/position/counting_area_sensor.h"
#include "sensors/position/label_checker_sensor.h"
#include "sensors/sensor_modules.h"

#include <new>

namespace {

// Kind 0 selects plain 2D Position, since the same sensor class is also the base of 2D Counting.
// CreateSensor gives null when the allocation fails, so its result needs a check.
class CCPositionAreaSensorModule234 : public CSensorModule {
public:
    CCPositionAreaSensorModule234() : CSensorModule(42, 1, "2D Position", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CPositionAreaSensor(this, 0); }
};

class CCCountingAreaSensorModule239 : public CSensorModule {
public:
    CCCountingAreaSensorModule239() : CSensorModule(51, 1, "2D Counting", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CCountingAreaSensor(this); }
};

// The tool is handed a pointer to this module, which has static storage and so outlives start-up.
class CCLabelCheckerSensorModule101 : public CSensorModule {
public:
    CCLabelCheckerSensorModule101() : CSensorModule(72, 1, "Label Inspection", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CLabelCheckerSensor(this); }
};

} // namespace

void RegisterPositionAreaSensorModule() {
    // Constructed on the first call; at namespace scope it would register during static
    // initialisation, whose order across source files is not fixed.
    static CCPositionAreaSensorModule234 module;
}

void RegisterCountingAreaSensorModule() {
    static CCCountingAreaSensorModule239 module;
}

void RegisterLabelCheckerSensorModule() {
    static CCLabelCheckerSensorModule101 module;
}
