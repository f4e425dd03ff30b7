// System natives for the camera's input and output functions, waiting for inputs, triggering an
// inspection, pausing, the clock and the script thread's priority.
#pragma once

class CJVMRunTime;

int NativeGetInputs(CJVMRunTime* run);
int NativeSetOutputs(CJVMRunTime* run);
int NativeGetOutputs(CJVMRunTime* run);
int NativeSetInputs(CJVMRunTime* run);
int NativeSetOutputsAfterInspection(CJVMRunTime* run);
int NativeWaitOnInput(CJVMRunTime* run);
int NativeWaitOnAnyInput(CJVMRunTime* run);
int NativeInspect(CJVMRunTime* run);
int NativeSetPriority(CJVMRunTime* run);
int NativeClock(CJVMRunTime* run);
int NativeSleep(CJVMRunTime* run);
