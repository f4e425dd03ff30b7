// Construction, parameter records, persistence and the client records of the 2D Position family.
#include "sensors/position/position_area_sensor.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "imaging/image/image_services.h"
#include "imaging/roi/polymorph.h"
#include "inspection/product/product.h"
#include "vision/matcher/pyramid_matcher.h"

#include <algorithm>

namespace {

constexpr int kTagTimeoutMs = 10000;
constexpr int kRecordTimeoutMs = 2000;
// Bits asked of HasAccessRights: the region has its own right, and the other client records share
// kRightParams.
constexpr uint32_t kRightParams = 2;
constexpr uint32_t kRightRegion = 4;

// The numbers are the codes of the client records and select the branch in Save and Load, so they
// cannot be renumbered without breaking clients.
enum Tag : int {
    kTagModes = 2,
    kTagExtra = 3,
    kTagTemplate = 4,
    kTagBlobExtract = 5,
    kTagBlob = 9,
    kTagModel = 10,
    kTagRetrain = 11,
    kTagEraseRegion = 12,
    kTagClearTallies = 21,
    kTagNothing = 30,
    kTagTaughtPose = 31,
    kTagShowModelEdges = 33,
    kTagTrainTemplate = 45,
    kTagTrainBlob = 46,
};

// Number 14 has two meanings by direction. Save writes section 1 of the locator for it, while
// ReceiveParam takes an incoming 14 as the selected level's edge image and does not pass it to
// Load.
enum ContourTag : int {
    kTagLocator0 = 8,
    kTagLocator1 = 14,
    kTagLevelParams = 16,
    kTagContourFlags = 17,
    kTagEraseContours = 18,
    kTagLocator2 = 22,
    kTagModelParams = 23,
    kTagContourHeaders = 24,
    kTagContourPoints = 25,
    kTagLevelEdgeImage = 14, // client records: the selected level's images
    kTagLevelDirectionImage = 15,
};

// Level images and contour lists of a client (records 14, 15, 24, 25) are not served.
CPort* ReplyPort(TMState* s) {
    return s->peer ? s->peer : s->port;
}

// Sends what has been written to the reply so far as one message. A record therefore has to be
// complete before this is called.
int Flush(TMState* s, int timeoutMs) {
    return MsgStreamSendReply(s->reply, ReplyPort(s), timeoutMs) < 0 ? int(SENSOR_ERR_STREAM) : 0;
}

// A template is cut from an image: no side is longer than this, twice the widest image of any
// camera. The sizes come from clients and files before any pixel does.
constexpr int kMaxTemplateSide = 4096;

// A template of height rows of width bytes, zeroed; false when it cannot be allocated or is larger
// than any image.
bool SizeRows(CRowSet& rows, int width, int height) {
    // Released first, so a refused size or a failed allocation leaves the rows empty. A width or
    // height of 0 or less succeeds and means that there is no template.
    rows.Release();
    if (width <= 0 || height <= 0)
        return true;
    if (width > kMaxTemplateSide || height > kMaxTemplateSide)
        return false;
    if (!rows.SetSize(height, true))
        return false;
    for (int y = 0; y < height; ++y) {
        // A half-allocated template would have rows without memory, so one failure gives up the
        // rest.
        if (!rows[y].SetSize(width, true)) {
            rows.Release();
            return false;
        }
        std::fill_n(rows[y].GetData(), width, uint8_t(0));
    }
    return true;
}

} // namespace

// Kind 1 is the counting tool, and the locator decides from the kind whether it is the label tool.
// Matcher and distance measure are allocated without exceptions and may be null, so their users
// have to check, as DrawObjLocResult does.
CPositionAreaSensor::CPositionAreaSensor(CSensorModule* module, int kind)
    : CSensor(module), m_counting(kind == 1), m_blobParams(kind == 1), m_templateParams(kind == 1),
      m_locator(kind), m_matcher(new (std::nothrow) CPyramidMatcher),
      m_distance(new (std::nothrow) CDistanceMeasure) {
    // The label tool works with point weights in its model and starts in contour mode.
    m_label = m_locator.kindIs2;
    m_locator.model.keepPointWeights = m_label;
    if (m_label)
        m_mode = kModeContour;
    m_threshold.SetDefaultType(3);
    // The third time value, as the other measurement tools set it.
    m_thirdTime = 2;
    // Zero is kept when the driver reports no size, and a negative size is raised to 0, since
    // assign takes an unsigned count. The tallies then have one bin per pixel column, per row and
    // per degree.
    int16_t width = 0, height = 0;
    GetDriverSensorSize(GetCurrentCameraDriver(), &width, &height);
    m_tallies[0].assign(std::max<int>(width, 0), 0);
    m_tallies[1].assign(std::max<int>(height, 0), 0);
    m_tallies[2].assign(360, 0);
}

CPositionAreaSensor::~CPositionAreaSensor() = default;

CSensorOutput* CPositionAreaSensor::CreateOutput() {
    // Null when memory runs out.
    return new (std::nothrow) CPositionAreaOutput(m_counting, m_label);
}

void CPositionAreaSensor::ClearTallies() {
    // The tallies have a mutex of their own, apart from the tool's shared and exclusive lock.
    std::lock_guard<std::mutex> lock(m_tallyLock);
    for (auto& t : m_tallies)
        std::fill(t.begin(), t.end(), 0);
    m_tallyCount = 0;
    // Forgets which image was counted last, together with the counts that it went into.
    m_lastTalliedImage = -1;
}

// Rows and correlation samples are released together, so that no samples of an old template
// outlive its pixels. Callers hold the exclusive lock.
void CPositionAreaSensor::DropTemplate() {
    m_templateRows.Release();
    m_correlation.FreeSamples();
}

// Prepares the correlation from the rows with the current template option. The callers in this
// file do it under the exclusive lock, after the rows are complete.
int CPositionAreaSensor::SetTemplate(const CRowSet& rows) {
    return m_correlation.SetTemplate(rows, static_cast<uint8_t>(m_templateParams.templateOption));
}

// ---- tagged records ----

int CPositionAreaSensor::SaveTemplateRecord(CZorOStream& s) const {
    // Writes width, height and then the rows without padding, the layout that LoadTemplateRecord
    // reads. With no template just the two sizes are written.
    const int w = TemplateWidth(), h = TemplateHeight();
    s.WriteInt(w);
    s.WriteInt(h);
    if (w > 0 && h > 0)
        for (int y = 0; y < h; ++y)
            s.Write(m_templateRows[y].GetData(), w);
    return s.HasFailed() ? SENSOR_ERR_INVALID : 0;
}

// The matcher multiplies by these settings and sizes its windows with them, so a record is taken only
// whole and in range; otherwise it is refused and the tool keeps its settings. The counting search
// sets the selection level itself.
int CPositionAreaSensor::LoadSearchSettings(CZorIStream& s) {
    // The present settings are written to memory first, so they can be read back if the record is
    // refused. The exclusive lock spans the trial, so a holder of the lock elsewhere does not see
    // settings that have not been checked.
    CPieceTableStream kept;
    LockExclusive(-1);
    m_locator.Write(kept, 0);
    m_locator.Read(s, 0);
    const bool taken = !StreamBroken(s) && m_locator.CheckRanges(!m_counting) == 0;
    if (!taken)
        m_locator.Read(kept, 0);
    Unlock();
    return taken ? 0 : int(SENSOR_ERR_INVALID);
}

int CPositionAreaSensor::LoadTemplateRecord(CZorIStream& s) {
    LockExclusive(-1);
    // The old template goes before the new one is read, so a bad record leaves the tool without a
    // template. Sizes of 0 or less do the same but count as success.
    DropTemplate();
    int32_t w = 0, h = 0;
    int r = 0;
    if (s.ReadInt(&w) != 0 || s.ReadInt(&h) != 0 || StreamBroken(s)) {
        r = SENSOR_ERR_INVALID;
    } else if (w > 0 && h > 0) {
        // Read into local rows, so a record that ends early does not leave a partly filled
        // template behind.
        CRowSet rows;
        if (!SizeRows(rows, w, h)) {
            r = SENSOR_ERR_MEMORY;
        } else {
            for (int y = 0; y < h && r == 0; ++y)
                if (s.Read(rows[y].GetData(), w) != 0 || StreamBroken(s))
                    r = SENSOR_ERR_INVALID;
            if (r == 0) {
                // A pending training request is dropped, as the loaded template takes its place.
                m_templateParams.trainRequest = false;
                m_templateRows = rows;
                r = SetTemplate(m_templateRows);
                if (r != 0)
                    DropTemplate();
            }
        }
    }
    Unlock();
    return r;
}

int CPositionAreaSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case kTagModes:
        s.WriteChar(static_cast<char>(m_trainInputBit));
        s.WriteUChar(m_mode);
        return 0;
    case kTagExtra:
        return m_extra.Write(s);
    case kTagTemplate:
        return m_templateParams.Write(s);
    case kTagBlobExtract:
        return m_blobExtract.Write(s);
    case kTagBlob:
        return m_blobParams.Write(s);
    case kTagModel:
        // The content of this record follows the mode. In contour mode it is empty here; SaveAll
        // writes that model itself, after section 2 of the locator.
        if (m_mode == kModeTemplate)
            return SaveTemplateRecord(s);
        if (m_mode == kModeBlob)
            return m_blobModel.WriteValues(s);
        return 0;
    case kTagNothing:
        return 0;
    case kTagLocator0:
        return m_locator.Write(s, 0);
    case kTagLocator1:
        return m_locator.Write(s, 1);
    case kTagLocator2:
        return m_locator.Write(s, 2);
    case kTagModelParams:
        return m_locator.model.WriteParams(s);
    case kTagContourHeaders:
        return m_locator.model.GetCurrentLevel().contours.WriteContours(s);
    default:
        // Tags not handled here, the region among them, belong to the base class.
        return CSensor::Save(s, tag);
    }
}

int CPositionAreaSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case TAG_REGION: {
        const CSensorOutput* earlier = GetOutput(1, 0);
        const bool hadShape = earlier && earlier->m_regionShape.GetShape();
        // A region that follows a reference tool carries the taught pose along when it is moved.
        const CPolymorph* before = GetRegion();
        // The taught pose is moved just when an earlier output had a region shape and the region
        // refers to another tool.
        const bool follows = hadShape && before && before->referenceId != -1 && before->shape;
        // Taken before the base class loads the record, because that load changes the region from
        // which the pose is read.
        const CShapeOffset oldPose = follows ? before->shape->GetPose() : CShapeOffset();
        const int r = CSensor::Load(s, tag);
        if (hadShape)
            m_regionReloaded = true;
        const CPolymorph* after = GetRegion();
        // The move from the old pose to the new one is applied to the taught pose, so the two keep
        // their relation. A region reloaded at the same pose leaves it unchanged.
        if (follows && r == 0 && after && after->shape)
            m_taughtPose = m_taughtPose.Compose(after->shape->GetPose().RelativeTo(oldPose));
        return r;
    }
    case kTagModes: {
        // Read into locals, so a broken record changes neither field.
        char bit = static_cast<char>(m_trainInputBit);
        uint8_t mode = m_mode;
        if (s.ReadChar(&bit) != 0 || s.ReadUChar(&mode) != 0 || StreamBroken(s))
            return SENSOR_ERR_INVALID;
        m_trainInputBit = static_cast<int8_t>(bit);
        // A larger mode is cut to 3. Modes 0 to 2 have a nested result; for 3 SetMode creates
        // none.
        m_mode = std::min<uint8_t>(mode, 3);
        return 0;
    }
    case kTagExtra:
        return m_extra.Read(s);
    case kTagTemplate:
        return m_templateParams.Read(s);
    case kTagBlobExtract:
        return m_blobExtract.Read(s);
    case kTagBlob:
        return m_blobParams.Read(s);
    case kTagModel:
        // The layout of the record depends on m_mode, so the modes record has to be loaded before
        // it. LoadAll keeps this order by reading tag 2 early.
        if (m_mode == kModeTemplate)
            return LoadTemplateRecord(s);
        if (m_mode == kModeBlob) {
            // The request to train is cleared even when the read fails, since the result is
            // returned after it.
            const int r = m_blobModel.ReadValues(s);
            m_blobParams.trainRequest = false;
            return r;
        }
        if (m_mode == kModeContour) {
            LockExclusive(-1);
            // Here the model's parameters alone are read and learning starts anew, with the
            // countdown set from the model. Tag 23 in contrast ends learning and marks section 2
            // as read.
            const int r = m_locator.model.ReadParams(s);
            m_learningCountdown = m_locator.model.weightReference;
            m_locator.section2Read = false;
            m_lastSearchedImage = -1;
            Unlock();
            return r;
        }
        return SENSOR_ERR_INVALID;
    case kTagLocator0:
        return LoadSearchSettings(s);
    case kTagLocator2:
        return m_locator.Read(s, 2);
    case kTagModelParams: {
        LockExclusive(-1);
        int r = m_locator.model.ReadParams(s);
        // The region shape follows the parameters in the same record and is read only if they were
        // good.
        if (r == 0 && !m_locator.model.ReadRoiShape(s))
            r = SENSOR_ERR_INVALID;
        m_learningCountdown = 0;
        m_locator.section2Read = true;
        // The last search was made with the old model, so its image must not pass for already
        // searched.
        m_lastSearchedImage = -1;
        Unlock();
        return r;
    }
    case kTagContourPoints: {
        // A client's edit of one contour's point weights in the working level.
        LockExclusive(-1);
        const int r = m_locator.model.GetCurrentLevel().contours.ReadContourPoints(s);
        Unlock();
        return r == 1 ? 0 : int(SENSOR_ERR_INVALID);
    }
    case kTagLevelParams:
        // The record has no content. Other kinds than the label tool accept it without doing
        // anything.
        if (m_label) {
            LockExclusive(-1);
            m_locator.model.ApplyLevelParams(false);
            Unlock();
        }
        return 0;
    case kTagContourFlags: {
        int32_t n = 0;
        if (s.ReadInt(&n) != 0)
            return SENSOR_ERR_INVALID;
        // Collected outside the lock and moved in at the end, so a short record keeps the old
        // flags. The vector grows with the bytes really read, not with the announced count, so a
        // huge n ends at the first failed read.
        std::vector<int8_t> flags;
        for (int32_t i = 0; i < n; ++i) {
            char c = 0;
            if (s.ReadChar(&c) != 0)
                return SENSOR_ERR_INVALID;
            flags.push_back(static_cast<int8_t>(c));
        }
        LockExclusive(-1);
        // A count of 0 empties the flags, after which the display returns from the model's edges
        // to the matches.
        m_contourFlags = std::move(flags);
        Unlock();
        return 0;
    }
    case kTagEraseContours: {
        if (m_label && m_locator.field58 == -1)
            return -1;
        int32_t n = 0;
        if (s.ReadInt(&n) != 0)
            return SENSOR_ERR_INVALID;
        LockExclusive(-1);
        // The flags were a selection among the contours as they stood, so they are dropped before
        // contours are erased.
        m_contourFlags.clear();
        m_locator.model.cancel = nullptr;
        int r = 0;
        // A byte's position in the record is the index of its contour, and a byte other than 0
        // erases it. If the record ends early, the contours erased so far stay erased and the
        // levels are still updated below.
        for (int32_t i = 0; i < n && r == 0; ++i) {
            char c = 0;
            if (s.ReadChar(&c) != 0)
                r = SENSOR_ERR_INVALID;
            else if (c != 0)
                m_locator.model.EraseContour(i);
        }
        if (n > 0) {
            m_locator.model.ApplyLevelParams(true);
            // Erasing changes the set of points, so the label tool normalizes its weights again,
            // but not while learning is still running.
            if (m_label && m_learningCountdown == 0)
                m_locator.model.NormalizePointWeights(-1);
        }
        Unlock();
        return r;
    }
    case kTagRetrain:
        // This and the next request are just noted as flags; no model is changed here.
        m_retrainRequest = true;
        return 0;
    case kTagEraseRegion:
        m_eraseRequest = true;
        return 0;
    case kTagClearTallies:
        ClearTallies();
        return 0;
    case kTagNothing:
        return 0;
    case kTagTaughtPose:
        m_taughtPose.Read(s);
        return CSensor::Load(s, tag);
    case kTagShowModelEdges:
        m_showModelEdgesOnce = true;
        return 0;
    case kTagTrainTemplate:
        m_templateParams.trainRequest = true;
        return 0;
    case kTagTrainBlob: {
        uint16_t index = 0;
        // On a short record neither the index nor the request is changed, so no training starts
        // with a stale index.
        if (s.ReadUShort(&index) != 0 || StreamBroken(s))
            return SENSOR_ERR_INVALID;
        // The index is checked against the labels of the inspection that learns.
        m_blobParams.trainingBlobIndex = static_cast<int16_t>(index);
        m_blobParams.trainRequest = true;
        return 0;
    }
    default:
        return CSensor::Load(s, tag);
    }
}

namespace {
// SaveAll writes these records one after another without their tag numbers, and LoadAll relies on
// the same sequence. Changing the order or adding a tag makes stored tools unreadable.
constexpr uint8_t kStoredTags[] = {0, 2, 3, 4, 5, 8, 9};
// Clients get section 1 of the locator (14) as well. SendParams writes the tag number before each
// record, so here the reader can tell them apart.
constexpr uint8_t kSentTags[] = {0, 2, 3, 4, 5, 8, 9, 14};
}

// The sequence is the base class, the stored tags, the taught pose and last the model of the
// current mode. LoadAll mirrors it step by step.
int CPositionAreaSensor::SaveAll(CZorOStream& s) {
    int r = CSensor::SaveAll(s);
    if (r != 0)
        return r;
    for (uint8_t tag : kStoredTags)
        if (Save(s, tag) != 0)
            break;
    r = m_taughtPose.Write(s);
    if (s.HasFailed())
        return SENSOR_ERR_STREAM;
    if (m_mode == kModeTemplate || m_mode == kModeBlob) {
        Save(s, kTagModel);
    } else if (m_mode == kModeContour) {
        // Section 2 comes before the model, as LoadAll reads it.
        m_locator.Write(s, 2);
        LockShared(-1);
        m_locator.model.Write(s);
        Unlock();
    }
    return r;
}

int CPositionAreaSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    if (r != 0)
        return r;
    int failed = 0;
    // Stops at the first record that fails, as the position in the stream can no longer be relied
    // on after it.
    for (uint8_t tag : kStoredTags)
        if ((failed = Load(s, tag)) != 0)
            break;
    r = m_taughtPose.Read(s);
    // The model is read just when the records before it were good: m_mode comes from one of them
    // and decides which layout follows.
    if (failed == 0 && !StreamBroken(s) && (m_mode == kModeTemplate || m_mode == kModeBlob)) {
        failed = Load(s, kTagModel);
    } else if (failed == 0 && !StreamBroken(s) && m_mode == kModeContour) {
        failed = Load(s, kTagLocator2);
        LockExclusive(-1);
        if (failed == 0)
            failed = m_locator.model.Read(s);
        Unlock();
    }
    // A loaded tool does not continue learning, and no earlier image counts as searched with the
    // new model.
    m_learningCountdown = 0;
    m_lastSearchedImage = -1;
    // A record that cannot be read fails the load instead of leaving a half-read tool.
    if (failed != 0)
        return failed;
    return StreamBroken(s) ? int(SENSOR_ERR_STREAM) : r;
}

// ---- client records ----

int CPositionAreaSensor::ReceiveTemplateUpload(CMsgStream& in) {
    // An upload takes three steps: -1 gives the size, 0 brings runs of pixels and -2 completes it.
    // SendTemplate sends the same sequence to clients.
    int32_t sub = 0;
    if (in.ReadInt(&sub) != 0)
        return SENSOR_ERR_INVALID;
    switch (sub) {
    case -1: {
        uint16_t w = 0, h = 0;
        if (in.ReadUShort(&w) != 0 || in.ReadUShort(&h) != 0)
            return SENSOR_ERR_INVALID;
        LockExclusive(-1);
        // The old correlation samples are freed along with the rows, and new ones are made at step
        // -2, after the pixels have arrived.
        DropTemplate();
        const bool ok = SizeRows(m_templateRows, w, h);
        Unlock();
        return ok ? 0 : int(SENSOR_ERR_MEMORY);
    }
    case 0: {
        int32_t offset = 0, length = 0;
        // A negative offset or length would write before the rows.
        if (in.ReadInt(&offset) != 0 || in.ReadInt(&length) != 0 || offset < 0 || length < 0)
            return SENSOR_ERR_INVALID;
        LockExclusive(-1);
        const int w = TemplateWidth(), h = TemplateHeight();
        // Pixels that come before a size are ignored.
        if (w > 0 && h > 0) {
            // The offset counts bytes over the whole template: with a width of 100, offset 250 is
            // row 2, column 50. A run of 80 bytes then fills 50 there and the first 30 of row 3.
            int row = offset / w, col = offset % w;
            int left = length;
            // Stops at the last row or when the message is used up, so a length that is too large
            // cannot write past the template.
            while (left > 0 && row < h && in.Available() > 0) {
                const int n = std::min({left, w - col, in.Available()});
                if (in.Read(m_templateRows[row].GetData() + col, n) != 0)
                    break;
                left -= n;
                col += n;
                if (col == w) {
                    col = 0;
                    ++row;
                }
            }
        }
        Unlock();
        return 0;
    }
    case -2: {
        LockExclusive(-1);
        // The uploaded template replaces one that was still to be trained, and it is not reported
        // back as changed.
        m_templateParams.trainRequest = false;
        const int r = SetTemplate(m_templateRows);
        m_templateChanged = false;
        Unlock();
        return r;
    }
    default:
        return 0;
    }
}

int CPositionAreaSensor::ReceiveRecord(CMsgStream& in, int code) {
    switch (code) {
    case 19:
    case 31:
        // Codes 19 and 31 share the cleanup below; 31 also brings the taught pose.
        if (code == 31)
            m_taughtPose.Read(in);
        LockExclusive(-1);
        // Frees what the current mode does not use: the template outside template mode, the model
        // levels outside contour mode. The mode therefore has to be set by an earlier record.
        if (m_mode != kModeTemplate)
            DropTemplate();
        if (m_mode != kModeContour) {
            m_locator.model.ClearLevels();
            m_locator.section2Read = false;
        }
        Unlock();
        return 0;
    case 28: {
        int32_t level = 0;
        // The level is checked here because ReceiveLevelImage later uses the stored selection
        // without a check.
        if (in.ReadInt(&level) != 0 || level < 0 || level >= kLevels)
            return SENSOR_ERR_INVALID;
        LockExclusive(-1);
        const int r = m_locator.model.GetLevel(level).ReadHeader(in);
        // A header that was read well selects its level, and the images that follow in records 14
        // and 15 go there. After a bad header the previous selection stays.
        if (r == 0)
            m_selectedLevel = level;
        Unlock();
        return r == 0 ? 0 : int(SENSOR_ERR_INVALID);
    }
    case 20:
        return ReceiveTemplateUpload(in);
    default:
        return Load(in, code);
    }
}

int CPositionAreaSensor::ReceiveLevelImage(TMState* session, int code) {
    LockExclusive(-1);
    CModelLevel& level = m_locator.model.GetLevel(m_selectedLevel);
    CImageBuffer& image = code == kTagLevelEdgeImage ? level.edgeImage : level.directionImage;
    const bool ok = image.ReceiveFromChannel(session);
    // Makes the next SendParams send the levels again, so that clients see the new image.
    if (ok)
        m_modelChanged = true;
    Unlock();
    return ok ? 0 : int(SENSOR_ERR_MEMORY);
}

int CPositionAreaSensor::ReceiveParam(TMState* session) {
    if (!session || !session->request)
        return SENSOR_ERR_STREAM;
    CMsgStream* in = session->request;
    while (in->Available() > 1) {
        unsigned char code = 0;
        if (in->ReadUChar(&code) != 0)
            return SENSOR_ERR_STREAM;
        // Rights are checked record by record. Records before a refused one have already taken
        // effect, and the rest of the request is dropped.
        if (!HasAccessRights(session, code == TAG_REGION ? kRightRegion : kRightParams))
            return 2;
        // Image records are split off before the others, because they need the session's channel
        // and because 14 means something else in Save.
        const int r = code == kTagLevelEdgeImage || code == kTagLevelDirectionImage
                          ? ReceiveLevelImage(session, code)
                          : ReceiveRecord(*in, code);
        if (r != 0)
            return r;
    }
    return 0;
}

// Sends the size, the pixels and the closing step under the shared lock, so the rows cannot be
// replaced by a load in between. While a template is being trained nothing is sent and the changed
// mark stays set.
int CPositionAreaSensor::SendTemplate(TMState* session) {
    CMsgStream* out = session->reply;
    LockShared(-1);
    const int w = TemplateWidth(), h = TemplateHeight();
    int r = 0;
    if (w > 0 && h > 0 && !m_templateTrainingBusy) {
        out->WriteUChar(20);
        out->WriteInt(-1);
        out->WriteUShort(static_cast<uint16_t>(w));
        out->WriteUShort(static_cast<uint16_t>(h));
        r = Flush(session, kRecordTimeoutMs);
        for (int y = 0; y < h && r == 0; ++y) {
            for (int x = 0; x < w && r == 0;) {
                // Keeps 20 bytes for the record's code and its three integers. At least one byte
                // is taken, since a run of 0 would never end the loop.
                const int room = out->FreeSpace() - 20;
                const int n = std::min(w - x, std::max(room, 1));
                out->WriteUChar(20);
                out->WriteInt(0);
                // The offset that ReceiveTemplateUpload splits into row and column: row 2, column
                // 50 of a template 100 wide is 250.
                out->WriteInt(y * w + x);
                out->WriteInt(n);
                out->Write(m_templateRows[y].GetData() + x, n);
                r = Flush(session, kTagTimeoutMs);
                x += n;
            }
        }
        if (r == 0) {
            out->WriteUChar(20);
            out->WriteInt(-2);
            r = Flush(session, kTagTimeoutMs);
        }
        m_templateChanged = false;
    }
    Unlock();
    return r;
}

// Sends the contour headers, then per level its header followed by the edge and direction images.
// The header has to come first, as it tells the receiver which level the images belong to.
void CPositionAreaSensor::SendModelLevels(TMState* session) {
    CMsgStream* out = session->reply;
    LockShared(-1);
    CModelShapeArray& model = m_locator.model;
    model.GetCurrentLevel().contours.SendContourHeaders(session, kTagContourHeaders);
    for (int i = 0; i < kLevels; ++i) {
        CModelLevel& level = model.GetLevel(i);
        out->WriteUChar(28);
        out->WriteInt(i);
        level.WriteHeader(*out);
        if (Flush(session, kRecordTimeoutMs) != 0)
            break;
        level.edgeImage.SendToChannel(session, 6);
        level.directionImage.SendToChannel(session, 7);
    }
    // The contour points follow for the label tool alone, and just when section 2 has been read.
    if (m_label && m_locator.section2Read)
        model.GetCurrentLevel().contours.SendContourPoints(session, kTagContourPoints);
    Unlock();
    // Cleared even if a send failed, so the levels are not sent again until the model changes or
    // full data is asked for.
    m_modelChanged = false;
    m_fullData = 0;
}

int CPositionAreaSensor::SendParams(TMState* session) {
    int r = CSensor::SendParams(session);
    if (r != 0)
        return r;
    if (!session || !session->reply)
        return SENSOR_ERR_STREAM;
    CMsgStream* out = session->reply;
    for (uint8_t tag : kSentTags) {
        out->WriteUChar(tag);
        Save(*out, tag);
        // From here on a failed send ends the transfer but is still reported as 0; just an error
        // of the base class or a missing reply is passed on.
        if (Flush(session, kTagTimeoutMs) != 0)
            return 0;
    }
    out->WriteUChar(kTagTaughtPose);
    m_taughtPose.Write(*out);
    if (Flush(session, kRecordTimeoutMs) != 0)
        return 0;
    if (m_mode == kModeBlob) {
        out->WriteUChar(kTagModel);
        Save(*out, kTagModel);
        Flush(session, kTagTimeoutMs);
    } else if (m_mode == kModeContour) {
        // Section 2 is sent when it has been read, and before the model's parameters, in the order
        // of their tags.
        if (m_locator.section2Read) {
            out->WriteUChar(kTagLocator2);
            Save(*out, kTagLocator2);
            if (Flush(session, kTagTimeoutMs) != 0)
                return 0;
        }
        out->WriteUChar(kTagModelParams);
        Save(*out, kTagModelParams);
        if (Flush(session, kTagTimeoutMs) != 0)
            return 0;
        // The levels with their images are large, so they go out just after a change of the model
        // or when full data is requested.
        if (m_modelChanged || m_fullData)
            SendModelLevels(session);
    } else if (m_mode == kModeTemplate) {
        SendTemplate(session);
    }
    return 0;
}
