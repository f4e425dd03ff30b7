/*
 * Matches a live contour to a model contour and produces sets of corresponding points. MapContours
 * pairs similar features into one-pair chains, extends each chain along both contours, costs the
 * chains and turns the cheap, distinct ones into candidates. CProfileAligner then shifts each pair
 * to the best curvature match, and point mappings are collected along the model's strongly bent
 * segments. The stages share m_chains, m_candidates and m_sets and must run in that order; set i
 * belongs to candidate i. Both contours are kept by pointer, so they must outlive the results.
 */
#include "vision/matcher/contour_point_mapper.h"

#include "foundation/stream/zor_stream.h"
#include "imaging/pixel/pixel_math.h"
#include "vision/contour/model_contour.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The remainder of a negative number is negative in C++, so -1 with n = 10 needs the added n to
// become 9. n must not be 0; MapContours turns away contours without features before this is used.
int WrapIndex(int i, int n) {
    i %= n;
    return i < 0 ? i + n : i;
}

} // namespace

// Slides the model's curvature profile over the live one, up to k samples either way from the
// predicted start, and returns 100 minus the best mean difference, or 0 when nothing fits. The
// four positions are both input and output. They may already have been wrapped or clipped when 0
// is returned, so a caller must not rely on them then.
int CProfileAligner::Align(int* m0, int* m1, int* l0, int* l1, const CModelContour& M, const CModelContour& L,
                           int k) {
    const int ms = M.sampleCount, mr = M.resampleCount, ls = L.sampleCount, lr = L.resampleCount;
    if (ms <= 0 || ls <= 0)
        return 0;
    int M0 = *m0, M1 = *m1, L0 = *l0, L1 = *l1;
    // On a closed contour the start is brought into the first lap and the end may run past
    // sampleCount, as long as it stays below resampleCount.
    if (M.closed) {
        if (M0 < 0) {
            M0 += ms;
            M1 += ms;
        } else if (M0 >= ms) {
            M0 -= ms;
            M1 -= ms;
        }
        if (M1 < M0)
            M1 += ms;
    } else {
        // On an open model the part beyond an end is cut off, and the live range is cut by the
        // same amount to keep the correspondence: a model start of -3 becomes 0 and the live start
        // moves up by 3.
        if (M0 < 0) {
            L0 -= M0;
            M0 = 0;
        }
        if (M1 >= ms) {
            L1 -= M1 - (ms - 1);
            M1 = ms - 1;
        }
    }
    if (L.closed) {
        if (L0 < 0) {
            L0 += ls;
            L1 += ls;
        } else if (L0 >= ls) {
            L0 -= ls;
            L1 -= ls;
        }
        if (L1 < L0)
            L1 += ls;
    }
    *m0 = M0;
    *m1 = M1;
    *l0 = L0;
    *l1 = L1;
    if (!(0 <= M0 && M0 < ms && M1 < mr && L0 >= 0 && L1 < lr))
        return 0;
    // The range of live starts to try. Before the beginning, a closed contour continues one lap
    // later, while an open one simply has fewer starts.
    int a0 = L0 - k, a1 = L0 + k;
    if (a0 < 0) {
        if (L.closed) {
            a0 += ls;
            a1 += ls;
        } else {
            a0 = 0;
        }
    }
    int f = M1 - M0 + 1;
    // Shortens the profile so that even the last start stays inside the live samples: with lr =
    // 100, a1 = 90 and f = 15 the cut is 7, leaving f = 8 and an end of 98. The model end moves
    // back with it.
    if (a1 + f + 1 >= lr) {
        const int cut = a1 + f + 2 - lr;
        f -= cut;
        M1 -= cut;
    }
    if (f <= 0)
        return 0;
    const int16_t* cm = M.curvature.Data();
    const int16_t* cl = L.curvature.Data();
    if (!cm || !cl || M.curvature.GetCount() < mr || L.curvature.GetCount() < lr)
        return 0;
    int G = 0;
    if (M0 >= 0 && M1 < mr)
        for (int i = M0; i < M1; ++i)
            G += cm[i];
    modelSum = G;
    // A stretch whose curvature sums to zero gives no bend to compare, so it is refused.
    if (G == 0)
        return 0;
    // The total bend may differ by half the model's, but by no more than 50: a sum of 60 allows
    // 30, a sum of 200 allows 50.
    const int D = std::min(50, 50 * std::abs(G) / 100);
    int best = -1, bestMean = acceptedMeanDifference;
    for (int a = a0; a <= a1; ++a) {
        if (a < 0 || a + f > lr)
            continue;
        int E = 0, S = 0;
        for (int j = 0; j < f; ++j) {
            E += std::abs(cl[a + j] - cm[M0 + j]);
            S += cl[a + j];
        }
        // Two tests must pass: the total bend has to agree, and the mean difference per sample has
        // to beat the best so far. The comparison is strict, so the earliest start wins a tie.
        if (std::abs(S - G) <= D && E / f < bestMean) {
            bestMean = E / f;
            best = a;
        }
    }
    if (best < 0)
        return 0;
    *m1 = M1;
    *l0 = best;
    *l1 = best + f;
    return 100 - bestMean;
}

void CContourPointMapper::Reset() {
    // The sets point into the candidates, so they go first.
    m_sets.Clear();
    m_order.Free();
    m_candidates.Clear();
    m_chains.Clear();
    m_model = nullptr;
    m_live = nullptr;
    m_modelClosed = m_liveClosed = false;
    lowestMeanCost = 100;
}

void CContourPointMapper::Trace(const char* format, ...) {
    if (!trace)
        return;
    char text[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so the count is limited to the
    // 255 characters that the buffer can really hold.
    if (n > 0)
        trace->Write(text, std::min<int>(n, sizeof text - 1));
}

// Starts one chain for each plausible pair of a strong model feature and a live feature of the
// same type. The seed stays at pairs[0], where ExtendChain and CostChains expect it. False means
// that memory ran out.
bool CContourPointMapper::SeedChains() {
    const CModelContour& M = *m_model;
    const CModelContour& L = *m_live;
    const int n = std::min(M.strongFeatureCount, M.featureOrder.GetCount());
    for (int i = 0; i < n; ++i) {
        const int fpos = M.featureOrder[i];
        const CContourFeature& f = M.features[fpos];
        const int a = f.magnitude;
        if (a <= 0)
            continue;
        for (int j = 0; j < L.featureOrder.GetCount(); ++j) {
            const int gpos = L.featureOrder[j];
            const CContourFeature& g = L.features[gpos];
            if (g.type != f.type)
                continue;
            const int b = g.magnitude;
            // Ending the loop here relies on featureOrder running from the greatest magnitude
            // down; in another order, later matches would be lost.
            if (b < a / 2)
                break;
            if (b > 2 * a)
                continue;
            // A magnitude difference of up to 15 is free, and the excess is the cost. For a = 100,
            // a live magnitude of 190 costs 75 and is kept, while 200 costs 85 and is refused.
            const int c = std::max(0, std::abs(b - a) - 15);
            if (c * 100 / a >= 80)
                continue;
            CPairChain* chain = m_chains.Append();
            if (!chain)
                return false;
            CChainPair* pair = chain->pairs.Append();
            if (!pair)
                return false;
            *pair = {g.index, f.index, a, c};
            chain->totalCost = c;
            // Live index minus model index; MakeCandidates compares it to recognise chains that
            // describe the same match.
            chain->shift = g.index - f.index;
            chain->modelFeature = fpos;
            chain->liveFeature = gpos;
        }
    }
    return true;
}

// Walks the model features away from the seed, first forward and then backward, and gives each the
// cheapest live feature at a similar distance from the seed. A direction ends at the end of an
// open contour, back at the seed on a closed one, at a feature weaker than 5, or when too much has
// gone unmatched. If memory runs out the chain keeps the pairs it has.
void CContourPointMapper::ExtendChain(CPairChain& chain) {
    const CModelContour& M = *m_model;
    const CModelContour& L = *m_live;
    const int mCount = M.features.GetCount(), lCount = L.features.GetCount();
    const CChainPair seed = chain.pairs[0];
    chain.lowestLive = chain.highestLive = seed.liveIndex;
    if (!m_marks.SetCount(lCount))
        return;
    std::fill(m_marks.Data(), m_marks.Data() + lCount, uint8_t(0));
    // A marked live feature is taken. The marks hold for both directions, so no live feature is
    // paired twice in one chain.
    m_marks[chain.liveFeature] = 1;
    const int t = tolerance;
    for (int s = 1; s >= -1; s -= 2) {
        int mpos = chain.modelFeature;
        int lastLive = chain.liveFeature;
        int skipped = 0;
        for (;;) {
            mpos += s;
            if (m_modelClosed)
                mpos = WrapIndex(mpos, mCount);
            else if (mpos < 0 || mpos >= mCount)
                break;
            if (mpos == chain.modelFeature)
                break;
            const CContourFeature& mf = M.features[mpos];
            const int g = mf.magnitude;
            if (g < 5)
                break;
            // The model's distance from the seed, signed by direction. On a closed contour a step
            // across the start point would flip the sign, so a lap is added or taken off.
            int h = mf.index - seed.modelIndex;
            if (m_modelClosed) {
                if (h < 0 && s == 1)
                    h += M.sampleCount;
                else if (h > 0 && s == -1)
                    h -= M.sampleCount;
            }
            // h is a divisor below.
            if (h == 0)
                h = 1;
            const int window = std::abs(h) * (100 + t) / 100 + 2;
            // The starting cost is also the limit: a feature of magnitude 10 accepts only matches
            // that cost less than 200.
            int winner = -1, winnerCost = 20 * g, winnerW = 0;
            // The search begins beyond the last matched live feature, so that pairs follow one
            // another in the same direction on both contours.
            int lpos = lastLive + s;
            if (m_liveClosed)
                lpos = WrapIndex(lpos, lCount);
            const int start = lpos;
            while (lpos >= 0 && lpos < lCount) {
                const CContourFeature& lf = L.features[lpos];
                if (!m_marks[lpos] && lf.type == mf.type) {
                    int w = lf.index - seed.liveIndex;
                    // Deviation from the model's distance in percent, with two samples free: h =
                    // 50 and w = 57 give 5 * 100 / 50 = 10, which adds 100 to the cost.
                    int r = std::max(0, std::abs(w - h) - 2) * 100 / std::abs(h);
                    // On a closed live contour the same feature can also be reached the other way
                    // round, so the distance is tried with a lap added and then with a lap taken
                    // off.
                    if (m_liveClosed && r > t) {
                        const int n = L.sampleCount;
                        int w2 = w + n;
                        r = std::max(0, std::abs(w2 - h) - 2) * 100 / std::abs(h);
                        if (r > t) {
                            w2 = w - n;
                            r = std::max(0, std::abs(w2 - h) - 2) * 100 / std::abs(h);
                        }
                        if (r <= t)
                            w = w2;
                    }
                    if (r <= t) {
                        const int cost = std::max(0, std::abs(lf.magnitude - g) - 15) + 10 * r;
                        if (cost < winnerCost) {
                            winner = lpos;
                            winnerCost = cost;
                            winnerW = w;
                        }
                    }
                    // Farther than the tolerance allows, so the live features beyond are not
                    // tried.
                    if (std::abs(w) > window)
                        break;
                }
                lpos += s;
                if (m_liveClosed)
                    lpos = WrapIndex(lpos, lCount);
                if (lpos == start)
                    break;
            }
            if (winner >= 0) {
                CChainPair* pair = chain.pairs.Append();
                if (!pair)
                    return;
                const int liveIndex = L.features[winner].index;
                *pair = {liveIndex, mf.index, g, winnerCost};
                m_marks[winner] = 1;
                chain.totalCost += winnerCost;
                lastLive = winner;
                // The sign of the distance tells which end of the live range the match can extend.
                if (winnerW < 0)
                    chain.lowestLive = std::min(chain.lowestLive, liveIndex);
                else
                    chain.highestLive = std::max(chain.highestLive, liveIndex);
            } else {
                // Unmatched features add up within one direction, and a later match does not reset
                // the sum. With a seed of 60, misses of 12 and 15 are tolerated, and a further 5
                // makes 32, which exceeds 30 and ends the direction.
                skipped += g;
                if (skipped > seed.magnitude / 2)
                    break;
            }
        }
    }
}

// Gives each chain its mean cost per pair and finds the lowest one. Chains are also counted as
// duplicates when they span the same live range and contain this chain's seed pair.
void CContourPointMapper::CostChains() {
    const int n = m_model->strongFeatureCount;
    for (int i = 0; i < m_chains.GetCount(); ++i) {
        CPairChain& c = *m_chains.Get(i);
        const int p = c.pairs.GetCount();
        // A chain must have pairs for at least a tenth of the number of strong model features: of
        // 40, four pairs pass and three get the cost 100.
        if (p > 0 && n > 0 && p * 100 / n > 9) {
            c.meanCost = c.totalCost / p;
        } else {
            c.totalCost = 100;
            c.meanCost = 100;
        }
    }
    lowestMeanCost = 100;
    for (int i = 0; i < m_chains.GetCount(); ++i) {
        CPairChain& c = *m_chains.Get(i);
        if (c.pairs.GetCount() == 0) {
            c.meanCost = c.adjustedMeanCost = 100;
            continue;
        }
        const CChainPair& seed = c.pairs[0];
        // The chain counts itself, so the divisor below is never 0. Three agreeing chains turn a
        // mean cost of 30 into an adjusted 10.
        int dup = 1;
        for (int j = 0; j < m_chains.GetCount(); ++j) {
            const CPairChain& o = *m_chains.Get(j);
            if (j == i || o.lowestLive != c.lowestLive || o.highestLive != c.highestLive)
                continue;
            for (int k = 0; k < o.pairs.GetCount(); ++k)
                if (o.pairs[k].liveIndex == seed.liveIndex && o.pairs[k].modelIndex == seed.modelIndex) {
                    ++dup;
                    break;
                }
        }
        c.duplicateCount = dup;
        c.adjustedMeanCost = c.meanCost / dup;
        lowestMeanCost = std::min(lowestMeanCost, c.meanCost);
    }
}

bool CContourPointMapper::MakeCandidates() {
    for (int i = 0; i < m_chains.GetCount(); ++i) {
        const CPairChain& c = *m_chains.Get(i);
        if (c.meanCost >= chainLimit)
            continue;
        bool dropped = false;
        // Chains with the same live range and a shift within 2 describe the same match. Only the
        // cheapest stays, and on equal cost the earlier one.
        for (int j = 0; j < m_candidates.GetCount(); ++j) {
            const CMappingCandidate& o = *m_candidates.Get(j);
            if (o.lowestLive != c.lowestLive || o.highestLive != c.highestLive ||
                std::abs(o.shift - c.shift) >= 3)
                continue;
            if (o.cost <= c.meanCost)
                dropped = true;
            else
                m_candidates.Remove(j);
            // Leaving the loop at once also means that j is not used again after the removal.
            break;
        }
        if (dropped)
            continue;
        CMappingCandidate* cand = m_candidates.Append();
        if (!cand)
            return false;
        cand->lowestLive = c.lowestLive;
        cand->highestLive = c.highestLive;
        cand->cost = c.meanCost;
        cand->shift = c.shift;
        for (int k = 0; k < c.pairs.GetCount(); ++k) {
            CCandidatePair* p = cand->pairs.Append();
            if (!p)
                return false;
            *p = {c.pairs[k].liveIndex, c.pairs[k].modelIndex, c.pairs[k].magnitude, 0};
        }
    }
    for (int j = 0; j < m_candidates.GetCount(); ++j) {
        CMappingCandidate& cand = *m_candidates.Get(j);
        // Stable insertion sort by model index.
        for (int a = 1; a < cand.pairs.GetCount(); ++a) {
            const CCandidatePair p = cand.pairs[a];
            int b = a;
            while (b > 0 && cand.pairs[b - 1].modelIndex > p.modelIndex) {
                cand.pairs[b] = cand.pairs[b - 1];
                --b;
            }
            cand.pairs[b] = p;
        }
        // The pivot is the pair of greatest magnitude, the first one if several are equal.
        cand.pivot = -1;
        cand.largestMagnitude = 0;
        for (int k = 0; k < cand.pairs.GetCount(); ++k)
            if (cand.pivot < 0 || cand.pairs[k].magnitude > cand.largestMagnitude) {
                cand.pivot = k;
                cand.largestMagnitude = cand.pairs[k].magnitude;
            }
    }
    return true;
}

// Refines a candidate's pairs by curvature, drops the weak ones, chooses the pivot again and
// collects the point mappings. It changes the candidate itself. False means no usable pivot or no
// memory.
bool CContourPointMapper::MakeMappingSet(CMappingCandidate& cand, CMappingSet& set) {
    const CModelContour& M = *m_model;
    const CModelContour& L = *m_live;
    set.candidate = &cand;
    set.model = &M;
    set.live = &L;
    int largest = 0;
    for (int k = 0; k < cand.pairs.GetCount(); ++k) {
        CCandidatePair& p = cand.pairs[k];
        int m0 = p.modelIndex - 4, m1 = p.modelIndex + 4, l0 = p.liveIndex - 4, l1 = p.liveIndex + 4;
        // Aligns nine samples around the pair with a slack of 2. A pair that does not fit gets
        // magnitude 0, which the filter below removes.
        if (m_aligner.Align(&m0, &m1, &l0, &l1, M, L, 2) == 0) {
            p.magnitude = 0;
            continue;
        }
        // The middle of the aligned stretch, moved back if either contour would be left.
        int e = 4;
        while (e > 0 && (l0 + e >= L.resampleCount || m0 + e >= M.resampleCount))
            --e;
        p.liveIndex = l0 + e;
        p.modelIndex = m0 + e;
        largest = std::max(largest, p.magnitude);
    }
    cand.largestMagnitude = largest;
    for (int k = 0; k < cand.pairs.GetCount();) {
        // Only pairs above half the greatest remaining magnitude stay: with 50, a 25 goes and a 26
        // stays. If every alignment failed, the limit is 0 and all pairs go.
        if (cand.pairs[k].magnitude <= largest / 2) {
            for (int j = k + 1; j < cand.pairs.GetCount(); ++j)
                cand.pairs[j - 1] = cand.pairs[j];
            cand.pairs.SetCount(cand.pairs.GetCount() - 1);
        } else {
            ++k;
        }
    }
    // Found only now, because the removals have shifted the positions.
    cand.pivot = -1;
    for (int k = 0; k < cand.pairs.GetCount(); ++k)
        if (cand.pairs[k].magnitude == largest) {
            cand.pivot = k;
            break;
        }
    if (cand.pivot < 0)
        return cand.pairs.GetCount() > 0;
    const CCandidatePair& pivot = cand.pairs[cand.pivot];
    if (pivot.modelIndex < 0 || pivot.modelIndex >= M.resampled.GetCount() || pivot.liveIndex < 0 ||
        pivot.liveIndex >= L.resampled.GetCount())
        return false;
    const CContourPoint& mp = M.resampled[pivot.modelIndex];
    const CContourPoint& lp = L.resampled[pivot.liveIndex];
    set.modelPivotX = mp.x;
    set.modelPivotY = mp.y;
    set.livePivotX = lp.x;
    set.livePivotY = lp.y;
    set.pivotLive = pivot.liveIndex;
    set.pivotModel = pivot.modelIndex;
    cand.largestPivotDistance = 0;
    for (int k = 0; k < cand.pairs.GetCount(); ++k) {
        CCandidatePair& p = cand.pairs[k];
        if (p.liveIndex < 0 || p.liveIndex >= L.resampled.GetCount())
            continue;
        const int dx = L.resampled[p.liveIndex].x - lp.x, dy = L.resampled[p.liveIndex].y - lp.y;
        p.pivotDistance = IntSqrt(dx * dx + dy * dy);
        cand.largestPivotDistance = std::max(cand.largestPivotDistance, p.pivotDistance);
    }

    // Mappings along M's strongly bent curve segments, each aligned with the live stretch that the
    // surrounding pairs predict.
    const int bendLimit = std::min(500, M.maxSegmentBend / 2);
    const int np = cand.pairs.GetCount();
    int current = np >= 2 ? 1 : 0;
    int boundary = cand.pairs[current].modelIndex;
    // The offset predicts live positions from model positions: model 40 paired with live 55 gives
    // 15, so samples 49 to 61 are expected at 64 to 76.
    int offset = cand.pairs[0].liveIndex - cand.pairs[0].modelIndex;
    int previous = cand.pairs[0].modelIndex;
    for (int si = 0; si < M.curveSegments.GetCount(); ++si) {
        const CCurveSegment& seg = M.curveSegments[si];
        // Moves on by at most one pair per segment. This comes before the bend test, so that
        // skipped segments advance the prediction too. After the last pair its offset stays in
        // use.
        if (seg.lastPosition >= boundary) {
            if (current < np - 1) {
                ++current;
                previous = boundary;
                boundary = cand.pairs[current].modelIndex;
                offset = cand.pairs[current].liveIndex - cand.pairs[current].modelIndex;
            } else {
                boundary = M.sampleCount;
            }
        }
        if (seg.size <= 1 || std::abs(seg.ratio) < bendLimit)
            continue;
        int span = seg.lastPosition - seg.firstPosition;
        // A segment across the start of a closed contour ends at a lower position than it begins:
        // 190 to 5 of 200 gives -185, corrected to 15.
        if (span < 0 && m_modelClosed)
            span += M.sampleCount;
        int m0 = std::max(seg.firstPosition - 1, 0);
        int m1 = std::min(seg.firstPosition + span + 1, M.resampleCount - 1);
        int l0 = m0 + offset, l1 = m1 + offset;
        if (m_liveClosed && l0 >= L.sampleCount) {
            l0 -= L.sampleCount;
            l1 -= L.sampleCount;
        }
        // The slack grows with the distance from the previous pair, where the prediction is less
        // certain: 45 samples away gives 4, and 5 is the most.
        const int k = std::min(5, std::abs(seg.lastPosition - previous) / 20 + 2);
        if (m_aligner.Align(&m0, &m1, &l0, &l1, M, L, k) <= 0)
            continue;
        // Takes every fourth sample including the first: 49 to 61 gives 49, 53, 57 and 61.
        for (int j = 0; j < (m1 - m0 + 4) / 4; ++j) {
            const int mi = m0 + 4 * j, li = l0 + 4 * j;
            if (mi < 0 || mi >= M.resampled.GetCount() || li < 0 || li >= L.resampled.GetCount())
                break;
            const CContourPoint& a = M.resampled[mi];
            const CContourPoint& b = L.resampled[li];
            const int dx = b.x - lp.x, dy = b.y - lp.y;
            const int d2 = dx * dx + dy * dy;
            // Points less than 5 units from the live pivot are left out: an offset of (2, 4) is
            // skipped and (3, 4) is kept.
            if (d2 <= 24)
                continue;
            CPointMapping* mapping = set.mappings.Append();
            if (!mapping)
                return false;
            const int d = IntSqrt(d2);
            *mapping = {a.x, a.y, b.x, b.y, d, li, mi};
            set.largestDistance = std::max(set.largestDistance, d);
        }
    }
    return true;
}

// Returns true when at least one set holds mappings. After false, partial results may remain until
// the next call resets them.
bool CContourPointMapper::MapContours(const CModelContour& model, const CModelContour& live, int t) {
    Reset();
    m_model = &model;
    m_live = &live;
    m_modelClosed = model.closed;
    m_liveClosed = live.closed;
    tolerance = t;
    if (model.features.GetCount() == 0 || live.features.GetCount() == 0 || live.strongMax <= 1 ||
        model.strongMax <= 4)
        return false;
    if (!SeedChains())
        return false;
    for (int i = 0; i < m_chains.GetCount(); ++i)
        ExtendChain(*m_chains.Get(i));
    CostChains();
    // The lowest cost already fails the test in MakeCandidates, so no chain could pass it.
    if (lowestMeanCost >= chainLimit)
        return false;
    if (!MakeCandidates())
        return false;
    Trace("\n\n___________FILTERED POINT MAPPINGS____________\n");
    if (model.maxSegmentBend < 500)
        Trace("No sharp Corners, Max Ratio = %d\n", model.maxSegmentBend);
    for (int i = 0; i < m_candidates.GetCount(); ++i) {
        CMappingSet* set = m_sets.Append();
        if (!set)
            return false;
        // A failed set is emptied but kept, because sets and candidates are matched by position.
        if (!MakeMappingSet(*m_candidates.Get(i), *set))
            set->mappings.Free();
    }
    // Order by decreasing mapping count (stable).
    if (!m_order.SetCount(m_sets.GetCount()))
        return false;
    // Only the indices are sorted, so the sets stay beside their candidates: counts of 3, 7 and 7
    // give the order 1, 2, 0.
    for (int i = 0; i < m_sets.GetCount(); ++i) {
        const int count = m_sets.Get(i)->mappings.GetCount();
        int b = i;
        while (b > 0 && m_sets.Get(m_order[b - 1])->mappings.GetCount() < count) {
            m_order[b] = m_order[b - 1];
            --b;
        }
        m_order[b] = i;
    }
    bool any = false;
    for (int i = 0; i < m_order.GetCount(); ++i) {
        const CMappingSet* set = m_sets.Get(m_order[i]);
        const CMappingCandidate* cand = m_candidates.Get(m_order[i]);
        if (set->mappings.GetCount() == 0)
            continue;
        any = true;
        Trace("\n\n(# %d, Range = (%d - %d), Shift = %d, PointCount = %d, Pivot = #%d, Cost = %d):: \n", i,
              cand->lowestLive, cand->highestLive, cand->shift, set->mappings.GetCount(), cand->pivot,
              cand->cost);
        for (int k = 0; k < cand->pairs.GetCount(); ++k)
            Trace("(%d, %d), ", cand->pairs[k].modelIndex, cand->pairs[k].liveIndex);
    }
    return any;
}
