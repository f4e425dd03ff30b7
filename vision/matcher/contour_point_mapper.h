#pragma once
// Correspondence between one model contour M and one live contour L: shape features of M are
// paired with features of L (pair chains), chains that agree become candidates, and each
// candidate is turned into point mappings by aligning curvature profiles around its pairs and
// along M's curve segments. The pyramid matcher derives similarity poses from the mappings.
// Indices are positions in a contour's resampled point list.

#include "vision/contour/grow_array.h"

#include <cstdint>
#include <new>

class CModelContour;
class CZorOStream;

struct CChainPair {
    int32_t liveIndex;
    int32_t modelIndex;
    int32_t magnitude; // of the model feature
    int32_t cost;
};

struct CPairChain {
    CGrowArray<CChainPair> pairs{25};
    int32_t totalCost = 0;
    int32_t meanCost = 0;
    int32_t adjustedMeanCost = 0;
    int32_t duplicateCount = 0;
    int32_t shift = 0; // live index - model index of the seed pair
    int32_t lowestLive = 0, highestLive = 0;
    int32_t modelFeature = 0, liveFeature = 0; // seed positions in the feature lists
};

struct CCandidatePair {
    int32_t liveIndex;
    int32_t modelIndex;
    int32_t magnitude;
    int32_t pivotDistance;
};

struct CMappingCandidate {
    CGrowArray<CCandidatePair> pairs{31};
    int32_t lowestLive = 0, highestLive = 0;
    int32_t pivot = -1;
    int32_t largestMagnitude = 0;
    int32_t largestPivotDistance = 0;
    int32_t cost = 0;
    int32_t shift = 0;
};

struct CPointMapping {
    int16_t modelX, modelY;
    int16_t liveX, liveY;
    int32_t distance; // of the live point from the live pivot
    int32_t liveIndex;
    int32_t modelIndex;
};

struct CMappingSet {
    CGrowArray<CPointMapping> mappings{25};
    int16_t modelPivotX = 0, modelPivotY = 0;
    int16_t livePivotX = 0, livePivotY = 0;
    int32_t pivotLive = 0, pivotModel = 0;
    int32_t largestDistance = 0;
    const CMappingCandidate* candidate = nullptr;
    const CModelContour* model = nullptr;
    const CModelContour* live = nullptr;
};

// Aligns a stretch of M's curvature with L's by shifting the live start within a range.
class CProfileAligner {
public:
    // 0 when the ranges are invalid, M's curvature sums to 0 or no shift fits; otherwise
    // 100 - the mean absolute curvature difference, with the ranges set to the aligned ones.
    int Align(int* m0, int* m1, int* l0, int* l1, const CModelContour& model, const CModelContour& live,
              int k);

    int32_t acceptedMeanDifference = 50;
    int32_t modelSum = 0;
};

// A list of heap nodes in insertion order; nodes are freed with the list.
template <class T> class CNodeList {
public:
    CNodeList() = default;
    ~CNodeList() { Clear(); }
    CNodeList(const CNodeList&) = delete;
    CNodeList& operator=(const CNodeList&) = delete;

    T* Append() {
        T** slot = m_nodes.Append();
        if (!slot)
            return nullptr;
        *slot = new (std::nothrow) T;
        if (!*slot)
            m_nodes.SetCount(m_nodes.GetCount() - 1);
        return *slot;
    }
    void Remove(int i) {
        delete m_nodes[i];
        for (int k = i + 1; k < m_nodes.GetCount(); ++k)
            m_nodes[k - 1] = m_nodes[k];
        m_nodes.SetCount(m_nodes.GetCount() - 1);
    }
    void Clear() {
        for (int i = 0; i < m_nodes.GetCount(); ++i)
            delete m_nodes[i];
        m_nodes.Free();
    }
    int GetCount() const { return m_nodes.GetCount(); }
    T* Get(int i) const { return i >= 0 && i < m_nodes.GetCount() ? m_nodes[i] : nullptr; }

private:
    CGrowArray<T*> m_nodes{16};
};

class CContourPointMapper {
public:
    CContourPointMapper() = default;
    ~CContourPointMapper() { Reset(); }
    CContourPointMapper(const CContourPointMapper&) = delete;
    CContourPointMapper& operator=(const CContourPointMapper&) = delete;

    void Reset();
    // True when at least one mapping set holds mappings.
    bool MapContours(const CModelContour& model, const CModelContour& live, int tolerance);

    int GetSetCount() const { return m_sets.GetCount(); }
    // Set positions by decreasing mapping count.
    int GetOrder(int i) const { return i >= 0 && i < m_order.GetCount() ? m_order[i] : -1; }
    const CMappingSet* GetSet(int i) const { return m_sets.Get(i); }
    const CMappingCandidate* GetCandidate(int i) const { return m_candidates.Get(i); }
    int GetCandidateCount() const { return m_candidates.GetCount(); }
    int GetChainCount() const { return m_chains.GetCount(); }
    const CPairChain* GetChain(int i) const { return m_chains.Get(i); }

    CZorOStream* trace = nullptr;
    int32_t tolerance = 20;
    int32_t chainLimit = 91;
    int32_t lowestMeanCost = 100;

private:
    bool SeedChains();
    void ExtendChain(CPairChain& chain);
    void CostChains();
    bool MakeCandidates();
    bool MakeMappingSet(CMappingCandidate& candidate, CMappingSet& set);
    void Trace(const char* format, ...);

    CNodeList<CMappingSet> m_sets;
    CGrowArray<int32_t> m_order{16};
    CNodeList<CMappingCandidate> m_candidates;
    bool m_modelClosed = false;
    const CModelContour* m_model = nullptr;
    bool m_liveClosed = false;
    const CModelContour* m_live = nullptr;
    CNodeList<CPairChain> m_chains;
    CGrowArray<uint8_t> m_marks{64};
    CProfileAligner m_aligner;
};
