/*
 * Solves a balanced transportation problem to compare two weighted feature sets. Each distance
 * function passes its own ground distance to a shared template, which checks the pair, fills a
 * Transport with costs, supplies and demands, and adds a dummy where the totals differ. Solve then
 * takes a starting basis from Russell and repeats Duals, a search for the most negative reduced
 * cost, and Pivot until no cell improves the result. The basis is held twice, as a list of cells
 * with flows and as a grid of flags, and both must change together.
 */
#include "vision/color/signature/signature_distance.h"

#include "foundation/alarm/alarm.h"
#include "vision/color/cluster_data.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

constexpr int kMax = kMaxSignatureFeatures + 1; // the features and a dummy
// Reaching this cap is not a failure: Solve leaves its loop and reports the distance of the basis
// it has by then.
constexpr int kMaxIterations = 500;
// Relative tolerance, multiplied by the larger total for flows and by the largest cost for reduced
// costs, so both tests scale with their units.
constexpr double kEpsilon = 1e-6;
// Stands in for infinity in the searches below; costs and flows must stay well under it.
constexpr double kBig = 1e20;

bool Cancelled(CAlarm* cancel) { return cancel && cancel->IsExpired(); }

struct Basic {
    int i = 0, j = 0;
    double flow = 0.0;
};

// The work of one distance: costs, the basis and its flows. Sized for the largest problem
// whatever the signatures' sizes.
class Transport {
public:
    // The arrays start zeroed, which gives a dummy row or column its zero cost and leaves the
    // basis empty. Memory shortage is reported as false, not thrown.
    bool Allocate() {
        cost.reset(new (std::nothrow) float[kMax * kMax]());
        isBasic.reset(new (std::nothrow) uint8_t[kMax * kMax]());
        basics.reset(new (std::nothrow) Basic[2 * kMax]);
        return cost && isBasic && basics;
    }
    // The row stride is kMax whatever n1 and n2 are, so a dummy can be added after the costs are
    // filled without moving them.
    float& C(int i, int j) { return cost[i * kMax + j]; }
    uint8_t& IsBasic(int i, int j) { return isBasic[i * kMax + j]; }

    // Supplies and demands set, n1/n2 including a dummy. -1 failure, else the distance.
    float Solve(int real1, int real2, CAlarm* cancel, CSignatureFlow* flows, int* flowCount);

    int n1 = 0, n2 = 0;
    double supply[kMax] = {}, demand[kMax] = {};
    // Larger of the two totals; Russell measures its ties against it.
    double scale = 0.0;
    float maxCost = 0.0f;
    // Totals without the dummy. The smaller one is the weight that really moves, and so the
    // divisor of the distance.
    double totalS = 0.0, totalD = 0.0;

private:
    // Writes the list and the grid together. The count is not reset anywhere, so one Transport
    // serves one Solve.
    void AddBasic(int i, int j, double flow) {
        basics[count] = {i, j, flow};
        IsBasic(i, j) = 1;
        ++count;
    }
    void Russell();
    bool Duals(double* u, double* v);
    bool Pivot(int ei, int ej);

    std::unique_ptr<float[]> cost;
    std::unique_ptr<uint8_t[]> isBasic;
    std::unique_ptr<Basic[]> basics;
    int count = 0;
};

// Russell's approximation: repeatedly the cell with the most negative C - U - V, where U and V
// are the largest costs of its row and column among those still open.
void Transport::Russell() {
    bool rowOpen[kMax], colOpen[kMax];
    double s[kMax], d[kMax];
    for (int i = 0; i < n1; ++i) {
        rowOpen[i] = true;
        s[i] = supply[i];
    }
    for (int j = 0; j < n2; ++j) {
        colOpen[j] = true;
        d[j] = demand[j];
    }
    int rows = n1, cols = n2, lastRow = 0, lastCol = 0;
    // Each pass closes exactly one row or column, so at most n1 + n2 - 1 cells are added. With 3
    // left in the row and 5 in the column, a flow of 3 is placed, the row closes and the column
    // keeps 2.
    while (rows > 0 && cols > 0) {
        double U[kMax], V[kMax];
        for (int i = 0; i < n1; ++i) {
            U[i] = -kBig;
            for (int j = 0; j < n2; ++j)
                if (rowOpen[i] && colOpen[j] && C(i, j) > U[i])
                    U[i] = C(i, j);
        }
        for (int j = 0; j < n2; ++j) {
            V[j] = -kBig;
            for (int i = 0; i < n1; ++i)
                if (rowOpen[i] && colOpen[j] && C(i, j) > V[j])
                    V[j] = C(i, j);
        }
        double best = kBig;
        int bi = -1, bj = -1;
        for (int i = 0; i < n1; ++i) {
            if (!rowOpen[i])
                continue;
            for (int j = 0; j < n2; ++j) {
                if (!colOpen[j])
                    continue;
                const double delta = C(i, j) - U[i] - V[j];
                // The first open cell is taken whatever its delta, so bi and bj are valid indices
                // below.
                if (bi < 0 || delta < best) {
                    best = delta;
                    bi = i;
                    bj = j;
                }
            }
        }
        // Equal remainders close only the row. The column stays open with about nothing left and
        // may still get a cell of nearly zero flow.
        if (std::fabs(s[bi] - d[bj]) <= kEpsilon * scale || s[bi] < d[bj]) {
            AddBasic(bi, bj, s[bi]);
            d[bj] -= s[bi];
            rowOpen[bi] = false;
            --rows;
        } else {
            AddBasic(bi, bj, d[bj]);
            s[bi] -= d[bj];
            colOpen[bj] = false;
            --cols;
        }
        lastRow = bi;
        lastCol = bj;
    }
    // Ties (a row and a column used up at once) and rounding leave the basis a forest with fewer
    // than n1 + n2 - 1 cells: join every tree to the last cell's tree by a cell of no flow, so the
    // duals are defined everywhere. Rows are nodes 0..n1-1, columns kMax + j.
    int parent[2 * kMax];
    for (int k = 0; k < 2 * kMax; ++k)
        parent[k] = k;
    // Union-find with path halving. Two nodes with the same root are already connected, so the
    // loops below add a cell only between separate trees and cannot close a cycle.
    const auto find = [&](int x) {
        while (parent[x] != x)
            x = parent[x] = parent[parent[x]];
        return x;
    };
    for (int k = 0; k < count; ++k)
        parent[find(basics[k].i)] = find(kMax + basics[k].j);
    for (int j = 0; j < n2; ++j)
        if (find(kMax + j) != find(lastRow)) {
            AddBasic(lastRow, j, 0.0);
            parent[find(kMax + j)] = find(lastRow);
        }
    for (int i = 0; i < n1; ++i)
        if (find(i) != find(kMax + lastCol)) {
            AddBasic(i, lastCol, 0.0);
            parent[find(i)] = find(kMax + lastCol);
        }
}

// Solves u[i] + v[j] = C(i, j) over the basic cells from u[0] = 0, sweeping the list until nothing
// new is fixed. Basic costs C(0,0) = 2, C(0,1) = 5 and C(1,1) = 4 give v[0] = 2, v[1] = 5 and u[1]
// = -1. False means the basis does not connect every row and column, and some duals are unset.
bool Transport::Duals(double* u, double* v) {
    bool rowDone[kMax] = {}, colDone[kMax] = {};
    u[0] = 0.0;
    rowDone[0] = true;
    int solved = 1;
    for (bool changed = true; changed;) {
        changed = false;
        for (int k = 0; k < count; ++k) {
            const Basic& b = basics[k];
            if (rowDone[b.i] && !colDone[b.j]) {
                v[b.j] = C(b.i, b.j) - u[b.i];
                colDone[b.j] = true;
                changed = true;
                ++solved;
            } else if (colDone[b.j] && !rowDone[b.i]) {
                u[b.i] = C(b.i, b.j) - v[b.j];
                rowDone[b.i] = true;
                changed = true;
                ++solved;
            }
        }
    }
    return solved == n1 + n2;
}

// Brings cell (ei, ej) into the basis along the cycle it closes, and the first smallest
// decreasing flow out of it.
bool Transport::Pivot(int ei, int ej) {
    // Path in the basis tree from column ej to row ei; nodes: rows 0..n1-1, columns kMax + j.
    int viaEdge[2 * kMax], from[2 * kMax];
    bool seen[2 * kMax] = {};
    int stack[2 * kMax], top = 0;
    const int start = kMax + ej, target = ei;
    stack[top++] = start;
    seen[start] = true;
    while (top > 0 && !seen[target]) {
        const int node = stack[--top];
        for (int k = 0; k < count; ++k) {
            const Basic& b = basics[k];
            int next = -1;
            if (node < kMax && b.i == node)
                next = kMax + b.j;
            else if (node >= kMax && b.j == node - kMax)
                next = b.i;
            if (next < 0 || seen[next])
                continue;
            seen[next] = true;
            viaEdge[next] = k;
            from[next] = node;
            stack[top++] = next;
        }
    }
    if (!seen[target])
        return false;
    int path[2 * kMax], length = 0;
    // from and viaEdge hold values only for nodes that were seen, so this walk is valid only once
    // the target has been reached.
    for (int node = target; node != start; node = from[node])
        path[length++] = viaEdge[node];
    // path runs from the row back to the column; the edge at the column decreases first.
    int leaving = -1;
    double theta = kBig;
    // The entering cell gains theta, so the cell sharing its column must lose it, the next gains
    // it, and so on. A path from a column to a row has an odd number of cells, so both end cells
    // lose. Flows 4, 1, 3 from the column end give theta = 3 and become 1, 4, 0, and the third
    // cell leaves.
    for (int p = length - 1, sign = -1; p >= 0; --p, sign = -sign)
        if (sign < 0 && basics[path[p]].flow < theta) {
            theta = basics[path[p]].flow;
            leaving = path[p];
        }
    if (leaving < 0)
        return false;
    for (int p = length - 1, sign = -1; p >= 0; --p, sign = -sign)
        basics[path[p]].flow += sign * theta;
    // The entering cell takes over the leaving cell's slot, so count is unchanged. The old grid
    // flag must be cleared before the slot is overwritten.
    Basic& out = basics[leaving];
    IsBasic(out.i, out.j) = 0;
    out = {ei, ej, theta};
    IsBasic(ei, ej) = 1;
    return true;
}

float Transport::Solve(int real1, int real2, CAlarm* cancel, CSignatureFlow* flows, int* flowCount) {
    Russell();
    double u[kMax], v[kMax];
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        if (Cancelled(cancel))
            return -1.0f;
        if (!Duals(u, v))
            return -1.0f;
        double best = kBig;
        int bi = -1, bj = -1;
        for (int i = 0; i < n1; ++i)
            for (int j = 0; j < n2; ++j)
                if (!IsBasic(i, j)) {
                    // The change in total cost per unit of flow sent through this cell. With the
                    // duals in the example at Duals, a cost C(1,0) of 0 gives 0 + 1 - 2 = -1, so
                    // the cell is worth bringing in.
                    const double reduced = C(i, j) - u[i] - v[j];
                    if (reduced < best) {
                        best = reduced;
                        bi = i;
                        bj = j;
                    }
                }
        // Every cell basic (a one-row or one-column problem) is optimal as it stands.
        if (bi < 0 || best >= -kEpsilon * maxCost)
            break;
        if (!Pivot(bi, bj))
            return -1.0f;
    }
    if (Cancelled(cancel))
        return -1.0f;
    double work = 0.0;
    int n = 0;
    for (int k = 0; k < count; ++k) {
        const Basic& b = basics[k];
        // Indices from real1 or real2 on belong to the dummy: that flow is weight left unmatched,
        // so it is neither charged nor reported.
        if (b.flow == 0.0 || b.i >= real1 || b.j >= real2)
            continue;
        work += b.flow * C(b.i, b.j);
        if (flows && n < kMaxSignatureFlows)
            flows[n] = {b.i, b.j, static_cast<float>(b.flow)};
        ++n;
    }
    if (flowCount)
        *flowCount = flows ? (n < kMaxSignatureFlows ? n : kMaxSignatureFlows) : n;
    // Totals of 1.0 and 0.8 send 0.2 to the dummy, and the work is divided by the 0.8 that was
    // matched.
    return static_cast<float>(work / (totalS < totalD ? totalS : totalD));
}

template <class F, class G>
float SignatureDistance(const CSignaturePair<F>& pair, G&& ground, CSignatureFlow* flows, int* flowCount,
                        CAlarm* cancel) {
    // Set before the checks, so a -1 returned from here on leaves a count of 0.
    if (flowCount)
        *flowCount = 0;
    Transport t;
    if (!t.Allocate())
        return -1.0f;
    const int m1 = pair.first.Count(), m2 = pair.second.Count();
    // The size limit keeps one index free for the dummy. Features and weights are separate public
    // vectors, so their lengths are compared before both are indexed together.
    if (m1 > kMaxSignatureFeatures || m2 > kMaxSignatureFeatures || m1 == 0 || m2 == 0 ||
        static_cast<int>(pair.first.weights.size()) != m1 || static_cast<int>(pair.second.weights.size()) != m2)
        return -1.0f;
    for (int i = 0; i < m1; ++i)
        for (int j = 0; j < m2; ++j) {
            const float c = ground(pair.first.features[i], pair.second.features[j]);
            t.C(i, j) = c;
            if (c > t.maxCost)
                t.maxCost = c;
        }
    double S = 0, D = 0;
    for (int i = 0; i < m1; ++i) {
        t.supply[i] = pair.first.weights[i];
        S += t.supply[i];
    }
    for (int j = 0; j < m2; ++j) {
        t.demand[j] = pair.second.weights[j];
        D += t.demand[j];
    }
    // Negative weights have no meaning, and nothing to move gives no distance.
    for (int i = 0; i < m1; ++i)
        if (t.supply[i] < 0)
            return -1.0f;
    for (int j = 0; j < m2; ++j)
        if (t.demand[j] < 0)
            return -1.0f;
    if (S <= 0 || D <= 0)
        return -1.0f;
    t.n1 = m1;
    t.n2 = m2;
    // A dummy feature at no cost takes up the difference of the totals.
    if (std::fabs(S - D) >= kEpsilon * S) {
        // Totals of 1.0 and 0.7 add a demand of 0.3 at index m2. n2 then includes the dummy, while
        // Solve still receives m2 as the end of the real columns.
        if (S > D) {
            t.demand[t.n2++] = S - D;
        } else {
            t.supply[t.n1++] = D - S;
        }
    }
    t.totalS = S;
    t.totalD = D;
    t.scale = S > D ? S : D;
    return t.Solve(m1, m2, cancel, flows, flowCount);
}

} // namespace

void ClearSignatureWorkGrey(CSignaturePairGrey& pair) { pair = CSignaturePairGrey(); }
void ClearSignatureWorkRgb(CSignaturePairRgb& pair) { pair = CSignaturePairRgb(); }
// Features hold clusters by plain pointer, so clearing drops the pointers without deleting the
// clusters.
void ClearSignatureWorkColor(CSignaturePairColor& pair) { pair = CSignaturePairColor(); }

float ColorSignatureDistanceGrey(const CSignaturePairGrey& pair, CSignatureFlow* flows, int* flowCount,
                                 CAlarm* cancel) {
    return SignatureDistance(
        pair, [](int32_t a, int32_t b) { return static_cast<float>(std::abs(a - b)); }, flows, flowCount, cancel);
}

float ColorSignatureDistanceRgb(const CSignaturePairRgb& pair, CSignatureFlow* flows, int* flowCount,
                                CAlarm* cancel) {
    return SignatureDistance(
        pair,
        [](const CRgbFeature& a, const CRgbFeature& b) {
            const float dr = static_cast<float>(a.red - b.red), dg = static_cast<float>(a.green - b.green),
                        db = static_cast<float>(a.blue - b.blue);
            // A difference of (3, 4, 0) has length 5 and costs 5000. The final distance carries
            // the same factor, being a flow-weighted mean of these costs.
            return 1000.0f * std::sqrt(dr * dr + dg * dg + db * db);
        },
        flows, flowCount, cancel);
}

float ColorSignatureDistanceColor(const CSignaturePairColor& pair, CSignatureFlow* flows, int* flowCount,
                                  CAlarm* cancel) {
    // The ground distance below dereferences both clusters, so a null one must be caught first.
    for (const auto* s : {&pair.first, &pair.second})
        for (const CColorFeature& f : s->features)
            if (!f.cluster)
                return -1.0f;
    return SignatureDistance(
        pair,
        [](const CColorFeature& a, const CColorFeature& b) {
            // Only the first feature's tolerance is passed on, so the order of the pair can
            // matter.
            return static_cast<float>(a.cluster->NormalisedDistance(*b.cluster, a.intensityTolerance));
        },
        flows, flowCount, cancel);
}
