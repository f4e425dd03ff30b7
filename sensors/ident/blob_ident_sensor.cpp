/*
 * Finds blobs in a tool's region, scores them against learned models and reports those that reach
 * the minimum score. A run goes from Inspect to InspectBlob, which thresholds, labels, measures,
 * sorts and matches, calling Learn before the matching when a sample is wanted. The run leaves its
 * findings in a record owned by the output, and GetResult, Save, SendData and DrawResults later
 * answer from that record. Labels 0 to 3 are reserved, so blobs start at label 4 and per-label
 * arrays carry four extra entries in front. The models are shared between tools and used under the
 * global lock, which is taken after the tool's own lock where both are needed.
 */
#include "sensors/ident/blob_ident_sensor.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_store.h"
#include "inspection/acquisition/image_pool.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/record_reader.h"
#include "sensors/common/region_histogram.h"
#include "sensors/sensor_modules.h"
#include "vision/blob/blob_features.h"
#include "vision/threshold/threshold.h"
#include "vision/threshold/threshold_mgr.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

using CBlobFeatures = CBlobFeatureExtractor::CBlobFeatures;
using CBlobModelSet = CGlobalDataModel<CBlobFeatures>;
using CBlobOutput = CIdentificationOutput::CBlobOutput;

constexpr double kPi = 3.14159265358979323846;
// The order of the tool's records in a product: LoadAll and SaveAll both walk this array, so
// reordering it breaks the reading of saved products. Tag 0 has no case in Load or Save here and
// goes to CSensor.
const uint8_t kOwnTags[] = {0, 2, 5, 9};
// Applies to each message of SendData separately, not to the whole blob list.
constexpr int kBlobRecordTimeoutMs = 2000;

// Reasons for a failed run that belong to this tool, returned by InspectBlob and Learn beside the
// general SENSOR_ERR codes.
enum : int {
    kErrContrast = -2,
    kErrNoBlobs = -3,
    kErrMatch = -4,
    kErrScore = -5,
    kErrSmallModel = -7,
    kErrThreshold = -8,
};

// Ids published for clients. The third column must match the cases in the GetResult methods; ids
// that the record refuses are passed on to CSensorOutput::GetResult.
const CResultDesc kIdentResults[] = {
    {"BestMatchScore", "I", 1930, -1, -1},
    {"BestMatchType", "LZOR/String;", 128, -1, -1},
    {"NumObjectIdentified", "I", 35, -1, -1},
    {"Frame", "L$Frame;", 1700, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},
    {"Frame.Y", "D", 1702, -1, -1},
    {"Frame.Angle", "D", 1703, -1, -1},
    {"Line", "L$Line;", 1750, -1, -1},
    {"Point", "L$CShapePoint;", 1720, -1, -1},
    {"ObjectArray.PickPoint.X", "[D", 211, -1, -1},
    {"ObjectArray.PickPoint.Y", "[D", 212, -1, -1},
    {"ObjectArray.PickPoint.Angle", "[D", 213, -1, -1},
    {"ObjectArray.Scale", "[D", 116, -1, -1},
    {"ObjectArray.MatchScore", "[I", 210, -1, -1},
    {"ObjectArray.MatchType", "[LZOR/String;", 226, -1, -1},
};
static_assert(std::size(kIdentResults) == 15);

// Results that exist for blob records. ObjectArray entries are indexed over the identified blobs,
// BlobsInformation entries over the blobs in sorted order.
const CResultDesc kBlobResults[] = {
    {"ObjectArray.BlobIndex", "[I", 1825, -1, -1},
    {"BestMatchBlobIndex", "I", 1931, -1, -1},
    {"NumBlobs", "I", 1824, -1, -1},
    {"Contrast", "D", 20, -1, -1},
    {"BlobsInformation.MatchScore", "[I", 1823, -1, -1},
    {"BlobsInformation.MatchType", "[LZOR/String;", 1826, -1, -1},
    {"BlobsInformation.Area", "[I", 512, -1, -1},
    {"BlobsInformation.Intensity", "[I", 515, -1, -1},
    {"BlobsInformation.Red", "[I", 536, -1, -1},
    {"BlobsInformation.Green", "[I", 537, -1, -1},
    {"BlobsInformation.Blue", "[I", 538, -1, -1},
    {"BlobsInformation.BoundingBox.Width", "[I", 516, -1, -1},
    {"BlobsInformation.BoundingBox.Height", "[I", 517, -1, -1},
    {"BlobsInformation.BoundingBox.X0", "[I", 1811, -1, -1},
    {"BlobsInformation.BoundingBox.X1", "[I", 1812, -1, -1},
    {"BlobsInformation.BoundingBox.Y0", "[I", 1813, -1, -1},
    {"BlobsInformation.BoundingBox.Y1", "[I", 1814, -1, -1},
    {"BlobsInformation.MaxPoint.X", "[I", 1821, -1, -1},
    {"BlobsInformation.MaxPoint.Y", "[I", 1822, -1, -1},
    {"BlobsInformation.Perimeter", "[D", 519, -1, -1},
    {"BlobsInformation.Compactness", "[D", 520, -1, -1},
    {"BlobsInformation.Eccentricity", "[D", 521, -1, -1},
    {"BlobsInformation.Radius", "[D", 535, -1, -1},
    {"BlobsInformation.Position.X", "[D", 1831, -1, -1},
    {"BlobsInformation.Position.Y", "[D", 1832, -1, -1},
    {"BlobsInformation.Angle", "[D", 514, -1, -1},
    {"BlobsInformation.Angle.PA180", "[D", 532, -1, -1},
    {"BlobsInformation.Angle.PA360", "[D", 533, -1, -1},
    {"BlobsInformation.Angle.MaxPoint", "[D", 534, -1, -1},
    {"BlobsInformation.M10", "[D", 523, -1, -1},
    {"BlobsInformation.M01", "[D", 524, -1, -1},
    {"BlobsInformation.M20", "[D", 525, -1, -1},
    {"BlobsInformation.M11", "[D", 526, -1, -1},
    {"BlobsInformation.M02", "[D", 527, -1, -1},
    {"BlobsInformation.M30", "[D", 528, -1, -1},
    {"BlobsInformation.M21", "[D", 529, -1, -1},
    {"BlobsInformation.M12", "[D", 530, -1, -1},
    {"BlobsInformation.M03", "[D", 531, -1, -1},
};
static_assert(std::size(kBlobResults) == 38);

using IntAccessor = bool (*)(int32_t*, int, CBlobFeatureExtractor&);
using DoubleAccessor = bool (*)(double*, int, CBlobFeatureExtractor&);

// Null means the id is no plain integer feature; CBlobOutput::GetResult uses that both to classify
// an id and to fetch its value. Intensity (515) is absent because its getter also needs the
// feature selection.
IntAccessor IntFeature(int id) {
    switch (id) {
    case 512:
        return GetBlobArea;
    case 536:
        return GetBlobRed;
    case 537:
        return GetBlobGreen;
    case 538:
        return GetBlobBlue;
    case 516:
        return GetBlobBoxWidth;
    case 517:
        return GetBlobBoxHeight;
    case 1811:
        return GetBlobBoxX0;
    case 1812:
        return GetBlobBoxX1;
    case 1813:
        return GetBlobBoxY0;
    case 1814:
        return GetBlobBoxY1;
    case 1821:
        return GetBlobMaxPointX;
    case 1822:
        return GetBlobMaxPointY;
    default:
        return nullptr;
    }
}

// Works like IntFeature for floating-point values. Id 514 is absent because its getter needs the
// angle kind of the run.
DoubleAccessor DoubleFeature(int id) {
    switch (id) {
    case 519:
        return GetBlobPerimeter;
    case 520:
        return GetBlobCompactness;
    case 521:
        return GetBlobEccentricity;
    case 535:
        return GetBlobRadius;
    case 1831:
        return GetBlobPositionX;
    case 1832:
        return GetBlobPositionY;
    case 532:
        return GetBlobAnglePA180;
    case 533:
        return GetBlobAnglePA360;
    case 534:
        return GetBlobAngleMaxPoint;
    case 523:
        return GetBlobM10;
    case 524:
        return GetBlobM01;
    case 525:
        return GetBlobM20;
    case 526:
        return GetBlobM11;
    case 527:
        return GetBlobM02;
    case 528:
        return GetBlobM30;
    case 529:
        return GetBlobM21;
    case 530:
        return GetBlobM12;
    case 531:
        return GetBlobM03;
    default:
        return nullptr;
    }
}

// A null deadline means no time limit.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

// Writes the text in its quoted form without the terminating zero, so a reader has to find the end
// by the quotes.
int WriteQuoted(CZorOStream& s, const char* text) {
    const CZORString quoted = QuoteString(text);
    return s.Write(quoted, static_cast<int>(std::strlen(quoted)));
}

// The blob's angle of the kind in radians (0 for kind 3 and above).
double AngleRadians(CBlobFeatureExtractor& x, int label, int kind) {
    double degrees = 0.0;
    // The getter's return value is ignored: the angle stays 0 if the getter fails without writing
    // one.
    if (kind <= 2)
        GetBlobAngle(&degrees, label, x, kind);
    return degrees * kPi / 180.0;
}

// A null table means that feature was not computed in this run, and the caller's placeholder is
// given instead. The label is not range-checked here.
double TableValue(const std::unique_ptr<double[]>& table, int label, double missing) {
    return table ? table[label] : missing;
}

// The feature groups a sort key reads, so that blobs sort by it whatever the scoring selects.
uint16_t SortFeatureGroups(int key) {
    // InspectBlob ORs the result into the flags of the selected features. A key that needs nothing
    // extra gives 0 and so leaves those flags as they are.
    switch (key) {
    case 0:
        return BLOB_FEATURE_AREA;
    case 1:
    case 6:
        return BLOB_FEATURE_AREA | BLOB_FEATURE_PERIMETER;
    case 2:
        return BLOB_FEATURE_AREA | BLOB_FEATURE_CENTROID;
    case 5:
        return BLOB_FEATURE_AREA | BLOB_FEATURE_CENTROID | BLOB_FEATURE_MOMENTS2 | BLOB_FEATURE_ECCENTRICITY;
    case 8:
        return BLOB_FEATURE_AREA | BLOB_FEATURE_CENTROID | BLOB_FEATURE_FARTHEST;
    default:
        return 0;
    }
}

// The identity is static so that the returned reference stays valid after the call when the
// context has no transform.
const CTransform& TransformOf(const CInspectionContext& ctx) {
    static const CTransform identity;
    return ctx.transform ? *ctx.transform : identity;
}

// An explicit port wins, then the session's peer, then the session's own port.
CPort* ReplyPort(TMState* s, CPort* port) {
    if (port)
        return port;
    return s->peer ? s->peer : s->port;
}

// Ties the sensor type number to its factory. CreateSensor returns null when memory runs out,
// instead of throwing.
class CCIdentificationSensorModule136 : public CSensorModule {
public:
    CCIdentificationSensorModule136()
        : CSensorModule(CIdentificationSensor::kType, 1, "Blob Identification", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CIdentificationSensor(this); }
};

} // namespace

// One model list for the whole program, not one for each tool. Loading, learning and matching hold
// the global lock while they use it.
CGlobalObjectMgr& SharedBlobModels() {
    return GetGlobalObjectStore().BlobModels();
}

// ---- result records ----

int CIdentificationOutput::CIdentificationBaseOutput::Save(CZorOStream& s) {
    // The order and widths of these fields are the saved format. CBlobOutput::Save puts its own
    // fields after them.
    s.WriteUShort(bestScore);
    WriteQuoted(s, bestMatchType);
    s.WriteUShort(identifiedCount);
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

bool CIdentificationOutput::CIdentificationBaseOutput::GetResult(CResultValue& v, int resultId, int index) {
    // Just the low 16 bits count and they are read as signed, so 0xFFFF becomes -1, which stands
    // for no particular index.
    const int i = static_cast<int16_t>(index & 0xFFFF);
    switch (static_cast<int16_t>(resultId)) {
    case 1930:
        v.number.i32 = bestScore;
        return true;
    case 128:
        v.string = bestMatchType;
        return true;
    case 35:
        v.number.i32 = identifiedCount;
        return true;
    case 211:
    case 212:
    case 213: {
        // A negative index reads the first identified blob in label order, which need not be the
        // best one.
        const int k = i < 0 ? 0 : i;
        // Both limits are needed: a run that times out after counting the identified blobs has a
        // count but no pick points yet.
        if (k >= identifiedCount || k >= static_cast<int>(pickPoints.size()))
            return false;
        // The angle comes from the direction vector in degrees from -180 to 180; a direction of
        // (0, 1) gives 90. Inspect has already converted these poses to world coordinates.
        const CShapeOffset& p = pickPoints[static_cast<size_t>(k)];
        if (resultId == 211)
            v.number.d = p.origin.x;
        else if (resultId == 212)
            v.number.d = p.origin.y;
        else
            v.number.d = std::atan2(double(p.direction.y), double(p.direction.x)) * 180.0 / kPi;
        return true;
    }
    default:
        return false;
    }
}

// Turns a position in sorted order into a label: position 0 reads order[4], behind the reserved
// entries. A negative position means the best blob, and 0 is returned for a position no blob has.
int CIdentificationOutput::CBlobOutput::LabelAt(int i) const {
    if (i < 0)
        return bestLabel;
    const size_t p = static_cast<size_t>(i) + 4;
    if (p >= order.size() || order[p] >= extractor.labelCount)
        return 0;
    return order[p];
}

// The name follows only when the learned flag is true, so a reader must test the flag first. The
// contrast is stored as the integer in hundredths of a percent.
int CIdentificationOutput::CBlobOutput::Save(CZorOStream& s) {
    CIdentificationBaseOutput::Save(s);
    s.WriteInt(BlobCount());
    s.WriteInt(contrast);
    s.WriteBool(learned);
    if (learned)
        WriteQuoted(s, learnedName);
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

// Handles ids in three groups: those indexed over identified blobs, those indexed over the sorted
// blobs, and the rest, which go to the base record. The same index can therefore name different
// blobs in the first two groups.
bool CIdentificationOutput::CBlobOutput::GetResult(CResultValue& v, int resultId, int index) {
    const int i = static_cast<int16_t>(index & 0xFFFF);
    const int id = static_cast<int16_t>(resultId);
    CBlobFeatureExtractor& x = extractor;
    // Identified blob i (the best blob for a negative i).
    const auto identifiedLabel = [&]() -> int {
        if (i < 0)
            return bestLabel >= 4 ? bestLabel : 0;
        return i < identifiedCount && static_cast<size_t>(i) < identified.size() ? identified[size_t(i)] : 0;
    };
    switch (id) {
    case 116:
        // Blobs are matched without a scale, so an identified blob reports 1.
        if (identifiedLabel() < 4)
            return false;
        v.number.d = 1.0;
        return true;
    case 210:
    case 226: {
        const int l = identifiedLabel();
        // Scores and match types are sized together in InspectBlob, so the one size check covers
        // both.
        if (l < 4 || static_cast<size_t>(l) >= scores.size())
            return false;
        if (id == 210)
            v.number.i32 = scores[size_t(l)];
        else
            v.string = matchTypes[size_t(l)];
        return true;
    }
    case 1825: {
        const int l = identifiedLabel();
        if (l < 4)
            return false;
        // Counts from 0 in label order, so label 6 gives 2 whatever the sort.
        v.number.i32 = l - 4;
        return true;
    }
    default:
        break;
    }
    // An id that passes this test and has no case in the switch below has an integer or a double
    // getter, so the call through DoubleFeature at the end cannot meet a null pointer.
    const bool blobResult = id == 1931 || id == 1824 || id == 20 || id == 1823 || id == 1826 || id == 515 ||
                            id == 514 || IntFeature(id) || DoubleFeature(id);
    if (!blobResult)
        return CIdentificationBaseOutput::GetResult(v, resultId, index);
    const int l = LabelAt(i);
    // With a negative index the label may be a reserved one when no blob is best. It is let
    // through so that the best index, the blob count and the contrast can still be read.
    if (l <= 0 && i >= 0)
        return false;
    switch (id) {
    case 1931: {
        // Gives the best blob's place in sorted order counted from 1: found at order[6] it is 3.
        // The value stays 0 when there is no best blob.
        v.number.i32 = 0;
        for (size_t p = 4; p < order.size(); ++p)
            if (bestLabel >= 4 && order[p] == bestLabel)
                v.number.i32 = static_cast<int32_t>(p - 3);
        return true;
    }
    case 1824:
        v.number.i32 = BlobCount();
        return true;
    case 20:
        // Turns hundredths into percent: 3922 becomes 39.22.
        v.number.d = contrast / 100.0;
        return true;
    case 1823:
        if (static_cast<size_t>(l) >= scores.size())
            return false;
        // Scaled by 100, where id 210 gives the score as stored: a score of 87 reads 8700 here.
        v.number.i32 = scores[size_t(l)] * 100;
        return true;
    case 1826:
        if (static_cast<size_t>(l) >= matchTypes.size())
            return false;
        v.string = matchTypes[size_t(l)];
        return true;
    case 515:
        return GetBlobIntensity(&v.number.i32, l, x, &features) && x.IsBlobLabel(l);
    case 514:
        if (!x.IsBlobLabel(l))
            return false;
        // Angle kinds above 2 define no angle; they succeed with 0 rather than fail.
        v.number.d = 0.0;
        return angleKind > 2 || GetBlobAngle(&v.number.d, l, x, angleKind);
    default:
        break;
    }
    if (IntAccessor f = IntFeature(id))
        return f(&v.number.i32, l, x);
    return DoubleFeature(id)(&v.number.d, l, x);
}

// Without a record, as after Clear or a run that could not allocate one, just the general part is
// written.
int CIdentificationOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    if (record)
        return record->Save(s);
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

// The record is asked first. An id or index it refuses is then offered to the general output, so a
// false from the record is not yet the final answer.
bool CIdentificationOutput::GetResult(CResultValue& v, int resultId, int secondId) {
    if (record && record->GetResult(v, resultId, secondId))
        return true;
    return CSensorOutput::GetResult(v, resultId, secondId);
}

// Dropping the record also frees the extractor it holds, with its work image and feature tables.
void CIdentificationOutput::Clear() {
    record.reset();
    CSensorOutput::Clear();
}

// ---- sensor ----

CIdentificationSensor::CIdentificationSensor(CSensorModule* module) : CSensor(module) {
    m_threshold.SetDefaultType(3);
    // The grey range must be among the threshold statistics because InspectBlob derives the
    // contrast from it.
    m_threshold.SetFlags(THR_STAT_RANGE);
}

// Gives back the references to shared models that loading and learning took for the names in
// ModelNames.
CIdentificationSensor::~CIdentificationSensor() {
    Params.Release(SharedBlobModels());
}

// Reads one tagged record. Settings that an inspection or a save may be using are replaced under
// both locks; tags unknown here go to CSensor.
int CIdentificationSensor::Load(CZorIStream& s, int tag) {
    CRecordReader r(s);
    switch (tag) {
    case 2: {
        int8_t bit = 0;
        uint8_t kind = 0;
        if (!r(bit)(kind).Ok())
            return SENSOR_ERR_STREAM;
        // Read as a signed byte, so a stored -1 becomes 255. InspectBlob treats values from 128 up
        // as no teach input.
        BlobTeachBit = static_cast<uint8_t>(bit);
        // Blobs are the only kind there is.
        IdentKind = 0;
        return 0;
    }
    case 5: {
        // The tool's lock comes before the global one, as in InspectBlob and Learn. Taking them
        // the other way round in one place could deadlock two threads.
        LockExclusive(-1);
        int e = 0;
        {
            CGlobalLockGuard saving;
            e = BlobParams.Read(s);
        }
        Unlock();
        return e == 0 && s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
    }
    case 9: {
        LockExclusive(-1);
        int e = 0;
        {
            CGlobalLockGuard saving;
            // The old names must be released before Read replaces them, or their references could
            // no longer be found. References are then taken for whatever names were read, even
            // after a failed read, so that a later release balances.
            Params.Release(SharedBlobModels());
            e = Params.Read(s);
            AcquireModelReferences(Params.ModelNames, SharedBlobModels());
        }
        Unlock();
        return e == 0 ? 0 : int(SENSOR_ERR_STREAM);
    }
    // Stores the wish to learn and nothing more; a later inspection carries it out. The index is
    // the blob's place in sorted order, counted from 0.
    case kLearnTag: {
        uint16_t index = 0;
        if (!r(index).Ok())
            return SENSOR_ERR_STREAM;
        const CZORString name = ReadQuotedString(s, -1);
        LockExclusive(-1);
        {
            CGlobalLockGuard saving;
            Params.LearnRequest = true;
            Params.LearnBlobIndex = index;
            Params.LearnName = name;
        }
        Unlock();
        return 0;
    }
    default:
        return CSensor::Load(s, tag);
    }
}

// Writes the counterpart of what Load reads for tags 2, 5 and 9. A pending learn request has no
// case here.
int CIdentificationSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 2:
        s.WriteChar(static_cast<char>(BlobTeachBit));
        s.WriteUChar(IdentKind);
        break;
    // Under the global lock, which an inspection also takes where it changes them. Not the tool's
    // own lock: a product is saved under the global lock, and waiting there for a tool an
    // inspection holds would stop that inspection at its next global lock for good.
    case 5: {
        CGlobalLockGuard lock;
        BlobParams.Write(s);
        break;
    }
    case 9: {
        CGlobalLockGuard lock;
        if (Params.Write(s) != 0)
            return SENSOR_ERR_STREAM;
        break;
    }
    default:
        return CSensor::Save(s, tag);
    }
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

int CIdentificationSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    // The tool's records follow those of CSensor. Reading stops at the first failure, since the
    // stream position is then unknown.
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Load(s, kOwnTags[i]);
    return r;
}

// Must write in the same order as LoadAll reads, and likewise stops at the first error.
int CIdentificationSensor::SaveAll(CZorOStream& s) {
    int r = CSensor::SaveAll(s);
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Save(s, kOwnTags[i]);
    return r;
}

int CIdentificationSensor::ReceiveParam(TMState* session) {
    if (session && session->request) {
        // Peek leaves the tag in the stream, so CSensor::ReceiveParam can still read it when the
        // record is not the ignored one. The cast matters where char is signed: tags above 127
        // would otherwise compare as negative.
        char tag = 0;
        // The display record some clients send is not this tool's: accepted and left unread.
        if (session->request->Peek(&tag) == 0 && static_cast<uint8_t>(tag) == kIgnoredTag)
            return 0;
    }
    return CSensor::ReceiveParam(session);
}

// The general parameters go first; if they fail, the tool's own records are not sent.
int CIdentificationSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    return SendTags(session, kOwnTags, static_cast<int>(sizeof kOwnTags));
}

void CIdentificationSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kIdentResults, static_cast<int>(std::size(kIdentResults)));
    // Other kinds would produce no blob record to answer these ids.
    if (IdentKind == 0)
        list.AddTable(kBlobResults, static_cast<int>(std::size(kBlobResults)));
}

// Prepares a fresh record, lets InspectBlob fill it, then publishes the frame and converts the
// pick points. The status of InspectBlob is returned unchanged.
int CIdentificationSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("CIdentificationSensor::Inspect");
    CCpuTimingScope timing(statistic);
    auto* o = static_cast<CIdentificationOutput*>(base);
    if (!o || !ctx.imageManager)
        return SENSOR_ERR_STREAM;
    // Done before the checks that follow, so that a run which fails early cannot show the previous
    // image's blobs.
    o->record.reset();
    if (IdentKind != 0)
        return SENSOR_ERR_INVALID;
    auto* res = new (std::nothrow) CBlobOutput();
    if (!res)
        return SENSOR_ERR_MEMORY;
    // The output owns the record before the work starts. An early return from InspectBlob
    // therefore keeps what was found so far, such as the contrast, for display and results.
    o->record.reset(res);
    res->bestPose.Reset();
    // The default direction, kept when no blob is best or when the angle kind is 3.
    res->bestPose.direction = ctx.positionOffset.direction;
    // The first deadline limits the inspection; the second limits learning and what follows it in
    // the same run.
    res->deadlines[0] = o->m_deadlines[0];
    res->deadlines[1] = o->m_deadlines[1];
    const int status = InspectBlob(ctx, *res);
    const CTransform& t = TransformOf(ctx);
    // Set whatever the status: after a failed run the frame has the reset origin and the inherited
    // direction. It keeps the pixel pose, while the pick points below are changed to world
    // coordinates.
    o->m_frameValid = 1;
    o->m_frame = res->bestPose;
    for (CShapeOffset& p : res->pickPoints) {
        CShapeOffset world;
        t.PixelToWorldPose(p, world);
        p = world;
    }
    return status;
}

// Runs the stages in a fixed order, since later ones use what earlier ones left in the record and
// its extractor. Time is checked between stages, and an expired deadline ends the run with a
// timeout.
int CIdentificationSensor::InspectBlob(CInspectionContext& ctx, CBlobOutput& res) {
    static CTimingStatistic* const statistic = RegisterTimingStatistic("CIdentificationSensor::InspectBlob");
    CCpuTimingScope timing(statistic);
    CImageDraw* im = ctx.imageManager;
    CAlarm* deadline = res.deadlines[0];
    CBlobFeatureExtractor& x = res.extractor;
    if (!ctx.pixelRegion)
        return SENSOR_ERR_OUTSIDE;
    CRunRegion region;
    if (const int r = ctx.pixelRegion->BuildRegion(region, 1, 0); r != 0)
        return r;
    const _POINTPAIR w = im->GetWindow();
    // The region may reach past the image window; clipping keeps later steps inside it. Nothing
    // left means the tool lies outside the image.
    region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    const CIntRect& b = region.bounds;
    // Packs x into the low and y into the high 16 bits: x 10 and y 3 give 3 * 65536 + 10 = 196618.
    // DrawResults unpacks the end corner the same way, so coordinates must fit 16 bits.
    x.windowStart = uint32_t(uint16_t(b.x0)) | uint32_t(uint16_t(b.y0)) << 16;
    x.windowEnd = uint32_t(uint16_t(b.x1)) | uint32_t(uint16_t(b.y1)) << 16;
    if (!x.work.SetWindow(x.windowStart, x.windowEnd) || !x.SetRegion(region))
        return SENSOR_ERR_MEMORY;

    // The settings of this run: a client may change them meanwhile.
    LockShared(-1);
    const CBlobExtractParams blobParams = BlobParams;
    const CThrMgrParams threshold = m_threshold;
    Unlock();

    CThresholdMgr manager;
    manager.Configure(threshold, this, ctx.runKind != RUN_LIVE ? 1 : 0, deadline);
    // Adds the range to the flags Configure has set instead of replacing them; the contrast below
    // depends on it.
    manager.SetRequestedFlags(manager.GetRequestedFlags() | THR_STAT_RANGE);
    const bool bright = blobParams.polarity != 0;
    // The region may cover just part of its bounding box, so the rest of the work image needs a
    // defined value.
    x.work.image.Fill(0);
    // The two output values swap with the polarity, so that the side chosen as blobs gets 1 and
    // the other side 0.
    const int thr = manager.BinarizeRegionToImage(*im, &x.work.image, CPackedPoint(b.x0, b.y0), region,
                                                  bright ? 0 : 1, bright ? 1 : 0);
    // Tested before the result, so that a threshold step stopped by the clock is reported as a
    // timeout and not as a threshold error.
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    if (thr != 0)
        return kErrThreshold;
    CChannelStatistics statistics;
    manager.GetStatistics(statistics);
    // Scales a grey range of 0 to 255 to hundredths of a percent; adding 127 rounds to nearest. A
    // range of 100 gives (1000000 + 127) / 255 = 3922, which is 39.22 percent.
    res.contrast = (statistics.range * 10000 + 127) / 255;
    res.threshold = manager.GetThreshold();
    // Tested before the extraction, to spare labelling an image without enough contrast. The
    // contrast and threshold are already in the record and can still be shown.
    if (blobParams.ContrastTooLow(res.contrast))
        return kErrContrast;
    if (const int r = blobParams.ExtractBlobs(x, deadline); r != 0)
        return r;
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;

    // Sized by label count, reserved labels included, so a label indexes these arrays directly.
    // Blobs start as not identified, and the order starts as plain label order.
    const int L = x.labelCount;
    res.notIdentified.assign(size_t(L), 1);
    res.scores.assign(size_t(L), 0);
    res.matchTypes.assign(size_t(L), CZORString());
    res.order.resize(size_t(L));
    for (int i = 0; i < L; ++i)
        res.order[size_t(i)] = static_cast<uint16_t>(i);
    // Comes after the sizing above because DrawResults compares the array size with the label
    // count before it draws the runs.
    if (x.BlobCount() == 0)
        return kErrNoBlobs;

    const CZORImage* image = im->GetCurrentImage() ? im->GetCurrentImage() : im->GetImage();
    const bool colour = image && image->IsColor();
    // Exclusive because this block may change the parameters, not just read them. The tool's lock
    // again comes before the global one.
    LockExclusive(-1);
    uint16_t mask = 0;
    uint8_t level = 0, sortKey = 0;
    bool teach = false, requested = false;
    {
        CGlobalLockGuard saving; // a save reads the parameters under it
        // Grey images have no colour to compare: the stored selection loses it for good.
        if (!colour)
            Params.FeatureMask &= static_cast<uint16_t>(~BLOB_SELECT_COLOR);
        mask = Params.FeatureMask;
        level = Params.FeatureLevel;
        sortKey = Params.SortFeature;
        // A teach signal counts in live runs alone and with a valid input bit. It marks the
        // product as modified and drops the name left by an earlier request.
        if (ctx.runKind == RUN_LIVE && BlobTeachBit < 128 && IsTrainingRequested(im, BlobTeachBit)) {
            SetProductModified(1);
            Params.LearnName = "";
            teach = true;
        }
        requested = Params.LearnRequest;
    }
    Unlock();
    // Kept with the results so that later display, sending and result queries use the settings of
    // this run, even if a client has changed them since.
    res.featureMask = mask;
    res.angleKind = level;

    float weights[CBlobFeatures::kWeights];
    // Equal weights: no selected feature counts more than another in the score.
    std::fill_n(weights, CBlobFeatures::kWeights, 1.0f);
    res.features.SetSelection(weights, mask, level);
    // Computes what the scoring selects together with what the sort key reads; otherwise sorting
    // could meet a feature that was not measured.
    if (const int r =
            ComputeBlobFeatures(res.features.computationFlags | SortFeatureGroups(sortKey), x, im, deadline);
        r != 0)
        return r;
    // Keys without a sort (3, 4, 7, 9 and 10) keep the label order.
    if (sortKey != 10)
        SortBlobsByFeature(x, sortKey, res.order.data(), im->GetPitch());
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;

    // A client's request is served in output buffer 1 and a teach signal in buffer 0. In other
    // buffers a request simply stays pending.
    if ((requested && ctx.outputBuffer == 1) || (teach && ctx.outputBuffer == 0)) {
        if (const int r = Learn(ctx, res, teach, weights); r != 0)
            return r;
        // Learning may have used up the normal time, so the remaining steps run against the
        // longer-lived second deadline of this run.
        deadline = res.deadlines[1];
    }

    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    // Read after Learn, so a model that was just learned takes part in the matching of this same
    // image. The copies let the lock go before the matching.
    LockShared(-1);
    const CModelNameList names = Params.ModelNames;
    const uint8_t minScore = Params.MinScore;
    Unlock();
    bool matched;
    {
        // Other tools learn into the shared list meanwhile.
        CGlobalLockGuard lock;
        matched = res.features.MatchModelList(x, names.GetData(), names.GetSize(), res.scores.data(),
                                              res.matchTypes.data(), deadline);
    }
    // A failed match is put down to time if the deadline has passed, and to the matching itself
    // otherwise.
    if (!matched)
        return Expired(deadline) ? int(SENSOR_ERR_TIMEOUT) : kErrMatch;

    // Label 1 is a reserved label and stands for no best blob; users of the record test for 4 or
    // more.
    res.bestLabel = 1;
    res.bestScore = 0;
    res.identifiedCount = 0;
    // Only a score above every earlier one makes a blob the best: the lowest label wins a tie, and
    // blobs no model scored above 0 are never the best.
    for (int l = 4; l < L; ++l) {
        const uint16_t score = res.scores[size_t(l)];
        if (score > res.bestScore) {
            res.bestLabel = static_cast<uint16_t>(l);
            res.bestScore = score;
            res.bestMatchType = res.matchTypes[size_t(l)];
        }
        // With a minimum of 80, scores of 85, 90, 90 and 40 for labels 4 to 7 identify three blobs
        // and make label 5 the best. A minimum of 0 identifies all blobs, even those no model
        // scored.
        if (score >= minScore) {
            res.notIdentified[size_t(l)] = 0;
            ++res.identifiedCount;
        }
    }
    int status = 0;
    // The label is withdrawn, but the score and model name stay in the record, so a client can see
    // how close the nearest match came.
    if (res.bestScore < minScore) {
        res.bestLabel = 1;
        status = kErrScore;
    }
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    res.identified.clear();
    res.pickPoints.clear();
    // Walks the labels upwards, so identified and pickPoints stay parallel and in label order, not
    // in sort order. Angle kinds above 2 give an angle of 0 and so the direction (1, 0).
    for (int l = 4; l < L; ++l) {
        if (res.notIdentified[size_t(l)])
            continue;
        double cx = 0, cy = 0;
        GetBlobPositionX(&cx, l, x);
        GetBlobPositionY(&cy, l, x);
        const double a = AngleRadians(x, l, level);
        res.pickPoints.emplace_back(CShapePoint(float(cx), float(cy)),
                                    CShapePoint(float(std::cos(a)), float(std::sin(a))));
        res.identified.push_back(static_cast<uint16_t>(l));
    }
    if (res.bestLabel >= 4) {
        double cx = 0, cy = 0;
        GetBlobPositionX(&cx, res.bestLabel, x);
        GetBlobPositionY(&cy, res.bestLabel, x);
        res.bestPose.origin = CShapePoint(float(cx), float(cy));
        // Kind 3 means no orientation: the direction Inspect took from the position offset stays.
        if (level != 3) {
            const double a = AngleRadians(x, res.bestLabel, level);
            res.bestPose.direction = CShapePoint(float(std::cos(a)), float(std::sin(a)));
        }
    }
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    return status;
}

// Takes one blob of the current image as a sample, adds it to an existing or new shared model and
// lists that model in this tool. The extractor must already hold labelled blobs and res.order must
// be sorted. The whole step runs under the tool's exclusive lock, so the caller must not hold it.
int CIdentificationSensor::Learn(CInspectionContext& ctx, CBlobOutput& res, bool teach,
                                 const float* weights) {
    CBlobFeatureExtractor& x = res.extractor;
    CAlarm* deadline = res.deadlines[1];
    LockExclusive(-1);
    // Unlocks on each of the many returns below.
    struct Release {
        CSensor* s;
        ~Release() { s->Unlock(); }
    } release{this};
    const int L = x.labelCount;
    int label = 0;
    if (teach) {
        const std::vector<uint8_t> every(size_t(L), 1);
        // Without a sort, under key 10, the largest blob is taught; otherwise the first in sorted
        // order. order[4] exists because InspectBlob returns earlier when there are no blobs.
        label = Params.SortFeature == 10 ? FindLargestMarkedBlob(x, every.data()) : res.order[4];
    } else {
        // A position no blob has in this image is refused rather than learning another blob.
        const int p = Params.LearnBlobIndex + 4;
        label = p < L ? res.order[size_t(p)] : 0;
        if (label < 4) {
            CGlobalLockGuard saving;
            Params.LearnRequest = false;
            return SENSOR_ERR_INVALID;
        }
    }
    const CZORImage* image = ctx.imageManager->GetCurrentImage() ? ctx.imageManager->GetCurrentImage()
                                                                 : ctx.imageManager->GetImage();
    // The sample is measured with the full selection rather than the tool's current one; for grey
    // images bit 0x800 is left out.
    const uint16_t all = image && image->IsColor() ? 0xFFF : 0x7FF;
    CBlobFeatures learned;
    learned.SetSelection(weights, all, res.angleKind);
    // Measures whatever the full selection needs beyond this run's features. A failure here leaves
    // the request set, so a later run can try again.
    if (const int r = ComputeBlobFeatures(learned.computationFlags, x, ctx.imageManager, deadline); r != 0)
        return r;
    learned.TakeFromBlob(x, 0, label);
    // The minimum size applies only if the area is among the compared features: 9 is refused and
    // 10 accepted. Refusal ends the request.
    if ((res.featureMask & BLOB_SELECT_AREA) && learned.values.area < 10.0) {
        CGlobalLockGuard saving;
        Params.LearnRequest = false;
        return kErrSmallModel;
    }
    // Held to the end of the method, because the model list, its saving and the tool's parameters
    // must change together as seen by other tools and by a product save.
    CGlobalLockGuard lock;
    CGlobalObjectMgr& models = SharedBlobModels();
    CBlobModelSet* model = nullptr;
    // A client request with the name of an existing model adds a sample to it. A teach signal
    // skips the lookup and so makes a new model.
    if (!teach)
        model = dynamic_cast<CBlobModelSet*>(models.FindByName(Params.LearnName));
    if (!model) {
        CGlobalDataObject* created = models.CreateUnique();
        model = dynamic_cast<CBlobModelSet*>(created);
        // A new object of another type cannot take the sample and is removed again, so that no
        // unusable entry stays in the shared list.
        if (created && !model)
            models.RemoveAndDelete(created);
    }
    if (!model) {
        Params.LearnRequest = false;
        return SENSOR_ERR_STREAM;
    }
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    // Once AddHead succeeds the model's list holds the sample; until then it belongs to this
    // method, which deletes it on failure. Deleting null is harmless.
    auto* sample = new (std::nothrow) CBlobFeatures(learned);
    if (!sample || !model->Elements().AddHead(sample)) {
        delete sample;
        return SENSOR_ERR_MEMORY;
    }
    models.Save();
    models.NoteChange();
    Params.LearnRequest = false;
    // Asked from the model, since a newly created one need not have the requested name.
    const CZORString name = model->GetName();
    if (!ModelNamesContain(Params.ModelNames, Params.LearnName) &&
        !ModelNamesContain(Params.ModelNames, name)) {
        // The use count rises only together with a new entry in ModelNames, so that releasing the
        // names later takes back exactly what was counted.
        if (AppendModelName(Params.ModelNames, name))
            ++model->m_useCount;
    }
    res.learned = true;
    res.learnedName = name;
    return 0;
}

// Answers a display request from the stored record: kind 1 sends the grey histogram with the
// threshold, kind 3 the blob list. A missing record is no error and sends nothing.
int CIdentificationSensor::SendData(CImageDraw* im, CSensorOutput* base, int kind, TMState* session,
                                    CPort* port) {
    auto* o = static_cast<CIdentificationOutput*>(base);
    if (!o || !im || !session || !session->reply)
        return SENSOR_ERR_MEMORY;
    CRunRegion region;
    if (o->m_regionShape.BuildRegion(region, 1, 0) < 0)
        return SENSOR_ERR_MEMORY;
    const _POINTPAIR w = im->GetWindow();
    if (!region.IsEmpty())
        region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    auto* res = dynamic_cast<CBlobOutput*>(o->record.get());
    if (kind == 1) {
        if (IdentKind != 0 || !res)
            return 0;
        uint32_t bins[256];
        if (const int r = RegionGreyHistogram(o->m_regionShape.GetShape(), *im, bins); r != 0)
            return r;
        return SendToolHistogram(*this, *im, *o, session, port, bins, res->threshold, 1);
    }
    if (kind != 3)
        return -71;
    if (IdentKind != 0 || !res)
        return 0;
    CBlobFeatureExtractor& x = res->extractor;
    const int L = x.labelCount;
    // A run that ended before its arrays were sized, for example on low contrast, has no list that
    // could be indexed by label.
    if (res->notIdentified.size() != size_t(L) || res->order.size() != size_t(L) ||
        res->scores.size() != size_t(L))
        return 0;
    CMsgStream* out = session->reply;
    CPort* to = ReplyPort(session, port);
    const int image = im->GetImageIndex();
    const uint16_t handle = GetProductHandle(m_product);
    // Sends what has been written so far as one message. The first failure ends the transfer, so a
    // client may receive a list without its closing message.
    auto send = [&] { return MsgStreamSendAsync(out, to, kBlobRecordTimeoutMs) < 0 ? SENSOR_ERR_STREAM : 0; };
    // The list goes out as an opening message 32, messages 34 told apart by a nibble (0 for the
    // summary, 2 once, then 1 for each blob) and a closing 33. The order and width of the fields
    // are the protocol.
    StreamWriteUChar(out, 32);
    StreamWriteInt(out, image);
    StreamWriteShort(out, static_cast<int16_t>(handle));
    StreamWriteShort(out, static_cast<int16_t>(m_id));
    StreamWriteInt(out, o->m_outputNumber);
    StreamWriteChar(out, 3);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    StreamWriteUChar(out, 34);
    StreamWriteNibble(out, 0);
    StreamWriteInt(out, res->BlobCount());
    StreamWriteUShort(out, res->featureMask);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    StreamWriteUChar(out, 34);
    StreamWriteNibble(out, 2);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    for (int p = 4; p < L; ++p) {
        const int l = res->order[size_t(p)];
        StreamWriteUChar(out, 34);
        StreamWriteNibble(out, 1);
        // The same zero-based place in sorted order that a learn request sends back as its blob
        // index.
        StreamWriteUShort(out, static_cast<uint16_t>(p - 4));
        StreamWriteUChar(out, res->notIdentified[size_t(l)]);
        // A feature that was not computed still takes its place in the message, as -1, -10000 or
        // 0, so that the following fields do not shift.
        StreamWriteInt(out, x.area ? static_cast<int32_t>(x.area[l]) : -1);
        StreamWriteDouble(out, TableValue(x.perimeter, l, -10000.0));
        StreamWriteDouble(out, TableValue(x.centroidX, l, -10000.0));
        StreamWriteDouble(out, TableValue(x.centroidY, l, -10000.0));
        double angle = -10000.0;
        // Restores the placeholder in case the getter changed the value before it failed.
        if (res->angleKind <= 2 && !GetBlobAngle(&angle, l, x, res->angleKind))
            angle = -10000.0;
        StreamWriteDouble(out, angle);
        StreamWriteUChar(out, x.meanGrey ? x.meanGrey[l] : 0);
        StreamWriteDouble(out, TableValue(x.eccentricity, l, -10000.0));
        StreamWriteDouble(out, TableValue(x.compactness, l, -10000.0));
        // Box corners are inclusive: x0 = 5 and x1 = 9 give a width of 5.
        StreamWriteUShort(out, x.boxes ? static_cast<uint16_t>(x.boxes[l].x1 - x.boxes[l].x0 + 1) : 0);
        StreamWriteUShort(out, x.boxes ? static_cast<uint16_t>(x.boxes[l].y1 - x.boxes[l].y0 + 1) : 0);
        StreamWriteDouble(out, TableValue(x.radius, l, -10000.0));
        StreamWriteUChar(out, x.meanRed ? x.meanRed[l] : 0);
        StreamWriteUChar(out, x.meanGreen ? x.meanGreen[l] : 0);
        StreamWriteUChar(out, x.meanBlue ? x.meanBlue[l] : 0);
        StreamWriteDouble(out, res->scores[size_t(l)]);
        WriteQuoted(*out, res->matchTypes[size_t(l)]);
        if (send() != 0)
            return SENSOR_ERR_STREAM;
    }
    StreamWriteUChar(out, 33);
    StreamWriteInt(out, static_cast<int32_t>(GetImageSlotImageId(im->GetImageIndex())));
    StreamWriteShort(out, static_cast<int16_t>(handle));
    StreamWriteShort(out, static_cast<int16_t>(m_id));
    StreamWriteChar(out, 3);
    return send();
}

// Paints the labelled runs first and the mark of the best blob over them. Everything comes from
// the record, except the display setting, which is read as it is now.
int CIdentificationSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CIdentificationOutput*>(base);
    if (!o || !o->record)
        return SENSOR_ERR_MEMORY;
    if (IdentKind != 0 || !ctx.imageManager)
        return 0;
    auto* res = dynamic_cast<CBlobOutput*>(o->record.get());
    if (!res)
        return 0;
    CImageDraw& draw = *ctx.imageManager;
    const CDrawColors& colours = GetDrawColors();
    CBlobFeatureExtractor& x = res->extractor;
    const CRLEImage& runs = x.work.runs;
    // The run image has a border of one pixel on each side: its row 1 and column 1 fall on y0 and
    // x0 in the image, and its outermost rows and columns are not drawn.
    const int x0 = x.OriginX() + 1, y0 = x.OriginY() + 1;
    const int bx1 = static_cast<int>(x.windowEnd & 0xFFFF), by1 = static_cast<int>(x.windowEnd >> 16);
    const uint8_t display = BlobParams.displaySetting;
    // A record whose run ended before labelling was complete has nothing to paint.
    if (runs.rowTable && res->notIdentified.size() == size_t(x.labelCount)) {
        for (int r = 1; r + 1 < runs.rows; ++r) {
            const int y = y0 + r - 1;
            if (y > by1)
                break;
            int start = 0;
            for (const CRLERun* run = runs.RowBegin(r); run != runs.RowEnd(r); ++run) {
                const int label = run->value, end = run->end;
                const int first = std::max(start, 1), last = std::min<int>(end, runs.width - 2);
                // A run stores just its end, so its start is one past the previous end: ends of 3
                // and 7 make the second run 4 to 7. This must happen before the skips below, or
                // the next run would start too early.
                start = end + 1;
                if (first > last || label < 0)
                    continue;
                // Stays -1 for runs that are not to be painted. Identified blobs are green; other
                // blobs are 192 for display settings 0 and 1 and black above; reserved labels are
                // painted for setting 0 alone.
                int colour = -1;
                if (label >= 4 && label < x.labelCount) {
                    colour = !res->notIdentified[size_t(label)] ? colours.Green.load()
                             : display <= 1                     ? 192
                                                                : colours.Black.load();
                } else if (display == 0) {
                    const int reserved[4] = {10, 64, colours.Yellow.load(), colours.Red.load()};
                    colour = label < 4 ? reserved[label] : colours.Black.load();
                }
                if (colour < 0)
                    continue;
                // Cut at the right edge of the inspected window, as the row test above does for
                // the bottom.
                draw.DrawLine(x0 + first - 1, y, std::min(x0 + last - 1, bx1), y, 0,
                              static_cast<uint8_t>(colour));
            }
        }
    }
    if (res->bestLabel >= 4) {
        double cx = 0, cy = 0;
        GetBlobPositionX(&cx, res->bestLabel, x);
        GetBlobPositionY(&cy, res->bestLabel, x);
        draw.DrawCircle(cx, cy, 7, colours.Blue);
        // Adding 0.5 before the cast rounds to the nearest pixel for the non-negative positions of
        // an image.
        const int px = static_cast<int>(cx + 0.5), py = static_cast<int>(cy + 0.5);
        draw.DrawCross(px, py, 7, 0, colours.Blue);
        // Without an orientation no pointer is drawn. Otherwise it is 20 pixels long: from x = 50
        // at angle 0 it ends at x = 70.
        if (res->angleKind != 3) {
            const double a = AngleRadians(x, res->bestLabel, res->angleKind);
            draw.DrawLine(px, py, static_cast<int>(cx + 20 * std::cos(a) + 0.5),
                          static_cast<int>(cy + 20 * std::sin(a) + 0.5), 0, colours.Blue);
        }
    }
    return 0;
}

// The static object is built on the first call and lives until the program ends; further calls do
// not create another module.
void RegisterBlobIdentificationSensorModule() {
    static CCIdentificationSensorModule136 module;
}
