/*
 * Implements one-bit-per-pixel images whose dilation, erosion and skeleton are built from
 * whole-byte operations. VerticalPass and HorizontalPass read one image and write another of the
 * same size; Morph chains them by swapping two scratch images, and Skeleton joins their results
 * with the OR, AND and XOR helpers. Bit counting and horizontal passes read whole bytes, so a step
 * that can set spare bits at a row's end has to clear them again. Operations between whole images
 * demand equal dimensions and never resize.
 */
#include "imaging/pixel/bit_image.h"

#include "imaging/pixel/row_kernels.h"

#include <cstring>
#include <new>

namespace {

// For width 10, spare is 6 and the mask 0xC0, which keeps pixels 8 and 9. The outer % 8 turns the
// 8 of a full last byte into 0, giving 0xFF rather than an empty mask.
uint8_t LastByteMask(uint32_t width) {
    const uint32_t spare = (8 - width % 8) % 8;
    return static_cast<uint8_t>(0xFF << spare);
}

void MaskSpareBits(CBitImage& image) {
    if (image.stride == 0)
        return;
    const uint8_t mask = LastByteMask(image.width);
    for (uint32_t r = 0; r < image.rows; ++r)
        image.bits[r * image.stride + image.stride - 1] &= mask;
}

// One vertical pass: each row combined with its existing neighbours.
void VerticalPass(const CBitImage& in, CBitImage& out, bool dilate) {
    const uint32_t s = in.stride;
    const size_t n = s;
    for (uint32_t r = 0; r < in.rows; ++r) {
        uint8_t* o = &out.bits[r * s];
        // Neighbours are read from in, so out must be another buffer: in place, row r would
        // combine with the already changed row r - 1 and pixels would run down the image.
        std::memcpy(o, &in.bits[r * s], n);
        for (int d = -1; d <= 1; d += 2) {
            const int64_t nr = static_cast<int64_t>(r) + d;
            // A missing row is skipped, not taken as clear, so erosion does not eat in from the
            // top or bottom edge.
            if (nr < 0 || nr >= in.rows)
                continue;
            const uint8_t* p = &in.bits[nr * s];
            if (dilate)
                OrBytes(o, o, static_cast<int>(n), p);
            else
                AndBytes(o, o, static_cast<int>(n), p);
        }
    }
}

// Spread tables for k pixels: a byte's pixels widened by 0..k to each side, split into the
// part falling into the byte to the left, the byte itself and the byte to the right.
struct SpreadTables {
    uint8_t toLeft[256], self[256], toRight[256];
    SpreadTables(int k, bool dilate) {
        for (int v = 0; v < 256; ++v) {
            // The byte sits in the middle of a 24-bit window, so shifts spill into the bytes
            // beside it. Erosion is the dilation of the clear pixels, hence the complement here
            // and again below. Dilating v = 0x80 with k = 1 gives s = 0x1C000: toLeft 0x01, self
            // 0xC0, toRight 0. k must not exceed 8, the reach of one neighbouring byte.
            const uint32_t w = static_cast<uint32_t>(dilate ? v : (~v & 0xFF)) << 8;
            uint32_t s = 0;
            for (int j = 0; j <= k; ++j)
                s |= (w << j) | (w >> j);
            uint8_t l = static_cast<uint8_t>(s >> 16), m = static_cast<uint8_t>(s >> 8),
                    r = static_cast<uint8_t>(s);
            if (!dilate) {
                l = static_cast<uint8_t>(~l);
                m = static_cast<uint8_t>(~m);
                r = static_cast<uint8_t>(~r);
            }
            toLeft[v] = l;
            self[v] = m;
            toRight[v] = r;
        }
    }
};

void HorizontalPass(const CBitImage& in, CBitImage& out, int k, bool dilate) {
    const SpreadTables t(k, dilate);
    const uint32_t s = in.stride;
    for (uint32_t r = 0; r < in.rows; ++r) {
        const uint8_t* p = &in.bits[r * s];
        uint8_t* o = &out.bits[r * s];
        for (uint32_t i = 0; i < s; ++i) {
            // Pixels left of the row count as clear: no effect on a dilation, but an erosion
            // clears the first k pixels.
            const uint8_t left = i > 0 ? p[i - 1] : 0;
            uint8_t v = t.self[p[i]];
            if (dilate) {
                v |= t.toRight[left];
                if (i + 1 < s)
                    v |= t.toLeft[p[i + 1]];
            } else {
                v &= t.toRight[left];
                if (i + 1 < s)
                    v &= t.toLeft[p[i + 1]];
            }
            o[i] = v;
        }
    }
    // A dilation can push pixels into the spare bits, where the next pass would spread them back
    // into the image.
    MaskSpareBits(out);
}

// d may be a or b as well, since the kernels load each position before storing it. Spare bits that
// are 0 in both inputs stay 0 under all three operations.
bool CombineBitImages(CBitImage& d, const CBitImage& a, const CBitImage& b, int op) {
    if (!d.SameSize(a) || !d.SameSize(b))
        return false;
    const int n = static_cast<int>(d.ByteCount());
    if (op == 0)
        OrBytes(a.bits.get(), d.bits.get(), n, b.bits.get());
    else if (op == 1)
        AndBytes(a.bits.get(), d.bits.get(), n, b.bits.get());
    else
        XorBytes(a.bits.get(), d.bits.get(), n, b.bits.get());
    return true;
}

} // namespace

// An unchanged size keeps the buffer and its old pixels; a new buffer is uninitialised. On failure
// the image is left empty with zero dimensions, its former pixels gone.
bool CBitImage::Allocate(uint32_t w, uint32_t r) {
    if (bits && w == width && r == rows)
        return true;
    bits.reset();
    width = stride = rows = 0;
    const uint32_t s = (w + 7) / 8;
    const uint64_t size = static_cast<uint64_t>(s) * r;
    // Byte counts are handed to the kernels as int, so a larger buffer could not be described to
    // them.
    if (size > 0x7FFFFFFF)
        return false;
    if (size == 0) {
        width = w;
        rows = r;
        stride = s;
        return true;
    }
    bits.reset(new (std::nothrow) uint8_t[size]);
    if (!bits)
        return false;
    width = w;
    stride = s;
    rows = r;
    return true;
}

bool CBitImage::CopyFrom(const CBitImage& source) {
    if (!SameSize(source))
        return false;
    if (&source != this && ByteCount())
        std::memcpy(bits.get(), source.bits.get(), ByteCount());
    return true;
}

bool CBitImage::Clear() {
    if (ByteCount())
        std::memset(bits.get(), 0, ByteCount());
    return true;
}

// Counts whole bytes, so the result is right only while the spare bits are 0.
int CBitImage::CountSetBits() const {
    return CountBitsOfBytes(bits.get(), static_cast<int>(ByteCount()));
}

bool CBitImage::UnpackToBytes(uint8_t* destination, uint32_t rowStep, uint32_t destinationRows) const {
    if (rowStep < width || destinationRows < rows)
        return false;
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < width; ++x)
            destination[static_cast<size_t>(y) * rowStep + x] = GetPixel(x, y) ? 1 : 0;
    return true;
}

bool CBitImage::PackBytes(const uint8_t* source, uint32_t rowStep) {
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* s = source + static_cast<size_t>(y) * rowStep;
        uint8_t* o = &bits[y * stride];
        for (uint32_t i = 0; i < stride; ++i) {
            uint8_t v = 0;
            // Only the lowest bit of a source byte counts: 255 sets the pixel, 2 does not. The
            // width test leaves the spare bits 0.
            for (uint32_t b = 0; b < 8 && i * 8 + b < width; ++b)
                v |= static_cast<uint8_t>((s[i * 8 + b] & 1) << (7 - b));
            o[i] = v;
        }
    }
    return true;
}

bool CBitImage::InvertFrom(const CBitImage& source) {
    if (!SameSize(source))
        return false;
    NotBytes(static_cast<int>(ByteCount()), bits.get(), source.bits.get());
    // The complement has just set the spare bits.
    MaskSpareBits(*this);
    return true;
}

bool CBitImage::Dilate(int x, int y) {
    return Morph(x, y, true);
}
bool CBitImage::Erode(int x, int y) {
    return Morph(x, y, false);
}

// Works on scratch copies and writes back last, so a failed allocation leaves this image
// untouched. After each swap, in holds the newest result.
bool CBitImage::Morph(int x, int y, bool dilate) {
    if (x < 0)
        x = 0;
    if (y < 0)
        y = 0;
    if (x == 0 && y == 0)
        return true;
    CBitImage a, b;
    if (!a.Allocate(width, rows) || !b.Allocate(width, rows))
        return false;
    a.CopyFrom(*this);
    CBitImage* in = &a;
    CBitImage* out = &b;
    for (int i = 0; i < y; ++i) {
        VerticalPass(*in, *out, dilate);
        std::swap(in, out);
    }
    // One pass reaches at most 8 pixels, so x = 19 takes passes of 8, 8 and 3.
    for (int left = x; left > 0; left -= 8) {
        HorizontalPass(*in, *out, left > 8 ? 8 : left, dilate);
        std::swap(in, out);
    }
    CopyFrom(*in);
    return true;
}

int CBitImage::Skeleton(CBitImage& output) const {
    if (!SameSize(output) || !bits)
        return 0;
    CBitImage a, b, c, d;
    if (!a.Allocate(width, rows) || !b.Allocate(width, rows) || !c.Allocate(width, rows) ||
        !d.Allocate(width, rows))
        return 0;
    // Taken before output is cleared, so output may be this very image.
    d.CopyFrom(*this);
    output.Clear();
    // A = D eroded by the 3x3 cross; B = the pixels its opening removed.
    auto step = [&]() {
        // Both erosions start from d and are then ANDed, which gives the cross; chaining them
        // would erode by a full 3x3 square. The dilations below are joined by OR for the same
        // reason.
        HorizontalPass(d, a, 1, false);
        VerticalPass(d, c, false);
        BitImageAnd(a, a, c);
        HorizontalPass(a, b, 1, true);
        VerticalPass(a, c, true);
        BitImageOr(b, b, c);
        // The opening lies wholly within d, so XOR acts as a subtraction.
        BitImageXor(b, b, d);
        return b.CountSetBits();
    };
    int n = step();
    int iterations = 1;
    while (n != 0) {
        BitImageOr(output, output, b);
        d.CopyFrom(a);
        n = step();
        ++iterations;
    }
    return iterations;
}

bool BitImageOr(CBitImage& destination, const CBitImage& a, const CBitImage& b) {
    return CombineBitImages(destination, a, b, 0);
}
bool BitImageAnd(CBitImage& destination, const CBitImage& a, const CBitImage& b) {
    return CombineBitImages(destination, a, b, 1);
}
bool BitImageXor(CBitImage& destination, const CBitImage& a, const CBitImage& b) {
    return CombineBitImages(destination, a, b, 2);
}

bool CBitImage::ExtractRect(const CBitImage& source, int16_t x0, int16_t y0, int16_t x1, int16_t y1) {
    if (x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0 || !bits || !source.bits)
        return false;
    const uint32_t w = static_cast<uint32_t>(x1 - x0 + 1);
    const uint32_t h = static_cast<uint32_t>(y1 - y0 + 1);
    if (width < w || rows < h || static_cast<uint32_t>(x1) >= source.width ||
        static_cast<uint32_t>(y1) >= source.rows)
        return false;
    const uint32_t rowBytes = (w + 7) / 8;
    const uint32_t shift = static_cast<uint32_t>(x0) % 8;
    const uint8_t lastMask = w % 8 ? static_cast<uint8_t>(0xFF << (8 - w % 8)) : 0xFF;
    for (uint32_t r = 0; r < h; ++r) {
        const uint8_t* in = source.bits.get() + (static_cast<uint32_t>(y0) + r) * source.stride + x0 / 8;
        const uint8_t* inEnd = source.bits.get() + (static_cast<uint32_t>(y0) + r + 1) * source.stride;
        // Rows are packed at rowBytes, not at this image's stride, so GetPixel finds them only
        // where the two agree.
        uint8_t* out = bits.get() + r * rowBytes;
        for (uint32_t k = 0; k < rowBytes; ++k) {
            // With x0 = 3, out[0] takes the low five bits of in[0] and the top three of in[1]. The
            // inEnd test stops the read at the source row's end, beyond which no wanted pixel
            // lies.
            uint32_t v = static_cast<uint32_t>(in[k]) << shift;
            if (shift && in + k + 1 < inEnd)
                v |= in[k + 1] >> (8 - shift);
            out[k] = static_cast<uint8_t>(v);
        }
        out[rowBytes - 1] &= lastMask;
    }
    return true;
}
