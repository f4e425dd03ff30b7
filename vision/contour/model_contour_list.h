#pragma once
// CModelContourList: the contours of one model level (or of a live image level), which it owns,
// with their totals, the window they were built in, and the client records and drawing of them.

#include "vision/contour/contour_analyser.h"
#include "vision/contour/model_contour.h"

#include <cstdint>

class CAlarm;
class CContourTracer;
class CFlagArray;
class CImageDraw;
class CZORImage;
class CZorIStream;
class CZorOStream;
struct CSimilarityPose;
struct TMState;

class CModelContourList {
public:
    CModelContourList() = default;
    ~CModelContourList() { Clear(); }
    CModelContourList(const CModelContourList&) = delete;
    CModelContourList& operator=(const CModelContourList&) = delete;

    // Deletes every contour and zeroes the totals.
    void Clear();
    // Takes over the contours and totals of the other list, which is left empty.
    void TakeFrom(CModelContourList& other);
    int32_t GetCount() const { return count; }
    CModelContour* Get(int32_t i) const { return i >= 0 && i < count ? *contours.At(i) : nullptr; }
    // A new empty contour at the end of the list, or null without memory.
    CModelContour* AppendContour();

    // Contours of the tracer's chains: at least minLength points and minStrength mean magnitude
    // (closed ones only when asked). Releases the tracer's stores.
    bool BuildFromChains(CContourTracer& tracer, int32_t minLength, int32_t minStrength, bool closedOnly);
    // Rank scores and the order by decreasing rank (stable).
    bool RankContours(CGrowArray<int32_t>& order);
    // Quality scores and the order by decreasing quality (stable).
    bool QualityOrder(CGrowArray<int32_t>& order);
    // The sample-count weighted mean of the contour centres; false for an empty list.
    bool ComputeCentre();

    bool AnalyseAll(int32_t bendThreshold, int32_t cornerThreshold, CAlarm* cancel);
    bool AnalyseAllAuto() { return AnalyseAll(-1, -1, nullptr); }
    bool ComputeShapes();
    // Adds 1 to the match counter of every contour of `other` whose centre, mapped by the pose,
    // falls within the tolerance of a similar contour of this list.
    void CountMatches(CModelContourList& other, const CSimilarityPose& pose, int32_t tolerance);

    // min(count, 100), then that many contour headers.
    int WriteContours(CZorOStream& out) const;
    // The client's edit of one contour's point weights: 1, or 0 for a rejected record.
    int ReadContourPoints(CZorIStream& in);
    // Paints the points into the image over the list window: strength x 100 for flagged contours,
    // x 1 otherwise, limited to 50..255.
    bool DrawIntoImage(CZORImage* image, int levelShift, const CFlagArray* flags) const;

    // Client records on the command connection; both answer 1.
    int SendContourHeaders(TMState* session, uint8_t code) const;
    int SendContourPoints(TMState* session, uint8_t code) const;
    // Crosses on the feature points of one contour (a valid index) or of all.
    int DrawFeaturePoints(CImageDraw* draw, int32_t index) const;

    int32_t count = 0;
    CGrowArray<CModelContour*> contours{kStepChain}; // owned, in list order
    double centreX = 0, centreY = 0;
    int32_t totalPoints = 0;
    int32_t selectedPoints = 0;
    uint32_t window[2] = {0, 0}; // packed corners (x | y << 16) the contours were built in
    CContourAnalyser analyser;
};
