#pragma once
// The sensor types of the colour checks and the filter tool.

// Registers Color Tool (17) in the sensor registry; later calls do nothing.
void RegisterColorSensorModules();
