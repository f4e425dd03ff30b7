// Little-endian readers and writers with bounds, and the CIP path (EPATH)
// decoder. Every read checks the bytes left; a failed read leaves the reader
// failed, so a caller can check once after a group of fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class LeReader {
public:
    LeReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    // A view of n bytes, null (and failed) when fewer are left.
    const uint8_t* Bytes(size_t n);
    bool Skip(size_t n) { return Bytes(n) != nullptr || n == 0; }
    size_t Left() const { return m_size - m_pos; }
    size_t Position() const { return m_pos; }
    const uint8_t* Here() const { return m_data + m_pos; }
    bool Ok() const { return m_ok; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

class LeWriter {
public:
    explicit LeWriter(std::vector<uint8_t>& out) : m_out(out) {}
    void U8(uint8_t v) { m_out.push_back(v); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void U16BE(uint16_t v);
    void U32BE(uint32_t v);
    void Bytes(const void* data, size_t n);
    void Zeros(size_t n) { m_out.insert(m_out.end(), n, 0); }
    size_t Size() const { return m_out.size(); }
    // Patches a 16-bit value written earlier at position at.
    void PatchU16(size_t at, uint16_t v);

private:
    std::vector<uint8_t>& m_out;
};

// Decoded application path: logical class, instance, attribute and
// connection points, an electronic key, and a simple data segment.
struct CipPath {
    static constexpr uint32_t kNone = 0xFFFFFFFF;
    uint32_t classId = kNone;
    uint32_t instance = kNone;
    uint32_t attribute = kNone;
    uint32_t points[3] = {kNone, kNone, kNone}; // connection points in order of appearance
    int pointCount = 0;
    bool hasKey = false;
    uint16_t keyVendor = 0;
    uint16_t keyDeviceType = 0;
    uint16_t keyProductCode = 0;
    uint8_t keyMajor = 0; // bit 7: compatibility
    uint8_t keyMinor = 0;
    const uint8_t* data = nullptr; // simple data segment
    size_t dataWords = 0;
    bool hasPort = false; // a port segment (routing) came first
    bool hasNetwork = false;
    uint32_t inhibitMs = 0; // production inhibit time network segment
};

// Decodes a padded EPATH of the given bytes. False for a segment this
// adapter does not know or a path cut short.
bool DecodeCipPath(const uint8_t* path, size_t bytes, CipPath& out);
