/*
 * Turns the contour search of the position tool into a check of where a label sits. Inspect runs
 * Inspect1 and, while m_learningCountdown is above zero, stores one relative pose per new image
 * with a match; the last one makes ComputeReference derive the mean pose and, if enabled, the
 * tolerances in m_locator. After that, found poses are compared with the reference, deviations
 * build up streaks, and long streaks or too much missing outline fail the part. Inspect changes
 * the samples, reference and streaks under the tool's exclusive lock.
 */
#include "sensors/position/label_checker_sensor.h"

#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "inspection/sensor/inspection_context.h"
#include "vision/matcher/distance_measure.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

constexpr double kDegreesPerRadian = 180.0 / 3.1415927;

const CResultDesc kLabelResults[] = {
    {"DefectCount", "I", 218, -1, -1},  {"DeltaAngle", "D", 217, -1, -1},
    {"DeltaX", "D", 215, -1, -1},       {"DeltaY", "D", 216, -1, -1},
    {"Frame", "L$Frame;", 1700, -1, -1}, {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},     {"Frame.Y", "D", 1702, -1, -1},
    {"Line", "L$Line;", 1750, -1, -1},  {"MatchScore", "I", 210, -1, -1},
    {"PickPoint", "L$Frame;", 214, -1, -1}, {"PickPoint.Angle", "D", 213, -1, -1},
    {"PickPoint.X", "D", 211, -1, -1},  {"PickPoint.Y", "D", 212, -1, -1},
    {"Point", "L$CShapePoint;", 1720, -1, -1}, {"Scale", "D", 116, -1, -1},
    {"TotalDefectSize", "I", 219, -1, -1},
};

double AngleOf(const CShapeOffset& pose) {
    return std::atan2(double(pose.direction.y), double(pose.direction.x)) * kDegreesPerRadian;
}

const CTransform& TransformOf(const CInspectionContext& ctx) {
    static const CTransform identity;
    return ctx.transform ? *ctx.transform : identity;
}

} // namespace

CLabelCheckerSensor::CLabelCheckerSensor(CSensorModule* module) : CPositionAreaSensor(module, 2) {
    m_label = true;
    // Inspect casts the nested output to CObjLocOutput, which fits only the contour mode.
    m_mode = kModeContour;
    m_timeLimit1 = 1000;
}

void CLabelCheckerSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kLabelResults, static_cast<int>(std::size(kLabelResults)));
}

// The reference is kept in world units, so a new calibration would change its meaning. The old
// transform takes it to pixels and the new one takes those pixels back to world units. The tallies
// are cleared even when a transform is missing and the reference stays as it is.
void CLabelCheckerSensor::OnTransformChanged(const CTransform* newTransform, const CTransform* oldTransform) {
    CSensor::OnTransformChanged(newTransform, oldTransform);
    if (newTransform && oldTransform) {
        CShapeOffset nominal;
        nominal.origin.Set(m_locator.field37[1], m_locator.field37[2]);
        nominal.direction.SetFromAngle(m_locator.field37[0] / kDegreesPerRadian);
        const CShapeOffset moved = newTransform->MapPose(oldTransform->TransformPose(nominal));
        m_locator.field37[0] = static_cast<float>(AngleOf(moved));
        m_locator.field37[1] = moved.origin.x;
        m_locator.field37[2] = moved.origin.y;
    }
    ClearTallies();
}

// The found pose is expressed relative to the run's position offset and then set on the taught
// pose. A label that moved together with that offset therefore gives the same result as before.
CShapeOffset CLabelCheckerSensor::RelativePose(const CInspectionContext& ctx, const CShapeOffset& best) const {
    const CTransform& t = TransformOf(ctx);
    CShapeOffset p, w;
    t.PixelToWorldPose(best, p);
    t.PixelToWorldPose(m_taughtPose, w);
    return w.Compose(p.RelativeTo(ctx.positionOffset));
}

void CLabelCheckerSensor::ComputeReference(const CTransform& t) {
    const int n = static_cast<int>(m_samples.size());
    if (n == 0)
        return;
    float sx = 0, sy = 0, sa = 0, qx = 0, qy = 0, qa = 0;
    for (const CSample& s : m_samples) {
        sx += float(s.x);
        sy += float(s.y);
        sa += s.angle;
        qx += float(s.x * s.x);
        qy += float(s.y * s.y);
        qa += s.angle * s.angle;
    }
    const double mx = sx / n, my = sy / n, ma = sa / n;
    m_locator.field37[0] = static_cast<float>(ma);
    m_locator.field37[1] = static_cast<float>(mx);
    m_locator.field37[2] = static_cast<float>(my);
    m_locator.field56[8] = static_cast<int32_t>(ma * 100);
    double px = mx, py = my;
    t.WorldToPixel(mx, my, &px, &py);
    m_locator.field56[6] = static_cast<int32_t>(px * 100);
    m_locator.field56[7] = static_cast<int32_t>(py * 100);
    if (m_locator.field44) {
        // Integer division shrinks the permitted defect size with the model level: 600 at level 0,
        // 300 at level 1, 200 at level 2.
        m_locator.field36 = 600 / (m_locator.model.GetCurrentLevelIndex() + 1);
        float* tol = m_locator.field35;
        // One sample has no spread, and the formula below would divide by n - 1 = 0, so fixed
        // limits apply.
        if (n < 2) {
            tol[0] = tol[1] = -10;
            tol[3] = tol[4] = 10;
            tol[2] = -5;
            tol[5] = 5;
        } else {
            // Sample variance from the running sums: 1, 2 and 3 have sum 6 and squares 14, so v =
            // (14 - 12) / 2 = 1. Rounding can push v below zero, hence the test before the square
            // root.
            auto deviation = [n](double sum, double squares) {
                const double v = (squares - sum * sum / n) / (n - 1);
                return v > 0 ? std::sqrt(v) : 0.0;
            };
            const double dx = deviation(sx, qx), dy = deviation(sy, qy), da = deviation(sa, qa);
            double w0x = 0, w0y = 0, w1x = 0, w1y = 0;
            t.PixelToWorld(px, py, &w0x, &w0y);
            t.PixelToWorld(px + 2, py, &w1x, &w1y);
            // The world length of two pixels at the mean position. It is the narrowest x and y
            // tolerance, so very even samples do not produce limits finer than the image resolves.
            const double w = std::hypot(w1x - w0x, w1y - w0y);
            // Integer division: a field45 of 300 gives k = 3. With dx = 0.5 and w = 0.2 the x
            // limits become -1.5 and 1.5.
            const int k = m_locator.field45 / 100;
            tol[0] = static_cast<float>(std::min(-w, -k * dx));
            tol[1] = static_cast<float>(std::min(-w, -k * dy));
            tol[2] = static_cast<float>(std::min(-k * da, -1.0));
            tol[3] = static_cast<float>(std::max(w, k * dx));
            tol[4] = static_cast<float>(std::max(w, k * dy));
            tol[5] = static_cast<float>(std::max(k * da, 1.0));
        }
    }
    m_locator.section2Read = true;
}

void CLabelCheckerSensor::CountMissedRuns(CPositionAreaOutput::CObjLocOutput& res) {
    if (res.matches.GetSize() == 0)
        return;
    LockShared(-1);
    MarkMissedRuns(res, m_locator.model.GetCurrentLevel(), res.matches[0].Pose(), nullptr);
    Unlock();
}

int CLabelCheckerSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* output = static_cast<CPositionAreaOutput*>(base);
    const int result = Inspect1(ctx, output);
    if (result != 0)
        return result;
    auto* res = static_cast<CPositionAreaOutput::CObjLocOutput*>(output->GetNested());
    if (!res)
        return SENSOR_ERR_MEMORY;
    CModelShapeArray& model = m_locator.model;
    // The learning samples, the reference and the streaks are the tool's own: the live inspection
    // and a display's re-run both add to them.
    LockExclusive(-1);
    // A countdown still at its start value means no sample has been taken, so the store is reset
    // to its full size.
    if (m_learningCountdown == model.weightReference && m_learningCountdown > 0)
        m_samples.assign(static_cast<size_t>(m_learningCountdown), CSample{});

    const int image = ctx.imageManager ? ctx.imageManager->GetImageIndex() : -1;
    // The slot is the countdown after its decrement: with a weightReference of 5 the first sample
    // goes to slot 4 and the fifth to slot 0, which completes the reference.
    if (res->count > 0 && image != m_lastSearchedImage && m_learningCountdown > 0) {
        m_lastSearchedImage = image;
        m_learningCountdown = std::max(m_learningCountdown - 1, 0);
        const CShapeOffset q = RelativePose(ctx, res->bestPose);
        if (m_learningCountdown < static_cast<int>(m_samples.size()))
            m_samples[static_cast<size_t>(m_learningCountdown)] =
                CSample{q.origin.x, q.origin.y, static_cast<float>(AngleOf(q))};
        if (m_learningCountdown == 0) {
            ComputeReference(TransformOf(ctx));
            model.NormalizePointWeights(-1);
        }
    }
    res->labelStatus = m_learningCountdown;
    // The image that brings the countdown to zero is no longer learning and is measured against
    // the reference it completed.
    const bool learning = m_learningCountdown > 0;
    if (res->count > 0 && !learning) {
        const CShapeOffset q = RelativePose(ctx, res->bestPose);
        res->deltaX = q.origin.x - m_locator.field37[1];
        res->deltaY = q.origin.y - m_locator.field37[2];
        res->deltaAngle = AngleOf(q) - m_locator.field37[0];
        res->defectCount = res->searchSegmentCount;
        res->totalDefectSize = res->searchSegmentTotal;
    }
    Unlock();
    if (learning)
        return result;
    if (res->count > 0 && m_locator.field23)
        CountMissedRuns(*res);

    LockExclusive(-1);
    const float* tol = m_locator.field35;
    // A value within the limits, bounds included, resets the streak; one outside adds 1.
    auto track = [](int32_t& streak, double delta, float low, float high) {
        streak = low <= delta && delta <= high ? 0 : streak + 1;
    };
    track(m_streakX, res->deltaX, tol[0], tol[3]);
    track(m_streakY, res->deltaY, tol[1], tol[4]);
    track(m_streakAngle, res->deltaAngle, tol[2], tol[5]);
    const int32_t streaks[3] = {m_streakX, m_streakY, m_streakAngle};
    Unlock();
    // When several streaks are long enough, x is reported before y and y before the angle; the
    // defect size is tested last.
    if (m_locator.field47) {
        if (streaks[0] >= m_locator.field46)
            return kErrStreakX;
        if (streaks[1] >= m_locator.field46)
            return kErrStreakY;
        if (streaks[2] >= m_locator.field46)
            return kErrStreakAngle;
    }
    if (res->totalDefectSize > m_locator.field36)
        return kErrDefects;
    return result;
}
