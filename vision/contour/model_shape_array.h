#pragma once
// CModelShapeArray: a contour model. A trained object described by the edge contours of a
// reference image on up to six levels of an image pyramid, with the parameters that train it and
// the region of interest it was trained in. Shared by the location and flaw tools and by the
// global data store, which keeps named models through the stream form below.
//
// Stream form (binary, most significant byte first in the binary encoding):
//   parameters: working level (char), weight reference, minimum contour length, edge threshold
//     (int32), multi-level, keep point weights (bool), last level (int32), parameters only,
//     spare flag (bool), the ROI shape holder (type byte, 0 when empty, then the shape);
//   unless parameters-only, each used level (working .. last): edge point count (int32), centre
//     x, y (double), edge image, direction image (image stream form), and with kept point weights
//     the contour count and per contour its length and weight bytes;
//   the working level's working points: count (int32), then (direction, x, y) int16 each.

#include "imaging/image/global_data_object.h"
#include "imaging/shape/shape_holder.h"
#include "vision/contour/model_level.h"

#include <cstdint>

class CAlarm;
class CImageDraw;
class CRunRegion;
struct CSimilarityPose;
struct TMState;

struct CModelShapeArrayHeader {
    int32_t weightReference = 0;
    int32_t minContourLength = 20;
    int32_t edgeThreshold = 30;
    int32_t lastLevel = 5;
    int8_t workingLevel = 0;
    bool multiLevel = false;
    bool keepPointWeights = false;
    bool paramsOnly = false;
    bool spareFlag = true;
};

class CModelShapeArray : public CGlobalDataObject, public CModelShapeArrayHeader {
public:
    static constexpr int kLevels = 6;

    CModelShapeArray();
    ~CModelShapeArray() override;

    // The model stream (the name is not part of it); 0 or the stream's failure (-75 on a bad
    // record when reading).
    int Write(CZorOStream& out) override;
    int Read(CZorIStream& in) override;
    int WriteParams(CZorOStream& out) const;
    int ReadParams(CZorIStream& in);
    int ReadShortParams(CZorIStream& in);
    // Reads the ROI shape (any type) and rebuilds the level regions; false when that fails.
    bool ReadRoiShape(CZorIStream& in);

    void ClearLevels();
    void SetWorkingLevel(int n);
    void EnableClearanceMaps();
    bool IsCachedFor(int32_t id);
    bool IsTrained() const;
    bool HasContours() const;
    int GetCurrentLevelIndex() const { return workingLevel; }
    CModelLevel& GetCurrentLevel() { return levels[LevelSlot(workingLevel)]; }
    const CModelLevel& GetCurrentLevel() const { return levels[LevelSlot(workingLevel)]; }
    CModelLevel& GetLevel(int i) { return levels[LevelSlot(i)]; }
    // The level whose minimum lengths are halved from: the working level, or 0 on the flaw cameras.
    int BaseLevel() const;
    // Minimum length, edge threshold and keep flag of every level from the header.
    void DeriveLevelParams();
    void GetRoiBoxAtWorkingLevel(CIntRect& out) const;
    bool SetRoiShape(const CShapeOPPpoints& shape);
    bool RebuildLevelRegions();
    bool BuildRoiRegionAtPose(const CSimilarityPose& pose, CRunRegion& out) const;

    // Training and editing. Corners are inclusive pixel corners of the window.
    bool Train(CZORImage* image, int32_t id, CPackedPoint corner0, CPackedPoint corner1, bool keep,
               bool oneLevelFewer);
    bool TrainFromShape(CZORImage* image, int32_t id, const CShapeHolder& shape, bool keep,
                        bool paramsOnlyArg);
    bool PreviewEdges(CZORImage* image, CZORImage* display, const CShapeHolder& shape, CImageDraw* overlay);
    bool BuildLevelsFromImage(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1);
    bool BuildLevelsFromRegion(CZORImage* image, const CRunRegion& region);
    bool EraseRect(CPackedPoint corner0, CPackedPoint corner1);
    bool EraseRegion(const CRunRegion& region);
    bool EraseContour(int32_t index);
    bool ApplyLevelParams(uint8_t fill);
    void SetSelectionLevel(int32_t s);
    void SetDuplicateRadius(int32_t r);
    bool NormalizePointWeights(int32_t reference);

    // Client records and drawing.
    int SendEdgePoints(TMState* session, uint8_t code);
    int DrawLevelPoints(CImageDraw* draw);
    int DrawFeaturePoints(CImageDraw* draw, int32_t index);

    CModelLevel levels[kLevels] = {CModelLevel(0), CModelLevel(1), CModelLevel(2),
                                   CModelLevel(3), CModelLevel(4), CModelLevel(5)};
    CShapeHolder roiShape;
    bool trained = false;
    int32_t cachedId = -1;
    bool changedSinceSent = true;
    CAlarm* cancel = nullptr;
    int32_t appliedDuplicateRadius = -1;
    bool paramsChanged = false;
    int32_t levelSpan = 0;

private:
    static int LevelSlot(int i) { return i < 0 ? 0 : i >= kLevels ? kLevels - 1 : i; }
    bool TrainLevels(CZORImage* image, CPackedPoint corner0, CPackedPoint corner1, bool keep, bool inRegion);
};

// Model codes of the two flaw-detection cameras, which train contour models from level 0.
bool IsFlawCameraModel();
