// System natives for register memory: single values big-endian or in a given byte order, texts
// and blocks, for the fieldbus and robot peers that read and write the same space.
#pragma once

class CJVMRunTime;

int NativeRegisterWriteByte(CJVMRunTime* run);
int NativeRegisterReadByte(CJVMRunTime* run);
int NativeRegisterWriteShort(CJVMRunTime* run);
int NativeRegisterReadShort(CJVMRunTime* run);
int NativeRegisterWriteInteger(CJVMRunTime* run);
int NativeRegisterReadInteger(CJVMRunTime* run);
int NativeRegisterWriteLong(CJVMRunTime* run);
int NativeRegisterReadLong(CJVMRunTime* run);
int NativeRegisterWriteFloat(CJVMRunTime* run);
int NativeRegisterReadFloat(CJVMRunTime* run);
int NativeRegisterWriteDouble(CJVMRunTime* run);
int NativeRegisterReadDouble(CJVMRunTime* run);
int NativeRegisterWriteString(CJVMRunTime* run);
int NativeRegisterReadString(CJVMRunTime* run);
int NativeRegisterWriteBytes(CJVMRunTime* run);
int NativeRegisterReadBytes(CJVMRunTime* run);

// The ordered family: a byte-order argument after the value; writes answer true when refused.
int NativeRegisterWriteShortOrdered(CJVMRunTime* run);
int NativeRegisterReadShortOrdered(CJVMRunTime* run);
int NativeRegisterWriteIntegerOrdered(CJVMRunTime* run);
int NativeRegisterReadIntegerOrdered(CJVMRunTime* run);
int NativeRegisterWriteLongOrdered(CJVMRunTime* run);
int NativeRegisterReadLongOrdered(CJVMRunTime* run);
int NativeRegisterWriteFloatOrdered(CJVMRunTime* run);
int NativeRegisterReadFloatOrdered(CJVMRunTime* run);
int NativeRegisterWriteDoubleOrdered(CJVMRunTime* run);
int NativeRegisterReadDoubleOrdered(CJVMRunTime* run);
