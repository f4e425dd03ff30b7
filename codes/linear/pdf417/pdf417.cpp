/*
 * Turns measured edges into PDF417-family codewords, and a filled codeword matrix into text. Row
 * indicator votes settle a symbol's rows, columns and correction level. SetSymbol sizes m_matrix
 * with every cell -1, the row capture fills it, CorrectErrors repairs it in place and DecodeData
 * walks the result; the walk relies on that order, since it reads the matrix as corrected. It
 * keeps its place in m_index and its state in pairs: a latched mode and sub-mode that last, and
 * current ones that a shift changes for a single step. Linked composite symbols collect their
 * bytes aside and finish in DecodeCompositeBits.
 */
#include "codes/linear/pdf417/pdf417.h"

#include "codes/linear/pdf417/pdf417_tables.h"
#include "codes/linear/pdf417/pdf_reed_solomon.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

void CVotes::Reset() {
    for (int i = 0; i < 5; ++i) {
        m_values[i] = -1;
        m_counts[i] = 0;
    }
    m_candidates = m_highest = 0;
    m_winner = -1;
}

// The winner changes only when a count rises above the highest so far. The votes 7, 9, 9, 7 leave
// 9 in the lead, since the last 7 merely draws level at two.
void CVotes::Vote(int value) {
    for (int i = 0; i < m_candidates; ++i) {
        if (m_values[i] != value)
            continue;
        ++m_counts[i];
        if (m_counts[i] > m_highest) {
            m_highest = m_counts[i];
            m_winner = value;
        }
        return;
    }
    // Once five candidates are held a new value is dropped, while those already listed go on
    // gaining votes.
    if (m_candidates >= 5)
        return;
    m_values[m_candidates] = static_cast<int16_t>(value);
    m_counts[m_candidates++] = 1;
    if (m_highest < 1) {
        m_highest = 1;
        m_winner = value;
    }
}

void CPDFStdInfo::Reset() {
    CPDFInfo::Reset();
    for (auto& v : m_votes)
        v.Reset();
    m_level = m_rowGroups = m_rowRest = -1;
}

// An indicator codeword is 30 times the row's group of three plus a value v of 0 to 29, whose
// meaning depends on cluster and side. Left codeword 67 in cluster 3 has v = 7, so it votes for
// level 7 / 3 = 2 and rest 7 % 3 = 1, and names row 67 / 30 * 3 + 1 = 7, counted from 0. A
// codeword or cluster out of range casts no vote.
int CPDFStdInfo::VoteIndicator(int c, int cluster, bool right) {
    if (c < 0 || c >= 900 || (cluster != 0 && cluster != 3 && cluster != 6))
        return -1;
    const int v = c % 30;
    // The three quantities rotate over the clusters; the right side is the left one moved by a cluster.
    const int slot = (cluster / 3 + (right ? 2 : 0)) % 3;
    if (slot == 0) {
        m_votes[0].Vote(v);
    } else if (slot == 1) {
        m_votes[1].Vote(v / 3);
        m_votes[2].Vote(v % 3);
    } else {
        m_votes[3].Vote(v + 1);
    }
    Recompute();
    return c / 30 * 3 + cluster / 3;
}

// Rebuilds the derived fields from the current winners, so a later vote can still overturn an
// earlier size. Winners of 4 groups, rest 1 and 10 columns give 3 * 4 + 1 + 1 = 14 rows and n =
// 140.
void CPDFStdInfo::Recompute() {
    m_rowGroups = static_cast<int16_t>(m_votes[0].m_winner);
    m_level = static_cast<int16_t>(m_votes[1].m_winner);
    m_rowRest = static_cast<int16_t>(m_votes[2].m_winner);
    if (m_rowGroups < 0 || m_rowRest < 0 || m_votes[3].m_winner < 0) {
        m_rows = m_columns = -1;
        m_n = -1;
    } else {
        m_rows = static_cast<int16_t>(3 * m_rowGroups + m_rowRest + 1);
        m_columns = static_cast<int16_t>(m_votes[3].m_winner);
        m_n = m_rows * m_columns;
    }
    // Levels 0 to 8 mean 2 to 512 correction codewords. A v of 27 to 29 votes for level 9, which
    // leaves k at -1 and so keeps IsComplete false.
    m_k = m_level >= 0 && m_level <= 8 ? 1 << (m_level + 1) : -1;
}

bool CPDFStdInfo::IsComplete(bool lenient) const {
    if (m_k < 0 || m_n < 0 || m_rows < 0 || m_columns < 1)
        return false;
    if (m_k >= m_n || m_rows < 3 || m_rows > 90)
        return false;
    if ((m_rows - 1) / 3 != m_rowGroups || (m_rows - 1) % 3 != m_rowRest)
        return false;
    // The strict form wants at least five votes behind each of the four winners; the lenient one
    // settles for the consistency checks above.
    if (!lenient)
        for (const auto& v : m_votes)
            if (v.m_highest <= 4)
                return false;
    return true;
}

CPDF417::CPDF417() : COneDReader(4) {}

int CPDF417::DecodeCodeword(const int32_t* p, int* cluster) {
    // Edge signs alternate, so the sum of two neighbours is a width, but p[0] and p[8] share a
    // sign and need a difference.
    const int64_t total = std::llabs(static_cast<int64_t>(p[8]) - p[0]);
    if (total <= 0)
        return PDF_ERR_VALUE;
    int m[8];
    uint32_t key = 0;
    for (int i = 0; i < 8; ++i) {
        // With a total of 170, a width of 26 gives (170 + 884) / 340 = 3 modules.
        const int64_t width = std::llabs(static_cast<int64_t>(p[i + 1]) + p[i]);
        // width × 17 / total to the nearest module
        m[i] = static_cast<int>((total + 34 * width) / (2 * total));
        // Keeping each width within 1..9 makes it a single decimal digit of the key, so different
        // width sequences cannot share a key.
        if (m[i] < 1 || m[i] > 9)
            return PDF_ERR_VALUE;
        key = key * 10 + static_cast<uint32_t>(m[i]);
    }
    // The cluster comes from the bars alone. Widths 3, 1, 1, 1, 1, 1, 3, 6 give 3 - 1 + 1 - 3 = 0,
    // hence cluster 0 with key 31111136. The sum can fall to -16; the added 99 is a multiple of 9,
    // so it keeps the dividend positive without changing the remainder.
    const int k = (m[0] - m[2] + m[4] - m[6] + 9 + 90) % 9;
    // Stored before the lookup, so the caller learns the cluster even when the pattern is not
    // found.
    if (cluster)
        *cluster = k;
    return PdfCodewordOfPattern(k, key);
}

// A refused size returns before any field is touched, leaving the previous symbol as it was. Since
// k must stay below rows * columns, an accepted symbol has at least one codeword that is not error
// correction.
int CPDF417::SetSymbol(int kind, int rows, int columns, int k) {
    if (rows < 1 || columns < 1 || k < 1 || rows * columns > 928 || k >= rows * columns)
        return PDF_ERR_VALUE;
    m_kind = kind;
    m_rows = rows;
    m_columns = columns;
    m_k = k;
    m_matrix.assign(static_cast<size_t>(rows * columns), -1);
    return 0;
}

// The out-values are set before the first check, so they are defined on every early return.
int CPDF417::CorrectErrors(int* used, int* ecCount, int* remaining) {
    *used = 0;
    *ecCount = m_k;
    *remaining = 0;
    if (Expired())
        return PDF_ERR_DEADLINE;
    const int n = m_rows * m_columns;
    const int k = m_k;
    if (n <= 0 || k <= 0 || static_cast<int>(m_matrix.size()) != n)
        return PDF_ERR_UNCORRECTABLE;
    std::vector<int> seq(m_matrix);
    std::vector<int> erasures;
    int erased = 0;
    for (int j = 0; j < n; ++j) {
        if (seq[j] >= 0)
            continue;
        // An unread cell enters the decoder as 0, and its place is recorded from the end with the
        // last codeword as 1: in a symbol of 20 codewords, index 17 becomes 3.
        seq[j] = 0;
        ++erased;
        if (static_cast<int>(erasures.size()) < k - 1)
            erasures.push_back(n - j);
    }
    // The list stops growing at k - 1 entries while erased counts on; this test ensures that a
    // list reaching the decoder is complete.
    if (erased > k - 2)
        return PDF_ERR_UNCORRECTABLE;
    std::unique_ptr<CPDFReedSolomon> rs(new (std::nothrow) CPDFReedSolomon);
    if (!rs)
        return PDF_ERR_MEMORY;
    std::vector<int> before(seq);
    const int code = rs->Decode(seq.data(), n, k, erasures.data(), erased);
    rs.reset();
    if (Expired())
        return PDF_ERR_DEADLINE;
    if (code != 0)
        return code;
    // An error costs two correction codewords and an erasure one, because an error's place has to
    // be found as well. With k = 32, 4 erasures and 5 changed cells, 14 are used and 18 remain.
    // Unread cells are skipped here because erased already counts them.
    int changed = 0;
    for (int j = 0; j < n; ++j)
        if (m_matrix[j] >= 0 && seq[j] != before[j])
            ++changed;
    // The matrix is replaced before the capacity test, so a failure of that test still leaves the
    // decoder's output in it.
    m_matrix = seq;
    *used = erased + 2 * changed;
    *remaining = k - 2 * changed - erased;
    if (*remaining <= 0) {
        *remaining = 0;
        return PDF_ERR_UNCORRECTABLE;
    }
    return 0;
}

// Sets the bounds of the data walk so that correction codewords are not read as data. It also
// rewrites m_kind when it meets a linkage flag, and ReadCompositeComponent relies on that to tell
// a composite from a plain symbol.
int CPDF417::SizeData() {
    const int n = m_rows * m_columns;
    m_compositeBytes.clear();
    if (m_kind == PDF_KIND_STD || m_kind == PDF_KIND_CCC) {
        // The length descriptor counts itself; 0 would be no symbol at all.
        if (n - m_k < 1 || m_matrix[0] < 1)
            return PDF_ERR_DATA;
        m_dataLength = std::min(n - m_k, m_matrix[0]);
        m_index = 1;
        // A linkage flag (920) after the length makes the symbol a CC-C.
        if (m_dataLength > 1 && m_matrix[1] == 920)
            m_kind = PDF_KIND_CCC;
        if (m_kind == PDF_KIND_CCC)
            m_index = 2;
    } else {
        // These kinds carry no length descriptor, so the data area is everything ahead of the
        // correction codewords.
        m_dataLength = n - m_k;
        m_index = 0;
        if (m_kind == PDF_KIND_MICRO && m_dataLength > 0 && m_matrix[0] == 920)
            m_kind = PDF_KIND_CCB;
        if (m_kind == PDF_KIND_CCB)
            m_index = 1;
    }
    return 0;
}

namespace {

enum { SUB_ALPHA = 0, SUB_LOWER = 1, SUB_PUNCT = 2, SUB_MIXED = 3 };
// MODE_ONE_BYTE is only ever a current mode; m_latchedMode never holds it.
enum { MODE_TEXT = 0, MODE_NUMERIC = 1, MODE_BYTE = 2, MODE_BYTE6 = 3, MODE_ONE_BYTE = 4 };

// Characters of values 0..29 per sub-mode; 0 marks a control (latch or shift) or nothing.
const char kMixed[30] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '&', '\r', '\t', ',', ':',
                         '#', '-', '.', '$', '/', '+', '%', '*', '=', '^', 0,   ' ',  0,    0,   0};
const char kPunct[30] = {';',  '<', '>', '@', '[', '\\', ']', '_', '`', '~', '!', '\r', '\t', ',',  ':',
                         '\n', '-', '.', '$', '/', '"',  '|', '*', '(', ')', '?', '{',  '}',  '\'', 0};

} // namespace

// The escape byte is doubled whatever m_hex says, so that a single escape in the output can
// introduce a control sequence. In hex mode byte 10 is written as ~0a.
void CPDF417::PutByte(int byte, std::string& out) const {
    if (byte == m_escape) {
        out += static_cast<char>(byte);
        out += static_cast<char>(byte);
    } else if (!m_hex || std::isprint(byte)) {
        out += static_cast<char>(byte);
    } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "~%.2x", byte);
        out += hex;
    }
}

// A codeword packs two values, 30 * first + second. From the initial capitals, 810 is 27 and 0:
// latch to lower case, then 'a'. Next, 811 is 27 and 1: now 27 only shifts to capitals, giving
// 'B', and lower case returns.
int CPDF417::DecodeText(int codeword, std::string& out) {
    if (codeword == 900)
        return 0;
    const int values[2] = {codeword / 30, codeword % 30};
    for (int v : values) {
        const int sub = m_sub;
        // Restoring the latch before the value is interpreted limits a shift to one value. A shift
        // made by the second value waits in m_sub for the next codeword.
        m_sub = m_latchedSub;
        if (v >= 30)
            continue;
        int ch = 0;
        if (sub == SUB_ALPHA || sub == SUB_LOWER) {
            if (v < 26)
                ch = (sub == SUB_ALPHA ? 'A' : 'a') + v;
            else if (v == 26)
                ch = ' ';
            else if (v == 27 && sub == SUB_ALPHA)
                m_latchedSub = m_sub = SUB_LOWER;
            else if (v == 27)
                m_sub = SUB_ALPHA;
            else if (v == 28)
                m_latchedSub = m_sub = SUB_MIXED;
            else
                m_sub = SUB_PUNCT;
        } else if (sub == SUB_MIXED) {
            ch = kMixed[v];
            if (v == 25)
                m_latchedSub = m_sub = SUB_PUNCT;
            else if (v == 27)
                m_latchedSub = m_sub = SUB_LOWER;
            else if (v == 28)
                m_latchedSub = m_sub = SUB_ALPHA;
            else if (v == 29)
                m_sub = SUB_PUNCT;
        } else {
            ch = kPunct[v];
            if (v == 29)
                m_latchedSub = m_sub = SUB_ALPHA;
        }
        if (ch == 0)
            continue;
        if (ch < 32 && m_hex) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "~%.2x", ch);
            out += hex;
        } else {
            if (ch == m_escape)
                out += static_cast<char>(ch);
            out += static_cast<char>(ch);
        }
    }
    return 0;
}

void CPDF417::CollectByte(int byte, std::string& out) {
    // A composite's bytes are its bit stream, not text.
    if (m_kind == PDF_KIND_CCB || m_kind == PDF_KIND_CCC)
        m_compositeBytes.push_back(static_cast<uint8_t>(byte));
    else
        PutByte(byte, out);
}

int CPDF417::DecodeBytes(std::string& out) {
    // Byte data runs to the next codeword of 900 or above: such a codeword is never a base-900 digit.
    int end = m_index;
    while (end < m_dataLength && m_matrix[end] < 900)
        ++end;
    // Ten codewords after 901 split into a group of six bytes and five single ones, 11 in all;
    // after 924 the same ten give 12.
    while (m_index < end) {
        const int left = end - m_index;
        // Five codewords carry six bytes, except a last group of exactly five in mode 901 that is
        // not followed by more byte data: the encoder wrote those five bytes one per codeword.
        const bool six = left > 5 || (left == 5 && m_mode == MODE_BYTE6);
        if (six) {
            uint64_t v = 0;
            for (int i = 0; i < 5; ++i)
                v = v * 900 + static_cast<uint64_t>(m_matrix[m_index + i]);
            if (v >> 48)
                return PDF_ERR_DATA; // more than six bytes can hold: not a byte group
            // Bytes leave the group highest first: codewords 0, 0, 0, 0, 256 become 0, 0, 0, 0, 1,
            // 0.
            for (int b = 5; b >= 0; --b)
                CollectByte(static_cast<int>((v >> (8 * b)) & 0xFF), out);
            m_index += 5;
        } else {
            const int c = m_matrix[m_index];
            if (c > 255)
                return PDF_ERR_DATA;
            CollectByte(c, out);
            ++m_index;
        }
    }
    return 0;
}

// Each group of up to 15 codewords is one number, with a leading 1 that protects zeros at the
// start of the data. Codewords 1 and 107 make 900 + 107 = 1007: the first division leaves 10 with
// rest 07, the second leaves 0 with rest 10, and dropping the 1 yields 007.
int CPDF417::DecodeNumeric(std::string& out) {
    int end = m_index;
    while (end < m_dataLength && m_matrix[end] < 900)
        ++end;
    int result = 0;
    while (m_index < end) {
        const int count = std::min(15, end - m_index);
        // The group's base-900 value, turned into decimal by long division by 100.
        std::vector<int> digits(m_matrix.begin() + m_index, m_matrix.begin() + m_index + count);
        std::string pairs;
        bool zero = false;
        while (!zero) {
            int rest = 0;
            zero = true;
            for (int& d : digits) {
                const int cur = rest * 900 + d;
                d = cur / 100;
                rest = cur % 100;
                zero = zero && d == 0;
            }
            pairs.insert(0, 1, static_cast<char>('0' + rest % 10));
            pairs.insert(0, 1, static_cast<char>('0' + rest / 10));
        }
        // Digits arrive in pairs, so a filler 0 may precede the marker. A group worth zero has no
        // other digit; its last 0 is taken and fails the marker test.
        size_t first = pairs.find_first_not_of('0');
        if (first == std::string::npos)
            first = pairs.size() - 1;
        if (pairs[first] != '1')
            result = PDF_ERR_DATA;
        out.append(pairs, pairs[first] == '1' ? first + 1 : first, std::string::npos);
        m_index += count;
        if (result != 0)
            return result;
    }
    return 0;
}

// Text decoded before an error is handed over too, so callers must judge success by the code and
// not by the text.
int CPDF417::DecodeData(CZORString& out) {
    std::string text;
    const int code = DecodeData(text);
    out.Empty();
    if (!text.empty())
        out.Append(text.data(), static_cast<int>(text.size()));
    return code;
}

int CPDF417::DecodeData(std::string& out) {
    out.clear();
    if (Expired())
        return PDF_ERR_DEADLINE;
    m_latchedMode = m_mode = MODE_TEXT;
    m_latchedSub = m_sub = SUB_ALPHA;
    if (static_cast<int>(m_matrix.size()) != m_rows * m_columns || m_matrix.empty())
        return PDF_ERR_DATA;
    if (m_kind == PDF_KIND_CCA)
        return DecodeCompositeBits(out);
    int code = SizeData();
    if (code != 0)
        return code;
    int steps = 0;
    while (m_index < m_dataLength) {
        if (++steps % 10 == 0 && Expired())
            return PDF_ERR_DEADLINE;
        const int c = m_matrix[m_index];
        if (c < 0 || c > 928)
            return PDF_ERR_DATA;
        // Returning from another mode starts text in capitals again. While text is latched this
        // branch is passed over, so a 900 used as padding does not reset the sub-mode.
        if (c == 900 && m_latchedMode != MODE_TEXT) {
            m_latchedMode = m_mode = MODE_TEXT;
            m_latchedSub = m_sub = SUB_ALPHA;
            ++m_index;
            continue;
        }
        if (c == 901 || c == 902 || c == 924) {
            m_latchedMode = m_mode = c == 901 ? MODE_BYTE : c == 902 ? MODE_NUMERIC : MODE_BYTE6;
            ++m_index;
            continue;
        }
        if (c == 913) {
            if (m_latchedMode != MODE_TEXT)
                return PDF_ERR_DATA;
            m_mode = MODE_ONE_BYTE;
            // A shift left pending by the previous codeword is dropped, or it would alter the
            // first text value after the byte.
            m_sub = m_latchedSub;
            ++m_index;
            continue;
        }
        if (c == 928) {
            // A macro control block closes the data: segment index, file id and optional fields
            // say where the symbol belongs among its segments and are no part of its text. Read as
            // text they would be wrong data reported as a read, so the data ends here, once the
            // block is whole.
            if (m_index + 2 >= m_dataLength || m_matrix[m_index + 1] >= 900 || m_matrix[m_index + 2] >= 900)
                return PDF_ERR_DATA;
            // The optional fields may hold data, the text and numeric latches 900 and 902, the
            // field marker 923 and the terminator 922; another control here means a broken block.
            for (int i = m_index + 3; i < m_dataLength; ++i) {
                const int f = m_matrix[i];
                if (f < 0 || (f >= 900 && f != 900 && f != 902 && f != 922 && f != 923))
                    return PDF_ERR_DATA;
            }
            return 0;
        }
        if (c == 922 || c == 923)
            return PDF_ERR_DATA; // a macro field outside a control block
        // Extended channel codewords: 926 takes two parameters, 925 and 927 one. They are written
        // behind a single escape, which data cannot imitate because its own escapes are doubled.
        if (c >= 925 && c <= 927) {
            const int params = c == 926 ? 2 : 1;
            if (m_index + params >= m_dataLength)
                return PDF_ERR_DATA;
            char buf[16];
            std::snprintf(buf, sizeof buf, "%c%d", m_escape, c);
            out += buf;
            for (int p = 1; p <= params; ++p) {
                std::snprintf(buf, sizeof buf, "%c%3d", m_escape, m_matrix[m_index + p]);
                out += buf;
            }
            m_index += params + 1;
            continue;
        }
        const int at = m_index;
        switch (m_mode) {
        case MODE_TEXT:
            code = DecodeText(c, out);
            ++m_index;
            break;
        case MODE_ONE_BYTE:
            if (c > 255)
                return PDF_ERR_DATA;
            PutByte(c, out);
            ++m_index;
            break;
        case MODE_NUMERIC:
            code = DecodeNumeric(out);
            break;
        default:
            code = DecodeBytes(out);
            break;
        }
        if (code != 0)
            return code;
        // A codeword of 900 or above that no control takes is no numeric or byte data: the group
        // comes out empty, and the walk would stand still on it.
        if (m_index == at)
            return PDF_ERR_DATA;
        // Ends one-byte mode after its single codeword; for the other modes this changes nothing.
        m_mode = m_latchedMode;
    }
    if (m_kind == PDF_KIND_CCB || m_kind == PDF_KIND_CCC)
        return DecodeCompositeBits(out);
    return 0;
}
