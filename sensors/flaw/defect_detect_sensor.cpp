/*
 * Finds defects by subtracting a learned reference image from the live one and grouping what
 * exceeds a threshold into blobs. RunInspect works out where the model lies, trains a model when
 * none fits, and may scale brightness; Compare then aligns, subtracts, widens the tolerance mask
 * while learning, and judges blob count and area. The output carries the difference, blobs,
 * histogram and pose on to DrawResults, SendData and GetResult. The sensor holds the model, anchor
 * and learning count, which the tool's own records, received images and inspections change under
 * the exclusive lock. Settings travel as tagged records whose field order Save and LoadLocked must
 * keep alike.
 */
#include "sensors/flaw/defect_detect_sensor.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/draw_colors.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image.h"
#include "imaging/image/image_buffer.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/record_reader.h"
#include "sensors/common/region_histogram.h"
#include "sensors/sensor_modules.h"
#include "vision/blob/blob_features.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/filters/subtract_filter.h"
#include "vision/filters/warp_filters.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// LoadAll reads the records in the order SaveAll writes them, and neither puts a tag byte between
// them, so changing this order changes the file format. The poses of tag 30 come last.
const uint8_t kFileTags[] = {0, 1, 2, 3, 4, 5, 30};
// Tag 3, the whole model, is left out because SendParams sends its two images separately, and only
// when they changed.
const uint8_t kSendTags[] = {0, 1, 2, 4, 5, 30};

const CResultDesc kDefectResults[] = {
    {"DefectCount", "I", 35, -1, -1},
    {"Image", "L$ZorImage", 800, -1, -1},
    {"TotalDefectArea", "I", 539, -1, -1},
};

// A rotation whose unit vector differs from none by at most this (in 1/16384) is shifted only.
constexpr int kRotationSlack = 16;

// A null deadline means no time limit.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

CZORImage* NewImage(bool colour) {
    if (colour)
        return new (std::nothrow) CColorImage();
    return new (std::nothrow) CImageBuffer();
}

// Windows include both corners, so x1 == x0 is one pixel wide and x1 < x0 is an empty image.
bool HoldsPixels(const CZORImage* image) {
    return image && image->x1 >= image->x0 && image->y1 >= image->y0 && image->GetPlaneRows(PLANE_GREY);
}

// The x goes into the low 16 bits and the y into the high 16. Casting through uint16_t keeps the
// sign bits of a negative x out of y: (-1, 2) packs to 0x0002FFFF.
uint32_t Pack(int x, int y) {
    return static_cast<uint16_t>(x) | static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16;
}

// A copy of the image moved by (dx, dy), over the box; pixels from outside the source are `outside`.
CZORImage* ShiftedCopy(const CZORImage& source, int dx, int dy, const CIntRect& box, uint8_t outside) {
    // The new image has the source's colour kind. Null comes back when there is no memory for it
    // or its window.
    const bool colour = source.IsColor();
    std::unique_ptr<CZORImage> copy(NewImage(colour));
    if (!copy || !copy->SetWindow(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1), 1))
        return nullptr;
    int first = 0, last = 0;
    PairPlanes(colour, &first, &last);
    if (colour)
        last = 4; // the intensity plane follows as well
    for (int plane = first; plane <= last; ++plane) {
        uint8_t** s = source.GetPlaneRows(plane);
        uint8_t** t = copy->GetPlaneRows(plane);
        if (!s || !t)
            continue;
        // Each target pixel fetches its source pixel backwards, which leaves no holes: with dx =
        // 5, target x = 12 reads source x = 7. Rows are indexed by image coordinates, not from
        // zero.
        for (int y = box.y0; y <= box.y1; ++y)
            for (int x = box.x0; x <= box.x1; ++x)
                t[y][x] = source.ContainsPoint(x - dx, y - dy) ? s[y - dy][x - dx] : outside;
    }
    copy->valid = 1;
    // The caller takes ownership.
    return copy.release();
}

// A pose record: four doubles; false when the record ends early.
bool ReadPose(CZorIStream& s, CShapeOffset& pose) {
    double v[4] = {};
    for (double& d : v)
        if (s.ReadDouble(&d) != 0)
            return false;
    // The pose is assigned only after all four values are in, so a short record leaves the
    // caller's pose as it was.
    pose = CShapeOffset(CShapePoint(static_cast<float>(v[0]), static_cast<float>(v[1])),
                        CShapePoint(static_cast<float>(v[2]), static_cast<float>(v[3])));
    return true;
}

class CCDefectDetectSensorModule70 : public CSensorModule {
public:
    CCDefectDetectSensorModule70() : CSensorModule(CDefectDetectSensor::kType, 1, "Defect Detection", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CDefectDetectSensor(this); }
};

} // namespace

// ---- output ----

void CDefectDetectOutput::ResetResults() {
    defectCount = 0;
    totalDefectArea = 0.0;
    // A box starting at -1 tells DrawResults that no comparison got as far as a difference image.
    defectBox = CIntRect(-1, -1, -1, -1);
    difference.reset();
    display.reset();
    blobs.FreeTables();
    // The bins themselves stay as they are; this flag alone stops SendData from sending them until
    // Compare has counted again.
    histogramValid = false;
}

// The pose stays: it carries the anchoring from run to run.
void CDefectDetectOutput::Reset() {
    ResetResults();
    CSensorOutput::Reset();
}

// Like Reset, this leaves the pose alone, so the anchoring survives it.
void CDefectDetectOutput::Clear() {
    ResetResults();
    CSensorOutput::Clear();
}

int CDefectDetectOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    s.WriteInt(defectCount);
    s.WriteDouble(totalDefectArea);
    s.WriteInt(remainingLearnImages);
    s.WriteInt(blobs.labelCount);
    // A run that ended before the subtraction has no difference image, so the camera's own kind is
    // written instead.
    s.WriteBool(difference ? difference->IsColor() : colourCamera);
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

bool CDefectDetectOutput::GetResult(CResultValue& v, int resultId, int index) {
    // Only the low 16 bits of the id choose the result.
    switch (static_cast<int16_t>(resultId)) {
    case 35:
        v.number.i32 = defectCount;
        return true;
    case 539:
        // The area is summed as a double and cut to a whole number here.
        v.number.i32 = static_cast<int32_t>(totalDefectArea);
        return true;
    case 800:
        if (!difference)
            return false;
        // The pointer stays owned by the output and is valid only until the next reset or the next
        // difference image.
        v.data = difference.get();
        return true;
    // Hands out the blob extractor itself; this id is not listed in kDefectResults.
    case 144:
        v.data = &blobs;
        return true;
    default:
        return CSensorOutput::GetResult(v, resultId, index);
    }
}

// ---- sensor ----

CDefectDetectSensor::CDefectDetectSensor(CSensorModule* module) : CSensor(module) {
    DefectBlobParams.eightConnected = 1;
    DefectBlobParams.keepEdgeBlobs = 1;
    DefectBlobParams.minimumArea = 100;
    // One opening step, of size 0 until a client sets one: it leaves the defect pixels as they are.
    DefectBlobParams.stepKind[0] = 2;
    DefectBlobParams.maximumBlobCount = 5000;
}

CSensorOutput* CDefectDetectSensor::CreateOutput() {
    return new (std::nothrow) CDefectDetectOutput();
}

int CDefectDetectSensor::Load(CZorIStream& s, int tag) {
    // A new region moves the placement the anchor was computed from. The flag makes the next run
    // derive a new anchor from the pose kept in the output.
    if (tag == TAG_REGION) {
        const int r = CSensor::Load(s, tag);
        m_reanchor = true;
        return r;
    }
    if (tag >= TAG_NAME)
        return CSensor::Load(s, tag);
    // The model, the mask and the settings an inspection reads change under the exclusive lock.
    LockExclusive(-1);
    const int r = LoadLocked(s, tag);
    Unlock();
    return r;
}

// Runs with the exclusive lock held by Load. A record that ends early gives SENSOR_ERR_STREAM.
int CDefectDetectSensor::LoadLocked(CZorIStream& s, int tag) {
    CRecordReader r(s);
    // Turns any non-zero byte into 1, so a saved flag is 0 or 1 whatever the client sent.
    const auto flag = [](uint8_t& v) { v = v != 0 ? 1 : 0; };
    switch (tag) {
    case 1:
        if (!r(MaskErodeSize)(LearnImageCount)(BuildMask)(DrawMode)(DisplayImage).Ok())
            return SENSOR_ERR_STREAM;
        flag(BuildMask);
        return 0;
    case 2:
        if (DefectBlobParams.Read(s) != 0 || !r(DefectThreshold)(NormalizeBrightness)(DifferenceMode).Ok())
            return SENSOR_ERR_STREAM;
        flag(NormalizeBrightness);
        return 0;
    case 3: {
        const int e = m_model.Read(s);
        // Both flags are raised even when the read fails, since the images may already differ from
        // what was last sent. Forgetting the last learned image lets it count again for the new
        // model.
        m_modelChanged = m_maskChanged = true;
        m_lastLearned = nullptr;
        return e;
    }
    case 4:
        return r(RelearnInputBit)(ContinueLearnInputBit).Ok() ? 0 : int(SENSOR_ERR_STREAM);
    case 5:
        if (!r(CheckDefectCount)(CheckDefectArea)(MaxDefectCount)(MaxDefectArea).Ok())
            return SENSOR_ERR_STREAM;
        flag(CheckDefectCount);
        flag(CheckDefectArea);
        return 0;
    case 30: {
        auto* first = static_cast<CDefectDetectOutput*>(GetOutput(0, 0));
        if (!first)
            return SENSOR_ERR_STREAM;
        // The three poses are read into locals first, so a record that ends early changes none of
        // them.
        CShapeOffset learn, anchor, pose;
        if (!ReadPose(s, learn) || !ReadPose(s, anchor) || !ReadPose(s, pose))
            return SENSOR_ERR_STREAM;
        m_learnPose = learn;
        m_anchorPose = anchor;
        first->pose = pose;
        // Both outputs get the same pose. The second may be absent, while the first is required.
        if (auto* other = static_cast<CDefectDetectOutput*>(GetOutput(1, 0)))
            other->pose = pose;
        // The anchor just loaded is the right one; a request still pending from a region loaded
        // earlier would overwrite it on the next run.
        m_reanchor = false;
        return 0;
    }
    // Starts learning afresh: the model is dropped, so the next run trains a new one. The order
    // here is erode, build, count, unlike tag 1, and nothing is applied until all three are read.
    case 10: {
        int32_t erode = 0, count = 0;
        uint8_t build = 0;
        if (!r(erode)(build)(count).Ok())
            return SENSOR_ERR_STREAM;
        MaskErodeSize = erode;
        BuildMask = build != 0;
        LearnImageCount = count;
        m_remaining = LearnImageCount;
        m_lastLearned = nullptr;
        m_model.Reset();
        m_reanchor = true;
        return 0;
    }
    // Learns one more image into the existing mask. Clearing the last learned image allows even
    // the current one to be used again.
    case 11:
        m_remaining = 1;
        m_lastLearned = nullptr;
        return 0;
    case 12:
        return MorphMask(true);
    case 22:
        return MorphMask(false);
    // Makes a model whose images a client can then fill through tags 14 and 15, which fail without
    // a target. An existing reference is kept, and no learning is left pending.
    case 13: {
        uint8_t colour = 0;
        if (!r(colour).Ok())
            return SENSOR_ERR_STREAM;
        if (m_model.reference)
            return 0;
        m_remaining = 0;
        return m_model.Allocate(colour != 0) ? 0 : int(SENSOR_ERR_MEMORY);
    }
    case 23:
        return RebuildMask();
    default:
        return CSensor::Load(s, tag);
    }
}

// Erodes or dilates the tolerance mask by one step, in place: the filter's source and target are
// the same image. Without mask pixels it does nothing and reports success.
int CDefectDetectSensor::MorphMask(bool erode) {
    CZORImage* mask = m_model.tolerance;
    if (!HoldsPixels(mask))
        return 0;
    const CPackedPoint a(mask->x0, mask->y0), b(mask->x1, mask->y1);
    int r = 0;
    if (erode) {
        CErodeFilter f;
        r = f.SetImages(mask, mask) ? f.Erode(a, b, 1, nullptr) : int(SENSOR_ERR_MEMORY);
    } else {
        CDilateFilter f;
        r = f.SetImages(mask, mask) ? f.Dilate(a, b, 1, nullptr) : int(SENSOR_ERR_MEMORY);
    }
    m_maskChanged = true;
    return r;
}

int CDefectDetectSensor::RebuildMask() {
    if (!m_model.BuildToleranceFromReference())
        return 0;
    // Raised before the erosion, so a rebuilt mask is sent to clients even when the erosion then
    // fails.
    m_maskChanged = true;
    CZORImage* mask = m_model.tolerance;
    if (MaskErodeSize <= 0 || !HoldsPixels(mask))
        return 0;
    CErodeFilter f;
    if (!f.SetImages(mask, mask))
        return SENSOR_ERR_MEMORY;
    return f.Apply(CPackedPoint(mask->x0, mask->y0), CPackedPoint(mask->x1, mask->y1), MaskErodeSize,
                   MaskErodeSize, nullptr);
}

int CDefectDetectSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 1:
        s.WriteInt(MaskErodeSize);
        s.WriteInt(LearnImageCount);
        s.WriteUChar(BuildMask);
        s.WriteUChar(DrawMode);
        s.WriteInt(DisplayImage);
        break;
    case 2:
        DefectBlobParams.Write(s);
        s.WriteInt(DefectThreshold);
        s.WriteUChar(NormalizeBrightness);
        s.WriteUChar(DifferenceMode);
        break;
    case 3:
        m_model.Write(s);
        break;
    case 4:
        s.WriteChar(static_cast<char>(RelearnInputBit));
        s.WriteChar(static_cast<char>(ContinueLearnInputBit));
        break;
    case 5:
        s.WriteUChar(CheckDefectCount);
        s.WriteUChar(CheckDefectArea);
        s.WriteInt(MaxDefectCount);
        s.WriteInt(MaxDefectArea);
        break;
    // Load puts the pose into both outputs, but it is saved from output 1. The reading order is
    // learn pose, anchor, pose.
    case 30: {
        auto* out = static_cast<CDefectDetectOutput*>(GetOutput(1, 0));
        if (!out)
            return SENSOR_ERR_STREAM;
        m_learnPose.Write(s);
        m_anchorPose.Write(s);
        out->pose.Write(s);
        break;
    }
    default:
        return CSensor::Save(s, tag);
    }
    // The single writes are not checked; the stream's state is tested once, after the last of
    // them.
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

int CDefectDetectSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    for (size_t i = 0; r == 0 && i < std::size(kFileTags); ++i)
        r = Load(s, kFileTags[i]);
    // An unfinished learning sequence is not resumed after a load. A training flag left set would
    // make Inspect return at once on every run.
    m_remaining = 0;
    m_training = false;
    return r;
}

int CDefectDetectSensor::SaveAll(CZorOStream& s) {
    CSensor::SaveAll(s);
    for (size_t i = 0; i < std::size(kFileTags); ++i)
        if (const int r = Save(s, kFileTags[i]); r != 0)
            return r;
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

int CDefectDetectSensor::ReceiveParam(TMState* session) {
    if (!session || !session->request)
        return SENSOR_ERR_STREAM;
    CMsgStream* in = session->request;
    while (in->Available() > 1) {
        uint8_t tag = 0;
        if (in->ReadUChar(&tag) != 0)
            return SENSOR_ERR_STREAM;
        // Rights are checked for each record, with a different right for the region than for the
        // rest. A refusal returns 2, and records handled before it stay applied.
        if (!HasAccessRights(session, tag == TAG_REGION ? 4u : 2u))
            return 2;
        // Tags 14 and 15 carry images, which arrive through the session's channel and not through
        // Load, so the lock is taken here instead.
        if (tag != 14 && tag != 15) {
            if (const int r = Load(*in, tag); r != 0)
                return r;
            continue;
        }
        LockExclusive(-1);
        // A target must exist already, from training, a loaded model or tag 13; otherwise the
        // record fails.
        CZORImage* target = tag == 14 ? m_model.reference : m_model.tolerance;
        const bool ok = target && target->ReceiveFromChannel(session);
        if (ok)
            (tag == 14 ? m_modelChanged : m_maskChanged) = true;
        Unlock();
        if (!ok)
            return SENSOR_ERR_MEMORY;
    }
    return 0;
}

int CDefectDetectSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    if (const int r = SendTags(session, kSendTags, static_cast<int>(std::size(kSendTags))); r != 0)
        return r;
    // Shared access keeps an inspection from widening the mask while its pixels are being sent.
    LockShared(-1);
    // An image goes out only on the first send or after a change. The last argument, 6 or 7, tells
    // the reference from the mask.
    if ((m_modelChanged || m_firstSend) && HoldsPixels(m_model.reference))
        m_model.reference->SendToChannel(session, 6);
    if ((m_maskChanged || m_firstSend) && HoldsPixels(m_model.tolerance))
        m_model.tolerance->SendToChannel(session, 7);
    m_modelChanged = m_maskChanged = m_firstSend = false;
    Unlock();
    return 0;
}

void CDefectDetectSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kDefectResults, static_cast<int>(std::size(kDefectResults)));
}

int CDefectDetectSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CDefectDetectOutput*>(base);
    if (!o || !ctx.imageManager)
        return SENSOR_ERR_STREAM;
    // Tested before the lock is taken, so a run that arrives during a first training returns 0 at
    // once instead of waiting for it.
    if (m_training)
        return 0;
    return RunInspect(ctx, *o);
}

int CDefectDetectSensor::RunInspect(CInspectionContext& ctx, CDefectDetectOutput& o) {
    CImageDraw* im = ctx.imageManager;
    CZORImage* live = im->GetCurrentImage() ? im->GetCurrentImage() : im->GetImage();
    if (!live)
        return SENSOR_ERR_MEMORY;
    o.colourCamera = live->IsColor();

    // The run's pose (world) in pixels, as the region itself was placed.
    const CShapeOffset current =
        ctx.transform ? ctx.transform->TransformPose(ctx.positionOffset) : ctx.positionOffset;
    if (!ctx.pixelRegion)
        return SENSOR_ERR_OUTSIDE;
    CRunRegion region;
    if (const int r = ctx.pixelRegion->BuildRegion(region, 1, 0); r < 0)
        return r;
    // The later loops index pixel rows straight from the region's runs, so no run may reach
    // outside the live image.
    region.ClipToRect(CIntRect(live->x0, live->y0, live->x1, live->y1));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    // The anchor, the learning count and the model with its mask are the tool's own: the live
    // inspection and a display's re-run both use them, and a learning image widens the mask late in
    // the run, so the rest of the run holds the tool alone.
    LockExclusive(-1);
    // Unlocks on every return below, including those that pass on a result from Compare, which
    // relies on this lock.
    struct Release {
        CSensor* s;
        ~Release() { s->Unlock(); }
    } release{this};
    // After a region change the anchor is recomputed from the current placement and the last pose,
    // so that the model's pose carries over instead of jumping with the region.
    if (m_reanchor) {
        m_reanchor = false;
        m_anchorPose = current.RelativeTo(o.pose);
    }
    o.pose = current.ComposeWithInverse(m_anchorPose);

    // Step 3: teach inputs of a counted run.
    if (ctx.runKind == RUN_LIVE) {
        if (RelearnInputBit >= 0 && IsTrainingRequested(im, RelearnInputBit)) {
            SetProductModified(1);
            m_remaining = LearnImageCount;
            m_lastLearned = nullptr;
            m_model.Reset();
        } else if (ContinueLearnInputBit >= 0 && IsTrainingRequested(im, ContinueLearnInputBit)) {
            m_remaining = LearnImageCount;
        }
    }
    const auto* source = im->GetSourceImage();
    // The pointer alone does not identify an image, since a buffer can be filled again; the clock
    // value tells a new picture in the same buffer from the old one.
    const uint64_t stamp = source ? source->m_timeStamps.stamps[0].clock : 0;

    // Step 4: a first image of a new model.
    if (!m_model.reference || m_model.IsColor() != live->IsColor()) {
        // Also reached when the live image changed between grey and colour. With the learn pose
        // and the current pose equal, the movement for this run is none, and the new model is
        // compared where it was taken.
        m_learnPose = current;
        m_anchorPose.Reset();
        o.pose = current;
        m_training = true;
        bool ok = m_model.Train(*live, region, BuildMask != 0);
        if (ok && BuildMask && MaskErodeSize > 0 && HoldsPixels(m_model.tolerance)) {
            CZORImage* mask = m_model.tolerance;
            CErodeFilter f;
            ok = f.SetImages(mask, mask) &&
                 f.Apply(CPackedPoint(mask->x0, mask->y0), CPackedPoint(mask->x1, mask->y1), MaskErodeSize,
                         MaskErodeSize, nullptr) == 0;
        }
        // Cleared on every way out, so a failed first training cannot stop every later run.
        m_training = false;
        // The count comes from a client's record: INT_MIN must not wrap.
        m_remaining = LearnImageCount > 0 ? LearnImageCount - 1 : 0;
        // Marks this image as learned, so that Compare, later in this same run, does not count it
        // a second time.
        m_lastLearned = source;
        m_lastLearnedStamp = stamp;
        m_modelChanged = m_maskChanged = true;
        if (!ok) {
            // A half-built model is dropped, so the next run starts training again.
            m_model.Reset();
            return SENSOR_ERR_MEMORY;
        }
    }
    if (m_model.IsEmpty())
        return SENSOR_ERR_REF_FAILED;

    // Step 6: learning runs take the longer deadline.
    CAlarm* deadline = o.m_deadlines[0];
    if (m_remaining > 0 && o.m_deadlines[1])
        deadline = o.m_deadlines[1];

    // Step 7: brightness scaled to the model's.
    std::unique_ptr<CZORImage> normalised;
    if (NormalizeBrightness) {
        // The scaling is done on a copy, because the live image belongs to the image manager.
        CZORImage* copy = nullptr;
        if (!live->CreateSameKind(&copy) || !copy)
            return SENSOR_ERR_MEMORY;
        normalised.reset(copy);
        if (!copy->CopyFrom(live, false))
            return SENSOR_ERR_MEMORY;
        const bool colour = live->IsColor();
        // Ordered by plane number less one: planes 1 to 3 are red, green and blue, plane 4 is
        // grey.
        const double modelMeans[4] = {m_model.reference->GetRedMean(), m_model.reference->GetGreenMean(),
                                      m_model.reference->GetBlueMean(), m_model.reference->GetGreyMean()};
        int first = 0, last = 0;
        PairPlanes(colour, &first, &last);
        for (int plane = first; plane <= last; ++plane) {
            uint8_t** rows = copy->GetPlaneRows(plane);
            if (!rows)
                return SENSOR_ERR_MEMORY;
            // The live mean covers only pixels inside the region's runs, whose ends are inclusive.
            double sum = 0;
            int64_t n = 0;
            for (int y = region.bounds.y0; y <= region.bounds.y1; ++y) {
                const CRunRow& row = region.rows[y - region.bounds.y0];
                for (int k = 0; k < row.count; ++k)
                    for (int x = row.runs[k].x0; x <= row.runs[k].x1; ++x, ++n)
                        sum += rows[y][x];
            }
            const double liveMean = n > 0 ? sum / static_cast<double>(n) : 0.0;
            // A plane that is black throughout has no usable ratio, and dividing by its mean would
            // fail; it stays as it is.
            if (liveMean <= 0.0)
                continue;
            // The gain is fixed point with 8 fraction bits. A model mean of 120 over a live mean
            // of 100 gives 307; a pixel of 100 becomes (30700 + 128) >> 8 = 120, and one of 250
            // would reach 300 and is held at 255.
            const int factor = static_cast<int>(std::lround(modelMeans[plane - 1] / liveMean * 256.0));
            // A gain of 256 returns each pixel unchanged, so skipping only saves time; the other
            // planes pass through the loop with the same result.
            if (factor == 256 && (plane == 4 || plane == 2))
                continue;
            for (int y = region.bounds.y0; y <= region.bounds.y1; ++y) {
                const CRunRow& row = region.rows[y - region.bounds.y0];
                for (int k = 0; k < row.count; ++k)
                    for (int x = row.runs[k].x0; x <= row.runs[k].x1; ++x)
                        rows[y][x] = static_cast<uint8_t>(std::min(255, (rows[y][x] * factor + 128) >> 8));
            }
        }
        // From here on the scaled copy is compared. It is owned by normalised, which outlives the
        // call to Compare.
        live = copy;
    }
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;

    // Movement since learning: maps a model pixel onto the live image.
    const CShapeOffset movement = o.pose.ComposeWithInverse(m_learnPose);
    const int status = Compare(ctx, o, region, live, movement, deadline);
    // A deadline that ran out during the comparison overrides whatever status it returned.
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    return status;
}

int CDefectDetectSensor::Compare(CInspectionContext& ctx, CDefectDetectOutput& o, const CRunRegion& region,
                                 CZORImage* live, const CShapeOffset& movement, CAlarm* deadline) {
    // Step 9: alignment.
    const double length = std::hypot(movement.direction.x, movement.direction.y);
    // The direction becomes a unit vector in 1/16384, and a zero-length one counts as no rotation.
    // At 0.05 degrees s is 14, within the slack, so the model is only shifted; at 0.1 degrees s is
    // 29 and it is rotated.
    const int c = length > 0 ? static_cast<int>(std::lround(movement.direction.x / length * 16384)) : 16384;
    const int s = length > 0 ? static_cast<int>(std::lround(movement.direction.y / length * 16384)) : 0;
    const bool rotate = std::abs(c - 16384) > kRotationSlack || std::abs(s) > kRotationSlack;
    CZORImage* reference = m_model.reference;
    CZORImage* tolerance = m_model.tolerance;
    int dx = 0, dy = 0;
    CIPRotate rotator;
    if (!rotate) {
        // The shift of the model window's centre.
        const CShapePoint centre(static_cast<float>((reference->x0 + reference->x1) / 2.0),
                                 static_cast<float>((reference->y0 + reference->y1) / 2.0));
        const CShapePoint moved = movement.TransformPoint(centre);
        // Taking the shift at the centre halves the error of the ignored rotation at the edges:
        // for a window 1000 pixels wide turned by 0.05 degrees, about 0.44 pixel on either side
        // instead of 0.87 on one.
        dx = static_cast<int>(std::lround(moved.x - centre.x));
        dy = static_cast<int>(std::lround(moved.y - centre.y));
    } else {
        // The rotation filter samples the source at R^-1 p - t; t = R^-1 o places the model.
        const double ox = movement.origin.x, oy = movement.origin.y;
        CRotationRecord rec;
        rec.c = c;
        rec.s = s;
        // For a quarter turn (c = 0, s = 16384) and origin (10, 20), t is (20, -10). The live
        // pixel (10, 20) turns back to (20, -10) and, less t, samples model pixel (0, 0).
        rec.tx = static_cast<int>(std::lround((c * ox + s * oy) / 16384.0));
        rec.ty = static_cast<int>(std::lround((-s * ox + c * oy) / 16384.0));
        rotator.SetPlane(0);
        if (!rotator.SetImages(reference, nullptr))
            return SENSOR_ERR_MEMORY;
        // Reference and mask go through in one pass, so they stay aligned with each other.
        if (const int r = rotator.ApplyToRegion(region, rec, CPackedPoint(0, 0), deadline, tolerance); r != 0)
            return r;
        // The turned images already lie in live coordinates, so dx and dy stay 0. They come from
        // rotator, which is declared outside this branch because they are used further down.
        reference = rotator.GetTarget();
        tolerance = rotator.GetMaskTarget();
    }
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    if (!HoldsPixels(reference) || !HoldsPixels(tolerance))
        return SENSOR_ERR_MEMORY;

    // Step 11: the difference over the region where the placed model lies.
    CSubtractFilter subtract;
    subtract.SetReferenceImage(reference);
    subtract.SetToleranceImage(tolerance);
    subtract.xOffset = dx;
    subtract.yOffset = dy;
    subtract.SetPlane(0);
    CIntRect box = region.bounds;
    // Shrinks the box to where the placed reference has pixels; -1 means the model and the region
    // do not meet.
    if (!subtract.ClipToReference(box))
        return -1;
    CRunRegion clipped;
    if (clipped.CopyFrom(region) < 0)
        return SENSOR_ERR_MEMORY;
    // Clipping is needed only when part of the region lies outside the placed model.
    if (box.x0 != region.bounds.x0 || box.y0 != region.bounds.y0 || box.x1 != region.bounds.x1 ||
        box.y1 != region.bounds.y1)
        clipped.ClipToRect(box);
    if (clipped.IsEmpty())
        return -1;
    o.difference.reset(NewImage(live->IsColor()));
    if (!o.difference)
        return SENSOR_ERR_MEMORY;
    o.difference->SetName(m_name);
    if (!subtract.SetImages(live, o.difference.get()))
        return SENSOR_ERR_MEMORY;
    // A mode the filter does not know would leave the difference unwritten: compared absolutely.
    const int mode = DifferenceMode <= CSubtractFilter::kModeReferenceMinusSource ? DifferenceMode : 0;
    if (const int r = subtract.SubtractRegion(clipped, mode, deadline); r != 0)
        return r;
    // This is the area compared, not the extent of the defects found. It is set only once a
    // difference exists.
    o.defectBox = clipped.bounds;
    CZORImage* difference = o.difference.get();

    // Step 12: a learning image widens the mask by its differences and shows none.
    CImage* source = ctx.imageManager->GetSourceImage();
    const uint64_t stamp = source ? source->m_timeStamps.stamps[0].clock : 0;
    // Learns only an image not seen before, so re-running one does not use up the count. The count
    // drops before the mask is widened, so a failed attempt uses up an image too.
    if (m_remaining > 0 && (m_lastLearned != source || m_lastLearnedStamp != stamp)) {
        --m_remaining;
        m_lastLearned = source;
        m_lastLearnedStamp = stamp;
        m_maskChanged = true;
        bool ok = false;
        if (!rotate) {
            // The difference lies in live coordinates and the mask in the model's, so the shift is
            // passed along to relate the two.
            ok = m_model.AddShiftedToMask(*difference, dx, dy);
        } else {
            // Turns the difference back onto the model. Negating s inverts the rotation, and with
            // t = -o the filter samples at R p + o, the forward movement: in the quarter-turn
            // example, mask pixel (0, 0) reads live pixel (10, 20).
            CRotationRecord back;
            back.c = c;
            back.s = -s;
            back.tx = static_cast<int>(std::lround(-movement.origin.x));
            back.ty = static_cast<int>(std::lround(-movement.origin.y));
            CIPRotate unrotate;
            unrotate.SetPlane(0);
            CZORImage* mask = m_model.tolerance;
            ok = unrotate.SetImages(difference, nullptr) &&
                 unrotate.Apply(CIntRect(mask->x0, mask->y0, mask->x1, mask->y1), back, CPackedPoint(0, 0),
                                deadline, nullptr) == 0 &&
                 m_model.AddShiftedToMask(*unrotate.GetTarget(), 0, 0);
        }
        if (!ok)
            return Expired(deadline) ? int(SENSOR_ERR_TIMEOUT) : int(SENSOR_ERR_MEMORY);
        // With the difference emptied, a learning image yields no defects at a DefectThreshold of
        // 0 or more, and so cannot fail on differences it has just taught.
        difference->Fill(0);
    }
    o.remainingLearnImages = m_remaining;
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;

    // Step 14: the view kept for a re-inspection.
    if (ctx.runKind == RUN_RERUN) {
        const CIntRect& b = o.defectBox;
        if (DisplayImage == 3) {
            CZORImage* copy = nullptr;
            if (difference->Duplicate(&copy))
                o.display.reset(copy);
        } else if (DisplayImage == 1 || DisplayImage == 2) {
            // Pixels beyond the model show as black for the reference and as 255 for the mask.
            // After a rotation the shift is 0, as the view is already in place.
            const CZORImage* view = DisplayImage == 1 ? reference : tolerance;
            o.display.reset(ShiftedCopy(*view, dx, dy, b, DisplayImage == 1 ? 0 : 255));
        }
    }

    // Step 15: defect pixels and blobs.
    CBlobFeatureExtractor& blobs = o.blobs;
    blobs.FreeTables();
    if (!blobs.SetRegion(clipped))
        return SENSOR_ERR_MEMORY;
    const CIntRect& b = clipped.bounds;
    if (!blobs.work.SetWindow(Pack(b.x0, b.y0), Pack(b.x1, b.y1)))
        return SENSOR_ERR_MEMORY;
    // Pixels the threshold step does not write must count as background.
    blobs.work.image.Fill(0);
    // Pixels above the threshold are defect pixels; a threshold of 255 leaves none.
    const int threshold = std::clamp(DefectThreshold + 1, 0, 256);
    // A DefectThreshold of 40 gives 41, so a difference of 40 passes and 41 is a defect. At 255
    // the value is 256, the step is skipped and the work image stays empty.
    if (threshold <= 255) {
        if (!m_model.ThresholdDifference(difference, &blobs.work.image, threshold, deadline))
            return Expired(deadline) ? int(SENSOR_ERR_TIMEOUT) : int(SENSOR_ERR_MEMORY);
    }
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    std::fill(std::begin(o.histogram), std::end(o.histogram), 0u);
    // The bins count the whole bounding box, including pixels between the region's runs.
    if (uint8_t** rows = difference->GetPlaneRows(PLANE_GREY)) {
        for (int y = b.y0; y <= b.y1; ++y)
            for (int x = b.x0; x <= b.x1; ++x)
                ++o.histogram[rows[y][x]];
        o.histogramValid = true;
    }
    if (const int r = DefectBlobParams.ExtractBlobs(blobs, deadline); r != 0)
        return r;

    // Steps 16 and 17.
    o.defectCount = blobs.BlobCount();
    o.totalDefectArea = 0.0;
    // Labels below kFirstBlob are not defects, and labelCount is one past the last label.
    for (int label = CBlobFeatureExtractor::kFirstBlob; label < blobs.labelCount; ++label)
        o.totalDefectArea += blobs.labelTable[label].area;
    // The limits themselves still pass: with MaxDefectCount at 3, three defects are accepted and
    // four fail. The count is tested first, so -3 is returned when both limits are exceeded.
    if (CheckDefectCount && o.defectCount > MaxDefectCount)
        return -3;
    if (CheckDefectArea && o.totalDefectArea > MaxDefectArea)
        return -2;
    return 0;
}

int CDefectDetectSensor::SendData(CImageDraw* image, CSensorOutput* base, int kind, TMState* session,
                                  CPort* port) {
    auto* o = static_cast<CDefectDetectOutput*>(base);
    // Only kind 1 is served, and only after a run that filled the bins; other requests return 0
    // with nothing sent.
    if (kind != 1 || !o || !image || !o->histogramValid)
        return 0;
    return SendToolHistogram(*this, *image, *o, session, port, o->histogram, DefectThreshold, 1);
}

int CDefectDetectSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CDefectDetectOutput*>(base);
    CImageDraw* im = ctx.imageManager;
    if (!o || !im)
        return SENSOR_ERR_STREAM;
    // Inspections hold this lock exclusively while they fill an output, so the tables and box
    // cannot change during drawing.
    LockShared(-1);
    CBlobFeatureExtractor& blobs = o->blobs;
    const CIntRect& box = o->defectBox;
    const CDrawColors& colours = GetDrawColors();
    if (blobs.labelTable && box.x0 >= 0) {
        if (DrawMode == 1) {
            // Each run of defect pixels as an overlay line.
            const CIntRect& w = blobs.region.bounds;
            for (int y = w.y0; y <= w.y1; ++y) {
                const int r = y - blobs.OriginY();
                if (r < 0 || r >= blobs.work.height)
                    continue;
                const uint8_t* row = blobs.work.Row(r);
                // The loop header has no step: the body moves x past one background pixel or past
                // a whole run.
                for (int x = w.x0; x <= w.x1;) {
                    const int col = x - blobs.OriginX();
                    if (col < 0 || col >= blobs.work.width || row[col] == 0) {
                        ++x;
                        continue;
                    }
                    const int start = x;
                    // The bounds are tested before the row is read. The loop stops one past the
                    // run, so defect pixels 10 to 14 leave x at 15 and the line ends at x - 1 =
                    // 14.
                    while (x <= w.x1 && x - blobs.OriginX() < blobs.work.width &&
                           row[x - blobs.OriginX()] != 0)
                        ++x;
                    im->DrawLine(start, y, x - 1, y, 0, colours.Red);
                }
            }
        } else if (blobs.ComputeMoments(BLOB_FEATURE_BOX, CBlobFeatureExtractor::kFirstBlob) && blobs.boxes) {
            // The blob boxes are not part of the inspection; the call in the condition above
            // computes them when they are to be drawn.
            const uint8_t cyan = static_cast<uint8_t>(im->GetColorIndex(0, 255, 255));
            for (int label = CBlobFeatureExtractor::kFirstBlob; label < blobs.labelCount; ++label) {
                const CBlobBox& bb = blobs.boxes[label];
                im->DrawRect(bb.x0, bb.y0, bb.x1, bb.y1, 1, cyan);
            }
        }
    }
    // Drawn even when no blob was found, to show the area that was compared.
    if (box.x0 >= 0)
        im->DrawRect(box.x0, box.y0, box.x1, box.y1, 0, colours.Green);
    // Only a re-run fills this view. The output keeps ownership of it.
    if (DrawMode == 0 && o->display)
        im->SetWorkImage(o->display.get());
    Unlock();
    return 0;
}

// The module object is built on the first call and lives until the program ends; further calls
// change nothing.
void RegisterDefectDetectSensorModule() {
    static CCDefectDetectSensorModule70 module;
}
