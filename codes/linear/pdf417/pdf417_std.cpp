#include "codes/linear/pdf417/pdf417_std.h"

#include "codes/linear/corner_detect.h"
#include "codes/linear/line_cache.h"
#include "foundation/alarm/alarm.h"
#include "imaging/geometry/basic_shape.h"
#include "imaging/profile/antialias_line.h"
#include "imaging/profile/line_walk.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>

namespace {

int64_t Mag(int32_t e) {
    return std::llabs(static_cast<int64_t>(e));
}

// Class 1..9 of a pair width w within a pattern of total width t (17 modules), 0 for none.
int PairClass(int64_t w, int64_t t) {
    for (int k = 1; k <= 9; ++k)
        if (w * 34 < t * (2 * k + 1))
            return k;
    return 0;
}

// PairClass(w, t) == k for k in 1..9: the class's own bound and not the one below (the bounds
// rise with k), two compares where every crossing of a line is tried as a start.
bool IsPairClass(int64_t w, int64_t t, int k) {
    return w * 34 < t * (2 * k + 1) && (k == 1 || w * 34 >= t * (2 * k - 1));
}

bool Pairs(const int32_t* e, int64_t t, const int want[4]) {
    if (t <= 0)
        return false;
    for (int j = 0; j < 4; ++j) {
        const int64_t w = std::llabs(Mag(e[2 * j + 2]) - Mag(e[2 * j]));
        if (!IsPairClass(w, t, want[j]))
            return false;
    }
    return true;
}

// The indicator lines of a start candidate, in the order they are sampled: spread over the
// symbol's height until its size is known.
constexpr int kIndicatorLines = 34;
double IndicatorLineAt(int line) {
    return (line * 7 % kIndicatorLines + 0.5) / kIndicatorLines;
}

// A start candidate whose row indicators did not vote a size, within one run: the tool's parallel
// scans meet the same false start (bars of another symbology that class as a start pattern) again
// and again, and trace sides a little apart whose indicator lines still come out the same, whole
// pixel for whole pixel. Those lines, sampled from the same image within the run, vote as they did.
struct CFailedSides {
    uint32_t run = 0;
    const void* origin = nullptr;
    CIntRect window, view;
    int minContrast = 0;
    // Per indicator line: what refused it (0 none), and its ends.
    int32_t rows[kIndicatorLines][5] = {};
    CPDFStdInfo info;

    bool Holds(const CFailedSides& key) const {
        return run == key.run && origin == key.origin && window == key.window && view == key.view &&
               minContrast == key.minContrast && std::memcmp(rows, key.rows, sizeof(rows)) == 0;
    }
};

CFailedSides& FailedSidesSlot(const CFailedSides& key) {
    static thread_local CFailedSides slots[64];
    // Lines of nearby candidates differ in a pixel here and there: each is mixed into all the bits,
    // and the slot taken from the top.
    uint64_t h = key.run;
    for (const auto& row : key.rows) {
        h ^= (uint64_t(uint32_t(row[1])) << 48) ^ (uint64_t(uint32_t(row[2])) << 32) ^
             (uint64_t(uint32_t(row[3])) << 16) ^ uint64_t(uint32_t(row[4])) ^
             (uint64_t(uint32_t(row[0])) << 40);
        h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
        h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
        h ^= h >> 31;
    }
    return slots[h >> 58];
}

} // namespace

// The stop pattern of the start at s: whole codewords (8 edges each) after the start, and the last
// such, since a data codeword can class like the stop's first elements. With no start (s < 0) the
// last stop of the line.
static int FindStop(const int32_t* e, int n, int s) {
    int stop = -1;
    for (int i = std::max(s, 0) + 16; i + 8 < n; i += s < 0 ? 1 : 8)
        if (CPDF417Std::IsStopPattern(e + i))
            stop = i;
    return stop;
}

int CPDF417Std::ClassifyStart(const int32_t* e, double* module) {
    static const int forward[4] = {9, 2, 2, 4}, reversed[4] = {4, 2, 2, 9};
    const int64_t t = std::llabs(Mag(e[8]) - Mag(e[0]));
    if (module)
        *module = t / 17.0;
    if (e[0] < 0 && Pairs(e, t, forward))
        return 1;
    if (e[0] > 0 && Pairs(e, t, reversed))
        return 2;
    return -27;
}

// The first pair of a start pattern from a falling edge (a reversed one from a rising edge) is of
// class 9 (4), which nearly every other crossing fails.
bool CPDF417Std::MayStart(const int32_t* e) {
    const int64_t t = std::llabs(Mag(e[8]) - Mag(e[0])), w = std::llabs(Mag(e[2]) - Mag(e[0]));
    return e[0] < 0 ? IsPairClass(w, t, 9) : e[0] > 0 && IsPairClass(w, t, 4);
}

namespace {

// Eight crossings at once where every position of the block is below 2^24: the pair and pattern
// widths times 34 then fit 32 bits. A block with a wider position is tested one by one.
[[gnu::target("avx2")]] int NextMayStartAvx2(const int32_t* e, int from, int end) {
    const __m256i wide = _mm256_set1_epi32(-(1 << 24)), zero = _mm256_setzero_si256();
    // The class bounds of the first pair, 9 from a falling edge and 4 from a rising one:
    // w * 34 < t * high and w * 34 >= t * low, high and low 19 and 17 for 9, 9 and 7 for 4.
    int s = from;
    for (; s + 8 <= end; s += 8) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + s));
        const __m256i a0 = _mm256_abs_epi32(first);
        const __m256i a2 = _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + s + 2)));
        const __m256i a8 = _mm256_abs_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + s + 8)));
        if (!_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(a0, a2), a8), wide)) {
            for (int k = s; k < s + 8; ++k)
                if (CPDF417Std::MayStart(e + k))
                    return k;
            continue;
        }
        // The products by shifts and adds: a 32-bit multiply costs more than the rest of the test.
        const __m256i t = _mm256_abs_epi32(_mm256_sub_epi32(a8, a0));
        const __m256i w = _mm256_abs_epi32(_mm256_sub_epi32(a2, a0));
        const __m256i w34 = _mm256_add_epi32(_mm256_slli_epi32(w, 5), _mm256_slli_epi32(w, 1));
        const __m256i t8 = _mm256_slli_epi32(t, 3), t17 = _mm256_add_epi32(_mm256_slli_epi32(t, 4), t);
        const __m256i falling = _mm256_cmpgt_epi32(zero, first);
        const __m256i low = _mm256_blendv_epi8(_mm256_sub_epi32(t8, t), t17, falling);
        const __m256i high =
            _mm256_blendv_epi8(_mm256_add_epi32(t8, t), _mm256_add_epi32(t17, _mm256_slli_epi32(t, 1)), falling);
        const __m256i below = _mm256_cmpgt_epi32(high, w34);
        const __m256i underLow = _mm256_cmpgt_epi32(low, w34);
        // A crossing at 0 carries no sign and starts nothing.
        const __m256i hasSign = _mm256_xor_si256(_mm256_cmpeq_epi32(first, zero), _mm256_set1_epi32(-1));
        const __m256i may = _mm256_and_si256(_mm256_andnot_si256(underLow, below), hasSign);
        const unsigned mask = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(may)));
        if (mask)
            return s + __builtin_ctz(mask);
    }
    for (; s < end; ++s)
        if (CPDF417Std::MayStart(e + s))
            return s;
    return end;
}

} // namespace

int CPDF417Std::NextMayStart(const int32_t* e, int from, int end) {
    if (LineWalkHasAvx2())
        return NextMayStartAvx2(e, from, end);
    for (int s = from; s < end; ++s)
        if (MayStart(e + s))
            return s;
    return end;
}

bool CPDF417Std::IsStopPattern(const int32_t* e) {
    static const int stop[4] = {8, 4, 2, 3};
    return e[0] < 0 && Pairs(e, std::llabs(Mag(e[8]) - Mag(e[0])), stop);
}

int CPDF417Std::FirstForwardStart(const int32_t* e, int n) {
    // Every row line is searched whole: the first pair's class rules out nearly every crossing,
    // eight at a time.
    for (int i = 0; i + 16 < n; ++i) {
        i = NextMayStart(e, i, n - 16);
        if (i + 16 >= n)
            break;
        if (e[i] < 0 && ClassifyStart(e + i, nullptr) == 1)
            return i;
    }
    return -1;
}

int CPDF417Std::Decode(CCrossPtList& crossings, CZORString& out) {
    out = "";
    m_read = 0;
    if (!m_scan || !m_scan->profile || !m_scan->image.rows)
        return -11;
    if (m_scan->deadline)
        m_expired = [d = m_scan->deadline] { return d->IsExpired(); };
    std::string text;
    int code = DecodeForward(crossings, text);
    if (code == -200) {
        // Seen from its stop side: the same line read the other way.
        crossings.Reverse();
        code = DecodeForward(crossings, text);
        crossings.Reverse();
        if (code == -200)
            code = -27;
    }
    if (code != 0)
        return code;
    out.Append(text.data(), static_cast<int>(text.size()));
    m_read = 1;
    m_margin = static_cast<int>(m_moduleWidth * 2) + 1;
    return 0;
}

int CPDF417Std::DecodeForward(CCrossPtList& list, std::string& text) {
    const int n = list.m_count;
    const int32_t* e = list.GetData();
    const double unit = 1 << list.m_fractionBits;
    auto pointAt = [&](int index, Point& p) {
        return m_scan->profile->GetSubPixelPoint(list.GetPositionF(index), p.x, p.y);
    };
    // The scan's own direction in the image.
    Point scanA, scanB;
    if (n < 2 || !pointAt(0, scanA) || !pointAt(n - 1, scanB))
        return -27;
    int result = -27;
    bool reversedSeen = false;
    // The row lines' edges, kept over the line's candidates.
    std::vector<int32_t> edges;
    for (int s = 0; s + 8 < n; ++s) {
        s = NextMayStart(e, s, n - 8);
        if (s + 8 >= n)
            break;
        const int kind = ClassifyStart(e + s, nullptr);
        if (kind == 2)
            reversedSeen = true;
        if (kind != 1)
            continue;
        // The module width only for a start: not a division at every crossing.
        double module = 0;
        ClassifyStart(e + s, &module);
        // The clock is read before the work a start pattern brings, not for every crossing.
        if (Expired())
            return -70;
        m_moduleWidth = module / unit;
        {
            // The profile holds one sample per pixel of the line's main axis: the pattern's width
            // in the image comes from its two ends' points.
            Point p0, p1;
            if (pointAt(s, p0) && pointAt(s + 8, p1))
                m_moduleWidth = std::hypot(p1.x - p0.x, p1.y - p0.y) / 17;
        }
        const int stop = FindStop(e, n, s);
        Point start, end;
        if (!pointAt(s, start) || (stop >= 0 && !pointAt(stop, end)))
            continue;
        if (TraceSide(start, scanA, scanB, m_start[0], m_start[1]) != 0)
            continue;
        const double sx = m_start[1].x - m_start[0].x, sy = m_start[1].y - m_start[0].y;
        const double side = std::hypot(sx, sy);
        if (side < 6)
            continue;
        // The second corner set: the start pattern's last edge and the stop bar's outer edge run
        // the symbol's whole height like its sides; a trace that does not pass the side test
        // against the start side is left out (the first set's corners stand in).
        // The rows run from the start side towards the scan's end.
        double rowX = -sy / side, rowY = sx / side;
        if (rowX * (scanB.x - start.x) + rowY * (scanB.y - start.y) < 0)
            rowX = -rowX, rowY = -rowY;
        auto traceOuter = [&](const Point& from, Point(&outer)[2], double into) {
            Point o0, o1;
            if (TraceSide(from, scanA, scanB, o0, o1) != 0)
                return false;
            if ((o1.x - o0.x) * sx + (o1.y - o0.y) * sy < 0)
                std::swap(o0, o1);
            if (CheckSides(m_start[0], m_start[1], o0, o1) != 0)
                return false;
            outer[0] = o0;
            outer[1] = o1;
            FitSide(outer, into * rowX, into * rowY);
            FindSideEnds(outer, into * rowX, into * rowY);
            return true;
        };
        // The stop side is traced; else (a compact symbol, or a scan that leaves the symbol
        // through its top or bottom) the rows run square to the start side, as far as the region
        // goes, and each row line finds its own end.
        Point t0, t1;
        bool traced = stop >= 0 && TraceSide(end, scanA, scanB, t0, t1) == 0;
        if (traced) {
            if ((t1.x - t0.x) * sx + (t1.y - t0.y) * sy < 0)
                std::swap(t0, t1);
            traced = CheckSides(m_start[0], m_start[1], t0, t1) == 0;
        }
        m_compact = stop < 0 ? 1 : 0;
        {
            // The start pattern was measured along the scan; the rows run square to the start side.
            const double scanLength = std::hypot(scanB.x - scanA.x, scanB.y - scanA.y);
            if (scanLength > 0) {
                const double across = std::fabs((scanB.x - scanA.x) * -sy + (scanB.y - scanA.y) * sx);
                m_moduleWidth *= std::max(0.2, across / (scanLength * side));
            }
        }
        if (traced) {
            m_stop[0] = t0;
            m_stop[1] = t1;
        } else {
            double nx = -sy / side, ny = sx / side;
            if (nx * (scanB.x - start.x) + ny * (scanB.y - start.y) < 0)
                nx = -nx, ny = -ny;
            double reach = 0;
            if (stop >= 0) {
                reach = (end.x - start.x) * nx + (end.y - start.y) * ny;
            } else {
                const CIntRect& v = m_scan->view;
                reach = std::hypot(double(v.x1 - v.x0), double(v.y1 - v.y0));
            }
            m_stop[0] = {m_start[0].x + reach * nx, m_start[0].y + reach * ny};
            m_stop[1] = {m_start[1].x + reach * nx, m_start[1].y + reach * ny};
        }
        // Size from the row indicators of lines spread over the symbol's height.
        CFailedSides sides;
        CFailedSides* failed = nullptr;
        if (RunLineCache().IsActive()) {
            sides.run = RunLineCache().Run();
            sides.origin = m_scan->image.GreyBase();
            sides.window = m_scan->image.window;
            sides.view = m_scan->view;
            sides.minContrast = m_scan->minContrast;
            for (int line = 0; line < kIndicatorLines; ++line) {
                CPackedPoint p(0, 0), q(0, 0);
                int32_t* row = sides.rows[line];
                row[0] = RowEnds(IndicatorLineAt(line), p, q);
                row[1] = p.x;
                row[2] = p.y;
                row[3] = q.x;
                row[4] = q.y;
            }
            failed = &FailedSidesSlot(sides);
            if (failed->Holds(sides)) {
                if (Expired())
                    return -70;
                m_info = failed->info;
                result = -2;
                continue;
            }
        }
        m_info.Reset();
        for (int line = 0; line < kIndicatorLines && !m_info.IsComplete(false); ++line) {
            if (Expired())
                return -70;
            if (SampleRow(IndicatorLineAt(line), edges) == 0)
                ReadIndicators(edges);
        }
        if (!m_info.IsComplete(true)) {
            if (failed) {
                *failed = sides;
                failed->info = m_info;
            }
            result = -2;
            continue;
        }
        if (SetSymbol(PDF_KIND_STD, m_info.m_rows, m_info.m_columns, m_info.m_k) != 0) {
            result = -22;
            continue;
        }
        // The outer sides serve only the outline of a symbol read: traced once its size is
        // known, before the stop side's refinement can move the start side they are checked
        // against. The first indicator bar lies past the start pattern's end, the stop bar before
        // its edge.
        Point outerFrom;
        m_outerStartFound = pointAt(s + 8, outerFrom) && traceOuter(outerFrom, m_outerStart, 1) ? 1 : 0;
        m_outerStopFound = stop >= 0 && stop + 9 < n && pointAt(stop + 9, outerFrom) &&
                                   traceOuter(outerFrom, m_outerStop, -1)
                               ? 1
                               : 0;
        const int rows = m_info.m_rows;
        // A stop side that failed the side test on the scan line is traced again on the first
        // row lines from the middle, before any row is read along it.
        m_refined = traced ? 1 : 0;
        if (!m_refined) {
            CAntialiasLine line;
            for (int t = 0; t < 3 && !m_refined; ++t) {
                if (Expired())
                    return -70;
                if (SampleRow((rows / 2 + t + 0.5) / rows, edges, &line) == 0)
                    RefineStopSide(edges, line);
            }
        }
        // About three lines a row, over a little more than the traced side (its corners stop a
        // few pixels short); each line's indicator says which row it is in.
        m_votes.assign(m_matrix.size(), CellVotes{});
        const int lines = 3 * rows + 6;
        for (int i = 0; i < lines; ++i) {
            if (Expired())
                return -70;
            const double u = (i - 3 + 0.5) / (3.0 * rows);
            int missing = 0, displaced = 0;
            if (SampleRow(u, edges) == 0)
                ReadRow(edges, &missing, &displaced);
        }
        for (size_t cell = 0; cell < m_votes.size(); ++cell) {
            const CellVotes& v = m_votes[cell];
            int best = -1;
            for (int j = 0; j < 3; ++j)
                if (v.count[j] > 0 && (best < 0 || v.count[j] > v.count[best]))
                    best = j;
            m_matrix[cell] = best < 0 ? -1 : v.codeword[best];
        }
        int used = 0, ecCount = 0, remaining = 0;
        result = CorrectErrors(&used, &ecCount, &remaining);
        m_usedEc = used;
        m_ecCount = ecCount;
        m_remainingEc = remaining;
        if (result == -70)
            return result;
        if (result != 0)
            continue;
        result = DecodeData(text);
        if (result == 0) {
            // The symbol's outline: the start side, and the same side moved across the whole
            // symbol (start, indicators, data, stop) along the rows' direction.
            double nx = -sy / side, ny = sx / side;
            const double cx = m_stop[0].x - m_start[0].x, cy = m_stop[0].y - m_start[0].y;
            if (nx * cx + ny * cy < 0)
                nx = -nx, ny = -ny;
            const int modules = 17 * (m_columns + (m_compact ? 2 : 4)) + (m_compact ? 1 : 1);
            const double width = modules * m_moduleWidth;
            for (int i = 0; i < 2; ++i) {
                m_corners[2 * i] = m_start[i];
                m_corners[2 * i + 1] = {m_start[i].x + width * nx, m_start[i].y + width * ny};
                if (m_refined) {
                    // A traced stop side keeps the outline true under perspective: past the
                    // stop pattern (18 modules) or the compact stop bar (1) along the row.
                    const double rx = m_stop[i].x - m_start[i].x, ry = m_stop[i].y - m_start[i].y;
                    const double length = std::hypot(rx, ry);
                    const double past = (m_compact ? 1 : 18) * m_moduleWidth;
                    if (length > 0)
                        m_corners[2 * i + 1] = {m_stop[i].x + past * rx / length,
                                                m_stop[i].y + past * ry / length};
                }
            }
            if (!m_outerStopFound) {
                // The scan line missed the stop bar: the middle row's line ends on its outer edge,
                // where the symbol's width puts it.
                CAntialiasLine line;
                if (SampleRow(0.5, edges, &line) == 0) {
                    int last = static_cast<int>(edges.size()) - 1;
                    while (last >= 0 && edges[size_t(last)] < 0)
                        --last;
                    Point p;
                    if (last >= 0 && EdgePoint(line, edges[size_t(last)], p)) {
                        const double at = (p.x - m_start[0].x) * rowX + (p.y - m_start[0].y) * rowY;
                        if (std::fabs(at - width) < 0.1 * width)
                            m_outerStopFound = traceOuter(p, m_outerStop, -1) ? 1 : 0;
                    }
                }
            }
            OrderCorners();
            OrderOuterCorners();
        }
        if (result == 0 || result == -70)
            return result;
    }
    return result == -27 && reversedSeen ? -200 : result;
}

int CPDF417Std::SampleRow(double u, std::vector<int32_t>& edges, CAntialiasLine* keep) {
    // From a little before the start pattern to beyond the stop pattern (or the compact stop bar).
    return SampleRowLine(u, 5, m_compact ? 5 : 24, edges, keep);
}

int CPDF417Std::RowEnds(double u, CPackedPoint& p, CPackedPoint& q) const {
    return RowLineEnds(u, 5, m_compact ? 5 : 24, p, q);
}

int CPDF417Std::RefineStopSide(const std::vector<int32_t>& e, const CAntialiasLine& line) {
    const int n = static_cast<int>(e.size());
    const int s = FirstForwardStart(e.data(), n);
    if (s < 0)
        return -22;
    // A scan line that crossed the stop pattern at a blot took the symbol for a compact one; a row
    // line through a stop pattern says otherwise.
    int p = FindStop(e.data(), n, s);
    if (p < 0 && m_compact && s + 16 + 8 * m_columns < n && e[s + 16 + 8 * m_columns] < 0)
        p = s + 16 + 8 * m_columns;
    Point a, b, stop;
    if (p < 0 || !EdgePoint(line, e[p], stop) || !line.GetSubPixelPoint(0, a.x, a.y) ||
        !line.GetSubPixelPoint(static_cast<float>(line.GetSize() - 1), b.x, b.y))
        return -22;
    const double sx = m_start[1].x - m_start[0].x, sy = m_start[1].y - m_start[0].y;
    const double side = std::hypot(sx, sy);
    if (side < 1)
        return -20;
    auto trace = [&](const Point& from, Point& t0, Point& t1) {
        if (TraceSide(from, a, b, t0, t1) != 0)
            return false;
        if ((t1.x - t0.x) * sx + (t1.y - t0.y) * sy < 0)
            std::swap(t0, t1);
        return true;
    };
    // The traced line is kept; its ends are the start corners carried square across, since the
    // corner detector tends to stop a few pixels short of a side's end.
    auto accept = [&](const Point& t0, const Point& t1, bool compact) {
        const double sx = m_start[1].x - m_start[0].x, sy = m_start[1].y - m_start[0].y;
        const double dx = t1.x - t0.x, dy = t1.y - t0.y;
        const double across = -sy * dy - sx * dx; // cross(normal, d) with normal (-sy, sx)
        if (std::fabs(across) < 1e-6)
            return false;
        Point o[2];
        for (int i = 0; i < 2; ++i) {
            const double t = -((m_start[i].x - t0.x) * dy - (m_start[i].y - t0.y) * dx) / across;
            o[i] = {m_start[i].x - t * sy, m_start[i].y + t * sx};
        }
        if (CheckSides(m_start[0], m_start[1], o[0], o[1]) != 0)
            return false;
        m_stop[0] = o[0];
        m_stop[1] = o[1];
        m_compact = compact ? 1 : 0;
        m_refined = 1;
        return true;
    };
    const bool compact = m_compact && FindStop(e.data(), n, s) < 0;
    Point t0, t1;
    if (!trace(stop, t0, t1))
        return -20;
    const int code = CheckSides(m_start[0], m_start[1], t0, t1);
    if (code == 0)
        return accept(t0, t1, compact) ? 0 : -20;
    if (code == -31) {
        // The start side was cut short the same way: rebuilt from the bar edges one, two and three
        // codewords after the start pattern, through the pattern's edge.
        Point begin;
        if (!EdgePoint(line, e[s], begin))
            return -20;
        for (int tries = 1; tries <= 3; ++tries) {
            if (Expired())
                return -70;
            const int q = FindEdgeAtDistance(e.data(), n, 4, s, 17.0 * tries, true);
            Point inner, i0, i1;
            if (q < 0 || q == s || !EdgePoint(line, e[q], inner) || !trace(inner, i0, i1))
                continue;
            const Point shift{begin.x - inner.x, begin.y - inner.y};
            const Point n0{i0.x + shift.x, i0.y + shift.y}, n1{i1.x + shift.x, i1.y + shift.y};
            if (CheckSides(n0, n1, t0, t1) != 0)
                continue;
            const Point old0 = m_start[0], old1 = m_start[1];
            m_start[0] = n0;
            m_start[1] = n1;
            if (accept(t0, t1, compact))
                return 0;
            m_start[0] = old0;
            m_start[1] = old1;
        }
        return -20;
    }
    if (code != -32)
        return -20;
    // The stop side was cut short (a scratch or blot across its pattern): the bar edges one, two
    // and three codewords inside run the whole height and give its direction through the
    // pattern's edge.
    for (int tries = 1; tries <= 3; ++tries) {
        if (Expired())
            return -70;
        const int q = FindEdgeAtDistance(e.data(), n, 4, p, 17.0 * tries, false);
        Point inner, i0, i1;
        if (q < 0 || q == p || !EdgePoint(line, e[q], inner) || !trace(inner, i0, i1))
            continue;
        if (CheckSides(m_start[0], m_start[1], i0, i1) != 0)
            continue;
        const Point shift{stop.x - inner.x, stop.y - inner.y};
        if (accept({i0.x + shift.x, i0.y + shift.y}, {i1.x + shift.x, i1.y + shift.y}, compact))
            return 0;
    }
    return -20;
}

int CPDF417Std::ReadIndicators(const std::vector<int32_t>& e) {
    const int n = static_cast<int>(e.size());
    const int s = FirstForwardStart(e.data(), n);
    if (s < 0)
        return -27;
    int voted = 0, cluster = 0;
    int c = DecodeCodeword(&e[s + 8], &cluster);
    if (c >= 0 && m_info.VoteIndicator(c, cluster, false) >= 0)
        ++voted;
    const int stop = FindStop(e.data(), n, s);
    if (stop >= s + 24) {
        c = DecodeCodeword(&e[stop - 8], &cluster);
        if (c >= 0 && m_info.VoteIndicator(c, cluster, true) >= 0)
            ++voted;
    }
    return voted ? 0 : -22;
}

void CPDF417Std::Vote(int cell, int codeword, bool fillOnly) {
    CellVotes& v = m_votes[cell];
    int free = -1;
    for (int j = 0; j < 3; ++j) {
        if (v.count[j] > 0 && v.codeword[j] == codeword) {
            if (!fillOnly)
                ++v.count[j];
            return;
        }
        if (v.count[j] == 0 && free < 0)
            free = j;
    }
    if (free >= 0 && !(fillOnly && (v.count[0] || v.count[1] || v.count[2]))) {
        v.codeword[free] = static_cast<int16_t>(codeword);
        v.count[free] = 1;
    }
}

void CPDF417Std::Store(int row, int column, int codeword, int cluster, int rowCluster, int* displaced) {
    if (cluster == rowCluster) {
        Vote(row * m_columns + column, codeword, false);
        return;
    }
    // A line that strays into the next row: its codeword fills that row's cell only when empty.
    for (int other : {row - 1, row + 1}) {
        if (other < 0 || other >= m_rows || (other % 3) * 3 != cluster)
            continue;
        Vote(other * m_columns + column, codeword, true);
        ++*displaced;
        return;
    }
}

int CPDF417Std::ReadRow(const std::vector<int32_t>& e, int* missing, int* displaced) {
    const int n = static_cast<int>(e.size());
    const int s = FirstForwardStart(e.data(), n);
    const int stop = FindStop(e.data(), n, s);
    // The row from its left indicator, else its right one.
    int row = -1, cluster = -1;
    if (s >= 0) {
        const int c = DecodeCodeword(&e[s + 8], &cluster);
        if (c >= 0 && c < 900)
            row = c / 30 * 3 + cluster / 3;
    }
    if (row < 0 && stop >= 8) {
        const int c = DecodeCodeword(&e[stop - 8], &cluster);
        if (c >= 0 && c < 900)
            row = c / 30 * 3 + cluster / 3;
    }
    if (row < 0)
        return -22;
    if (row >= m_rows)
        return -24;
    const int rowCluster = (row % 3) * 3;
    // Each codeword is looked for where it should begin (a falling edge within two modules of
    // the end of the one before), so a blank or smeared stretch costs its own cells only.
    auto at = [&](int i) { return static_cast<double>(std::llabs(static_cast<int64_t>(e[i]))); };
    auto nearest = [&](double pos, double tolerance) {
        int best = -1;
        for (int i = 0; i < n; ++i)
            if (e[i] < 0 && std::fabs(at(i) - pos) <= tolerance) {
                tolerance = std::fabs(at(i) - pos);
                best = i;
            }
        return best;
    };
    *missing = 0;
    if (s >= 0) {
        const double module = (at(s + 8) - at(s)) / 17;
        double pos = at(s) + 34 * module;
        for (int col = 0; col < m_columns; ++col) {
            const int i = nearest(pos, 2 * module);
            int k = -1;
            const int c = i >= 0 && i + 8 < n ? DecodeCodeword(&e[i], &k) : -1;
            if (c < 0) {
                ++*missing;
                pos += 17 * module;
                continue;
            }
            Store(row, col, c, k, rowCluster, displaced);
            pos = at(i + 8);
        }
    } else {
        *missing = m_columns;
    }
    if (*missing > 0 && stop >= 0) {
        // Back from the right indicator.
        const double module = (at(stop + 8) - at(stop)) / 17;
        double pos = at(stop) - 34 * module;
        for (int col = m_columns - 1; col >= 0; --col) {
            const int i = nearest(pos, 2 * module);
            int k = -1;
            const int c = i >= 0 && i + 8 < n ? DecodeCodeword(&e[i], &k) : -1;
            if (c < 0) {
                pos -= 17 * module;
                continue;
            }
            const CellVotes& cell = m_votes[row * m_columns + col];
            if (k == rowCluster && cell.count[0] == 0)
                --*missing;
            Store(row, col, c, k, rowCluster, displaced);
            pos = at(i) - (at(i + 8) - at(i));
        }
    }
    return 0;
}

namespace {

// The smallest distance of the seven adjacent pair widths of a pattern at e from their class
// boundaries, in units of the pattern width; -1 when a pair is not of its class.
double PatternMargin(const int32_t* e, const int want[7]) {
    const int64_t t = std::llabs(Mag(e[8]) - Mag(e[0]));
    if (t <= 0)
        return -1;
    double margin = 1e9;
    for (int j = 0; j < 7; ++j) {
        const int64_t w = std::llabs(Mag(e[j + 2]) - Mag(e[j]));
        if (PairClass(w, t) != want[j])
            return -1;
        for (int k = 1; k <= 8; ++k)
            margin = std::min(margin, std::fabs(double(w * 34 - t * (2 * k + 1))) / double(t));
    }
    return margin;
}

} // namespace

int CPDF417Std::MeasureQuality(CCrossPtList& list) {
    static const int start[7] = {9, 2, 2, 2, 2, 2, 4}, stop[7] = {8, 2, 4, 4, 2, 2, 3};
    const int n = list.m_count;
    const int32_t* e = list.GetData();
    if (!e || n < 18 || m_columns < 1)
        return -11;
    int s = -1;
    for (int i = 0; i + 8 < n && s < 0; ++i)
        if (ClassifyStart(e + i, nullptr) == 1)
            s = i;
    const int p = s < 0 ? -1 : FindStop(e, n, s);
    if (s < 0 || p < 0 || p + 8 >= n)
        return -11;
    const double a = PatternMargin(e + s, start), b = PatternMargin(e + p, stop);
    m_startMargin = static_cast<float>(std::max(a, 0.0));
    m_stopMargin = static_cast<float>(std::max(b, 0.0));
    m_decodability = std::min(m_startMargin, m_stopMargin);
    const double width = double(std::llabs(Mag(e[p + 8]) - Mag(e[s]))) / (m_columns + 4);
    const double module = width / 17;
    const double pixel = double(1 << list.m_fractionBits);
    // A pattern at the line's end has the whole quiet zone there (the line starts in it).
    m_quietBefore = s < 2 ? 2.0f : static_cast<float>(double(Mag(e[s]) - Mag(e[s - 2])) / module);
    m_quietAfter = p + 10 >= n ? 2.0f : static_cast<float>(double(Mag(e[p + 10]) - Mag(e[p + 8])) / module);
    if (module / pixel < 1 || m_quietBefore < 1 || m_quietAfter < 1)
        m_quietBefore = m_quietAfter = 0;
    // Against the two modules the symbology asks for.
    m_quietRatio[0] = m_quietBefore / 2;
    m_quietRatio[1] = m_quietAfter / 2;
    return 0;
}
