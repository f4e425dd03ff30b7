#pragma once
// The sensor types of the colour checks and the filter tool.

// Registers Color Tool (17), Color Monitoring (21) and Filter (22) in the sensor registry, in that
// order; later calls do nothing.
void RegisterColorSensorModules();
