#pragma once
// Per-blob measurements computed on demand from the labelled runs, and one accessor per
// published blob result. Flag bits of the feature groups:
//   0x1 area, 0x2 mean grey, 0x4 centroid, 0x8 bounding box, 0x10 perimeter and compactness,
//   0x20 second-order moments, 0x40 third-order moments, 0x80 eccentricity,
//   0x100 principal angle 0..180, 0x200 principal angle 0..360, 0x400 farthest point and radius,
//   0x800 farthest-point angle, 0x2000 mean colour (0x1000 selects nothing).
// A group needs the groups it is computed from; the caller sets those bits too.

#include "vision/blob/blob_feature_extractor.h"

#include <cstdint>

class CAlarm;
class CImageMgr;

enum : uint16_t {
    BLOB_FEATURE_AREA = 0x1,
    BLOB_FEATURE_MEAN_GREY = 0x2,
    BLOB_FEATURE_CENTROID = 0x4,
    BLOB_FEATURE_BOX = 0x8,
    BLOB_FEATURE_PERIMETER = 0x10,
    BLOB_FEATURE_MOMENTS2 = 0x20,
    BLOB_FEATURE_MOMENTS3 = 0x40,
    BLOB_FEATURE_ECCENTRICITY = 0x80,
    BLOB_FEATURE_ANGLE180 = 0x100,
    BLOB_FEATURE_ANGLE360 = 0x200,
    BLOB_FEATURE_FARTHEST = 0x400,
    BLOB_FEATURE_FARTHEST_ANGLE = 0x800,
    BLOB_FEATURE_MEAN_COLOR = 0x2000,
};

// 0; -64 when a table cannot be had; -70 when cancelled after a completed group.
int ComputeBlobFeatures(uint16_t flags, CBlobFeatureExtractor& extractor, CImageMgr* images, CAlarm* cancel);

// Accessors: true with the value, or false with 0 when the label is not a blob or the groups
// cannot be computed.
bool GetBlobArea(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobPositionX(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobPositionY(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobAnglePA180(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobAnglePA360(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobAngleMaxPoint(double* out, int label, CBlobFeatureExtractor& x);
// Angle kind 0 PA180, 1 PA360, 2 MaxPoint; other kinds give 0 and true.
bool GetBlobAngle(double* out, int label, CBlobFeatureExtractor& x, int kind);
// With a model computing colour and all colour tables present (R + 2G + B) / 4, else the mean
// grey, else 0; always true.
bool GetBlobIntensity(int32_t* out, int label, CBlobFeatureExtractor& x,
                      const CBlobFeatureExtractor::CBlobFeatures* model);
bool GetBlobRed(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobGreen(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobBlue(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobBoxWidth(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobBoxHeight(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobBoxX0(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobBoxX1(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobBoxY0(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobBoxY1(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobPerimeter(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobCompactness(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobEccentricity(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobMaxPointX(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobMaxPointY(int32_t* out, int label, CBlobFeatureExtractor& x);
bool GetBlobRadius(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM10(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM01(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM20(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM11(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM02(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM30(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM21(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM12(double* out, int label, CBlobFeatureExtractor& x);
bool GetBlobM03(double* out, int label, CBlobFeatureExtractor& x);
