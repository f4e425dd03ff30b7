/*
 * Finds flaws by comparing each inspected region with a model learned from good parts: contour
 * edges plus, except in mode 1, a reference and a tolerance image per level. Settings arrive by
 * tag through Load or by command through ReceiveParam. Both change the engine and the sensor's
 * parameter copies under the exclusive lock, and SendParams returns the settings and any changed
 * model data to the client. A run fixes its poses, trains if asked, locates the part and then
 * finds flaws, leaving everything in the output object. GetResult, SendData and DrawResults read
 * that output afterwards. Learning runs hold the exclusive lock and other runs the shared one.
 */
#include "sensors/flaw/flex_flaw_sensor.h"

#include "foundation/base/flag_array.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stats/timing_statistic.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/users/access_list.h"
#include "foundation/version/model_identity.h"
#include "imaging/calib/transform.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image.h"
#include "imaging/image/image_buffer.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/record_reader.h"
#include "sensors/sensor_modules.h"
#include "vision/blob/blob_feature_extractor.h"
#include "vision/contour/model_shape_array.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/filters/subtract_filter.h"
#include "vision/matcher/pyramid_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

// SaveAll writes these records and LoadAll reads them back in this same order. The records written
// in this file carry no tag of their own, so only the position tells them apart, and a changed
// order or an inserted tag shifts the reading of everything after it.
const uint8_t kFileTags[] = {0, 1, 2, 3, 5, 10, 29, 30};
// Tags 4, 12, 14 and 23 go to the client but are not among the file tags.
const uint8_t kSendTags[] = {0, 1, 2, 3, 4, 5, 10, 12, 14, 29, 30, 23};
constexpr int kLevelTimeoutMs = 2000;
constexpr int kDataTimeoutMs = 10000;
// Command 13 and 28 refuse what they cannot place.
constexpr int kErrRefused = -75;

// The third column is the id that GetResult switches on, so a new row also needs a case there. The
// Frame rows (1700 to 1703) have no case here and fall through to the base class, while id 144 is
// served without being listed.
const CResultDesc kFlexResults[] = {
    {"Image", "L$ZorImage", 800, -1, -1},
    {"Defect.BoundingBox.X0", "[I", 1811, -1, -1},
    {"Defect.BoundingBox.X1", "[I", 1812, -1, -1},
    {"Defect.BoundingBox.Y0", "[I", 1813, -1, -1},
    {"Defect.BoundingBox.Y1", "[I", 1814, -1, -1},
    {"Defect.Contrast", "[I", 515, -1, -1},
    {"Defect.Size", "[I", 512, -1, -1},
    {"Defect.Type", "[I", 1650, -1, -1},
    {"DefectCount", "I", 35, -1, -1},
    {"FlexScore", "I", 1651, -1, -1},
    {"Frame", "L$Frame;", 1700, -1, -1},
    {"Frame.Angle", "D", 1703, -1, -1},
    {"Frame.X", "D", 1701, -1, -1},
    {"Frame.Y", "D", 1702, -1, -1},
    {"MatchScore", "I", 210, -1, -1},
    {"TotalDefectArea", "I", 539, -1, -1},
};

// These models start with displayImage at -1, which selects the edge preview, and with time limits
// of 10000. Several commands below also treat them differently, mainly by holding back training
// after a reset.
bool FlawCamera() {
    const int32_t code = GetModelIdentity().modelCode;
    return code == 512 || code == 516;
}

// Bounds are inclusive, so x1 == x0 is an image one pixel wide and x1 < x0 is an empty one. Null
// is accepted, and callers pass unchecked pointers on purpose.
bool HoldsPixels(const CZORImage* image) {
    return image && image->x1 >= image->x0 && image->y1 >= image->y0 && image->GetPlaneRows(PLANE_GREY);
}

// n flag bytes from the request. The array grows only with bytes that arrived, so a count the
// request cannot hold fails without a large allocation.
bool ReadFlags(CZorIStream& s, int32_t n, std::vector<uint8_t>& flags) {
    // A zero or negative n reads nothing and succeeds with an empty list. On a short request the
    // flags already read stay in the vector, so callers must drop it when false comes back.
    flags.clear();
    for (int32_t i = 0; i < n; ++i) {
        char c = 0;
        if (s.ReadChar(&c) != 0)
            return false;
        flags.push_back(static_cast<uint8_t>(c));
    }
    return true;
}

// A port named by the caller wins, then the session's peer, and the session's own port is the last
// resort.
CPort* ReplyTo(TMState* s, CPort* port) {
    if (port)
        return port;
    return s->peer ? s->peer : s->port;
}

class CCFlexFlawDetectionSensorModule17 : public CSensorModule {
public:
    CCFlexFlawDetectionSensorModule17()
        : CSensorModule(CFlexFlawDetectionSensor::kType, 1, "Flexible Flaw Detection", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CFlexFlawDetectionSensor(this); }
};

} // namespace

// ---- output ----

CFlexFlawDetectionOuput::CFlexFlawDetectionOuput() {
    // The engine's part of the output is initialised first because Reset clears those same fields
    // through FfdClearOutput.
    FfdInitOutput(this);
    Reset();
}

CFlexFlawDetectionOuput::~CFlexFlawDetectionOuput() {
    FfdFreeOutput(this);
}

// The tool pose stays: it carries the anchoring from run to run.
void CFlexFlawDetectionOuput::Reset() {
    FfdClearOutput(this);
    display.reset();
    located = false;
    CSensorOutput::Reset();
}

void CFlexFlawDetectionOuput::Clear() {
    // The same clearing as in Reset, but ending in the base Clear; a field added to one of the two
    // usually belongs in the other as well.
    FfdClearOutput(this);
    display.reset();
    located = false;
    CSensorOutput::Clear();
}

int CFlexFlawDetectionOuput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    // The score is narrowed to one byte here while the fields after it keep their full width, so a
    // reader must take one byte and then the integers in this order.
    s.WriteChar(static_cast<char>(locateScore));
    s.WriteInt(fitScore);
    s.WriteInt(learnRemaining);
    s.WriteInt(learnedCount);
    s.WriteUChar(learning);
    s.WriteInt(flawCount);
    s.WriteInt(flawArea);
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

bool CFlexFlawDetectionOuput::GetResult(CResultValue& v, int resultId, int request) {
    // Only the low 16 bits name the result; anything above them is ignored by this switch.
    const int id = static_cast<int16_t>(resultId);
    switch (id) {
    case 35:
        v.number.i32 = flawCount;
        return true;
    case 539:
        v.number.i32 = flawArea;
        return true;
    case 210:
        v.number.i32 = locateScore;
        return true;
    case 1651:
        v.number.i32 = fitScore;
        return true;
    case 800:
        // The output's own image pointer is handed over, so a run without a difference image
        // answers false instead of passing a null on.
        if (!differenceImage)
            return false;
        v.data = differenceImage;
        return true;
    case 144:
        if (!blobs)
            return false;
        v.data = blobs;
        return true;
    case 1811:
    case 1812:
    case 1813:
    case 1814:
    case 515:
    case 512:
    case 1650: {
        // The array form is not served; an element index names one flaw.
        if ((request & 0x8000) != 0 || !flawList)
            return false;
        // Bit 15 was refused above, so the index lies in 0 to 32767. A request of 0x10002, for
        // example, names flaw 2.
        const int i = static_cast<int16_t>(request & 0xFFFF);
        if (i < 0 || i >= flawCount)
            return false;
        const FfdFlawRecord& f = flawList[i];
        // The order follows the ids 1811 to 1814, which is X0, X1, Y0, Y1: id 1813 gives index 2
        // and so y0.
        const int32_t values[] = {f.x0, f.x1, f.y0, f.y1};
        v.number.i32 = id >= 1811 ? values[id - 1811] : id == 515 ? f.value : id == 512 ? f.area : f.kind;
        return true;
    }
    default:
        return CSensorOutput::GetResult(v, resultId, request);
    }
}

// ---- sensor ----

CFlexFlawDetectionSensor::CFlexFlawDetectionSensor(CSensorModule* module) : CSensor(module) {
    // Creation can leave m_engine null and the constructor cannot report it, which is why the
    // other methods test the pointer before they use the engine.
    FfdCreate(&m_engine);
    FfdDefaultLocateParams(&LocateParams);
    if (m_engine) {
        // The copy is taken before displayImage is set to -1, so FlawParams keeps the default view
        // while the engine holds the preview setting. Drawing and the display copy of a rerun
        // follow the engine's value.
        FlawParams = m_engine->flawParams;
        if (FlawCamera())
            m_engine->flawParams.displayImage = -1;
    }
    if (FlawCamera())
        m_timeLimit1 = m_timeLimit2 = 10000;
}

CFlexFlawDetectionSensor::~CFlexFlawDetectionSensor() {
    m_selection.reset();
    FfdDestroy(&m_engine);
}

CSensorOutput* CFlexFlawDetectionSensor::CreateOutput() {
    return new (std::nothrow) CFlexFlawDetectionOuput();
}

// Brings LocateParams in line with the engine's locator after the locator was read from a stream.
// LocateParams.CopyTo goes the other way, and a field missed here would be overwritten in the
// engine by the old value at the next Save of tag 2 or 10.
void CFlexFlawDetectionSensor::TakeLocateParams() {
    const CModelLocator& l = m_engine->locator;
    CFfdLocateParams& p = LocateParams;
    p.field1 = l.field1, p.field2 = l.field2, p.field3 = l.field3, p.field4 = l.field4;
    p.field5 = l.field5, p.field6 = l.field6, p.field7 = l.field7, p.field8 = l.field8;
    p.field9 = l.field9, p.field10 = l.field10, p.field11 = l.field11, p.field12 = l.field12;
    p.field13 = l.field13, p.field14 = l.field14, p.field15 = l.field15, p.field16 = l.field16;
    p.field17 = l.field17, p.field18 = l.field18, p.field19 = l.field19, p.field20 = l.field20;
    p.field21 = l.field21, p.field22 = l.field22, p.field23 = l.field23, p.field24 = l.field24;
    p.field25 = l.field25, p.field26 = l.field26, p.field27 = l.field27, p.field28 = l.field28;
    p.field29 = l.field29, p.field30 = l.field30, p.field31 = l.field31, p.field32 = l.field32;
}

// The training parameters as the engine's model keeps them.
void CFlexFlawDetectionSensor::TakeEngineParams() {
    // Some names differ between the two sides: weightReference is the learn image count and
    // spareFlag is autoNormalize. WorkingLevel is taken from the engine's level, not from the
    // model's workingLevel, which goes to TrainParams.level.
    const CModelShapeArray& m = m_engine->Model();
    TrainParams.mode = m_engine->mode;
    TrainParams.learnImageCount = m.weightReference;
    TrainParams.minContourLength = m.minContourLength;
    TrainParams.edgeThreshold = m.edgeThreshold;
    TrainParams.level = m.workingLevel;
    TrainParams.paramsOnly = m.paramsOnly;
    TrainParams.autoNormalize = m.spareFlag;
    WorkingLevel = m_engine->level;
}

// Region tags and tags from TAG_NAME up go to the base class without the lock taken here. The
// remaining tags need the engine and run in LoadLocked. Load takes the lock itself, so callers
// such as ReceiveParam release theirs first.
int CFlexFlawDetectionSensor::Load(CZorIStream& s, int tag) {
    if (tag == TAG_REGION) {
        const int r = CSensor::Load(s, tag);
        // A new region shifts the run's pose although the part did not move, so the next run has
        // to compute the anchor again in PoseStep.
        m_reanchor = true;
        return r;
    }
    if (tag >= TAG_NAME)
        return CSensor::Load(s, tag);
    if (!m_engine)
        return SENSOR_ERR_MEMORY;
    // The engine's model and the settings a run reads change under the exclusive lock.
    LockExclusive(-1);
    const int r = LoadLocked(s, tag);
    Unlock();
    return r;
}

int CFlexFlawDetectionSensor::LoadLocked(CZorIStream& s, int tag) {
    CRecordReader r(s);
    CFfdEngine& e = *m_engine;
    CModelShapeArray& model = e.Model();
    CModelLevel& level = model.GetCurrentLevel();
    switch (tag) {
    case 1: {
        uint8_t method = 0;
        int8_t bit = 0;
        // Both values are read and checked before either is used, so a short or refused record
        // leaves the mode and the teach bit alone.
        if (!r(method)(bit).Ok())
            return SENSOR_ERR_STREAM;
        if (method > 2)
            return kErrRefused;
        // The learned model belongs to one method, so a change of method resets the engine.
        // Sending the current method again keeps the model.
        if (method != e.mode) {
            FfdReset(&e, true);
            if (FlawCamera())
                e.trainRequest = 0;
            e.mode = method;
            TrainParams.mode = method;
        }
        // The signed byte is kept unsigned: -1 becomes 255, and RunInspect only looks at an input
        // when the value is below 128, so -1 switches the teach input off.
        TeachInputBit = static_cast<uint8_t>(bit);
        return 0;
    }
    case 2:
    case 10:
        // Tags 2 and 10 carry the same locator in two layouts, chosen by the second argument. Save
        // must pass the same 3 or 0, or the fields read back will not line up.
        e.locator.Read(s, tag == 2 ? 3 : 0);
        TakeLocateParams();
        return 0;
    case 3:
        if (!r(ShowFlawBoxes)(ShowContourMarks)(ShowMatchedMarks)(DisplayOption).Ok())
            return SENSOR_ERR_STREAM;
        return 0;
    case 4: {
        int32_t v = 0;
        if (!r(v).Ok())
            return SENSOR_ERR_STREAM;
        // The level indexes the three image pairs and is also used as a shift in DrawMarks, so
        // only 0 to 2 are accepted. The sensor's copy and the engine's are set together.
        if (v < 0 || v > 2)
            return kErrRefused;
        WorkingLevel = v;
        e.level = v;
        return 0;
    }
    case 5:
        return r(ReservedValue).Ok() ? 0 : int(SENSOR_ERR_STREAM);
    case 23:
        if (const int c = model.ReadParams(s); c != 0)
            return c;
        if (!model.ReadRoiShape(s))
            return SENSOR_ERR_STREAM;
        // The parameters describe a model that is already learned, so the learning counters are
        // cleared and learning is marked as finished. DrawResults shows no flaws until
        // learningFinished is set.
        e.lastImageIndex = -1;
        e.learnRemaining = 0;
        e.learnedCount = 0;
        e.learningFinished = true;
        return 0;
    case 29: {
        auto* first = static_cast<CFlexFlawDetectionOuput*>(GetOutput(0, 0));
        if (!first)
            return -78;
        // The three poses go into locals first, so a stream that ends early leaves the stored
        // anchoring untouched.
        CShapeOffset learn, anchor, pose;
        learn.Read(s);
        anchor.Read(s);
        pose.Read(s);
        if (!s.IsGood())
            return SENSOR_ERR_STREAM;
        m_learnPose = learn;
        m_anchorPose = anchor;
        first->toolPose = pose;
        // The other output gets the same pose because a run composes from the toolPose of
        // whichever output it is given, and Save reads the pose from output (1, 0).
        if (auto* other = static_cast<CFlexFlawDetectionOuput*>(GetOutput(1, 0)))
            other->toolPose = pose;
        // The loaded anchor already matches the region. If the flag stayed set by an earlier
        // region load, the next run would replace this anchor with one computed from its own pose.
        m_reanchor = false;
        return 0;
    }
    case 30:
        if (const int c = e.flawParams.Read(s); c != 0)
            return c;
        // A negative view means the edge preview, in which DrawResults stops before the flaws, so
        // loaded parameters always come up with a view that shows results.
        if (e.flawParams.displayImage < 0)
            e.flawParams.displayImage = 0;
        FlawParams = e.flawParams;
        return 0;
    case 14:
        return 0;
    case 15: {
        if (!e.trainedByEngine && e.contourChecks)
            return -1;
        int32_t n = 0;
        std::vector<uint8_t> flags;
        if (!r(n).Ok() || !ReadFlags(s, n, flags))
            return SENSOR_ERR_STREAM;
        m_selection.reset();
        model.cachedId = -1;
        // From the last so the indexes of the contours still to erase stay as the client saw them.
        const int count = std::min<int>(static_cast<int>(flags.size()), level.contours.GetCount());
        for (int i = count - 1; i >= 0; --i)
            if (flags[size_t(i)] != 0) {
                level.CollectContourPoints(i);
                model.EraseContour(i);
            }
        // The contours have changed, so the level is brought up to date first, and the point
        // weights are normalised only when contour checks are in use and no learning images are
        // still due.
        model.ApplyLevelParams(1);
        if (e.contourChecks && e.learnRemaining == 0)
            model.NormalizePointWeights(-1);
        return 0;
    }
    case 18: {
        int32_t n = 0;
        std::vector<uint8_t> flags;
        if (!r(n).Ok() || !ReadFlags(s, n, flags))
            return SENSOR_ERR_STREAM;
        m_selection.reset();
        // Flags past the working level's contours have nothing to select.
        const int count = std::min<int>(static_cast<int>(flags.size()), level.contours.GetCount());
        // With no usable flag m_selection stays null, which ShowModelView treats as no selection.
        // Otherwise the array has one entry per flag, up to the number of contours in the level.
        if (count > 0) {
            m_selection = std::make_unique<CFlagArray>(count);
            for (int i = 0; i < count; ++i)
                m_selection->Set(i, flags[size_t(i)] != 0 ? 1 : 0);
        }
        return 0;
    }
    case 19:
        m_selection.reset();
        // With the selection gone, this flag makes ShowModelView use view 1 once more and is
        // cleared there; later draws return to the configured view.
        m_selectionChanged = true;
        return 0;
    case 22:
        model.ApplyLevelParams(0);
        return 0;
    case 24: {
        int32_t n = 0;
        std::vector<uint8_t> flags;
        if (!r(n).Ok() || !ReadFlags(s, n, flags))
            return SENSOR_ERR_STREAM;
        // The flags are only stored here. The next rerun that gets as far as FfdFindFlaws uses
        // them, and they are dropped at the end of that run; live runs leave them waiting.
        m_accept = std::move(flags);
        m_acceptPending = true;
        return 0;
    }
    case 25:
        // ReadContourPoints reports success with a nonzero value, the opposite of the status codes
        // returned by this function.
        return level.contours.ReadContourPoints(s) != 0 ? 0 : kErrRefused;
    case 26: {
        FfdDefaultLocateParams(&LocateParams);
        FfdDefaultFlawParams(&FlawParams);
        // The sensor's copies are set to the defaults first and then pushed into the engine, so
        // both sides agree. The view and step settings below are changed in the engine's copy
        // only.
        LocateParams.CopyTo(e.locator);
        e.flawParams.Assign(FlawParams);
        ShowFlawBoxes = ShowContourMarks = ShowMatchedMarks = 1;
        DisplayOption = 0;
        e.flawParams.displayImage = 0;
        e.flawParams.markFlaws = 0;
        for (int i = 0; i < 5; ++i) {
            e.flawParams.blobParams.stepKind[i] = -1; // no step (stored as the byte 255)
            e.flawParams.blobParams.stepSizeX[i] = 0;
            e.flawParams.blobParams.stepSizeY[i] = 0;
        }
        if (FlawCamera()) {
            m_timeLimit1 = 10000;
            m_levelSelection = false;
        }
        return 0;
    }
    case 32: {
        uint8_t colour = 0;
        if (!r(colour).Ok())
            return SENSOR_ERR_STREAM;
        // Creates the image pair that commands 33 and 34 receive into; those fail with
        // SENSOR_ERR_MEMORY when their image is absent, so this record has to come first. A pair
        // that already has both images is kept whatever colour flag was sent.
        CModelMaskImages& pair = e.pairs[std::clamp(WorkingLevel, 0, 2)];
        if (pair.reference && pair.tolerance)
            return 0;
        e.learnRemaining = 0;
        return pair.Allocate(colour != 0) ? 0 : int(SENSOR_ERR_MEMORY);
    }
    case 35:
        // Ends the level choice that command 100 began; from then on DrawResults no longer asks
        // for the edge marks on that account.
        e.SelectModelLevel(WorkingLevel);
        m_levelSelection = false;
        return 0;
    case 36:
        e.forceLearn = 1;
        return 0;
    case 37:
    case 38:
    case 39:
        return MorphMask(tag);
    default:
        return CSensor::Load(s, tag);
    }
}

int CFlexFlawDetectionSensor::MorphMask(int how) {
    // Tag 37 erodes the tolerance image by 1, 38 dilates it by 1, and 39 rebuilds it from the
    // reference and then erodes it by erodeCount. An absent or empty mask is not an error: there
    // is nothing to change and the result is 0.
    CModelMaskImages& pair = m_engine->pairs[std::clamp(m_engine->level, 0, 2)];
    if (how == 39 && !pair.BuildToleranceFromReference())
        return 0;
    CZORImage* mask = pair.tolerance;
    if (!HoldsPixels(mask))
        return 0;
    // Raised before filtering so that SendParams sends the mask again. With tag 39 the rebuild
    // alone has already changed it, even if no erosion follows.
    m_engine->flawParams.learnedChanged = 1;
    const CPackedPoint a(mask->x0, mask->y0), b(mask->x1, mask->y1);
    if (how == 38) {
        CDilateFilter f;
        return f.SetImages(mask, mask) ? f.Dilate(a, b, 1, nullptr) : int(SENSOR_ERR_MEMORY);
    }
    // With tag 39 and an erodeCount of 0 the freshly built mask stays as it is.
    const int size = how == 37 ? 1 : FlawParams.erodeCount;
    if (size <= 0)
        return 0;
    CErodeFilter f;
    return f.SetImages(mask, mask) ? f.Apply(a, b, size, size, nullptr) : int(SENSOR_ERR_MEMORY);
}

int CFlexFlawDetectionSensor::Save(CZorOStream& s, int tag) {
    // Only tags that stay in the base class can be saved without an engine; the test mirrors the
    // split in Load.
    if (!m_engine && tag != TAG_REGION && tag < TAG_NAME)
        return SENSOR_ERR_MEMORY;
    switch (tag) {
    case 1:
        s.WriteUChar(static_cast<uint8_t>(m_engine->mode));
        s.WriteChar(static_cast<char>(TeachInputBit));
        break;
    case 2:
    case 10:
        // LocateParams holds the current settings, so they are copied into the locator before it
        // writes itself. Saving therefore also updates the engine.
        LocateParams.CopyTo(m_engine->locator);
        m_engine->locator.Write(s, tag == 2 ? 3 : 0);
        break;
    case 3:
        s.WriteBool(ShowFlawBoxes != 0);
        s.WriteBool(ShowContourMarks != 0);
        s.WriteBool(ShowMatchedMarks != 0);
        s.WriteUChar(DisplayOption);
        break;
    case 4:
        s.WriteInt(WorkingLevel);
        break;
    case 5:
        s.WriteInt(ReservedValue);
        break;
    case 12:
        s.WriteBool(m_engine->Model().IsTrained());
        break;
    case 14:
        break;
    case 23:
        m_engine->Model().WriteParams(s);
        m_engine->Model().roiShape.Write(s);
        break;
    case 29: {
        // The record is learn pose, anchor pose, tool pose, in the order in which tag 29 is
        // loaded. The tool pose lives in the output and not in the sensor, so without an output
        // there is nothing complete to write.
        auto* out = static_cast<CFlexFlawDetectionOuput*>(GetOutput(1, 0));
        if (!out)
            return -78;
        m_learnPose.Write(s);
        m_anchorPose.Write(s);
        out->toolPose.Write(s);
        break;
    }
    case 30:
        m_engine->flawParams.Write(s);
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

int CFlexFlawDetectionSensor::LoadAll(CZorIStream& s) {
    if (!m_engine)
        return SENSOR_ERR_MEMORY;
    // The file holds the base data, then the tagged records, then the engine's model. The first
    // failure stops the loading, since the position of whatever follows would be unknown.
    int r = CSensor::LoadAll(s);
    for (size_t i = 0; r == 0 && i < std::size(kFileTags); ++i)
        r = Load(s, kFileTags[i]);
    if (r != 0)
        return r;
    // Taken only now because Load locks for itself on each tag.
    LockExclusive(-1);
    r = m_engine->ReadModel(s);
    // A stored model counts as fully learned. The training parameters and the working level are
    // then taken from the engine, so the sensor's copies describe the model just read and not the
    // earlier records.
    m_engine->learningFinished = true;
    TakeEngineParams();
    Unlock();
    return r;
}

int CFlexFlawDetectionSensor::SaveAll(CZorOStream& s) {
    if (!m_engine)
        return SENSOR_ERR_MEMORY;
    // Must write in exactly the order LoadAll reads: base data, the kFileTags records, then the
    // model.
    CSensor::SaveAll(s);
    for (size_t i = 0; i < std::size(kFileTags); ++i)
        if (const int r = Save(s, kFileTags[i]); r != 0)
            return r;
    if (const int r = m_engine->WriteModel(s); r != 0)
        return r;
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

int CFlexFlawDetectionSensor::ReceiveParam(TMState* session) {
    if (!session || !session->request)
        return SENSOR_ERR_STREAM;
    CMsgStream* in = session->request;
    // A request may hold several commands back to back, each a command byte followed by its data.
    // A single byte left over ends the loop without being read as a command.
    while (in->Available() > 1) {
        uint8_t command = 0;
        if (in->ReadUChar(&command) != 0)
            return SENSOR_ERR_STREAM;
        // Rights are checked for each command, so commands ahead of a refused one have already
        // taken effect while the rest of the request is not processed.
        if (!HasAccessRights(session, command == TAG_REGION ? 4u : 2u))
            return 2;
        bool handled = false;
        int r = 0;
        if (m_engine) {
            // The sensor's own commands are tried first under the lock. Whatever ReceiveLocked
            // does not know goes to Load after the unlock, because Load takes the lock again.
            // Without an engine, handled stays false and Load reports the missing engine for the
            // tags that need it.
            LockExclusive(-1);
            r = ReceiveLocked(session, command, handled);
            Unlock();
        }
        if (!handled)
            r = Load(*in, command);
        if (r != 0)
            return r;
    }
    return 0;
}

int CFlexFlawDetectionSensor::ReceiveLocked(TMState* session, int command, bool& handled) {
    CMsgStream& in = *session->request;
    CRecordReader r(in);
    CFfdEngine& e = *m_engine;
    CModelShapeArray& model = e.Model();
    handled = true;
    switch (command) {
    case 13: {
        int32_t count = 0, start = 0, number = 0;
        if (!r(count)(start)(number).Ok())
            return SENSOR_ERR_STREAM;
        // The list is sized before its entries arrive, over several requests perhaps, so the count
        // cannot be checked against the bytes sent: a count beyond kMaxUploadedPoints is refused
        // before anything is allocated for it.
        if (count > kMaxUploadedPoints)
            return kErrRefused;
        if (count <= 0)
            return 0;
        // Entries outside the list are refused before the list is resized or any entry written.
        if (start < 0 || number < 0 || start > count || number > count - start)
            return kErrRefused;
        // A long list comes in pieces that all repeat the full count, such as (100, 0, 60) and
        // then (100, 60, 40). Only the piece starting at 0 sizes the list, so it has to arrive
        // first. The range test above subtracts instead of adding start and number, which cannot
        // overflow: with count 100, start 90 and number 20 it compares 20 with 10 and refuses.
        CModelPointArray& points = model.GetCurrentLevel().workingPoints;
        if (start == 0 && !points.SetCount(count))
            return SENSOR_ERR_MEMORY;
        if (points.GetCount() != count)
            return 0;
        for (int32_t i = start; i < start + number; ++i) {
            CModelPoint p{};
            // Each point is read whole before it is stored, so a short request never leaves a
            // half-filled entry; points stored before it remain.
            if (!r(p.direction)(p.x)(p.y).Ok())
                return SENSOR_ERR_STREAM;
            points[i] = p;
        }
        model.changedSinceSent = true;
        return 0;
    }
    case 20:
    case 21: {
        // The images go to the level named by the last command 28, which therefore has to precede
        // them. SendParams keeps the same order, with each level's header before its two images.
        CModelLevel& level = model.GetLevel(m_uploadLevel);
        CZORImage& image = command == 20 ? static_cast<CZORImage&>(level.edgeImage) : level.directionImage;
        model.changedSinceSent = true;
        return image.ReceiveFromChannel(session) ? 0 : int(SENSOR_ERR_MEMORY);
    }
    case 28: {
        int32_t n = 0;
        if (!r(n).Ok())
            return SENSOR_ERR_STREAM;
        // Checked before m_uploadLevel is stored, because commands 20 and 21 index the levels with
        // it unchecked.
        if (n < 0 || n >= CModelShapeArray::kLevels)
            return kErrRefused;
        m_uploadLevel = n;
        return model.GetLevel(n).ReadHeader(in);
    }
    case 33:
    case 34: {
        // The image must exist already, from training or from command 32. The matching changed
        // flag is raised only after the transfer succeeded.
        CModelMaskImages& pair = e.pairs[std::clamp(WorkingLevel, 0, 2)];
        CZORImage* image = command == 33 ? pair.reference : pair.tolerance;
        if (!image || !image->ReceiveFromChannel(session))
            return SENSOR_ERR_MEMORY;
        (command == 33 ? e.flawParams.referenceChanged : e.flawParams.learnedChanged) = 1;
        return 0;
    }
    case 99: {
        // Starts a new model: the old one is reset before the new parameters are read, so that the
        // reset cannot wipe them.
        FfdReset(&e, true);
        if (const int c = model.ReadParams(in); c != 0)
            return c;
        if (!FlawCamera())
            model.spareFlag = true;
        // Without spareFlag the model is set to one learning image and learning is forced for it.
        if (!model.spareFlag) {
            model.weightReference = 1;
            e.forceLearn = 1;
        }
        // The lines above may have altered what was read, so the sensor's copies are taken from
        // the engine only now.
        TakeEngineParams();
        if (FlawCamera()) {
            e.flawParams.displayImage = 0;
            e.flawParams.markFlaws = 0;
        }
        m_reanchor = true;
        return 0;
    }
    case 100:
        FfdReset(&e, true);
        if (FlawCamera()) {
            // With trainRequest at 0 and no trained model, RunInspect answers -12, so images
            // coming in do not start training yet. Meanwhile the negative view shows the edge
            // preview and m_levelSelection asks for the edge marks.
            e.trainRequest = 0;
            e.flawParams.displayImage = -1;
            m_levelSelection = true;
        }
        return 0;
    case 101: {
        if (const int c = model.ReadShortParams(in); c != 0)
            return c;
        // The images of all levels belong to the previous model and are dropped. The view goes to
        // the edge preview, and WorkingLevel follows the engine's level.
        for (auto& pair : e.pairs)
            pair.Reset();
        e.flawParams.displayImage = -1;
        WorkingLevel = e.level;
        return 0;
    }
    case 102: {
        int32_t count = 0;
        if (!r(count).Ok())
            return SENSOR_ERR_STREAM;
        // The client has supplied the model itself, so it is marked as trained instead of being
        // learned from an image; count says how many images are still to be learned from.
        e.learnRemaining = count;
        model.trained = true;
        e.lastImageIndex = -1;
        return 0;
    }
    default:
        handled = false;
        return 0;
    }
}

int CFlexFlawDetectionSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    if (const int r = SendTags(session, kSendTags, static_cast<int>(std::size(kSendTags))); r != 0)
        return r;
    if (!m_engine)
        return 0;
    LockShared(-1);
    CFfdEngine& e = *m_engine;
    CModelShapeArray& model = e.Model();
    CMsgStream* out = session->reply;
    CPort* to = ReplyTo(session, nullptr);
    int result = 0;
    // The edge data is large, so it goes out only the first time or after a change. A command that
    // alters the model must set changedSinceSent, or the client keeps its old picture.
    if (m_firstSend || model.changedSinceSent) {
        model.GetCurrentLevel().contours.SendContourHeaders(session, 24);
        for (int i = 0; i < CModelShapeArray::kLevels && result == 0; ++i) {
            CModelLevel& level = model.GetLevel(i);
            // The level index and header go first in a message of their own, so the receiver knows
            // which level the two images after it belong to. The first level that fails ends the
            // series.
            out->WriteUChar(28);
            out->WriteInt(i);
            level.WriteHeader(*out);
            if (MsgStreamSendReply(out, to, kLevelTimeoutMs) < 0) {
                result = SENSOR_ERR_STREAM;
                break;
            }
            level.edgeImage.SendToChannel(session, 6);
            level.directionImage.SendToChannel(session, 7);
        }
        if (result == 0 && e.contourChecks && e.learningFinished)
            model.GetCurrentLevel().contours.SendContourPoints(session, 25);
        if (result == 0)
            model.SendEdgePoints(session, 13);
        model.changedSinceSent = false;
    }
    CModelMaskImages& pair = e.pairs[std::clamp(WorkingLevel, 0, 2)];
    // The flag is cleared only once the image was handed to the channel; after an earlier failure,
    // or with no pixels to send, it stays set for the next call. The tolerance image below works
    // the same way.
    if (result == 0 && (m_firstSend || e.flawParams.referenceChanged) && HoldsPixels(pair.reference)) {
        pair.reference->SendToChannel(session, 33);
        e.flawParams.referenceChanged = 0;
    }
    if (result == 0 && (m_firstSend || e.flawParams.learnedChanged) && HoldsPixels(pair.tolerance)) {
        pair.tolerance->SendToChannel(session, 34);
        e.flawParams.learnedChanged = 0;
    }
    m_firstSend = false;
    Unlock();
    return result;
}

void CFlexFlawDetectionSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kFlexResults, static_cast<int>(std::size(kFlexResults)));
}

// Turns the movement since learning into the engine's fixed-point pose, where 16384 stands for
// 1.0: a scale of 1 is 16384 and a shift of 2.5 pixels is 40960. The centre is the origin of the
// learn pose, and the shift is the relative origin multiplied by the learn direction.
CSimilarityPose CFlexFlawDetectionSensor::ExpectedPose(const CShapeOffset& learnPose,
                                                       const CShapeOffset& toolPose) {
    const CShapeOffset movement = toolPose.RelativeTo(learnPose);
    CShapePoint t = movement.origin;
    t.Multiply(learnPose.direction);
    CSimilarityPose p;
    p.scale = 16384;
    p.tx = static_cast<int32_t>(t.x * 16384.0);
    p.ty = static_cast<int32_t>(t.y * 16384.0);
    p.cx = static_cast<int32_t>(learnPose.origin.x * 16384.0);
    p.cy = static_cast<int32_t>(learnPose.origin.y * 16384.0);
    // The angle is kept above -180 and up to 180 degrees, so -π, which atan2 can return, becomes
    // π. The factor below is 16384 * 180 / π, giving degrees times 16384: π/2 becomes 90 * 16384 =
    // 1474560.
    double a =
        std::atan2(static_cast<double>(movement.direction.y), static_cast<double>(movement.direction.x));
    if (a <= -M_PI)
        a += 2 * M_PI;
    else if (a > M_PI)
        a -= 2 * M_PI;
    p.angle = static_cast<int32_t>(a * 938734.051540992);
    p.level = 0;
    return p;
}

void CFlexFlawDetectionSensor::PoseStep(CInspectionContext& ctx, CFlexFlawDetectionOuput& o,
                                        bool trainingNow) {
    // All poses here are in pixels. Without a transform the position offset is taken as pixels
    // already.
    CShapeOffset current = ctx.positionOffset;
    if (ctx.transform)
        ctx.transform->WorldToPixelPose(ctx.positionOffset, current);
    if (m_reanchor) {
        m_reanchor = false;
        // A training run defines the zero point: learn pose and tool pose are the current pose and
        // the anchor is cleared. Any other run keeps the tool pose of the run before and absorbs
        // the shift into the anchor, so that the composition below gives that same tool pose
        // again. Moving the region by 10 pixels therefore does not look like a part that moved by
        // 10.
        if (trainingNow) {
            m_learnPose = current;
            m_anchorPose.Reset();
            o.toolPose = current;
        } else {
            m_anchorPose = current.RelativeTo(o.toolPose);
            if (ctx.pixelRegion) {
                CShapeHolder roi;
                roi.AssignShape(*ctx.pixelRegion);
                FfdSetRoiFromPose(m_engine, o.locatedPose, &roi);
            }
        }
    }
    // Needs the anchor settled above. The expected pose is used only when field1 is off or
    // paramsOnly is set; otherwise o.pose is left for FfdLocate.
    o.toolPose = current.ComposeWithInverse(m_anchorPose);
    if (!LocateParams.field1 || TrainParams.paramsOnly)
        o.pose = ExpectedPose(m_learnPose, o.toolPose);
}

int CFlexFlawDetectionSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    static CTimingStatistic* statistic = RegisterTimingStatistic("CFlexFlawDetectionSensor::Inspect");
    CCpuTimingScope timing(statistic);
    auto* o = static_cast<CFlexFlawDetectionOuput*>(base);
    if (!o || !ctx.imageManager)
        return SENSOR_ERR_STREAM;
    // A sensor without a region has nothing to inspect and passes, with the output left as it was.
    if (!GetRegion() || !ctx.pixelRegion)
        return 0;
    return RunInspect(ctx, *o);
}

// The order matters: the teach input may reset the engine, the learning decision picks the lock,
// the pose step needs to know whether this run trains, and training must come before locating and
// finding flaws.
int CFlexFlawDetectionSensor::RunInspect(CInspectionContext& ctx, CFlexFlawDetectionOuput& o) {
    static CTimingStatistic* trainTime = RegisterTimingStatistic("CFlexFlawDetectionSensor::FFD_TRAIN_MODEL");
    static CTimingStatistic* locateTime =
        RegisterTimingStatistic("CFlexFlawDetectionSensor::FFD_LOCATE_OR_PREP_FOR_FFD");
    static CTimingStatistic* findTime = RegisterTimingStatistic("CFlexFlawDetectionSensor::FFD_FIND_FLAWS");
    CImageDraw* im = ctx.imageManager;
    CZORImage* image = im->GetCurrentImage();
    if (!image)
        return SENSOR_ERR_MEMORY;
    const bool rerun = ctx.runKind == RUN_RERUN;
    // Step 2: the teach input of a counted run.
    if (ctx.runKind == RUN_LIVE && TeachInputBit < 128 && IsTrainingRequested(im, TeachInputBit)) {
        // Relearning replaces the model stored with the product, so the product counts as
        // modified. The lock is held only for the reset, because the run takes its own lock
        // further down.
        SetProductModified(1);
        LockExclusive(-1);
        if (m_engine)
            FfdReset(m_engine, false);
        m_reanchor = true;
        Unlock();
    }
    // Neither a trained model nor a request to train one means there is nothing to compare with.
    if (!m_engine || (!m_engine->Model().IsTrained() && m_engine->trainRequest == 0))
        return -12;
    CFfdEngine& e = *m_engine;
    const int imageIndex = im->GetImageIndex();
    const bool learn = FfdShouldLearn(&e, imageIndex, rerun, &o);
    CAlarm* deadline = &ctx.deadlines1;
    // Learning changes the model that other runs and drawing read, so it takes the exclusive lock,
    // and it runs against the second set of deadlines.
    if (learn) {
        LockExclusive(-1);
        deadline = &ctx.deadlines2;
    } else {
        LockShared(-1);
    }
    // Several returns follow; the destructor releases the lock on each of them.
    struct Release {
        CSensor* s;
        ~Release() { s->Unlock(); }
    } release{this};
    // Asked before PoseStep, because a pending re-anchoring either defines the learn pose or keeps
    // the old one depending on this answer.
    const bool trainNow = FfdNeedsTraining(&e, rerun);
    PoseStep(ctx, o, trainNow);

    CShapeHolder first;
    first.AssignShape(*ctx.pixelRegion);
    if (trainNow) {
        CCpuTimingScope phase(trainTime);
        // Noted before training starts, since the reset after a failed training depends on the
        // request as it stood beforehand.
        const bool mode2 = e.trainRequest == 2;
        TrainParams.mode = e.mode;
        if (FfdTrainModel(&e, image, imageIndex, &TrainParams, &first, &ctx.deadlines2) != 0)
            e.Reset(mode2);
    }
    // Step 8: the intensity checks compare like with like.
    if (e.mode != 1) {
        const CModelMaskImages& pair = e.pairs[std::clamp(WorkingLevel, 0, 2)];
        if (pair.reference && pair.reference->IsColor() != image->IsColor())
            return -78;
    }
    const CShapeHolder& searched =
        TrainParams.paramsOnly || !ctx.secondPixelRegion.GetShape() ? first : ctx.secondPixelRegion;
    // Step 9: a learning image also teaches the other levels.
    if (learn && !e.Model().trained) {
        // The levels other than the working one come first, and their results are thrown away;
        // only what the model learns from them stays. A level that cannot locate the part is
        // skipped without failing the run. The working level follows last, so the output ends up
        // holding its results.
        for (int level = 0; level <= 2; ++level) {
            if (level == WorkingLevel)
                continue;
            FfdClearOutput(&o);
            if (FfdLocate(&e, image, &LocateParams, &searched, &o, learn, level, deadline) == 0)
                FfdFindFlaws(&e, image, &FlawParams, &o, learn, imageIndex, nullptr, 0, deadline);
        }
        // Removes the last extra level's results and sets the expected pose again, so that the
        // working level starts from it.
        FfdClearOutput(&o);
        if (!LocateParams.field1 || TrainParams.paramsOnly)
            o.pose = ExpectedPose(m_learnPose, o.toolPose);
    }
    int status = 0;
    {
        CCpuTimingScope phase(locateTime);
        status = FfdLocate(&e, image, &LocateParams, &searched, &o, learn, std::clamp(WorkingLevel, 0, 2),
                           deadline);
    }
    // Step 11: the frame follows the located part.
    const CZorArray<CMatchCandidate>* results = o.matcher ? &o.matcher->GetResults() : nullptr;
    // A score alone is not enough, because the first candidate is read below and must exist.
    o.located = o.locateScore > 0 && results && results->GetSize() > 0;
    if (o.located) {
        const CMatchCandidate& m = (*results)[0];
        o.locatedPose = m.Pose();
        o.matchX = m.imageX;
        o.matchY = m.imageY;
        o.matchAngle = m.imageAngle;
        // Angles are degrees times 16384, so 1474560 gives 90 degrees. The value 99999 marks a
        // match without an angle, and the frame then stays unrotated.
        const double a = m.imageAngle == 99999 ? 0.0 : m.imageAngle / 16384.0 * M_PI / 180.0;
        o.m_frame = CShapeOffset(
            CShapePoint(static_cast<float>(m.imageX / 16384.0), static_cast<float>(m.imageY / 16384.0)),
            CShapePoint(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))));
        if (ctx.transform)
            ctx.transform->PixelToWorldPose(o.m_frame, o.m_worldFrame);
        else
            o.m_worldFrame = o.m_frame;
        o.m_frameValid = 1;
        // A re-inspection shows where the model's region lies on the located part.
        if (rerun && LocateParams.field1)
            if (const CShapeOPPpoints* roi = e.Model().roiShape.GetShape()) {
                // The mapping writes into a clone so that the model's own region is not moved
                // along with the part.
                std::unique_ptr<CShapeOPPpoints> placed(roi->Clone());
                if (placed && roi->MapBySimilarity(o.locatedPose, *placed))
                    o.m_regionShape.AssignShapePtr(placed.get());
            }
    }
    // Step 12: accept flags reach only a re-inspection run.
    const bool accept = rerun && m_acceptPending && !m_accept.empty();
    if (status == 0) {
        CCpuTimingScope phase(findTime);
        status =
            FfdFindFlaws(&e, image, &FlawParams, &o, learn, imageIndex, accept ? m_accept.data() : nullptr,
                         accept ? static_cast<int>(m_accept.size()) : 0, deadline);
        // Both limit codes are worked out afresh from this sensor's settings, while other failures
        // pass through unchanged. A value equal to its limit still passes. The area is tested last
        // and wins: with limits of 2 flaws and an area of 500, 3 flaws covering 600 give -2, not
        // -3.
        if (status == 0 || status == -2 || status == -3) {
            status = 0;
            if (FlawParams.checkFlawCount && o.flawCount > FlawParams.maxFlawCount)
                status = -3;
            if (FlawParams.checkFlawArea && o.flawArea > FlawParams.maxFlawArea)
                status = -2;
        }
    }
    FfdGetCounts(&e, &o);
    if (rerun) {
        o.display.reset();
        const int view = e.flawParams.displayImage;
        // View 1 shows the reference, 2 the tolerance and 3 the difference image. The output keeps
        // its own copy, since drawing happens after this run has released the lock.
        if (e.mode != 1 && view >= 1 && view <= 3) {
            CZORImage* source = view == 3     ? o.differenceImage
                                : !o.subtract ? nullptr
                                : view == 1   ? o.subtract->GetReferenceImage()
                                              : o.subtract->GetToleranceImage();
            CZORImage* copy = nullptr;
            if (HoldsPixels(source) && source->Duplicate(&copy))
                o.display.reset(copy);
        }
        // Accept flags refer to the flaws of one inspected image, so they are dropped after this
        // rerun and cannot reach the next one.
        m_accept.clear();
        m_acceptPending = false;
    }
    return status;
}

int CFlexFlawDetectionSensor::SendData(CImageDraw* im, CSensorOutput* base, int kind, TMState* session,
                                       CPort* port) {
    auto* o = static_cast<CFlexFlawDetectionOuput*>(base);
    // Only kind 22 is answered; other kinds are not an error and send nothing.
    if (kind != 22 || !o || !im || !session || !session->reply)
        return 0;
    CMsgStream* out = session->reply;
    CPort* to = ReplyTo(session, port);
    const int image = im->GetImageIndex();
    const uint16_t handle = GetProductHandle(m_product);
    // Each call sends what has been written so far as one message. The client gets a header (32),
    // the flaw count (34 with nibble 0), one message per flaw (34 with nibble 1) and an end
    // message (33).
    auto send = [&] { return MsgStreamSendAsync(out, to, kDataTimeoutMs) < 0 ? int(SENSOR_ERR_STREAM) : 0; };
    StreamWriteUChar(out, 32);
    StreamWriteInt(out, image);
    StreamWriteShort(out, static_cast<int16_t>(handle));
    StreamWriteShort(out, static_cast<int16_t>(m_id));
    StreamWriteInt(out, o->m_outputNumber);
    StreamWriteUChar(out, 22);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    // Without a list the count is sent as 0, so the number announced always matches the records
    // that follow.
    const int count = o->flawList ? o->flawCount : 0;
    StreamWriteUChar(out, 34);
    StreamWriteNibble(out, 0);
    StreamWriteInt(out, count);
    if (send() != 0)
        return SENSOR_ERR_STREAM;
    for (int i = 0; i < count; ++i) {
        const FfdFlawRecord& f = o->flawList[i];
        StreamWriteUChar(out, 34);
        StreamWriteNibble(out, 1);
        StreamWriteUShort(out, static_cast<uint16_t>(i));
        StreamWriteInt(out, f.area);
        StreamWriteInt(out, f.value);
        StreamWriteUChar(out, static_cast<uint8_t>(f.kind));
        // Corners go out as x0, y0, x1, y1 in 16 bits each, unlike the X0, X1, Y0, Y1 order of the
        // result ids.
        StreamWriteUShort(out, static_cast<uint16_t>(f.x0));
        StreamWriteUShort(out, static_cast<uint16_t>(f.y0));
        StreamWriteUShort(out, static_cast<uint16_t>(f.x1));
        StreamWriteUShort(out, static_cast<uint16_t>(f.y1));
        if (send() != 0)
            return SENSOR_ERR_STREAM;
    }
    StreamWriteUChar(out, 33);
    StreamWriteInt(out, image);
    StreamWriteShort(out, static_cast<int16_t>(handle));
    StreamWriteShort(out, static_cast<int16_t>(m_id));
    StreamWriteUChar(out, 22);
    return send();
}

// Each mark covers its block of image pixels at the working level's scale.
void CFlexFlawDetectionSensor::DrawMarks(CImageDraw* im, FfdMark* marks, int count) {
    // At level 2 the scale is 4, so a mark at (10, 5) fills columns 40 to 43 and rows 20 to 23,
    // drawn as four horizontal lines.
    const int s = 1 << std::clamp(WorkingLevel, 0, 2);
    for (int i = 0; i < count; ++i)
        for (int r = 0; r < s; ++r)
            im->DrawLine(marks[i].x * s, marks[i].y * s + r, marks[i].x * s + s - 1, marks[i].y * s + r, 0,
                         marks[i].colour);
    // DrawMarks takes over the array and frees it, so callers must not touch marks afterwards, and
    // the array has to come from malloc.
    std::free(marks);
}

int CFlexFlawDetectionSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CFlexFlawDetectionOuput*>(base);
    CImageDraw* im = ctx.imageManager;
    if (!o || !im || !m_engine)
        return SENSOR_ERR_STREAM;
    CFfdEngine& e = *m_engine;
    const int displayImage = e.flawParams.displayImage;
    const bool drawMode = e.flawParams.markFlaws != 0;
    // No guard object is used here, so each return below needs its own Unlock.
    LockShared(-1);
    // The model view: what the display shows in place of the camera image.
    int view = displayImage;
    // In mode 0, views 0 to 3 leave the camera image in place at this point; a reference,
    // tolerance or difference picture comes from o->display further down.
    if (e.mode == 0 && view >= 0 && view <= 3)
        view = 0;
    bool mark = m_levelSelection;
    // Flaw marks are painted over the plain image, so the model view and the edge marks are
    // switched off. A negative view still leads to the edge preview.
    if (drawMode && view >= 0) {
        view = 0;
        mark = false;
    }
    if (const int r = ShowModelView(ctx, *o, view, mark); r != 0) {
        Unlock();
        return r;
    }
    // The located frame.
    if (o->located) {
        FfdMark* marks = nullptr;
        const bool contour = e.contourChecks;
        // In effect the missing edges are drawn whenever mark is set, and also in view 3 when
        // contour checks are on.
        const bool missing = view == 2 && contour ? mark : (mark || (view == 3 && contour));
        const int n = FfdGetEdgeMarks(o, &marks, TrainParams.autoNormalize ? o->learning != 0 : false, mark,
                                      missing, view == 2 && contour);
        if (n > 0)
            DrawMarks(im, marks, n);
        if (LocateParams.field1) {
            const uint8_t blue = static_cast<uint8_t>(im->GetColorIndex(0, 0, 255));
            // Match positions are in 1/16384 pixel. The line showing the angle is 20 pixels long
            // and is left out when the match has no angle.
            const double x = o->matchX / 16384.0, y = o->matchY / 16384.0;
            im->DrawCircle(x, y, 7, blue);
            im->DrawCross(static_cast<int>(x), static_cast<int>(y), 7, 0, blue);
            if (o->matchAngle != 99999) {
                const double a = o->matchAngle / 16384.0 * M_PI / 180.0;
                const int cx = static_cast<int>(x + 0.5), cy = static_cast<int>(y + 0.5);
                im->DrawLine(cx, cy, cx + static_cast<int>(20 * std::cos(a)),
                             cy + static_cast<int>(20 * std::sin(a)), 0, blue);
            }
        }
    }
    // While the model is still learning, or in the edge preview, only the located part is shown
    // and no flaw results.
    if (!e.learningFinished || displayImage < 0) {
        Unlock();
        return 0;
    }
    if (e.contourChecks && o->m_status != -11 && e.learnRemaining == 0) {
        // Views 1 and 2 show model pictures on which flaw contours would confuse, so they are held
        // back there unless flaw marks are drawn on the plain image.
        const bool rule = drawMode || (displayImage != 1 && displayImage != 2);
        FfdMark* marks = nullptr;
        if (ShowContourMarks && rule)
            if (const int n = FfdGetContourMarks(o, &marks); n > 0)
                DrawMarks(im, marks, n);
        if (LocateParams.field23) {
            if (ShowMatchedMarks && rule)
                if (const int n = FfdGetMatchedContourMarks(o, &marks); n > 0)
                    DrawMarks(im, marks, n);
            if (displayImage == 2)
                if (const int n = FfdGetLocatedPointMarks(o, &marks); n > 0)
                    DrawMarks(im, marks, n);
        }
    }
    if (e.mode != 1) {
        if (drawMode) {
            FfdMark* marks = nullptr;
            if (const int n = FfdGetFlawMarks(o, &marks); n > 0)
                DrawMarks(im, marks, n);
        } else if (o->display) {
            im->SetWorkImage(o->display.get());
        }
    }
    if (!drawMode && o->flawList) {
        const uint8_t magenta = static_cast<uint8_t>(im->GetColorIndex(255, 0, 255));
        const uint8_t yellow = static_cast<uint8_t>(im->GetColorIndex(255, 255, 0));
        const uint8_t cyan = static_cast<uint8_t>(im->GetColorIndex(0, 255, 255));
        for (int i = 0; i < o->flawCount; ++i) {
            const FfdFlawRecord& f = o->flawList[i];
            // Each kind has its own switch and colour: kind 2 follows ShowContourMarks in magenta,
            // kind 3 ShowMatchedMarks in yellow, and the others ShowFlawBoxes in cyan.
            const bool show = f.kind == 2 ? ShowContourMarks : f.kind == 3 ? ShowMatchedMarks : ShowFlawBoxes;
            if (show)
                im->DrawThickRect(CPackedPoint(f.x0, f.y0), CPackedPoint(f.x1, f.y1), 2,
                                  f.kind == 2   ? magenta
                                  : f.kind == 3 ? yellow
                                                : cyan);
        }
    }
    Unlock();
    return 0;
}

// Chooses the picture under the marks. Both view and mark are passed by reference because
// DrawResults goes on with the values set here.
int CFlexFlawDetectionSensor::ShowModelView(CInspectionContext& ctx, CFlexFlawDetectionOuput& o, int& view,
                                            bool& mark) {
    CImageDraw* im = ctx.imageManager;
    CModelShapeArray& model = m_engine->Model();
    if (view < 0) {
        // The model's edges as the first region would train them now: trained into a scratch model
        // with the same settings, so the model itself is left as it is.
        CImageBuffer grey;
        CColorImage colour;
        CZORImage* shown = im->IsColor() ? static_cast<CZORImage*>(&colour) : &grey;
        CModelShapeArray scratch;
        CPieceTableStream settings;
        // Writing the settings to a stream and reading them into the scratch model copies them the
        // same way a file would. If that fails, or there is no region, the camera image simply
        // stays.
        model.WriteParams(settings);
        if (!ctx.pixelRegion || scratch.ReadParams(settings) != 0)
            return 0;
        scratch.workingLevel = std::clamp(WorkingLevel, 0, 2);
        CShapeHolder first;
        first.AssignShape(*ctx.pixelRegion);
        if (scratch.PreviewEdges(im->GetCurrentImage(), shown, first, im)) {
            shown->SetLabel("ModelEdgeImage");
            im->SetWorkImage(shown);
        }
        return 0;
    }
    // A selection made by the client overrides the configured view, and the edge marks are turned
    // off so that only the model's contours are seen.
    if (m_selectionChanged || m_selection || view == 1) {
        view = 1;
        mark = false;
        m_selectionChanged = false;
    }
    // At a reduced level the matcher's own smaller image is shown. In view 1 the contours are
    // drawn only for a selection or in mode 1; in other modes the reference picture comes from
    // o->display later in DrawResults.
    if (view == 0 && WorkingLevel > 0) {
        if (CZORImage* reduced = o.matcher ? o.matcher->GetPyramidImage(WorkingLevel) : nullptr)
            im->SetWorkImage(reduced);
    } else if (view == 4 && HoldsPixels(o.workImage)) {
        o.workImage->SetLabel("EdgeImage");
        im->SetWorkImage(o.workImage);
    } else if (view == 1 && (m_selection || m_engine->mode == 1)) {
        CImageBuffer edges;
        if (!model.GetCurrentLevel().contours.DrawIntoImage(&edges, model.GetCurrentLevelIndex(),
                                                            m_selection.get()))
            return kErrRefused;
        edges.SetLabel("ModelEdgeImage");
        im->SetWorkImage(&edges);
    }
    return 0;
}

void RegisterFlexFlawDetectionSensorModule() {
    // The static object is built on the first call and lives until the program ends, so calling
    // this again creates no second module.
    static CCFlexFlawDetectionSensorModule17 module;
}
