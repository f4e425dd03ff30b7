// "LZOR/Sensor;": a script's handle on one tool of a product. Results are read and (for the
// running Script tool itself) written by name; the methods reach the tool's parameters, outputs,
// statistics and time limits.
#pragma once

#include "script/vm/jvm_object.h"

#include <cstdint>

class CJVMRunTime;
class CProduct;
class CSensor;

class jSensor : public jObject {
public:
    // Keeps the product referenced: a tool of a deleted product is then simply not found.
    jSensor(CProduct* product, uint16_t id);
    ~jSensor() override;
    // The tool, looked up by id at each use: null once it left its product.
    CSensor* Tool() const;

    CProduct* m_product;
    uint16_t m_id;
};

// The static-field read by tool name in a sensor run; null when the product has no such tool.
jObject* FindNamedSensor(CJVMRunTime* run, const char* name);
int GetSensorResultByName(CJVMRunTime* run, jObject* sensor, const char* name, int32_t element);
int PutSensorResultByName(CJVMRunTime* run, jObject* sensor, const char* name, const CJVMSlot& value,
                          int32_t element);
// The check of a region record (tag 0) in text form before a script applies it: a polyline
// needs 1 to 50 points.
bool CheckRegionRecord(const char* text);
// Fills the interpreter's hooks for tool objects.
void InstallSensorFieldAccess();

int NativeGetSensorById(CJVMRunTime* run);
int NativeGetSensorByName(CJVMRunTime* run);
int NativeSensorStats(CJVMRunTime* run);
int NativeSensorSetParams(CJVMRunTime* run);
int NativeSensorSetMatchString(CJVMRunTime* run);
int NativeSensorSetOutputIndex(CJVMRunTime* run);
int NativeSensorGetNumOutputs(CJVMRunTime* run);
int NativeSensorGetInspectionTimeout(CJVMRunTime* run);
int NativeSensorSetInspectionTimeout(CJVMRunTime* run);
int NativeSensorGetTrainingTimeout(CJVMRunTime* run);
int NativeSensorSetTrainingTimeout(CJVMRunTime* run);
