/*
 * Streams the statistics of one channel and merges two sets of them. Write and Read have to name
 * the same fields in the same order.
 */
#include "vision/color/channel_statistics.h"

#include "foundation/stream/zor_stream.h"

#include <algorithm>

bool CChannelStatistics::Write(CZorOStream& stream) const {
    stream.WriteDouble(mean);
    stream.WriteUChar(mode);
    stream.WriteUChar(minimum);
    stream.WriteUChar(maximum);
    stream.WriteUChar(range);
    stream.WriteUChar(median);
    stream.WriteInt(deviation);
    return true;
}

bool CChannelStatistics::Read(CZorIStream& stream) {
    stream.ReadDouble(&mean);
    stream.ReadUChar(&mode);
    stream.ReadUChar(&minimum);
    stream.ReadUChar(&maximum);
    stream.ReadUChar(&range);
    stream.ReadUChar(&median);
    stream.ReadInt(&deviation);
    return true;
}

bool CChannelStatistics::Merge(const CChannelStatistics& other, int32_t a, int32_t b) {
    const int64_t s = static_cast<int64_t>(a) + b;
    if (s <= 0)
        return false;
    // CColorData::Merge passes pixel counts as weights: means 40 and 80 with weights 100 and 300
    // give 70.
    mean = (a * mean + b * other.mean) / static_cast<double>(s);
    // A weighted average of the two modes, not the mode of the joined pixels. The division
    // truncates: 10 and 13 at equal weights give 11.
    mode = static_cast<uint8_t>((static_cast<int64_t>(b) * other.mode + static_cast<int64_t>(a) * mode) / s);
    median = static_cast<uint8_t>((static_cast<int64_t>(a) * median + static_cast<int64_t>(b) * other.median) / s);
    minimum = std::min(minimum, other.minimum);
    maximum = std::max(maximum, other.maximum);
    // Needs the merged minimum and maximum from the two lines above.
    range = static_cast<uint8_t>(maximum - minimum);
    // Added, not averaged, as the stored colours always had it.
    deviation = static_cast<int32_t>(static_cast<int64_t>(deviation) + other.deviation);
    return true;
}
