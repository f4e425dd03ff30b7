// Ambrotex error correction and data decoding: the data cells as a bit stream, read straight and
// mirrored, at both correction levels and four quarter turns; 2 x 2 cell nibbles tiled and
// de-interleaved into 16-nibble blocks; Reed-Solomon over GF(16) (x^4 + x + 1) with an extension
// nibble tied to the last syndrome; a CRC-16 over the joined bytes; then the text expansion.
#include "codes/matrix/ambrotex_decoder.h"

#include <cstring>
#include <new>

namespace {

// alpha^i for x^4 + x + 1, alpha = 2.
constexpr uint8_t kExp[15] = {1, 2, 4, 8, 3, 6, 12, 11, 5, 10, 7, 14, 15, 13, 9};
// The logarithm of 0 is held as 17 and never used.
constexpr uint8_t kLog[16] = {17, 0, 1, 4, 2, 8, 5, 10, 3, 14, 9, 7, 6, 13, 11, 12};

// Division subtracts logarithms; adding 15 first keeps the index from going negative. For 1 / 2
// the logs are 0 and 1, the index is 14 and the result is 9, and 9 * 2 is indeed 1. A zero divisor
// gives 0 instead of an error, so callers must keep it out: AxCorrectWord tests its denominator,
// and BerlekampMassey only stores nonzero discrepancies in lastD.
int GfDiv(int a, int b) {
    if (a == 0 || b == 0)
        return 0;
    return kExp[(kLog[a] + 15 - kLog[b]) % 15];
}

// Bit 0 is the top bit of byte 0; PutBit uses the same order.
int GetBit(const uint8_t* bits, int index) {
    return (bits[index >> 3] >> (7 - (index & 7))) & 1;
}

// Only sets bits and never clears one, so the buffer must be zeroed before a stream is written
// into it.
void PutBit(uint8_t* bits, int index, int value) {
    if (value)
        bits[index >> 3] = static_cast<uint8_t>(bits[index >> 3] | (0x80 >> (index & 7)));
}

// S_i for i = 0..14 of the 15-nibble word, S_2t folded with the extension nibble.
void Syndromes(const uint8_t w[16], int t, uint8_t s[16]) {
    for (int i = 0; i < 15; ++i) {
        int sum = 0;
        // w[14 - k] is the coefficient of x^k, so w[0] belongs to x^14. AxCorrectWord relies on
        // this order when it turns a locator root back into an index.
        for (int k = 0; k < 15; ++k)
            sum ^= AxGfMul(w[14 - k], kExp[(i * k) % 15]);
        s[i] = static_cast<uint8_t>(sum);
    }
    // In an undamaged block w[15] equals S_2t of the other 15 nibbles, so the XOR makes this
    // syndrome 0 like the others.
    if (t > 0 && 2 * t < 15)
        s[2 * t] ^= w[15];
}

// Error locator C (C[0] = 1) over S_1..S_2t; its degree.
int BerlekampMassey(const uint8_t s[16], int t, uint8_t c[16]) {
    // b is the locator from before the last change of degree, lastD the discrepancy that went with
    // it, and m the number of steps since, which is the power of x that b is shifted by.
    uint8_t b[16] = {1};
    std::memset(c, 0, 16);
    c[0] = 1;
    int degree = 0, m = 1, lastD = 1;
    for (int n = 0; n < 2 * t; ++n) {
        // The discrepancy: how far the present locator is from predicting S_n+1 out of the
        // syndromes before it. At 0 the locator stands and only the shift grows.
        int d = s[n + 1];
        for (int i = 1; i <= degree; ++i)
            d ^= AxGfMul(c[i], s[n + 1 - i]);
        if (d == 0) {
            ++m;
            continue;
        }
        const int f = GfDiv(d, lastD);
        if (2 * degree <= n) {
            // The old locator must be saved before it is changed, because it becomes the new b.
            // With a single error the first step (n = 0) already comes here and raises the degree
            // from 0 to 1.
            uint8_t keep[16];
            std::memcpy(keep, c, 16);
            for (int i = 0; i + m < 16; ++i)
                c[i + m] ^= static_cast<uint8_t>(AxGfMul(f, b[i]));
            degree = n + 1 - degree;
            std::memcpy(b, keep, 16);
            lastD = d;
            m = 1;
        } else {
            for (int i = 0; i + m < 16; ++i)
                c[i + m] ^= static_cast<uint8_t>(AxGfMul(f, b[i]));
            ++m;
        }
    }
    return degree;
}

// Horner's rule from the highest coefficient down; addition in GF(16) is XOR.
int PolyAt(const uint8_t* p, int degree, int x) {
    int v = 0;
    for (int i = degree; i >= 0; --i)
        v = AxGfMul(v, x) ^ p[i];
    return v;
}

struct Layout {
    AxLayout a;
    int h = 0, g = 0, tiles = 0, rings = 0;
    bool ok = false;
};

// Works out how the h x h square of nibbles splits into g x g tiles plus single rings at the right
// and bottom. Size 12 has d = 10, h = 5, g = 2, two tiles per side and one ring: 2 * 2 + 1 = 5,
// and 16 + 9 nibbles fill the 25 places. When ok stays false the other fields must not be used.
Layout MakeLayout(int size, int t) {
    Layout l;
    l.a = AxGetLayout(size, t);
    const int d = l.a.d;
    if (d < 2)
        return l;
    l.h = d / 2;
    l.g = (size + 5) / 8;
    l.tiles = d / (2 * l.g);
    l.rings = (d % (2 * l.g)) / 2;
    // The blocks must take exactly the nibbles of the square (an odd side leaves a remainder).
    l.ok = l.g > 0 && l.h == l.tiles * l.g + l.rings && 16 * l.a.full + l.a.rest == l.h * l.h &&
           l.h * l.h <= 23 * 23;
    return l;
}

} // namespace

const int16_t kAxAmbrotexSizes[25] = {10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34,
                                      36, 38, 40, 42, 44, 46, 48, 56, 60, 76, 86, 96};
// Not ascending throughout: the odd sizes follow the even ones, so a search cannot stop at the
// first larger entry.
const int16_t kAxDataMatrixSizes[30] = {10, 12, 14, 16, 18, 20,  22,  24,  26,  32, 36, 40, 44, 48, 52,
                                        64, 72, 80, 88, 96, 104, 120, 132, 144, 9,  11, 13, 15, 17, 19};

// Takes negative exponents too: -1 wraps to 14 and gives 9, the inverse of 2.
int AxGfExp(int i) {
    return kExp[((i % 15) + 15) % 15];
}

int AxGfLog(int a) {
    return kLog[a & 15];
}

// Multiplies by adding logarithms modulo 15. Zero has no logarithm and is handled first. Operands
// are expected to be nibbles, 0 to 15.
int AxGfMul(int a, int b) {
    if (a == 0 || b == 0)
        return 0;
    return kExp[(kLog[a & 15] + kLog[b & 15]) % 15];
}

// Plain bit-by-bit division. The single byte 0x01 enters as 0x0100, reaches 0x8000 after seven
// shifts, and the eighth drops the top bit and leaves 0x8005.
uint16_t AxCrc16Value(int length, const uint8_t* bytes) {
    uint16_t crc = 0;
    for (int i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

// The meaning of length depends on check: when appending it excludes the CRC, and the buffer needs
// two bytes more; when checking it includes them. The check works because a CRC run over data
// followed by its own CRC, high byte first, ends at 0.
int AxCrc16(int length, uint8_t* bytes, int check) {
    if (length < 0 || !bytes)
        return -1;
    if (check == 0) {
        const uint16_t crc = AxCrc16Value(length, bytes);
        bytes[length] = static_cast<uint8_t>(crc >> 8);
        bytes[length + 1] = static_cast<uint8_t>(crc);
        return 0;
    }
    return AxCrc16Value(length, bytes) == 0 ? 0 : -1;
}

// Syndromes, locator, root search, then error values. The block is changed in place, so it may
// already be altered when the final check returns an error. t must be 1 to 7 for the 2t syndromes
// to exist.
int AxCorrectWord(uint8_t w[16], int t) {
    if (t <= 0 || 2 * t >= 15)
        return AX_ERR_UNCORRECTABLE;
    uint8_t s[16];
    Syndromes(w, t, s);
    bool clean = true;
    for (int i = 1; i < 2 * t; ++i)
        clean = clean && s[i] == 0;
    // S_1 .. S_2t-1 zero: the 15 nibbles form a codeword; only the extension nibble can be off,
    // and it carries no data.
    if (clean)
        return 0;
    uint8_t c[16];
    const int degree = BerlekampMassey(s, t, c);
    // A locator of degree above t means more errors than 2t syndromes can determine.
    if (degree > t)
        return AX_ERR_UNCORRECTABLE;
    // Evaluator: S(x) C(x) mod x^2t with S(x) = S_1 + S_2 x + ...
    uint8_t omega[16] = {};
    for (int i = 0; i < 2 * t; ++i)
        for (int j = 0; j <= i && j <= degree; ++j)
            omega[i] ^= static_cast<uint8_t>(AxGfMul(c[j], s[i - j + 1]));
    // Formal derivative: the odd terms.
    uint8_t derivative[16] = {};
    // In a field of characteristic 2 the even terms of the derivative vanish and the odd ones keep
    // their coefficient, moved down one power.
    for (int i = 1; i <= degree; i += 2)
        derivative[i - 1] = c[i];
    int corrected = 0;
    // Tries every nonzero field element. An error at x^k shows as a root alpha^-k, so j = 0 points
    // to w[14] and j = 1 to w[0], which is what (j + 14) % 15 yields.
    for (int j = 0; j < 15; ++j) {
        const int x = kExp[j];
        if (PolyAt(c, degree, x) != 0)
            continue;
        const int denominator = PolyAt(derivative, degree, x);
        if (denominator == 0)
            return AX_ERR_UNCORRECTABLE;
        // No extra power of x is needed because the syndromes start at S_1. For one error of value
        // e at position X, the evaluator is e * X and the derivative is X, so the quotient is e.
        const int value = GfDiv(PolyAt(omega, 2 * t - 1, x), denominator);
        w[(j + 14) % 15] ^= static_cast<uint8_t>(value);
        ++corrected;
    }
    // Recomputing the syndromes catches a locator with fewer roots than its degree and other false
    // corrections. S_2t is left out, as in the first test, since a damaged extension nibble alone
    // upsets it.
    Syndromes(w, t, s);
    for (int i = 1; i < 2 * t; ++i)
        if (s[i] != 0)
            return AX_ERR_UNCORRECTABLE;
    return corrected;
}

// Size 12 with t = 2: 100 bits make one full block and 9 further nibbles, which hold 4 whole
// bytes; 2 of these are data, so the payload is 6 + 2 - 2 = 6 bytes. With t = 4 the short block
// has no data left and the payload is 2. Only shortData and payload depend on t.
AxLayout AxGetLayout(int size, int t) {
    AxLayout l;
    l.d = size - 2;
    if (l.d < 0)
        l.d = 0;
    l.n = l.d * l.d;
    l.full = l.n / 64;
    l.rest = (l.n % 64) / 4;
    l.restBytes = (l.n % 64) / 8;
    l.shortData = l.restBytes >= t ? l.restBytes - t : 0;
    l.payload = l.full * (8 - t) + l.shortData - 2;
    return l;
}

int AxUnpackNibbles(int size, const uint8_t* bits, uint8_t* nibbles) {
    // The level passed here is arbitrary, since the fields used below do not depend on it.
    const Layout l = MakeLayout(size, 2);
    if (!l.ok)
        return AX_ERR_UNCORRECTABLE;
    const int d = l.a.d, h = l.h, g = l.g;
    uint8_t square[23 * 23];
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < h; ++c) {
            // The four cells of a nibble are read top left, top right, bottom left, bottom right,
            // from high bit to low.
            const int top = 2 * r * d + 2 * c, bottom = top + d;
            square[r * h + c] = static_cast<uint8_t>(GetBit(bits, top) << 3 | GetBit(bits, top + 1) << 2 |
                                                     GetBit(bits, bottom) << 1 | GetBit(bits, bottom + 1));
        }
    uint8_t list[23 * 23];
    int n = 0;
    for (int tr = 0; tr < l.tiles; ++tr)
        for (int tc = 0; tc < l.tiles; ++tc)
            for (int r = 0; r < g; ++r)
                for (int c = 0; c < g; ++c)
                    list[n++] = square[(tr * g + r) * h + tc * g + c];
    // Each ring adds column k and row k in turn, working towards their shared corner, which comes
    // last. For size 12 the order is (0,4), (4,0), (1,4), (4,1) and so on to (4,4).
    for (int k = l.tiles * g; k < h; ++k) {
        for (int j = 0; j < k; ++j) {
            list[n++] = square[j * h + k];
            list[n++] = square[k * h + j];
        }
        list[n++] = square[k * h + k];
    }
    // Group j holds nibble j of every full block, then (j < R) nibble j of the short block.
    const int blocks = l.a.full, rest = l.a.rest;
    n = 0;
    // Interleaving spreads neighbouring cells over different blocks, so local damage is shared
    // out. With one full block and rest = 9, the two blocks alternate for nine rounds and the last
    // seven nibbles all go to the full block.
    for (int j = 0; j < 16; ++j) {
        for (int i = 0; i < blocks; ++i)
            nibbles[i * 16 + j] = list[n++];
        if (j < rest)
            nibbles[blocks * 16 + j] = list[n++];
    }
    return 0;
}

// Returns the text length, which may be 0, or a negative code. bits must hold the whole square,
// and text needs room for the payload and a closing zero.
int AxDecodeData(int size, int t, const uint8_t* bits, char* text, AxContext* ctx) {
    const Layout l = MakeLayout(size, t);
    ctx->previousCount = ctx->errorCount;
    ctx->errorCount = 0.0;
    int code = 0;
    // The largest accepted size, 48, fills 33 full blocks and one more nibble, within these 34
    // blocks.
    uint8_t nibbles[34 * 16] = {};
    uint8_t* payload = ctx->payload;
    int bytes = 0, corrected = 0;
    if (!l.ok || l.a.payload < 0 || AxUnpackNibbles(size, bits, nibbles) != 0) {
        code = AX_ERR_UNCORRECTABLE;
    } else {
        const int dataNibbles = 2 * (8 - t);
        for (int i = 0; i < l.a.full; ++i) {
            uint8_t* word = nibbles + i * 16;
            const int r = AxCorrectWord(word, t);
            if (r < 0)
                code = AX_ERR_UNCORRECTABLE;
            else
                corrected += r;
            for (int k = 0; k < dataNibbles; k += 2)
                payload[bytes++] = static_cast<uint8_t>(word[k] << 4 | word[k + 1]);
        }
        const int s = l.a.shortData;
        if (s > 0) {
            uint8_t word[16] = {};
            // The short block is a shortened codeword: its nibbles go to the end of the word, so
            // the check nibbles sit in their usual places and the unused front counts as zeros. In
            // the size 12, t = 2 example 8 nibbles are placed from word[8] on, and the ninth is
            // not used.
            const int placed = 2 * s + 2 * t;
            std::memcpy(word + 16 - placed, nibbles + l.a.full * 16, static_cast<size_t>(placed));
            const int r = AxCorrectWord(word, t);
            if (r < 0)
                code = AX_ERR_UNCORRECTABLE;
            else
                corrected += r;
            for (int k = 0; k < 2 * s; k += 2)
                payload[bytes++] =
                    static_cast<uint8_t>(word[16 - placed + k] << 4 | word[16 - placed + k + 1]);
        }
        if (code == 0 && AxCrc16(l.a.payload + 2, payload, 1) != 0)
            code = AX_ERR_CRC;
    }
    if (code != 0) {
        // A count of 0 or more from an earlier attempt survives this failure; a negative one is
        // replaced by the newest code.
        ctx->errorCount = ctx->previousCount >= 0 ? ctx->previousCount : code;
        return code;
    }
    // Trailing zero bytes are taken as padding, so a payload of nothing but zeros has length 0.
    int length = l.a.payload;
    while (length > 0 && payload[length - 1] == 0)
        --length;
    // The negative code of a failed attempt must not be subtracted from the corrections: after -2,
    // a decode with 3 corrected nibbles reports 3.
    ctx->errorCount = corrected + (ctx->previousCount > 0 ? ctx->previousCount : 0.0);
    std::memcpy(text, payload, static_cast<size_t>(length));
    text[length] = 0;
    return length;
}

// bits must be a full kAxBitBytes buffer, as all of it is copied whatever the size. An empty
// payload also ends the search, since 0 is not an error; if all four turns fail, the code of the
// last one is returned.
int AxDecodeRotations(int size, int t, const uint8_t* bits, char* text, AxContext* ctx) {
    const int d = size - 2;
    if (d < 1 || d * d > kAxBitBytes * 8)
        return AX_ERR_UNCORRECTABLE;
    uint8_t current[kAxBitBytes];
    std::memcpy(current, bits, sizeof current);
    int result = AX_ERR_UNCORRECTABLE;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (attempt > 0) {
            uint8_t* turned = ctx->turned;
            std::memset(turned, 0, kAxBitBytes);
            int n = 0;
            // Reading the columns from last to first, each from the top, turns the square a
            // quarter counterclockwise. The turns add up, because each starts from the previous
            // result.
            for (int c = d - 1; c >= 0; --c)
                for (int r = 0; r < d; ++r)
                    PutBit(turned, n++, GetBit(current, r * d + c));
            std::memcpy(current, turned, sizeof current);
        }
        result = AxDecodeData(size, t, current, text, ctx);
        if (result >= 0) {
            ctx->rotation = attempt;
            return result;
        }
    }
    return result;
}

int AxDecodeMatrixCore(const uint8_t* cells, int columns, int rows, AxContext* ctx) {
    if (!cells || !ctx || !ctx->text || columns < 3 || rows < 3 || columns > kAxMaxCells ||
        rows > kAxMaxCells)
        return AX_ERR_UNCORRECTABLE;
    const int level = ctx->symbol.w[AX_EDAC_LEVEL];
    // Level 1 tries only t = 2, level 0 tries 4 and then 2, and any other value only 4; a 0 entry
    // is skipped.
    const int levels[2] = {level == 1 ? 2 : 4, level == 0 ? 2 : 0};
    const int size = columns == rows ? columns : 14;
    for (int pass = 0; pass < 2; ++pass) {
        for (int t : levels) {
            if (t == 0)
                continue;
            uint8_t* bits = ctx->bits;
            std::memset(bits, 0, kAxBitBytes);
            int n = 0;
            for (int i = 1; i <= rows - 2; ++i) {
                // The second pass reads the rows from the bottom up, which gives the mirror image;
                // the four rotations then cover its other orientations. The outermost cells are
                // left out in both passes.
                const int r = pass == 0 ? i : rows - 1 - i;
                for (int c = 1; c <= columns - 2; ++c)
                    PutBit(bits, n++, cells[r * kAxMatrixStride + c] != 0);
            }
            const int length = AxDecodeRotations(size, t, bits, ctx->text, ctx);
            if (length > 0) {
                ctx->pass = pass;
                ctx->level = t;
                ctx->payloadLength = length;
                ctx->lastCode = 0;
                // payloadLength keeps the length before expansion, so it can differ from the
                // length of the final text.
                AxExpandText(length, ctx->symbol.w[AX_COMPRESSION], ctx->text);
                return 0;
            }
            // An empty text does not end the search: the remaining levels and the mirrored pass
            // are still tried.
            ctx->lastCode = length == 0 ? AX_ERR_EMPTY : length;
        }
    }
    return AX_ERR_UNCORRECTABLE;
}

// Text that is too long, or a mode other than -1 and -2, is left as it stands without any report.
// The result is built in a separate buffer because it is longer than its source and would
// overwrite bytes not yet read.
void AxExpandText(int length, int mode, char* text) {
    constexpr int kArea = 300;
    if (mode == 0 || length >= kArea || length < 0)
        return;
    char out[kArea];
    int n = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    if (mode == -1) {
        // Two characters per byte and the closing zero: at most 149 bytes fit. Byte 0x42 becomes
        // "42".
        if (2 * length + 1 > kArea)
            return;
        for (int i = 0; i < length; ++i) {
            out[n++] = static_cast<char>('0' + (bytes[i] >> 4));
            out[n++] = static_cast<char>('0' + (bytes[i] & 15));
        }
    } else if (mode == -2) {
        static const char kSixBit[65] =
            "\0!\" $%&'*+,-.\r/\n0123456789:;<=>_@ABCDEFGHIJKLMNOPQRSTUVWXYZ(#)~\\";
        const int total = 8 * length;
        if ((total + 5) / 6 + 1 > kArea)
            return;
        // Takes six bits at a time and fills up with zeros past the end. The byte 0x84 gives
        // 100001, which is 33 and so 'A'; the two bits left are 0 and add nothing.
        for (int at = 0; at < total; at += 6) {
            int value = 0;
            for (int k = 0; k < 6; ++k)
                value =
                    value << 1 | (at + k < total ? (bytes[(at + k) >> 3] >> (7 - ((at + k) & 7))) & 1 : 0);
            // Past the bytes, carried bits that are all 0 make no more characters.
            if (at + 6 > total && value == 0)
                break;
            out[n++] = kSixBit[value];
        }
    } else {
        return;
    }
    std::memcpy(text, out, static_cast<size_t>(n));
    text[n] = 0;
}

// ---- context and matrix entry ----

AxContext* AxAllocContext() {
    // The parentheses matter: they zero the large arrays, which have no initializers of their own.
    // The caller releases the context with AxFreeContext.
    AxContext* ctx = new (std::nothrow) AxContext();
    if (!ctx)
        return nullptr;
    // The limits in the first words of the extra area: rows, columns, cells per side.
    const int16_t limits[3] = {kAxMaxHeight, kAxMaxWidth, kAxMaxCells};
    std::memcpy(ctx->extra.b, limits, sizeof limits);
    return ctx;
}

void AxFreeContext(AxContext* ctx) {
    delete ctx;
}

namespace {

// A null pointer resets its record to zeros, so no settings remain from an earlier call. This
// includes the limits AxAllocContext wrote into extra.
void CopyRecords(AxContext* ctx, const AxSymbolRecord* symbol, const AxOptionsRecord* options,
                 const AxDrawRecord* draw, const AxExtraRecord* extra) {
    ctx->draw = draw ? *draw : AxDrawRecord{};
    ctx->symbol = symbol ? *symbol : AxSymbolRecord{};
    ctx->options = options ? *options : AxOptionsRecord{};
    ctx->extra = extra ? *extra : AxExtraRecord{};
}

} // namespace

int16_t AxDecodeMatrix(const uint8_t* matrix, char* text, const AxSymbolRecord* symbol,
                       const AxOptionsRecord* options, const AxDrawRecord* draw, const AxExtraRecord* extra,
                       AxContext* ctx) {
    if (!ctx)
        return -1;
    // -4 stands for no attempt made. It remains when the core refuses the shape before decoding: a
    // 2 x 2 matrix passes the size test below but returns -4.
    ctx->errorCount = ctx->previousCount = -4.0;
    CopyRecords(ctx, symbol, options, draw, extra);
    ctx->text = text;
    if (!matrix)
        return AX_ERR_NO_MATRIX;
    if (!text)
        return AX_ERR_NOT_ATTEMPTED;
    text[0] = 0;
    int16_t columns = 0, rows = 0;
    // Copied bytewise because the record may not be aligned for 16-bit reads; the values are in
    // the machine's own byte order.
    std::memcpy(&columns, matrix + 2, 2);
    std::memcpy(&rows, matrix + 4, 2);
    // The block holds at most 48 x 48 cells; a larger claim is refused before any cell is read.
    if (columns < 1 || rows < 1 || columns > kAxMaxCells || rows > kAxMaxCells)
        return AX_ERR_SIZE;
    const int r = AxDecodeMatrixCore(matrix + 6, columns, rows, ctx);
    ctx->triedColumns = columns;
    ctx->triedRows = rows;
    const int count = static_cast<int>(ctx->errorCount);
    // A failed decode never reports a count as success (an empty payload leaves one behind).
    if (r != 0)
        return static_cast<int16_t>(count < 0 ? count : AX_ERR_EMPTY);
    return static_cast<int16_t>(count < 0 ? 0 : count);
}

// Coordinates are cut to 16 bits; without a context all eight values are 0.
void AxGetCorners(const AxContext* ctx, int16_t corners[8]) {
    for (int i = 0; i < 4; ++i) {
        corners[2 * i] = ctx ? static_cast<int16_t>(ctx->corners[i].x) : 0;
        corners[2 * i + 1] = ctx ? static_cast<int16_t>(ctx->corners[i].y) : 0;
    }
}

double AxGetErrorCount(const AxContext* ctx) {
    return ctx ? ctx->errorCount : -4.0;
}

// The hooks touch no state and return the constant 1.
int AxHookPreprocessBegin() {
    return 1;
}
int AxHookPreprocessEnd() {
    return 1;
}
int AxHookSearchBegin() {
    return 1;
}
int AxHookSearchEnd() {
    return 1;
}
int AxHookFindBegin() {
    return 1;
}
int AxHookFindEnd() {
    return 1;
}
int AxHookStepABegin() {
    return 1;
}
int AxHookStepAEnd() {
    return 1;
}
int AxHookStepBBegin() {
    return 1;
}
int AxHookStepBEnd() {
    return 1;
}
int AxHookStepCBegin() {
    return 1;
}
int AxHookStepCEnd() {
    return 1;
}
int AxHookStepDBegin() {
    return 1;
}
int AxHookStepDEnd() {
    return 1;
}
int AxHookSampleBegin() {
    return 1;
}
int AxHookSampleEnd() {
    return 1;
}
int AxHookDecodeBegin() {
    return 1;
}
int AxHookDecodeEnd() {
    return 1;
}
