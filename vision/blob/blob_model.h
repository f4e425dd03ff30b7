#pragma once
// The learned blob model: the features of one taught blob, the selection and weights that score
// other blobs against it, and per-feature limits. Scores are stored at index label - 4; reject
// marks, sort orders, best scores and names are indexed by the label itself.

#include "foundation/base/zor_string.h"
#include "vision/blob/blob_feature_extractor.h"

#include <cstdint>

class CAlarm;
class CZorIStream;
class CZorOStream;

struct CBlobFeatureLimits {
    double areaMin = 10, areaMax = 20;
    double perimeterMin = 10, perimeterMax = 20;
    int32_t intensityMin = 10, intensityMax = 20;
    double eccentricityMin = 0.1, eccentricityMax = 0.2;
    double compactnessMin = 0.1, compactnessMax = 0.2;
    double radiusMin = 10, radiusMax = 20;
    int32_t redMin = 10, redMax = 20, greenMin = 10, greenMax = 20, blueMin = 10, blueMax = 20;
};

// Feature selection bits.
enum : uint16_t {
    BLOB_SELECT_AREA = 0x1,
    BLOB_SELECT_PERIMETER = 0x2,
    BLOB_SELECT_INTENSITY = 0x10,
    BLOB_SELECT_ECCENTRICITY = 0x20,
    BLOB_SELECT_COMPACTNESS = 0x40,
    BLOB_SELECT_RADIUS = 0x100,
    BLOB_SELECT_ALWAYS = 0x200,
    BLOB_SELECT_COLOR = 0x800,
    BLOB_SELECT_SCORED = 0x973,
};

class CBlobFeatureExtractor::CBlobFeatures {
public:
    static constexpr int kWeights = 10;

    CBlobFeatures() = default;

    void ClearValues();
    // Area, perimeter, intensity, eccentricity, compactness, radius, red, green, blue.
    int ReadValues(CZorIStream& stream);
    int WriteValues(CZorOStream& stream) const;

    void SetSelection(const float* weights, uint16_t featureMask, int angleKind);
    // Learns one blob from the extractor's tables (computed with the computation flags); 0, or
    // -78 when the label is not a blob.
    int TakeFromBlob(CBlobFeatureExtractor& x, int unused, int label);
    // Scores 0..100 at index label - 4; scores holds at least BlobCount() entries. 0.
    int ScoreBlobs(CBlobFeatureExtractor& x, uint16_t* scores) const;
    // Sets the limits from the learned values and the tolerances (written back clamped) and
    // marks blobs outside them; marks holds labelCount entries.
    void FilterByTolerance(CBlobFeatureExtractor& x, uint8_t* marks, CBlobFeatureLimits& tolerance);
    // Scores every blob against every model of the named shared sets; false when nothing is
    // selected, without memory, or when cancelled.
    bool MatchModelList(CBlobFeatureExtractor& x, const CZORString* names, int nameCount, uint16_t* bestScores,
                        CZORString* bestNames, CAlarm* cancel);

    // Learned values, copied as one block from a stored model when scoring.
    struct CValues {
        int32_t centroidX16 = 0, centroidY16 = 0;
        double area = 0;
        uint8_t intensity = 0, red = 0, green = 0, blue = 0;
        double perimeter = 0, compactness = 0;
        double eccentricity = 0;
        double radius = 0;
    } values;
    uint16_t computationFlags = 0;
    uint16_t selectionMask = 0;
    float weights[kWeights] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    float weightSum = 10.0f;
    CBlobFeatureLimits limits;
    uint8_t flag = 0;
    int32_t id1 = -1, id2 = -1;
};

float BlobFeatureSimilarity(float live, float model, float weight);
// Order of the blobs by a feature (0 area, 1 perimeter, 2 raster position with row weight,
// 5 eccentricity, 6 compactness, 8 radius) into order[4 .. labelCount-1]; false (order untouched)
// for another kind, a missing table or no memory.
bool SortBlobsByFeature(CBlobFeatureExtractor& x, uint16_t kind, uint16_t* order, int32_t rowWeight);
// Marks blobs whose bounding box lies inside the rectangle (x0, y0, x1, y1); the count.
int MarkBlobsInsideRect(CBlobFeatureExtractor& x, const int16_t* rect, uint8_t* marks);
// The marked blob of largest area (the lower label on ties); 1 when none.
uint16_t FindLargestMarkedBlob(CBlobFeatureExtractor& x, const uint8_t* marks);

// Shared blob models: elements of the "Model" global object list.
void RegisterBlobModelFactory();
