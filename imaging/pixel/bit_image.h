#pragma once
// One bit per pixel image with binary morphology. Pixel x of a row is bit 7 - (x % 8) of
// byte x / 8 (leftmost pixel most significant); the spare bits of each row are kept 0.

#include <cstdint>
#include <memory>

class CBitImage {
public:
    CBitImage() = default;
    CBitImage(const CBitImage&) = delete;
    CBitImage& operator=(const CBitImage&) = delete;
    CBitImage(CBitImage&&) = default;
    CBitImage& operator=(CBitImage&&) = default;

    bool Allocate(uint32_t width, uint32_t rows);
    bool CopyFrom(const CBitImage& source);
    bool Clear();
    int CountSetBits() const;
    bool UnpackToBytes(uint8_t* destination, uint32_t rowStep, uint32_t destinationRows) const;
    bool PackBytes(const uint8_t* source, uint32_t rowStep);
    bool InvertFrom(const CBitImage& source);
    // Dilation / erosion by x pixels to each side horizontally and y rows vertically.
    bool Dilate(int x, int y);
    bool Erode(int x, int y);
    // Morphological skeleton into output; the number of iterations, 0 on failure.
    int Skeleton(CBitImage& output) const;
    // Copies the source's rectangle (corners included) into this image as packed rows of
    // (width + 7) / 8 bytes from the start of the buffer, the bits past the rectangle's width
    // cleared. False when this image is narrower or shorter than the rectangle or the
    // rectangle leaves the source.
    bool ExtractRect(const CBitImage& source, int16_t x0, int16_t y0, int16_t x1, int16_t y1);

    bool GetPixel(uint32_t x, uint32_t y) const { return (bits[y * stride + x / 8] >> (7 - x % 8)) & 1; }
    void SetPixel(uint32_t x, uint32_t y, bool on) {
        uint8_t& b = bits[y * stride + x / 8];
        const uint8_t m = static_cast<uint8_t>(0x80 >> (x % 8));
        b = on ? (b | m) : (b & ~m);
    }
    bool SameSize(const CBitImage& other) const { return width == other.width && rows == other.rows; }
    size_t ByteCount() const { return static_cast<size_t>(stride) * rows; }

    uint32_t width = 0;
    uint32_t stride = 0;
    uint32_t rows = 0;
    std::unique_ptr<uint8_t[]> bits;

private:
    bool Morph(int x, int y, bool dilate);
};

bool BitImageOr(CBitImage& destination, const CBitImage& a, const CBitImage& b);
bool BitImageAnd(CBitImage& destination, const CBitImage& a, const CBitImage& b);
bool BitImageXor(CBitImage& destination, const CBitImage& a, const CBitImage& b);
