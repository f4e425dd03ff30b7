// The sequential decoder over every code of the table: a test-only encoder makes the received
// sequences (register = state OR the input's mask, output bit j = parity of register AND generator j,
// then shift right with the input bits cleared), as the code's own description defines them.
#include "codes/matrix/sequential_decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

namespace {

// Encodes random bits with a shift register and expects SequentialDecode to give the same bits
// back. Each element of a sequence holds one bit, and the tests flip or drop some of them between
// the two calls. The register starts at zero and no closing bits are added, so the last input
// words influence fewer output words than the earlier ones. The number of input bits must be a
// multiple of k, because whole words are read.
std::vector<uint8_t> Encode(const ConvolutionalCode& code, const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> out;
    const int inputs = 1 << code.k;
    int state = 0;
    for (size_t i = 0; i < bits.size(); i += code.k) {
        // The first bit of a word becomes its highest: for k 2, the bits 1, 0 give 2 and select
        // placement[2].
        int value = 0;
        for (int b = 0; b < code.k; ++b)
            value = value << 1 | bits[i + b];
        const int reg = state | code.placement[value];
        for (int j = 0; j < code.n; ++j)
            out.push_back(
                static_cast<uint8_t>(std::popcount(static_cast<unsigned>(reg & code.generators[j])) & 1));
        // The mask of the all-ones word covers the input positions. Clearing them after the shift
        // keeps an older bit from being ORed into the next word.
        state = (reg >> 1) & ~code.placement[inputs - 1];
    }
    return out;
}

std::vector<uint8_t> RandomBits(std::mt19937& rng, int count) {
    std::vector<uint8_t> bits(count);
    for (auto& b : bits)
        b = static_cast<uint8_t>(rng() & 1);
    return bits;
}

TEST(SequentialDecode, CleanSequencesOfEveryCode) {
    std::mt19937 rng(1);
    for (int type = 2; type <= 13; ++type) {
        SCOPED_TRACE(type);
        const ConvolutionalCode* code = GetConvolutionalCode(type);
        ASSERT_NE(nullptr, code);
        const std::vector<uint8_t> bits = RandomBits(rng, code->k * 60);
        const std::vector<uint8_t> received = Encode(*code, bits);
        std::vector<uint8_t> out(bits.size());
        // Starting at -1 shows that a count of 0 was really written by the decoder.
        int errors = -1;
        ASSERT_EQ(
            static_cast<int>(bits.size()),
            SequentialDecode(received.data(), out.data(), static_cast<int>(received.size()), *code, &errors));
        EXPECT_EQ(bits, out);
        EXPECT_EQ(0, errors);
    }
    EXPECT_EQ(nullptr, GetConvolutionalCode(1));
    EXPECT_EQ(nullptr, GetConvolutionalCode(14));
}

TEST(SequentialDecode, FewBitErrorsAreCorrectedAndCounted) {
    std::mt19937 rng(2);
    for (int type = 2; type <= 13; ++type) {
        SCOPED_TRACE(type);
        const ConvolutionalCode& code = *GetConvolutionalCode(type);
        const std::vector<uint8_t> bits = RandomBits(rng, code.k * 80);
        std::vector<uint8_t> received = Encode(code, bits);
        // Two isolated errors, far apart and away from the ends.
        const int n = static_cast<int>(received.size());
        // For type 5, with n 2 and k 1, the 80 input bits become 160 received bits, and the flips
        // land at 40 and 81.
        received[n / 4] ^= 1;
        received[n / 2 + 1] ^= 1;
        std::vector<uint8_t> out(bits.size());
        int errors = -1;
        const int r = SequentialDecode(received.data(), out.data(), n, code, &errors);
        ASSERT_EQ(static_cast<int>(bits.size()), r);
        EXPECT_EQ(bits, out);
        EXPECT_EQ(2, errors);
    }
}

TEST(SequentialDecode, PartialLastWordIsPaddedWithZeros) {
    const ConvolutionalCode& code = *GetConvolutionalCode(5); // n 2, k 1
    std::mt19937 rng(3);
    const std::vector<uint8_t> bits = RandomBits(rng, 30);
    std::vector<uint8_t> received = Encode(code, bits);
    const bool lastBitZero = received.back() == 0;
    received.pop_back(); // 59 bits: the last word is completed with a 0
    std::vector<uint8_t> out(bits.size());
    int errors = -1;
    ASSERT_EQ(30, SequentialDecode(received.data(), out.data(), 59, code, &errors));
    // Padding restores a lost 0 exactly, while a lost 1 comes back as one wrong bit. That is why
    // the last bit is looked at before it is removed.
    EXPECT_EQ(lastBitZero ? 0 : 1, errors);
}

TEST(SequentialDecode, BurstBeyondTheCodeExhaustsTheBudget) {
    std::mt19937 rng(4);
    for (int type : {5, 8, 10}) {
        SCOPED_TRACE(type);
        const ConvolutionalCode& code = *GetConvolutionalCode(type);
        const std::vector<uint8_t> bits = RandomBits(rng, code.k * 60);
        std::vector<uint8_t> received = Encode(code, bits);
        // Inverts 40 bits in a row; for type 5 that is a third of the 120 received.
        for (int i = 20; i < 60; ++i)
            received[i] ^= 1;
        std::vector<uint8_t> out(bits.size());
        int errors = 0;
        // The budget code comes back in place of a length, so a caller must check for it before
        // using the output.
        EXPECT_EQ(kSequentialBudget, SequentialDecode(received.data(), out.data(),
                                                      static_cast<int>(received.size()), code, &errors));
    }
}

} // namespace
