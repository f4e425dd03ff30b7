// Learned live points brought back into a model level: the inverse of the located pose at the
// level's scale, with the local displacement the point was found at removed first.

#include "imaging/geometry/similarity_pose.h"
#include "imaging/image/zor_image.h"
#include "vision/contour/model_level.h"
#include "vision/matcher/distance_measure.h"

#include <algorithm>
#include <cstring>

namespace {

bool FieldUsable(const CZORImage* field) {
    // The test asks for one 16-bit value per pixel and an inclusive window that is not inverted.
    return field && field->valid && field->bytesPerPixel == 2 && field->GetRows() && field->x1 >= field->x0 &&
           field->y1 >= field->y0;
}

int16_t FieldValue(const CZORImage& field, int fx, int fy) {
    int16_t v;
    // fx and fy are image coordinates, not offsets from x0 and y0, and the caller has to keep them
    // inside the window. memcpy reads the value without needing an aligned address.
    std::memcpy(&v, field.GetRows()[fy] + fx * 2, 2);
    return v;
}

} // namespace

bool CModelLevel::ProjectPoints(const CGrowArray<CModelPoint>& learned, const CSimilarityPose& pose,
                                const CZORImage* fieldX, const CZORImage* fieldY) {
    // One clamp further down serves both fields, so their windows must be equal; otherwise the
    // points are projected without any displacement.
    const bool fields = FieldUsable(fieldX) && FieldUsable(fieldY) && fieldX->x0 == fieldY->x0 &&
                        fieldX->y0 == fieldY->y0 && fieldX->x1 == fieldY->x1 && fieldX->y1 == fieldY->y1;
    const int n = learned.GetCount();
    if (n <= 0)
        return true;
    // Room for the whole batch is asked for before the first append, so a batch over the limit
    // adds no point.
    if (n > kMaxWorkingPoints - workingPoints.GetCount() || !workingPoints.Grow(n))
        return false;
    const CSimilarityPose inverse = pose.Invert();
    const CPoseMatrix m = MakePoseMatrix(inverse, 1 << std::clamp<int>(levelIndex, 0, 5));
    // Q14 degrees become the 2-degree units of the directions: 30 degrees gives 30 / 2 = 15.
    const int halfAngle = inverse.angle == kNoAngle ? 0 : (inverse.angle >> 14) / 2;
    const int s = fields ? fieldX->level : 0;
    for (int i = 0; i < n; ++i) {
        const CModelPoint& p = learned[i];
        int64_t X = int64_t(m.m00) * p.x + int64_t(m.m01) * p.y + m.tx;
        int64_t Y = int64_t(m.m10) * p.x + int64_t(m.m11) * p.y + m.ty;
        if (fields) {
            int fx = p.x >> s, fy = p.y >> s;
            if (!fieldX->ContainsPoint(fx, fy)) {
                fx = std::clamp<int>(fx, fieldX->x0, fieldX->x1);
                fy = std::clamp<int>(fy, fieldX->y0, fieldX->y1);
            }
            const int64_t u = FieldValue(*fieldX, fx, fy), v = FieldValue(*fieldY, fx, fy);
            // A displacement is a vector, so only the linear part of the matrix applies, without
            // tx. u and v count 1/256 of a live unit: u = 512 takes back a step of 2 in p.x.
            X += (-u * m.m00 - v * m.m01) >> 8;
            Y += (-u * m.m10 - v * m.m11) >> 8;
        }
        CModelPoint* out = workingPoints.Append();
        if (!out)
            continue;
        out->x = static_cast<int16_t>(X >> 14);
        out->y = static_cast<int16_t>(Y >> 14);
        // The second modulo brings negative differences into 0..179: 10 - 15 = -5 becomes 175.
        out->direction = static_cast<int16_t>(((p.direction - halfAngle) % 180 + 180) % 180);
    }
    return true;
}
