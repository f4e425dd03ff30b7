#pragma once
// A fixed font's engine font image as the adapter hands it to the engine: a byte buffer and a name.

#include "foundation/base/zor_string.h"

#include <cstdint>

class OcrFontData {
public:
    OcrFontData() = default;
    OcrFontData(const uint8_t* bytes, int32_t length);
    OcrFontData(const OcrFontData& other);
    OcrFontData& operator=(const OcrFontData& other);
    ~OcrFontData();

    // Frees the old bytes; false (and empty) when the new ones cannot be had.
    bool Resize(int32_t length);
    int32_t Length() const { return m_length; }
    const uint8_t* Bytes() const { return m_bytes; }
    uint8_t* Bytes() { return m_bytes; }
    const CZORString& Name() const { return m_name; }
    void SetName(const char* name) { m_name = name; }

    // Host files, "wb" and "rb" on the name: -1 on an empty name or buffer, an open failure or a
    // short transfer; a failed read leaves the buffer empty.
    int WriteFile() const;
    int ReadFile();

private:
    int32_t m_length = 0;
    uint8_t* m_bytes = nullptr;
    CZORString m_name;
};
