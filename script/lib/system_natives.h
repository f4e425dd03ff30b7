// System natives for mathematics, numbers as text, concatenation, index sorting and line fitting.
#pragma once

class CJVMRunTime;

int NativeAbsDouble(CJVMRunTime* run);
int NativeAbsInt(CJVMRunTime* run);
int NativeSqrt(CJVMRunTime* run);
int NativeSin(CJVMRunTime* run);
int NativeCos(CJVMRunTime* run);
int NativeTan(CJVMRunTime* run);
int NativeAsin(CJVMRunTime* run);
int NativeAcos(CJVMRunTime* run);
int NativeAtan(CJVMRunTime* run);
int NativeAtan2(CJVMRunTime* run);
int NativePow(CJVMRunTime* run);
int NativeRand(CJVMRunTime* run);

int NativeToStringBoolean(CJVMRunTime* run);
int NativeToStringChar(CJVMRunTime* run);
// "(I)", "(B)" and "(S)" share it.
int NativeToStringInt(CJVMRunTime* run);
int NativeToStringLong(CJVMRunTime* run);
int NativeToStringFloat(CJVMRunTime* run);
int NativeToStringDouble(CJVMRunTime* run);
// DoubleToString and toString "(DI)".
int NativeDoubleToString(CJVMRunTime* run);
int NativeConcat(CJVMRunTime* run);
int NativeSort(CJVMRunTime* run);
int NativeLineFit(CJVMRunTime* run);
