#pragma once
// Calibration from an image of a target: the dots (or the bars of a line array) are found at the
// threshold level that finds the most of them, refined to sub-pixel accuracy, identified as a grid
// with world positions, and the camera model fitted to them goes into the transform.

#include "imaging/geometry/shape_point.h"
#include "vision/calibration/camera_model.h"

#include <cstdint>
#include <memory>

class CTransform;

// Up to 100 points, entry i of an image list belonging to entry i of its world list.
class PointList {
public:
    static constexpr int kCapacity = 100;
    bool Add(double x, double y);
    void Clear();
    // Index and distance of the entry nearest (x, y); false for an empty list.
    bool FindNearest(double x, double y, int& index, double& distance) const;
    // Mean spacing along x of consecutive points and its variance; with a transform whose line
    // pitch is known the scale ratio follows from it. 0, or -2 for fewer than 4 points.
    int SpacingStatistics(double& variance, CTransform* transform, double pixel) const;

    int count = 0;
    CShapePoint points[kCapacity];
};

class GridLines;

// The image a run works on: grey rows indexed by image row and the image's window.
struct CalibrationImage {
    const uint8_t* const* rows = nullptr;
    int16_t x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

struct CalibrationWork {
    static constexpr int kDots = 100;
    double dots[kDots][2] = {};
    int cells[9][9];
    int originIndex = -1, xNeighbour = -1, yNeighbour = -1;
    PointList image;
    PointList world;
    std::unique_ptr<GridLines> lines;

    CalibrationWork();
    ~CalibrationWork();
};

// Extra settings of a run that the camera model does not hold.
struct CalibrationSettings {
    int dotMargin = 15;
    int lineMargin = 25;
    int thresholdPercent = 1000;
    bool reversePolarity = false;
};

class CalibrationSolver {
public:
    CalibrationSolver(CTransform& transform, const CameraParams& camera);
    ~CalibrationSolver();

    // The whole run on the newest image with a result; the run's result code.
    int CalibrateFromImage();
    // The run on a given image with the camera already loaded.
    int Calibrate(const CalibrationImage& image);

    int FindDots(const CalibrationImage& image);
    bool SelectDots(const CalibrationImage& image);
    int RefineDots(const CalibrationImage& image);
    bool FindGrid();

    // Regular grid (reference points and spacing of the transform).
    bool FindRegularGrid();
    // The maker's target: 9 x 9 dots whose centre row and column carry extra dots halfway, one of
    // them missing to mark the axes' directions, and marker dots on the diagonals for the spacing.
    bool FindTarget();
    // Candidate neighbour pairs, nearest first: dot-table index pairs and their count (at most 75).
    int ClosestPairs(int pairs[][2]) const;
    // Dot-table index nearest (x, y) within the search bound, never `except`; -1 when none.
    int FindNearestDot(double x, double y, int except = -1) const;
    // Dots on the line through `first` and `second`, sorted along it; -1 beyond 21 dots.
    int WalkDotLine(int* list, int first, int second, bool& gap) const;
    void SortDotsAlongLine(int* list, int count) const;
    bool PlaceCentreLines(int* rowList, int rowCount, int* columnList, int columnCount);
    void FillGridQuadrant(int quadrant);
    void BuildTargetLists();
    // Line array: the regular run of bars around the middle.
    bool FindLineArray();
    // Each bar's centre on the top row from straight lines through its two edges.
    int RefineLineMarks(const CalibrationImage& image);
    void SolveLineArray();

    bool DecodeTargetCode();
    void ToSensorCoordinates();
    // Camera model estimate of a dot grid; 0 or the code of the step that stopped it.
    int SolveGridPose();
    int SearchGridDistortion(PointList& points);
    int SearchLineArrayDistortion(PointList& points);
    int EstimateTilt(PointList& points);
    void CorrectTilt(PointList& points) const;
    int EstimateRotation(PointList& points);
    void InitScaleAndPosition(const PointList& points);

    CTransform& transform;
    CameraParams camera;
    CalibrationSettings settings;
    CalibrationWork work;

private:
    bool ExtendLines(int family, int lineIndex, int a, int c, int b, const double along[2],
                     const double across[2], PointList& pixels, PointList& worldList, bool* placed);
};

// The level of a run from the identified point counts per level (entry level / 500) and the best.
int ChooseThresholdLevel(const int counts[19], int best);
// The solver registered with the transform.
int ImageCalibrationSolve(CTransform& transform);
// The camera driver's geometry and the newest image with a result (one use added); 1 when either
// is missing.
int LoadCamera(CameraParams& camera);
