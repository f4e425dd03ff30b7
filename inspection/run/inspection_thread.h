// The inspection thread and the inspection of one product over one image.
#pragma once

#include "foundation/alarm/alarm.h"

#include <cstdint>

class CImage;
class CImageDraw;
class CInspectionContext;
class CProduct;
class CProductAlarm;
class CSensor;
struct CImageTimeStampSet;
struct CProductOutputSettings;

// Runs one sensor (status 0 pass, below 0 fail, above 0 not inspected);
// forcedStatus 100 or -70 asks for that status without inspecting. setPair
// collects the output bits the sensors ask to set.
using SensorRunFunction = int (*)(CImageDraw& images, CProduct* product, CSensor* sensor,
                                  CProductAlarm& deadline, int forcedStatus, uint32_t setPair[2]);

// What later modules add to each inspection: result strings and register lists.
// The register lists are evaluated with the inspected product and its image.
struct InspectionResultHooks {
    void (*initDataLinkResult)() = nullptr;
    void (*sendDataLinkStrings)(CProduct* product, CImage* image, uint32_t set1, uint32_t set2) = nullptr;
    void (*updateGlobalRegisterLists)(CProduct* product, CImage* image) = nullptr;
    void (*updateProductRegisterLists)(CProduct* product, CImage* image) = nullptr;
};

void SetSensorRunner(SensorRunFunction runner);
// Result strings and register lists fill their own members: read, change, set.
InspectionResultHooks GetInspectionResultHooks();
void SetInspectionResultHooks(const InspectionResultHooks& hooks);

int32_t StartInspectionThread();
// Ends the thread and waits for it (tests and program end).
void StopInspectionThread();

// -1 pass, 16 fail, -2 without product. noOutputCount 0 lowers the pending count.
int InspectProduct(CImageDraw& images, CProduct* product, int noOutputCount);

// The product's time-out as a deadline on the calling thread's CPU time, for runs of sensors
// outside the inspection: mode 1 counts from the thread run time recorded at the run's start
// (startTimes.times[0]), mode 3 from now; other modes disarm it.
void MakeRunTimeDeadline(CSensorAlarm& sensorDeadline, const CProductOutputSettings& out,
                         const CImageTimeStampSet& startTimes);

// The deadline of a re-run of a product's sensors outside the inspection (display and held-image
// re-runs): the product's time-out on the calling thread's CPU time from the re-run's start, in
// both deadline lists of the context while it lives.
class CRerunDeadline {
public:
    CRerunDeadline(const CProductOutputSettings& out, CInspectionContext& ctx);
    ~CRerunDeadline();
    CRerunDeadline(const CRerunDeadline&) = delete;
    CRerunDeadline& operator=(const CRerunDeadline&) = delete;

private:
    CSensorAlarm m_alarm;
    CInspectionContext& m_ctx;
};

// Output bits the sensors set in the previous inspection.
void GetPreviousSetBits(uint32_t out[2]);
