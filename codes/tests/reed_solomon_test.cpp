// The GF(2^m) Reed-Solomon codec: the field, clean blocks, corrections up to the limit, failures
// beyond it that leave the block as it was.
#include "codes/common/reed_solomon.h"
#include "codes/tests/rs_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <vector>

namespace {

// Checks the field arithmetic first, then sends whole blocks through Decode. AppendCheck builds
// the valid blocks with the codec's own Exp and Mul, so Init has to succeed before a block can be
// made. A fixed seed picks the data and the damage, which makes a failing case repeatable.
TEST(ReedSolomon, FieldOfPolynomial301) {
    CReedSolomonPGZ rs;
    ASSERT_TRUE(rs.Init(8, 301, 68));
    EXPECT_EQ(255, rs.GetFieldMax());
    EXPECT_EQ(0x2D, rs.Exp(8)); // x^8 = x^5 + x^3 + x^2 + 1
    for (int a = 1; a < 256; ++a) {
        EXPECT_EQ(a, rs.Exp(rs.Log(a)));
        EXPECT_EQ(1, rs.Mul(a, rs.Inv(a)));
    }
    EXPECT_FALSE(rs.Init(9, 0x211, 10));
    // 256 is one more than the 255 nonzero elements of the field.
    EXPECT_FALSE(rs.Init(8, 301, 256));
}

TEST(ReedSolomon, UninitialisedCodecRefuses) {
    CReedSolomonPGZ rs;
    uint8_t block[10] = {};
    EXPECT_EQ(CReedSolomonPGZ::kNotReady, rs.Decode(block, 10, 5));
}

TEST(ReedSolomon, CorrectsUpToHalfTheCheckSymbolsAndRefusesMore) {
    CReedSolomonPGZ rs;
    ASSERT_TRUE(rs.Init(8, 301, 68));
    std::mt19937 rng(5);
    struct Case {
        int data, check;
    };
    for (const Case c : {Case{3, 5}, Case{12, 12}, Case{174, 68}, Case{156, 62}, Case{5, 7}}) {
        std::vector<uint8_t> data(c.data);
        for (auto& d : data)
            d = static_cast<uint8_t>(rng());
        const std::vector<uint8_t> clean = AppendCheck(rs, data, c.check);
        const int n = static_cast<int>(clean.size());
        // An odd count rounds down: 5 check symbols correct 2 errors, no more than 4 would.
        const int t = c.check / 2;

        std::vector<uint8_t> block = clean;
        EXPECT_EQ(0, rs.Decode(block.data(), n, c.data));
        EXPECT_EQ(clean, block);

        for (int errors = 1; errors <= t + 1; ++errors) {
            SCOPED_TRACE(testing::Message() << "n " << n << " errors " << errors);
            block = clean;
            std::vector<int> at(n);
            for (int i = 0; i < n; ++i)
                at[i] = i;
            std::shuffle(at.begin(), at.end(), rng);
            int bits = 0;
            for (int e = 0; e < errors; ++e) {
                // The value runs from 1 to 255, so a flip always changes its symbol, and the
                // shuffled positions are distinct, so flips cannot cancel out.
                const uint8_t flip = static_cast<uint8_t>(rng() % 255 + 1);
                block[at[e]] ^= flip;
                // A flip of 0x03 counts as one symbol but two bits.
                bits += std::popcount(static_cast<unsigned>(flip));
            }
            // Decode works in place, so the damaged block is kept for comparison after a refusal.
            const std::vector<uint8_t> received = block;
            const int r = rs.Decode(block.data(), n, c.data);
            if (errors <= t) {
                EXPECT_EQ(errors, r);
                EXPECT_EQ(clean, block);
                EXPECT_EQ(errors, rs.GetCorrectedSymbols());
                EXPECT_EQ(bits, rs.GetCorrectedBits());
            } else {
                EXPECT_LT(r, 0);
                EXPECT_EQ(received, block);
            }
        }
    }
}

} // namespace
