#include "codes/linear/pdf417/pdf417_micro.h"

#include "codes/linear/pdf417/micro_pdf_tables.h"
#include "foundation/alarm/alarm.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/profile/smooth_line.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace {

int64_t Mag(int32_t e) {
    return std::llabs(static_cast<int64_t>(e));
}

// Rows share the three clusters in turn, as the RAP numbers do.
int ClusterOfRap(int number) {
    return ((number - 1) % 3) * 3;
}

bool HasCentreRap(int columns) {
    return columns >= 3;
}

// After which data column (0-based) the centre RAP stands, -1 without one.
int CentreAfter(int columns) {
    return columns == 3 ? 0 : columns == 4 ? 1 : -1;
}

int Mod52(int v) {
    return ((v % 52) + 52) % 52;
}

// A RAP number moved by d, kept in 1..52.
int RapPlus(int number, int d) {
    return Mod52(number - 1 + d) + 1;
}

constexpr int kCcaOffset = 32;

static_assert(CMicroPDFInfo::kVariants ==
              int(std::tuple_size_v<std::remove_cvref_t<decltype(kMicroPdfSizes)>> +
                  std::tuple_size_v<std::remove_cvref_t<decltype(kCcaSizes)>>));

const CMicroPdfSize& SizeOf(int variant) {
    const size_t micro = kMicroPdfSizes.size();
    return size_t(variant) < micro ? kMicroPdfSizes[size_t(variant)] : kCcaSizes[size_t(variant) - micro];
}

} // namespace

void CMicroPDFInfo::Reset() {
    CPDFInfo::Reset();
    std::fill(std::begin(m_counts), std::end(m_counts), int16_t(0));
    std::fill(std::begin(m_columnTally), std::end(m_columnTally), int16_t(0));
    m_variant = -1;
    m_leftStart = -1;
    m_offset = 0;
    m_decided = 0;
}

int CMicroPDFInfo::VoteRap(int r1, int r2, int columns) {
    if (r1 < 1 || r1 > 52 || r2 < 1 || r2 > 52 || columns < 1 || columns > 4)
        return PDF_ERR_VALUE;
    const int d = Mod52(r2 - r1);
    bool any = false;
    for (int i = 0; i < kVariants; ++i) {
        const CMicroPdfSize& s = SizeOf(i);
        if (s.columns != columns || s.offset != d || Mod52(r1 - s.leftStart) >= s.rows)
            continue;
        ++m_counts[i];
        any = true;
    }
    if (!any)
        return PDF_ERR_VALUE;
    ++m_columnTally[columns - 1];
    // Decided once one size leads the next by three, or holds more votes than all others.
    int best = 0, second = -1, total = 0;
    for (int i = 0; i < kVariants; ++i) {
        total += m_counts[i];
        if (m_counts[i] > m_counts[best]) {
            second = best;
            best = i;
        } else if (i != best && (second < 0 || m_counts[i] > m_counts[second])) {
            second = i;
        }
    }
    const int m1 = m_counts[best], m2 = second < 0 ? 0 : m_counts[second];
    if (m1 - m2 >= 3 || (m1 >= 3 && total - m1 < m1)) {
        const CMicroPdfSize& s = SizeOf(best);
        m_variant = static_cast<int16_t>(best);
        m_columns = s.columns;
        m_rows = s.rows;
        m_k = s.k;
        m_n = s.rows * s.columns;
        m_leftStart = s.leftStart;
        m_offset = s.offset;
        m_decided = 1;
    }
    return 0;
}

int CPDF417Micro::RapNumberPlain(const int32_t* e, bool centre, double* module) {
    const int64_t t = std::llabs(Mag(e[6]) - Mag(e[0]));
    if (module)
        *module = t / 10.0;
    if (t <= 0)
        return PDF_ERR_VALUE;
    uint32_t key = 0;
    for (int i = 0; i < 6; ++i) {
        const int64_t w = std::llabs(Mag(e[i + 1]) - Mag(e[i]));
        // Modules of the element, rounded: the pattern is 10 modules wide.
        const int64_t m = (t + 20 * w) / (2 * t);
        if (m < 1 || m > 4)
            return PDF_ERR_VALUE;
        key = key * 10 + static_cast<uint32_t>(m);
    }
    const auto& table = centre ? kMicroRapCentre : kMicroRapSide;
    for (int i = 0; i < 52; ++i)
        if (table[size_t(i)] == key)
            return i + 1;
    return PDF_ERR_PATTERN;
}

namespace {

// The RAP numbers by their six module counts (1..4 each) as base-4 digits, 0 where no RAP has
// that pattern: every falling edge of a row line is tried as a RAP, each against two tables. A
// pattern with an element of 5 modules is never read (elements are rounded to 1..4): not indexed.
struct CRapIndex {
    int8_t number[2][4096] = {};
    CRapIndex() {
        for (int table = 0; table < 2; ++table)
            for (int i = 0; i < 52; ++i) {
                uint32_t key = (table ? kMicroRapCentre : kMicroRapSide)[size_t(i)];
                int index = 0;
                bool readable = true;
                for (int d = 0, scale = 1; d < 6; ++d, key /= 10, scale *= 4) {
                    readable = readable && key % 10 >= 1 && key % 10 <= 4;
                    index += int(key % 10 - 1) * scale;
                }
                if (readable)
                    number[table][index] = static_cast<int8_t>(i + 1);
            }
    }
};

// The index into CRapIndex of the six elements from e; -1 when an element is outside 1..4 modules.
int RapIndex(const int32_t* e) {
    const int64_t t = std::llabs(Mag(e[6]) - Mag(e[0]));
    if (t <= 0)
        return -1;
    int index = 0;
    for (int i = 0; i < 6; ++i) {
        // (t + 20 w) / 2t rounded down is 1..4 exactly when t <= 20 w < 9t, and passes k where
        // 20 w reaches (2k - 1) t: compares in place of a division.
        const int64_t w20 = 20 * std::llabs(Mag(e[i + 1]) - Mag(e[i]));
        if (w20 < t || w20 >= 9 * t)
            return -1;
        index = index * 4 + (w20 >= 3 * t) + (w20 >= 5 * t) + (w20 >= 7 * t);
    }
    return index;
}

const CRapIndex& RapTable() {
    static const CRapIndex table;
    return table;
}

// The RAP number of an index in a table (RapTable's, side then centre), or RapNumber's error.
int RapOfIndex(int index, bool centre, const int8_t (&numbers)[2][4096]) {
    if (index < 0)
        return PDF_ERR_VALUE;
    const int number = numbers[centre ? 1 : 0][index];
    return number > 0 ? number : PDF_ERR_PATTERN;
}

} // namespace

int CPDF417Micro::RapNumber(const int32_t* e, bool centre, double* module) {
    if (module)
        *module = std::llabs(Mag(e[6]) - Mag(e[0])) / 10.0;
    return RapOfIndex(RapIndex(e), centre, RapTable().number);
}

void CPDF417Micro::CRapMemo::Reset(const std::vector<int32_t>& edges) {
    m_edges = edges.data();
    m_numbers = &RapTable().number;
    m_index.assign(edges.size(), kUnknown);
}

int CPDF417Micro::CRapMemo::Number(int s, bool centre) {
    int16_t& index = m_index[size_t(s)];
    if (index == kUnknown)
        index = static_cast<int16_t>(RapIndex(m_edges + s));
    return RapOfIndex(index, centre, *m_numbers);
}

int CPDF417Micro::FindLeftRap(const std::vector<int32_t>& e, int from, CRapMemo* memo) const {
    const int n = static_cast<int>(e.size());
    for (int s = std::max(from, 0); s + 14 < n; ++s) {
        if (e[s] >= 0)
            continue;
        const int r = memo ? memo->Number(s, false) : RapNumber(&e[s], false);
        if (r < 1)
            continue;
        int cluster = -1;
        if (DecodeCodeword(&e[s + 6], &cluster) >= 0 && cluster == ClusterOfRap(r))
            return s;
    }
    return -1;
}

int CPDF417Micro::ReadRapNumbers(const std::vector<int32_t>& e, int l, int* columns, int* r1, int* r2,
                                 int* stopBar) const {
    const int n = static_cast<int>(e.size());
    *r1 = RapNumber(&e[l], false);
    if (*r1 < 1)
        return PDF_ERR_VALUE;
    const int cluster = ClusterOfRap(*r1);
    for (int c = 1; c <= 4; ++c) {
        int pos = l + 6, centre = -1;
        bool ok = true;
        for (int j = 0; j < c && ok; ++j) {
            int k = -1;
            ok = pos + 8 < n && DecodeCodeword(&e[pos], &k) >= 0 && k == cluster;
            pos += 8;
            if (ok && j == CentreAfter(c)) {
                centre = pos + 6 < n ? RapNumber(&e[pos], true) : -1;
                ok = centre >= 1;
                pos += 6;
            }
        }
        if (!ok || pos + 7 >= n)
            continue;
        const int right = RapNumber(&e[pos], false);
        if (right < 1)
            continue;
        // The one-module stop bar closes the row.
        const double module = std::llabs(Mag(e[pos + 6]) - Mag(e[pos])) / 10.0;
        const double bar = static_cast<double>(std::llabs(Mag(e[pos + 7]) - Mag(e[pos + 6])));
        if (e[pos + 6] >= 0 || bar < 0.5 * module || bar > 1.6 * module)
            continue;
        *columns = c;
        *r2 = HasCentreRap(c) ? centre : right;
        if (stopBar)
            *stopBar = pos + 6;
        return 0;
    }
    return PDF_ERR_VALUE;
}

int CPDF417Micro::FindCcaCentre(const std::vector<int32_t>& e, int* r1, int* r2, bool wholeRow,
                                CRapMemo* memo) const {
    const int n = static_cast<int>(e.size());
    for (int s = 8; s + (wholeRow ? 29 : 14) < n; ++s) {
        if (e[size_t(s)] >= 0)
            continue;
        const int centre = memo ? memo->Number(s, true) : RapNumber(&e[size_t(s)], true);
        if (centre < 1)
            continue;
        const int left = RapPlus(centre, -kCcaOffset);
        const int cluster = ClusterOfRap(left);
        bool ok = true;
        for (const int at : {s - 8, s + 6, s + 14}) {
            if (at == s + 14 && !wholeRow)
                break;
            int k = -1;
            ok = ok && DecodeCodeword(&e[size_t(at)], &k) >= 0 && k == cluster;
        }
        if (!ok)
            continue;
        if (wholeRow) {
            // The right RAP carries the centre's number moved on by the offset once more.
            if (RapNumber(&e[size_t(s + 22)], false) != RapPlus(centre, kCcaOffset))
                continue;
            const double module = std::llabs(Mag(e[size_t(s + 28)]) - Mag(e[size_t(s + 22)])) / 10.0;
            const double bar =
                static_cast<double>(std::llabs(Mag(e[size_t(s + 29)]) - Mag(e[size_t(s + 28)])));
            if (e[size_t(s + 28)] >= 0 || bar < 0.5 * module || bar > 1.6 * module)
                continue;
        }
        *r1 = left;
        *r2 = centre;
        return s;
    }
    return -1;
}

int CPDF417Micro::FindStopBar(const std::vector<int32_t>& e) const {
    const int n = static_cast<int>(e.size());
    for (int i = n - 8; i >= 10; --i) {
        if (e[size_t(i)] >= 0 || e[size_t(i + 6)] >= 0 || RapNumber(&e[size_t(i)], false) < 1)
            continue;
        const double module = std::llabs(Mag(e[size_t(i + 6)]) - Mag(e[size_t(i)])) / 10.0;
        const double bar = static_cast<double>(std::llabs(Mag(e[size_t(i + 7)]) - Mag(e[size_t(i + 6)])));
        if (bar >= 0.5 * module && bar <= 1.6 * module)
            return i + 6;
    }
    return -1;
}

int CPDF417Micro::LocateStopSide(const CAntialiasLine& line, int32_t stopEdge) {
    Point from;
    if (!EdgePoint(line, stopEdge, from))
        return PDF_ERR_GEOMETRY;
    // Traced with the row line's ends as the directions across the side.
    Point a, b;
    if (!line.GetSubPixelPoint(0.f, a.x, a.y) || !line.GetSubPixelPoint(float(line.GetSize() - 1), b.x, b.y))
        return PDF_ERR_GEOMETRY;
    Point t[2];
    int code = TraceSide(from, a, b, t[0], t[1]);
    if (code != 0)
        return code;
    code = CheckSides(m_start[0], m_start[1], t[0], t[1]);
    if (code == -34) {
        // A side traced the wrong way round: its point only, the side parallel to the start side,
        // moved out the same way.
        const Point before[2] = {m_stop[0], m_stop[1]};
        code = StopSideFromPoint(from);
        if (code == 0 && ExtendCorners(m_start[0], m_stop[0], m_stop[1], 2) != 0) {
            m_stop[0] = before[0];
            m_stop[1] = before[1];
            code = -21;
        }
        return code;
    }
    if (code != 0)
        return code;
    {
        // The stop bar begins light to dark going out of the symbol.
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (length > 0)
            FitSide(t, (b.x - a.x) / length, (b.y - a.y) / length);
    }
    m_stopSide[0] = t[0];
    m_stopSide[1] = t[1];
    // Two modules out: the row lines then reach over the stop bar.
    Point p = t[0], q = t[1];
    if (ExtendCorners(m_start[0], p, q, 2) != 0)
        return -21;
    m_stop[0] = p;
    m_stop[1] = q;
    m_refined = 1;
    return 0;
}

void CPDF417Micro::Vote(int cell, int codeword) {
    CellVotes& v = m_votes[size_t(cell)];
    int free = -1;
    for (int j = 0; j < 3; ++j) {
        if (v.count[j] > 0 && v.codeword[j] == codeword) {
            ++v.count[j];
            return;
        }
        if (v.count[j] == 0 && free < 0)
            free = j;
    }
    if (free >= 0) {
        v.codeword[free] = static_cast<int16_t>(codeword);
        v.count[free] = 1;
    }
}

int CPDF417Micro::ReadRow(const std::vector<int32_t>& e) {
    const int n = static_cast<int>(e.size());
    auto at = [&](int i) { return static_cast<double>(Mag(e[size_t(i)])); };
    // Each codeword is looked for where it should begin (a falling edge within two modules of the
    // end of what comes before), so a blank or smeared stretch costs its own cells only.
    auto nearest = [&](double pos, double tolerance) {
        int best = -1;
        for (int i = 0; i < n; ++i)
            if (e[size_t(i)] < 0 && std::fabs(at(i) - pos) <= tolerance) {
                tolerance = std::fabs(at(i) - pos);
                best = i;
            }
        return best;
    };
    // A 3-column CC-A row has no left RAP: its centre RAP places the row, the codeword before it
    // is column 0.
    const bool ccaThree = m_info.IsCca() && m_columns == 3;
    int r1 = -1, anchor = -1;
    if (ccaThree) {
        for (int s = 0; s + 6 < n && anchor < 0; ++s) {
            if (e[size_t(s)] >= 0)
                continue;
            const int centre = RapNumber(&e[size_t(s)], true);
            if (centre < 1)
                continue;
            // Either neighbouring codeword of the row's cluster confirms the pattern.
            const int left = RapPlus(centre, -kCcaOffset);
            for (const int c : {s - 8, s + 6}) {
                int k = -1;
                if (c >= 0 && c + 8 < n && DecodeCodeword(&e[size_t(c)], &k) >= 0 &&
                    k == ClusterOfRap(left)) {
                    anchor = s;
                    r1 = left;
                    break;
                }
            }
        }
    } else {
        anchor = FindLeftRap(e, 0);
        if (anchor >= 0)
            r1 = RapNumber(&e[size_t(anchor)], false);
    }
    if (anchor < 0 || r1 < 1)
        return PDF_ERR_NO_PATTERN;
    const int row = Mod52(r1 - m_info.m_leftStart);
    if (row >= m_rows)
        return PDF_ERR_CLUSTER;
    const int cluster = ClusterOfRap(r1);
    const double module = (at(anchor + 6) - at(anchor)) / 10;
    double pos = at(anchor + 6);
    int col = 0;
    if (ccaThree) {
        const int i = nearest(at(anchor) - 17 * module, 2 * module);
        int k = -1;
        const int c = i >= 0 && i + 8 < n ? DecodeCodeword(&e[size_t(i)], &k) : -1;
        if (c >= 0 && k == cluster)
            Vote(row * m_columns, c);
        col = 1;
    }
    for (; col < m_columns; ++col) {
        const int i = nearest(pos, 2 * module);
        int k = -1;
        const int c = i >= 0 && i + 8 < n ? DecodeCodeword(&e[size_t(i)], &k) : -1;
        if (c >= 0 && k == cluster) {
            Vote(row * m_columns + col, c);
            pos = at(i + 8);
        } else {
            pos += 17 * module;
        }
        if (col == CentreAfter(m_columns) && !ccaThree) {
            const int j = nearest(pos, 2 * module);
            pos = j >= 0 && j + 6 < n && RapNumber(&e[size_t(j)], true) >= 1 ? at(j + 6) : pos + 10 * module;
        }
    }
    return 0;
}

int CPDF417Micro::Decode(CCrossPtList& crossings, CZORString& out) {
    out = "";
    m_read = 0;
    if (!m_scan || !m_scan->profile || !m_scan->image.rows)
        return -11;
    if (m_scan->deadline)
        m_expired = [d = m_scan->deadline] { return d->IsExpired(); };
    std::string text;
    int code = DecodeForward(crossings, text);
    if (code != 0 && code != PDF_ERR_DEADLINE) {
        // Seen from its right side: the same line read the other way. A pattern of ten modules
        // met the wrong way round (a right RAP read backwards can look like a left one) may have
        // failed the forward pass with a code of its own.
        if (crossings.Reverse() != 0)
            return -64;
        const int reversed = DecodeForward(crossings, text);
        crossings.Reverse();
        if (reversed == 0 || reversed == PDF_ERR_DEADLINE || code == PDF_ERR_NO_PATTERN)
            code = reversed;
    }
    if (code != 0)
        return code;
    out.Append(text.data(), static_cast<int>(text.size()));
    m_read = 1;
    // A leading 920 made it a composite's CC-B and a CC-A size a CC-A: their linear symbol claims
    // them.
    if (m_kind != PDF_KIND_CCB && m_kind != PDF_KIND_CCA)
        m_kind = PDF_KIND_MICRO;
    m_margin = static_cast<int>(m_moduleWidth) + 1;
    return 0;
}

int CPDF417Micro::DecodeForward(CCrossPtList& list, std::string& text) {
    const int n = list.m_count;
    const int32_t* e = list.GetData();
    const double unit = 1 << list.m_fractionBits;
    auto pointAt = [&](int index, Point& p) {
        return m_scan->profile->GetSubPixelPoint(list.GetPositionF(index), p.x, p.y);
    };
    Point scanA, scanB;
    if (n < 2 || !pointAt(0, scanA) || !pointAt(n - 1, scanB))
        return PDF_ERR_NO_PATTERN;
    int result = PDF_ERR_NO_PATTERN;
    std::vector<int32_t> edges;
    for (int s = 0; s + 14 < n; ++s) {
        if (e[s] >= 0)
            continue;
        double module = 0;
        // A left RAP is enough here: the scan may leave its row right after it, and the row lines
        // that follow check every row's codewords. Where the scan's left RAP is damaged, a centre
        // RAP frames the symbol as well: its side runs the whole height, and the row lines reach
        // back over the columns before it to the left RAPs.
        m_centreFirst = 0;
        if (RapNumber(e + s, false, &module) < 1) {
            if (RapNumber(e + s, true, &module) < 1)
                continue;
            m_centreFirst = 1;
        }
        // The clock is read before the work a RAP brings, not for every crossing.
        if (Expired())
            return PDF_ERR_DEADLINE;
        // A RAP whose scan also crosses a codeword beside it is a strong candidate; one without
        // (a scan leaving its row, or a pattern of ten modules inside other bars such as a
        // composite's linear symbol, crossed on the way to its component) gets fewer lines to prove
        // itself, since each costs a trace and its row lines.
        int cluster = -1;
        const bool strong = DecodeCodeword(e + s + 6, &cluster) >= 0 ||
                            (m_centreFirst && s >= 8 && DecodeCodeword(e + s - 8, &cluster) >= 0);
        // At most a RAP and two codewords stand left of a centre RAP; the module width measured on
        // one RAP may be a little short, hence a RAP's width more.
        const double before = m_centreFirst ? 3 + 10 + 2 * 17 + 10 : 3;
        const int failed = result;
        m_moduleWidth = module / unit;
        {
            // The profile holds one sample per pixel of the line's main axis: the pattern's width
            // in the image comes from its two ends' points.
            Point p0, p1;
            if (pointAt(s, p0) && pointAt(s + 6, p1))
                m_moduleWidth = std::hypot(p1.x - p0.x, p1.y - p0.y) / 10;
        }
        Point start;
        if (!pointAt(s, start) || TraceSide(start, scanA, scanB, m_start[0], m_start[1]) != 0)
            continue;
        if (std::hypot(m_start[1].x - m_start[0].x, m_start[1].y - m_start[0].y) < 4)
            continue;
        {
            const double tx = m_start[1].x - m_start[0].x, ty = m_start[1].y - m_start[0].y;
            const double length = std::hypot(tx, ty);
            double ix = -ty / length, iy = tx / length;
            if (ix * (scanB.x - start.x) + iy * (scanB.y - start.y) < 0)
                ix = -ix, iy = -iy;
            FitSide(m_start, ix, iy);
        }
        const double sx = m_start[1].x - m_start[0].x, sy = m_start[1].y - m_start[0].y;
        const double side = std::hypot(sx, sy);
        if (side < 4)
            continue;
        {
            // The RAP was measured along the scan; the rows run square to the left side.
            const double scanLength = std::hypot(scanB.x - scanA.x, scanB.y - scanA.y);
            if (scanLength > 0) {
                const double across = std::fabs((scanB.x - scanA.x) * -sy + (scanB.y - scanA.y) * sx);
                m_moduleWidth *= std::max(0.2, across / (scanLength * side));
            }
        }
        double nx = -sy / side, ny = sx / side;
        if (nx * (scanB.x - start.x) + ny * (scanB.y - start.y) < 0)
            nx = -nx, ny = -ny;
        // Each row line runs square to the left side as far as the region goes and finds the
        // row's end itself.
        const CIntRect& v = m_scan->view;
        const double reach = std::hypot(double(v.x1 - v.x0), double(v.y1 - v.y0));
        for (int i = 0; i < 2; ++i)
            m_stop[i] = {m_start[i].x + reach * nx, m_start[i].y + reach * ny};
        m_info.Reset();
        // A weak candidate that gives no row a vote in a third of the lines is given up.
        int votes = 0;
        int stopTries = 0;
        m_refined = 0;
        CAntialiasLine rowLine;
        for (int line = 0; line < 40 && !m_info.IsComplete(false) && (votes > 0 || strong || line < 14);
             ++line) {
            if (Expired())
                return PDF_ERR_DEADLINE;
            const double u = (line * 7 % 40 + 0.5) / 40.0;
            if (SampleRowLine(u, before, 0, edges, &rowLine) != 0)
                continue;
            // The searches below try the same falling edges as left and as centre RAPs.
            m_rapMemo.Reset(edges);
            const int l = FindLeftRap(edges, 0, &m_rapMemo);
            int columns = 0, r1 = 0, r2 = 0, stopBar = -1, centre = -1;
            if (l >= 0 && ReadRapNumbers(edges, l, &columns, &r1, &r2, &stopBar) == 0) {
                votes += m_info.VoteRap(r1, r2, columns) == 0;
            } else if ((centre = FindCcaCentre(edges, &r1, &r2, true, &m_rapMemo)) >= 0) {
                votes += m_info.VoteRap(r1, r2, 3) == 0;
                stopBar = centre + 28;
            }
            // The stop side, from the first whole row; on a symbol whose sides lean against its rows
            // a line square to the left side ends in another row than it began, so on a line that
            // begins with a left RAP and its codeword (a 3-column CC-A row, which has none: with
            // the centre RAP and the codewords either side of it) a right RAP with the stop bar
            // after it is also looked for from the line's end back. Until the stop side is found
            // no line of such a row reaches its own right RAP, and the row gives no vote. A few
            // tries, until one passes the side test.
            if (!m_refined && stopTries < 4) {
                int left = 0, number = 0;
                if (stopBar < 0 && (l >= 0 || (m_centreFirst &&
                                               FindCcaCentre(edges, &left, &number, false, &m_rapMemo) >= 0)))
                    stopBar = FindStopBar(edges);
                if (stopBar >= 0) {
                    ++stopTries;
                    LocateStopSide(rowLine, edges[size_t(stopBar)]);
                }
            }
        }
        // A centre RAP that framed nothing leaves the outcome as it was, so that a line read the
        // wrong way round is still turned.
        if (!m_info.IsComplete(false) || (m_centreFirst && !HasCentreRap(m_info.m_columns))) {
            result = m_centreFirst ? failed : PDF_ERR_DATA;
            continue;
        }
        if (SetSymbol(m_info.IsCca() ? PDF_KIND_CCA : PDF_KIND_MICRO, m_info.m_rows, m_info.m_columns,
                      m_info.m_k) != 0) {
            result = m_centreFirst ? failed : PDF_ERR_VALUE;
            continue;
        }
        const int rows = m_info.m_rows;
        m_votes.assign(m_matrix.size(), CellVotes{});
        // Three lines a row over the traced side, and at least one every half module: a side traced
        // on past the symbol (along a bar of the linear symbol below a component) holds its rows in
        // a part of its length. Then on past each end while rows still read: a side traced short
        // of the symbol (a corner lost on a thin bar) leaves rows beyond it.
        const double sideLength = std::hypot(m_start[1].x - m_start[0].x, m_start[1].y - m_start[0].y);
        const double step = std::min(1.0 / (3.0 * rows), 0.5 * m_moduleWidth / sideLength);
        const int inLines = static_cast<int>(std::min(std::ceil(1.0 / step), 4000.0));
        for (int i = 0; i < inLines; ++i) {
            if (Expired())
                return PDF_ERR_DEADLINE;
            if (SampleRowLine((i + 0.5) / inLines, before, 0, edges) == 0)
                ReadRow(edges);
        }
        // Beyond the ends, for as far as the rows could reach, until four modules pass without a row.
        const int outLines =
            static_cast<int>(std::min(4.0 * rows * m_moduleWidth / (step * sideLength), 2000.0));
        const int missLimit = static_cast<int>(std::ceil(4 * m_moduleWidth / (step * sideLength)));
        for (const int dir : {-1, 1}) {
            for (int j = 0, misses = 0; j < outLines && misses < missLimit; ++j) {
                if (Expired())
                    return PDF_ERR_DEADLINE;
                const double u = (dir < 0 ? 0.0 : 1.0) + dir * (j + 0.5) * step;
                misses = SampleRowLine(u, before, 0, edges) == 0 && ReadRow(edges) == 0 ? 0 : misses + 1;
            }
        }
        for (size_t cell = 0; cell < m_votes.size(); ++cell) {
            const CellVotes& cv = m_votes[cell];
            int best = -1;
            for (int j = 0; j < 3; ++j)
                if (cv.count[j] > 0 && (best < 0 || cv.count[j] > cv.count[best]))
                    best = j;
            m_matrix[cell] = best < 0 ? -1 : cv.codeword[best];
        }
        int used = 0, ecCount = 0, remaining = 0;
        result = CorrectErrors(&used, &ecCount, &remaining);
        m_usedEc = used;
        m_ecCount = ecCount;
        m_remainingEc = remaining;
        if (result == PDF_ERR_DEADLINE)
            return result;
        if (result != 0)
            continue;
        result = DecodeData(text);
        if (result == 0) {
            // The outline: the left side moved across the whole row (RAPs, data, stop bar).
            const int leftRap = m_kind == PDF_KIND_CCA && m_columns == 3 ? 0 : 10;
            const int modules = leftRap + 17 * m_columns + (HasCentreRap(m_columns) ? 10 : 0) + 10 + 1;
            const double width = modules * m_moduleWidth;
            // From a centre RAP the symbol's left side lies its columns (and a left RAP) back.
            const double back =
                m_centreFirst ? (leftRap + 17 * (CentreAfter(m_columns) + 1)) * m_moduleWidth : 0;
            for (int i = 0; i < 2; ++i) {
                m_corners[2 * i] = {m_start[i].x - back * nx, m_start[i].y - back * ny};
                m_corners[2 * i + 1] = {m_corners[2 * i].x + width * nx, m_corners[2 * i].y + width * ny};
                if (m_refined) {
                    // The located stop side keeps the outline true on a leaning symbol: the stop
                    // bar's outer edge, one module out from where it begins.
                    const Point& c = m_stopSide[i];
                    const double tx = m_stopSide[1].x - m_stopSide[0].x,
                                 ty = m_stopSide[1].y - m_stopSide[0].y;
                    const double length = std::hypot(tx, ty);
                    if (length > 0) {
                        double ox = -ty / length, oy = tx / length;
                        if (ox * (c.x - m_start[i].x) + oy * (c.y - m_start[i].y) < 0)
                            ox = -ox, oy = -oy;
                        m_corners[2 * i + 1] = {c.x + m_moduleWidth * ox, c.y + m_moduleWidth * oy};
                    }
                }
            }
            // MicroPDF417 is graded on no second line set: its second set repeats the first.
            m_outerStartFound = m_outerStopFound = 0;
            OrderOuterCorners();
        }
        if (result == 0 || result == PDF_ERR_DEADLINE)
            return result;
    }
    return result;
}
