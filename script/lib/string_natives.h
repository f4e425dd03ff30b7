// Natives of "LZOR/String;": constructors, bytes, characters, cutting, search and conversion.
#pragma once

// Entry points that take their operands from the run's current frame and push any result there;
// the int returned is a status, with failures as error codes, not the script's value.
class CJVMRunTime;

int NativeStringNew(CJVMRunTime* run);
int NativeStringInit(CJVMRunTime* run);
int NativeStringInitBytes(CJVMRunTime* run);
int NativeStringGetBytes(CJVMRunTime* run);
int NativeStringCharAt(CJVMRunTime* run);
int NativeStringSubstring(CJVMRunTime* run);
int NativeStringIndexOf(CJVMRunTime* run);
int NativeStringToInteger(CJVMRunTime* run);
int NativeStringToFloat(CJVMRunTime* run);
int NativeStringToDouble(CJVMRunTime* run);
int NativeStringCompareTo(CJVMRunTime* run);
int NativeStringLength(CJVMRunTime* run);
