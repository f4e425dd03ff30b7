// The data of a composite symbol's 2-D component: a bit stream (CC-A's codewords in base 928,
// CC-B's and CC-C's bytes) holding GS1 element strings in a compact encodation, written out as
// the element strings with a GS between variable-length fields.
#include "codes/linear/pdf417/pdf417.h"

#include <cstdio>
#include <vector>

namespace {

constexpr int kMaxBits = 1600;
constexpr char kGs = 29;

// Holds one bit per vector element; the position moves only on a Read that succeeds and on Back.
class CBitStream {
public:
    explicit CBitStream(std::vector<uint8_t> bits) : m_bits(std::move(bits)) {}
    int Left() const { return static_cast<int>(m_bits.size()) - m_pos; }
    // The next n bits, most significant first; -1 when fewer are left.
    int Peek(int n) const {
        if (n > Left())
            return -1;
        int v = 0;
        for (int i = 0; i < n; ++i)
            v = v * 2 + m_bits[size_t(m_pos + i)];
        return v;
    }
    // A shortage moves nothing, so a caller may make several reads in a row and test each result
    // afterwards.
    int Read(int n) {
        const int v = Peek(n);
        if (v >= 0)
            m_pos += n;
        return v;
    }
    void Back(int n) { m_pos -= n; }

private:
    std::vector<uint8_t> m_bits;
    int m_pos = 0;
};

enum { BITS_NUMERIC = 5, BITS_ALPHA = 6, BITS_ISO646 = 7, BITS_AI90 = 8 };

void Digits2(std::string& out, int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
}

} // namespace

// For CC-A this is the number of data codewords and bounds the loop over the matrix. For the other
// kinds it is 16-bit words rounded up, 5 bytes giving 3, and the bit decoder only checks it for an
// error.
int CPDF417::CompositeLength() {
    if (m_kind == PDF_KIND_CCA) {
        const int m = m_rows * m_columns - m_k;
        return m >= 6 && m <= 20 ? m : PDF_ERR_VALUE;
    }
    if (m_kind == PDF_KIND_CCB || m_kind == PDF_KIND_CCC) {
        // Counted from the bytes byte compaction produced: the padding after them is no data.
        const int bytes = static_cast<int>(m_compositeBytes.size());
        return bytes > 0 ? (bytes + 1) / 2 : PDF_ERR_VALUE;
    }
    return PDF_ERR_VALUE;
}

// Gathers the bits, reads the header, then decodes the rest mode by mode. The text is complete
// only on 0: an early error leaves out untouched, a later one leaves it partial.
int CPDF417::DecodeCompositeBits(std::string& out) {
    const int length = CompositeLength();
    if (length < 0)
        return PDF_ERR_VALUE;
    if (Expired())
        return PDF_ERR_DEADLINE;
    std::vector<uint8_t> bits;
    if (m_kind == PDF_KIND_CCA) {
        // Groups of up to seven codewords, each a base-928 number of 10 g - 1 bits.
        for (int i = 0; i < length; i += 7) {
            const int g = std::min(7, length - i);
            // 928 to the 7th power is just over 2 to the 69th, so a full group would overflow 64
            // bits.
            unsigned __int128 v = 0;
            for (int j = 0; j < g; ++j) {
                const int c = m_matrix[size_t(i + j)];
                if (c < 0 || c >= 928)
                    return PDF_ERR_VALUE;
                v = v * 928 + static_cast<unsigned>(c);
            }
            // Seven codewords give 69 bits, so 20 give 69 + 69 + 59 = 197. Values that need more
            // than n bits are refused: a lone codeword has 9, so 512 and up fail.
            const int n = 10 * g - 1;
            if (static_cast<int>(bits.size()) + n > kMaxBits || (n < 128 && (v >> n) != 0))
                return PDF_ERR_VALUE;
            for (int b = n - 1; b >= 0; --b)
                bits.push_back(static_cast<uint8_t>((v >> b) & 1));
        }
    } else {
        // The stream is exactly the bytes collected. Padding an odd count to a whole 16-bit word
        // would add eight bits the encoder never counted: its last lone digit, written in 4 bits
        // because at most 6 were left, would then be read as part of a 7-bit pair.
        for (const uint8_t byte : m_compositeBytes)
            for (int b = 7; b >= 0; --b)
                bits.push_back(static_cast<uint8_t>((byte >> b) & 1));
    }
    CBitStream in(std::move(bits));
    out.clear();
    // Lengths of out: prefixMark just after a prefix that ends in the lot number's 10, 0 without
    // one; gsMark just after the last GS.
    size_t prefixMark = 0, gsMark = 0;
    // An AI named in the header but held back until the first FNC1 ends the AI 90 field.
    int pendingAi = 0;
    int mode = BITS_NUMERIC;
    // Encodation method: 0 general purpose, 10 and 11 the two with a compressed prefix.
    if (in.Peek(1) == 1) {
        in.Read(1);
        if (in.Read(1) == 0) {
            // Bits 11 mean no date. No real date opens with them: the largest, 99 * 384 + 11 * 32
            // + 31 = 38399, is below 49152, where 16-bit values begin with 11.
            if (in.Peek(2) == 3) {
                in.Read(2);
                out += "10";
            } else {
                const int d = in.Read(16);
                const int flag = in.Read(1);
                if (d < 0 || flag < 0)
                    return PDF_ERR_VALUE;
                out += flag ? "17" : "11";
                // The date is year * 384 + (month - 1) * 32 + day: 9650 gives 25, 02 and 18.
                Digits2(out, d / 384);
                Digits2(out, (d % 384) / 32 + 1);
                Digits2(out, d % 32);
                out += "10";
            }
            prefixMark = out.size();
        } else {
            out += "90";
            // Codes of unequal length: 0 is alpha, 10 numeric, 11 the letters mode. Peeking two
            // bits first lets a 0 use up one bit only.
            const int start = in.Peek(2);
            if (start == 2 || start == 3) {
                in.Read(2);
                mode = start == 2 ? BITS_NUMERIC : BITS_AI90;
            } else if (in.Read(1) == 0) {
                mode = BITS_ALPHA;
            } else {
                return PDF_ERR_VALUE;
            }
            // By the same scheme 0 means no held AI, 10 means 21 and 11 means 8004.
            const int ai = in.Peek(2);
            if (ai == 2 || ai == 3) {
                in.Read(2);
                pendingAi = ai == 2 ? 21 : 8004;
            } else if (in.Read(1) < 0) {
                return PDF_ERR_VALUE;
            }
            // A number up to 30 is followed by a 4-bit index into sixteen letters: 12 then 0 gives
            // 12B. The value 31 is an escape to a 10-bit number and a 5-bit letter.
            const int v = in.Read(5);
            if (v < 0)
                return PDF_ERR_VALUE;
            // The digits before the letter never start with 0, so a number 0 says there are none.
            char number[16];
            if (v <= 30) {
                if (v > 0) {
                    std::snprintf(number, sizeof number, "%d", v);
                    out += number;
                }
                const int letter = in.Read(4);
                if (letter < 0)
                    return PDF_ERR_VALUE;
                out += "BDHIJKLNPQRSTVWZ"[letter];
            } else {
                const int a = in.Read(8), b = in.Read(2);
                const int letter = in.Read(5);
                if (a < 0 || b < 0 || letter < 0)
                    return PDF_ERR_VALUE;
                if (4 * a + b > 0) {
                    std::snprintf(number, sizeof number, "%d", 4 * a + b);
                    out += number;
                }
                out += static_cast<char>('A' + letter);
            }
        }
    } else {
        in.Read(1);
    }
    // Ends a field with a GS, unless out still stops at the prefix and alwaysGs is off. Without a
    // prefix the mark is 0, so an FNC1 while out is empty writes no GS. A held AI follows once.
    const auto fnc1 = [&](bool alwaysGs) {
        if (!alwaysGs && out.size() == prefixMark) {
            // Right after the prefix: the lot number is empty, its "10" goes.
            if (prefixMark >= 2)
                out.resize(prefixMark - 2);
        } else {
            out += kGs;
            gsMark = out.size();
        }
        if (pendingAi) {
            out += pendingAi == 21 ? "21" : "8004";
            pendingAi = 0;
        }
    };
    for (int steps = 0;; ++steps) {
        if (steps % 10 == 9 && Expired())
            return PDF_ERR_DEADLINE;
        const int left = in.Left();
        if (mode == BITS_NUMERIC) {
            if (left < 4)
                break;
            // Four zero bits switch to alpha and must be tested before a pair is read: pair codes
            // start at 8, so none begins with 0000.
            if (in.Peek(4) == 0) {
                in.Read(4);
                mode = BITS_ALPHA;
                continue;
            }
            if (left > 6) {
                // A pair is 8 + 11 * first + second, where 10 stands for FNC1: 48 leaves 40, thus
                // 3 and 7.
                const int d = in.Read(7) - 8;
                if (d < 0)
                    return PDF_ERR_VALUE;
                for (const int digit : {d / 11, d % 11}) {
                    if (digit == 10)
                        fnc1(false);
                    else
                        out += static_cast<char>('0' + digit);
                }
            } else {
                // With four to six bits left no pair fits; a last lone digit is stored plus one,
                // so 4 gives 3.
                const int v = in.Read(4);
                if (v > 0)
                    out += static_cast<char>('0' + v - 1);
                break;
            }
        } else if (mode == BITS_ALPHA) {
            if (left <= 4)
                break;
            int v;
            if (in.Peek(1) == 1) {
                // Five bits can't hold a six-bit character. Numeric mode then reads four of them
                // and ends the loop, since the leading 1 rules out a switch back to alpha.
                if (left < 6) {
                    mode = BITS_NUMERIC;
                    continue;
                }
                v = in.Read(6);
            } else if (in.Peek(3) == 0) {
                in.Read(3);
                mode = BITS_NUMERIC;
                continue;
            } else {
                v = in.Read(5);
            }
            if (v == 4) {
                mode = BITS_ISO646;
            } else if (v >= 5 && v <= 14) {
                out += static_cast<char>('0' + v - 5);
            } else if (v == 15) {
                fnc1(false);
                mode = BITS_NUMERIC;
            } else if (v >= 32 && v <= 57) {
                out += static_cast<char>('A' + v - 32);
            } else if (v >= 58 && v <= 62) {
                out += "*,-./"[v - 58];
            } else if (v == 63) {
                out += "~?";
            } else {
                return PDF_ERR_VALUE;
            }
        } else if (mode == BITS_ISO646) {
            if (left <= 4)
                break;
            if (in.Peek(3) == 0) {
                in.Read(3);
                mode = BITS_NUMERIC;
                continue;
            }
            // The first five bits tell the width: 16 to 28 open 7-bit codes 64 (A) to 115 (z), 29
            // and up open 8-bit codes from 232, the rest are whole 5-bit codes.
            const int v5 = in.Peek(5);
            int v;
            if (v5 >= 16 && v5 <= 28)
                v = in.Read(7);
            else if (v5 >= 29)
                v = in.Read(8);
            else
                v = in.Read(5);
            if (v < 0)
                return PDF_ERR_VALUE;
            if (v == 4) {
                mode = BITS_ALPHA;
            } else if (v >= 5 && v <= 14) {
                out += static_cast<char>('0' + v - 5);
            } else if (v == 15) {
                fnc1(false);
                mode = BITS_NUMERIC;
            } else if (v >= 64 && v <= 89) {
                out += static_cast<char>('A' + v - 64);
            } else if (v >= 90 && v <= 115) {
                out += static_cast<char>('a' + v - 90);
            } else if (v >= 232 && v <= 252) {
                out += "!\"%&'()*+,-./:;<=>?_ "[v - 232];
            } else if (v == 253) {
                out += '~';
                out += static_cast<char>(253);
            } else {
                return PDF_ERR_VALUE;
            }
        } else { // AI 90 letters
            if (left <= 4)
                break;
            // Letters and FNC1 take 5 bits, digits 6. Values 26 to 30 are a digit's first five
            // bits, so they are given back and read again: 28 becomes 56 or 57, digit 4 or 5.
            const int v = in.Read(5);
            if (v <= 25) {
                out += static_cast<char>('A' + v);
            } else if (v == 31) {
                fnc1(true);
                mode = BITS_NUMERIC;
            } else if (left > 5) {
                in.Back(5);
                const int w = in.Read(6);
                if (w < 52 || w > 61)
                    return PDF_ERR_VALUE;
                out += static_cast<char>('0' + w - 52);
            } else {
                break;
            }
        }
    }
    // A last FNC1 separates nothing.
    if (gsMark > 0 && out.size() == gsMark)
        out.pop_back();
    return 0;
}
