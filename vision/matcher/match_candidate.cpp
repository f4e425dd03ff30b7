/*
 * Converts between a match candidate and the pose the distance measure works on, and keeps the
 * candidates in a growing array. Pose() carries the level along, while SetPose() leaves the
 * candidate's level and scores as they are, so that a refined pose can be written back over the
 * one it started from.
 */
#include "vision/matcher/match_candidate.h"

#include <cstring>

CSimilarityPose CMatchCandidate::Pose() const {
    CSimilarityPose p;
    p.scale = scale;
    p.tx = tx;
    p.ty = ty;
    p.cx = cx;
    p.cy = cy;
    p.angle = angle;
    p.level = static_cast<uint8_t>(level);
    return p;
}

void CMatchCandidate::SetPose(const CSimilarityPose& p) {
    scale = p.scale;
    tx = p.tx;
    ty = p.ty;
    cx = p.cx;
    cy = p.cy;
    angle = p.angle;
}

CMatchCandidate* CMatchCandidateList::Append() {
    CMatchCandidate* c = m_items.Append();
    if (c)
        std::memset(static_cast<void*>(c), 0, sizeof *c);
    return c;
}

// Entries copied before an allocation fails stay in the list, so false can mean a partial append.
bool CMatchCandidateList::AppendAll(const CMatchCandidateList& other) {
    for (int i = 0; i < other.GetCount(); ++i) {
        CMatchCandidate* c = Append();
        if (!c)
            return false;
        *c = other[i];
    }
    return true;
}

bool CMatchCandidateList::Reset(int n) {
    if (n <= 0) {
        m_items.Free();
        return false;
    }
    if (!m_items.SetCountZeroed(n))
        return false;
    m_items.Clear();
    return true;
}

void CMatchCandidateList::RemoveAt(int i) {
    const int n = m_items.GetCount();
    if (i < 0 || i >= n)
        return;
    for (int k = i + 1; k < n; ++k)
        m_items[k - 1] = m_items[k];
    m_items.SetCount(n - 1);
}
