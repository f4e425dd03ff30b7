/*
 * Maps points and poses between image pixels and world coordinates, and stores, streams and
 * calibrates the parameters behind that mapping. Several lengths are held twice, as a base value
 * and as one scaled by the unit factor and, while scaling is active, the scale ratio;
 * UpdateScaledValues goes from base to scaled, while Read mostly works back from scaled to base.
 * Rescaling, reading and calibrating end in UpdateCheckValue, which condenses the state into one
 * number and may call the registered hook. The solvers that fill the camera model are reached
 * through atomic globals and have to be registered before a calibration can run.
 */
#include "imaging/calib/transform.h"
#include "foundation/hooks/program_links.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/image_services.h"

#include <atomic>
#include <algorithm>
#include <cmath>

namespace {

// The hook and both solvers are null until registered. Users load the pointer once into a local
// and test that copy, so a registration on another thread cannot change it between test and call.
std::atomic<TransformChangedHook> g_changedHook{nullptr};
std::atomic<ImageCalibrationSolver> g_imageSolver{nullptr};
std::atomic<PointCalibrationSolver> g_pointSolver{nullptr};
std::atomic<bool> g_calibrationAvailable{true};

constexpr int kLineScanImager = 13;
constexpr double kDegPerRad = 57.29577951308232;
constexpr double kRadPerDeg = 0.017453292519943295;
constexpr int kReplyTimeoutMs = 2000;

bool IsLineScanImager() {
    return GetModelIdentity().imagerType == kLineScanImager;
}

// Adds each byte of the text, taken as a signed 8-bit number, times the weight.
double StringTerm(const CZORString& text, double weight) {
    double sum = 0.0;
    const char* p = text;
    // The cast fixes the sign, which plain char leaves to the platform: byte 0xE9 counts as -23,
    // not 233, wherever this runs.
    for (int i = 0, n = text.GetLength(); i < n; ++i)
        sum += static_cast<int8_t>(p[i]) * weight;
    return sum;
}

// Reads accumulate a failure flag so that a record cut short is noticed whatever the stream
// reports in its state.
struct RecordReader {
    CZorIStream& in;
    bool ok = true;

    // A zero return means success. The &= still performs the read after an earlier failure but can
    // never set ok back to true.
    void Double(double& v) { ok &= in.ReadDouble(&v) == 0; }
    void Int(int32_t& v) { ok &= in.ReadInt(&v) == 0; }
    void Short(int16_t& v) { ok &= in.ReadShort(&v) == 0; }
    void Bool(bool& v) {
        // The target is assigned only after a successful read, so a failed one leaves the former
        // value. Any non-zero byte counts as true.
        char c = 0;
        if (in.ReadChar(&c) == 0)
            v = c != 0;
        else
            ok = false;
    }
    void String(CZORString& s) { s = ReadQuotedString(in, -1); }
};

void WriteBoolByte(CZorOStream& out, bool v) {
    out.WriteChar(v ? 1 : 0);
}

void WriteText(CZorOStream& out, const CZORString& text) {
    out << QuoteString(text);
}

} // namespace

// A later registration replaces the earlier one, and null switches notification off.
void RegisterTransformChangedHook(TransformChangedHook hook) {
    g_changedHook.store(hook);
}

void RegisterImageCalibrationSolver(ImageCalibrationSolver solver) {
    g_imageSolver.store(solver);
}

void RegisterPointCalibrationSolver(PointCalibrationSolver solver) {
    g_pointSolver.store(solver);
}

PROGRAM_LINK("RegisterTransformChangedHook", g_changedHook.load());
PROGRAM_LINK("RegisterImageCalibrationSolver", g_imageSolver.load());
PROGRAM_LINK("RegisterPointCalibrationSolver", g_pointSolver.load());

// Derives the flag from the model code alone, so it overrides whatever SetCalibrationAvailable
// stored before.
void SetCalibrationAvailability() {
    const int32_t code = GetModelIdentity().modelCode;
    g_calibrationAvailable.store(!(code == 6 || code == 7 || code == 11 || code == 2048));
}

bool IsCalibrationAvailable() {
    return g_calibrationAvailable.load();
}

void SetCalibrationAvailable(bool available) {
    g_calibrationAvailable.store(available);
}

// Multipliers from a base length to the selected unit, indexed by units. With the default index 2
// the factor is 1000, so the default base grid spacing 0.001 shows as 1.0.
const double CTransform::kUnitFactors[kUnitCount] = {1.0,       100.0,      1000.0,     1000000.0,
                                                     3.2808399, 39.3700787, 3937.00787, 0.00062137};

CTransform::CTransform() {
    SetDefaults();
}

// Serves construction as well as a list slot being put into use. The id becomes -1, so the
// transform maps nothing until a caller assigns one.
void CTransform::SetDefaults() {
    const bool lineScan = IsLineScanImager();
    for (double& a : cameraAngles)
        a = 0.0;
    basePose.Reset();
    rmsError = 0.0;
    int16_t w = 0, h = 0;
    CCcdDriver* driver = GetCurrentCameraDriver();
    if (driver && GetDriverSensorSize(driver, &w, &h)) {
        // Pixel indices start at 0, so the middle of 640 columns numbered 0 to 639 is 640 / 2 -
        // 0.5 = 319.5, the same value the fallback uses.
        imageCentre[0] = w / 2.0 - 0.5;
        imageCentre[1] = h / 2.0 - 0.5;
    } else {
        imageCentre[0] = 319.5;
        imageCentre[1] = 239.5;
    }
    perspectiveOn = !lineScan;
    const double refs[6] = {320, 240, 340, 240, 320, 220};
    for (int i = 0; i < 6; ++i)
        referencePoints[i] = refs[i];
    distortionOn = true;
    distortionK = 0.0;
    focalLength = 0.01;
    linePitch = 1.0;
    lineArrayAux = 1.0;
    gridSpacing = 1.0;
    gridSpacingBase = 0.001;
    id = -1;
    worldError = 0.0;
    worldErrorBase = 0.0;
    maxError = 0.0;
    pixelSize = 1.0;
    scaleUnitName.Empty();
    pointCount = 0;
    worldAngle = 0.0;
    for (int i = 0; i < 3; ++i) {
        worldOffset[i] = 0.0;
        worldOffsetBase[i] = 0.0;
        cameraPosition[i] = 0.0;
    }
    scaleRef = -1;
    scaleRatio = 1.0;
    scaleRatioY = 1.0;
    scaleRatioYFollows = true;
    lastResult = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            rotation[r][c] = r == c ? 1.0 : 0.0;
    scaleActive = lineScan;
    scaleModeX = lineScan ? 1 : 0;
    scaleModeY = lineScan ? 1 : 0;
    unitFactor = 1000.0;
    scaleRefX = -1;
    scaleRefY = -1;
    calibrationMode = lineScan ? ModeLineArray : ModeZorTarget;
    targetCode = 0;
    // Has to agree with the two flags set above: level 2 stands for distortion alone, level 3 for
    // distortion with perspective, as ApplyTransformLevel would derive them.
    transformLevel = lineScan ? 2 : 3;
    units = 2;
    zPlaneOn = false;
    worldOffsetOn = false;
    calibrated = false;
    name = "Init";
    zPlane = 0.0;
    zPlaneBase = 0.0;
    UpdateCheckValue(nullptr, true);
}

// An index outside the table, for instance one read from a record, is pulled to the nearest end
// before it is used: -3 becomes 0 and 12 becomes 7. Refreshing unitFactor here keeps it in step
// with units.
int CTransform::ClampUnits() {
    if (units < 0)
        units = 0;
    if (units > kUnitCount - 1)
        units = kUnitCount - 1;
    unitFactor = kUnitFactors[units];
    return units;
}

// Starts from the base values each time, so repeated calls do not pile up factors. With factor
// 1000 and an active ratio of 1.5, a base plane height of 0.02 becomes 0.02 * 1000 * 1.5 = 30. A
// scaled field edited without its base is overwritten here.
void CTransform::UpdateScaledValues() {
    ClampUnits();
    const double f = unitFactor;
    worldError = f * worldErrorBase;
    gridSpacing = f * gridSpacingBase;
    for (int i = 0; i < 3; ++i)
        worldOffset[i] = f * worldOffsetBase[i];
    zPlane = f * zPlaneBase;
    if (scaleActive) {
        worldError *= scaleRatio;
        gridSpacing *= scaleRatio;
        worldOffset[0] *= scaleRatio;
        // Only line-array mode gives the second axis a ratio of its own; the mapping methods make
        // the same distinction.
        worldOffset[1] *= calibrationMode == ModeLineArray ? scaleRatioY : scaleRatio;
        worldOffset[2] *= scaleRatio;
        zPlane *= scaleRatio;
    }
    // The transform is its own former state here: only the value is refreshed.
    UpdateCheckValue(nullptr, true);
}

// The level decides both flags; a level other than 2 or 3 clears them, and NeedsCalibration is
// then false.
void CTransform::ApplyTransformLevel() {
    perspectiveOn = transformLevel == 3;
    distortionOn = transformLevel == 2 || transformLevel == 3;
}

// Keeps both heights consistent whichever one is given: with factor 1000 and an active ratio of 2,
// a scaled height of 50 stores the base 50 / 1000 / 2 = 0.025. The check value is not touched and
// follows at the next UpdateCheckValue.
void CTransform::SetZPlane(double value, bool isBase) {
    const double scale = unitFactor * (scaleActive ? scaleRatio : 1.0);
    if (isBase) {
        zPlaneBase = value;
        zPlane = value * scale;
    } else {
        zPlane = value;
        zPlaneBase = value / unitFactor;
        if (scaleActive)
            zPlaneBase /= scaleRatio;
    }
}

// Check values are compared with ==, so the weights and even the order of the additions belong to
// the result: rounding alone would make a reordered sum differ. The transform level enters only
// through its two flags, and the base lengths only through their scaled counterparts.
double CTransform::ComputeChecksum() const {
    auto flag = [](bool v, double set, double clear) { return v ? set : clear; };
    double s = 0.0;
    for (double a : cameraAngles)
        s += a * 1.5234;
    s += rmsError * 3.1954;
    s += imageCentre[0] * 0.04965;
    s += imageCentre[1] * 0.04965;
    s += flag(perspectiveOn, 1.04432, -1.9365);
    for (double r : referencePoints)
        s += r * 1.1234;
    s += flag(distortionOn, 1.6789, -1.9876);
    s += distortionK * 0.02059;
    s += focalLength * 13.1442;
    s += linePitch * 1.2346;
    // The default 1.0 is subtracted so that an untouched value adds nothing; scaleRatioY and
    // scaleRefY are offset by their defaults 1.0 and -1 in the same way.
    s += (lineArrayAux - 1.0) * 0.511;
    s += gridSpacing * 1.9987;
    s += id * 1.3456;
    s += worldError * 1.4567;
    s += maxError * 1.5678;
    s += pixelSize * 1.678;
    s += StringTerm(scaleUnitName, 1.6543);
    s += pointCount * 1.5432;
    s += worldAngle * 1.2222;
    for (double o : worldOffset)
        s += o * 0.9876;
    for (double c : cameraPosition)
        s += c * 0.8888;
    s += scaleRef * 1.3333;
    s += scaleRatio * 2.0001;
    s += (scaleRatioY - 1.0) * 0.755;
    s += flag(scaleRatioYFollows, 2.632, -5.714);
    s += lastResult * 1.1001;
    for (const auto& row : rotation)
        for (double v : row)
            s += v * 1.011;
    s += flag(scaleActive, 2.5432, -2.6789);
    s += scaleModeX * 4.256;
    s += scaleModeY * 1.4053;
    s += scaleRefX * 1.7777;
    s += (scaleRefY + 1) * 1.406;
    s += calibrationMode * 1.6666;
    s += targetCode * 1.5554;
    s += StringTerm(name, 1.5339);
    s += units * 1.0001;
    s += flag(worldOffsetOn, 2.297, 6.856);
    s += flag(zPlaneOn, 1.82, 8.15);
    if (calibrated)
        s += 101.1011;
    s += zPlane * 1.7675;
    return s;
}

// The former state must be a separate copy taken before the change. checkValue is overwritten
// first, so passing this same object would compare the new value with itself and never notify.
void CTransform::UpdateCheckValue(const CTransform* former, bool quiet) {
    checkValue = ComputeChecksum();
    if (id == -1 || !former || quiet || former->checkValue == checkValue)
        return;
    if (TransformChangedHook hook = g_changedHook.load())
        hook(*this, *former);
}

// Both mapping directions ask this one test, so an offset is removed exactly where it was added.
// At level 2 it takes line-array mode and an active scale.
bool CTransform::WorldOffsetApplies() const {
    return worldOffsetOn &&
           (transformLevel == 3 || (calibrationMode == ModeLineArray && transformLevel == 2 && scaleActive));
}

// When this returns false the outputs are untouched, and the callers have already copied the input
// into them. A zero scaleRatio is refused because the inverse divides by it; a zero scaleRatioY
// falls back to scaleRatio. With a ratio of 0.5, pixel 200 maps to 100 and back to 200.
bool CTransform::ScaleOnly(double x, double y, double* ox, double* oy, bool inverse) const {
    if (transformLevel != 1 || !scaleActive || scaleRatio == 0.0)
        return false;
    const double ry = calibrationMode == ModeLineArray && scaleRatioY != 0.0 ? scaleRatioY : scaleRatio;
    if (inverse) {
        *ox = x / scaleRatio;
        *oy = y / ry;
    } else {
        *ox = x * scaleRatio;
        *oy = y * ry;
    }
    return true;
}

void CTransform::RadialForward2D(double k, double& u, double& v) {
    // The factor is fixed before either component changes, since both must be scaled alike to keep
    // the direction from the centre. For k = 0.1 and (1, 2) it is 1 + 0.1 * 5 = 1.5, giving (1.5,
    // 3).
    const double f = 1.0 + k * (u * u + v * v);
    u *= f;
    v *= f;
}

void CTransform::RadialForward1D(double k, double& u) {
    u *= 1.0 + k * u * u;
}

double CTransform::RadialInverseRadius(double k, double rho) {
    // With k this close to zero there is practically no distortion, and 1 / k would grow without
    // bound.
    if (std::fabs(k) < 1e-8)
        return rho;
    const double a = 1.0 / k;
    double r = rho / (1.0 + k * rho * rho);
    double f = r * (a + r * r) - a * rho;
    // For large a, rounding can keep the residue above 1e-15 for good; the step limit guarantees
    // that the loop ends.
    for (int steps = 0; std::fabs(f) > 1e-15 && steps < 51; ++steps) {
        r -= f / (a + 3.0 * r * r);
        f = r * (a + r * r) - a * rho;
    }
    return r;
}

void CTransform::RadialInverse2D(double k, double& u, double& v) {
    const double rho = std::sqrt(u * u + v * v);
    // Prevents a division by zero at the centre, where the distortion is negligible anyway.
    if (rho < 1e-6)
        return;
    const double s = RadialInverseRadius(k, rho) / rho;
    u *= s;
    v *= s;
}

void CTransform::RadialInverse1D(double k, double& u) {
    // The solver gets the absolute radius; the sign of u survives because u is only multiplied by
    // a ratio of radii.
    const double rho = std::fabs(u);
    if (rho < 1e-6)
        return;
    u *= RadialInverseRadius(k, rho) / rho;
}

// The stages run in a fixed order: centring and undistortion, perspective, scale ratio, unit
// factor, world offset. WorldToPixel undoes them in reverse, so a change to one method needs its
// counterpart in the other. The outputs start as a copy of the input, which makes each early
// return an identity mapping.
bool CTransform::PixelToWorld(double x, double y, double* wx, double* wy) const {
    *wx = x;
    *wy = y;
    if (id == -1)
        return false;
    // Tested before availability, so pure scaling at level 1 also works where calibration is
    // unavailable.
    if (!calibrated)
        return ScaleOnly(x, y, wx, wy, false);
    if (!IsCalibrationAvailable())
        return false;
    const bool lineArray = calibrationMode == ModeLineArray;
    // The base height is used because the camera position is in base units; the unit factor comes
    // later.
    const double z = zPlaneOn ? zPlaneBase : 0.0;
    double X = x, Y = y;
    // Perspective is nested inside because ApplyTransformLevel never enables it without
    // distortion.
    if (distortionOn) {
        // Turns the pixel offset from the centre into a length on the sensor, the measure in which
        // distortionK and focalLength apply.
        double u = (x - imageCentre[0]) * pixelSize;
        double v = (y - imageCentre[1]) * pixelSize;
        if (lineArray)
            RadialForward1D(distortionK, u);
        else
            RadialForward2D(distortionK, u, v);
        if (perspectiveOn) {
            // Viewing ray in camera axes, turned into world axes by the transposed rotation and
            // intersected with the plane at height z.
            const double a[3] = {-u, v, focalLength};
            double b[3];
            for (int i = 0; i < 3; ++i)
                b[i] = a[0] * rotation[0][i] + a[1] * rotation[1][i] + a[2] * rotation[2][i];
            // Chosen so that cameraPosition[2] - t * b[2] equals z. With an unrotated camera at
            // height 0.5, z = 0 and focal length 0.01, t is 50, and u = 0.001 lands 0.05 from the
            // camera's X.
            const double t = (cameraPosition[2] - z) / b[2];
            X = cameraPosition[0] - t * b[0];
            Y = cameraPosition[1] - t * b[1];
        } else {
            // Without perspective the result goes back to pixels, measured from the image centre
            // with y pointing up. With centre (319.5, 239.5) and k = 0, pixel (419.5, 139.5) gives
            // (100, 100).
            X = u / pixelSize;
            Y = -v / pixelSize;
        }
    }
    if (scaleActive) {
        X *= scaleRatio;
        Y *= lineArray ? scaleRatioY : scaleRatio;
    }
    // Only the perspective stage yields base lengths; without it X and Y are still pixel counts,
    // possibly scaled, to which the unit factor does not apply.
    if (perspectiveOn) {
        X *= unitFactor;
        Y *= unitFactor;
    }
    // The offset is held in scaled units, so it can be added only after the ratio and unit factor.
    // The rotation comes first and turns about the origin, not about the offset.
    if (WorldOffsetApplies()) {
        const double c = std::cos(worldAngle), s = std::sin(worldAngle);
        const double X2 = X * c - Y * s + worldOffset[0];
        const double Y2 = X * s + Y * c + worldOffset[1];
        X = X2;
        Y = Y2;
    }
    *wx = X;
    *wy = Y;
    return true;
}

bool CTransform::WorldToPixel(double wx, double wy, double* x, double* y) const {
    *x = wx;
    *y = wy;
    if (id == -1)
        return false;
    if (!calibrated)
        return ScaleOnly(wx, wy, x, y, true);
    if (!IsCalibrationAvailable())
        return false;
    const bool lineArray = calibrationMode == ModeLineArray;
    const double z = zPlaneOn ? zPlaneBase : 0.0;
    double X = wx, Y = wy;
    // Undoes the offset in reverse: the shift is subtracted first, then the rotation by the
    // negative angle follows.
    if (WorldOffsetApplies()) {
        const double c = std::cos(worldAngle), s = std::sin(worldAngle);
        X -= worldOffset[0];
        Y -= worldOffset[1];
        const double X2 = X * c + Y * s;
        const double Y2 = -X * s + Y * c;
        X = X2;
        Y = Y2;
    }
    if (perspectiveOn) {
        X /= unitFactor;
        Y /= unitFactor;
    }
    if (scaleActive) {
        X /= scaleRatio;
        Y /= lineArray ? scaleRatioY : scaleRatio;
    }
    double sx, sy;
    if (perspectiveOn) {
        // This is t * b of the forward mapping, so rotating it gives t * (-u, v, focalLength). The
        // division by c[2] cancels t and leaves sx = u and sy = -v, which is why sy is subtracted
        // from the image centre at the end.
        const double d[3] = {cameraPosition[0] - X, cameraPosition[1] - Y, cameraPosition[2] - z};
        double c[3];
        for (int i = 0; i < 3; ++i)
            c[i] = rotation[i][0] * d[0] + rotation[i][1] * d[1] + rotation[i][2] * d[2];
        sx = -c[0] * focalLength / c[2];
        sy = -c[1] * focalLength / c[2];
    } else if (distortionOn) {
        sx = X * pixelSize;
        sy = Y * pixelSize;
    } else {
        *x = X;
        *y = Y;
        // With both flags off PixelToWorld does not use the image centre either, so undoing the
        // scale completes the inverse.
        return true;
    }
    if (distortionOn) {
        if (lineArray)
            RadialInverse1D(distortionK, sx);
        else
            RadialInverse2D(distortionK, sx, sy);
    }
    *x = sx / pixelSize + imageCentre[0];
    *y = imageCentre[1] - sy / pixelSize;
    return true;
}

// The result flag can be ignored because the outputs are written even when nothing is mapped. The
// calculation runs in double and is narrowed to float only here.
void CTransform::PixelToWorldPoint(const CShapePoint& in, CShapePoint& out) const {
    double x, y;
    PixelToWorld(in.x, in.y, &x, &y);
    out.Set(static_cast<float>(x), static_cast<float>(y));
}

void CTransform::WorldToPixelPoint(const CShapePoint& in, CShapePoint& out) const {
    double x, y;
    WorldToPixel(in.x, in.y, &x, &y);
    out.Set(static_cast<float>(x), static_cast<float>(y));
}

void CTransform::PixelToWorldPose(const CShapeOffset& in, CShapeOffset& out) const {
    if (id == -1) {
        out = in;
        return;
    }
    // The mapping is not linear in general, so a direction cannot be converted by itself: origin
    // and tip are both mapped, and their difference is normalised. The tip lies one length of the
    // input direction away.
    CShapePoint origin, tip;
    PixelToWorldPoint(in.origin, origin);
    PixelToWorldPoint(in.origin.Sum(in.direction), tip);
    out.origin = origin;
    out.direction = tip.Difference(origin).Normalized();
}

void CTransform::WorldToPixelPose(const CShapeOffset& in, CShapeOffset& out) const {
    if (id == -1) {
        out = in;
        return;
    }
    float step;
    if (transformLevel == 1 || transformLevel == 2)
        step = 1.0f;
    else if (transformLevel == 3) {
        step = std::fabs(in.origin.x + in.origin.y) * 0.01f;
        // Where x + y is (nearly) 0 that step vanishes and the direction with it: the origin of a
        // world frame, where taught poses usually sit, would lose its direction.
        const float size = std::max({1.0f, std::fabs(in.origin.x), std::fabs(in.origin.y)});
        // At (50, -50) the sum is 0, so the step becomes 0.01 * 50 = 0.5. At (300, -100) the step
        // is 2, above the limit of 0.3, and stays.
        if (step < 1e-3f * size)
            step = 0.01f * size;
    } else
        step = 1e-6f;
    CShapePoint origin, tip;
    WorldToPixelPoint(in.origin, origin);
    WorldToPixelPoint(in.origin.Sum(in.direction.Scaled(step)), tip);
    out.origin = origin;
    out.direction = tip.Difference(origin).Normalized();
}

// Maps from pixel to world; TransformPose is the opposite direction.
CShapeOffset CTransform::MapPose(const CShapeOffset& pose) const {
    CShapeOffset out;
    PixelToWorldPose(pose, out);
    return out;
}

CShapeOffset CTransform::TransformPose(const CShapeOffset& pose) const {
    CShapeOffset out;
    WorldToPixelPose(pose, out);
    return out;
}

float CTransform::GetLocalPixelSize(const CShapePoint& p) const {
    CShapePoint a, b, c;
    PixelToWorldPoint(p, a);
    PixelToWorldPoint(p.Sum(CShapePoint(0.1f, 0.0f)), b);
    PixelToWorldPoint(p.Sum(CShapePoint(0.0f, 0.1f)), c);
    // The mean of two lengths, each spanning 0.1 pixel: dividing by 2 and by 0.1 equals
    // multiplying by 5. If both steps cover 0.02, the result is 0.04 * 5 = 0.2 per pixel.
    return (c.Difference(a).Length() + b.Difference(a).Length()) * 5.0f;
}

float CTransform::GetLocalPixelSizeAtWorld(const CShapePoint& w) const {
    CShapePoint q, b, c;
    WorldToPixelPoint(w, q);
    PixelToWorldPoint(q.Sum(CShapePoint(0.1f, 0.0f)), b);
    PixelToWorldPoint(q.Sum(CShapePoint(0.0f, 0.1f)), c);
    // The given world point itself serves as the base of both differences, which saves mapping q
    // back.
    return (c.Difference(w).Length() + b.Difference(w).Length()) * 5.0f;
}

// Rescales first, so the lengths and the check value in the record match the base values. The
// order and width of the fields are the format that Read expects; a change has to be made in both.
bool CTransform::Write(CZorOStream& out) {
    UpdateScaledValues();
    out.WriteShort(id);
    // Non-zero marks the full form, which Read tests to decide which fields follow.
    out.WriteUChar(1);
    for (double a : cameraAngles)
        out.WriteDouble(a);
    out.WriteDouble(rmsError);
    out.WriteDouble(imageCentre[0]);
    out.WriteDouble(imageCentre[1]);
    WriteBoolByte(out, perspectiveOn);
    for (double r : referencePoints)
        out.WriteDouble(r);
    WriteBoolByte(out, distortionOn);
    out.WriteDouble(distortionK);
    out.WriteDouble(focalLength);
    out.WriteDouble(linePitch);
    out.WriteDouble(gridSpacing);
    out.WriteDouble(worldError);
    out.WriteDouble(maxError);
    out.WriteDouble(checkValue);
    out.WriteDouble(pixelSize);
    WriteText(out, scaleUnitName);
    out.WriteInt(pointCount);
    // The angle is in radians in memory but in degrees in the record; Read converts it back.
    out.WriteDouble(worldAngle * kDegPerRad);
    for (double o : worldOffset)
        out.WriteDouble(o);
    for (double c : cameraPosition)
        out.WriteDouble(c);
    out.WriteShort(scaleRef);
    out.WriteDouble(scaleRatio);
    out.WriteInt(lastResult);
    for (const auto& row : rotation)
        for (double v : row)
            out.WriteDouble(v);
    WriteBoolByte(out, scaleActive);
    out.WriteInt(scaleModeX);
    out.WriteShort(scaleRefX);
    out.WriteInt(calibrationMode);
    // These fields exist only in line-array records. The reader can tell because calibrationMode
    // comes just before them.
    if (calibrationMode == ModeLineArray) {
        out.WriteInt(scaleModeY);
        out.WriteDouble(lineArrayAux);
        out.WriteDouble(scaleRatioY);
        WriteBoolByte(out, scaleRatioYFollows);
        out.WriteShort(scaleRefY);
    }
    out.WriteInt(targetCode);
    WriteText(out, name);
    out.WriteInt(transformLevel);
    out.WriteInt(units);
    WriteBoolByte(out, worldOffsetOn);
    WriteBoolByte(out, zPlaneOn);
    WriteBoolByte(out, calibrated);
    out.WriteDouble(zPlane);
    return true;
}

bool CTransform::Read(CZorIStream& in) {
    // Copied before the first field is overwritten, so that UpdateCheckValue can compare old and
    // new at the end.
    const CTransform former(*this);
    RecordReader r{in};
    unsigned char form = 0;
    r.ok &= in.ReadUChar(&form) == 0;
    // A short record leaves out the camera model and the calibration results; those fields keep
    // the values they had.
    const bool full = form != 0;
    if (full) {
        for (double& a : cameraAngles)
            r.Double(a);
        r.Double(rmsError);
        r.Double(imageCentre[0]);
        r.Double(imageCentre[1]);
    }
    r.Bool(perspectiveOn);
    for (double& p : referencePoints)
        r.Double(p);
    r.Bool(distortionOn);
    if (full) {
        r.Double(distortionK);
        r.Double(focalLength);
    }
    r.Double(linePitch);
    r.Double(gridSpacing);
    if (full) {
        r.Double(worldError);
        r.Double(maxError);
        r.Double(checkValue);
        r.Double(pixelSize);
    }
    r.String(scaleUnitName);
    if (full)
        r.Int(pointCount);
    // Seeded with the present angle, so a failed read does not leave it undefined.
    double degrees = worldAngle * kDegPerRad;
    r.Double(degrees);
    worldAngle = degrees * kRadPerDeg;
    for (double& o : worldOffset)
        r.Double(o);
    if (full)
        for (double& c : cameraPosition)
            r.Double(c);
    r.Short(scaleRef);
    r.Double(scaleRatio);
    if (full) {
        r.Int(lastResult);
        for (auto& row : rotation)
            for (double& v : row)
                r.Double(v);
    }
    r.Bool(scaleActive);
    r.Int(scaleModeX);
    r.Short(scaleRefX);
    r.Int(calibrationMode);
    if (calibrationMode == ModeLineArray) {
        r.Int(scaleModeY);
        r.Double(lineArrayAux);
        r.Double(scaleRatioY);
        r.Bool(scaleRatioYFollows);
        r.Short(scaleRefY);
    }
    if (full)
        r.Int(targetCode);
    r.String(name);
    r.Int(transformLevel);
    r.Int(units);
    r.Bool(worldOffsetOn);
    r.Bool(zPlaneOn);
    if (full)
        r.Bool(calibrated);
    r.Double(zPlane);

    // Derives the two flags again from the level, overriding the flag bytes read above.
    ApplyTransformLevel();
    // Must precede the divisions below, which rely on unitFactor matching the units just read.
    ClampUnits();
    const double scale = unitFactor * (scaleActive ? scaleRatio : 1.0);
    // A full record brings the scaled error and yields the base; a short one has none, so the
    // error is rescaled from the base already held.
    if (full)
        worldErrorBase = worldError / scale;
    else
        worldError = worldErrorBase * scale;
    // In the other modes the base spacing stays, and the next UpdateScaledValues recomputes
    // gridSpacing from it.
    if (calibrationMode == ModeRegularGrid)
        gridSpacingBase = gridSpacing / scale;
    for (int i = 0; i < 3; ++i) {
        worldOffsetBase[i] = worldOffset[i] / unitFactor;
        if (scaleActive)
            worldOffsetBase[i] /= i == 1 && calibrationMode == ModeLineArray ? scaleRatioY : scaleRatio;
    }
    zPlaneBase = zPlane / scale;
    // A full record carries its own calibration and never notifies; a short one does when it
    // changed the transform.
    UpdateCheckValue(&former, full);
    // On failure the object is left partly overwritten; the list drops the entry or restores its
    // saved copy.
    return r.ok;
}

template <typename Solve> int CTransform::RunCalibration(Solve solve) {
    const CTransform former(*this);
    const int result = solve();
    // A transform that was usable before must not end up uncalibrated, so it is rolled back. One
    // that already needed calibration keeps what the solver left. The solver's code is returned in
    // both cases.
    if (!former.NeedsCalibration() && NeedsCalibration())
        *this = former;
    UpdateCheckValue(&former, false);
    return result;
}

int CTransform::CalibrateFromImage() {
    ImageCalibrationSolver solver = g_imageSolver.load();
    if (!IsCalibrationAvailable() || !solver)
        return 0;
    return RunCalibration([&] { return solver(*this); });
}

int CTransform::CalibrateFromPoints(int count, const CShapePoint* world, const CShapePoint* image) {
    PointCalibrationSolver solver = g_pointSolver.load();
    if (!IsCalibrationAvailable() || !solver)
        return 0;
    return RunCalibration([&] { return solver(*this, count, world, image); });
}

bool CTransform::CalibrateAndReply(CMsgStream& msg, CPort* channel) {
    ImageCalibrationSolver solver = g_imageSolver.load();
    bool result;
    if (!IsCalibrationAvailable() || !solver) {
        // The -1 stands where a record has its id, which lets the receiver tell an error reply
        // from a record. The error code and the extra code follow.
        msg.WriteShort(-1);
        msg.WriteInt(-1);
        msg.WriteInt(0);
        result = false;
    } else {
        const CTransform former(*this);
        const int code = solver(*this);
        // If a usable transform loses its calibration, it is restored, its earlier lastResult is
        // reported and the new code goes into extra. With an earlier result of 0 and a new code of
        // 5, the host gets the old record followed by 5, and the call returns true.
        int reported, extra = 0;
        if (former.NeedsCalibration()) {
            lastResult = reported = code;
        } else if (NeedsCalibration()) {
            *this = former;
            extra = code;
            reported = lastResult;
        } else {
            lastResult = reported = code;
        }
        // lastResult is part of the check value, so it has to be settled before this call.
        UpdateCheckValue(&former, false);
        if (reported != 0) {
            msg.WriteShort(-1);
            msg.WriteInt(reported);
            result = false;
        } else {
            Write(msg);
            result = true;
        }
        msg.WriteInt(extra);
    }
    MsgStreamSendReply(&msg, channel, kReplyTimeoutMs);
    return result;
}
