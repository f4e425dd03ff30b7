#pragma once
// The sensor registry: one factory per sensor type, registered when the program is composed (before
// anything reads the registry), listed to clients and pruned at start-up to the types the camera
// model offers.

#include <cstdint>

class CSensor;

class CSensorModule {
public:
    // Pushes the module at the head of the registry, so the list runs in reverse registration order.
    // Instances are function-local statics of the Register…SensorModule() functions the
    // composition calls, never namespace-scope objects.
    CSensorModule(int16_t type, int16_t secondValue, const char* displayName, int32_t thirdValue);
    virtual ~CSensorModule() = default;
    CSensorModule(const CSensorModule&) = delete;
    CSensorModule& operator=(const CSensorModule&) = delete;

    // A new sensor of this type constructed with this module; null on failure.
    virtual CSensor* CreateSensor() = 0;

    int16_t GetType() const { return m_type; }
    int16_t GetSecondValue() const { return m_secondValue; }
    const char* GetDisplayName() const { return m_displayName; }
    int32_t GetThirdValue() const { return m_thirdValue; }

    int16_t m_type;
    int16_t m_secondValue;
    const char* m_displayName;
    int32_t m_thirdValue;
    CSensorModule* m_next = nullptr;
};

CSensorModule* GetSensorModuleAt(int n);
// Compares as 16-bit, so 0x10041 finds type 65.
CSensorModule* FindSensorModule(int type);
int GetSensorModuleCount();
// Creates the sensor with its initial outputs; null for an unknown type or any failure.
CSensor* CreateSensor(int type);

// The model filter for the current model code: at most one list is set, each ending with 0.
void GetModelModuleList(const int16_t*& allow, const int16_t*& deny);
// Start-up: creates the sensor-id semaphore and removes the types the model does not offer.
void FilterSensorModules();
// Semaphore guarding sensor id allocation; -1 before FilterSensorModules.
int GetSensorIdSemaphore();

// Unlinks a module; for modules that end before the program does (tests).
void UnregisterSensorModule(CSensorModule* module);
