/*
 * Holds the inner loops that work on plain byte rows: bitwise combination, table lookup, minimum
 * and maximum, differences and 3x3 convolution. The bitwise functions share one word-at-a-time
 * loop, and both convolutions share one that scales the sum before saturating it. Nothing here
 * checks pointers or lengths; a count of zero or less simply does nothing.
 */
#include "imaging/pixel/row_kernels.h"

#include "imaging/pixel/pixel_math.h"

#include <cstdlib>
#include <cstring>

namespace {

// Four bytes at a time as 32-bit words, then the tail.
template <typename Op> void WordWise(uint8_t* destination, const uint8_t* a, const uint8_t* b, int n, Op op) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t x, y;
        // memcpy allows unaligned buffers. Both words are loaded before the store, so the
        // destination may equal an input, but must not overlap it at an offset.
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, b + i, 4);
        const uint32_t r = op(x, y);
        std::memcpy(destination + i, &r, 4);
    }
    for (; i < n; ++i)
        destination[i] = static_cast<uint8_t>(op(a[i], b[i]));
}

// With clampNegative off, -300 becomes 300 and then 255; with it on, 0.
uint8_t Saturate(int sum, bool clampNegative) {
    if (sum < 0)
        sum = clampNegative ? 0 : -sum;
    return static_cast<uint8_t>(sum > 255 ? 255 : sum);
}

template <typename Scale>
void Convolve(const uint8_t* top, const uint8_t* middle, const uint8_t* bottom, uint8_t* out, int n,
              const int8_t* k, bool clampNegative, Scale scale) {
    for (int i = 0; i < n; ++i) {
        // The weights apply in the order given, without the flip of a mathematical convolution.
        // Nine products of at most 128 * 255 stay far within int.
        const int sum = k[0] * top[i] + k[1] * top[i + 1] + k[2] * top[i + 2] + k[3] * middle[i] +
                        k[4] * middle[i + 1] + k[5] * middle[i + 2] + k[6] * bottom[i] +
                        k[7] * bottom[i + 1] + k[8] * bottom[i + 2];
        out[i] = Saturate(scale(sum), clampNegative);
    }
}

} // namespace

// The destination is the second argument here but the first in AndBytesWithMask, and the compiler
// accepts swapped pointers whenever none of them is const.
void AndBytes(const uint8_t* a, uint8_t* destination, int n, const uint8_t* b) {
    WordWise(destination, a, b, n, [](uint32_t x, uint32_t y) { return x & y; });
}
void OrBytes(const uint8_t* a, uint8_t* destination, int n, const uint8_t* b) {
    WordWise(destination, a, b, n, [](uint32_t x, uint32_t y) { return x | y; });
}
void XorBytes(const uint8_t* a, uint8_t* destination, int n, const uint8_t* b) {
    WordWise(destination, a, b, n, [](uint32_t x, uint32_t y) { return x ^ y; });
}
void NotBytes(int n, uint8_t* destination, const uint8_t* source) {
    // The source is passed twice because the shared loop takes two inputs; the second is ignored.
    WordWise(destination, source, source, n, [](uint32_t x, uint32_t) { return ~x; });
}
void AndBytesWithMask(uint8_t* destination, int n, const uint8_t* source, uint8_t mask) {
    for (int i = 0; i < n; ++i)
        destination[i] = source[i] & mask;
}
void OrBytesWithMask(uint8_t* destination, int n, const uint8_t* source, uint8_t mask) {
    for (int i = 0; i < n; ++i)
        destination[i] = source[i] | mask;
}
// The total is an int and a byte adds up to 8, so n has to stay below 2^28 to rule out overflow.
int CountBitsOfBytes(const uint8_t* bytes, int n) {
    const uint8_t* table = BitCountTable();
    int total = 0;
    for (int i = 0; i < n; ++i)
        total += table[bytes[i]];
    return total;
}

void LookupRow(const uint8_t* source, int n, uint8_t* destination, const uint8_t* table) {
    for (int i = 0; i < n; ++i)
        destination[i] = table[source[i]];
}
void LookupRowMarking(const uint8_t* source, uint8_t* marks, uint8_t* destination, int n,
                      const uint8_t* table) {
    for (int i = 0; i < n; ++i) {
        destination[i] = table[source[i]];
        // Reads the source again after the store above, so destination must not be the source row,
        // or mapped values would be marked. Marks are only ever set, so they gather over several
        // rows until the caller clears them.
        marks[source[i]] = 1;
    }
}
// A product can reach 65025, so the sum is certain to fit for n up to 33025.
int32_t DotProductOfBytes(const uint8_t* a, const uint8_t* b, int n) {
    int32_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}
void MaxOfRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < n; ++i)
        out[i] = a[i] > b[i] ? a[i] : b[i];
}
void MinOfRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < n; ++i)
        out[i] = a[i] < b[i] ? a[i] : b[i];
}
void MaxOfThreeRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    for (int i = 0; i < n; ++i) {
        const uint8_t m = a[i] > b[i] ? a[i] : b[i];
        out[i] = m > c[i] ? m : c[i];
    }
}
void MinOfThreeRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
    for (int i = 0; i < n; ++i) {
        const uint8_t m = a[i] < b[i] ? a[i] : b[i];
        out[i] = m < c[i] ? m : c[i];
    }
}
void AbsDiffOfRows(uint8_t* out, int n, const uint8_t* a, const uint8_t* b) {
    // The bytes are subtracted as int, so 3 - 10 gives 7 rather than wrapping, and the result fits
    // a byte.
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(std::abs(a[i] - b[i]));
}
void MaxAbsDiffOfRowPairs(uint8_t* out, int n, const uint8_t* a, const uint8_t* b, const uint8_t* c,
                          const uint8_t* d) {
    for (int i = 0; i < n; ++i) {
        const int p = std::abs(a[i] - b[i]);
        const int q = std::abs(c[i] - d[i]);
        out[i] = static_cast<uint8_t>(p > q ? p : q);
    }
}

void Convolve3x3RowShift(const uint8_t* top, const uint8_t* middle, const uint8_t* bottom, uint8_t* out,
                         int n, const int8_t* kernel, int shift, bool clampNegative) {
    // A shift outside 0..31 is undefined for a 32-bit int, so it is clamped.
    const int s = shift < 0 ? 0 : (shift > 31 ? 31 : shift);
    Convolve(top, middle, bottom, out, n, kernel, clampNegative, [s](int sum) { return sum >> s; });
}

// Division rounds toward zero, whereas the shift rounds down: a sum of -3 halved gives -1 here and
// -2 there, so with clampNegative off the outputs are 1 and 2.
void Convolve3x3RowDivide(const uint8_t* top, const uint8_t* middle, const uint8_t* bottom, uint8_t* out,
                          int n, const int8_t* kernel, int divisor, bool clampNegative) {
    // A zero divisor would trap; it leaves the sum undivided.
    Convolve(top, middle, bottom, out, n, kernel, clampNegative,
             [divisor](int sum) { return divisor ? sum / divisor : sum; });
}
