/*
 * Publishes the result names the counting tool offers in its current mode. DescribeResults starts
 * with the entries of CSensor, adds the object results common to the modes, then the template or
 * the blob table; in contour mode nothing more follows. Since m_mode is read at the call, a list
 * built before a mode change still describes the old mode.
 */
#include "sensors/position/counting_area_sensor.h"

#include <iterator>

namespace {

// A row gives a name, a type and a numeric id. The ids 116 and 210 to 213 are the ones the label
// tool uses for its scale, match score and pick point, here with array types because there is one
// entry per object.
const CResultDesc kObjectResults[] = {
    {"ObjectArray.MatchScore", "[I", 210, -1, -1},      {"ObjectArray.PickPoint.Angle", "[D", 213, -1, -1},
    {"ObjectArray.PickPoint.X", "[D", 211, -1, -1},     {"ObjectArray.PickPoint.Y", "[D", 212, -1, -1},
    {"ObjectArray.Scale", "[D", 116, -1, -1},           {"ObjectCount", "I", 35, -1, -1},
};

const CResultDesc kTemplateCount[] = {
    {"ObjectCount", "I", 35, -1, -1},
};

// The rows are in alphabetical order by name. ObjectCount has the same id, 35, as in the two
// tables above.
const CResultDesc kBlobsResults[] = {
    {"BlobsInformation.Angle", "[D", 514, -1, -1},
    {"BlobsInformation.Angle.MaxPoint", "[D", 534, -1, -1},
    {"BlobsInformation.Angle.PA180", "[D", 532, -1, -1},
    {"BlobsInformation.Angle.PA360", "[D", 533, -1, -1},
    {"BlobsInformation.Area", "[I", 512, -1, -1},
    {"BlobsInformation.Blue", "[I", 538, -1, -1},
    {"BlobsInformation.BoundingBox.Height", "[I", 517, -1, -1},
    {"BlobsInformation.BoundingBox.Width", "[I", 516, -1, -1},
    {"BlobsInformation.BoundingBox.X0", "[I", 1811, -1, -1},
    {"BlobsInformation.BoundingBox.X1", "[I", 1812, -1, -1},
    {"BlobsInformation.BoundingBox.Y0", "[I", 1813, -1, -1},
    {"BlobsInformation.BoundingBox.Y1", "[I", 1814, -1, -1},
    {"BlobsInformation.Compactness", "[D", 520, -1, -1},
    {"BlobsInformation.Eccentricity", "[D", 521, -1, -1},
    {"BlobsInformation.Green", "[I", 537, -1, -1},
    {"BlobsInformation.Intensity", "[I", 515, -1, -1},
    {"BlobsInformation.M01", "[D", 524, -1, -1},
    {"BlobsInformation.M02", "[D", 527, -1, -1},
    {"BlobsInformation.M03", "[D", 531, -1, -1},
    {"BlobsInformation.M10", "[D", 523, -1, -1},
    {"BlobsInformation.M11", "[D", 526, -1, -1},
    {"BlobsInformation.M12", "[D", 530, -1, -1},
    {"BlobsInformation.M20", "[D", 525, -1, -1},
    {"BlobsInformation.M21", "[D", 529, -1, -1},
    {"BlobsInformation.M30", "[D", 528, -1, -1},
    {"BlobsInformation.MatchScore", "[I", 1823, -1, -1},
    {"BlobsInformation.MaxPoint.X", "[I", 1821, -1, -1},
    {"BlobsInformation.MaxPoint.Y", "[I", 1822, -1, -1},
    {"BlobsInformation.Perimeter", "[D", 519, -1, -1},
    {"BlobsInformation.Position.X", "[D", 1831, -1, -1},
    {"BlobsInformation.Position.Y", "[D", 1832, -1, -1},
    {"BlobsInformation.Radius", "[D", 535, -1, -1},
    {"BlobsInformation.Red", "[I", 536, -1, -1},
    {"Contrast", "D", 20, -1, -1},
    {"NumBlobs", "I", 1824, -1, -1},
    {"ObjectArray.BlobIndex", "[I", 1825, -1, -1},
    {"ObjectCount", "I", 35, -1, -1},
};

} // namespace

// This calls CSensor directly and bypasses CPositionAreaSensor, so a result added to that class's
// own description would not appear here.
void CCountingAreaSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kObjectResults, static_cast<int>(std::size(kObjectResults)));
    if (m_mode == kModeTemplate)
        list.AddTable(kTemplateCount, 1);
    else if (m_mode == kModeBlob)
        list.AddTable(kBlobsResults, static_cast<int>(std::size(kBlobsResults)));
}
