/*
 * Keeps a counted byte buffer on the C heap beside a file name, and loads or saves it as one
 * binary image. Resize does the allocating and drops the old contents first, so the copies, the
 * byte constructor and ReadFile fill the buffer only after it succeeds. Length and pointer move
 * together: length 0 goes with a null pointer.
 */
#include "ocr/engine/ocr_font_data.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

OcrFontData::OcrFontData(const uint8_t* bytes, int32_t length) {
    if (bytes && length > 0 && Resize(length))
        std::memcpy(m_bytes, bytes, size_t(length));
}

OcrFontData::OcrFontData(const OcrFontData& other) : m_name(other.m_name) {
    if (other.m_length > 0 && Resize(other.m_length))
        std::memcpy(m_bytes, other.m_bytes, size_t(m_length));
}

OcrFontData& OcrFontData::operator=(const OcrFontData& other) {
    if (this == &other)
        return *this;
    m_name = other.m_name;
    if (Resize(other.m_length) && m_length > 0)
        std::memcpy(m_bytes, other.m_bytes, size_t(m_length));
    return *this;
}

OcrFontData::~OcrFontData() {
    std::free(m_bytes);
}

bool OcrFontData::Resize(int32_t length) {
    std::free(m_bytes);
    m_bytes = nullptr;
    m_length = 0;
    // Zero is a successful empty buffer, a negative length a failure; both leave null and 0.
    if (length <= 0)
        return length == 0;
    m_bytes = static_cast<uint8_t*>(std::malloc(size_t(length)));
    if (!m_bytes)
        return false;
    m_length = length;
    return true;
}

int OcrFontData::WriteFile() const {
    if (m_name.IsEmpty() || m_length <= 0)
        return -1;
    FILE* file = std::fopen(m_name, "wb");
    if (!file)
        return -1;
    const bool whole = std::fwrite(m_bytes, 1, size_t(m_length), file) == size_t(m_length);
    // fclose runs even after a short write, and its own failure counts, because buffered bytes may
    // be flushed only then.
    return (std::fclose(file) == 0 && whole) ? 0 : -1;
}

int OcrFontData::ReadFile() {
    if (m_name.IsEmpty())
        return -1;
    FILE* file = std::fopen(m_name, "rb");
    if (!file) {
        Resize(0);
        return -1;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    const bool sized = size >= 0 && size <= INT32_MAX && std::fseek(file, 0, SEEK_SET) == 0;
    // An empty file succeeds: Resize(0) is true and 0 bytes read match size 0.
    const bool read =
        sized && Resize(int32_t(size)) && std::fread(m_bytes, 1, size_t(size), file) == size_t(size);
    std::fclose(file);
    if (!read) {
        Resize(0);
        return -1;
    }
    return 0;
}
