#pragma once

#include <cstddef>
#include <cstdint>

namespace flashfs {

// CRC-32 (IEEE 802.3, reflected), the checksum of every on-flash record.
uint32_t Crc32(const void* data, size_t n, uint32_t crc = 0);

} // namespace flashfs
