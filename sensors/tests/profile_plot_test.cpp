// The profile tools' score and colour series: scores below zero go out as 0 with the minimum score
// scaled to the 0..30000 range as marker, and colour samples split into their three byte planes.
#include "comms/image/plot_data.h"
#include "comms/tests/frame_port.h"
#include "foundation/msg/msg_stream.h"
#include "sensors/common/profile_plot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The series holds a pointer to this object's own port, and the destructor deletes the stream. A
// Sink must therefore stay where it was built: a copy would point at the other's port and delete
// the same stream twice.
struct Sink {
    Sink() {
        series.stream = MsgStreamCreate(2048, 2);
        series.port = &port;
    }
    ~Sink() { MsgStreamDelete(series.stream); }
    PlotSeries series;
    FramePort port;
};

// Each char goes through uint8_t first; where char is signed, a byte of 0x80 or more would
// otherwise fill the upper bits with ones. Bytes 00 00 3A 98 give 15000.
uint32_t Be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

TEST(ProfilePlot, ScoresGoOutUnsignedWithTheScaledMinimum) {
    Sink sink;
    CZorArray<short> scores;
    ASSERT_TRUE(scores.SetSize(3, false));
    scores[0] = -1200;
    scores[1] = 15000;
    scores[2] = 30000;
    ASSERT_EQ(0, SendProfileScores(sink.series, scores, 90));
    const std::vector<std::string> frames = sink.port.Frames();
    ASSERT_EQ(frames.size(), 3u); // header, one record, trailer
    const std::string& h = frames[0];
    EXPECT_EQ(int8_t(h[13]), 7);
    EXPECT_EQ(Be32(h, 15), 3u);
    // The minimum score of 90 is a percentage of 30000, hence 27000.
    EXPECT_EQ(Be32(h, 19), 27000u);
    const std::string& d = frames[1];
    ASSERT_EQ(uint8_t(d[0]), PLOT_RECORD_DATA);
    // A data record is one type byte, a four-byte count, then four bytes per score, so the scores
    // start at offsets 5, 9 and 13.
    EXPECT_EQ(Be32(d, 1), 3u);
    EXPECT_EQ(Be32(d, 5), 0u);
    EXPECT_EQ(Be32(d, 9), 15000u);
    EXPECT_EQ(Be32(d, 13), 30000u);
}

TEST(ProfilePlot, ColourSamplesSplitIntoThreePlanes) {
    Sink sink;
    CZorArray<uint8_t> colour;
    const int n = 25; // two records of each plane
    ASSERT_TRUE(colour.SetSize(3 * n, false));
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            colour[3 * i + c] = uint8_t(i + 100 * c);
    ASSERT_EQ(0, SendColourProfile(sink.series, colour));
    std::string planes;
    for (const std::string& f : sink.port.Frames())
        if (uint8_t(f[0]) == PLOT_RECORD_DATA)
            planes += f.substr(1);
    ASSERT_EQ(planes.size(), size_t(3 * n));
    // Input byte 3 * i + c moves to c * 25 + i. Sample 2 of channel 1, value 102, goes from
    // position 7 to 27.
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(uint8_t(planes[size_t(c * n + i)]), uint8_t(i + 100 * c)) << c << " " << i;
    PlotSeries detached;
    EXPECT_EQ(-78, SendColourProfile(detached, colour)) << "no session";
}

} // namespace
