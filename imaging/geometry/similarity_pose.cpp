/*
 * Applies and inverts a fixed-point scale, turn and shift about a centre. Each operation first
 * builds Terms, which holds the sine and cosine of the angle, plain and multiplied by the scale as
 * a real factor. The three mappings share one formula and differ in units and rounding.
 */
#include "imaging/geometry/similarity_pose.h"

#include "imaging/geometry/line_math.h"

#include <cmath>

namespace {

// 16384 * 180 / pi to the precision results depend on.
constexpr double kAngleUnitsPerRadian = 938734.051540992;

struct Terms {
    double C, S, kC, kS;
    explicit Terms(const CSimilarityPose& p) {
        const double theta = p.angle / kAngleUnitsPerRadian;
        C = std::cos(theta);
        S = std::sin(theta);
        kC = C * p.scale / 16384.0;
        kS = S * p.scale / 16384.0;
    }
};

} // namespace

CSimilarityPose CSimilarityPose::Invert() const {
    if (scale == 0)
        return *this;
    const Terms t(*this);
    CSimilarityPose r = *this;
    // A Q14 reciprocal: 2^28 / scale, so 32768 (twice the size) becomes 8192 (half).
    r.scale = static_cast<int32_t>((int64_t(1) << 28) / scale);
    r.angle = -angle;
    // The shift is negated, turned back by the angle and divided by the scale; the centre stays
    // the same.
    r.tx = TruncToInt32((-t.C * tx - t.S * ty) * 16384.0 / scale);
    r.ty = TruncToInt32((t.S * tx - t.C * ty) * 16384.0 / scale);
    return r;
}

// Points are in pixels, so only the constant part, held in 1/16384 pixel, is divided.
void CSimilarityPose::MapFloatPoint(float x, float y, float* ox, float* oy) const {
    if (!ox || !oy)
        return;
    const Terms t(*this);
    *ox = static_cast<float>((cx + double(tx) - (t.kC * cx - t.kS * cy)) / 16384.0 + t.kC * x - t.kS * y);
    *oy = static_cast<float>((cy + double(ty) - (t.kS * cx + t.kC * cy)) / 16384.0 + t.kS * x + t.kC * y);
}

void CSimilarityPose::MapFixedPoint(int x, int y, int* ox, int* oy) const {
    if (!ox || !oy)
        return;
    const Terms t(*this);
    *ox = static_cast<int>(int64_t(TruncToInt32(t.kC * x - t.kS * y)) + tx + cx -
                           TruncToInt32(t.kC * cx - t.kS * cy));
    *oy = static_cast<int>(int64_t(TruncToInt32(t.kS * x + t.kC * y)) + ty + cy -
                           TruncToInt32(t.kS * cx + t.kC * cy));
}

void CSimilarityPose::MapIntPoint(int x, int y, int* ox, int* oy) const {
    if (!ox || !oy)
        return;
    const Terms t(*this);
    // Q14 factors times whole pixels give 1/16384 pixel, the unit of the centre and shift. Adding
    // 8192 before the shift rounds: 24576 (1.5) gives 2 and -8192 (-0.5) gives 0.
    const int64_t A = TruncToInt32(t.C * scale), B = TruncToInt32(t.S * scale);
    const int64_t X0 = TruncToInt32(t.kC * cx - t.kS * cy), Y0 = TruncToInt32(-(t.kS * cx + t.kC * cy));
    *ox = static_cast<int>((A * x - B * y + cx + tx - X0 + 8192) >> 14);
    *oy = static_cast<int>((B * x + A * y + cy + ty + Y0 + 8192) >> 14);
}
