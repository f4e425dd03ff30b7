// The competition between candidates: the ordered selections give the same statuses, accepted list
// and result as the definition that looks at every candidate in table order for each selection.

#include "ocr/engine/ocr_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

// A reader holding only what the competition reads: characters with overlap boxes and cell masks,
// a working image, the candidate table and the accepted list.
struct CompetitionReader {
    static constexpr int32_t kChars = 4, kRows = 40;
    std::unique_ptr<OcrReader> rd = std::make_unique<OcrReader>();
    std::vector<OcrFontNode> nodes = std::vector<OcrFontNode>(kChars);
    std::vector<std::vector<uint8_t>> maskBytes;
    std::vector<uint8_t*> masks;
    std::vector<uint8_t> image;
    std::vector<OcrCandidate> candidates;
    std::vector<int32_t> accepted = std::vector<int32_t>(2 * kOcrMaxResults, -1);
    EngineContext context;

    CompetitionReader(std::mt19937& rng, int32_t stride) {
        OcrInitStorage(rd.get());
        rd->cellHeight = 11;
        rd->cellWidth = 8;
        const int32_t cell = (rd->cellHeight + 1) * (rd->cellWidth + 1);
        for (int32_t k = 0; k < kChars; ++k) {
            // Overlap boxes of different widths, some reaching left of the origin.
            const int32_t left = int32_t(rng() % 5) - 2, width = 3 + int32_t(rng() % 12);
            const int32_t box[4] = {-1, left, rd->cellHeight + 1, left + width};
            std::copy(box, box + 4, nodes[size_t(k)].overlap);
            std::vector<uint8_t> mask(static_cast<size_t>(cell));
            for (uint8_t& m : mask)
                m = uint8_t(rng() % 3); // ground, ink, neither
            maskBytes.push_back(mask);
        }
        for (auto& m : maskBytes)
            masks.push_back(m.data());
        image.resize(size_t(kRows) * size_t(stride));
        for (uint8_t& p : image)
            p = uint8_t(rng() % 256);
        rd->nodes = nodes.data();
        rd->charCount = rd->nodeCount = kChars;
        rd->masks = masks.data();
        rd->image = image.data();
        rd->paddedRows = kRows;
        rd->stride = stride;
        rd->fPP4 = 0.85f;
        rd->context = &context;
        rd->accepted = accepted.data();
    }

    struct Outcome {
        int rc;
        std::vector<int32_t> statuses, accepted;
    };

    Outcome Run(const std::vector<OcrCandidate>& table, int32_t start, int (*compete)(OcrReader*)) {
        candidates = table;
        rd->candidates = candidates.data();
        rd->candidateStart = start;
        rd->candidateCount = int32_t(candidates.size());
        rd->acceptedCount = 0;
        Outcome out;
        out.rc = compete(rd.get());
        for (const OcrCandidate& c : candidates)
            out.statuses.push_back(c.status);
        out.accepted.assign(accepted.begin(), accepted.begin() + rd->acceptedCount);
        return out;
    }
};

} // namespace

TEST(EngineCompetition, OrderedSelectionsMatchTheTableOrderDefinition) {
    std::mt19937 rng(20261215);
    int32_t tooMany = 0, rejections = 0;
    for (int table = 0; table < 400; ++table) {
        // Every fifth table spreads its candidates so far apart that more than 150 are accepted.
        const bool spread = table % 5 == 4;
        const int32_t stride = spread ? 4000 : 160;
        CompetitionReader reader(rng, stride);
        reader.rd->contrast = 1 + table % 2;
        const int32_t count = spread ? 170 : 2 + int32_t(rng() % 300);
        const int32_t start = int32_t(rng() % 4); // candidates before the walk's first stay untouched
        std::vector<OcrCandidate> cands;
        for (int32_t i = 0; i < start + count; ++i) {
            OcrCandidate c{};
            c.row = int32_t(rng() % 28);
            c.col = spread ? 20 * i : int32_t(rng() % (stride - 12));
            c.node = int32_t(rng() % CompetitionReader::kChars);
            // Few score levels, so that ties are common and table order decides them; some below
            // zero, and zeros of both signs (which tie).
            const int level = int32_t(rng() % 12) - 2;
            c.score = level == 0 && rng() % 2 ? -0.0f : float(level) * 0.5f;
            c.status = rng() % 8 == 0 ? (rng() % 2 ? kCandBeaten : kCandSuppressed) : kCandActive;
            cands.push_back(c);
        }
        const auto ordered = reader.Run(cands, start, Competition);
        const auto plain = reader.Run(cands, start, CompetitionInTableOrder);
        ASSERT_EQ(ordered.rc, plain.rc) << "table " << table;
        ASSERT_EQ(ordered.accepted, plain.accepted) << "table " << table;
        ASSERT_EQ(ordered.statuses, plain.statuses) << "table " << table;
        tooMany += plain.rc == kOcrTooManyCharacters;
        for (int32_t s : plain.statuses)
            rejections += s == kCandRejected;
    }
    // The tables reach the paths that matter: a full accepted list and winners undone by a vote.
    EXPECT_GT(tooMany, 0);
    EXPECT_GT(rejections, 0);
}

namespace {

// The vote from its definition, pixel by pixel over the two cells' common part of the image: ink
// under W and ground under C is class 1, the reverse class 2; any other pixel is in 3 (ink under W)
// or 4 (ground under W), and in 5 (ink under C) or 6 (ground under C). Mask values above 1 are
// neither ink nor ground.
bool VoteByDefinition(const OcrReader* rd, const OcrCandidate& w, const OcrCandidate& c) {
    const int32_t h = rd->cellHeight + 1, wd = rd->cellWidth + 1;
    int64_t sum[7] = {};
    double n[7] = {};
    for (int32_t r = 0; r < rd->paddedRows; ++r)
        for (int32_t col = 0; col < rd->stride; ++col) {
            const int32_t rw = r - w.row, cw = col - w.col, rc = r - c.row, cc = col - c.col;
            if (rw < 0 || rw >= h || cw < 0 || cw >= wd || rc < 0 || rc >= h || cc < 0 || cc >= wd)
                continue;
            const int kw = rd->masks[w.node][rw * wd + cw], kc = rd->masks[c.node][rc * wd + cc];
            const uint8_t p = rd->image[size_t(r) * size_t(rd->stride) + size_t(col)];
            std::vector<int> in;
            if (kw == 1 && kc == 0) {
                in = {1};
            } else if (kw == 0 && kc == 1) {
                in = {2};
            } else {
                if (kw == 1)
                    in.push_back(3);
                if (kw == 0)
                    in.push_back(4);
                if (kc == 1)
                    in.push_back(5);
                if (kc == 0)
                    in.push_back(6);
            }
            for (int k : in) {
                sum[k] += p;
                n[k] += 1;
            }
        }
    double m[7];
    for (int k = 1; k <= 6; ++k) {
        m[k] = n[k] > 0 ? double(sum[k]) / n[k] : 128.0;
        if (rd->contrast == 2)
            m[k] = 255.0 - m[k];
    }
    auto mn = [&](int i, int j) { return std::min(n[i], n[j]); };
    const double sW = mn(1, 4) * (m[4] - m[1]) + mn(1, 6) * (m[6] - m[1]) + mn(2, 3) * (m[2] - m[3]) +
                      mn(2, 5) * (m[2] - m[5]);
    const double sC = mn(1, 3) * (m[1] - m[3]) + mn(1, 5) * (m[1] - m[5]) + mn(2, 4) * (m[4] - m[2]) +
                      mn(2, 6) * (m[6] - m[2]);
    return !(sC > sW);
}

} // namespace

// Cells narrower and wider than one 64-pixel step, overlapping in part and reaching past the
// image's edges, with mask values beyond "neither", under both contrasts.
TEST(EngineCompetition, VoteMatchesItsPixelDefinition) {
    std::mt19937 rng(7);
    int32_t wins = 0, losses = 0;
    for (const int32_t cellWidth : {8, 63, 64, 90, 140}) {
        CompetitionReader reader(rng, 200);
        OcrReader* rd = reader.rd.get();
        rd->cellWidth = cellWidth;
        const size_t cell = size_t(rd->cellHeight + 1) * size_t(cellWidth + 1);
        for (auto& mask : reader.maskBytes) {
            mask.resize(cell);
            for (uint8_t& m : mask)
                m = uint8_t(rng() % 5);
        }
        for (size_t k = 0; k < reader.maskBytes.size(); ++k)
            reader.masks[k] = reader.maskBytes[k].data();
        // Dark and light print so that the means differ between ink and ground.
        for (size_t i = 0; i < reader.image.size(); ++i)
            reader.image[i] = uint8_t((i / 3) % 7 == 0 ? 30 + rng() % 40 : 150 + rng() % 100);
        for (int trial = 0; trial < 300; ++trial) {
            rd->contrast = 1 + trial % 2;
            OcrCandidate w{}, c{};
            w.node = int32_t(rng() % CompetitionReader::kChars);
            c.node = int32_t(rng() % CompetitionReader::kChars);
            w.row = int32_t(rng() % 50) - 15;
            c.row = w.row + int32_t(rng() % 17) - 8;
            w.col = int32_t(rng() % 260) - 40;
            c.col = w.col + int32_t(rng() % (2 * cellWidth + 1)) - cellWidth;
            const bool expected = VoteByDefinition(rd, w, c);
            ASSERT_EQ(VoteForWinner(rd, w, c), expected)
                << "width " << cellWidth << " trial " << trial << " W at " << w.row << "," << w.col
                << " C at " << c.row << "," << c.col;
            (expected ? wins : losses) += 1;
        }
    }
    EXPECT_GT(wins, 0);
    EXPECT_GT(losses, 0);
}
