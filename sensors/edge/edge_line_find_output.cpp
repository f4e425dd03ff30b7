/*
 * Holds what an edge-finding sensor measured, answers queries for single results by numeric id,
 * and writes the results to a stream. Prepare must run before a measurement, because it picks the
 * line or circle fit object that matches the region kind and empties the profile and point lists.
 * A query goes to that fit object first, then to the point lists, and last to the thresholding
 * base class. Save follows a fixed order too: base data, region kind, mode, contrast range, then
 * the fit block.
 */
#include "sensors/edge/edge_line_find_output.h"

#include "foundation/stream/zor_stream.h"
#include "sensors/edge/edge_pass_fail.h"

#include <new>

void CCircleFitResult::Reset() {
    // No real circle has a radius of -1, so a reset result can be told from a fitted one.
    radius = -1.0f;
    roundness = 0.0f;
    minRadius = 0.0;
    maxRadius = 0.0;
    minPoint = CShapePoint();
    maxPoint = CShapePoint();
}

// Returning false leaves v untouched, which lets the caller try the next source for the id.
bool CEdgeLineFindOutput::CPositionOutput::GetResult(CResultValue& v, int id, int) {
    switch (id) {
    case 112:
        v.number.d = value;
        return true;
    case 1851:
        v.number.d = average;
        return true;
    case 1852:
        v.number.d = maximum;
        return true;
    case 1853:
        v.number.d = median;
        return true;
    case 1854:
        v.number.d = minimum;
        return true;
    default:
        return false;
    }
}

// Fit mode writes three doubles, otherwise five. With two edges only the meaning of the second
// double changes, not the length.
void CEdgeLineFindOutput::CLineFitOutput::Save(CZorOStream& s, bool twoEdge, bool fitMode) {
    s.WriteDouble(straightness);
    if (fitMode) {
        s.WriteDouble(twoEdge ? value : distance);
        s.WriteDouble(angle);
        return;
    }
    s.WriteDouble(minimum);
    s.WriteDouble(maximum);
    s.WriteDouble(median);
    s.WriteDouble(average);
}

bool CEdgeLineFindOutput::CLineFitOutput::GetResult(CResultValue& v, int id, int index) {
    switch (id) {
    case 113:
        v.number.d = angle;
        return true;
    case 114:
        // This id fills number.f, while the other ids here fill number.d, so the caller must read
        // the member that belongs to the id.
        v.number.f = straightness;
        return true;
    default:
        return CPositionOutput::GetResult(v, id, index);
    }
}

// Both fit layouts hold four doubles, the last two being the two circles' radii or the minimum and
// maximum radius; outside fit mode there are five.
void CEdgeLineFindOutput::CCircleFitOutput::Save(CZorOStream& s, bool twoEdge, bool fitMode) {
    s.WriteDouble(roundness);
    if (fitMode && twoEdge) {
        s.WriteDouble(value);
        s.WriteDouble(circle1.radius);
        s.WriteDouble(circle2.radius);
    } else if (fitMode) {
        s.WriteDouble(value);
        s.WriteDouble(minRadius);
        s.WriteDouble(maxRadius);
    } else {
        s.WriteDouble(minimum);
        s.WriteDouble(maximum);
        s.WriteDouble(median);
        s.WriteDouble(average);
    }
}

bool CEdgeLineFindOutput::CCircleFitOutput::GetResult(CResultValue& v, int id, int index) {
    switch (id) {
    case 108:
        v.number.d = minRadius;
        return true;
    case 109:
        v.number.d = maxRadius;
        return true;
    case 115:
        v.number.f = roundness;
        return true;
    default:
        return CPositionOutput::GetResult(v, id, index);
    }
}

CEdgeLineFindOutput::CEdgeLineFindOutput() {
    m_frameValid = 1;
    m_scaleAPresent = 1;
    m_scaleBPresent = 1;
}

CEdgeLineFindOutput::~CEdgeLineFindOutput() = default;

int CEdgeLineFindOutput::Prepare(int regionKind) {
    m_regionKind = regionKind;
    // Other region kinds, or a failed allocation, leave this null, so Save and GetResult test it
    // before use.
    m_nested.reset();
    if (regionKind == kEdgeRegionRect)
        m_nested.reset(new (std::nothrow) CLineFitOutput);
    else if (regionKind == kEdgeRegionArcBand)
        m_nested.reset(new (std::nothrow) CCircleFitOutput);
    m_profile.Clear();
    for (auto& list : m_points)
        list.Release();
    return ResetThreshold();
}

void CEdgeLineFindOutput::Clear() {
    m_nested.reset();
    m_profile.Clear();
    for (auto& list : m_points)
        list.Release();
    CThresholdingSensorOutput::Clear();
}

int CEdgeLineFindOutput::LimitContrast() const {
    return ContrastForLimits(GetStatistics().range);
}

int CEdgeLineFindOutput::Save(CZorOStream& s) {
    CThresholdingSensorOutput::Save(s);
    s.WriteUChar(static_cast<unsigned char>(m_regionKind));
    s.WriteUChar(m_mode);
    s.WriteInt(GetStatistics().range);
    if (m_nested)
        m_nested->Save(s, IsTwoEdge(), IsFitMode(m_mode));
    return 0;
}

bool CEdgeLineFindOutput::GetResult(CResultValue& v, int id, int secondId) {
    if (m_nested && m_nested->GetResult(v, id, secondId))
        return true;
    const bool two = IsTwoEdge();
    // Only the low 16 bits count: 65538 gives index 2, and 65535 becomes -1, which is then raised
    // to 0.
    int index = static_cast<int16_t>(secondId);
    if (index < 0)
        index = 0;
    // An entry of a list: x or y; 0 and not found past its end.
    auto entry = [&](int list, bool y) {
        const CZorArray<FPOINT>& l = m_points[list];
        if (index >= l.GetSize()) {
            v.number.d = 0.0;
            return false;
        }
        v.number.d = y ? l[index].y : l[index].x;
        return true;
    };
    // An empty list still counts as found, with the value 0.
    auto count = [&](int list) {
        v.number.i32 = m_points[list].GetSize();
        return true;
    };
    switch (id) {
    case 20:
        // Scales 0..255 to percent; the double divisor keeps the fraction, so 51 gives 20.0 and
        // 128 about 50.2.
        v.number.d = GetStatistics().range * 100 / 255.0;
        return true;
    case 32:
    case 1793:
        return count(two ? kFirstWorld : kSingleWorld);
    case 33:
    case 1803:
        // With one edge this returns false before v is written.
        return two && count(kSecondWorld);
    case 1791:
    case 1792:
        return entry(two ? kFirstWorld : kSingleWorld, id == 1792);
    case 1841:
    case 1842:
        return entry(two ? kFirstImage : kSingleImage, id == 1842);
    case 1845:
        return count(two ? kFirstImage : kSingleImage);
    case 1801:
    case 1802:
        return two && entry(kSecondWorld, id == 1802);
    case 1843:
    case 1844:
        return two && entry(kSecondImage, id == 1844);
    case 1846:
        return two && count(kSecondImage);
    default:
        // The base class receives the original secondId, not the clamped index.
        return CThresholdingSensorOutput::GetResult(v, id, secondId);
    }
}
