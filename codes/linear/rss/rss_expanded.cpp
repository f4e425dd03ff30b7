#include "codes/linear/rss/rss_reader.h"

#include "codes/linear/line_cache.h"
#include "codes/linear/rss/rss_common.h"

#include "foundation/alarm/alarm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {
// A row's reads need a finder and a character beside it: no fewer elements (a line of one more
// crossing). The component is placed from a row start with its guard, further still.
constexpr int kRowElements = 11;

struct Group {
    int oddWidest, evenTotal, evenWidest, t, sum;
};
// By odd total 12, 10, 8, 6, 4.
const Group kGroups[5] = {
    {7, 5, 2, 4, 0}, {5, 7, 4, 20, 348}, {4, 9, 5, 52, 1388}, {3, 11, 6, 104, 2948}, {1, 13, 8, 204, 3988}};
// The modules of each finder's (A..F) first element.
const int kFinderFirst[6] = {1, 3, 3, 3, 2, 2};
// Finder sequences by number of finders (2..11): letter × 2 + 1 for a mirrored finder.
const int kSequences[10][11] = {
    {0, 1},
    {0, 3, 2},
    {0, 5, 2, 7},
    {0, 9, 2, 7, 4},
    {0, 9, 2, 7, 6, 11},
    {0, 9, 2, 7, 8, 11, 10},
    {0, 1, 2, 3, 4, 5, 6, 7},
    {0, 1, 2, 3, 4, 5, 6, 9, 8},
    {0, 1, 2, 3, 4, 5, 6, 9, 10, 11},
    {0, 1, 2, 3, 4, 7, 6, 9, 8, 11, 10},
};

// The checksum weight row of a character slot (finder × 2 + side, side 0 next to the finder's
// first element); -1 for the check character.
int WeightRow(int slot) {
    const int finder = slot / 2, letter = finder / 2, mirrored = finder % 2, side = slot % 2;
    if (!mirrored)
        return side == 0 ? 4 * letter - 1 : 4 * letter;
    return side == 0 ? 4 * letter + 2 : 4 * letter + 1;
}

// The checksum weights (k < 8 * 23 on every row), looked up: each character's eight weights were
// otherwise a loop of up to 190 steps apiece.
constexpr CRssPowers3 kPowers3(211);

class BitReader {
public:
    BitReader(const uint8_t* bits, int size) : m_bits(bits), m_size(size) {}
    int Left() const { return m_size - m_pos; }
    int Peek(int n) const {
        int v = 0;
        for (int i = 0; i < n; ++i)
            v = v * 2 + (m_pos + i < m_size ? m_bits[m_pos + i] : 0);
        return v;
    }
    int Take(int n) {
        const int v = Peek(n);
        m_pos += n;
        return v;
    }

private:
    const uint8_t* m_bits;
    int m_size;
    int m_pos = 0;
};

// The general-purpose field from the reader's position; false on an impossible value.
bool DecodeGeneral(BitReader& r, CZORString& out) {
    static const char kPunctuation[] = "!\"%&'()*+,-./:;<=>?_ ^~~";
    enum { Numeric, Alpha, Iso } mode = Numeric;
    while (true) {
        const int left = r.Left();
        if (mode == Numeric) {
            if (left < 4)
                break;
            if (left < 7) {
                const int v = r.Take(4);
                if (v == 0)
                    break; // padding
                out += char('0' + v - 1);
                continue;
            }
            if (r.Peek(4) == 0) {
                r.Take(4);
                mode = Alpha;
                continue;
            }
            const int v = r.Take(7) - 8;
            const int d1 = v / 11, d2 = v % 11;
            if (v < 0 || d1 > 10)
                return false;
            out += d1 == 10 ? char(29) : char('0' + d1);
            out += d2 == 10 ? char(29) : char('0' + d2);
            continue;
        }
        if (left < 5) {
            if (left >= 3 && r.Peek(3) == 0)
                r.Take(3);
            break;
        }
        if (r.Peek(3) == 0) {
            r.Take(3);
            mode = Numeric;
            continue;
        }
        if (r.Peek(5) == 4) {
            r.Take(5);
            mode = mode == Alpha ? Iso : Alpha;
            continue;
        }
        const int v5 = r.Peek(5);
        if (v5 >= 5 && v5 <= 14) {
            r.Take(5);
            out += char('0' + v5 - 5);
            continue;
        }
        if (v5 == 15) {
            r.Take(5);
            out += char(29);
            mode = Numeric;
            continue;
        }
        if (mode == Alpha) {
            if (left < 6)
                break;
            const int v6 = r.Take(6);
            if (v6 >= 32 && v6 <= 57) {
                out += char('A' + v6 - 32);
            } else if (v6 >= 58) {
                out += "*,-./^"[v6 - 58];
                if (v6 == 63)
                    mode = Numeric;
            } else {
                std::printf("\ndecode error!\n");
                return false;
            }
            continue;
        }
        if (left >= 7 && r.Peek(7) >= 64 && r.Peek(7) <= 115) {
            const int v7 = r.Take(7);
            out += v7 <= 89 ? char('A' + v7 - 64) : char('a' + v7 - 90);
            continue;
        }
        if (left < 8)
            break;
        const int v8 = r.Take(8);
        if (v8 < 232) {
            std::printf("\ndecode error!\n");
            return false;
        }
        const char c = kPunctuation[v8 - 232];
        if (v8 >= 254)
            return false; // '~' is no character of the set
        out += c;
        if (c == '^')
            mode = Numeric;
    }
    return true;
}

void AppendDigits(BitReader& r, CZORString& out, char* gtin, int& n) {
    for (int g = 0; g < 4; ++g) {
        char group[8];
        std::snprintf(group, sizeof group, "%03d", r.Take(10) % 1000);
        for (int i = 0; i < 3; ++i)
            gtin[n++] = group[i];
        out += group;
    }
}
} // namespace

int CRSSExpandedReader::Reset() {
    Clear();
    for (auto& c : m_chars)
        c = Candidate{};
    m_known = 0;
    return CComposite1D::Reset();
}

void CRSSExpandedReader::Track(int slot, int value, int checksum) {
    if (slot < 0 || slot > 23)
        return;
    Candidate& c = m_chars[slot];
    const auto known = [](const Candidate& k) { return k.value >= 0 && k.confidence >= 1 ? 1 : 0; };
    const int was = known(c);
    Vote(c, value, checksum);
    m_known += known(c) - was;
}

void CRSSExpandedReader::Vote(Candidate& c, int value, int checksum) {
    if (c.value < 0 || (c.confidence == 0 && c.runnerValue < 0)) {
        c.value = value;
        c.checksum = checksum;
        c.confidence = 1;
        return;
    }
    if (c.value == value) {
        c.confidence = std::min(c.confidence + 1, 3);
        return;
    }
    if (c.confidence > 0)
        --c.confidence;
    if (c.confidence == 0 && c.runnerValue == value) {
        std::swap(c.value, c.runnerValue);
        std::swap(c.checksum, c.runnerChecksum);
        c.confidence = 1;
        return;
    }
    c.runnerValue = value;
    c.runnerChecksum = checksum;
}

void CRSSExpandedReader::GatherRow(const CRssLine& line, RowReads& reads) {
    const int64_t* w = line.width;
    const int n = line.count;
    reads.count = 0;
    reads.finderSeen = reads.finderLacking = false;
    reads.rowStart[0] = reads.rowStart[1] = false;
    if (n < kRowElements)
        return;
    RssEachFinder(line, true, [&](int k, const CRssFinder& found) {
        const int letter = found.value, finderError = found.error, first = found.first, last = found.last;
        const bool backward = found.backward;
        reads.finderSeen = true;
        if (letter == 0)
            reads.rowStart[line.dark[first] != 0 ? 1 : 0] = true;
        const int64_t s = found.span;
        int recorded = 0;
        for (int side = 0; side < 2; ++side) {
            const bool isBefore = (side == 0) != backward;
            int64_t cw[8];
            if (isBefore) {
                if (k < 8)
                    continue;
                for (int j = 0; j < 8; ++j)
                    cw[j] = w[k - 8 + j];
            } else {
                if (k + 13 > n)
                    continue;
                for (int j = 0; j < 8; ++j)
                    cw[j] = w[k + 12 - j];
            }
            int64_t width = 0;
            for (int j = 0; j < 8; ++j)
                width += cw[j];
            if (27 * width > 35 * s || 33 * s > 29 * width)
                continue;
            const double u = double(width) / 17.0;
            int m[8];
            const int64_t shared = w[side == 0 ? first : last];
            if (!RssModules(cw, shared, side == 0 ? kFinderFirst[letter] : 1, u, m))
                continue;
            int odd[4], even[4], oddSum = 0, evenSum = 0;
            for (int j = 0; j < 4; ++j) {
                odd[j] = m[2 * j];
                even[j] = m[2 * j + 1];
                oddSum += odd[j];
                evenSum += even[j];
            }
            if (odd[0] > 4 || oddSum % 2 || oddSum < 4 || oddSum > 12)
                continue;
            const Group& g = kGroups[(12 - oddSum) / 2];
            if (*std::max_element(odd, odd + 4) > g.oddWidest || *std::min_element(odd, odd + 4) != 1 ||
                evenSum != g.evenTotal || *std::max_element(even, even + 4) > g.evenWidest)
                continue;
            if (std::abs(RssOddError(cw, m, u) - finderError) > 300)
                continue;
            ++recorded;
            Read& read = reads.read[reads.count++];
            read.k = k;
            read.letter = letter;
            read.side = side;
            read.backward = backward;
            read.darkFirst = line.dark[first] != 0;
            read.isBefore = isBefore;
            read.value =
                RssValue(odd, 4, g.oddWidest, false) * g.t + g.sum + RssValue(even, 4, g.evenWidest, true);
            read.u = u;
            // The weights of both finder kinds: which one the finder is depends on the polarity.
            for (int mirrored = 0; mirrored < 2; ++mirrored) {
                const int row = WeightRow(2 * (2 * letter + mirrored) + side);
                int checksum = 0;
                if (row >= 0)
                    for (int j = 0; j < 8; ++j)
                        checksum += m[j] * kPowers3(8 * row + j);
                read.checksum[mirrored] = checksum % 211;
            }
        }
        if (recorded < 2)
            reads.finderLacking = true;
        return false;
    });
}

int CRSSExpandedReader::ApplyRow(const Read* read0, const RowSummary& row, bool inverted, CZORString& out) {
    for (int i = 0; i < row.count; ++i) {
        const Read& read = read0[i];
        // A finder of the first kind opens with a light element, a mirrored one with a dark one.
        const int mirrored = read.darkFirst != inverted ? 1 : 0;
        const int slot = 2 * (2 * read.letter + mirrored) + read.side;
        Track(slot, read.value, read.checksum[mirrored]);
        m_module = read.u;
        if (m_ownLine) {
            const int k = read.k;
            RssWidenEdges(m_firstEdge, m_lastEdge, read.isBefore ? k - 8 : k, read.isBefore ? k + 4 : k + 12);
            // Types 7 and 8 (finder read forward, backward) once finder A is seen, 9 and 10 before.
            if (m_typeCode < 0 || (m_typeCode >= 9 && read.letter == 0))
                m_typeCode = (read.letter == 0 ? 7 : 9) + (read.backward ? 1 : 0);
        }
    }
    if (!row.finderSeen)
        return -11;
    const int data = Complete(out);
    // A finder without both its characters on this line is a poor base for further rows.
    if (data == -201 && row.finderLacking)
        return -2;
    return data;
}

namespace {
// The further lines of a decode's first pass, for its second: the search moves the same lines
// while neither pass completes (its characters fill mirrored slots alike), and a line shows the
// same reads in either polarity.
struct RowLog {
    static constexpr int kLines = 88, kReads = 8192;
    struct Line {
        _POINTPAIR at{{-1, -1}, {-1, -1}};
        bool kept = false;
        int status = 0;      // the sampling's
        bool filled = false; // the crossings made a line
        CRSSExpandedReader::RowSummary row;
        int first = 0; // its reads in the log
    };
    const void* owner = nullptr; // the reader whose decode records or replays
    bool recording = false;
    int lines = 0, used = 0;
    Line line[kLines];
    CRSSExpandedReader::Read read[kReads];
};

// What the further lines sampled in one run of the tool showed, by their ends: the search moves
// the same lines again from one scan line to the next (re-centred onto the same row), and within a
// run a line sampled under the same terms comes out the same. A line held here is not sampled
// again: its status, level and reads are taken back. A search met again asks for its lines in the
// order they were added, so the line after the last one found is looked at before the table.
// Another run or other terms empty it; full, it keeps what it holds and adds nothing.
class FurtherLineMemo {
public:
    using Read = CRSSExpandedReader::Read;
    struct Line {
        uint64_t ends = 0;
        uint32_t first = 0; // its reads in the store
        int level = 0;
        int16_t status = 0;
        uint16_t count = 0;
        uint8_t flags = 0;
        bool ByEdges() const { return flags & 1; }
        bool Filled() const { return flags & 2; } // the crossings made a line
        bool RowStart(bool inverted) const { return flags & (inverted ? 32 : 16); }
    };
    static uint64_t Ends(const _POINTPAIR& line) {
        return (uint64_t(uint16_t(line.first.x)) << 48) | (uint64_t(uint16_t(line.first.y)) << 32) |
               (uint64_t(uint16_t(line.second.x)) << 16) | uint64_t(uint16_t(line.second.y));
    }
    // Ready for the lines of a run sampled under the given terms; false without the memory.
    bool Sync(uint32_t run, const CStackedReader::SamplingTerms& terms) {
        if (!m_slots) {
            m_slots.reset(new (std::nothrow) Slot[kSlots]);
            m_lines.reset(new (std::nothrow) Line[kLines]);
            m_reads.reset(static_cast<Read*>(::operator new(sizeof(Read) * kReads, std::nothrow)));
            if (!m_slots || !m_lines || !m_reads) {
                m_slots.reset();
                m_lines.reset();
                m_reads.reset();
                return false;
            }
        }
        if (run == m_run && terms == m_terms && m_stamp != 0)
            return true;
        m_run = run;
        m_terms = terms;
        // The slots of earlier fillings read as empty; once the stamps wrap they are cleared.
        if (++m_stamp == 0) {
            for (int i = 0; i < kSlots; ++i)
                m_slots[i].stamp = 0;
            m_stamp = 1;
        }
        m_used = m_readsUsed = m_next = m_indexed = 0;
        std::fill(m_seen, m_seen + kSeenWords, uint64_t(0));
        return true;
    }
    const Line* Find(uint64_t ends) {
        if (m_next < m_used && m_lines[m_next].ends == ends)
            return &m_lines[m_next++];
        if (!Seen(ends))
            return nullptr;
        Index();
        const Slot& s = m_slots[SlotOf(ends)];
        if (s.stamp != m_stamp)
            return nullptr;
        m_next = static_cast<int>(s.at) + 1;
        return &m_lines[s.at];
    }
    const Read* Reads(const Line& line) const { return m_reads.get() + line.first; }
    void Add(uint64_t ends, int status, int level, bool byEdges, const CRSSExpandedReader::RowReads* row) {
        const int count = row ? row->count : 0;
        if (m_used >= kLines || m_readsUsed + count > kReads)
            return;
        // A line added before keeps its place; a new one is indexed only once a look-up needs it.
        if (Seen(ends)) {
            Index();
            if (m_slots[SlotOf(ends)].stamp == m_stamp)
                return;
        }
        const uint64_t h = Hash(ends);
        m_seen[h >> (64 - kSeenBits + 6)] |= uint64_t(1) << (h >> (64 - kSeenBits) & 63);
        Line& l = m_lines[m_used++];
        l.ends = ends;
        l.status = static_cast<int16_t>(status);
        l.level = level;
        l.flags = byEdges ? 1 : 0;
        l.first = static_cast<uint32_t>(m_readsUsed);
        l.count = static_cast<uint16_t>(count);
        if (row) {
            l.flags |= 2 | (row->finderSeen ? 4 : 0) | (row->finderLacking ? 8 : 0) |
                       (row->rowStart[0] ? 16 : 0) | (row->rowStart[1] ? 32 : 0);
            std::memcpy(static_cast<void*>(m_reads.get() + m_readsUsed), row->read, sizeof(Read) * count);
            m_readsUsed += count;
        }
        m_next = m_used;
    }
    static CRSSExpandedReader::RowSummary Summary(const Line& line) {
        CRSSExpandedReader::RowSummary row;
        row.count = line.count;
        row.finderSeen = line.flags & 4;
        row.finderLacking = line.flags & 8;
        row.rowStart[0] = line.RowStart(false);
        row.rowStart[1] = line.RowStart(true);
        return row;
    }

private:
    static constexpr int kBits = 13;
    static constexpr int kSlots = 1 << kBits;
    static constexpr int kLines = kSlots / 2; // at most half the slots used
    static constexpr int kReads = 16384;
    // Small, so that the table stays near the cache: the ends are read from the line it names.
    struct Slot {
        uint16_t stamp = 0; // the filling's that indexed it; 0 never
        uint16_t at = 0;    // the line in m_lines
    };
    static_assert(kLines <= 65536);
    static uint64_t Hash(uint64_t ends) { return ends * 0x9E3779B97F4A7C15ull; }
    // The lines added since the last look-up into the table: most lines of a run are never looked
    // for there (a search met again finds its lines in order), so adding one touches no slot.
    void Index() {
        for (; m_indexed < m_used; ++m_indexed) {
            Slot& s = m_slots[SlotOf(m_lines[m_indexed].ends)];
            s.stamp = m_stamp;
            s.at = static_cast<uint16_t>(m_indexed);
        }
    }
    // Whether a line with the hash of these ends was added: most lines asked for in a run are new,
    // and this small set answers for them without a look into the far larger table.
    bool Seen(uint64_t ends) const {
        const uint64_t h = Hash(ends);
        return m_seen[h >> (64 - kSeenBits + 6)] >> (h >> (64 - kSeenBits) & 63) & 1;
    }
    int SlotOf(uint64_t ends) const {
        int i = static_cast<int>(Hash(ends) >> (64 - kBits));
        while (m_slots[i].stamp == m_stamp && m_lines[m_slots[i].at].ends != ends)
            i = (i + 1) & (kSlots - 1);
        return i;
    }
    struct Release {
        void operator()(Read* reads) const { ::operator delete(reads); }
    };
    std::unique_ptr<Slot[]> m_slots;
    std::unique_ptr<Line[]> m_lines;        // in the order they were added
    std::unique_ptr<Read, Release> m_reads; // room for kReads, filled by copies
    uint32_t m_run = 0;
    uint16_t m_stamp = 0;
    CStackedReader::SamplingTerms m_terms;
    int m_used = 0, m_readsUsed = 0;
    int m_indexed = 0; // m_lines before it are in the table
    int m_next = 0;    // the line asked for next when a search repeats one met before
    static constexpr int kSeenBits = 16;
    static constexpr int kSeenWords = (1 << kSeenBits) / 64;
    uint64_t m_seen[kSeenWords] = {};
};

// The reads, the log and the memo, kept per thread on the heap: a few hundred kilobytes that every
// thread would otherwise carry in its static thread storage, reader or not.
struct RowScratch {
    RowLog log;
    CRSSExpandedReader::RowReads own, further;
    FurtherLineMemo memo;
};

// Null without the memory.
RowScratch* Scratch() {
    static thread_local std::unique_ptr<RowScratch> scratch;
    if (!scratch)
        scratch.reset(new (std::nothrow) RowScratch);
    return scratch.get();
}
} // namespace

int CRSSExpandedReader::ScanRow(const CRssLine& line, bool inverted, CZORString& out) {
    RowScratch* scratch = Scratch();
    if (!scratch)
        return -64;
    RowReads& reads = scratch->further;
    GatherRow(line, reads);
    return ApplyRow(reads.read, reads, inverted, out);
}

int CRSSExpandedReader::Complete(CZORString& out) {
    if (m_chars[0].value < 0)
        return -201;
    const int s = m_chars[0].value / 211 + 4;
    const int finders = (s + 1) / 2;
    if (finders < 2 || finders > 11)
        return -2;
    const int* sequence = kSequences[finders - 2];
    int values[22];
    int sum = 0;
    for (int c = 1; c < s; ++c) {
        const int pair = c / 2, finder = sequence[pair];
        // The character next to the finder's first element: the left one of a plain finder.
        const int side = (finder % 2 == 0) == (c % 2 == 0) ? 0 : 1;
        const Candidate& cand = m_chars[2 * finder + side];
        if (cand.value < 0 || cand.confidence < 1)
            return -201;
        values[c - 1] = cand.value;
        sum += cand.checksum;
    }
    if (sum % 211 != m_chars[0].value % 211)
        return -4;
    return DecodeData(values, s - 1, out);
}

int CRSSExpandedReader::DecodeData(const int* values, int count, CZORString& out) {
    uint8_t bits[22 * 12];
    if (count < 1 || count > 22)
        return -2;
    for (int c = 0; c < count; ++c)
        for (int b = 0; b < 12; ++b)
            bits[12 * c + b] = static_cast<uint8_t>((values[c] >> (11 - b)) & 1);
    BitReader r(bits, 12 * count);
    m_linked = r.Take(1) != 0 ? 1 : 0;
    const int s = count + 1;
    // Variable-length field: odd number of symbol characters, more than 14 of them.
    auto lengthFieldOk = [&](int field) { return field == ((s % 2 ? 2 : 0) | (s > 14 ? 1 : 0)); };
    CZORString text;
    char gtin[16];
    int n = 0;
    auto finishGtin = [&]() {
        if (m_transmitCheck) {
            gtin[n] = 0;
            text += char('0' + GtinCheckDigit(gtin));
        }
    };
    if (r.Peek(1) == 1) {
        r.Take(1);
        if (!lengthFieldOk(r.Take(2)))
            return -2;
        const int first = r.Take(4);
        if (first > 9)
            return -2;
        text += "01";
        text += char('0' + first);
        gtin[n++] = char('0' + first);
        AppendDigits(r, text, gtin, n);
        finishGtin();
    } else if (r.Peek(2) == 0) {
        r.Take(2);
        if (!lengthFieldOk(r.Take(2)))
            return -2;
    } else {
        auto gtin9 = [&]() {
            text += "019";
            gtin[n++] = '9';
            AppendDigits(r, text, gtin, n);
            finishGtin();
        };
        char buf[32];
        if (r.Peek(4) == 4 || r.Peek(4) == 5) {
            const int method = r.Take(4);
            if (s != 6)
                return -2;
            gtin9();
            int weight = r.Take(15);
            int ai = 3103;
            if (method == 5) {
                ai = 3202;
                if (weight > 9999) {
                    ai = 3203;
                    weight -= 10000;
                }
            }
            std::snprintf(buf, sizeof buf, "%04d%06d", ai, weight);
            text += buf;
        } else if (r.Peek(5) == 12 || r.Peek(5) == 13) {
            const int method = r.Take(5);
            if (!lengthFieldOk(r.Take(2)))
                return -2;
            gtin9();
            const int point = r.Take(2);
            if (method == 12) {
                std::snprintf(buf, sizeof buf, "%04d", 3920 + point);
            } else {
                const int currency = r.Take(10);
                std::snprintf(buf, sizeof buf, "%04d%03d", 3930 + point, currency % 1000);
            }
            text += buf;
        } else if (r.Peek(4) == 7) {
            const int method = r.Take(7) & 7;
            if (s != 8)
                return -2;
            gtin9();
            const int weight = r.Take(20);
            std::snprintf(buf, sizeof buf, "%04d%06d", (method & 1 ? 3200 : 3100) + weight / 100000,
                          weight % 100000);
            text += buf;
            const int date = r.Take(16);
            if (date < 38400) {
                std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d", 11 + 2 * (method >> 1), date / 384,
                              (date % 384) / 32 + 1, date % 32);
                text += buf;
            }
        } else {
            return -2;
        }
    }
    if (!DecodeGeneral(r, text)) {
        Reset();
        return -2;
    }
    if (text.GetLength() > 0 && static_cast<const char*>(text)[text.GetLength() - 1] == char(29))
        text = text.Left(text.GetLength() - 1);
    out = "";
    if (m_identifierFlag)
        out += "]e0";
    out += text;
    return 0;
}

namespace {
bool SameLine(const _POINTPAIR& a, const _POINTPAIR& b) {
    return a.first.x == b.first.x && a.first.y == b.first.y && a.second.x == b.second.x &&
           a.second.y == b.second.y;
}
} // namespace

int CRSSExpandedReader::SearchRows(const _POINTPAIR& centre, bool inverted, CZORString& out, int r) {
    // Further rows (the row height and a 3-module separator apart): lines alternate between the
    // two sides, two at a quarter row height and half a row height, then the same past the next
    // row, and so on; a line that adds characters becomes its side's new base.
    static thread_local CRssLine further;
    // Decode has made the scratch.
    RowScratch& scratch = *Scratch();
    RowReads& reads = scratch.further;
    RowLog& log = scratch.log;
    const bool recording = log.owner == this && log.recording;
    const bool replaying = log.owner == this && !log.recording && m_replayRows;
    if (recording)
        log.lines = log.used = 0;
    FurtherLineMemo* memo = m_memoRows && RunLineCache().IsActive() ? &scratch.memo : nullptr;
    if (memo) {
        const SamplingTerms terms = Terms();
        if (terms.levelOfLine || !memo->Sync(RunLineCache().Run(), terms))
            memo = nullptr;
    }
    // A replayed line leaves the sampled line, its crossings and the tool's threshold as the line
    // before it did: the last one is sampled again on the way out, as the plain search left them.
    bool restore = false;
    _POINTPAIR last;
    const auto finish = [&](int code) {
        if (restore)
            SampleLine(last.first, last.second);
        return code;
    };
    const int step = std::max(4, m_symbolHeight / 4);
    const double pitch = m_symbolHeight > 0 ? m_symbolHeight + 3 : 2 * step;
    _POINTPAIR base[2] = {centre, centre};
    int k[2] = {0, 0};
    bool ended[2] = {false, false};
    int sampled = 0;
    for (int lines = 0, side = 0; lines < 88 && r != 0 && !(ended[0] && ended[1]); ++lines, side = 1 - side) {
        if (ended[side])
            side = 1 - side;
        const double distance = (k[side] / 2) * pitch + step * (k[side] % 2 + 1);
        const double sign = side == 0 ? 1.0 : -1.0;
        _POINTPAIR moved = base[side];
        if (OffsetLine(moved, distance, sign * m_sideDirection[0], sign * m_sideDirection[1]) != 0) {
            ended[side] = true;
            continue;
        }
        const RowLog::Line* kept = nullptr;
        if (replaying && lines < log.lines && log.line[lines].kept && SameLine(log.line[lines].at, moved)) {
            kept = &log.line[lines];
            // A line with the first row's start may place the component: that needs the line itself.
            if (kept->filled && !m_firstRowOnScan && !m_placedFurther && kept->row.rowStart[inverted ? 1 : 0])
                kept = nullptr;
        }
        const uint64_t ends = memo ? FurtherLineMemo::Ends(moved) : 0;
        const FurtherLineMemo::Line* known = nullptr;
        if (!kept && memo && PointsInImage(moved.first, moved.second)) {
            known = memo->Find(ends);
            // As for a kept line: placing the component needs the line itself.
            if (known && known->Filled() && !m_firstRowOnScan && !m_placedFurther &&
                known->RowStart(inverted))
                known = nullptr;
        }
        int s;
        if (kept) {
            s = kept->status;
            if (s != -18) {
                MarkEnds(moved.first, moved.second);
                restore = true;
                last = moved;
            }
        } else if (known) {
            s = known->status;
            m_lineLevel = known->level;
            m_lineByEdges = known->ByEdges();
            MarkEnds(moved.first, moved.second);
            restore = true;
            last = moved;
        } else {
            // The tool's time limit ends a long search for further rows. Polled before every fourth
            // line sampled: such a line takes a few microseconds, of which the clock read would be a
            // sizeable part; a line taken back from the log or the memo takes far less.
            if ((sampled++ & 3) == 0 && m_scan->deadline && m_scan->deadline->IsExpired())
                return finish(-70);
            // Too few crossings for a read are only counted: such a line ends unread, and nothing
            // reads its crossings after the search.
            s = SampleLine(moved.first, moved.second, kRowElements + 1);
            // A line off the image is not sampled: it leaves the line before it as it was.
            if (s != -18)
                restore = false;
        }
        if (s == -64)
            return finish(-64);
        RowLog::Line* entry =
            recording && lines == log.lines && lines < RowLog::kLines ? &log.line[lines] : nullptr;
        if (entry) {
            ++log.lines;
            *entry = RowLog::Line{};
            entry->at = moved;
            entry->status = s;
            entry->kept = true;
        }
        if (s == -18) {
            ended[side] = true;
            continue;
        }
        const int before = KnownSlots();
        int rr = -11;
        if (kept) {
            if (kept->filled)
                rr = ApplyRow(log.read + kept->first, kept->row, inverted, out);
        } else if (known) {
            if (known->Filled()) {
                const RowSummary row = FurtherLineMemo::Summary(*known);
                const Read* found = memo->Reads(*known);
                if (entry) {
                    entry->filled = true;
                    entry->row = row;
                    entry->first = log.used;
                    if (log.used + row.count <= RowLog::kReads) {
                        std::copy(found, found + row.count, log.read + log.used);
                        log.used += row.count;
                    } else {
                        entry->kept = false;
                    }
                }
                rr = ApplyRow(found, row, inverted, out);
            }
        } else if (s != 0 || further.From(m_crossings) != 0) {
            if (memo)
                memo->Add(ends, s, m_lineLevel, m_lineByEdges, nullptr);
        } else {
            GatherRow(further, reads);
            if (memo)
                memo->Add(ends, s, m_lineLevel, m_lineByEdges, &reads);
            if (entry) {
                entry->filled = true;
                entry->row = reads;
                entry->first = log.used;
                if (log.used + reads.count <= RowLog::kReads) {
                    std::copy(reads.read, reads.read + reads.count, log.read + log.used);
                    log.used += reads.count;
                } else {
                    entry->kept = false;
                }
            }
            rr = ApplyRow(reads.read, reads, inverted, out);
            if (!m_firstRowOnScan && !m_placedFurther)
                PlaceFromFurtherLine(further, inverted);
        }
        if (rr == 0 || rr == -4 || rr == -2)
            r = rr; // a later line may still mend a misread character
        if ((rr == 0 || rr == -201) && KnownSlots() > before) {
            base[side] = moved;
            k[side] = 0;
        } else {
            ++k[side];
        }
    }
    return finish(r);
}

void CRSSExpandedReader::PlaceFromFurtherLine(const CRssLine& line, bool inverted) {
    CRssFinder first;
    int guard, opening;
    if (!RssRowStartFinder(line, true, 0, inverted, first) ||
        !RssRowStartEdges(line, first, guard, opening) || guard >= m_crossings.m_count ||
        opening >= m_crossings.m_count)
        return;
    const int type = m_typeCode;
    m_typeCode = 7;
    m_placedFurther = PlaceComponent(m_crossings, guard, opening, 18, 4, 5, 103, &m_profile, false) == 0;
    m_typeCode = type;
}

int CRSSExpandedReader::Decode(CCrossPtList& list, CZORString& out) {
    out = "";
    static thread_local CRssLine line;
    if (list.m_count == 0 || line.From(list) != 0)
        return -11;
    int result = -11;
    // What the line shows holds for both passes: gathered once.
    RowScratch* scratch = Scratch();
    if (!scratch)
        return -64;
    const RowReads& own = scratch->own;
    GatherRow(line, scratch->own);
    RowLog& log = scratch->log;
    log.owner = this;
    log.lines = 0;
    struct Release {
        RowLog& log;
        ~Release() { log.owner = nullptr; }
    } release{log};
    for (int pass = 0; pass < 2; ++pass) {
        const bool inverted = pass == 1;
        log.recording = pass == 0;
        Reset();
        m_module = 0;
        m_firstEdge = m_lastEdge = -1;
        m_ownLine = true;
        int r = ApplyRow(own.read, own, inverted, out);
        m_ownLine = false;
        CRssFinder first;
        m_firstRowOnScan = RssRowStartFinder(line, true, 0, inverted, first);
        m_placedFurther = false;
        _POINTPAIR centre;
        if (r != 0 && r != -11 && m_module > 0 && m_firstEdge >= 0 &&
            RssPrepareSampling(*this, list.m_fractionBits, m_module, centre)) {
            m_firstIndex = m_secondFirst = m_firstEdge;
            m_lastIndex = m_secondLast = m_lastEdge;
            int c = CentreLine(centre, list, m_scan->profile);
            if (c == -12 && m_typeCode >= 9) {
                // A row without finder A has no corners for a component, but is re-centred alike:
                // else a line through a middle row never reaches the rows on either side.
                m_typeCode -= 2;
                c = CentreLine(centre, list, m_scan->profile);
                m_typeCode += 2;
            }
            if (c != 0)
                r = c;
            else
                r = SearchRows(centre, inverted, out, r);
            if (r == -64 || r == -70)
                return r;
        }
        if (r == 0 && m_linked && !m_firstRowOnScan && m_placedFurther) {
            // Read from another row: placed from the further line that crossed the first row.
            if (m_output)
                FillComposite(*m_output, 4);
        } else if (r == 0 && m_linked) {
            // The component lies over the row of the first finder (A1): from its guard bar, 18
            // modules before the finder, the corners are traced.
            int guard, opening;
            m_typeCode = 7;
            if (!m_firstRowOnScan || !RssRowStartFinder(line, true, 0, inverted, first) ||
                !RssRowStartEdges(line, first, guard, opening) || guard >= list.m_count ||
                opening >= list.m_count || PlaceComponent(list, guard, opening, 18, 4, 5, 103) != 0)
                return -11; // linked, but its component not placed
        }
        if (r == 0) {
            COneDReader::m_polarity = inverted ? 2 : 1;
            if (m_firstEdge >= 0) {
                list.m_start = m_firstEdge;
                list.m_end = m_lastEdge;
            }
            return 0;
        }
        if (result == -11)
            result = r;
    }
    out = "";
    return result == -201 ? -2 : result;
}
