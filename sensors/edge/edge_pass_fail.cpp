/*
 * Stores the edge tools' scan settings and limits as plain runs of values and judges measured
 * results against those limits. Each Read takes the values in exactly the order its Write puts
 * them, with no tags or counts between, so a new field must go into both at the same place. Float
 * limits travel as doubles. The two Evaluate methods go through their checks in a fixed order and
 * return one status, so a result that breaks several limits reports the last one checked.
 */
#include "sensors/edge/edge_pass_fail.h"

#include "foundation/stream/zor_stream.h"
#include "inspection/sensor/sensor.h"

namespace {

// On failure the limit keeps its old value.
int ReadLimit(CZorIStream& s, float& limit) {
    double d = limit;
    const int r = s.ReadDouble(&d);
    if (r == 0)
        limit = static_cast<float>(d);
    return r;
}

} // namespace

int CEdgeScanParams::Write(CZorOStream& s) const {
    s.WriteUShort(edgeWidth);
    s.WriteUChar(polarity);
    s.WriteUChar(selection);
    s.WriteInt(fitTolerance);
    s.WriteInt(fitIterations);
    s.WriteUChar(houghStart);
    s.WriteInt(houghStep1);
    s.WriteInt(houghStep2);
    return 0;
}

int CEdgeScanParams::Read(CZorIStream& s) {
    // The results are combined with a bitwise or, so reading goes on after a failure and one
    // nonzero code is enough to report it. Fields that were read stay changed.
    int failed = s.ReadUShort(&edgeWidth);
    failed |= s.ReadUChar(&polarity);
    failed |= s.ReadUChar(&selection);
    failed |= s.ReadInt(&fitTolerance);
    failed |= s.ReadInt(&fitIterations);
    failed |= s.ReadUChar(&houghStart);
    failed |= s.ReadInt(&houghStep1);
    failed |= s.ReadInt(&houghStep2);
    return failed ? int(SENSOR_ERR_INVALID) : 0;
}

int CLineFitPassFail::Write(CZorOStream& s) const {
    s.WriteInt(minContrast);
    s.WriteDouble(minValue);
    s.WriteDouble(maxValue);
    s.WriteDouble(minAngle);
    s.WriteDouble(maxAngle);
    s.WriteDouble(maxStraightness);
    return 0;
}

int CLineFitPassFail::Read(CZorIStream& s) {
    int failed = s.ReadInt(&minContrast);
    failed |= ReadLimit(s, minValue);
    failed |= ReadLimit(s, maxValue);
    failed |= ReadLimit(s, minAngle);
    failed |= ReadLimit(s, maxAngle);
    failed |= ReadLimit(s, maxStraightness);
    return failed ? int(SENSOR_ERR_INVALID) : 0;
}

int CLineFitPassFail::Evaluate(int contrast, float low, float high, bool checkAngle, float angle,
                               float straightness) const {
    int status = 0;
    // The lower limit is tested on the smallest value and the upper on the largest, so the whole
    // spread must fit. With limits 10 and 20, a spread of 9 to 25 gives -2, as the lower test
    // comes first.
    if (IsSet(minValue) && minValue > low)
        status = -2;
    else if (IsSet(maxValue) && maxValue < high)
        status = -3;
    // Angles may be negative, so IsSet does not serve here; with the sentinel at -100 a limit
    // counts from just above -99.
    const bool minSet = minAngle > angleSentinel + 1.0f;
    const bool maxSet = maxAngle > angleSentinel + 1.0f;
    if (checkAngle && (minSet || maxSet)) {
        // With one limit set only that side is tested. With both, a minimum above the maximum
        // means a wrapped range: 80 to -80 accepts 85 and -85 but refuses 0 with -4.
        if (maxSet && !minSet) {
            if (angle > maxAngle)
                status = -5;
        } else if (minSet && !maxSet) {
            if (angle < minAngle)
                status = -4;
        } else if (minAngle <= maxAngle) {
            if (angle < minAngle)
                status = -4;
            else if (angle > maxAngle)
                status = -5;
        } else if (angle > maxAngle && angle < minAngle) {
            // A range that wraps: the excluded part lies between the maximum and the minimum.
            status = -4;
        }
    }
    if (IsSet(maxStraightness) && maxStraightness < straightness)
        status = -6;
    // Last, so low contrast hides any other failure: a contrast of 1200 against 1500 gives -1 even
    // if the value had failed.
    if (minContrast >= 0 && contrast < minContrast)
        status = -1;
    return status;
}

int CCircleFitPassFail::Write(CZorOStream& s) const {
    s.WriteInt(minContrast);
    s.WriteDouble(minRadius);
    s.WriteDouble(maxRadius);
    s.WriteDouble(maxRoundness);
    s.WriteDouble(minRadiusLow);
    s.WriteDouble(maxRadiusHigh);
    return 0;
}

int CCircleFitPassFail::Read(CZorIStream& s) {
    int failed = s.ReadInt(&minContrast);
    failed |= ReadLimit(s, minRadius);
    failed |= ReadLimit(s, maxRadius);
    failed |= ReadLimit(s, maxRoundness);
    failed |= ReadLimit(s, minRadiusLow);
    failed |= ReadLimit(s, maxRadiusHigh);
    return failed ? int(SENSOR_ERR_INVALID) : 0;
}

int CCircleFitPassFail::Evaluate(int contrast, float low, float high, float roundness, float smallest,
                                 float largest, bool checkRange) const {
    int status = 0;
    // Tested before the radius, so a radius outside its own limits replaces -5 or -6 with -2 or
    // -3.
    if (checkRange) {
        if (IsSet(minRadiusLow) && minRadiusLow > smallest)
            status = -5;
        else if (IsSet(maxRadiusHigh) && maxRadiusHigh < largest)
            status = -6;
    }
    if (IsSet(minRadius) && minRadius > low)
        status = -2;
    else if (IsSet(maxRadius) && maxRadius < high)
        status = -3;
    if (IsSet(maxRoundness) && maxRoundness < roundness)
        status = -4;
    if (minContrast >= 0 && contrast < minContrast)
        status = -1;
    return status;
}
