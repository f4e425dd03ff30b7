#pragma once
// What the computing tools share: plane vectors in double precision, the frame result tables,
// the tag order of their records and the output scaling of a measured distance.

#include "imaging/geometry/shape_point.h"
#include "imaging/image/result_desc.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>

class CSensor;
class CSensorOutput;
class CZorIStream;
class CZorOStream;

namespace compute {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kDegreesPerRadian = 57.29577951308232;
// Overlay palette indices.
inline constexpr uint8_t kOverlayRed = 2;
inline constexpr uint8_t kOverlayGreen = 4;
inline constexpr uint8_t kOverlayYellow = 6;

struct Vec {
    double x = 0;
    double y = 0;
};
inline Vec operator+(const Vec& a, const Vec& b) {
    return {a.x + b.x, a.y + b.y};
}
inline Vec operator-(const Vec& a, const Vec& b) {
    return {a.x - b.x, a.y - b.y};
}
inline Vec operator*(const Vec& a, double k) {
    return {a.x * k, a.y * k};
}
inline double Dot(const Vec& a, const Vec& b) {
    return a.x * b.x + a.y * b.y;
}
inline double Cross(const Vec& a, const Vec& b) {
    return a.x * b.y - a.y * b.x;
}
inline double Length(const Vec& a) {
    return std::hypot(a.x, a.y);
}
// The unit vector; (1, 0) for the zero vector, so a frame always has a direction.
inline Vec Unit(const Vec& a) {
    const double n = Length(a);
    return n > 0 ? Vec{a.x / n, a.y / n} : Vec{1, 0};
}
// Turned by +90 degrees.
inline Vec Perpendicular(const Vec& a) {
    return {-a.y, a.x};
}
inline CShapePoint ToShapePoint(const Vec& v) {
    return CShapePoint(static_cast<float>(v.x), static_cast<float>(v.y));
}
inline int RoundHalfUp(double v) {
    return static_cast<int>(std::floor(v + 0.5));
}

// "Frame", "Frame.Angle", "Frame.X", "Frame.Y" with "Point" (1720…) or "Line" (1750…), by name.
extern const CResultDesc kFramePointResults[];
extern const int kFramePointResultCount;
extern const CResultDesc kFrameLineResults[];
extern const int kFrameLineResultCount;
extern const CResultDesc kPointResults[];
extern const int kPointResultCount;
extern const CResultDesc kLineResults[];
extern const int kLineResultCount;

// The base records, then the tool's tags in the given order without tag bytes; the first failure.
int LoadTagsAfterBase(CSensor& sensor, CZorIStream& stream, std::initializer_list<uint8_t> tags);
int SaveTagsAfterBase(CSensor& sensor, CZorOStream& stream, std::initializer_list<uint8_t> tags);

// The output scale ratio block: the ratio of the known size to the measured (unscaled) distance,
// every run or taught once; it fills the output's ratio value.
void ApplyOutputRatio(CSensor& sensor, CSensorOutput& output, double distance);
// The output scale block: the factor (its own, or another tool's ratio) that the distance is
// multiplied by; 1 when the block is off.
double ApplyOutputScale(CSensor& sensor, CSensorOutput& output, int runKind);

} // namespace compute
