#pragma once
// Match candidates of the pyramid matcher: a similarity pose on a pyramid level with the contour
// pair it came from, its scores and its position in the full-resolution image.

#include "imaging/geometry/similarity_pose.h"
#include "vision/contour/grow_array.h"

#include <cstdint>

struct CMatchCandidate {
    int32_t scale;
    int32_t tx, ty;
    int32_t cx, cy;
    int32_t angle; // 1/16384 degree; 99999 none
    int8_t level;
    int32_t liveContour;
    int32_t modelContour;
    int32_t score;           // 0 marks a candidate dropped as duplicate
    int32_t hypothesisScore; // negative marks a suppressed hypothesis
    int32_t distanceSum;
    int32_t imageX, imageY; // 1/16384 pixel, full resolution
    int32_t spareX, spareY;
    int32_t imageAngle;

    CSimilarityPose Pose() const;
    void SetPose(const CSimilarityPose& pose);
};

class CMatchCandidateList {
public:
    CMatchCandidateList() = default;
    explicit CMatchCandidateList(int32_t step) : m_items(step) {}

    void Init() { m_items.Free(); }
    void Free() { m_items.Free(); }
    bool Grow(int n) { return m_items.Grow(n); }
    // A zeroed entry at the end, or null without memory.
    CMatchCandidate* Append();
    bool AppendAll(const CMatchCandidateList& other);
    // Capacity at least n, count 0; n = 0 frees and answers false.
    bool Reset(int n);
    void Clear() { m_items.SetCount(0); }
    void RemoveAt(int i);

    int GetCount() const { return m_items.GetCount(); }
    CMatchCandidate& operator[](int i) { return m_items[i]; }
    const CMatchCandidate& operator[](int i) const { return m_items[i]; }

private:
    CGrowArray<CMatchCandidate> m_items{10};
};
