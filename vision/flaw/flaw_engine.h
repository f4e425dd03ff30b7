#pragma once
// The flexible flaw engine: a contour model to locate the part plus a reference and tolerance
// image pair per pyramid level (0..2), taught from a good part and refined by learning from the
// next good parts.
//
// Stored model: the contour model, the working level's pair, mode (uchar).
// Memory image (binary, most significant byte first): the contour model, the working level's
// pair, mode (int32), normalizePending (bool), lastImageIndex, learnRemaining, learnedCount
// (int32) and the end marker 1234567890 (int32).

#include "imaging/geometry/run_region.h"
#include "imaging/geometry/similarity_pose.h"
#include "vision/contour/model_locator.h"
#include "vision/flaw/flaw_params.h"
#include "vision/flaw/model_mask_images.h"

#include <cstdint>

class CAlarm;
class CBlobFeatureExtractor;
class CDisplacementLocal;
class CIPAffineTransform;
class CImageBuffer;
class CModelContourList;
class CPyramidMatcher;
class CShapeHolder;
class CSubtractFilter;
class CZORImage;

// One reported flaw: box in full-resolution pixels, area (pixels, or length times the length
// scale for contour flaws), value as a percentage of 255, kind 1 intensity, 2 missing edge,
// 3 extra contour.
struct FfdFlawRecord {
    int16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int32_t area = 0;
    int32_t value = 0;
    int32_t kind = 0;
};

// One marked pixel at the working level; colour is an overlay palette index.
struct FfdMark {
    int32_t x = 0;
    int32_t y = 0;
    uint8_t colour = 0;
};

// One flaw output: the results of a run and the work objects that produce them. The work objects
// are owned (FfdInitOutput creates them, FfdFreeOutput deletes them) and null when absent; the flaw
// list, difference image and region of interest are replaced per run and freed by FfdClearOutput.
struct FFD_OUTPUT {
    int32_t flawCount = 0;
    int32_t locateScore = 0;
    int32_t fitScore = 0;
    int32_t flawArea = 0;
    int32_t learnRemaining = 0;
    int32_t learnedCount = 0;
    uint8_t learning = 1;
    CSimilarityPose pose;
    FfdFlawRecord* flawList = nullptr;
    CDisplacementLocal* edgeCheck = nullptr;    // local displacement, missing edges; the matcher's measure
    CDisplacementLocal* contourCheck = nullptr; // extra contours
    CModelContourList* liveContours = nullptr;
    CImageBuffer* workImage = nullptr; // edge work image of the search
    CZORImage* differenceImage = nullptr;
    CRunRegion* roiRegion = nullptr;
    CBlobFeatureExtractor* blobs = nullptr;
    CPyramidMatcher* matcher = nullptr;
    CSubtractFilter* subtract = nullptr;
    CIPAffineTransform* warp = nullptr;
};

enum : int32_t { kFfdMemoryEndMarker = 1234567890 };

class CFfdEngine {
public:
    CFfdEngine();
    CFfdEngine(const CFfdEngine&) = delete;
    CFfdEngine& operator=(const CFfdEngine&) = delete;

    CModelShapeArray& Model() { return locator.model; }
    const CModelShapeArray& Model() const { return locator.model; }

    // 0; -75 a training value out of range (nothing changed); -77 the contour model failed; -64
    // a pair could not be taught.
    int Train(CZORImage* image, int imageIndex, const CFfdTrainParams& params, const CShapeHolder& roi,
              CAlarm* cancel);
    int TrainLevel(CZORImage* image);
    bool NeedsTraining(bool reinspection) const;
    bool ShouldLearn(int imageIndex, bool reinspection, FFD_OUTPUT* out);
    void UpdateLearning(int imageIndex, bool learn);
    void FinishLearning();
    void GetCounts(FFD_OUTPUT* out);
    int Reset(bool trainOnReinspection);
    void SelectModelLevel(int newLevel);
    int WriteModel(CZorOStream& out);
    int ReadModel(CZorIStream& in);
    // The memory image; sizes and failures as FfdModelMemoryIO describes.
    int WriteMemoryImage(CZorOStream& out);
    int ReadMemoryImage(CZorIStream& in);

    int32_t mode = 2;
    CModelMaskImages pairs[3];
    CFfdFlawParams flawParams;
    CModelLocator locator{3};
    bool trainedByEngine = false;
    bool contourChecks = false;
    bool learningFinished = false;
    int32_t lastImageIndex = -1;
    int32_t learnRemaining = 0;
    int32_t learnedCount = 0;
    uint8_t normalizePending = 0;
    uint8_t forceLearn = 0;
    int32_t trainRequest = 2; // 0 none, 1 at the next live run, 2 at the next re-inspection
    int32_t level = 0;
    int32_t areaScale = 1;
    int32_t lengthScale = 1;
    CRunRegion modelRegion;

    // Locating (model search and local displacement).
    // 0; -64 missing output parts, -12 untrained, -75 bad parameters or empty region, -65 region off
    // the image, -77 no contours to search, -70 cancelled, -11 not found, -13 locate score below the
    // minimum, -10 fit below the minimum (scores and pose kept).
    int Locate(CZORImage* image, const CFfdLocateParams& params, const CShapeHolder& roi, FFD_OUTPUT* out,
               bool learn, int requestedLevel, CAlarm* cancel);

    // Flaw checks, learning from them, and the flaw list.
    // 0; -75 a setting out of range, -64 missing output parts or memory, -77 empty pair, -65 the
    // reference could not be aligned, -13 not located, -70 cancelled, -3 too many flaws, -2 too
    // much flaw area.
    int FindFlaws(CZORImage* image, const CFfdFlawSettings& settings, FFD_OUTPUT* out, bool learn,
                  int imageIndex, const uint8_t* accept, int acceptCount, CAlarm* cancel);
    int DetectFlaws(CZORImage* searched, CZORImage* difference, CSubtractFilter* subtract, FFD_OUTPUT* out,
                    bool learn, CAlarm* cancel);
    int CheckContours(FFD_OUTPUT* out, bool learn, CAlarm* cancel);
    int BuildFlawList(FFD_OUTPUT* out, const uint8_t* accept, int acceptCount);
    int NormalizeBrightness(CZORImage* searched, CBlobFeatureExtractor* blobs, CZORImage* destination,
                            CAlarm* cancel);
    int LearnDifferences(CZORImage* difference, CDisplacementLocal* measure, const CSimilarityPose& pose,
                         CAlarm* cancel);
    // Like LearnDifferences, over the pixels of the blobs whose accept byte (one per blob) is set.
    int LearnAcceptedFlaws(CZORImage* difference, CDisplacementLocal* measure, const CSimilarityPose& pose,
                           const CBlobFeatureExtractor& blobs, const uint8_t* acceptBlobs, CAlarm* cancel);
    // Learns the flaw under a full-resolution point: the differences of every other label are
    // cleared before the whole difference image is learned. 0; -75 the point lies off the label
    // image; LearnDifferences' codes.
    int LearnFlawAtPoint(const CBlobFeatureExtractor& blobs, int x, int y, CZORImage* difference,
                         CDisplacementLocal* measure, const CSimilarityPose& pose, CAlarm* cancel);

private:
    bool ReadContourModel(CZorIStream& in);
    void NormalizeWorkingLevel();
    void MarkAllChanged();
    CModelMaskImages& WorkingPair();
};

int FfdCreate(CFfdEngine** out);
void FfdDestroy(CFfdEngine** engine);
CFfdTrainParams* FfdDefaultTrainParams(CFfdTrainParams* params);
CFfdLocateParams* FfdDefaultLocateParams(CFfdLocateParams* params);
CFfdFlawSettings* FfdDefaultFlawParams(CFfdFlawSettings* params);
int FfdReset(CFfdEngine* engine, bool trainOnReinspection);
bool FfdNeedsTraining(CFfdEngine* engine, bool reinspection);
bool FfdShouldLearn(CFfdEngine* engine, int imageIndex, bool reinspection, FFD_OUTPUT* out);
int FfdTrainModel(CFfdEngine* engine, CZORImage* image, int imageIndex, const CFfdTrainParams* params,
                  const CShapeHolder* roi, CAlarm* cancel);
void FfdGetCounts(CFfdEngine* engine, FFD_OUTPUT* out);
void FfdTransformPoint(const CSimilarityPose* pose, float x, float y, float* outX, float* outY);
int FfdGetContourCount(CFfdEngine* engine);
// Kind 1 adds the image's size to *size and returns buffer; kind 2 writes it at buffer, kind 3
// reads it from there, each returning the address after it. *size bounds kinds 2 and 3 (bytes
// available at buffer). Null on other kinds, a missing engine or argument, a short buffer, or a
// damaged image (kind 3: the engine then needs training again).
uint8_t* FfdModelMemoryIO(CFfdEngine* engine, int kind, uint8_t* buffer, int* size);
// Maps the shape in place by the inverse of the pose and makes it the model's region shape;
// 1 on success, 0 otherwise (also without engine or trained model).
int FfdSetRoiFromPose(CFfdEngine* engine, CSimilarityPose pose, CShapeHolder* roi);
// The working level's point array (x, y, direction as int16 each); null and count 0 when empty.
const CModelPoint* FfdGetLevelPoints(CFfdEngine* engine, int* count);
// Point weights of contour `index` of the working level; null and length 0 when there are none.
const uint8_t* FfdGetPointWeights(CFfdEngine* engine, int* length, int index);
// 0; -75 index out of range, length not the contour's, or no weights kept; -64 without engine.
int FfdSetPointWeights(CFfdEngine* engine, int length, int index, const uint8_t* values);
// Replaces the working level's points by `count` packed points; null or 0 empties them.
int FfdSetLevelPoints(CFfdEngine* engine, int count, const uint8_t* points);

// Output lifecycle: 0, or -64 when a work object could not be created (Init; those created stay
// for FfdFreeOutput) or is missing (Clear, which then changes nothing).
int FfdInitOutput(FFD_OUTPUT* out);
int FfdClearOutput(FFD_OUTPUT* out);
void FfdFreeOutput(FFD_OUTPUT* out);
int FfdLocate(CFfdEngine* engine, CZORImage* image, const CFfdLocateParams* params, const CShapeHolder* roi,
              FFD_OUTPUT* out, bool learn, int level, CAlarm* cancel);

// Flaw finding and the mark lists. Each mark operation returns the number of marks and stores a
// malloc'ed array (freed by the caller with free) in *marks, or returns 0 and stores nothing.
int FfdFindFlaws(CFfdEngine* engine, CZORImage* image, const CFfdFlawSettings* settings, FFD_OUTPUT* out,
                 bool learn, int imageIndex, const uint8_t* accept, int acceptCount, CAlarm* cancel);
int FfdGetContourMarks(FFD_OUTPUT* out, FfdMark** marks);
int FfdGetMatchedContourMarks(FFD_OUTPUT* out, FfdMark** marks);
int FfdGetEdgeMarks(FFD_OUTPUT* out, FfdMark** marks, bool all, bool matched, bool missing, bool unchecked);
int FfdGetLocatedPointMarks(FFD_OUTPUT* out, FfdMark** marks);
int FfdGetFlawMarks(FFD_OUTPUT* out, FfdMark** marks);
// Model points inside the model region, all three classes, each counted; -64 without engine.
int FfdGetEdgeMarksInRegion(CFfdEngine* engine, FFD_OUTPUT* out, FfdMark** marks, bool all, int* matched,
                            int* missing, int* unchecked);
