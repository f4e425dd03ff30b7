#include "imaging/geometry/similarity_pose.h"

#include <cmath>

namespace {

// 16384 * 180 / pi to the precision results depend on.
constexpr double kAngleUnitsPerRadian = 938734.051540992;

int32_t Trunc(double v) {
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return 2147483647;
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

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
    r.scale = static_cast<int32_t>((int64_t(1) << 28) / scale);
    r.angle = -angle;
    r.tx = Trunc((-t.C * tx - t.S * ty) * 16384.0 / scale);
    r.ty = Trunc((t.S * tx - t.C * ty) * 16384.0 / scale);
    return r;
}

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
    *ox = static_cast<int>(int64_t(Trunc(t.kC * x - t.kS * y)) + tx + cx - Trunc(t.kC * cx - t.kS * cy));
    *oy = static_cast<int>(int64_t(Trunc(t.kS * x + t.kC * y)) + ty + cy - Trunc(t.kS * cx + t.kC * cy));
}

void CSimilarityPose::MapIntPoint(int x, int y, int* ox, int* oy) const {
    if (!ox || !oy)
        return;
    const Terms t(*this);
    const int64_t A = Trunc(t.C * scale), B = Trunc(t.S * scale);
    const int64_t X0 = Trunc(t.kC * cx - t.kS * cy), Y0 = Trunc(-(t.kS * cx + t.kC * cy));
    *ox = static_cast<int>((A * x - B * y + cx + tx - X0 + 8192) >> 14);
    *oy = static_cast<int>((B * x + A * y + cy + ty + Y0 + 8192) >> 14);
}
