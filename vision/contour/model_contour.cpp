/*
 * Compares two contours by their shape figures, measures the bounding box on demand, writes the
 * header record and drops analysis results. The comparison reads only sample counts, turning and
 * direction moments, so both contours must have been analysed first; one without samples is
 * similar to nothing.
 */
#include "vision/contour/model_contour.h"

#include "foundation/stream/zor_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

bool CModelContour::IsSimilar(const CModelContour& other, int32_t* scale) const {
    const int32_t s = sampleCount;
    if (s == 0)
        return false;
    // Two resampled points of slack before the sizes count as different.
    int32_t d = other.sampleCount - s;
    // With s = 100, a count of 122 leaves d = 20 and passes, while 125 leaves 23 and fails. The
    // scale uses the reduced d too: 122 gives 3276 + 16384 = 19660.
    d = d > 0 ? std::max(0, d - 2) : std::min(0, d + 2);
    if (std::abs(d * 100 / s) > 20)
        return false;
    if ((totalTurning < 0) != (other.totalTurning < 0))
        return false;
    double x = std::fabs(meanDirection - other.meanDirection) +
               std::fabs(meanAbsDeviation - other.meanAbsDeviation) +
               std::fabs(stdDeviation - other.stdDeviation);
    // Short contours have noisy moments: their differences weigh less.
    if (s < 40)
        x *= s / 40.0;
    if (x > 3.0)
        return false;
    if (scale)
        *scale = d * 16384 / s + 16384;
    return true;
}

const int16_t* CModelContour::GetBoundingBox() {
    // A negative x1 marks the box as not yet computed; points changed later do not refresh it.
    if (box[2] < 0 && points.GetCount() > 0) {
        int16_t x0 = 9999, y0 = 9999, x1 = -1, y1 = -1;
        for (int32_t i = 0; i < points.GetCount(); ++i) {
            const CContourPoint& p = points[i];
            x0 = std::min(x0, p.x);
            y0 = std::min(y0, p.y);
            x1 = std::max(x1, p.x);
            y1 = std::max(y1, p.y);
        }
        box[0] = x0;
        box[1] = y0;
        box[2] = x1;
        box[3] = y1;
    }
    return box;
}

int CModelContour::WriteHeader(CZorOStream& out) const {
    // Order and widths form the record. Results are combined by OR, so one failed write makes the
    // return value nonzero.
    int r = out.WriteUShort(static_cast<uint16_t>(length));
    r |= out.WriteChar(static_cast<char>(std::max(rankScore, qualityScore)));
    r |= out.WriteUChar(static_cast<uint8_t>(chainStrength));
    r |= out.WriteShort(static_cast<int16_t>(totalTurning));
    r |= out.WriteChar(static_cast<char>(selected ? 1 : 0));
    r |= out.WriteChar(static_cast<char>(selectionScore));
    r |= out.WriteUChar(matchCounter);
    return r;
}

void CModelContour::ResetShape() {
    features.Free();
    featureOrder.Free();
    strongFeatureCount = 0;
    cornerCount = segmentCount = 0;
    strongSum = strongMax = strongMin = strongMean = 0;
    resampled.Free();
    curvature.Free();
    extremumSegments.Reset();
    curveSegments.Reset();
    mergedSegments.Reset();
    corners.Reset();
    maxSegmentBend = cornerThreshold = bendThreshold = 0;
}
