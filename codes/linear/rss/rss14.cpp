#include "codes/linear/rss/rss_reader.h"

#include "codes/linear/line_cache.h"
#include "codes/linear/rss/rss_common.h"

#include "codes/linear/bc_sensor.h"
#include "foundation/alarm/alarm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {
// A character is read beside a finder: 5 elements and the character's 8 on one side, and a line of
// fewer crossings reads none. The component is placed from the left guard, further still.
constexpr int kRowCrossings = 14;
struct Group {
    int widest1, total2, widest2, t, sum;
};
// Outer characters by odd total 12, 10, 8, 6, 4: odd widest, even total, even widest, T, group sum.
const Group kOuter[5] = {
    {8, 4, 1, 1, 0}, {6, 6, 3, 10, 161}, {4, 8, 5, 34, 961}, {3, 10, 6, 70, 2015}, {1, 12, 8, 126, 2715}};
// Inner characters by even total 10, 8, 6, 4: even widest, odd total, odd widest, T, group sum.
const Group kInner[4] = {{7, 5, 2, 4, 0}, {5, 7, 4, 20, 336}, {3, 9, 6, 48, 1036}, {1, 11, 8, 81, 1516}};
// The modules of the finder's first element, subtracted from the outer character's shared pair.
const int kFinderFirst[9] = {3, 3, 3, 3, 2, 2, 2, 1, 1};

// The checksum weights of the four characters' elements.
constexpr CRssPowers3 kWeights(79);

int Weight(int position, int element) {
    return kWeights(8 * position + element);
}

} // namespace

int CRSS14Reader::Reset() {
    Clear();
    CComposite1D::Reset();
    for (auto& c : m_chars)
        c = Candidate{};
    for (auto& s : m_pairSeen)
        s = 0;
    for (auto& s : m_codeSeen)
        s = 0;
    return 0;
}

int CRSS14Reader::SymbolType() const {
    const bool c1 = m_codeSeen[1], c2 = m_codeSeen[2], c3 = m_codeSeen[3], c4 = m_codeSeen[4];
    if ((c1 && (c3 || c4)) || (c3 && c2) || (c2 && c4))
        return -1;
    if (c1)
        return c2 ? 5 : 1;
    if (c3)
        return c4 ? 6 : 3;
    return c2 ? 2 : c4 ? 4 : -1;
}

int CRSS14Reader::LinearTypeCode(int type) const {
    if (type == 5 || type == 6 || type < 1)
        return 1;
    const int own = type == 2 || type == 4 ? 2 : 0, other = 2 - own;
    const bool ownRead = m_chars[own].confidence >= 2 && m_chars[own + 1].confidence >= 2;
    const bool otherNone = m_chars[other].value < 0 && m_chars[other + 1].value < 0;
    if (!ownRead || !otherNone)
        return 1;
    return m_symbolHeight > 15 ? 3 : 2;
}

void CRSS14Reader::Track(int p, int value, int finder, int checksum) {
    Candidate& c = m_chars[p];
    if (c.value < 0 || (c.confidence == 0 && c.runnerValue < 0)) {
        c.value = value;
        c.finder = finder;
        c.checksum = checksum;
        c.confidence = 1;
        return;
    }
    if (c.value == value && c.finder == finder) {
        c.confidence = std::min(c.confidence + 1, 3);
        return;
    }
    if (c.confidence > 0)
        --c.confidence;
    if (c.confidence == 0 && c.runnerValue == value && c.runnerFinder == finder) {
        std::swap(c.value, c.runnerValue);
        std::swap(c.finder, c.runnerFinder);
        std::swap(c.checksum, c.runnerChecksum);
        c.confidence = 1;
        return;
    }
    c.runnerValue = value;
    c.runnerFinder = finder;
    c.runnerChecksum = checksum;
}

namespace {

// The character on elements w[0..7] (w[7] next to the finder, the finder's first or last element
// of width shared, sharedModules modules): its value, whole modules and module width; false when
// the widths are no character of its kind.
bool ReadChar(bool outer, const int64_t* w, int64_t shared, int sharedModules, int finderError, int& value,
              int* m, double& u) {
    int64_t total = 0;
    for (int j = 0; j < 8; ++j)
        total += w[j];
    u = double(total) / (outer ? 16 : 15);
    if (!RssModules(w, shared, sharedModules, u, m))
        return false;
    int odd[4], even[4], oddSum = 0, evenSum = 0;
    for (int j = 0; j < 4; ++j) {
        odd[j] = m[2 * j];
        even[j] = m[2 * j + 1];
        oddSum += odd[j];
        evenSum += even[j];
    }
    const int oddMax = *std::max_element(odd, odd + 4), evenMax = *std::max_element(even, even + 4);
    const int oddMin = *std::min_element(odd, odd + 4), evenMin = *std::min_element(even, even + 4);
    if (outer) {
        if (oddSum % 2 || oddSum < 4 || oddSum > 12)
            return false;
        const Group& g = kOuter[(12 - oddSum) / 2];
        if (oddMax > g.widest1 || evenSum != g.total2 || evenMax > g.widest2 || evenMin != 1)
            return false;
        value = RssValue(odd, 4, g.widest1, true) * g.t + g.sum + RssValue(even, 4, g.widest2, false);
    } else {
        if (evenSum % 2 || evenSum < 4 || evenSum > 10)
            return false;
        const Group& g = kInner[(10 - evenSum) / 2];
        if (evenMax > g.widest1 || oddSum != g.total2 || oddMax > g.widest2 || oddMin != 1)
            return false;
        value = RssValue(even, 4, g.widest1, true) * g.t + g.sum + RssValue(odd, 4, g.widest2, false);
    }
    return std::abs(RssOddError(w, m, u) - finderError) <= 300;
}

int Checksum(int position, const int* m) {
    int checksum = 0;
    for (int j = 0; j < 8; ++j)
        checksum += m[j] * Weight(position, j);
    return checksum % 79;
}

} // namespace

int CRSS14Reader::GatherRow(const CRssLine& line, Read* reads) {
    const int64_t* w = line.width;
    const int n = line.count;
    int count = 0;
    RssEachFinder(line, false, [&](int k, const CRssFinder& found) {
        const int finder = found.value, first = found.first, last = found.last;
        const bool backward = found.backward;
        const int64_t s = found.span;
        int64_t before[8], after[8];
        const bool hasBefore = k >= 8, hasAfter = k + 13 <= n;
        for (int j = 0; j < 8 && hasBefore; ++j)
            before[j] = w[k - 8 + j];
        for (int j = 0; j < 8 && hasAfter; ++j)
            after[j] = w[k + 12 - j];
        for (int side = 0; side < 2; ++side) {
            // side 0: the outer character next to the finder's first element
            const bool isBefore = (side == 0) != backward;
            if (isBefore ? !hasBefore : !hasAfter)
                continue;
            const int64_t* cw = isBefore ? before : after;
            int64_t width = 0;
            for (int j = 0; j < 8; ++j)
                width += cw[j];
            const bool outer = side == 0;
            if (outer ? (27 * width > 33 * s || 31 * s > 29 * width)
                      : (27 * width > 31 * s || 29 * s > 29 * width))
                continue;
            Read& read = reads[count];
            int m[8];
            if (!ReadChar(outer, cw, w[outer ? first : last], outer ? kFinderFirst[finder] : 1, found.error,
                          read.value, m, read.u))
                continue;
            read.finder = finder;
            read.checksum[0] = Checksum(side, m);
            read.checksum[1] = Checksum(2 + side, m);
            read.k = k;
            read.outer = outer;
            // The left finder opens with a light element, the right one (mirrored) with a dark one.
            read.lightFirst = line.dark[first] == 0;
            read.backward = backward;
            read.isBefore = isBefore;
            ++count;
        }
        return false;
    });
    return count;
}

int CRSS14Reader::ApplyRow(const Read* reads, int count, bool inverted, CZORString& out) {
    for (int i = 0; i < count; ++i) {
        const Read& read = reads[i];
        const bool left = (read.lightFirst != 0) != inverted;
        Track((left ? 0 : 2) + (read.outer ? 0 : 1), read.value, read.finder, read.checksum[left ? 0 : 1]);
        m_module = read.u;
        m_pairSeen[left ? 1 : 2] = 1;
        m_codeSeen[left ? (read.backward ? 3 : 1) : (read.backward ? 2 : 4)] = 1;
        if (m_ownLine) {
            const int k = read.k;
            RssWidenEdges(m_firstEdge, m_lastEdge, read.isBefore ? k - 8 : k, read.isBefore ? k + 4 : k + 12);
        }
    }
    return Finish(out);
}

namespace {

// Room for the characters of two lines (the decoded one, then a further one): two beside each
// finder, at most one finder per element.
constexpr int kLineReads = 2 * 1000;
CRSS14Reader::Read* LineReads() {
    static thread_local std::unique_ptr<CRSS14Reader::Read[]> reads;
    if (!reads)
        reads.reset(new (std::nothrow) CRSS14Reader::Read[2 * kLineReads]);
    return reads.get();
}

// What a further line's sampling returned.
struct Sampled {
    int status = 0;
};
using RowMemo = CRssRowMemo<CRSS14Reader::Read, Sampled>;

RowMemo& FurtherRows() {
    static thread_local RowMemo memo;
    return memo;
}

// Everything besides a line's ends that its sampling reads: the sampler's terms (image, window,
// threshold object and its fixed level) and the colour rows. Lines are kept by their ends alone
// under a number that changes with these.
struct SamplingContext {
    CStackedReader::SamplingTerms terms;
    const void* red = nullptr;
    bool operator==(const SamplingContext&) const = default;
};

int SamplingContextId(const SamplingContext& context) {
    static thread_local SamplingContext last;
    static thread_local int id = 0;
    if (!(context == last)) {
        last = context;
        ++id;
    }
    return id;
}

} // namespace

int CRSS14Reader::ScanRow(const CRssLine& line, bool inverted, CZORString& out) {
    Read* reads = LineReads();
    if (!reads)
        return -64;
    return ApplyRow(reads, GatherRow(line, reads), inverted, out);
}

int CRSS14Reader::Finish(CZORString& out) {
    for (const auto& c : m_chars)
        if (c.value < 0 || c.confidence < 1)
            return -11;
    if (m_chars[0].finder != m_chars[1].finder || m_chars[2].finder != m_chars[3].finder)
        return -11;
    int expected = 9 * m_chars[0].finder + m_chars[2].finder;
    if (expected == 8 || expected == 72)
        return -2;
    if (expected > 72)
        --expected;
    if (expected > 8)
        --expected;
    const int sum =
        (m_chars[0].checksum + m_chars[1].checksum + m_chars[2].checksum + m_chars[3].checksum) % 79;
    if (sum != expected)
        return -4;
    double value = (1597.0 * m_chars[0].value + m_chars[1].value) * 4537077.0 + 1597.0 * m_chars[2].value +
                   m_chars[3].value;
    if (value > 9999999999999.0) {
        m_linked = 1;
        value -= 10000000000000.0;
    }
    RssItemText(value, m_identifierFlag, m_flag2, m_transmitCheck, out);
    return 0;
}

int CRSS14Reader::Decode(CCrossPtList& list, CZORString& out) {
    out = "";
    static thread_local CRssLine line, further;
    // A shorter line is not taken apart.
    if (list.m_count < kMinCrossings || line.From(list) != 0 || line.count < 20)
        return -11;
    // The decoded line's characters, taken in each pass's polarity.
    Read* const own = LineReads();
    if (!own)
        return -64;
    Read* const reads = own + kLineReads;
    const int ownCount = GatherRow(line, own);
    int result = -11;
    for (int pass = 0; pass < 2; ++pass) {
        const bool inverted = pass == 1;
        Reset();
        m_module = 0;
        m_firstEdge = m_lastEdge = -1;
        m_ownLine = true;
        int r = ApplyRow(own, ownCount, inverted, out);
        m_ownLine = false;
        m_stacked = r != 0;
        // The left pair's row, under a composite's component: on the decoded line, or traced on the
        // first further line that crosses it.
        const bool leftOnScan = m_codeSeen[1] || m_codeSeen[3];
        m_placedFurther = false;
        _POINTPAIR centre;
        const int type = SymbolType();
        if (r == -11 && m_module > 0 && type > 0 && m_firstEdge >= 0 &&
            RssPrepareSampling(*this, list.m_fractionBits, m_module, centre)) {
            // The other row of a stacked symbol: lines moved along the bars from the line re-centred
            // across the row read, further with each line.
            m_typeCode = type;
            m_firstIndex = m_secondFirst = m_firstEdge;
            m_lastIndex = m_secondLast = m_lastEdge;
            RowMemo* memo = m_memoRows && RunLineCache().IsActive() ? &FurtherRows() : nullptr;
            int context = 0;
            if (memo) {
                // A level taken from each line by settings the run may change names no two lines
                // alike: such lines are all sampled.
                const SamplingTerms terms = Terms();
                if (terms.levelOfLine)
                    memo = nullptr;
                else
                    context = SamplingContextId({terms, m_image.redRows});
            }
            // A line sampled in this run before is not sampled again: what it gave is kept with its
            // characters. The last line taken so is sampled once the search ends, leaving the reader
            // (its own line, profile and crossings, and the tool's threshold) as sampling every line
            // would.
            _POINTPAIR unsampled{{-1, -1}, {-1, -1}};
            bool owed = false;
            if (CentreLine(centre, list, m_scan->profile) == 0) {
                for (int i = 0; i < 10 && r != 0; ++i) {
                    if (m_scan->deadline && m_scan->deadline->IsExpired())
                        return -70; // the tool's time limit ends a long search for further rows
                    const int code = LinearTypeCode(type);
                    const double first = code == 2 ? 5 : code == 3 ? m_symbolHeight + 3 : 1;
                    _POINTPAIR moved = centre;
                    // Against the side direction: the corners' side runs away from the other row.
                    if (OffsetLine(moved, first + i, -m_sideDirection[0], -m_sideDirection[1]) != 0)
                        continue;
                    const Read* kept = reads;
                    int count = 0;
                    bool elements = false, filled = false, known = false;
                    Sampled sampled;
                    // Keyed by the ends and the sampling's context, known before the line is sampled.
                    const RowMemo::Key key{memo ? RunLineCache().Run() : 0,
                                           m_image.GreyBase(),
                                           moved.first,
                                           moved.second,
                                           context,
                                           false,
                                           m_fractionBits};
                    // A line off the image is refused before anything is sampled.
                    const bool inImage = !m_samplingDisabled && PointsInImage(moved.first, moved.second);
                    if (memo && inImage && memo->Find(key, kept, count, sampled, elements)) {
                        known = true;
                        MarkEnds(moved.first, moved.second);
                        unsampled = moved;
                        owed = true;
                    } else {
                        // Too few crossings for a read are only counted: such a line ends
                        // unread, and nothing reads its crossings after the search.
                        sampled.status = SampleLine(moved.first, moved.second, kRowCrossings);
                        if (sampled.status == -64)
                            return -64;
                        owed = owed && !inImage;
                    }
                    if (sampled.status != 0) {
                        if (memo && !known && inImage)
                            memo->Add(key, reads, 0, sampled, false);
                        continue;
                    }
                    if (!known) {
                        kept = reads;
                        elements = further.From(m_crossings) == 0;
                        filled = true;
                        count = elements ? GatherRow(further, reads) : 0;
                        if (memo)
                            memo->Add(key, reads, count, sampled, elements);
                    }
                    if (!elements)
                        continue;
                    r = ApplyRow(kept, count, inverted, out);
                    if (!leftOnScan && !m_placedFurther && (m_codeSeen[1] || m_codeSeen[3])) {
                        // The component is traced on the line itself.
                        if (known) {
                            if (SampleLine(moved.first, moved.second) == -64)
                                return -64;
                            owed = false;
                        }
                        if (!filled)
                            further.From(m_crossings);
                        m_placedFurther =
                            PlaceFromLine(further, inverted, m_crossings, &m_profile, false) == 0;
                    }
                }
            }
            if (owed && SampleLine(unsampled.first, unsampled.second) == -64)
                return -64;
        }
        if (r == 0 && m_linked) {
            if (!leftOnScan && m_placedFurther) {
                if (m_output)
                    FillComposite(*m_output, m_linearType);
            } else if (PlaceFromLine(line, inverted, list) != 0) {
                return -11; // linked, but its component not placed: the text stays
            }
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
    return result;
}

int CRSS14Reader::PlaceFromLine(const CRssLine& line, bool inverted, const CCrossPtList& list,
                                const ISmoothLine* sampled, bool fill) {
    // The component lies over the row of the left pair: from its guard bar, 17 modules before the
    // left finder, the corners are traced.
    CRssFinder left;
    int guard, opening;
    if (!RssRowStartFinder(line, false, m_chars[0].finder, inverted, left) ||
        !RssRowStartEdges(line, left, guard, opening) || guard >= list.m_count || opening >= list.m_count)
        return -11;
    // Both finders on the line: a symbol of one row; otherwise the line crossed the upper row of a
    // stacked one.
    const bool oneRow = RssEachFinder(line, false, [&](int, const CRssFinder& right) {
        return right.value == m_chars[2].finder && right.backward != left.backward &&
               (line.dark[right.first] == 0) == inverted;
    });
    const int type = m_typeCode;
    m_typeCode = oneRow ? 5 : 1;
    const int linear = oneRow ? 1 : 2;
    // The stacked form's 5-module top row: its guard bar traces some 4 pixels short (each trace ends
    // two points back), well below 5 modules at the usual module widths.
    const double shortest = oneRow || m_symbolHeight > 15 ? 5 : 2.5;
    const int r = PlaceComponent(list, guard, opening, 17, linear, oneRow ? 10 : 5, oneRow ? 95 : 61, sampled,
                                 fill, shortest);
    if (!fill)
        m_typeCode = type;
    return r;
}
