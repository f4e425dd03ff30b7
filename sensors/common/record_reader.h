#pragma once
// Typed reads of one record that remember whether any of them failed: the streams answer each
// read's code but keep no lasting state for a record that ends early.

#include "foundation/stream/zor_stream.h"

#include <cstdint>

class CRecordReader {
public:
    explicit CRecordReader(CZorIStream& stream) : m_s(stream) {}

    bool Ok() const { return m_ok; }
    void Fail() { m_ok = false; }

    CRecordReader& operator()(uint8_t& v) { return Take(m_s.ReadUChar(&v)); }
    CRecordReader& operator()(int8_t& v) {
        char c = 0;
        Take(m_s.ReadChar(&c));
        if (m_ok)
            v = static_cast<int8_t>(c);
        return *this;
    }
    CRecordReader& operator()(bool& v) { return Take(m_s.ReadBool(&v)); }
    CRecordReader& operator()(int16_t& v) { return Take(m_s.ReadShort(&v)); }
    CRecordReader& operator()(uint16_t& v) { return Take(m_s.ReadUShort(&v)); }
    CRecordReader& operator()(int32_t& v) { return Take(m_s.ReadInt(&v)); }
    CRecordReader& operator()(uint32_t& v) { return Take(m_s.ReadUInt(&v)); }
    // A signed byte read into a wider field, sign-extended.
    CRecordReader& SignedByte(int32_t& v) {
        int8_t b = 0;
        (*this)(b);
        if (m_ok)
            v = b;
        return *this;
    }

private:
    CRecordReader& Take(int code) {
        m_ok &= code == 0;
        return *this;
    }
    CZorIStream& m_s;
    bool m_ok = true;
};
