/*
 * Lets scripts look up, configure, calibrate and apply the camera's calibration transforms. The
 * lookup natives push a jTransform handle holding an id; a method pops its arguments last to
 * first, then the handle, and resolves the id against GetTransformList() before touching the
 * transform. Failures come back as the native's return code, while results, a calibration's code
 * among them, are pushed on the frame. World offsets are kept both as given and as a base without
 * unit and scale, so changes of ratio must adjust that base. The one Save called here follows a
 * successful calibration.
 */
#include "script/lib/transform_natives.h"

#include "imaging/calib/transform_list.h"
#include "script/lib/native_pop.h"
#include "script/vm/jvm_runtime.h"

#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

int PushTransform(CJVMFrame* f, bool refers, int16_t id) {
    jTransform* t = new (std::nothrow) jTransform();
    if (!t)
        return JVM_ERR_NO_MEMORY;
    t->m_refers = refers;
    t->m_id = id;
    return f->PushReference(t);
}

// The transform of the list the object names; null when it is gone, never named one, or is the identity.
CTransform* Resolve(const jTransform* t) {
    // Id -1 yields null just like a handle that refers to nothing; a caller that must tell the two
    // apart has to look at the handle itself, as NativeTransformSetName does.
    if (!t->m_refers || t->m_id == -1)
        return nullptr;
    CTransformList& list = GetTransformList();
    for (int i = 0; i < list.GetCount(); ++i)
        if (CTransform* entry = list.GetAt(i); entry && entry->id == t->m_id)
            return entry;
    return nullptr;
}

// On success the caller owns the popped reference and hands it to Popped::Keep; an object of the
// wrong type is released here and leaves nothing to clean up.
int PopFloatArray(CJVMFrame* f, jArray** out) {
    jObject* o = nullptr;
    if (int rc = f->PopReference(&o); rc != 0)
        return rc;
    if (!o->m_isArray || static_cast<jArray*>(o)->m_kind != JARRAY_FLOAT) {
        jObject::Release(o);
        return JVM_ERR_TYPE;
    }
    *out = static_cast<jArray*>(o);
    return 0;
}

const float* Floats(const jArray* a) {
    return reinterpret_cast<const float*>(a->m_data);
}

// Each double is narrowed to float, so large counts lose exactness: 16777217 arrives as 16777216.
int PushFloats(CJVMFrame* f, const double* values, int n) {
    jArray* a = jArray::Create(JARRAY_FLOAT, n);
    if (!a)
        return JVM_ERR_NO_MEMORY;
    for (int i = 0; i < n; ++i)
        reinterpret_cast<float*>(a->m_data)[i] = static_cast<float>(values[i]);
    return f->PushReference(a);
}

// Pops `this` (its arguments popped before) and finds its transform; -21 for an unusable object.
int PopTarget(CJVMFrame* f, Popped& popped, CTransform** out) {
    jTransform* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/Transform;", &self); rc != 0)
        return rc;
    popped.Keep(self);
    // Several callers ignore the codes of PopInt and PopFloat; a failure they left in m_error ends
    // the call here, before the transform is touched.
    if (f->m_error != 0)
        return f->m_error;
    *out = Resolve(self);
    return *out ? 0 : JVM_ERR_NULL;
}

// A method without arguments: body(f, transform) pushes or returns a code.
template <class Body> int Method0(CJVMRunTime* run, Body body) {
    NATIVE_FRAME
    Popped popped;
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    return body(f, *t);
}

// For methods with one int argument, which lies above the object and so is popped first. The body
// gets no frame and can only return a code.
template <class Body> int MethodInt(CJVMRunTime* run, Body body) {
    NATIVE_FRAME
    int32_t v = 0;
    f->PopInt(&v);
    Popped popped;
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    return body(*t, v);
}

// Calibration's answer pushed; the whole list stored after a success.
int PushCalibration(CJVMFrame* f, int result) {
    // A failed calibration is not an error of the native: its code is pushed for the script to
    // read, and nothing is saved.
    if (result == 0)
        GetTransformList().Save();
    return f->PushInt(result);
}

double UnitFactor(const CTransform& t) {
    // Keeps the table lookup in range whatever units holds: -3 is read as 0, and kUnitCount as
    // kUnitCount - 1.
    int u = t.units < 0 ? 0 : t.units > CTransform::kUnitCount - 1 ? CTransform::kUnitCount - 1 : t.units;
    return CTransform::kUnitFactors[u];
}

} // namespace

// When GetAt finds nothing the script still gets an object, but one with m_refers false; an entry
// with id -1 is treated the same.
int NativeGetTransformByIndex(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t index = 0;
    if (int rc = f->PopInt(&index); rc != 0)
        return rc;
    CTransform* t = GetTransformList().GetAt(index);
    return PushTransform(f, t && t->id != -1, t ? t->id : -1);
}

// m_refers is true whatever FindById answers with. If that has id -1, the handle stands for the
// identity: it can be named without effect, while the other methods answer JVM_ERR_NULL.
int NativeGetTransformById(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t id = 0;
    if (int rc = f->PopInt(&id); rc != 0)
        return rc;
    return PushTransform(f, true, GetTransformList().FindById(id).id);
}

int NativeGetTransformByName(CJVMRunTime* run) {
    NATIVE_FRAME
    jString* name = nullptr;
    if (int rc = PopStringArg(f, &name); rc != 0)
        return rc;
    const int16_t id = GetTransformList().FindByName(name->m_text).id;
    jObject::Release(name);
    return PushTransform(f, true, id);
}

int NativeGetTransformListLength(CJVMRunTime* run) {
    NATIVE_FRAME
    return f->PushInt(GetTransformList().GetCount());
}

// Pops the handle itself instead of calling PopTarget, which would turn the identity away with an
// error.
int NativeTransformSetName(CJVMRunTime* run) {
    NATIVE_FRAME
    Popped popped;
    jString* name = nullptr;
    if (int rc = PopStringArg(f, &name); rc != 0)
        return rc;
    popped.Keep(name);
    jTransform* self = nullptr;
    if (int rc = PopObjectOf(f, "LZOR/Transform;", &self); rc != 0)
        return rc;
    popped.Keep(self);
    if (!self->m_refers)
        return JVM_ERR_NULL;
    // The identity is shared and never changes: naming it is allowed and does nothing.
    if (CTransform* t = Resolve(self))
        t->SetName(name->m_text);
    else if (self->m_id != -1)
        return JVM_ERR_NULL;
    return 0;
}

int NativeTransformGetName(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) {
        const CZORString name = t.GetName();
        return PushNewString(f, name, name.GetLength());
    });
}

int NativeTransformGetScaleUnitName(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) {
        return PushNewString(f, t.scaleUnitName, t.scaleUnitName.GetLength());
    });
}

// The mode is set before the image is evaluated, and nothing here puts the former one back when
// the calibration fails.
int NativeTransformCalibrateWithZorTarget(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) {
        t.calibrationMode = CTransform::ModeZorTarget;
        return PushCalibration(f, t.CalibrateFromImage());
    });
}

int NativeTransformCalibrateWithLineArray(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) {
        t.calibrationMode = CTransform::ModeLineArray;
        return PushCalibration(f, t.CalibrateFromImage());
    });
}

// The script passes x values, y values and the spacing. Both arrays need at least three elements;
// further ones are ignored.
int NativeTransformCalibrateWithRegularGrid(CJVMRunTime* run) {
    NATIVE_FRAME
    Popped popped;
    float spacing = 0;
    f->PopFloat(&spacing);
    jArray *xs = nullptr, *ys = nullptr;
    if (int rc = PopFloatArray(f, &ys); rc != 0)
        return rc;
    popped.Keep(ys);
    if (int rc = PopFloatArray(f, &xs); rc != 0)
        return rc;
    popped.Keep(xs);
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    if (xs->m_length < 3 || ys->m_length < 3)
        return JVM_ERR_INDEX;
    for (int i = 0; i < 3; ++i) {
        // The points are interleaved: x0, y0, x1, y1, x2, y2 land in referencePoints[0] to [5].
        t->referencePoints[2 * i] = Floats(xs)[i];
        t->referencePoints[2 * i + 1] = Floats(ys)[i];
    }
    t->gridSpacing = spacing;
    // The base spacing is free of unit and scale: 50 with a unit factor of 10 and an active ratio
    // of 2 gives 50 / 10 / 2 = 2.5.
    t->gridSpacingBase = spacing / UnitFactor(*t);
    if (t->scaleActive)
        t->gridSpacingBase /= t->scaleRatio;
    t->calibrationMode = CTransform::ModeRegularGrid;
    return PushCalibration(f, t->CalibrateFromImage());
}

int NativeTransformCalibrateWithSensorData(CJVMRunTime* run) {
    NATIVE_FRAME
    Popped popped;
    int32_t n = 0;
    f->PopInt(&n);
    // Counts from 0 to 100 are accepted. m_error is asked first so that a failed pop is not
    // reported as a bad constant.
    if (f->m_error == 0 && (n > 100 || n < 0))
        return JVM_ERR_CONSTANT;
    jArray* lists[4] = {};
    // The script's order is image x, image y, world x, world y; popping from index 3 down restores
    // it in lists[0] to lists[3].
    for (int i = 3; i >= 0; --i) {
        if (int rc = PopFloatArray(f, &lists[i]); rc != 0)
            return rc;
        popped.Keep(lists[i]);
    }
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    for (const jArray* a : lists)
        if (a->m_length < n)
            return JVM_ERR_INDEX;
    t->calibrationMode = CTransform::ModePointPairs;
    std::vector<CShapePoint> world(static_cast<size_t>(n)), image(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        world[size_t(i)] = CShapePoint(Floats(lists[2])[i], Floats(lists[3])[i]);
        image[size_t(i)] = CShapePoint(Floats(lists[0])[i], Floats(lists[1])[i]);
    }
    return PushCalibration(f, t->CalibrateFromPoints(n, world.data(), image.data()));
}

namespace {

// Serves both scale setters. The script passes the unit name, the ratio and, with two, the second
// ratio. All checks come before the first write, so a refused call leaves the transform as it was.
int SetScale(CJVMRunTime* run, bool two) {
    NATIVE_FRAME
    float ratio = 0, second = 0;
    if (two) {
        f->PopFloat(&second);
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // values; the ratios become divisors below.
        if (f->m_error == 0 && !(second > 0))
            return -11;
    }
    f->PopFloat(&ratio);
    if (f->m_error == 0 && !(ratio > 0))
        return -11;
    Popped popped;
    jString* unit = nullptr;
    if (int rc = PopStringArg(f, &unit); rc != 0)
        return rc;
    popped.Keep(unit);
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    const bool lineArray = t->calibrationMode == CTransform::ModeLineArray;
    if (two && !lineArray)
        return -12;
    const double old = t->scaleRatio, oldSecond = t->scaleRatioY;
    t->scaleModeX = 1;
    if (two)
        t->scaleModeY = 1;
    t->scaleUnitName = unit->m_text;
    // Keeps base times ratio constant: with an old ratio of 2 and a base of 50, a new ratio of 4
    // gives 50 * 2 / 4 = 25, and both products are 100.
    t->worldOffsetBase[0] *= old / ratio;
    t->worldOffsetBase[2] *= old / ratio;
    // The Y offset goes by the ratio that applies to Y. In line-array mode with an independent Y
    // ratio, a single new ratio changes neither that ratio nor this offset. When Y follows, the
    // first ratio is stored for both.
    if (two)
        t->worldOffsetBase[1] *= t->scaleRatioYFollows ? old / ratio : oldSecond / second;
    else if (!lineArray)
        t->worldOffsetBase[1] *= old / ratio;
    else if (t->scaleRatioYFollows)
        t->worldOffsetBase[1] *= oldSecond / ratio;
    t->scaleRatio = ratio;
    if (two)
        t->scaleRatioY = t->scaleRatioYFollows ? ratio : second;
    else if (lineArray && t->scaleRatioYFollows)
        t->scaleRatioY = ratio;
    t->UpdateScaledValues();
    return 0;
}

} // namespace

int NativeTransformSetScaleWithRatio(CJVMRunTime* run) {
    return SetScale(run, false);
}

int NativeTransformSetScaleWithRatios(CJVMRunTime* run) {
    return SetScale(run, true);
}

int NativeTransformSetZPlane(CJVMRunTime* run) {
    NATIVE_FRAME
    float height = 0;
    f->PopFloat(&height);
    Popped popped;
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    t->SetZPlane(height, false);
    return 0;
}

int NativeTransformSetWorldOffset(CJVMRunTime* run) {
    NATIVE_FRAME
    float v[4];
    for (int i = 3; i >= 0; --i)
        f->PopFloat(&v[i]);
    Popped popped;
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    const double factor = UnitFactor(*t);
    const bool lineArray = t->calibrationMode == CTransform::ModeLineArray;
    // The ratios are about to divide, so they are checked before any field is written.
    if (t->scaleActive && (!(t->scaleRatio > 0) || (lineArray && !(t->scaleRatioY > 0))))
        return -11;
    // The script gives degrees, the transform holds radians: 90 becomes about 1.5708.
    t->worldAngle = v[3] * kPi / 180.0;
    for (int i = 0; i < 3; ++i) {
        t->worldOffset[i] = v[i];
        // With a unit factor of 10 and an active ratio of 4, an offset of 100 is stored as 100 /
        // 10 / 4 = 2.5. In line-array mode the Y offset is divided by its own ratio.
        double stored = v[i] / factor;
        if (t->scaleActive)
            stored /= i == 1 && lineArray ? t->scaleRatioY : t->scaleRatio;
        t->worldOffsetBase[i] = stored;
    }
    return 0;
}

int NativeTransformSetZPlaneActivation(CJVMRunTime* run) {
    return MethodInt(run, [](CTransform& t, int32_t flag) {
        // In line-array mode the flag ends up false whatever was asked, and the script gets no
        // error.
        t.zPlaneOn = flag != 0 && t.calibrationMode != CTransform::ModeLineArray;
        return 0;
    });
}

int NativeTransformSetWorldOffsetActivation(CJVMRunTime* run) {
    return MethodInt(run, [](CTransform& t, int32_t flag) {
        // Level 3 allows the offset; level 2 does so only in line-array mode with an active scale.
        // Otherwise even a request to switch it on leaves it off, without an error.
        const bool allowed = t.transformLevel == 3 || (t.calibrationMode == CTransform::ModeLineArray &&
                                                       t.scaleActive && t.transformLevel == 2);
        t.worldOffsetOn = flag != 0 && allowed;
        return 0;
    });
}

int NativeTransformSetUnits(CJVMRunTime* run) {
    NATIVE_FRAME
    int32_t units = 0;
    f->PopInt(&units);
    if (f->m_error == 0 && (units > 9 || units < 0))
        return JVM_ERR_CONSTANT;
    Popped popped;
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    t->units = units;
    t->UpdateScaledValues();
    return 0;
}

int NativeTransformSetTransformLevel(CJVMRunTime* run) {
    return MethodInt(run, [](CTransform& t, int32_t level) {
        t.transformLevel = level;
        // Must follow the assignment: it takes no argument and can learn the level only from the
        // field.
        t.ApplyTransformLevel();
        return 0;
    });
}

int NativeTransformDeactivateScale(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame*, CTransform& t) {
        // The stored ratios are not cleared here, so NativeTransformActivateScale needs no
        // arguments to switch the scale on again.
        t.scaleActive = false;
        t.UpdateScaledValues();
        return 0;
    });
}

int NativeTransformActivateScale(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame*, CTransform& t) {
        t.scaleActive = true;
        t.UpdateScaledValues();
        return 0;
    });
}

int NativeTransformGetCalibrationMode(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) { return f->PushInt(t.calibrationMode); });
}

int NativeTransformGetUnits(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) { return f->PushInt(t.units); });
}

int NativeTransformGetTransformLevel(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) { return f->PushInt(t.transformLevel); });
}

int NativeTransformGetCalibrationStats(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) {
        const double v[3] = {t.worldError, t.maxError, double(t.pointCount)};
        return PushFloats(f, v, 3);
    });
}

int NativeTransformGetCalibrationResults(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) {
        const double v[8] = {t.cameraPosition[0], t.cameraPosition[1], t.cameraPosition[2], t.cameraAngles[0],
                             t.cameraAngles[1],   t.cameraAngles[2],   t.distortionK,       t.focalLength};
        return PushFloats(f, v, 8);
    });
}

// The angle leaves in radians although NativeTransformSetWorldOffset takes degrees; the two flags
// are sent as 1 or 0.
int NativeTransformGetZPlaneAndOffsets(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) {
        const double v[7] = {
            t.worldOffset[0], t.worldOffset[1],       t.worldOffset[2],           t.worldAngle,
            t.zPlane,         t.zPlaneOn ? 1.0 : 0.0, t.worldOffsetOn ? 1.0 : 0.0};
        return PushFloats(f, v, 7);
    });
}

int NativeTransformGetScaleParameters(CJVMRunTime* run) {
    return Method0(run, [](CJVMFrame* f, CTransform& t) {
        const double v[9] = {t.scaleRatio,         double(t.unitFactor), double(t.scaleModeX),
                             double(t.scaleRefX),  double(t.scaleRef),   t.scaleActive ? 1.0 : 0.0,
                             double(t.scaleModeY), t.scaleRatioY,        double(t.scaleRefY)};
        return PushFloats(f, v, 9);
    });
}

namespace {

// The script's array is only read: its first two elements are x and y, and the answer is a new
// array of two.
int MapPoint(CJVMRunTime* run, bool toWorld) {
    NATIVE_FRAME
    Popped popped;
    jArray* point = nullptr;
    if (int rc = PopFloatArray(f, &point); rc != 0)
        return rc;
    popped.Keep(point);
    CTransform* t = nullptr;
    if (int rc = PopTarget(f, popped, &t); rc != 0)
        return rc;
    if (point->m_length < 2)
        return JVM_ERR_INDEX;
    const CShapePoint in(Floats(point)[0], Floats(point)[1]);
    CShapePoint out;
    if (toWorld)
        t->PixelToWorldPoint(in, out);
    else
        t->WorldToPixelPoint(in, out);
    const double v[2] = {out.x, out.y};
    return PushFloats(f, v, 2);
}

} // namespace

int NativeTransformMapImageToWorld(CJVMRunTime* run) {
    return MapPoint(run, true);
}

int NativeTransformMapWorldToImage(CJVMRunTime* run) {
    return MapPoint(run, false);
}
