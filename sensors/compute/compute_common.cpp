/*
 * Holds the result tables and the record and scaling steps that the computing tools share. The
 * load and save helpers run the base records first and then the tool's tags. For a measured
 * distance, ApplyOutputRatio works on the unscaled value and ApplyOutputScale returns the factor
 * to multiply it by, so the ratio has to be taken before the distance is scaled.
 */
#include "sensors/compute/compute_common.h"

#include "foundation/stream/zor_stream.h"
#include "inspection/sensor/sensor.h"

namespace compute {

// The counts beside these tables are written by hand and must change with the entries.
const CResultDesc kFramePointResults[] = {
    {"Frame", "L$Frame;", 1700, -1, -1},    {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},         {"Frame.Y", "D", 1702, -1, -1},
    {"Point", "L$CShapePoint;", 1720, -1, -1}, {"Point.X", "D", 1722, -1, -1},
    {"Point.Y", "D", 1724, -1, -1},
};
const int kFramePointResultCount = 7;

const CResultDesc kFrameLineResults[] = {
    {"Frame", "L$Frame;", 1700, -1, -1}, {"Frame.Angle", "D", 1703, -1, -1}, {"Frame.X", "D", 1701, -1, -1},
    {"Frame.Y", "D", 1702, -1, -1},      {"Line", "L$Line;", 1750, -1, -1},  {"Line.Angle", "D", 1756, -1, -1},
    {"Line.X", "D", 1752, -1, -1},       {"Line.Y", "D", 1754, -1, -1},
};
const int kFrameLineResultCount = 8;

const CResultDesc kPointResults[] = {
    {"Point", "L$CShapePoint;", 1720, -1, -1},
    {"Point.X", "D", 1722, -1, -1},
    {"Point.Y", "D", 1724, -1, -1},
};
const int kPointResultCount = 3;

const CResultDesc kLineResults[] = {
    {"Line", "L$Line;", 1750, -1, -1},
    {"Line.Angle", "D", 1756, -1, -1},
    {"Line.X", "D", 1752, -1, -1},
    {"Line.Y", "D", 1754, -1, -1},
};
const int kLineResultCount = 4;

// The qualified call avoids virtual dispatch: a tool's LoadAll override calls this helper, so a
// plain LoadAll would recurse without end. The records carry no tag bytes, so the order must match
// the one used for saving.
int LoadTagsAfterBase(CSensor& sensor, CZorIStream& s, std::initializer_list<uint8_t> tags) {
    int r = sensor.CSensor::LoadAll(s);
    for (uint8_t tag : tags) {
        if (r != 0)
            break;
        r = sensor.Load(s, tag);
    }
    return r;
}

int SaveTagsAfterBase(CSensor& sensor, CZorOStream& s, std::initializer_list<uint8_t> tags) {
    int r = sensor.CSensor::SaveAll(s);
    for (uint8_t tag : tags) {
        if (r != 0)
            break;
        r = sensor.Save(s, tag);
    }
    return r;
}

void ApplyOutputRatio(CSensor& sensor, CSensorOutput& output, double distance) {
    auto& block = sensor.m_scaleCalibration;
    if (!block.enabled)
        return;
    output.m_scaleB = block.scale;
    // A knownSize of 10 and a distance of 40 give 0.25. This mode writes the output only and
    // leaves the taught ratio in the block alone.
    if (block.continuous) {
        if (distance != 0)
            output.m_scaleB.value = static_cast<float>(block.knownSize / distance);
    } else if (block.calibrateNow) {
        // The request is cleared before the distance is tested, so a distance of 0 also uses it up
        // and keeps the old ratio.
        block.calibrateNow = 0;
        if (distance != 0) {
            block.scale.value = static_cast<float>(block.knownSize / distance);
            sensor.SetProductModified(1);
        }
        // Copied again because the output took the ratio as it was before teaching.
        output.m_scaleB = block.scale;
    }
}

double ApplyOutputScale(CSensor& sensor, CSensorOutput& output, int runKind) {
    auto& block = sensor.m_scaleSource;
    if (!block.enabled)
        return 1.0;
    output.m_scaleA = block.factor;
    // In mode 2 the factor comes from another tool's result; if that cannot be read, the block's
    // own factor stays in force.
    if (block.mode == 2) {
        CResultValue value;
        if (sensor.GetRefResultPacked(block.sourceId, 1920, value, -1, runKind) == 0 && value.data) {
            output.m_scaleA = *static_cast<const CNamedValue*>(value.data);
            block.factor.unit = output.m_scaleA.unit;
        }
    }
    return output.m_scaleA.value;
}

} // namespace compute
