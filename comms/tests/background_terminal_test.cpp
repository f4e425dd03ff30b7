// The background terminal's rules with a value of their own: the preview encoding chosen from the
// link throughput, and the I/O event records cut to what fits a message.
#include "comms/background/background_terminal.h"
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "inspection/dio/digital_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(BackgroundPreview, EncodingFollowsTheEstimatedTime) {
    struct {
        uint32_t pixels;
        int dx, dy;
        int32_t ms, bytes;
        uint32_t target, level;
        int32_t t, f;
        uint8_t encoding, bits;
    } cases[] = {
        // 640 x 480 at the default 4000 bytes per 1000 ms, target 1000 ms, highest level 3.
        {640 * 480, 0, 0, 1000, 4000, 1000, 3, 76800, 57, 1, 6},
        // The same with highest level 1: always raw.
        {640 * 480, 0, 0, 1000, 4000, 1000, 1, 76800, 57, 0, 8},
        // Levels above 3 let the factor decide.
        {640 * 480, 0, 0, 1000, 4000, 1000, 9, 76800, 57, 4, 2},
        {640 * 480, 1, 1, 1000, 80000, 1000, 9, 960, 0, 0, 8},
        {640 * 480, 0, 0, 1000, 200000, 1000, 9, 1536, 1, 3, 8},
        {640 * 480, 0, 0, 1000, 100000, 1000, 9, 3072, 2, 1, 6},
        {640 * 480, 0, 0, 1000, 50000, 1000, 9, 6144, 4, 1, 4},
        {640 * 480, 0, 0, 1000, 25000, 1000, 9, 12288, 9, 4, 3},
        // Without a measured throughput the estimate is one second.
        {640 * 480, 0, 0, 1000, 0, 1000, 9, 1000, 0, 0, 8},
    };
    for (const auto& c : cases) {
        const PreviewChoice p = ChoosePreviewEncoding(c.pixels, c.dx, c.dy, c.ms, c.bytes, c.target, c.level);
        EXPECT_EQ(p.t, c.t) << c.bytes << " " << c.level;
        EXPECT_EQ(p.f, c.f) << c.bytes << " " << c.level;
        EXPECT_EQ(p.encoding, c.encoding) << c.bytes << " " << c.level;
        EXPECT_EQ(p.bits, c.bits) << c.bytes << " " << c.level;
    }
}

TEST(BackgroundIoEvents, ThirtyEventsAtTwelvePerMessageMakeThreeRecords) {
    // A message with room for 12 events after the record head: (free space - 10) / 12 = 12.
    CMsgStream* stream = MsgStreamCreate(161, 2);
    FramePort port;
    std::vector<IoLogRecord> events(30);
    for (size_t i = 0; i < events.size(); ++i)
        events[i] = IoLogRecord{uint32_t(i + 1), uint32_t(0x10000 | i), uint32_t(i * 2), 0, 1000 + i, 0, 0};
    EXPECT_EQ(SendIoEventRecords(stream, &port, events.data(), 30, false), 3);
    const std::vector<std::string> frames = port.Frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], std::string("\x04"));
    EXPECT_EQ(frames[4], std::string("\x05"));
    const int counts[3] = {12, 12, 6};
    const int flags[3] = {0, 1, 1}; // the first tells that entries were lost, the others carry 1
    size_t next = 0;
    for (int r = 0; r < 3; ++r) {
        const std::string& f = frames[size_t(r + 1)];
        ASSERT_EQ(f.size(), 5u + 12u * size_t(counts[r]));
        EXPECT_EQ(uint8_t(f[0]), 48);
        EXPECT_EQ(uint8_t(f[1]), 8);
        EXPECT_EQ((uint8_t(f[2]) << 8) | uint8_t(f[3]), counts[r]);
        EXPECT_EQ(f[4], flags[r]);
        for (int k = 0; k < counts[r]; ++k, ++next) {
            const std::string e = f.substr(5 + 12 * size_t(k), 12);
            EXPECT_EQ(uint8_t(e[7]), uint8_t(1000 + next)) << next;       // time, low byte
            EXPECT_EQ(uint8_t(e[9]), uint8_t(next));                       // inputs, low half
            EXPECT_EQ(uint8_t(e[8]), 0);                                   // bit 16 cut off
            EXPECT_EQ(uint8_t(e[11]), uint8_t(next * 2));                  // outputs
        }
    }
    port.bytes.clear();
    EXPECT_EQ(SendIoEventRecords(stream, &port, events.data(), 5, true), 1);
    EXPECT_EQ(port.Frames()[1][4], 1);
    MsgStreamDelete(stream);
}

} // namespace
