// This layer's tool types in the sensor registry, as the program's composition enters them (in the
// registry's order); tests that create tools by type number call it first. A second call does
// nothing.
#pragma once

#include "sensors/sensor_modules.h"

inline void RegisterSensorsLayerModules() {
    RegisterDatumSensorModule();
    RegisterMathSensorModule();
    RegisterStatisticsSensorModule();
    RegisterEdgeLineFindSensorModule();
    RegisterEdgeLineCaliperSensorModule();
    RegisterFiducialSensorModule();
    RegisterPositionAreaSensorModule();
    RegisterCountingAreaSensorModule();
    RegisterPositionLineSensorModule();
    RegisterCaliperLineSensorModule();
    RegisterCountingLineSensorModule();
    RegisterColorMonitoringSensorModule();
    RegisterDefectDetectSensorModule();
    RegisterFlexFlawDetectionSensorModule();
    RegisterFilterSensorModule();
    RegisterColorToolSensorModule();
    RegisterSpectroSensorModule();
    RegisterLabelCheckerSensorModule();
    RegisterColorIdentificationSensorModule();
    RegisterBlobIdentificationSensorModule();
    RegisterBeadSensorModule();
    RegisterReplicationSensorModule();
    RegisterReaderLineFitSensorModule();
}
