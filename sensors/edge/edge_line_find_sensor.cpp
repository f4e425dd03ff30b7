// The edge line tools' types, registration, parameters and their records, and result tables.
#include "sensors/edge/edge_line_find_sensor.h"
#include "sensors/sensor_modules.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/roi/polymorph.h"
#include "inspection/sensor/sensor_module.h"

#include <new>

namespace {

// ---- result tables, each sorted by name ----

#define EDGE_RESULT(name, type, id)                                                                          \
    { name, type, id, -1, -1 }

// The find tool adds this table last for any region kind. With no region it is the one table added
// to the base entries.
const CResultDesc kCommon[] = {
    EDGE_RESULT("Contrast", "D", 20),
    EDGE_RESULT("EdgePoints.X", "[D", 1791),
    EDGE_RESULT("EdgePoints.Y", "[D", 1792),
    EDGE_RESULT("EdgePoints.length", "I", 1793),
    EDGE_RESULT("EdgePointsInImage.X", "[D", 1841),
    EDGE_RESULT("EdgePointsInImage.Y", "[D", 1842),
    EDGE_RESULT("EdgePointsInImage.length", "I", 1845),
    EDGE_RESULT("Frame", "L$Frame;", 1700),
    EDGE_RESULT("Frame.Angle", "D", 1703),
    EDGE_RESULT("Frame.X", "D", 1701),
    EDGE_RESULT("Frame.Y", "D", 1702),
    EDGE_RESULT("NumEdgePoints", "I", 32),
    EDGE_RESULT("Point", "L$CShapePoint;", 1720),
};

// For rectangles in a fit mode. Id 113 is called RelativeAngle here and in kReaderLine, but Angle
// in kCaliperLineFit.
const CResultDesc kLineFit[] = {
    EDGE_RESULT("Line", "L$Line;", 1750),
    EDGE_RESULT("RelativeAngle", "D", 113),
    EDGE_RESULT("Straightness", "F", 114),
};

// Id 112 carries a different name in other tables: Radius in kCircleFit, Width in kWidthScale,
// Concentricity in kConcentricity. Code that looks a value up by id must know the mode and region
// to say what it means.
const CResultDesc kDistanceScale[] = {
    EDGE_RESULT("Distance", "D", 112),
    EDGE_RESULT("OutputScaleRatio", "F", 1921),
};

// These ids, 1851 to 1854, return in kThicknesses under other names, so a list takes one of the
// two tables and not both.
const CResultDesc kDistances[] = {
    EDGE_RESULT("AverageDistance", "D", 1851),
    EDGE_RESULT("MaxDistance", "D", 1852),
    EDGE_RESULT("MedianDistance", "D", 1853),
    EDGE_RESULT("MinDistance", "D", 1854),
};

// Holds its own OutputScaleRatio and id 112, which is why DescribeResults does not add
// kDistanceScale beside it.
const CResultDesc kCircleFit[] = {
    EDGE_RESULT("MaxRadius", "D", 109),         EDGE_RESULT("MinRadius", "D", 108),
    EDGE_RESULT("OutputScaleRatio", "F", 1921), EDGE_RESULT("Radius", "D", 112),
    EDGE_RESULT("Roundness", "F", 115),
};

// The caliper's single fit (mode 6): the common entries and the circle entries in one table.
const CResultDesc kCaliperSingle[] = {
    EDGE_RESULT("Contrast", "D", 20),
    EDGE_RESULT("EdgePoints.X", "[D", 1791),
    EDGE_RESULT("EdgePoints.Y", "[D", 1792),
    EDGE_RESULT("EdgePoints.length", "I", 1793),
    EDGE_RESULT("EdgePointsInImage.X", "[D", 1841),
    EDGE_RESULT("EdgePointsInImage.Y", "[D", 1842),
    EDGE_RESULT("EdgePointsInImage.length", "I", 1845),
    EDGE_RESULT("Frame", "L$Frame;", 1700),
    EDGE_RESULT("Frame.Angle", "D", 1703),
    EDGE_RESULT("Frame.X", "D", 1701),
    EDGE_RESULT("Frame.Y", "D", 1702),
    EDGE_RESULT("MaxRadius", "D", 109),
    EDGE_RESULT("MinRadius", "D", 108),
    EDGE_RESULT("NumEdgePoints", "I", 32),
    EDGE_RESULT("OutputScaleRatio", "F", 1921),
    EDGE_RESULT("Point", "L$CShapePoint;", 1720),
    EDGE_RESULT("Radius", "D", 112),
    EDGE_RESULT("Roundness", "F", 115),
};

const CResultDesc kCaliperLineFit[] = {
    EDGE_RESULT("Angle", "D", 113),
    EDGE_RESULT("Line", "L$Line;", 1750),
    EDGE_RESULT("Straightness", "F", 114),
};

// Kept apart from kCaliperEnd because the caliper offers a frame on rectangles but not for two
// edges on an arc band.
const CResultDesc kFrame[] = {
    EDGE_RESULT("Frame", "L$Frame;", 1700),
    EDGE_RESULT("Frame.Angle", "D", 1703),
    EDGE_RESULT("Frame.X", "D", 1701),
    EDGE_RESULT("Frame.Y", "D", 1702),
    EDGE_RESULT("Point", "L$CShapePoint;", 1720),
};

const CResultDesc kWidthScale[] = {
    EDGE_RESULT("OutputScaleRatio", "F", 1921),
    EDGE_RESULT("Width", "D", 112),
};

const CResultDesc kThicknesses[] = {
    EDGE_RESULT("AverageThickness", "D", 1851),
    EDGE_RESULT("MaxThickness", "D", 1852),
    EDGE_RESULT("MedianThickness", "D", 1853),
    EDGE_RESULT("MinThickness", "D", 1854),
};

// Like kCircleFit it includes the scale entry and id 112, so it must not be combined with
// kWidthScale.
const CResultDesc kConcentricity[] = {
    EDGE_RESULT("Concentricity", "D", 112),
    EDGE_RESULT("OutputScaleRatio", "F", 1921),
    EDGE_RESULT("Roundness", "F", 115),
};

const CResultDesc kCaliperEnd[] = {
    EDGE_RESULT("Contrast", "D", 20),
    EDGE_RESULT("EdgePoints.X", "[D", 1791),
    EDGE_RESULT("EdgePoints.Y", "[D", 1792),
    EDGE_RESULT("EdgePoints.length", "I", 1793),
    EDGE_RESULT("EdgePoints2.X", "[D", 1801),
    EDGE_RESULT("EdgePoints2.Y", "[D", 1802),
    EDGE_RESULT("EdgePoints2.length", "I", 1803),
    EDGE_RESULT("EdgePoints2InImage.X", "[D", 1843),
    EDGE_RESULT("EdgePoints2InImage.Y", "[D", 1844),
    EDGE_RESULT("EdgePoints2InImage.length", "I", 1846),
    EDGE_RESULT("EdgePointsInImage.X", "[D", 1841),
    EDGE_RESULT("EdgePointsInImage.Y", "[D", 1842),
    EDGE_RESULT("EdgePointsInImage.length", "I", 1845),
    EDGE_RESULT("NumEdgePoints", "I", 32),
};

// Complete in itself: the line tool on rectangles has one set of results, so neither mode nor
// region selects among tables.
const CResultDesc kReaderLine[] = {
    EDGE_RESULT("Contrast", "D", 20),
    EDGE_RESULT("EdgePoints.X", "[D", 1791),
    EDGE_RESULT("EdgePoints.Y", "[D", 1792),
    EDGE_RESULT("EdgePoints.length", "I", 1793),
    EDGE_RESULT("EdgePointsInImage.X", "[D", 1841),
    EDGE_RESULT("EdgePointsInImage.Y", "[D", 1842),
    EDGE_RESULT("Frame", "L$Frame;", 1700),
    EDGE_RESULT("Frame.Angle", "D", 1703),
    EDGE_RESULT("Frame.X", "D", 1701),
    EDGE_RESULT("Frame.Y", "D", 1702),
    EDGE_RESULT("Line", "L$Line;", 1750),
    EDGE_RESULT("NumEdgePoints", "I", 32),
    EDGE_RESULT("Point", "L$CShapePoint;", 1720),
    EDGE_RESULT("RelativeAngle", "D", 113),
    EDGE_RESULT("Straightness", "F", 114),
};

#undef EDGE_RESULT

// Taking the array by reference lets the compiler supply the entry count. A table that grows needs
// no change here, and a plain pointer does not compile.
template <size_t N> void Add(CResultDescList& list, const CResultDesc (&table)[N]) {
    list.AddTable(table, static_cast<int>(N));
}

// Answers 0 without a region. That matches neither region kind, so the result lists skip their
// kind tables and ScanParams falls back to the line settings.
int RegionKindOf(const CSensor& sensor) {
    const CPolymorph* region = sensor.GetRegion();
    return region ? region->GetKind() : 0;
}

// ---- registration ----

class CCEdgeLineFindSensorModule243 : public CSensorModule {
public:
    CCEdgeLineFindSensorModule243() : CSensorModule(kEdgeLineFindType, 1, "Edge Line Find", 0) {}
    // Answers null when memory runs out instead of throwing. The sensor receives this module's
    // pointer, so the module has to outlive it.
    CSensor* CreateSensor() override { return new (std::nothrow) CEdgeLineFindSensor(this); }
};

class CCEdgeLineCaliperSensorModule248 : public CSensorModule {
public:
    CCEdgeLineCaliperSensorModule248() : CSensorModule(kEdgeLineCaliperType, 1, "Edge Line Caliper", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CEdgeLineCaliperSensor(this); }
};

class CCReaderLineFitSensorModule69 : public CSensorModule {
public:
    CCReaderLineFitSensorModule69() : CSensorModule(kReaderLineFitType, 1, "Edge qLine Find", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CReaderLineFitSensor(this); }
};

} // namespace

// The order is the file format, since LoadAll and SaveAll both walk this list. The region must
// precede the scan tag, whose record is chosen by region kind, and must precede the mode, because
// loading a region can set m_mode and the stored mode then has to win.
const uint8_t CEdgeLineFindSensor::kOwnTags[6] = {TAG_REGION,      TAG_MODE,          TAG_SCAN,
                                                  TAG_LINE_LIMITS, TAG_CIRCLE_LIMITS, TAG_FLAGS};

// The qualified call runs this class's defaults; an override could not be reached while the base
// part is being built. Derived constructors therefore call their own SetDefaults afterwards.
CEdgeLineFindSensor::CEdgeLineFindSensor(CSensorModule* module) : CSensor(module) {
    CEdgeLineFindSensor::SetDefaults();
}

CEdgeLineFindSensor::~CEdgeLineFindSensor() = default;

// Limits, scan records and the caliper flag are not touched. They start from their member
// initialisers, and a later call leaves them as they are.
void CEdgeLineFindSensor::SetDefaults() {
    m_threshold.SetType(3);
    m_threshold.SetFlags(2);
    m_pairFromCentre = false;
    m_showMinRadius = false;
    m_showMaxRadius = false;
    m_mode = 0;
    m_angleRange = 0;
}

CEdgeLineCaliperSensor::CEdgeLineCaliperSensor(CSensorModule* module) : CEdgeLineFindSensor(module) {
    CEdgeLineCaliperSensor::SetDefaults();
}

void CEdgeLineCaliperSensor::SetDefaults() {
    // Has to come first: it selects threshold type 3, where bit 0x20 is clear. Run after the lines
    // below, it would turn IsGradient false again.
    CEdgeLineFindSensor::SetDefaults();
    m_caliper = 1;
    // A fixed threshold on the gradient profile.
    m_threshold.SetType(32);
    m_threshold.SetFlags(2);
}

CReaderLineFitSensor::CReaderLineFitSensor(CSensorModule* module) : CEdgeLineFindSensor(module) {
    CReaderLineFitSensor::SetDefaults();
}

// Sets its values without the base version, so the two radius display flags keep the false they
// got from the base constructor.
void CReaderLineFitSensor::SetDefaults() {
    m_threshold.SetType(3);
    m_threshold.SetFlags(2);
    m_caliper = 0;
    m_pairFromCentre = false;
    m_mode = 0;
    m_angleRange = 0;
}

// The caller owns the result, or gets null. Caliper flag and mode are copied now because the
// output's own IsTwoEdge reads them, so an output made before a mode change still follows the old
// mode.
CSensorOutput* CEdgeLineFindSensor::CreateOutput() {
    auto* out = new (std::nothrow) CEdgeLineFindOutput;
    if (!out)
        return nullptr;
    out->m_caliper = m_caliper;
    out->m_mode = static_cast<uint8_t>(m_mode);
    // Without a threshold manager GetSpokes could not compute a threshold, so such an output is
    // dropped here.
    if (!out->HasThresholdMgr()) {
        delete out;
        return nullptr;
    }
    return out;
}

// Stops at the first tag that fails and returns its code. Tags read before it keep their new
// values, so after an error the sensor holds a mix of old and loaded settings.
int CEdgeLineFindSensor::LoadAll(CZorIStream& s) {
    if (const int r = CSensor::LoadAll(s); r != 0)
        return r;
    for (uint8_t tag : kOwnTags) {
        if (const int r = Load(s, tag); r != 0)
            return r;
    }
    return 0;
}

int CEdgeLineFindSensor::SaveAll(CZorOStream& s) {
    if (const int r = CSensor::SaveAll(s); r != 0)
        return r;
    for (uint8_t tag : kOwnTags) {
        if (const int r = Save(s, tag); r != 0)
            return r;
    }
    return 0;
}

int CEdgeLineFindSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case TAG_REGION: {
        // Taken before the base replaces the region, to tell a first region from a change of
        // region.
        const int before = RegionKindOf(*this);
        const int r = CSensor::Load(s, TAG_REGION);
        const int now = RegionKindOf(*this);
        // A tool saved before it was given a region reads back without one.
        if (now == 0)
            return s.HasFailed() ? int(SENSOR_ERR_INVALID) : 0;
        // A caliper that gets its first region as an arc band starts in the single fit, mode 6.
        // Going from kind 0 to 5 sets the mode; going from 7 to 5 leaves it alone.
        if (r == 0 && m_caliper && before == 0 && now == kEdgeRegionArcBand)
            m_mode = 6;
        return r;
    }
    case TAG_MODE: {
        unsigned char mode = 0;
        // Checked before it is stored, so a bad byte such as 7 leaves the current mode in place.
        if (s.ReadUChar(&mode) != 0 || mode > 6)
            return SENSOR_ERR_INVALID;
        m_mode = mode;
        return 0;
    }
    case TAG_SCAN:
        // Reads into the record of the region in force now: the arc record for kind 5, the line
        // record for anything else. The other record keeps its values and is not part of the
        // stream.
        return ScanParams(RegionKindOf(*this)).Read(s);
    case TAG_LINE_LIMITS:
        return m_lineLimits.Read(s);
    case TAG_CIRCLE_LIMITS:
        return m_circleLimits.Read(s);
    case TAG_FLAGS: {
        // Collected locally first, so a read that fails on the second or third byte changes none
        // of the three flags.
        unsigned char flags[3] = {0, 0, 0};
        for (unsigned char& f : flags) {
            if (s.ReadUChar(&f) != 0)
                return SENSOR_ERR_INVALID;
        }
        m_pairFromCentre = flags[0] != 0;
        m_showMinRadius = flags[1] != 0;
        m_showMaxRadius = flags[2] != 0;
        return 0;
    }
    default:
        return CSensor::Load(s, tag);
    }
}

// The region tag has no case here and goes to the base through the default branch.
int CEdgeLineFindSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case TAG_MODE:
        return s.WriteUChar(static_cast<unsigned char>(m_mode)) != 0 ? int(SENSOR_ERR_STREAM) : 0;
    case TAG_SCAN:
        return ScanParams(RegionKindOf(*this)).Write(s);
    case TAG_LINE_LIMITS:
        return m_lineLimits.Write(s);
    case TAG_CIRCLE_LIMITS:
        return m_circleLimits.Write(s);
    case TAG_FLAGS:
        // Three bytes in the order Load expects: pairing, minimum radius, maximum radius.
        s.WriteUChar(m_pairFromCentre ? 1 : 0);
        s.WriteUChar(m_showMinRadius ? 1 : 0);
        s.WriteUChar(m_showMaxRadius ? 1 : 0);
        return 0;
    default:
        return CSensor::Save(s, tag);
    }
}

int CEdgeLineFindSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    // The tags are single bytes, so the size of the array is also their number, 6.
    return SendTags(session, kOwnTags, static_cast<int>(sizeof kOwnTags));
}

// The tables depend on region and mode, so a list is out of date once either changes. Example: a
// rectangle in mode 0 gets kLineFit, kDistanceScale and kCommon; in mode 1 kDistances takes the
// place of kLineFit.
void CEdgeLineFindSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    const int kind = RegionKindOf(*this);
    const bool fit = CEdgeLineFindOutput::IsFitMode(m_mode);
    if (kind == kEdgeRegionRect) {
        if (fit)
            Add(list, kLineFit);
        else
            Add(list, kDistances);
        Add(list, kDistanceScale);
    } else if (kind == kEdgeRegionArcBand) {
        if (fit)
            Add(list, kCircleFit);
        else
            Add(list, kDistances);
    }
    Add(list, kCommon);
}

void CEdgeLineCaliperSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    // Mode 6 measures one circle, not a pair. Its table already has the common entries, so
    // returning here keeps kCaliperEnd from listing them twice.
    if (m_mode == 6) {
        Add(list, kCaliperSingle);
        return;
    }
    const int kind = RegionKindOf(*this);
    const bool fit = CEdgeLineFindOutput::IsFitMode(m_mode);
    if (kind == kEdgeRegionRect) {
        if (fit)
            Add(list, kCaliperLineFit);
        else
            Add(list, kThicknesses);
        Add(list, kFrame);
        Add(list, kWidthScale);
    } else if (kind == kEdgeRegionArcBand) {
        if (fit) {
            // No kWidthScale in this branch: ids 112 and 1921 are already in kConcentricity.
            Add(list, kConcentricity);
        } else {
            Add(list, kThicknesses);
            Add(list, kWidthScale);
        }
    }
    Add(list, kCaliperEnd);
}

void CReaderLineFitSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    Add(list, kReaderLine);
}

void RegisterEdgeLineFindSensorModule() {
    // Built on the first call and kept until the program ends, so later calls do nothing and the
    // module pointer held by sensors stays valid.
    static CCEdgeLineFindSensorModule243 module;
}

void RegisterEdgeLineCaliperSensorModule() {
    static CCEdgeLineCaliperSensorModule248 module;
}

void RegisterReaderLineFitSensorModule() {
    static CCReaderLineFitSensorModule69 module;
}
