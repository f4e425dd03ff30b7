// A calibration transform: maps image positions (pixels) to world positions and back through up
// to three stages chosen by the transform level (scale, radial distortion, pinhole perspective),
// plus an optional world offset and measuring plane height. Id -1 is the identity.
#pragma once

#include "foundation/base/zor_string.h"
#include "imaging/geometry/shape_point.h"

#include <cstdint>

class CZorIStream;
class CZorOStream;
class CMsgStream;
class CPort;
class CTransform;

// Told when a transform's check value changed outside a full record read; the inspection layer
// registers the walk over the products using the transform's id, which tells each of their
// sensors (CSensor::OnTransformChanged, new transform first, former second).
using TransformChangedHook = void (*)(const CTransform& now, const CTransform& former);
void RegisterTransformChangedHook(TransformChangedHook hook);

// The calibration solvers fill a transform's camera model and return 0 or their error code.
// Until one is registered, calibration answers as when it is unavailable.
using ImageCalibrationSolver = int (*)(CTransform& transform);
using PointCalibrationSolver = int (*)(CTransform& transform, int count, const CShapePoint* world,
                                       const CShapePoint* image);
void RegisterImageCalibrationSolver(ImageCalibrationSolver solver);
void RegisterPointCalibrationSolver(PointCalibrationSolver solver);

// Calibration availability: clear on the camera models that have none. Set from the model
// identity once at start-up, before the transform list is loaded.
void SetCalibrationAvailability();
bool IsCalibrationAvailable();
void SetCalibrationAvailable(bool available);

class CTransform {
public:
    // Calibration modes.
    enum { ModeZorTarget = 1, ModeRegularGrid = 2, ModePointPairs = 3, ModeLineArray = 4 };
    static constexpr int kUnitCount = 8;
    static const double kUnitFactors[kUnitCount];

    CTransform();
    CTransform(const CTransform&) = default;
    CTransform& operator=(const CTransform&) = default;
    ~CTransform() = default;

    void SetDefaults();

    void UpdateScaledValues();
    void ApplyTransformLevel();
    void SetZPlane(double value, bool isBase);
    double GetZPlane(bool isBase) const { return isBase ? zPlaneBase : zPlane; }
    void SetName(const CZORString& text) { name = text; }
    CZORString GetName() const { return name; }
    double GetChecksum() const { return checkValue; }
    double ComputeChecksum() const;
    bool NeedsCalibration() const { return (perspectiveOn || distortionOn) && !calibrated; }
    bool IsDistortionOn() const { return distortionOn; }
    bool ChecksumEquals(double value) const { return checkValue == value; }
    bool ChecksumEquals(const CTransform& other) const { return checkValue == other.checkValue; }
    bool ChecksumIsCurrent() const { return checkValue == ComputeChecksum(); }

    // Sets checkValue; when this transform has an id, a former state is given, quiet is clear and
    // the value changed, the registered hook tells the sensors working in this transform.
    void UpdateCheckValue(const CTransform* former, bool quiet);

    // False when the transform maps nothing (the output is then the input).
    bool PixelToWorld(double x, double y, double* wx, double* wy) const;
    bool WorldToPixel(double wx, double wy, double* x, double* y) const;
    void PixelToWorldPoint(const CShapePoint& in, CShapePoint& out) const;
    void WorldToPixelPoint(const CShapePoint& in, CShapePoint& out) const;
    void PixelToWorldPose(const CShapeOffset& in, CShapeOffset& out) const;
    void WorldToPixelPose(const CShapeOffset& in, CShapeOffset& out) const;
    CShapeOffset MapPose(const CShapeOffset& pose) const;
    CShapeOffset TransformPose(const CShapeOffset& pose) const;
    float GetLocalPixelSize(const CShapePoint& imagePoint) const;
    float GetLocalPixelSizeAtWorld(const CShapePoint& worldPoint) const;

    // The full record, beginning with the id; always true.
    bool Write(CZorOStream& out);
    // Full or short record (the id is read by the list). False when a value could not be read:
    // the stream ran dry or held something else.
    bool Read(CZorIStream& in);

    int CalibrateFromImage();
    int CalibrateFromPoints(int count, const CShapePoint* world, const CShapePoint* image);
    // Calibrates from the image and replies to the host with the record or the error code.
    bool CalibrateAndReply(CMsgStream& msg, CPort* channel);

    // Radial distortion with coefficient k: the forward map removes it from a measured point, the
    // inverse puts it back (Newton steps on r (1 + k r^2) = rho).
    static void RadialForward2D(double k, double& u, double& v);
    static void RadialForward1D(double k, double& u);
    static double RadialInverseRadius(double k, double rho);
    static void RadialInverse2D(double k, double& u, double& v);
    static void RadialInverse1D(double k, double& u);

    double cameraAngles[3];
    CShapeOffset basePose;
    double rmsError;
    double imageCentre[2];
    bool perspectiveOn;
    double referencePoints[6];
    bool distortionOn;
    double distortionK;
    double focalLength;
    double linePitch;
    double lineArrayAux;
    double gridSpacing;
    double gridSpacingBase;
    int16_t id;
    double worldError;
    double worldErrorBase;
    double maxError;
    double pixelSize;
    CZORString scaleUnitName;
    int32_t pointCount;
    double worldAngle;
    double worldOffset[3];
    double worldOffsetBase[3];
    double cameraPosition[3];
    int16_t scaleRef;
    double scaleRatio;
    double scaleRatioY;
    bool scaleRatioYFollows;
    int32_t lastResult;
    double rotation[3][3];
    bool scaleActive;
    int32_t scaleModeX;
    int32_t scaleModeY;
    double unitFactor;
    int16_t scaleRefX;
    int16_t scaleRefY;
    int32_t calibrationMode;
    int32_t targetCode;
    int32_t transformLevel;
    int32_t units;
    bool zPlaneOn;
    bool worldOffsetOn;
    bool calibrated;
    CZORString name;
    double checkValue;
    double zPlane;
    double zPlaneBase;

private:
    int ClampUnits();
    bool WorldOffsetApplies() const;
    // Uncalibrated scale-only mapping; false when it does not apply.
    bool ScaleOnly(double x, double y, double* ox, double* oy, bool inverse) const;
    // Step 11 of calibration around a solver call; -1 result code with no solver.
    template <typename Solve> int RunCalibration(Solve solve);
};
