/*
 * Decodes convolutionally coded bits by walking a tree of input choices, with one node for each
 * received group of n bits. The code table supplies register masks and costs, ComputeBranches
 * ranks a node's possible inputs by how well they explain the received word, and SequentialDecode
 * follows the best one while the path metric stays at or above a moving threshold. When no branch
 * qualifies, it goes back or lowers the threshold. Each node remembers its ranking and last
 * choice, so the finished path is read straight from the nodes.
 */
#include "codes/matrix/sequential_decoder.h"

#include <bit>
#include <climits>
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr int kMaxBranches = 8;

struct Branch {
    int input;
    int metric;
    int errors;
};

struct Node {
    int metric;
    int state;
    int parentMetric;
    Branch branches[kMaxBranches];
    int tried;
    int visits;
    int word;
    int chosen;
    int chosenErrors;
};

int Parity(int v) {
    return std::popcount(static_cast<unsigned>(v)) & 1;
}

void ComputeBranches(Node& node, const ConvolutionalCode& code) {
    const int count = 1 << code.k;
    for (int i = 0; i < count; ++i) {
        const int reg = node.state | code.placement[i];
        int expected = 0;
        for (int j = 0; j < code.n; ++j)
            expected |= Parity(reg & code.generators[j]) << j;
        const int errors = std::popcount(static_cast<unsigned>(expected ^ node.word));
        // A branch without errors earns n, and each wrong bit costs the penalty. With n 2 and
        // penalty 32 the metric is 2 for no error, -30 for one and -62 for two.
        node.branches[i] = {i, code.n - code.penalty * errors, errors};
    }
    // Highest metric first; equal metrics keep input order.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && node.branches[j - 1].metric < node.branches[j].metric; --j)
            std::swap(node.branches[j - 1], node.branches[j]);
    node.tried = 0;
}

// 2..13 as the table gives them: n, k, m, P, delta, entry bits, generators.
struct CodeRow {
    int n, k, m, p, delta;
    int enter[3];
    int generators[4];
};
constexpr CodeRow kCodeRows[12] = {
    {4, 3, 1, 32, 20, {1, 3, 5}, {0x20, 0x2d, 0x26, 0x2a}},
    {3, 2, 3, 32, 20, {3, 7}, {0xa5, 0x5e, 0xbb}},
    {4, 3, 3, 32, 20, {3, 7, 11}, {0x817, 0x3d0, 0x74c, 0xced}},
    {2, 1, 7, 32, 20, {7}, {0xcb, 0xbd}},
    {3, 2, 7, 32, 20, {7, 15}, {0xdf57, 0x139c, 0xe291}},
    {3, 2, 11, 17, 11, {11, 23}, {0xd72119, 0x4ce92c, 0x870e95}},
    {3, 1, 7, 32, 20, {7}, {0xa7, 0xb5, 0xd7}},
    {2, 1, 15, 9, 6, {15}, {0xa7e1, 0xda17}},
    {4, 1, 7, 32, 20, {7}, {0x9d, 0xbd, 0xcb, 0xef}},
    {2, 1, 23, 32, 20, {23}, {0xb5cc55, 0xf7c863}},
    {3, 1, 13, 32, 20, {13}, {0x23a5, 0x3bb1, 0x3e5b}},
    {4, 1, 13, 5, 1, {13}, {0x224b, 0x267d, 0x3b57, 0x3b5f}},
};

struct CodeTable {
    CodeTable() {
        for (int i = 0; i < 12; ++i) {
            const CodeRow& r = kCodeRows[i];
            codes[i] = MakeConvolutionalCode(r.n, r.k, r.m, r.p, r.delta, r.enter, r.generators);
        }
    }
    ConvolutionalCode codes[12];
};

} // namespace

ConvolutionalCode MakeConvolutionalCode(int n, int k, int m, int penalty, int delta, const int* enterBits,
                                        const int* generators) {
    ConvolutionalCode code{};
    code.n = n;
    code.k = k;
    code.m = m;
    code.penalty = penalty;
    code.delta = delta;
    // Each set bit of v puts one bit into the register. With entry bits 3, 7 and 11, v 5 (bits 0
    // and 2) gives the mask 0x808.
    for (int v = 0; v < (1 << k); ++v)
        for (int b = 0; b < k; ++b)
            if (v & (1 << b))
                code.placement[v] |= 1 << enterBits[b];
    for (int j = 0; j < n; ++j)
        code.generators[j] = generators[j];
    return code;
}

const ConvolutionalCode* GetConvolutionalCode(int eccType) {
    static const CodeTable table;
    // The table is built on the first call and lives as long as the program, so callers may keep
    // the pointer.
    return eccType >= 2 && eccType <= 13 ? &table.codes[eccType - 2] : nullptr;
}

int SequentialDecode(const uint8_t* received, uint8_t* output, int count, const ConvolutionalCode& code,
                     int* errorTotal) {
    if (errorTotal)
        *errorTotal = 0;
    if (count <= 0 || code.n < 1 || code.n > 4 || code.k < 1 || code.k > 3 || code.delta <= 0)
        return 0;
    const int depths = (count + code.n - 1) / code.n;
    std::unique_ptr<Node[]> nodes(new (std::nothrow) Node[depths]);
    if (!nodes)
        return kSequentialNoMemory;
    for (int t = 0; t < depths; ++t) {
        int word = 0;
        for (int j = 0; j < code.n; ++j) {
            // Positions past count in the last group stay 0, so a short tail is still compared as
            // a full word.
            const int bit = t * code.n + j;
            if (bit < count && received[bit])
                word |= 1 << j;
        }
        nodes[t].word = word;
        nodes[t].visits = 0;
    }
    const int branchCount = 1 << code.k;
    // The register holds one section per input bit, and shifting moves the lowest bit of one
    // section into the entry bit of the section below. With entry bits 3 and 7, old bit 4 would
    // land on bit 3 and mix with the next input, so the entry bits are cleared.
    const int cleared = ~code.placement[branchCount - 1];
    const long long budget = static_cast<long long>(depths) * branchCount;
    long long steps = 0;
    int threshold = 0;
    int t = 0;
    nodes[0].metric = 0;
    nodes[0].state = 0;
    // With the lowest possible parent metric the look-back below always lowers the threshold at
    // the root, so t cannot become negative.
    nodes[0].parentMetric = INT_MIN;
    nodes[0].visits = 1;
    ComputeBranches(nodes[0], code);
    for (;;) {
        if (steps++ >= budget)
            return kSequentialBudget;
        Node& node = nodes[t];
        if (node.tried < branchCount) {
            const Branch& b = node.branches[node.tried];
            const int candidate = node.metric + b.metric;
            // The branches are sorted by metric, so when this one misses the threshold the
            // remaining ones do too.
            if (candidate >= threshold) {
                node.chosen = b.input;
                node.chosenErrors = b.errors;
                ++node.tried;
                if (t == depths - 1)
                    break;
                Node& child = nodes[t + 1];
                child.parentMetric = node.metric;
                child.metric = candidate;
                child.state = ((node.state | code.placement[b.input]) >> 1) & cleared;
                ComputeBranches(child, code);
                // The threshold rises in whole steps without passing the metric: from 0 with delta
                // 20, a candidate of 27 gives 20. Doing this on later visits would undo a lowering
                // and could send the search round in circles.
                if (child.visits++ == 0)
                    threshold += (candidate - threshold) / code.delta * code.delta;
                ++t;
                continue;
            }
        }
        // Look back: lower the threshold where the parent cannot be returned to, else return.
        if (node.parentMetric < threshold) {
            threshold -= code.delta;
            // Branches turned down before may pass the lower threshold, so trying restarts with
            // the best one.
            node.tried = 0;
        } else {
            --t;
        }
    }
    int total = 0;
    for (int d = 0; d < depths; ++d) {
        for (int b = code.k - 1; b >= 0; --b)
            output[d * code.k + (code.k - 1 - b)] = static_cast<uint8_t>((nodes[d].chosen >> b) & 1);
        total += nodes[d].chosenErrors;
    }
    if (errorTotal)
        *errorTotal = total;
    return depths * code.k;
}
