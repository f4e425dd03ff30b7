#pragma once
// CContourAnalyser: measures the shape of one contour at a time (smoothed directions, resampling,
// curvature and its histogram, curvature segments, junctions, features). One per contour list,
// reused for each contour in turn.

#include "vision/contour/model_contour.h"

#include <cstdint>

class CContourAnalyser {
public:
    CContourAnalyser() = default;
    CContourAnalyser(const CContourAnalyser&) = delete;
    CContourAnalyser& operator=(const CContourAnalyser&) = delete;

    // The full analysis; a negative bend threshold selects automatic thresholds. False when memory
    // runs out (or, at the end, when the contour has no feature).
    bool Analyse(CModelContour& contour, int32_t bendThreshold, int32_t cornerThreshold);
    // Smoothing, resampling, curvature, histogram and moments only.
    bool MeasureShape(CModelContour& contour);
    void Reset();

    // State kept between the steps, readable by tests.
    bool closed = false;
    int32_t firstLap = 0; // m
    int32_t total = 0;    // m'
    double meanX = 0, meanY = 0;
    int32_t totalTurning = 0;
    CGrowArray<int16_t> smoothed{kStepInt16};
    CGrowArray<int16_t> rawCurvature{kStepInt16};
    int16_t histogram[180] = {}; // bin b counts value b - 89
    int32_t peak = 0, lobeStart = 0, lobeEnd = 0, lowest = 0, highest = 0;
    double mean = 0, meanAbsDeviation = 0, variance = 0;
    CGrowArray<int32_t> marks{kStepInt32};
    CSegmentList runSegments;
    CSegmentList mergeA;
    CSegmentList mergeB;
    int32_t maxSegmentBend = 0, bendThreshold = 0, cornerThreshold = 0;

private:
    bool Smooth(const CModelContour& c);
    void Curvature(const CModelContour& c);
    bool Resample(CModelContour& c);
    void ResampledCurvature(CModelContour& c);
    void HistogramAndMoments(CModelContour& c);
    bool ExtremumSegments(CModelContour& c);
    bool PeakRuns(CModelContour& c);
    bool RemainingRuns(CModelContour& c);
    bool CollectCurveSegments(CModelContour& c);
    bool MergeA(CModelContour& c);
    bool MergeB(CModelContour& c);
    bool Junctions(CModelContour& c);
    void Thresholds(CModelContour& c, int32_t a, int32_t b);
    bool Features(CModelContour& c);
    bool FeatureStatistics(CModelContour& c);
    bool AddRunSegment(CModelContour& c, int32_t first, int32_t last, int32_t size, bool middleAnchor);
};
