// The tool types of this layer. Each function creates its type's CSensorModule once (a second call
// does nothing); the module enters the sensor registry as it is created. The composition
// (program/) calls them in the registry's order.
#pragma once

void RegisterDatumSensorModule();           // 62 "Datum"
void RegisterMathSensorModule();            // 5 "Math"
void RegisterStatisticsSensorModule();      // 65 "Statistics"
void RegisterEdgeLineFindSensorModule();    // 43 "Edge Line Find"
void RegisterEdgeLineCaliperSensorModule(); // 64 "Edge Line Caliper"
void RegisterFiducialSensorModule();        // 45 "Fiducial"
void RegisterPositionAreaSensorModule();    // 42 "2D Position"
void RegisterCountingAreaSensorModule();    // 51 "2D Counting"
void RegisterPositionLineSensorModule();    // 40 "Position Line"
void RegisterCaliperLineSensorModule();     // 63 "Caliper Line"
void RegisterCountingLineSensorModule();    // 50 "Counting Line"
void RegisterColorMonitoringSensorModule(); // 21 "Color Monitoring"
void RegisterDefectDetectSensorModule();     // 20 "Defect Detection"
void RegisterFlexFlawDetectionSensorModule(); // 26 "Flexible Flaw Detection"
void RegisterFilterSensorModule();          // 22 "Filter"
void RegisterColorToolSensorModule();       // 17 "Color Tool"
void RegisterSpectroSensorModule();         // 19 "Spectrograph"
void RegisterColorIdentificationSensorModule(); // 82 "Color Identification"
void RegisterBlobIdentificationSensorModule(); // 81 "Blob Identification"
void RegisterLabelCheckerSensorModule();    // 72 "Label Inspection"
void RegisterBeadSensorModule();            // 71 "Bead Inspection"
void RegisterReplicationSensorModule();     // 83 "Replication"
void RegisterReaderLineFitSensorModule();   // 46 "Edge qLine Find"
