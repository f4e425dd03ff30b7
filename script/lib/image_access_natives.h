// System natives on the image of a sensor run: pixel, window and line readers, the image id, focus
// statistics, the Image object of the inspected image, and the marks the Script tool draws.
#pragma once

class CJVMRunTime;

int NativeInspectionImage(CJVMRunTime* run);
int NativeGetImageID(CJVMRunTime* run);
int NativeImagePixel(CJVMRunTime* run);
int NativeGetImageLine(CJVMRunTime* run);
int NativeGetImageLineOfLine(CJVMRunTime* run);
int NativeGetImageWindow(CJVMRunTime* run);
int NativeImageFocus(CJVMRunTime* run);
int NativeMarkImagePixel(CJVMRunTime* run);
int NativeMarkImagePoints(CJVMRunTime* run);
int NativeMarkImageLine(CJVMRunTime* run);
int NativeMarkImagePolyline(CJVMRunTime* run);
