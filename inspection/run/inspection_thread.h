// The inspection thread and the inspection of one product over one image.
#pragma once

#include <cstdint>

class CImage;
class CImageMgr;
class CProduct;
class CProductAlarm;
class CSensor;

// Runs one sensor (status 0 pass, below 0 fail, above 0 not inspected);
// forcedStatus 100 or -70 asks for that status without inspecting. setPair
// collects the output bits the sensors ask to set.
using SensorRunFunction = int (*)(CImageMgr& images, CProduct* product, CSensor* sensor,
                                  CProductAlarm& deadline, int forcedStatus, uint32_t setPair[2]);

// What later modules add to each inspection: result strings and register lists.
struct InspectionResultHooks {
    void (*initDataLinkResult)() = nullptr;
    void (*sendDataLinkStrings)(CProduct* product, CImage* image, uint32_t set1, uint32_t set2) = nullptr;
    void (*updateGlobalRegisterLists)() = nullptr;
    void (*updateProductRegisterLists)(CProduct* product) = nullptr;
};

void SetSensorRunner(SensorRunFunction runner);
// Result strings and register lists fill their own members: read, change, set.
InspectionResultHooks GetInspectionResultHooks();
void SetInspectionResultHooks(const InspectionResultHooks& hooks);

int32_t StartInspectionThread();
// Ends the thread and waits for it (tests and program end).
void StopInspectionThread();

// -1 pass, 16 fail, -2 without product. noOutputCount 0 lowers the pending count.
int InspectProduct(CImageMgr& images, CProduct* product, int noOutputCount);

// Output bits the sensors set in the previous inspection.
void GetPreviousSetBits(uint32_t out[2]);
