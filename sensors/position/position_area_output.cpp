/*
 * Holds what a position-finding sensor found and answers queries for it by numeric result id.
 * SetMode picks one of three nested results (contour matching, intensity template or blob), and
 * Save and GetResult then combine that nested object with the CSensorOutput base. A query goes to
 * the nested object first and reaches the base only when the nested one returns false; the nested
 * classes pass ids they don't know to CPositionOutput, which serves the found poses. Contour
 * queries depend on call order, because one query selects the contour that later ones read.
 */
#include "sensors/position/position_area_output.h"

#include "foundation/stream/zor_stream.h"
#include "vision/blob/blob_features.h"

#include <cmath>
#include <cstdlib>
#include <new>

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// An index with bit 15 set stands for the first object.
int ObjectIndex(int index) {
    // Small negative values also have bit 15 set in two's complement, so -1 maps to 0 as well:
    // 0x8003 gives 0, 3 stays 3.
    return (index & 0x8000) != 0 ? 0 : index;
}

// Angle in degrees from -180 to 180. Only the ratio and signs of the components matter, so the
// direction need not have unit length: (0, 5) gives 90.
double AngleOf(const CShapeOffset& pose) {
    return std::atan2(double(pose.direction.y), double(pose.direction.x)) * kDegreesPerRadian;
}

// Lets a case clear the number and report failure in one statement. It leaves v.data alone, so a
// case that answers through the pointer has to clear that itself.
bool Fail(CResultValue& v) {
    v.number.i64 = 0;
    return false;
}

int Percent(float score) {
    // Adding 0.5 before truncation rounds to the nearest percent: 0.876 becomes 88.1 and then 88.
    return static_cast<int>(score * 100.0f + 0.5f);
}

} // namespace

// ---- nested results ----

int CPositionAreaOutput::CPositionOutput::Save(CZorOStream&, bool) {
    return 0;
}

bool CPositionAreaOutput::CPositionOutput::GetResult(CResultValue& v, int resultId, int index) {
    const int i = ObjectIndex(index);
    // Both limits count: count is the reported number of objects, while the array may hold fewer
    // poses.
    const bool inRange = i >= 0 && i < count && i < poses.GetSize();
    switch (resultId) {
    case 35:
        v.number.i32 = count;
        return true;
    case 1932:
        // Hands out a pointer to the live array, so it is valid only until SetMode or Clear
        // destroys this nested object.
        v.data = &poses;
        v.number.i32 = count;
        return true;
    case 211:
        if (!inRange)
            return Fail(v);
        v.number.d = poses[i].origin.x;
        return true;
    case 212:
        if (!inRange)
            return Fail(v);
        v.number.d = poses[i].origin.y;
        return true;
    case 213:
        if (!inRange)
            return Fail(v);
        v.number.d = AngleOf(poses[i]);
        return true;
    case 214:
        if (!inRange) {
            v.data = nullptr;
            return Fail(v);
        }
        v.data = &poses[i];
        return true;
    default:
        // v stays untouched for an unknown id, and the false sends the query on to the sensor base
        // class.
        return false;
    }
}

// The layout depends on counting: either the count followed by all positions and then all scores,
// or just the best score. The flag is not written here, so a reader has to know it to parse the
// record.
int CPositionAreaOutput::CIntensityTemplateOutput::Save(CZorOStream& s, bool counting) {
    if (counting) {
        s.WriteInt(count);
        for (int i = 0; i < positions.GetSize(); ++i) {
            s.WriteShort(positions[i].x);
            s.WriteShort(positions[i].y);
        }
        for (int i = 0; i < scores.GetSize(); ++i)
            s.WriteDouble(scores[i]);
    } else {
        s.WriteDouble(bestScore);
    }
    return 0;
}

bool CPositionAreaOutput::CIntensityTemplateOutput::GetResult(CResultValue& v, int resultId, int index) {
    const int i = ObjectIndex(index);
    switch (resultId) {
    case 0:
        // Claims the id without writing v, which also keeps the base class from being asked.
        return true;
    case 116:
        if (i < 0 || i >= count)
            return Fail(v);
        // Template matches carry no scale of their own, so an existing object reports 1.0, the
        // neutral value of the scale that CObjLocOutput returns for this id.
        v.number.d = 1.0;
        return true;
    case 210:
        if (i < 0 || i >= count || i >= scores.GetSize())
            return Fail(v);
        v.number.i32 = Percent(scores[i]);
        return true;
    default:
        return CPositionOutput::GetResult(v, resultId, index);
    }
}

int CPositionAreaOutput::CBlobOutput::Save(CZorOStream& s, bool counting) {
    s.WriteInt(BlobCount());
    if (counting) {
        s.WriteInt(count);
    } else {
        // Shifted by the same 4 that separates blob numbers from positions in order, so label 4 is
        // written as 0.
        s.WriteInt(int(bestLabel) - 4);
        s.WriteDouble(bestScore);
    }
    s.WriteInt(contrast);
    return 0;
}

// The index has two meanings here. For 116, 210 and 1825 it counts found objects and goes through
// labels; for the blob features further down it is a blob number and goes through order. Id 1825
// converts the first into the second.
bool CPositionAreaOutput::CBlobOutput::GetResult(CResultValue& v, int resultId, int index) {
    const bool best = (index & 0x8000) != 0;
    switch (resultId) {
    case 0:
        return true;
    case 20:
        // Contrast is kept in hundredths and saved in that form; a stored 35 is answered as 0.35.
        v.number.d = contrast / 100.0;
        return true;
    case 1824:
        v.number.i32 = BlobCount();
        return true;
    case 116:
        if (ObjectIndex(index) >= count)
            return Fail(v);
        v.number.d = 1.0;
        return true;
    case 210: {
        // With bit 15 set the best blob's label is used directly, and the index is not
        // range-checked.
        int label = bestLabel;
        if (!best) {
            if (index < 0 || index >= count)
                return Fail(v);
            // A position tool keeps no label list: its one object is the best blob.
            if (index < labels.GetSize())
                label = labels[index];
        }
        if (label < 0 || label >= scores.GetSize())
            return Fail(v);
        v.number.i32 = Percent(scores[label]);
        return true;
    }
    case 1825: {
        if (best || index < 0 || index >= count || index >= labels.GetSize())
            return Fail(v);
        // Searches for the object's label and returns its blob number. With labels[0] = 9 and
        // order[6] = 9, object 0 yields 2, and a feature query with index 2 reads order[6] and
        // gets back to label 9.
        for (int p = 4; p < order.GetSize(); ++p) {
            if (order[p] == labels[index]) {
                v.number.i32 = p - 4;
                return true;
            }
        }
        return Fail(v);
    }
    default:
        break;
    }

    // Ids outside this set belong to the common position results. Some ids inside it, such as 513,
    // 518 and 522, have no case below and end in Fail.
    const bool blobId = (resultId >= 512 && resultId <= 538) || (resultId >= 1811 && resultId <= 1814) ||
                        resultId == 1821 || resultId == 1822 || resultId == 1823 || resultId == 1831 ||
                        resultId == 1832;
    if (!blobId)
        return CPositionOutput::GetResult(v, resultId, best ? 0 : index);

    int label = bestLabel;
    if (!best) {
        // The first four entries of order are skipped, so the bound has to include the offset:
        // with 10 entries the valid blob numbers are 0 to 5.
        if (index < 0 || index + 4 >= order.GetSize())
            return Fail(v);
        label = order[index + 4];
    }
    if (label >= scores.GetSize())
        return Fail(v);
    CBlobFeatureExtractor& x = extractor;
    double d = 0;
    int32_t n = 0;
    bool ok = true;
    // Tells the end of the method which of d and n was filled. A new integer feature must set it
    // to false, or the untouched d would be returned.
    bool isDouble = true;
    switch (resultId) {
    case 512: ok = GetBlobArea(&n, label, x); isDouble = false; break;
    case 514: ok = GetBlobAngle(&d, label, x, angleKind); break;
    case 515: ok = GetBlobIntensity(&n, label, x, &model); isDouble = false; break;
    case 516: ok = GetBlobBoxWidth(&n, label, x); isDouble = false; break;
    case 517: ok = GetBlobBoxHeight(&n, label, x); isDouble = false; break;
    case 519: ok = GetBlobPerimeter(&d, label, x); break;
    case 520: ok = GetBlobCompactness(&d, label, x); break;
    case 521: ok = GetBlobEccentricity(&d, label, x); break;
    case 523: ok = GetBlobM10(&d, label, x); break;
    case 524: ok = GetBlobM01(&d, label, x); break;
    case 525: ok = GetBlobM20(&d, label, x); break;
    case 526: ok = GetBlobM11(&d, label, x); break;
    case 527: ok = GetBlobM02(&d, label, x); break;
    case 528: ok = GetBlobM30(&d, label, x); break;
    case 529: ok = GetBlobM21(&d, label, x); break;
    case 530: ok = GetBlobM12(&d, label, x); break;
    case 531: ok = GetBlobM03(&d, label, x); break;
    case 532: ok = GetBlobAnglePA180(&d, label, x); break;
    case 533: ok = GetBlobAnglePA360(&d, label, x); break;
    case 534: ok = GetBlobAngleMaxPoint(&d, label, x); break;
    case 535: ok = GetBlobRadius(&d, label, x); break;
    case 536: ok = GetBlobRed(&n, label, x); isDouble = false; break;
    case 537: ok = GetBlobGreen(&n, label, x); isDouble = false; break;
    case 538: ok = GetBlobBlue(&n, label, x); isDouble = false; break;
    case 1811: ok = GetBlobBoxX0(&n, label, x); isDouble = false; break;
    case 1812: ok = GetBlobBoxX1(&n, label, x); isDouble = false; break;
    case 1813: ok = GetBlobBoxY0(&n, label, x); isDouble = false; break;
    case 1814: ok = GetBlobBoxY1(&n, label, x); isDouble = false; break;
    case 1821: ok = GetBlobMaxPointX(&n, label, x); isDouble = false; break;
    case 1822: ok = GetBlobMaxPointY(&n, label, x); isDouble = false; break;
    case 1823: n = Percent(scores[label]); isDouble = false; break;
    case 1831: ok = GetBlobPositionX(&d, label, x); break;
    case 1832: ok = GetBlobPositionY(&d, label, x); break;
    default: return Fail(v);
    }
    if (!ok)
        return Fail(v);
    if (isDouble)
        v.number.d = d;
    else
        v.number.i32 = n;
    return true;
}

// Writes a record of fixed shape whatever the flag says. Only the first object is stored, and
// zeros take the place of a missing pose or match so that later fields keep their position.
int CPositionAreaOutput::CObjLocOutput::Save(CZorOStream& s, bool) {
    s.WriteInt(labelStatus);
    s.WriteInt(count);
    const bool any = count > 0 && poses.GetSize() > 0;
    s.WriteDouble(any ? poses[0].origin.x : 0.0);
    s.WriteDouble(any ? poses[0].origin.y : 0.0);
    const bool match = count > 0 && matches.GetSize() > 0;
    // Scale is fixed point with 16384 as 1.0, so 8192 is written as 0.5.
    s.WriteDouble(match ? matches[0].scale / 16384.0 : 0.0);
    s.WriteDouble(any ? AngleOf(poses[0]) : 0.0);
    s.WriteInt(match ? matches[0].hypothesisScore : 0);
    s.WriteInt(match ? matches[0].score : 0);
    s.WriteDouble(deltaX);
    s.WriteDouble(deltaY);
    s.WriteDouble(deltaAngle);
    s.WriteInt(defectCount);
    s.WriteInt(totalDefectSize);
    return 0;
}

bool CPositionAreaOutput::CObjLocOutput::GetResult(CResultValue& v, int resultId, int index) {
    const int i = ObjectIndex(index);
    // Bounded by matches rather than poses, since scale and score come from there; the pose ids
    // are checked separately in CPositionOutput.
    const bool inRange = i >= 0 && i < count && i < matches.GetSize();
    switch (resultId) {
    case 0:
        return Fail(v);
    case 116:
        if (!inRange)
            return Fail(v);
        v.number.d = matches[i].scale / 16384.0;
        return true;
    case 210:
        if (!inRange)
            return Fail(v);
        v.number.i32 = matches[i].score;
        return true;
    case 215:
        v.number.d = deltaX;
        return true;
    case 216:
        v.number.d = deltaY;
        return true;
    case 217:
        v.number.d = deltaAngle;
        return true;
    case 218:
        v.number.i32 = defectCount;
        return true;
    case 219:
        v.number.i32 = totalDefectSize;
        return true;
    case 220:
        v.number.i32 = liveContours.GetCount();
        return true;
    default:
        if (resultId >= 221 && resultId <= 238)
            return ContourResult(v, resultId, i);
        return CPositionOutput::GetResult(v, resultId, index);
    }
}

// Answers true in every case, with 0 for a missing contour, an index out of range or an id without
// a case, so the base class is not asked. To read a contour, first send 221, 227 or 233 with the
// contour's index, then the other ids with a point or junction index.
bool CPositionAreaOutput::CObjLocOutput::ContourResult(CResultValue& v, int resultId, int index) {
    v.number.i32 = 0;
    // 221, 227 and 233 select the contour the array queries read and answer its sizes.
    if (resultId == 221 || resultId == 227 || resultId == 233)
        activeContour = index;
    const CModelContour* c = liveContours.Get(activeContour);
    if (!c)
        return true;
    const CGrowArray<CContourPoint>& edges = c->points;
    // Junctions are both the corners and the zero crossings of the curvature.
    const CJunctionList& corners = c->corners;
    const bool edge = index >= 0 && index < edges.GetCount();
    const bool corner = index >= 0 && index < corners.GetCount();
    switch (resultId) {
    case 221:
        v.number.i32 = edges.GetCount();
        break;
    case 222:
    case 223:
    case 224:
    case 225:
        if (edge) {
            const CContourPoint& p = *edges.At(index);
            // Direction is doubled on the way out: a stored 45 is answered as 90.
            v.number.i32 = resultId == 222   ? p.x
                           : resultId == 223 ? p.y
                           : resultId == 224 ? p.direction * 2
                                             : p.strength;
        }
        break;
    case 227:
    case 233:
        v.number.i32 = corners.GetCount();
        break;
    default:
        if (corner) {
            const CJunction& j = *corners.At(index);
            switch (resultId) {
            case 228:
            case 234:
                v.number.i32 = j.x;
                break;
            case 229:
            case 235:
                v.number.i32 = j.y;
                break;
            case 230:
            case 236:
                v.number.i32 = j.meanStrength;
                break;
            case 231:
                v.number.i32 = j.strength;
                break;
            case 232:
                // Magnitude in whole hundreds with the sign dropped: -250 gives 2, while 231
                // returns -250.
                v.number.i32 = std::abs(j.strength / 100);
                break;
            case 237:
                v.number.i32 = j.turningBefore;
                break;
            case 238:
                v.number.i32 = j.turningAfter;
                break;
            default:
                break;
            }
        }
        break;
    }
    return true;
}

// ---- the output ----

CPositionAreaOutput::CPositionAreaOutput(bool counting, bool label) : m_counting(counting), m_label(label) {
    m_frameValid = 1;
}

CPositionAreaOutput::~CPositionAreaOutput() {
    m_nested.reset();
}

// Drops the previous nested result even when the mode is unchanged, so pointers obtained from it
// become invalid. An unknown mode or a failed allocation leaves m_nested empty, which the other
// methods check for.
void CPositionAreaOutput::SetMode(int mode) {
    m_nested.reset();
    switch (mode) {
    case 0:
        m_nested.reset(new (std::nothrow) CObjLocOutput);
        break;
    case 1:
        m_nested.reset(new (std::nothrow) CIntensityTemplateOutput);
        break;
    case 2:
        m_nested.reset(new (std::nothrow) CBlobOutput);
        break;
    default:
        break;
    }
}

int CPositionAreaOutput::Save(CZorOStream& s) {
    const int r = CSensorOutput::Save(s);
    // A base error is passed on before anything more is written. Without a nested result the
    // record ends after the base part and has no mode byte.
    if (r < 0 || !m_nested)
        return r;
    // The mode goes ahead of the nested data because the three layouts differ and a reader must
    // know which one follows.
    s.WriteChar(static_cast<char>(m_nested->mode));
    return m_nested->Save(s, m_counting);
}

bool CPositionAreaOutput::GetResult(CResultValue& v, int resultId, int secondId) {
    if (m_nested && m_nested->GetResult(v, resultId, secondId))
        return true;
    return CSensorOutput::GetResult(v, resultId, secondId);
}

void CPositionAreaOutput::Clear() {
    // After this, nested results are available again only once SetMode has been called.
    m_nested.reset();
    CSensorOutput::Clear();
}

CShapeOffset* CPositionAreaOutput::FindNearestPose(float x, float y) {
    // With no pose or a single one there is nothing to choose between, so the output's own frame
    // is returned.
    if (!m_nested || m_nested->poses.GetSize() <= 1)
        return &m_frame;
    CZorArray<CShapeOffset>& poses = m_nested->poses;
    int best = 0;
    int bound = 9999999;
    for (int i = 0; i < poses.GetSize(); ++i) {
        // Sum of the x and y distances, cut to whole units: offsets of 3.2 and 4.5 give 7. Poses
        // less than one unit apart in distance can tie, and the strict comparison then keeps the
        // lower index.
        const int d = static_cast<int>(std::fabs(poses[i].origin.x - x) + std::fabs(poses[i].origin.y - y));
        if (d < bound) {
            bound = d;
            best = i;
        }
    }
    // Points into the nested array, so the caller must not keep it past SetMode or Clear. If no
    // distance is below the starting bound, this is pose 0.
    return &poses[best];
}

CShapeOffset* CPositionAreaOutput::GetNearestFrame(const CShapePoint& point) {
    return FindNearestPose(point.x, point.y);
}
