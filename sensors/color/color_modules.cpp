/*
 * Binds three sensor classes to the sensor registry: each small module hands its base a type
 * number and a display name and builds sensors on request. RegisterColorSensorModules holds the
 * modules as function statics, so their declaration order is the order of registration.
 */
#include "sensors/color/color_modules.h"

#include "inspection/sensor/sensor_module.h"
#include "sensors/color/color_mon_sensor.h"
#include "sensors/color/cs_sensor.h"
#include "sensors/filter/preprocessing_sensor.h"

#include <new>

namespace {

class CCCSSensorModule71 : public CSensorModule {
public:
    CCCSSensorModule71() : CSensorModule(CCSSensor::kType, 1, "Color Tool", 0) {}
    // The nothrow form yields null when memory runs out, so a caller has to test the pointer.
    CSensor* CreateSensor() override { return new (std::nothrow) CCSSensor(this); }
};

class CCColorMonSensorModule105 : public CSensorModule {
public:
    CCColorMonSensorModule105() : CSensorModule(CColorMonSensor::kType, 1, "Color Monitoring", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CColorMonSensor(this); }
};

class CCPreProcessingSensorModule63 : public CSensorModule {
public:
    CCPreProcessingSensorModule63() : CSensorModule(CPreProcessingSensor::kType, 1, "Filter", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CPreProcessingSensor(this); }
};

} // namespace

void RegisterColorSensorModules() {
    // Constructed on the first call only: each module enters the registry once.
    static CCCSSensorModule71 colorTool;
    static CCColorMonSensorModule105 colorMonitoring;
    static CCPreProcessingSensorModule63 filter;
}
