// Flaw engine interface: defaults, training of the contour model and the pairs, the learning
// state, and the stored forms (model, flaw parameters, memory image).

#include "foundation/stream/raw_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/shape/shape_holder.h"
#include "imaging/shape/straight_shapes.h"
#include "vision/flaw/flaw_engine.h"
#include "vision/tests/contour_test_util.h"
#include "vision/tests/matcher_scene.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Sets the global model code for one test block and puts the old one back in the destructor. The
// restore therefore also happens when a failed ASSERT returns early, and later tests see the
// identity they expect.
struct ModelCodeScope {
    explicit ModelCodeScope(int32_t code) : saved(GetModelIdentity().modelCode) {
        GetModelIdentity().modelCode = code;
    }
    ~ModelCodeScope() { GetModelIdentity().modelCode = saved; }
    int32_t saved;
};

// Gives each test a freshly rendered 320 x 240 grey image, a rectangular region and a new,
// untrained engine. Tests train the engine themselves, because several of them check the state
// before training.
struct FlawEngine : ::testing::Test {
    void SetUp() override {
        MatcherScene scene;
        scene.Render(320, 240, 160.5, 120.25, 0, 1.0);
        ASSERT_TRUE(MakeImage(image, scene.width, scene.height));
        // The scene keeps its pixels packed with a stride of exactly its width, while the image is
        // reached through row pointers, so the copy goes row by row instead of in one block.
        for (int y = 0; y < scene.height; ++y)
            std::memcpy(image.GetRows()[y], &scene.pixels[size_t(y) * scene.width], size_t(scene.width));
        CShapeOPPpointsRECT rect;
        // These corners come back in the training test: the reference window starts at x 90 and
        // ends at y 191, and on level 1 it runs from x 45 to 115.
        rect.SetFromRect(CIntRect(90, 50, 231, 191));
        roi.AssignShape(rect);
        ASSERT_EQ(FfdCreate(&engine), 0);
    }
    void TearDown() override { FfdDestroy(&engine); }

    CImageBuffer image;
    CShapeHolder roi;
    CFfdEngine* engine = nullptr;
};

// Stores the engine in two passes: kind 1 takes no buffer and only reports the size, and kind 2
// writes and returns the position after the last byte. Kind 1 returns null even when it succeeds,
// so its result is read from the size. The 16 spare bytes are cut off again before returning.
std::vector<uint8_t> MemoryImage(CFfdEngine* engine) {
    int size = 0;
    EXPECT_EQ(FfdModelMemoryIO(engine, 1, nullptr, &size), nullptr);
    std::vector<uint8_t> bytes(size_t(size) + 16, 0xEE);
    uint8_t* end = FfdModelMemoryIO(engine, 2, bytes.data(), &size);
    EXPECT_EQ(end, bytes.data() + size);
    bytes.resize(size_t(size));
    return bytes;
}

} // namespace

TEST(FlawEngineDefaults, RecordsAndNewEngine) {
    CFfdTrainParams train;
    // Starting from a value other than the default makes sure that the 2 checked below was written
    // by the call.
    train.mode = 0;
    FfdDefaultTrainParams(&train);
    EXPECT_EQ(train.mode, 2);
    EXPECT_EQ(train.learnImageCount, 1);
    EXPECT_EQ(train.minContourLength, 20);
    EXPECT_EQ(train.edgeThreshold, 30);
    EXPECT_EQ(train.autoNormalize, 1);

    CFfdLocateParams locate;
    // field2 is spoiled to show that the call overwrites it, while field18 and field19 are set to
    // show that it leaves them alone. A caller must therefore fill those two itself.
    locate.field2 = 1;
    locate.field18 = 77;
    locate.field19 = 1;
    FfdDefaultLocateParams(&locate);
    EXPECT_EQ(locate.field2, 70);
    EXPECT_EQ(locate.field3, 2);
    EXPECT_EQ(locate.field18, 77); // the caller's
    EXPECT_EQ(locate.field19, 1);

    CFfdFlawSettings flaw;
    flaw.maxFlawArea = 1;
    FfdDefaultFlawParams(&flaw);
    EXPECT_EQ(flaw.diffThreshold, 25);
    EXPECT_EQ(flaw.maxFlawArea, 30);
    EXPECT_EQ(flaw.maxFlawCount, 0);
    EXPECT_EQ(flaw.Validate(), 0);

    struct Case {
        int32_t code;
        bool reinspection, live;
        int32_t trainRequest, displayImage;
    };
    for (const Case c : {Case{100, true, false, 2, 0}, Case{512, false, false, 0, -1},
                         Case{516, false, false, 0, -1}}) {
        // The code has to be in place before FfdCreate, because the expected state of a new engine
        // depends on it: code 100 starts with a training request of 2, while 512 and 516 start
        // with none and with display image -1.
        ModelCodeScope scope(c.code);
        CFfdEngine* engine = nullptr;
        ASSERT_EQ(FfdCreate(&engine), 0);
        EXPECT_EQ(FfdNeedsTraining(engine, true), c.reinspection) << c.code;
        EXPECT_EQ(FfdNeedsTraining(engine, false), c.live) << c.code;
        EXPECT_EQ(engine->trainRequest, c.trainRequest);
        EXPECT_EQ(engine->flawParams.displayImage, c.displayImage);
        EXPECT_TRUE(engine->Model().levels[0].clearanceOn);
        FfdDestroy(&engine);
        EXPECT_EQ(engine, nullptr);
    }
    EXPECT_FALSE(FfdNeedsTraining(nullptr, true));
    EXPECT_EQ(FfdReset(nullptr, true), -64);
}

TEST(FlawEngineDefaults, FlawParamsStoredForm) {
    CFfdFlawParams params;
    CFfdFlawSettings settings;
    settings.minFlawArea = 44;
    settings.fillOutside = 0;
    settings.eightConnected = 0;
    settings.erodeCount = 3;
    settings.polarity = 2;
    settings.maxFlawCount = 5;
    params.Assign(settings);
    params.markFlaws = 1;
    params.displayImage = 3;
    EXPECT_EQ(params.blobParams.polarity, 1); // the flag after the maximum area, as constructed
    VectorOutStream out;
    ASSERT_EQ(params.Write(out), 0);

    CFfdFlawParams copy;
    CZorRawInStream in(out.bytes.data(), int(out.bytes.size()));
    ASSERT_EQ(copy.Read(in), 0);
    // Nothing may be left over: Read has to consume exactly the bytes Write produced, or a record
    // following in the same stream would be read from the wrong position.
    EXPECT_EQ(in.GetRemaining(), 0);
    EXPECT_EQ(copy.minFlawArea, 44);
    EXPECT_EQ(copy.fillOutside, 0);
    EXPECT_EQ(copy.eightConnected, 0);
    EXPECT_EQ(copy.erodeCount, 3);
    EXPECT_EQ(copy.polarity, 2);
    EXPECT_EQ(copy.maxFlawCount, 5);
    EXPECT_EQ(copy.markFlaws, 1);
    EXPECT_EQ(copy.displayImage, 3);
    // This value does not come back as it was: it was 1 in the written object and is 0 after
    // reading. Comparing the whole blobParams of both objects would therefore fail.
    EXPECT_EQ(copy.blobParams.polarity, 0);
}

TEST_F(FlawEngine, TrainingValidatesBeforeChangingAnything) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*spoil)(CFfdTrainParams&);
    };
    // Each case puts one field out of range and leaves the others valid, so a -75 can be traced to
    // that field.
    const Case cases[] = {
        {"mode", [](CFfdTrainParams& p) { p.mode = 3; }},
        {"learn count", [](CFfdTrainParams& p) { p.learnImageCount = 255; }},
        {"contour length", [](CFfdTrainParams& p) { p.minContourLength = 9; }},
        {"edge threshold", [](CFfdTrainParams& p) { p.edgeThreshold = 9; }},
        {"level", [](CFfdTrainParams& p) { p.level = 3; }},
    };
    const int32_t reference = engine->Model().weightReference;
    for (const Case& c : cases) {
        CFfdTrainParams params;
        // The count is made different from the stored reference, so that a Train which took it
        // over before checking the other fields would show up as a changed weightReference. It is
        // set before spoil, which may replace it.
        params.learnImageCount = reference + 1;
        c.spoil(params);
        EXPECT_EQ(engine->Train(&image, 1, params, roi, nullptr), -75) << c.what;
        EXPECT_FALSE(engine->Model().IsTrained()) << c.what;
        EXPECT_EQ(engine->Model().weightReference, reference) << c.what;
    }
    // Missing image and parameters give -64, which keeps null arguments apart from the -75 for
    // values out of range.
    EXPECT_EQ(FfdTrainModel(engine, nullptr, 1, nullptr, &roi, nullptr), -64);
}

TEST_F(FlawEngine, TrainingTeachesModelAndPairOfTheLevel) {
    CFfdTrainParams params;
    params.learnImageCount = 4;
    ASSERT_EQ(FfdTrainModel(engine, &image, 7, &params, &roi, nullptr), 0);
    EXPECT_TRUE(engine->Model().IsTrained());
    EXPECT_GT(FfdGetContourCount(engine), 0);
    EXPECT_TRUE(engine->trainedByEngine);
    EXPECT_TRUE(engine->contourChecks);
    // Training loads the countdown from learnImageCount but does not count its own image: the 7
    // passed above is not kept, and lastImageIndex stays at -1.
    EXPECT_EQ(engine->learnRemaining, 4);
    EXPECT_EQ(engine->lastImageIndex, -1);
    ASSERT_FALSE(engine->pairs[0].IsEmpty());
    EXPECT_TRUE(engine->pairs[1].IsEmpty());
    EXPECT_EQ(engine->pairs[0].reference->x0, 90);
    EXPECT_EQ(engine->pairs[0].reference->y1, 191);

    // On level 1 the pair is taught from the reduced image, at half the coordinates.
    params.level = 1;
    ASSERT_EQ(FfdTrainModel(engine, &image, 8, &params, &roi, nullptr), 0);
    ASSERT_FALSE(engine->pairs[1].IsEmpty());
    EXPECT_EQ(engine->pairs[1].reference->level, 1);
    EXPECT_EQ(engine->pairs[1].reference->x0, 45);
    // Half of 231 is 115.5, and the fraction is dropped.
    EXPECT_EQ(engine->pairs[1].reference->x1, 115);

    // Contour checks only: no pair is taught.
    CFfdEngine* contourOnly = nullptr;
    // A second engine is needed here, since the fixture's engine already holds pairs on levels 0
    // and 1.
    ASSERT_EQ(FfdCreate(&contourOnly), 0);
    // Starts again from the defaults, because params still carries level 1 and the learn count of
    // 4.
    params = CFfdTrainParams();
    params.mode = 1;
    ASSERT_EQ(FfdTrainModel(contourOnly, &image, 1, &params, &roi, nullptr), 0);
    for (const auto& pair : contourOnly->pairs)
        EXPECT_TRUE(pair.IsEmpty());
    FfdDestroy(&contourOnly);
}

TEST_F(FlawEngine, ErosionSpreadsTheTolerance) {
    CFfdTrainParams params;
    ASSERT_EQ(FfdTrainModel(engine, &image, 1, &params, &roi, nullptr), 0);
    // Count zero-tolerance pixels without and with two erosion passes.
    auto zeros = [&] {
        int n = 0;
        // The tolerance pointer is fetched on each call, because the engine is trained again
        // between the two counts and the earlier image may be gone. The window bounds are
        // inclusive.
        const CZORImage* t = engine->pairs[0].tolerance;
        for (int y = t->y0; y <= t->y1; ++y)
            for (int x = t->x0; x <= t->x1; ++x)
                n += t->GetRows()[y][x] == 0;
        return n;
    };
    const int plain = zeros();
    // The erosion count belongs to the flaw parameters, not the training parameters, but it is
    // applied while the pair is taught. It must be set before training for the tolerance to
    // change.
    engine->flawParams.erodeCount = 2;
    ASSERT_EQ(FfdTrainModel(engine, &image, 1, &params, &roi, nullptr), 0);
    const int eroded = zeros();
    EXPECT_GT(plain, 0);
    EXPECT_LT(eroded, plain);
    // The plate's straight left edge is at x = 110.5: tolerance reaches two pixels further out.
    const CZORImage* t = engine->pairs[0].tolerance;
    // Column 108 lies 2.5 pixels outside the edge and is reached by the two passes. Column 104, at
    // 6.5 pixels, must stay at zero, so the widening is limited.
    EXPECT_GT(t->GetRows()[100][108], 0);
    EXPECT_EQ(t->GetRows()[100][104], 0);
}

TEST_F(FlawEngine, LearningCountsThreeDistinctImages) {
    CFfdTrainParams params;
    params.learnImageCount = 3;
    ASSERT_EQ(FfdTrainModel(engine, &image, 1, &params, &roi, nullptr), 0);
    FFD_OUTPUT out;
    for (int index : {10, 11, 12}) {
        ASSERT_TRUE(FfdShouldLearn(engine, index, false, &out)) << index;
        EXPECT_EQ(out.learning, 1);
        // FfdShouldLearn only answers the question; the counters move here. The countdown runs 3,
        // 2, 1, 0, and learningFinished turns true with the third image.
        engine->UpdateLearning(index, true);
        EXPECT_EQ(engine->learningFinished, index == 12);
        // The same image again is not learned twice.
        EXPECT_FALSE(FfdShouldLearn(engine, index, false, &out));
        // With false the image is not counted: six calls are made in this loop, but learnedCount
        // ends at 3.
        engine->UpdateLearning(index, false);
    }
    EXPECT_EQ(engine->learnedCount, 3);
    EXPECT_EQ(engine->learnRemaining, 0);
    EXPECT_FALSE(FfdShouldLearn(engine, 13, false, &out));
    EXPECT_EQ(out.learning, 0);
    FfdGetCounts(engine, &out);
    EXPECT_EQ(out.learnedCount, 3);
    EXPECT_EQ(out.learnRemaining, 0);
}

TEST_F(FlawEngine, ForcedLearningCountsOnce) {
    CFfdTrainParams params;
    params.learnImageCount = 5;
    ASSERT_EQ(FfdTrainModel(engine, &image, 1, &params, &roi, nullptr), 0);
    engine->UpdateLearning(20, true);
    // Same image, forced: the search does not count it, the counts do.
    engine->forceLearn = 1;
    FFD_OUTPUT out;
    ASSERT_TRUE(FfdShouldLearn(engine, 20, false, &out));
    engine->UpdateLearning(20, true);
    // The first call took the countdown from 5 to 4. The forced repeat of image 20 leaves it at 4
    // but raises learnedCount from 1 to 2, so the two counters need not add up to learnImageCount.
    EXPECT_EQ(engine->learnRemaining, 4);
    FfdGetCounts(engine, &out);
    EXPECT_EQ(out.learnedCount, 2);
    EXPECT_EQ(engine->forceLearn, 0);
    // New image, forced: learning ends at once.
    engine->forceLearn = 1;
    // The countdown drops from 4 straight to 0 instead of 3, while learnedCount still grows by one
    // only.
    engine->UpdateLearning(21, true);
    EXPECT_EQ(engine->learnRemaining, 0);
    EXPECT_EQ(engine->learnedCount, 3);
    // The force flag works once: UpdateLearning clears it, so each forced image needs it set
    // again.
    EXPECT_EQ(engine->forceLearn, 0);
}

TEST_F(FlawEngine, ResetForgetsTheModel) {
    CFfdTrainParams params;
    params.learnImageCount = 6;
    ASSERT_EQ(FfdTrainModel(engine, &image, 1, &params, &roi, nullptr), 0);
    engine->UpdateLearning(3, true);
    ASSERT_EQ(FfdReset(engine, false), 0);
    EXPECT_FALSE(engine->Model().IsTrained());
    EXPECT_TRUE(engine->pairs[0].IsEmpty());
    // One image was learned, so the countdown stood at 5. The reset brings back the full 6, which
    // shows that the configured count outlives the model.
    EXPECT_EQ(engine->learnRemaining, 6);
    EXPECT_EQ(engine->learnedCount, 0);
    // Request 1 is answered by the call with false and request 2, seen on a new engine, by the
    // call with true. FfdReset picks between them by its second argument.
    EXPECT_EQ(engine->trainRequest, 1);
    EXPECT_TRUE(FfdNeedsTraining(engine, false));
    EXPECT_FALSE(FfdNeedsTraining(engine, true));
}

TEST_F(FlawEngine, StoredModelAndMemoryImageRoundTrip) {
    CFfdTrainParams params;
    params.learnImageCount = 3;
    params.mode = 0;
    ASSERT_EQ(FfdTrainModel(engine, &image, 1, &params, &roi, nullptr), 0);
    // One learned image gives the counters distinct values, last index 4, two remaining and one
    // learned, which the memory image has to carry.
    engine->UpdateLearning(4, true);

    VectorOutStream model;
    ASSERT_EQ(engine->WriteModel(model), 0);
    CFfdEngine* copy = nullptr;
    ASSERT_EQ(FfdCreate(&copy), 0);
    CZorRawInStream in(model.bytes.data(), int(model.bytes.size()));
    ASSERT_EQ(copy->ReadModel(in), 0);
    EXPECT_EQ(in.GetRemaining(), 0);
    EXPECT_EQ(copy->mode, 0);
    EXPECT_EQ(copy->trainRequest, 0);
    EXPECT_FALSE(copy->pairs[0].IsEmpty());

    // A damaged model record (its last level out of range) is not used.
    std::vector<uint8_t> damaged = model.bytes;
    // 0x7F leaves the sign bit clear, so the level becomes a huge positive number that only an
    // upper limit can catch.
    damaged[15] = 0x7F; // high byte of the last level
    CZorRawInStream bad(damaged.data(), int(damaged.size()));
    // The return value is 0 even though the model is dropped. A caller has to ask IsTrained or
    // FfdNeedsTraining to learn whether the model can be used.
    EXPECT_EQ(copy->ReadModel(bad), 0);
    EXPECT_FALSE(copy->Model().IsTrained());
    EXPECT_TRUE(FfdNeedsTraining(copy, false));
    // The bad level must not stay behind in the engine, which has to remain storable after the
    // failed load.
    EXPECT_LT(copy->Model().lastLevel, CModelShapeArray::kLevels);
    EXPECT_FALSE(MemoryImage(copy).empty());

    // Kind 1 counts exactly what kind 2 writes; kind 3 reads it back to the same end.
    const std::vector<uint8_t> bytes = MemoryImage(engine);
    ASSERT_GT(bytes.size(), 8u);
    CFfdEngine* restored = nullptr;
    ASSERT_EQ(FfdCreate(&restored), 0);
    // The interface takes a writable pointer for all kinds, so reading works on a copy and leaves
    // bytes intact for the comparison.
    std::vector<uint8_t> buffer = bytes;
    int size = int(buffer.size());
    EXPECT_EQ(FfdModelMemoryIO(restored, 3, buffer.data(), &size), buffer.data() + bytes.size());
    EXPECT_EQ(restored->mode, 0);
    EXPECT_EQ(restored->lastImageIndex, 4);
    EXPECT_EQ(restored->learnRemaining, 2);
    EXPECT_EQ(restored->learnedCount, 1);
    EXPECT_EQ(restored->trainRequest, 0);
    EXPECT_TRUE(restored->Model().IsTrained());
    EXPECT_EQ(MemoryImage(restored), bytes);

    // A damaged end marker: nothing is taken and the engine must be trained again.
    buffer = bytes;
    // One flipped bit in the last byte leaves the size and all the data before it correct, so only
    // the check of the end marker can refuse the image.
    buffer.back() ^= 0x01;
    size = int(buffer.size());
    EXPECT_EQ(FfdModelMemoryIO(restored, 3, buffer.data(), &size), nullptr);
    // The engine held a good model before this call. A refused image removes it instead of keeping
    // the old one.
    EXPECT_FALSE(restored->Model().IsTrained());
    EXPECT_TRUE(FfdNeedsTraining(restored, false));
    // Too small a buffer is refused, as are other kinds.
    size = int(bytes.size()) - 1;
    buffer.assign(bytes.size(), 0);
    EXPECT_EQ(FfdModelMemoryIO(engine, 2, buffer.data(), &size), nullptr);
    EXPECT_EQ(FfdModelMemoryIO(engine, 4, buffer.data(), &size), nullptr);
    EXPECT_EQ(FfdModelMemoryIO(nullptr, 1, buffer.data(), &size), nullptr);
    FfdDestroy(&copy);
    FfdDestroy(&restored);
}

TEST_F(FlawEngine, ModelAccessors) {
    CFfdTrainParams params;
    ASSERT_EQ(FfdTrainModel(engine, &image, 1, &params, &roi, nullptr), 0);
    ASSERT_GT(FfdGetContourCount(engine), 0);
    int length = 0;
    const uint8_t* weights = FfdGetPointWeights(engine, &length, 0);
    ASSERT_NE(weights, nullptr);
    ASSERT_GT(length, 0);
    std::vector<uint8_t> values(size_t(length), 42);
    EXPECT_EQ(FfdSetPointWeights(engine, length, 0, values.data()), 0);
    EXPECT_EQ(FfdGetPointWeights(engine, &length, 0)[length - 1], 42);
    // The length must match the contour's point count exactly, and the contour index must lie
    // below the contour count; otherwise -75 comes back.
    EXPECT_EQ(FfdSetPointWeights(engine, length + 1, 0, values.data()), -75);
    EXPECT_EQ(FfdSetPointWeights(engine, length, FfdGetContourCount(engine), values.data()), -75);
    EXPECT_EQ(FfdSetPointWeights(engine, length, 0, nullptr), 0);
    // A bad index also sets the length to 0, so a loop over the result runs zero times.
    EXPECT_EQ(FfdGetPointWeights(engine, &length, -1), nullptr);
    EXPECT_EQ(length, 0);

    // Each point is three 16-bit numbers, x, y and direction, so the six values make the points
    // (5, 6, 90) and (-1, 7, 179). The negative x checks that the sign survives the passage
    // through bytes.
    const int16_t packed[6] = {5, 6, 90, -1, 7, 179};
    ASSERT_EQ(FfdSetLevelPoints(engine, 2, reinterpret_cast<const uint8_t*>(packed)), 0);
    int count = 0;
    const CModelPoint* points = FfdGetLevelPoints(engine, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(points[1].x, -1);
    EXPECT_EQ(points[1].direction, 179);
    ASSERT_EQ(FfdSetLevelPoints(engine, 0, nullptr), 0);
    EXPECT_EQ(FfdGetLevelPoints(engine, &count), nullptr);
    EXPECT_EQ(count, 0);

    // A region drawn on a part turned by 90 degrees goes back to the model's frame.
    CSimilarityPose pose;
    // Pose values are fixed point with 14 fraction bits, so 16384 stands for one degree or one
    // pixel.
    pose.angle = 90 * 16384;
    pose.cx = 160 * 16384;
    pose.cy = 120 * 16384;
    CShapeHolder drawn;
    CShapeOPPpointsRECT rect;
    rect.SetFromRect(CIntRect(150, 100, 170, 140));
    drawn.AssignShape(rect);
    // Success is 1 here and failure 0, unlike the calls above that return 0 for success. The drawn
    // box reaches 10 pixels sideways and 20 up and down from (160, 120). A quarter turn about that
    // centre swaps the two, giving x 140 to 180 and y 110 to 130, with one pixel allowed for
    // rounding.
    EXPECT_EQ(FfdSetRoiFromPose(engine, pose, &drawn), 1);
    const CIntRect box = engine->Model().roiShape.BoundingBox();
    EXPECT_NEAR(box.x0, 140, 1);
    EXPECT_NEAR(box.x1, 180, 1);
    EXPECT_NEAR(box.y0, 110, 1);
    EXPECT_NEAR(box.y1, 130, 1);
    EXPECT_EQ(FfdSetRoiFromPose(nullptr, pose, &drawn), 0);
}
