/*
 * Matches the colours inside a tool's region against shared colour models that the tool lists by
 * name. An inspection clips the region to the image window, optionally runs a colour filter into a
 * copy, clusters the pixels into a live signature, may learn that signature into a shared model,
 * and then scores it against each listed model. The smallest distance decides the match and is
 * turned into a score from 0 to 100. Settings are guarded by the sensor's own lock and the shared
 * models by the global lock; where both are needed, the sensor lock is taken first. The output
 * object carries the score, the names and the filtered image on to saving, result queries and
 * drawing.
 */
#include "sensors/ident/color_ident_sensor.h"

#include "foundation/base/global_lock_guard.h"
#include "foundation/stream/quoted_string.h"
#include "foundation/stream/zor_stream.h"
#include "imaging/draw/image_draw.h"
#include "imaging/geometry/run_region.h"
#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_store.h"
#include "imaging/image/color_image.h"
#include "imaging/image/image_buffer.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor_module.h"
#include "sensors/common/record_reader.h"
#include "sensors/sensor_modules.h"
#include "vision/color/signature/color_clusterer.h"
#include "vision/color/signature/signature_distance.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

using CColorModelSet = CGlobalDataModel<CColorModel>;

// LoadAll, SaveAll and SendParams walk these tags in this order, so reordering them changes the
// stored layout. Tag 0 falls through to CSensor. The loops use sizeof as the element count, which
// holds only while the elements are one byte wide.
const uint8_t kOwnTags[] = {0, 2, 3};
constexpr int kScoreResult = 1930;
constexpr int kMatchResult = 128;

// The ids repeat kScoreResult and kMatchResult, which GetResult switches on; change both places
// together.
const CResultDesc kResults[] = {
    {"MatchScore", "I", 1930, -1, -1},
    {"MatchType", "LZOR/String;", 128, -1, -1},
};

// Distances at which the score reaches 0: full scale of a grey level, of the RGB cube's diagonal
// (x 1000) and of the brightness-independent comparison.
constexpr int32_t kMaxGrey = 255;
// The diagonal is 255 times the root of 3, about 441.673, hence 441673.
constexpr int32_t kMaxRgb = 441673;
constexpr int32_t kMaxHue = 17321;

// A null deadline means no time limit.
bool Expired(CAlarm* deadline) {
    return deadline && deadline->IsExpired();
}

int WriteQuoted(CZorOStream& s, const char* text) {
    const CZORString quoted = QuoteString(text);
    return s.Write(quoted, static_cast<int>(std::strlen(quoted)));
}

// A model without clusters passes for either mode.
bool AllOfMode(const CColorModel& m, uint8_t mode) {
    for (int i = 0; i < m.GetCount(); ++i)
        if (m.GetAt(i)->colorMode != mode)
            return false;
    return true;
}

// A negative pixel count becomes weight 0, so no signature ever carries a negative weight.
int Weight(const CClusterData& c) {
    return c.pixelCount < 0 ? 0 : c.pixelCount;
}

// The mean is cut to a whole level, not rounded: 99.9 gives 99. Missing statistics count as level
// 0.
int Level(const CChannelStatistics* s) {
    return s ? static_cast<int>(s->mean) : 0;
}

// The distance between two signatures under the comparison the image and settings ask for; -1
// when they cannot be compared.
float SignatureDistance(const CColorModel& a, const CColorModel& b, bool colour, bool hueOnly,
                        int8_t tolerance, CAlarm* deadline) {
    // Grey images need every cluster on both sides in mode 0, colour images in mode 1. A model
    // learned from the other kind of image therefore gives -1, and ScoreModels passes over it.
    if (!colour) {
        if (!AllOfMode(a, 0) || !AllOfMode(b, 0))
            return -1.0f;
        CSignaturePairGrey pair;
        for (int i = 0; i < a.GetCount(); ++i)
            pair.first.Add(Level(a.GetAt(i)->greyStats.get()), static_cast<float>(Weight(*a.GetAt(i))));
        for (int i = 0; i < b.GetCount(); ++i)
            pair.second.Add(Level(b.GetAt(i)->greyStats.get()), static_cast<float>(Weight(*b.GetAt(i))));
        return ColorSignatureDistanceGrey(pair, nullptr, nullptr, deadline);
    }
    if (!AllOfMode(a, 1) || !AllOfMode(b, 1))
        return -1.0f;
    if (!hueOnly) {
        CSignaturePairRgb pair;
        const auto add = [](CSignature<CRgbFeature>& s, const CClusterData& c) {
            s.Add(CRgbFeature{Level(c.Channel(0)), Level(c.Channel(1)), Level(c.Channel(2))},
                  static_cast<float>(Weight(c)));
        };
        for (int i = 0; i < a.GetCount(); ++i)
            add(pair.first, *a.GetAt(i));
        for (int i = 0; i < b.GetCount(); ++i)
            add(pair.second, *b.GetAt(i));
        return ColorSignatureDistanceRgb(pair, nullptr, nullptr, deadline);
    }
    // Here a feature is built from the whole cluster plus the brightness tolerance instead of from
    // three channel levels.
    CSignaturePairColor pair;
    for (int i = 0; i < a.GetCount(); ++i)
        pair.first.Add(CColorFeature{a.GetAt(i), tolerance}, static_cast<float>(Weight(*a.GetAt(i))));
    for (int i = 0; i < b.GetCount(); ++i)
        pair.second.Add(CColorFeature{b.GetAt(i), tolerance}, static_cast<float>(Weight(*b.GetAt(i))));
    return ColorSignatureDistanceColor(pair, nullptr, nullptr, deadline);
}

class CCColorIdentificationSensorModule74 : public CSensorModule {
public:
    CCColorIdentificationSensorModule74()
        : CSensorModule(CColorIdentificationSensor::kType, 1, "Color Identification", 0) {}
    CSensor* CreateSensor() override { return new (std::nothrow) CColorIdentificationSensor(this); }
};

} // namespace

CGlobalObjectMgr& SharedColorModels() {
    return GetGlobalObjectStore().ColorModels();
}

// ---- output ----

CColorIdentificationSensorOutput::CColorIdentificationSensorOutput() = default;
CColorIdentificationSensorOutput::~CColorIdentificationSensorOutput() = default;

// RunInspect calls this before its first early return, so an inspection that stops early reports
// score 0 and no names rather than the previous run's values.
void CColorIdentificationSensorOutput::ResetResults(bool colour) {
    colorFlag = colour ? 1 : 0;
    score = 0;
    learned = false;
    matchName = "";
    learnedName = "";
    filtered.reset();
}

void CColorIdentificationSensorOutput::Clear() {
    filtered.reset();
    CSensorOutput::Clear();
}

int CColorIdentificationSensorOutput::Save(CZorOStream& s) {
    CSensorOutput::Save(s);
    s.WriteUShort(score);
    WriteQuoted(s, matchName);
    s.WriteBool(learned);
    // The learned name is present only when the flag before it is true, so a reader has to test
    // the flag first.
    if (learned)
        WriteQuoted(s, learnedName);
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

bool CColorIdentificationSensorOutput::GetResult(CResultValue& v, int resultId, int secondId) {
    switch (static_cast<int16_t>(resultId)) {
    case kMatchResult:
        v.string = matchName;
        return true;
    case kScoreResult:
        v.number.i32 = score;
        return true;
    default:
        return CSensorOutput::GetResult(v, resultId, secondId);
    }
}

// ---- sensor ----

CColorIdentificationSensor::CColorIdentificationSensor(CSensorModule* module) : CSensor(module) {}

// Gives back the uses of shared models that loading and learning have counted for this tool.
CColorIdentificationSensor::~CColorIdentificationSensor() {
    Params.Release(SharedColorModels());
}

CSensorOutput* CColorIdentificationSensor::CreateOutput() {
    return new (std::nothrow) CColorIdentificationSensorOutput();
}

int CColorIdentificationSensor::Load(CZorIStream& s, int tag) {
    switch (tag) {
    case 2: {
        CRecordReader r(s);
        return r(TeachInputBit).Ok() ? 0 : int(SENSOR_ERR_STREAM);
    }
    case 3: {
        LockExclusive(-1);
        // The old names' references must go before Read replaces the names, and the new ones are
        // taken afterwards even if Read fails, so the counts follow whatever names Params ends up
        // with. The exclusive lock keeps an inspection from seeing the state in between.
        Params.Release(SharedColorModels());
        const int r = Params.Read(s);
        AcquireModelReferences(Params.ModelNames, SharedColorModels());
        Unlock();
        return r == 0 ? 0 : int(SENSOR_ERR_STREAM);
    }
    case kLearnLetter: {
        const CZORString name = ReadQuotedString(s, -1);
        LockExclusive(-1);
        Params.LearnName = name;
        // Only records the request. The learning itself happens in a later RunInspect, which has
        // the image to learn from.
        Params.LearnRequest = true;
        Unlock();
        return 0;
    }
    default:
        return CSensor::Load(s, tag);
    }
}

int CColorIdentificationSensor::Save(CZorOStream& s, int tag) {
    switch (tag) {
    case 2:
        s.WriteChar(static_cast<char>(TeachInputBit));
        break;
    case 3:
        if (Params.Write(s) != 0)
            return SENSOR_ERR_STREAM;
        break;
    default:
        return CSensor::Save(s, tag);
    }
    return s.IsGood() ? 0 : int(SENSOR_ERR_STREAM);
}

int CColorIdentificationSensor::LoadAll(CZorIStream& s) {
    int r = CSensor::LoadAll(s);
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Load(s, kOwnTags[i]);
    return r;
}

int CColorIdentificationSensor::SaveAll(CZorOStream& s) {
    int r = CSensor::SaveAll(s);
    for (size_t i = 0; r == 0 && i < sizeof kOwnTags; ++i)
        r = Save(s, kOwnTags[i]);
    return r;
}

int CColorIdentificationSensor::SendParams(TMState* session) {
    if (const int r = CSensor::SendParams(session); r != 0)
        return r;
    return SendTags(session, kOwnTags, static_cast<int>(sizeof kOwnTags));
}

bool CColorIdentificationSensor::CollectReferences(CSensorIdList& list) {
    bool ok = CSensor::CollectReferences(list);
    // The id is judged as a signed 16-bit value, so 0xFFFF reads as -1 and means that no filter
    // tool is referenced.
    if (static_cast<int16_t>(Params.ColorFilterSetup.ColorToolId) >= 0)
        ok &= list.Add(Params.ColorFilterSetup.ColorToolId);
    return ok;
}

void CColorIdentificationSensor::DescribeResults(CResultDescList& list) {
    CSensor::DescribeResults(list);
    list.AddTable(kResults, static_cast<int>(std::size(kResults)));
}

int CColorIdentificationSensor::DrawResults(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CColorIdentificationSensorOutput*>(base);
    // The output keeps ownership of the filtered image, so the pointer handed over is good only
    // until ResetResults or Clear frees it.
    if (o && o->filtered && ctx.imageManager)
        ctx.imageManager->SetWorkImage(o->filtered.get());
    return 0;
}

int CColorIdentificationSensor::Inspect(CInspectionContext& ctx, CSensorOutput* base) {
    auto* o = static_cast<CColorIdentificationSensorOutput*>(base);
    if (!o || !ctx.imageManager)
        return SENSOR_ERR_STREAM;
    return RunInspect(ctx, *o);
}

// Returns 0 for a match that reaches the minimum score, -2 when there are no clusters or no listed
// models, -5 for a low score or no comparable model, and otherwise an error code. A tool without a
// region returns 0 with score 0.
int CColorIdentificationSensor::RunInspect(CInspectionContext& ctx, CColorIdentificationSensorOutput& o) {
    CImageDraw* im = ctx.imageManager;
    const bool colour = im->IsColor();
    m_colorImage = colour ? 1 : 0;
    o.ResetResults(colour);
    if (!GetRegion())
        return 0;
    if (!ctx.pixelRegion)
        return SENSOR_ERR_OUTSIDE;
    CRunRegion region;
    if (const int r = ctx.pixelRegion->BuildRegion(region, 1, 0); r != 0)
        return r;
    const _POINTPAIR w = im->GetWindow();
    region.ClipToRect(CIntRect(w.first.x, w.first.y, w.second.x, w.second.y));
    if (region.IsEmpty())
        return SENSOR_ERR_OUTSIDE;
    const CIntRect& b = region.bounds;
    const CPackedPoint c0(b.x0, b.y0), c1(b.x1, b.y1);
    CZORImage* image = im->GetCurrentImage() ? im->GetCurrentImage() : im->GetImage();
    if (!image)
        return SENSOR_ERR_REFERENCE;
    CAlarm* deadline = o.m_deadlines[0];

    // The optional colour filter prepares a copy of the region.
    LockShared(-1);
    // Copied under the lock so that the filter can run without holding it.
    const ColorFilterParams filterSetup = Params.ColorFilterSetup;
    Unlock();
    CZORImage* work = image;
    if (static_cast<int16_t>(filterSetup.ColorToolId) >= 0) {
        std::unique_ptr<CZORImage> filtered(colour ? static_cast<CZORImage*>(new (std::nothrow) CColorImage())
                                                   : new (std::nothrow) CImageBuffer());
        if (!filtered)
            return SENSOR_ERR_MEMORY;
        filtered->SetName(m_name);
        CFilterItem item;
        item.type = STEP_COLOR_FILTER;
        item.colorFilter = filterSetup;
        const int r =
            ProcessFilter(this, &ctx, image, filtered.get(), c0.ToWord(), c1.ToWord(), item, deadline);
        // After a timeout the copy is freed and DrawResults has nothing to show. After other
        // errors it is kept, although the inspection still ends with that error.
        if (r != SENSOR_ERR_TIMEOUT)
            o.filtered = std::move(filtered);
        if (r != 0)
            return r;
        work = o.filtered.get();
    }

    bool teach = false;
    if (ctx.runKind == RUN_LIVE && TeachInputBit < 128 && IsTrainingRequested(im, TeachInputBit)) {
        LockExclusive(-1);
        SetProductModified(1);
        // Learn skips adding the new model to the tool's list if LearnName is already listed, so a
        // name left from an earlier request must not survive into a teach.
        Params.LearnName = "";
        Unlock();
        teach = true;
    }

    CColorClusterer clusterer(colour ? 1 : 0);
    if (!clusterer.Histogram().IsValid())
        return SENSOR_ERR_MEMORY;
    clusterer.Histogram().AddImageRegion(*work, 32, c0, c1, region, 10000, 10000);
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    CColorModel live;
    const bool clustered = clusterer.ClusterColor(live, deadline);
    // Tested before the clustering result, so that running out of time is reported as a timeout
    // and not as a memory error.
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    if (!clustered)
        return SENSOR_ERR_MEMORY;
    if (live.GetCount() == 0)
        return -2;

    bool learnRequested = false;
    if (!teach) {
        LockShared(-1);
        learnRequested = Params.LearnRequest;
        Unlock();
    }
    // A client's request is served only with output buffer 1 and a teach only with buffer 0. A
    // request that meets the other buffer stays set and waits for a later run.
    if ((learnRequested && ctx.outputBuffer == 1) || (teach && ctx.outputBuffer == 0)) {
        // From here on the second deadline applies, to the scoring below as well as to learning.
        deadline = o.m_deadlines[1];
        if (Expired(deadline))
            return SENSOR_ERR_TIMEOUT;
        if (const int r = Learn(live, teach, o); r != 0)
            return r;
    }
    if (Expired(deadline))
        return SENSOR_ERR_TIMEOUT;

    LockShared(-1);
    // The shared lock is held through ScoreModels, so the names, HueOnly and the scale chosen here
    // belong to the same settings. A signature learned just above already takes part if its model
    // is listed.
    if (Params.ModelNames.GetSize() == 0) {
        Unlock();
        return -2;
    }
    const int32_t maximum = !colour ? kMaxGrey : Params.HueOnly ? kMaxHue : kMaxRgb;
    CZORString best;
    bool expired = false;
    int32_t distance = ScoreModels(live, colour, deadline, best, expired);
    const uint8_t minScore = Params.MinScore;
    Unlock();
    if (expired || Expired(deadline))
        return SENSOR_ERR_TIMEOUT;
    if (distance < 0)
        return -5;
    // Keeps the root below at 1 or less, so the score cannot go negative before the unsigned cast.
    if (distance > maximum)
        distance = maximum;
    // The root makes small distances count heavily: in RGB, 4417 of 441673 is 1% of the scale, its
    // root is 0.1, and the score is 90. Distance 0 gives 100.5, cut to 100; the full scale gives
    // 0.5, cut to 0.
    const double score = (1.0 - std::sqrt(static_cast<double>(distance) / maximum)) * 100.0 + 0.5;
    // Score and name are stored before the minimum is tested, so a failed match still reports its
    // nearest model.
    o.score = static_cast<uint16_t>(static_cast<int>(score));
    o.matchName = best;
    return o.score >= minScore ? 0 : -5;
}

// Returns the smallest distance over all listed models, or -1 when none could be compared or time
// ran out. The caller must hold the sensor lock, because Params is read here.
int32_t CColorIdentificationSensor::ScoreModels(const CColorModel& live, bool colour, CAlarm* deadline,
                                                CZORString& name, bool& expired) {
    int32_t best = -1;
    // The shared list is read under the global lock: other tools learn into it meanwhile.
    CGlobalLockGuard lock;
    CGlobalObjectMgr& models = SharedColorModels();
    for (int i = 0; i < Params.ModelNames.GetSize(); ++i) {
        auto* model = dynamic_cast<CColorModelSet*>(models.FindByName(Params.ModelNames[i]));
        // A listed name with no colour model behind it is skipped, not treated as an error.
        if (!model)
            continue;
        int32_t nearest = -1;
        for (auto pos = model->Elements().GetHead(); pos;) {
            const CColorModel* signature = DLList<CColorModel*>::GetNext(pos);
            if (Expired(deadline)) {
                expired = true;
                return -1;
            }
            const float d = SignatureDistance(*signature, live, colour, Params.HueOnly,
                                              Params.BrightnessTolerance, deadline);
            if (d < 0.0f)
                continue;
            const int32_t distance = static_cast<int32_t>(d);
            if (nearest < 0 || distance < nearest)
                nearest = distance;
        }
        // The strict comparison lets the model listed first win a tie. Distances are already cut
        // to whole numbers, so 3.2 and 3.9 tie.
        if (nearest >= 0 && (best < 0 || nearest < best)) {
            best = nearest;
            name = model->GetName();
        }
    }
    return best;
}

int CColorIdentificationSensor::Learn(const CColorModel& live, bool teach,
                                      CColorIdentificationSensorOutput& o) {
    LockExclusive(-1);
    // Unlocks on every return path. It is declared before the global guard and so destroyed after
    // it, releasing the locks in reverse order.
    struct Release {
        CSensor* s;
        ~Release() { s->Unlock(); }
    } release{this};
    CGlobalLockGuard lock;
    CGlobalObjectMgr& models = SharedColorModels();
    CColorModelSet* model = nullptr;
    // A teach always creates a new model. A request adds to the model it names, but if that is not
    // found the new model gets a generated name, which the caller finds in learnedName.
    if (!teach)
        model = dynamic_cast<CColorModelSet*>(models.FindByName(Params.LearnName));
    if (!model) {
        CGlobalDataObject* created = models.CreateUnique();
        model = dynamic_cast<CColorModelSet*>(created);
        // An object of the wrong type is taken out again so that it does not stay in the shared
        // store.
        if (created && !model)
            models.RemoveAndDelete(created);
    }
    auto* signature = model ? new (std::nothrow) CColorModel() : nullptr;
    // The list holds the signature once AddHead succeeds; before that it must be deleted here.
    // Clearing the request on failure stops each later run from trying again.
    if (!signature || !model->Elements().AddHead(signature)) {
        delete signature;
        Params.LearnRequest = false;
        return SENSOR_ERR_STREAM;
    }
    // Copies are needed because the live signature is a local of RunInspect. The global lock hides
    // the still empty signature from other readers.
    signature->AppendCopies(live);
    models.Save();
    models.NoteChange();
    Params.LearnRequest = false;
    const CZORString name = model->GetName();
    if (!ModelNamesContain(Params.ModelNames, Params.LearnName) &&
        !ModelNamesContain(Params.ModelNames, name)) {
        // The use is counted only if the name was really added, to match the release made when the
        // settings are reloaded or the tool is destroyed.
        if (AppendModelName(Params.ModelNames, name))
            ++model->m_useCount;
    }
    o.learned = true;
    o.learnedName = name;
    return 0;
}

void RegisterColorIdentificationSensorModule() {
    // The static local is built on the first call only, so repeated calls do not create a second
    // module.
    static CCColorIdentificationSensorModule74 module;
}
