#pragma once
// The acquisition controller: prepares the next acquisition (parameters, image
// slot, trigger) ahead of the trigger, starts it when a trigger arrives, and
// serves one-off user images and holders that change camera settings.

#include "imaging/image/imaging_params.h"

#include <cstdint>

class CCcdDriver;
class CProduct;
struct TMState;

enum : int32_t {
    ICState_Setup = 0,
    ICState_WaitSetupComplete = 1,
    ICState_AcquisitionInProgress = 2,
};

void InitAcquisitionController();
void SetAcquisitionDriver(CCcdDriver* driver);
CCcdDriver* GetAcquisitionDriver();
// Returns the previously loaded product, whose reference the caller releases.
CProduct* SetAcquisitionProduct(CProduct* product);

int TriggerInspection(int productFlag);
int TriggerWithDelay(int productFlag);
void SetTriggerMask(uint32_t mask);
void SetTriggerStateBits(uint32_t bits);
void ClearTriggerStateBits(uint32_t bits);
void SetSoftwareTrigger(bool flag);
bool GetSoftwareTrigger();
int SetDriverSyncSource(int32_t value);

int HoldAcquisition(int32_t timeoutMs);
int ReleaseAcquisitionHold();
bool IsAcquisitionHeld();
// The slot of a new image (state in use, result user image), or -1.
int AcquireUserImage(const CImagingParams& params, int32_t timeoutMs);
int ApplyCameraSetting(CCcdDriver* driver, const CImagingParams& params, int32_t a, int32_t b);
int AbortAcquisition();
bool IsAcquisitionInProgress();
bool WasAcquisitionAborted();

// Driver call-backs.
int ICImageSetupComplete();
int ICImageAcquisitionFinished();
void ImageBufferAvailable();

// One "Label = value" line per state value.
struct AcquisitionStateLine {
    const char* label;
    int32_t value;
};
int GetAcquisitionStateLines(AcquisitionStateLine* lines, int capacity);
// The diagnostics command's dump: one reply per line, the label then the value.
void DumpAcquisitionState(TMState& session);

// Hand-off to the emulated camera.
struct EmulatedImageRequest {
    int slot = -1;
    CImagingParams params;
    int mode = 0;
    // Which preparation of the slot the acquisition was started on (see PreparedAcquisition).
    uint32_t preparation = 0;
};
bool RequestEmulatedImage(int slot, const CImagingParams& params, int mode);
// The camera's request mailbox and its wake-up; read under the digitizer lock.
EmulatedImageRequest GetEmulatedImageRequest();
// Takes the request for the caller to serve: true for exactly one caller per request.
bool ClaimEmulatedImageRequest(EmulatedImageRequest& request);
// A camera that can serve a request in the thread that made it, once that thread leaves the
// global lock (it declines by leaving the request unclaimed for its own thread).
void SetInlineImageServer(void (*serve)());
int32_t GetEmulatedImageEvent();
// The buffer set up for the next acquisition while none is in progress or still being served: its
// slot, window and preparation number. The number changes whenever a buffer is set up again (a
// new slot, new parameters), so a camera may fill the slot ahead of the trigger and use that
// content only for a request of the same preparation. Call with the digitizer lock held, so
// that no request is served meanwhile.
struct PreparedAcquisition {
    int slot = -1;
    int16_t window[4] = {};
    uint32_t preparation = 0;
};
bool GetPreparedAcquisition(PreparedAcquisition& prepared);
bool TakeDigitizerLock(int32_t timeoutMs);
void GiveDigitizerLock();
// The camera creates the lock and the event counter when it starts.
void SetDigitizerSyncObjects(int32_t lockSemaphore, int32_t requestEvent);

struct AcquisitionCounters {
    uint32_t IAParamCount, SetupCompleteCount, ImageBufferCount, InspectionImageCount, UserImageCount,
        StartAcquisition, FinishedCount;
};
AcquisitionCounters GetAcquisitionCounters();
int32_t GetICState();
int32_t GetICImageHandle();
int32_t GetICInspectMode();

// Tests: back to the state after InitAcquisitionController, keeping the links the camera filled
// (its sync objects and inline image server).
void ResetAcquisitionControllerForTest();
