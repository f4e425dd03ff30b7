// The competition between candidates: the ordered selections give the same statuses, accepted list
// and result as the definition that looks at every candidate in table order for each selection.

#include "ocr/engine/ocr_read.h"

#include <gtest/gtest.h>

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
            // Few score levels, so that ties are common and table order decides them.
            c.score = float(rng() % 12) * 0.5f + 1.0f;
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
