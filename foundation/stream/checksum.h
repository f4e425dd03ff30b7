#pragma once

#include <cstdint>

// Reflected CRC-32 (polynomial 0xEDB88320) register update, low nibble of each
// byte first, with no inversion before or after: the caller picks the start
// value and gets the raw register back.
std::uint32_t Crc32Update(const void* data, int length, std::uint32_t crc);

// MD5 message digest (RFC 1321).
struct Md5Context {
    std::uint32_t state[4];
    std::uint32_t count[2]; // bits fed in, low word first
    std::uint8_t buffer[64];
};

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const void* data, unsigned length);
// Writes the 16-byte digest and clears the whole context.
void Md5Final(std::uint8_t digest[16], Md5Context* context);
