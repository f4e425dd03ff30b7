#pragma once
// The sensor command group 'S' of the system terminal: add, delete, renumber, rename, list and
// query the sensors of the session's product, and send them parameters.

class CProduct;
class CSensor;
struct TMState;

// Reads the sub-command and its arguments from the session's request, sends the replies and
// returns the status byte.
int SensorCommand(TMState* session);

// 0 removed; 1 another sensor (or the sensor itself) refers to it; 2 no such sensor.
int RemoveSensorFromProduct(CProduct* product, int id);
// Tagged parameters from the session into the sensor, then a regrouping: the grouping result, or
// -1 when the parameters could not be read.
int ApplySensorParams(CProduct* product, CSensor* sensor, TMState* session);
int ApplySensorParamsById(CProduct* product, int id, TMState* session);
// -7 when either name is missing or unknown.
int ApplySensorParamsByName(const char* productName, const char* sensorName, TMState* session);
