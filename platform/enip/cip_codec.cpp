/*
 * Reads and writes integers in fixed byte order and walks an EPATH segment by segment into a
 * CipPath. The reader's getters all go through LeReader::Bytes, which alone checks the length and
 * moves the position, so a failure is set in one place and sticks. DecodeCipPath builds on this by
 * reading a segment's fields first and testing Ok afterwards.
 */
#include "platform/enip/cip_codec.h"

#include <cstring>

uint8_t LeReader::U8() {
    // A failed read gives 0, which is also a valid value, so only Ok tells the two apart.
    const uint8_t* p = Bytes(1);
    return p ? p[0] : 0;
}

uint16_t LeReader::U16() {
    const uint8_t* p = Bytes(2);
    return p ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
}

uint32_t LeReader::U32() {
    const uint8_t* p = Bytes(4);
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return p ? static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24
             : 0;
}

const uint8_t* LeReader::Bytes(size_t n) {
    // m_pos never exceeds m_size, so the subtraction cannot wrap, while m_pos + n could for a huge
    // n. A failed read leaves the position where it was.
    if (!m_ok || n > m_size - m_pos) {
        m_ok = false;
        return nullptr;
    }
    const uint8_t* p = m_data + m_pos;
    m_pos += n;
    return p;
}

void LeWriter::U16(uint16_t v) {
    m_out.push_back(static_cast<uint8_t>(v));
    m_out.push_back(static_cast<uint8_t>(v >> 8));
}

void LeWriter::U32(uint32_t v) {
    for (int i = 0; i < 4; ++i)
        m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void LeWriter::U16BE(uint16_t v) {
    m_out.push_back(static_cast<uint8_t>(v >> 8));
    m_out.push_back(static_cast<uint8_t>(v));
}

void LeWriter::U32BE(uint32_t v) {
    for (int i = 3; i >= 0; --i)
        m_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void LeWriter::Bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    // The source must not lie inside the output vector itself, because insert does not accept a
    // range from its own container.
    m_out.insert(m_out.end(), p, p + n);
}

void LeWriter::PatchU16(size_t at, uint16_t v) {
    // Patching never grows the buffer: with 10 bytes written, position 8 is the last one accepted
    // and 9 is ignored.
    if (at + 2 > m_out.size())
        return;
    m_out[at] = static_cast<uint8_t>(v);
    m_out[at + 1] = static_cast<uint8_t>(v >> 8);
}

namespace {

// Logical segment: 001 type(3) format(2); formats 8, 16 and 32 bits, the
// wider ones padded by one byte in a padded path.
bool LogicalValue(LeReader& r, uint8_t segment, uint32_t& value) {
    switch (segment & 0x03) {
    case 0:
        value = r.U8();
        break;
    case 1:
        // Drops the pad byte: 21 00 34 12 gives the value 0x1234.
        r.U8();
        value = r.U16();
        break;
    case 2:
        r.U8();
        value = r.U32();
        break;
    default:
        return false;
    }
    return r.Ok();
}

} // namespace

// The bytes 20 04 24 64 2C 65 give class 4, instance 100 and connection point 101. When it returns
// false, out may already hold fields of earlier segments.
bool DecodeCipPath(const uint8_t* path, size_t bytes, CipPath& out) {
    LeReader r(path, bytes);
    while (r.Left() > 0) {
        uint8_t segment = r.U8();
        uint8_t type = segment & 0xE0;
        if (type == 0x00) {
            // Port segment: routing hops before the target (a backplane slot).
            bool wide = (segment & 0x10) != 0;
            // The size byte precedes the extended port number, so this read must come before the
            // one below.
            size_t linkSize = wide ? r.U8() : 1;
            bool extended = (segment & 0x0F) == 0x0F;
            if (extended)
                r.U16();
            r.Skip(linkSize);
            // Segments end on an even length: a wide header of 2 bytes with a 3-byte link makes 5,
            // so one pad byte follows.
            if (((wide ? 2 : 1) + (extended ? 2 : 0) + linkSize) % 2 != 0)
                r.Skip(1);
            if (!r.Ok())
                return false;
            out.hasPort = true;
            continue;
        }
        if (type == 0x20) {
            uint8_t logical = segment & 0x1C;
            if (logical == 0x14) { // electronic key
                if ((segment & 0x03) != 0 || r.U8() != 4)
                    return false;
                out.hasKey = true;
                out.keyVendor = r.U16();
                out.keyDeviceType = r.U16();
                out.keyProductCode = r.U16();
                out.keyMajor = r.U8();
                out.keyMinor = r.U8();
                if (!r.Ok())
                    return false;
                continue;
            }
            uint32_t value = 0;
            if (!LogicalValue(r, segment, value))
                return false;
            switch (logical) {
            case 0x00:
                out.classId = value;
                break;
            case 0x04:
                out.instance = value;
                break;
            case 0x0C:
                // A fourth connection point is refused, as it would be written past the end of
                // points.
                if (out.pointCount >= 3)
                    return false;
                out.points[out.pointCount++] = value;
                break;
            case 0x10:
                out.attribute = value;
                break;
            default:
                return false;
            }
            continue;
        }
        if (type == 0x40) { // network segment
            if (segment == 0x43) {
                out.inhibitMs = r.U8();
            } else if (segment == 0x50 || segment == 0x51) {
                r.Skip(static_cast<size_t>(r.U8()) * 2);
            } else {
                r.U8();
            }
            if (!r.Ok())
                return false;
            out.hasNetwork = true;
            continue;
        }
        if (segment == 0x80) { // simple data segment, size in words
            size_t words = r.U8();
            const uint8_t* data = r.Bytes(words * 2);
            if (!r.Ok())
                return false;
            // Points into the caller's path without copying, so the path must outlive out.
            out.data = data;
            out.dataWords = words;
            continue;
        }
        return false;
    }
    return r.Ok();
}
