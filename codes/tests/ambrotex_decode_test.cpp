// The Ambrotex decoder's correction and data layers: the field and CRC anchors, the block layout's
// worked numbers, the text expansions, the block corrector, and cell matrices from the test encoder
// read back at every size, level, rotation and mirror (self-consistency: no other generator exists).
#include "codes/matrix/ambrotex_decoder.h"
#include "codes/tests/ambrotex_test_encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

// Tests the decoder from the bottom up: GF(16) arithmetic, CRC, block layout, text expansion and
// single-word correction first, then whole cell matrices through AxDecodeMatrix. The matrices come
// from the axtest encoder, are turned or damaged as cells, and are packed by Record just before a
// run. Decode owns the context and the in/out records, so settings written to symbol.w stay in
// force for later runs on the same object. After a run the tests read the outcome from the return
// value, the text and the context fields.
struct ContextDeleter {
    void operator()(AxContext* c) const { AxFreeContext(c); }
};
using ContextPtr = std::unique_ptr<AxContext, ContextDeleter>;

struct Decode {
    ContextPtr ctx{AxAllocContext()};
    AxSymbolRecord symbol;
    AxOptionsRecord options;
    AxDrawRecord draw;
    AxExtraRecord extra;
    char text[kAxTextBytes] = {};
    // A result of 0 or more is the number of nibbles corrected; failures are negative.
    int16_t Run(const std::vector<uint8_t>& record) {
        return AxDecodeMatrix(record.data(), text, &symbol, &options, &draw, &extra, ctx.get());
    }
};

TEST(AmbrotexField, PowersAndLogarithms) {
    const int powers[15] = {1, 2, 4, 8, 3, 6, 12, 11, 5, 10, 7, 14, 15, 13, 9};
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(AxGfExp(i), powers[i]) << i;
        EXPECT_EQ(AxGfLog(powers[i]), i) << i;
    }
    EXPECT_EQ(AxGfMul(9, 2), 1); // alpha^14 * alpha = 1
    // Zero has no logarithm, so a product by adding logarithms needs this case handled apart.
    EXPECT_EQ(AxGfMul(0, 7), 0);
}

TEST(AmbrotexCrc, CheckValueAppendAndVerify) {
    uint8_t bytes[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(AxCrc16Value(9, bytes), 0xFEE8); // the catalogued CRC-16/BUYPASS check value
    // Mode 0 appends the CRC high byte first behind the data, so the buffer needs two spare bytes;
    // mode 1 is given the length including them, 9 + 2 = 11.
    ASSERT_EQ(AxCrc16(9, bytes, 0), 0);
    EXPECT_EQ(bytes[9], 0xFE);
    EXPECT_EQ(bytes[10], 0xE8);
    EXPECT_EQ(AxCrc16(11, bytes, 1), 0);
    bytes[3] ^= 0x10;
    EXPECT_EQ(AxCrc16(11, bytes, 1), -1);
}

TEST(AmbrotexLayout, WorkedNumbers) {
    // The data area is 14 x 14 = 196 bits or 49 nibbles: three blocks of 16 and one left over.
    // Each block carries 8 - t = 6 bytes, and the CRC takes two: 18 - 2 = 16.
    const AxLayout a = AxGetLayout(16, 2);
    EXPECT_EQ(a.n, 196);
    EXPECT_EQ(a.full, 3);
    EXPECT_EQ(a.rest, 1);
    EXPECT_EQ(a.restBytes, 0);
    EXPECT_EQ(a.payload, 16);
    // 10 x 10 bits are 25 nibbles: one full block and 9 over, which hold 4 whole bytes. Two of
    // these are check bytes, leaving 2 for data: 6 + 2 - 2 = 6.
    const AxLayout b = AxGetLayout(12, 2);
    EXPECT_EQ(b.full, 1);
    EXPECT_EQ(b.rest, 9);
    EXPECT_EQ(b.restBytes, 4);
    EXPECT_EQ(b.shortData, 2);
    EXPECT_EQ(b.payload, 6);
    // With t = 4 the check nibbles use up all 4 spare bytes, so there is no short block and 4 - 2
    // = 2 bytes remain.
    const AxLayout c = AxGetLayout(12, 4);
    EXPECT_EQ(c.shortData, 0);
    EXPECT_EQ(c.payload, 2);
}

// Mode -1 turns each nibble into a character by adding 48, so 0x3A gives '3' and ':'. Mode -2
// works on six-bit groups plus 32: "ABC" starts with 16 and 20, giving '0' and '4'.
TEST(AmbrotexExpand, Modes) {
    struct Case {
        int mode;
        std::string in;
        std::string out;
    } cases[] = {
        {-1, "\x3A", "3:"},
        {-2, "ABC", "04+ "},
        {0, "ABC", "ABC"},
        {-1, std::string(160, 'x'), std::string(160, 'x')}, // 320 characters would not fit
        {-2, std::string(300, 'y'), std::string(300, 'y')}, // 300 bytes or more stay
    };
    for (const Case& c : cases) {
        char text[kAxTextBytes] = {};
        std::memcpy(text, c.in.data(), c.in.size());
        AxExpandText(static_cast<int>(c.in.size()), c.mode, text);
        EXPECT_EQ(std::string(text), c.out) << c.mode << " " << c.in.size();
    }
}

TEST(AmbrotexCorrectWord, CorrectsUpToTAndRefusesMore) {
    std::mt19937 rng(7);
    for (int t : {2, 4}) {
        for (int trial = 0; trial < 200; ++trial) {
            uint8_t w[16] = {};
            for (int k = 0; k < 16 - 2 * t; ++k)
                w[k] = static_cast<uint8_t>(rng() & 15);
            axtest::EncodeWord(w, t);
            uint8_t clean[16];
            std::memcpy(clean, w, 16);
            // An untouched word must need no correction, which shows that encoder and corrector
            // agree before errors are added.
            ASSERT_EQ(AxCorrectWord(w, t), 0);
            const int errors = 1 + static_cast<int>(rng() % t);
            int placed = 0;
            bool used[15] = {};
            while (placed < errors) {
                // Only nibbles 0..14 are hit; the extension nibble stays intact. Positions must
                // differ, or two hits could cancel and the expected count would be wrong.
                const int at = static_cast<int>(rng() % 15);
                if (used[at])
                    continue;
                used[at] = true;
                // The XOR value is 1..15, never 0, so the nibble really changes.
                w[at] ^= static_cast<uint8_t>(1 + rng() % 15);
                ++placed;
            }
            ASSERT_EQ(AxCorrectWord(w, t), errors) << t << " " << trial;
            ASSERT_EQ(std::memcmp(w, clean, 16), 0);
        }
    }
    // Five wrong nibbles against t = 2 are never silently "corrected" into the original.
    uint8_t w[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    axtest::EncodeWord(w, 2);
    uint8_t clean[16];
    std::memcpy(clean, w, 16);
    for (int k = 0; k < 5; ++k)
        w[k] ^= 5;
    const int r = AxCorrectWord(w, 2);
    // Five errors may bring the word close to another valid one, so a successful return is allowed
    // as long as the original does not come back.
    EXPECT_TRUE(r == -2 || std::memcmp(w, clean, 16) != 0);
}

TEST(AmbrotexMatrix, EverySizeLevelRotationAndMirror) {
    Decode d;
    for (int size = 10; size <= 48; size += 2) {
        for (int t : {2, 4}) {
            const AxLayout l = AxGetLayout(size, t);
            if (l.payload <= 0)
                continue;
            std::string data;
            // Steps of 7 through 26 letters repeat only after 26 bytes, so swapped neighbours show
            // up in the comparison.
            for (int i = 0; i < l.payload; ++i)
                data.push_back(static_cast<char>('A' + (i * 7 + size) % 26));
            const axtest::Matrix m = axtest::EncodeSquare(data, size, t);
            // EncodeSquare returns an empty matrix when the data does not fit; this catches it.
            ASSERT_EQ(m.columns, size);
            for (int turn = 0; turn < 4; ++turn)
                for (int mirror = 0; mirror < 2; ++mirror) {
                    // Four turns, each with and without a flip, give all eight ways a square can
                    // be shown.
                    axtest::Matrix shown = axtest::Rotate(m, turn);
                    if (mirror)
                        shown = axtest::FlipRows(shown);
                    d.symbol.w[AX_EDAC_LEVEL] = t == 2 ? 1 : 2;
                    ASSERT_EQ(d.Run(axtest::Record(shown)), 0) << size << " t" << t << " turn" << turn;
                    EXPECT_EQ(std::string(d.text), data);
                    EXPECT_EQ(d.ctx->level, t);
                    EXPECT_EQ(d.ctx->pass, mirror);
                }
        }
    }
}

TEST(AmbrotexMatrix, UpsideDownReportsRotationTwo) {
    Decode d;
    const axtest::Matrix m = axtest::EncodeSquare("UPSIDE", 16, 4);
    ASSERT_EQ(d.Run(axtest::Record(axtest::Rotate(m, 2))), 0);
    EXPECT_EQ(std::string(d.text), "UPSIDE");
    EXPECT_EQ(d.ctx->rotation, 2);
    // The same context is used again, so the 2 from the previous run must be overwritten.
    ASSERT_EQ(d.Run(axtest::Record(m)), 0);
    EXPECT_EQ(d.ctx->rotation, 0);
}

TEST(AmbrotexMatrix, CorrectedErrorsAreCountedAndTooManyFail) {
    Decode d;
    d.symbol.w[AX_EDAC_LEVEL] = 2; // t = 4 only
    axtest::Matrix m = axtest::EncodeSquare("COUNTED", 20, 4);
    // Two data cells in different 2 x 2 squares: two wrong nibbles.
    m.at(1, 1) ^= 1;
    m.at(5, 9) ^= 1;
    EXPECT_EQ(d.Run(axtest::Record(m)), 2);
    EXPECT_EQ(std::string(d.text), "COUNTED");
    EXPECT_DOUBLE_EQ(AxGetErrorCount(d.ctx.get()), 2.0);
    // Every data cell flipped: nothing decodes, and the result is a failure code.
    for (int r = 1; r < 19; ++r)
        for (int c = 1; c < 19; ++c)
            m.at(r, c) ^= 1;
    // Flipping all bits XORs every nibble with 15. Fifteen equal nibbles satisfy the check roots,
    // so block correction alone need not refuse this; the CRC matters here.
    EXPECT_LT(d.Run(axtest::Record(m)), 0);
}

TEST(AmbrotexMatrix, CrcMismatchFailsTheAttempt) {
    ContextPtr ctx(AxAllocContext());
    char text[kAxTextBytes];
    const std::vector<uint8_t> good = axtest::PackBits(axtest::EncodeBits("CRC", 16, 2));
    // The CRC is damaged before the check nibbles are computed, so every block is consistent and
    // only the CRC test can refuse it.
    const std::vector<uint8_t> bad = axtest::PackBits(axtest::EncodeBits("CRC", 16, 2, true));
    // AxDecodeData is called directly here, so the test sets the counters itself, and resets
    // errorCount before the second call.
    ctx->errorCount = ctx->previousCount = -4.0;
    EXPECT_EQ(AxDecodeData(16, 2, good.data(), text, ctx.get()), 3);
    ctx->errorCount = -4.0;
    EXPECT_EQ(AxDecodeData(16, 2, bad.data(), text, ctx.get()), AX_ERR_CRC);
}

TEST(AmbrotexMatrix, CompressionAndRectangles) {
    Decode d;
    d.symbol.w[AX_COMPRESSION] = -2;
    ASSERT_EQ(d.Run(axtest::Record(axtest::EncodeSquare("ABC", 12, 2))), 0);
    // Three zero bytes pad the payload of 6, yet they add no characters to the expanded text.
    EXPECT_EQ(std::string(d.text), "04+ ");
    d.symbol.w[AX_COMPRESSION] = -1;
    ASSERT_EQ(d.Run(axtest::Record(axtest::EncodeSquare("\x12\x9f", 12, 2))), 0);
    EXPECT_EQ(std::string(d.text), "129?");
    // A rectangle handed over unfolded is read as a 12 x 12 data area row by row.
    d.symbol.w[AX_COMPRESSION] = 0;
    axtest::Matrix rect;
    rect.columns = 26;
    rect.rows = 8;
    const std::vector<uint8_t> bits = axtest::EncodeBits("RECT", 14, 2);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 26; ++c)
            rect.at(r, c) = 1;
    // The 24 x 6 interior holds the same 144 bits as 12 x 12. Bit 24 starts the second interior
    // row, unlike EncodeRectangle, which puts the two halves side by side.
    for (size_t i = 0; i < 144; ++i)
        rect.at(1 + static_cast<int>(i / 24), 1 + static_cast<int>(i % 24)) = bits[i];
    ASSERT_EQ(d.Run(axtest::Record(rect)), 0);
    EXPECT_EQ(std::string(d.text), "RECT");
}

TEST(AmbrotexMatrix, RefusesMissingAndOversizedMatrices) {
    Decode d;
    EXPECT_EQ(AxDecodeMatrix(nullptr, d.text, &d.symbol, &d.options, &d.draw, &d.extra, d.ctx.get()),
              AX_ERR_NO_MATRIX);
    axtest::Matrix m;
    std::vector<uint8_t> record = axtest::Record(m);
    // 49 is just past the largest side of 48; the negative and zero sides check the lower end.
    for (int16_t side : {int16_t(64), int16_t(49), int16_t(-3), int16_t(0)}) {
        std::memcpy(&record[2], &side, 2);
        std::memcpy(&record[4], &side, 2);
        EXPECT_LT(d.Run(record), 0) << side;
    }
    // unique_ptr does not call its deleter on null, so this case needs a call of its own.
    AxFreeContext(nullptr);
}

} // namespace
