#include "platform/flashfs/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace flashfs {
namespace {

// The records' checksum is the standard CRC-32: its check value, and the same sum
// whether the data comes whole or in pieces chained through the running value.
TEST(Crc32, StandardCheckValueAndChaining) {
    EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(Crc32("", 0), 0u);
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 131 + (i >> 7));
    const uint32_t whole = Crc32(data.data(), data.size());
    for (size_t cut : {size_t(1), size_t(3), size_t(4096), size_t(99999)})
        EXPECT_EQ(Crc32(data.data() + cut, data.size() - cut, Crc32(data.data(), cut)), whole) << cut;
}

} // namespace
} // namespace flashfs
