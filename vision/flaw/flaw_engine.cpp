/*
 * Keeps the state of the flaw engine: it trains the contour model and the reference and tolerance
 * pairs, counts the images learned from, and stores or restores the result. Reset empties the
 * model and files a training request, which NeedsTraining and ShouldLearn report to the caller.
 * Train then fills the contour levels first and the image pairs from them, and UpdateLearning
 * counts each inspected image until the planned number is reached. Most methods work on the pair
 * picked by the model's working level, so that level must be set before a pair is used. The free
 * functions at the end wrap the engine for callers that hold plain pointers.
 */
#include "vision/flaw/flaw_engine.h"

#include "foundation/stream/raw_stream.h"
#include "foundation/stream/zor_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/image/zor_image.h"
#include "imaging/shape/shape_holder.h"
#include "vision/filters/neighbourhood_filters.h"
#include "vision/filters/scale_filters.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

// Training on a reduced level builds the pyramid over the region's bounding box.
bool BuildPyramid(CScaleFilter& scale, CZORImage* image, const CShapeHolder& roi, int levels, CAlarm* cancel) {
    CIntRect box = roi.BoundingBox();
    if (!image->ClipRect(box) || !scale.SetSource(image))
        return false;
    // Success also requires that enough levels were made, so callers can fetch the last one they
    // asked for.
    return scale.BuildPyramid(CPackedPoint(box.x0, box.y0), CPackedPoint(box.x1, box.y1), cancel, levels, 0) &&
           scale.GetLevelCount() >= levels;
}

} // namespace

CFfdEngine::CFfdEngine() {
    // With trainRequest at 0, NeedsTraining answers false, so such a camera is not trained until a
    // request is made, for example by Reset.
    if (IsFlawCameraModel()) {
        trainRequest = 0;
        flawParams.displayImage = -1;
    }
}

CModelMaskImages& CFfdEngine::WorkingPair() {
    // There are pairs for levels 0 to 2 only; clamping keeps the index inside the array whatever
    // level the model holds.
    return pairs[std::clamp<int>(Model().workingLevel, 0, 2)];
}

void CFfdEngine::MarkAllChanged() {
    Model().changedSinceSent = true;
    flawParams.referenceChanged = 1;
    flawParams.learnedChanged = 1;
}

// Parameters are validated before the model is touched. Contours are trained first because
// TrainLevel takes its region from the model's levels.
int CFfdEngine::Train(CZORImage* image, int imageIndex, const CFfdTrainParams& params, const CShapeHolder& roi,
                      CAlarm* cancel) {
    const int checked = params.Validate();
    if (checked != 0)
        return checked;
    CModelShapeArray& model = Model();
    model.workingLevel = static_cast<int8_t>(params.level);
    model.minContourLength = params.minContourLength;
    model.edgeThreshold = params.edgeThreshold;
    model.weightReference = params.learnImageCount;
    model.paramsOnly = params.paramsOnly != 0;
    model.spareFlag = params.autoNormalize != 0;
    mode = params.mode;
    model.cancel = cancel;
    contourChecks = mode == 1 || mode == 2;
    // The sense is inverted: with autoNormalize off, normalizing waits for FinishLearning, and
    // until then ShouldLearn reports the engine as learning.
    normalizePending = params.autoNormalize == 0;

    if (!model.TrainFromShape(image, imageIndex, roi, contourChecks, model.paramsOnly))
        return -77;
    // Mode 1 uses contours alone and needs no reference or tolerance images.
    if (mode == 1)
        return 0;
    flawParams.referenceChanged = 1;
    flawParams.learnedChanged = 1;

    CScaleFilter scale;
    // This model trains the pairs of all three levels, whatever level was asked for, so that
    // SelectModelLevel can choose among them later.
    if (IsFlawCameraModel()) {
        int result = TrainLevel(image);
        if (result != 0)
            return result;
        if (!BuildPyramid(scale, image, roi, 2, cancel))
            return -64;
        for (int i = 0; i < 2 && result == 0; ++i)
            result = TrainLevel(scale.GetLevel(i));
        return result;
    }
    if (params.level == 0)
        return TrainLevel(image);
    if (!BuildPyramid(scale, image, roi, params.level, cancel))
        return -64;
    // The pyramid does not contain the full-size image, so its entry 0 is level 1 and level 2 is
    // found at index 1.
    return TrainLevel(scale.GetLevel(params.level - 1));
}

// The image's own level decides which pair is trained, so it must be set correctly by whoever made
// the image.
int CFfdEngine::TrainLevel(CZORImage* image) {
    if (!image || image->level > 2)
        return -64;
    const int index = image->level;
    flawParams.referenceChanged = 1;
    flawParams.learnedChanged = 1;
    CModelShapeArray& model = Model();
    const CRunRegion* region = &model.GetLevel(index).region;
    // A model without level regions (parameters only) is taught over its region's box.
    CRunRegion fallback;
    if (region->IsEmpty()) {
        CIntRect box = model.roiShape.BoundingBox();
        // The box is in full-resolution pixels: 40 to 87 becomes 10 to 21 at level 2.
        box = CIntRect(box.x0 >> index, box.y0 >> index, box.x1 >> index, box.y1 >> index);
        if (!fallback.FromRect(box, true))
            return -64;
        // The fallback is declared outside this block so that the pointer stays valid for the
        // training and erosion below.
        region = &fallback;
    }
    CModelMaskImages& pair = pairs[index];
    if (!pair.Train(*image, *region, flawParams.buildTolerance != 0))
        return -64;
    // Erosion works in place, with the tolerance as both source and target. SetImages returns a
    // bool but Erode returns 0 on success, hence the two kinds of test.
    if (flawParams.buildTolerance && flawParams.erodeCount > 0) {
        CErodeFilter erode;
        const CIntRect& b = region->bounds;
        if (!erode.SetImages(pair.tolerance, pair.tolerance) ||
            erode.Erode(CPackedPoint(b.x0, b.y0), CPackedPoint(b.x1, b.y1), flawParams.erodeCount, model.cancel) !=
                0)
            return -64;
    }
    return 0;
}

bool CFfdEngine::NeedsTraining(bool reinspection) const {
    if (Model().IsTrained())
        return false;
    // Request 1 is met by a normal inspection and request 2 by a reinspection; a model that is
    // already trained asks for neither.
    return (trainRequest == 2 && reinspection) || (trainRequest == 1 && !reinspection);
}

// The order of tests matters: required training comes first, a forced learn beats the
// repeated-image test, and only then does the number of remaining images count. The learning flag
// in the output is separate and can be set while the answer is false.
bool CFfdEngine::ShouldLearn(int imageIndex, bool reinspection, FFD_OUTPUT* out) {
    if (NeedsTraining(reinspection)) {
        if (out)
            out->learning = 1;
        return true;
    }
    if (out)
        out->learning = normalizePending || learnRemaining > 0;
    if (forceLearn)
        return true;
    if (imageIndex == lastImageIndex)
        return false;
    return learnRemaining > 0;
}

void CFfdEngine::NormalizeWorkingLevel() {
    if (learnedCount > 0)
        Model().GetCurrentLevel().NormalizeStrength(learnedCount);
}

void CFfdEngine::UpdateLearning(int imageIndex, bool learn) {
    // A learn after the planned images are used up normalizes straight away. This stands before
    // the repeated-image test and uses the count from before this image is added.
    if (learn && learnRemaining == 0 && !normalizePending) {
        Model().changedSinceSent = true;
        NormalizeWorkingLevel();
    }
    // One image counts once, however often it is inspected. A repeat also leaves a forced learn
    // standing.
    if (imageIndex == lastImageIndex)
        return;
    lastImageIndex = imageIndex;
    if (learn) {
        ++learnedCount;
        flawParams.learnedChanged = 1;
        if (forceLearn) {
            learnRemaining = 0;
        } else {
            // Starting from 3, the count goes 2, 1, 0, and reaching 0 normalizes the level and
            // ends learning. learnedCount has already been raised, so the last image is included.
            learnRemaining = std::max(0, learnRemaining - 1);
            if (learnRemaining == 0) {
                NormalizeWorkingLevel();
                learningFinished = true;
            }
        }
        Model().changedSinceSent = true;
        trainRequest = 0;
    }
    forceLearn = 0;
}

// Does the normalizing that Train put off. Clearing the pending flag makes a second call do
// nothing, and learnedCount is used before it is set to zero.
void CFfdEngine::FinishLearning() {
    if (!normalizePending)
        return;
    Model().NormalizePointWeights(learnedCount);
    Model().changedSinceSent = true;
    learningFinished = true;
    learnRemaining = 0;
    learnedCount = 0;
    normalizePending = 0;
}

void CFfdEngine::GetCounts(FFD_OUTPUT* out) {
    out->learnRemaining = learnRemaining;
    // Reading the counts uses up a forced learn: it is added to learnedCount and the request is
    // cleared, so a second call gives the same count.
    if (forceLearn)
        ++learnedCount;
    out->learnedCount = learnedCount;
    forceLearn = 0;
    out->learning = normalizePending || learnRemaining > 0;
}

int CFfdEngine::Reset(bool trainOnReinspection) {
    Model().ClearLevels();
    for (auto& pair : pairs)
        pair.Reset();
    // Reset takes the planned number of images from the model, where Train stored it. The last
    // index becomes -1 so that a first image numbered 0 is not taken for a repeat.
    learnRemaining = Model().weightReference;
    learnedCount = 0;
    normalizePending = 0;
    level = 0;
    lastImageIndex = -1;
    learningFinished = false;
    MarkAllChanged();
    trainRequest = trainOnReinspection ? 2 : 1;
    return 0;
}

void CFfdEngine::SelectModelLevel(int newLevel) {
    if (!IsFlawCameraModel() || newLevel < 0 || newLevel > 2)
        return;
    Model().SetWorkingLevel(newLevel);
    level = newLevel;
    // The pairs of the other levels are dropped, so moving to one of them later needs training
    // again.
    for (int i = 0; i < 3; ++i)
        if (i != newLevel)
            pairs[i].Reset();
    FinishLearning();
    if (learnRemaining == 0)
        learningFinished = true;
    MarkAllChanged();
}

// The order of model, pair and mode byte is the stored format, and ReadModel must follow it.
int CFfdEngine::WriteModel(CZorOStream& out) {
    Model().Write(out);
    WorkingPair().Write(out);
    out.WriteUChar(static_cast<uint8_t>(mode));
    return 0;
}

int CFfdEngine::ReadModel(CZorIStream& in) {
    if (!ReadContourModel(in)) {
        // A damaged model is not used: the engine is trained again at the next run.
        Reset(false);
        return 0;
    }
    level = Model().workingLevel;
    // Has to come after the model, because the working level just read decides which pair is
    // filled.
    WorkingPair().Read(in);
    // Starts from the present mode, which is kept when the byte cannot be read.
    uint8_t storedMode = static_cast<uint8_t>(mode);
    if (in.ReadUChar(&storedMode) == 0)
        mode = storedMode;
    learnRemaining = 0;
    learnedCount = 0;
    normalizePending = 0;
    trainRequest = 0;
    return 0;
}

// Beyond what WriteModel stores, this keeps the learning state, so learning can go on after a
// reload. The codes are combined with OR, so one failed write makes the whole result -78.
int CFfdEngine::WriteMemoryImage(CZorOStream& out) {
    int r = Model().Write(out);
    r |= WorkingPair().Write(out);
    r |= out.WriteInt(mode);
    r |= out.WriteBool(normalizePending != 0);
    r |= out.WriteInt(lastImageIndex);
    r |= out.WriteInt(learnRemaining);
    r |= out.WriteInt(learnedCount);
    r |= out.WriteInt(kFfdMemoryEndMarker);
    return r == 0 ? 0 : -78;
}

bool CFfdEngine::ReadContourModel(CZorIStream& in) {
    // A failed read may leave parameters (levels to walk) that the model's record had wrong.
    const CModelShapeArrayHeader saved = Model();
    if (Model().Read(in) == 0)
        return true;
    // Assigning through the base class restores the parameters only and leaves the rest of the
    // model as the failed read left it.
    static_cast<CModelShapeArrayHeader&>(Model()) = saved;
    return false;
}

int CFfdEngine::ReadMemoryImage(CZorIStream& in) {
    int r = ReadContourModel(in) ? 0 : -78;
    if (r == 0)
        r = WorkingPair().Read(in);
    // The values go into locals and reach the engine only after the marker and mode are checked.
    // The model and pair have been overwritten by then, which is why a failure ends in Reset.
    bool pending = false;
    int32_t storedMode = 0, last = -1, remaining = 0, learned = 0, marker = 0;
    if (r == 0)
        r = in.ReadInt(&storedMode) | in.ReadBool(&pending) | in.ReadInt(&last) | in.ReadInt(&remaining) |
            in.ReadInt(&learned) | in.ReadInt(&marker);
    // A wrong end marker means the image is not what was written: nothing of it is trusted.
    if (r != 0 || marker != kFfdMemoryEndMarker || storedMode < 0 || storedMode > 2) {
        Reset(false);
        return -78;
    }
    mode = storedMode;
    normalizePending = pending;
    lastImageIndex = last;
    learnRemaining = remaining;
    learnedCount = learned;
    level = Model().workingLevel;
    trainRequest = 0;
    return 0;
}

int FfdCreate(CFfdEngine** out) {
    if (!out)
        return -64;
    *out = new (std::nothrow) CFfdEngine();
    if (!*out)
        return -64;
    (*out)->Model().EnableClearanceMaps();
    return 0;
}

void FfdDestroy(CFfdEngine** engine) {
    if (!engine)
        return;
    delete *engine;
    *engine = nullptr;
}

CFfdTrainParams* FfdDefaultTrainParams(CFfdTrainParams* params) {
    if (params)
        *params = CFfdTrainParams();
    return params;
}

CFfdLocateParams* FfdDefaultLocateParams(CFfdLocateParams* params) {
    if (!params)
        return params;
    // Fields 18 and 19 are the caller's.
    const int32_t f18 = params->field18;
    const uint8_t f19 = params->field19;
    *params = CFfdLocateParams();
    params->field18 = f18;
    params->field19 = f19;
    return params;
}

CFfdFlawSettings* FfdDefaultFlawParams(CFfdFlawSettings* params) {
    if (params)
        *params = CFfdFlawSettings();
    return params;
}

int FfdReset(CFfdEngine* engine, bool trainOnReinspection) {
    return engine ? engine->Reset(trainOnReinspection) : -64;
}

bool FfdNeedsTraining(CFfdEngine* engine, bool reinspection) {
    return engine && engine->NeedsTraining(reinspection);
}

bool FfdShouldLearn(CFfdEngine* engine, int imageIndex, bool reinspection, FFD_OUTPUT* out) {
    return engine && engine->ShouldLearn(imageIndex, reinspection, out);
}

int FfdTrainModel(CFfdEngine* engine, CZORImage* image, int imageIndex, const CFfdTrainParams* params,
                  const CShapeHolder* roi, CAlarm* cancel) {
    if (!engine || !image || !roi || !params)
        return -64;
    // Whatever Train returns, the learning counts start again from the model's planned number.
    const int result = engine->Train(image, imageIndex, *params, *roi, cancel);
    engine->trainedByEngine = true;
    engine->learnRemaining = engine->Model().weightReference;
    engine->learnedCount = 0;
    engine->lastImageIndex = -1;
    return result;
}

void FfdGetCounts(CFfdEngine* engine, FFD_OUTPUT* out) {
    if (engine && out)
        engine->GetCounts(out);
}

void FfdTransformPoint(const CSimilarityPose* pose, float x, float y, float* outX, float* outY) {
    if (pose && outX && outY)
        pose->MapFloatPoint(x, y, outX, outY);
}

int FfdGetContourCount(CFfdEngine* engine) {
    return engine ? engine->Model().GetCurrentLevel().contours.count : -64;
}

// Kind 1 measures, kind 2 writes and kind 3 reads the memory image. Writing and reading return the
// position just past the bytes used, so a caller can carry on from there; null means failure.
uint8_t* FfdModelMemoryIO(CFfdEngine* engine, int kind, uint8_t* buffer, int* size) {
    if (!engine || !size)
        return nullptr;
    switch (kind) {
    case 1: {
        // Measuring runs the real write against a counting stream, so the size follows the format
        // by itself. It is added to *size, which must therefore be set beforehand, and the buffer
        // may be null here.
        CZorCountingStream count;
        engine->WriteMemoryImage(count);
        *size += count.GetCount();
        return buffer;
    }
    case 2: {
        if (!buffer)
            return nullptr;
        CZorRawOutStream out(buffer, *size);
        if (engine->WriteMemoryImage(out) != 0)
            return nullptr;
        return buffer + out.GetLength();
    }
    case 3: {
        if (!buffer)
            return nullptr;
        CZorRawInStream in(buffer, *size);
        if (engine->ReadMemoryImage(in) != 0)
            return nullptr;
        // With a size of 1000 and 200 bytes left over, the result is buffer + 800.
        return buffer + (*size - in.GetRemaining());
    }
    default:
        return nullptr;
    }
}

// Carries a shape drawn on the live image back into the model's frame and makes it the model's
// region. The caller's shape is changed in place. Success is 1 and failure 0, unlike the negative
// codes used elsewhere; a scale of 0 is refused because it has no inverse.
int FfdSetRoiFromPose(CFfdEngine* engine, CSimilarityPose pose, CShapeHolder* roi) {
    if (!engine || !engine->Model().IsTrained() || !roi || !roi->GetShape() || pose.scale == 0)
        return 0;
    CShapeOPPpoints* shape = roi->GetShape();
    if (!shape->MapBySimilarity(pose.Invert(), *shape))
        return 0;
    return engine->Model().SetRoiShape(*shape) ? 1 : 0;
}

const CModelPoint* FfdGetLevelPoints(CFfdEngine* engine, int* count) {
    if (count)
        *count = 0;
    if (!engine)
        return nullptr;
    CModelPointArray& points = engine->Model().GetCurrentLevel().workingPoints;
    if (points.GetCount() == 0)
        return nullptr;
    if (count)
        *count = points.GetCount();
    // The pointer leads into the engine's own array, so it must not be freed or kept once the
    // points are replaced.
    return points.Data();
}

const uint8_t* FfdGetPointWeights(CFfdEngine* engine, int* length, int index) {
    if (length)
        *length = 0;
    if (!engine)
        return nullptr;
    const CModelContour* contour = engine->Model().GetCurrentLevel().contours.Get(index);
    if (!contour || contour->pointWeights.GetCount() == 0)
        return nullptr;
    if (length)
        *length = contour->length;
    return const_cast<CModelContour*>(contour)->pointWeights.Data();
}

int FfdSetPointWeights(CFfdEngine* engine, int length, int index, const uint8_t* values) {
    if (!engine)
        return -64;
    CModelContour* contour = engine->Model().GetCurrentLevel().contours.Get(index);
    // The length must match the contour exactly, and the weight array must be at least that long,
    // or the copy would run past it.
    if (!contour || length != contour->length || contour->pointWeights.GetCount() < length)
        return -75;
    // Null values are accepted once the length has passed, so a caller can test a length without
    // changing anything.
    if (!values)
        return 0;
    std::memcpy(contour->pointWeights.Data(), values, size_t(length));
    return 0;
}

int FfdSetLevelPoints(CFfdEngine* engine, int count, const uint8_t* points) {
    if (!engine)
        return -64;
    CModelPointArray& array = engine->Model().GetCurrentLevel().workingPoints;
    // A null or empty input is a request to remove the points and counts as success.
    if (!points || count <= 0) {
        array.Free();
        return 0;
    }
    if (!array.SetCount(count))
        return -64;
    for (int i = 0; i < count; ++i) {
        int16_t v[3];
        // Each point takes 6 bytes, three int16_t in a row, so point 2 starts at byte 12. Copying
        // them out allows a source buffer of any alignment.
        std::memcpy(v, points + size_t(i) * sizeof(v), sizeof(v));
        array[i] = CModelPoint{v[0], v[1], v[2]};
    }
    return 0;
}
