// "LZOR/Transform;": a script's handle on a calibration transform of the camera's list, found again
// by its id at every use so that a transform removed meanwhile is never reached.
#pragma once

#include "script/vm/jvm_object.h"

#include <cstdint>

// Declares the script object that stands for a calibration transform and the natives working on
// it. Three natives make a jTransform from an index, an id or a name; the others, apart from the
// list length, pop one and look its id up anew. The object holds no pointer to the transform, only
// what is needed to find it.
class CJVMRunTime;

class jTransform : public jObject {
public:
    // The class name must match the one that transform_natives.cpp passes to PopObjectOf, or no
    // method would accept the object.
    jTransform() : jObject("LZOR/Transform;") {}
    bool m_refers = false; // false: no transform at all
    // Counts only while m_refers is true; with m_refers false the id is not looked at.
    int16_t m_id = -1;     // -1: the identity
};

int NativeGetTransformByIndex(CJVMRunTime* run);
int NativeGetTransformById(CJVMRunTime* run);
int NativeGetTransformByName(CJVMRunTime* run);
int NativeGetTransformListLength(CJVMRunTime* run);
int NativeTransformSetName(CJVMRunTime* run);
int NativeTransformCalibrateWithZorTarget(CJVMRunTime* run);
int NativeTransformCalibrateWithRegularGrid(CJVMRunTime* run);
int NativeTransformCalibrateWithLineArray(CJVMRunTime* run);
int NativeTransformCalibrateWithSensorData(CJVMRunTime* run);
int NativeTransformSetScaleWithRatio(CJVMRunTime* run);
int NativeTransformSetScaleWithRatios(CJVMRunTime* run);
int NativeTransformSetZPlane(CJVMRunTime* run);
int NativeTransformSetWorldOffset(CJVMRunTime* run);
int NativeTransformSetZPlaneActivation(CJVMRunTime* run);
int NativeTransformSetWorldOffsetActivation(CJVMRunTime* run);
int NativeTransformSetUnits(CJVMRunTime* run);
int NativeTransformSetTransformLevel(CJVMRunTime* run);
int NativeTransformGetName(CJVMRunTime* run);
int NativeTransformGetCalibrationStats(CJVMRunTime* run);
int NativeTransformGetCalibrationResults(CJVMRunTime* run);
int NativeTransformGetZPlaneAndOffsets(CJVMRunTime* run);
int NativeTransformGetUnits(CJVMRunTime* run);
int NativeTransformGetCalibrationMode(CJVMRunTime* run);
int NativeTransformGetScaleParameters(CJVMRunTime* run);
int NativeTransformMapImageToWorld(CJVMRunTime* run);
int NativeTransformMapWorldToImage(CJVMRunTime* run);
int NativeTransformDeactivateScale(CJVMRunTime* run);
int NativeTransformActivateScale(CJVMRunTime* run);
int NativeTransformGetTransformLevel(CJVMRunTime* run);
int NativeTransformGetScaleUnitName(CJVMRunTime* run);
