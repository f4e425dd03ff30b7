#pragma once
// Lines of target dots traced through a point list: a grid line, a family of them (rows or
// columns) and the two families of a dot grid.

#include "vision/calibration/image_calibration.h"

class GridLine {
public:
    static constexpr int kCapacity = 25;
    // -2 for an index outside the list, -3 when the line is full.
    int Add(int index);
    int IndexOf(int index) const;
    // Traces from the neighbouring points a and b in both directions, bridging single gaps, then
    // orders the points along the line. 0, or -3 when the line filled up.
    int Trace(int a, int b, int width, int height);
    // Least-squares line through the points: origin and unit direction; -2 for fewer than 3.
    int FitPose(double origin[2], double direction[2]) const;
    // Sum of the sines of the turning angles along the line; -2 for fewer than 4 points.
    int Bending(double& bending) const;
    // World positions step * (i - originIndex) + offset for the points not yet placed.
    void AssignWorld(int originIndex, const double step[2], const double offset[2], PointList& world,
                     bool* placed) const;

    int indices[kCapacity] = {};
    int count = 0;
    const PointList* list = nullptr;
};

class GridLineSet {
public:
    static constexpr int kCapacity = 10;
    // -3 when full.
    int Add(const GridLine& line);
    void SetList(const PointList* list);
    // Sum of the squared bendings of the lines with 4 points or more; -2 when there is none.
    int BendingSum(double& sum) const;

    GridLine lines[kCapacity];
    int count = 0;
};

class GridLines {
public:
    GridLineSet rows, columns;
    void SetList(const PointList* list) {
        rows.SetList(list);
        columns.SetList(list);
    }
};
