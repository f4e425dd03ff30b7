// The pixel codes of image transfers and the record sizes of plot data.
#include "comms/image/image_transfer.h"
#include "comms/image/plot_data.h"
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Bits(const std::vector<uint8_t>& bytes, size_t count) {
    std::string s;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i)
            s += char('0' + ((b >> i) & 1));
    return s.substr(0, count);
}

struct CodeCase {
    int encoding;
    std::vector<uint8_t> pixels;
    std::string bits;
};

TEST(ImageCodes, EncodeTheReferenceSequences) {
    const std::vector<uint8_t> repeats(300, 128);
    const CodeCase cases[] = {
        // Delta code: 0 and +2 in three bits, +10 in five, +60 as a literal.
        {3, {128, 130, 140, 200}, "0000" "0010" "1001010" "11" "11001000"},
        // Run code: 267 repeats, then the remaining 33.
        {4, repeats, "111" "11111111" "111" "00010101"},
        // Runs of up to 11 are zero bits; +1 and -1 at full depth; a literal after a marking.
        {4, {128, 128, 129, 128, 3, 3, 200}, "00" "100" "101" "1101011" "0" "1100" "11001000"},
        // Marking code: same value, +1, -1, +2, -2, a literal, a marking, the same marking, then a
        // grey value after a marking.
        {1, {128, 129, 128, 130, 128, 50, 5, 5, 60},
         "0" "10" "110" "11100" "11101" "11110" "00110010" "11111" "101" "0" "11110" "00111100"},
    };
    for (const CodeCase& c : cases) {
        CPixelEncoder encoder(c.encoding, 8);
        CBitSink sink;
        for (uint8_t p : c.pixels)
            encoder.Add(p, sink);
        encoder.Flush(sink);
        const std::vector<uint8_t> bytes = sink.Finish();
        EXPECT_EQ(Bits(bytes, c.bits.size()), c.bits) << "encoding " << c.encoding;
        EXPECT_EQ(bytes.size(), (c.bits.size() + 7) / 8) << "encoding " << c.encoding;
    }
}

TEST(ImageCodes, ReducedDepthDropsLowBitsOfDifferences) {
    // Six bits: 128 -> 132 is one step of 4 (bits 10); 133 keeps the same top bits (bit 0).
    CPixelEncoder encoder(1, 6);
    CBitSink sink;
    for (uint8_t p : {132, 133})
        encoder.Add(p, sink);
    EXPECT_EQ(Bits(sink.Finish(), 3), "100");
}

TEST(ImageCodes, FinalPartialByteIsLeftAligned) {
    CBitSink sink;
    sink.Put(0b101, 3);
    EXPECT_EQ(sink.Finish(), std::vector<uint8_t>{0xA0});
}

TEST(ImageCodes, OverlayRunsLongerThan255AreSplit) {
    struct {
        uint32_t count;
        std::vector<uint8_t> pairs;
    } cases[] = {
        {510, {9, 255, 9, 255}},
        {256, {9, 255, 9, 1}},
        {1, {9, 1}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        AppendOverlayRun(out, 9, c.count);
        EXPECT_EQ(out, c.pairs) << c.count;
    }
}

TEST(PlotData, SeriesComeInRecordsOfTwenty) {
    FramePort port;
    CMsgStream* stream = MsgStreamCreate(2048, 2);
    PlotSeries s;
    s.stream = stream;
    s.port = &port;
    s.productHandle = 3;
    s.sensorId = 7;
    std::vector<uint8_t> bytes(45);
    for (int i = 0; i < 45; ++i)
        bytes[size_t(i)] = uint8_t(i);
    EXPECT_EQ(SendByteSeries(s, bytes.data(), 45), 0);
    const std::vector<std::string> frames = port.Frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(uint8_t(frames[0][0]), PLOT_RECORD_HEADER);
    EXPECT_EQ(frames[1], std::string(1, char(PLOT_RECORD_DATA)) + std::string(bytes.begin(), bytes.begin() + 20));
    EXPECT_EQ(frames[2].size(), 21u);
    EXPECT_EQ(frames[3], std::string(1, char(PLOT_RECORD_DATA)) + std::string(bytes.begin() + 40, bytes.end()));
    EXPECT_EQ(frames[4], std::string("\x21\xff\xff\xff\xff\x00\x03\x00\x07\x00", 10));

    // A counted series of no values: header and trailer only; a histogram announces 256.
    port.bytes.clear();
    SendUIntSeries(s, nullptr, 0);
    EXPECT_EQ(port.Frames().size(), 2u);
    port.bytes.clear();
    uint32_t histogram[256] = {};
    SendHistogram(s, 5, histogram);
    const std::vector<std::string> h = port.Frames();
    ASSERT_EQ(h.size(), 2u + 13u);
    EXPECT_EQ(h[0].substr(15, 4), std::string("\x00\x00\x01\x00", 4));
    MsgStreamDelete(stream);
}

} // namespace
