/*
 * Decodes digit pairs from a list of signed edge crossings, taking the differences between
 * neighbouring positions as bar and space widths. Decode has FindStart settle the start index and
 * the list's orientation, reads ten elements at a time from there, then checks the stop and the
 * optional check digit. The list carries the state between calls: m_start and m_end, set on the
 * way to a successful Decode, bound the pairs that MeasureQuality grades, so it has to run
 * afterwards on the same list. Widths stay integers, doubled or quadrupled to avoid fractions.
 */
#include "codes/linear/interleaved2o5.h"

#include "codes/linear/quiet_zone_search.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace {

int64_t Position(int32_t c) {
    // Widened before negating, so that even INT32_MIN has a magnitude.
    return c < 0 ? -int64_t(c) : int64_t(c);
}
int64_t Distance(int32_t a, int32_t b) {
    const int64_t d = Position(a) - Position(b);
    return d < 0 ? -d : d;
}
// Twice the width of element k of the edges from e: the comparisons below halve a quarter.
int64_t Width2(const int32_t* e, int k) {
    return 2 * Distance(e[k + 1], e[k]);
}

// Indexed by the five elements' wide/narrow pattern, first most significant.
constexpr char kDigits[] = "...7.40..29.6....18.5...3.......";

// Start (4 elements) + one digit pair (10) + stop (3).
constexpr int kMinEdges = 18;

// 4 d > 2 (w0 + w2) q: the blocks take it as 2 d > (w0 + w2) q.
bool HoldsQuiet(const int32_t* e, int i, const QuietZoneRule& rule) {
    // Has to stay the exact opposite of the refusal in IsStartAt: if it were stricter, the block
    // search would skip starts that the single-step test accepts.
    return 4 * Distance(e[i], e[i - 1]) > (Width2(e + i, 0) + Width2(e + i, 2)) * rule.widthFactor;
}

} // namespace

int CInterleaved2o5::Setup(const CReaderSettings& settings, int checkDigit) {
    m_checkDigit = checkDigit ? 1 : 0;
    m_measureQuiet[0] = m_measureQuiet[1] = 10;
    if (settings.strictQuietZone)
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    else
        SetShortQuietZone();
    return Configure(settings);
}

int CInterleaved2o5::IsStartAt(const CCrossPtList& list, int i) {
    if (i < 0 || i + 14 >= list.m_count)
        return -2;
    const int32_t* e = list.GetData() + i;
    const int64_t narrowBars2 = Width2(e, 0) + Width2(e, 2);
    if (i > 0) {
        const int64_t d = Distance(e[0], e[-1]);
        // The space must exceed the quiet factor times the mean of the two narrow bars. With bars
        // of 10 and 10 and a factor of 10, 4 * d is held against 400, so a space of 100 is refused
        // and 101 passes.
        if (4 * d <= narrowBars2 * m_searchQuiet[0])
            return -2;
    }
    // Divided only past the quiet zone, which most crossings fail.
    const int64_t p4 = Distance(e[14], e[4]) / 4;
    const int64_t q = std::max(m_measureQuiet[0], m_measureQuiet[1]);
    SetMargin(static_cast<int32_t>(
        std::min<int64_t>(((q * narrowBars2 + 1) / 4 >> list.m_fractionBits) + 1, INT32_MAX)));
    // All four elements must be under an eighth of the ten elements that follow. With narrow 10
    // and wide 30 a pair spans 180, so p4 is 45: a doubled narrow gives 20 and passes, a doubled
    // wide gives 60 and fails.
    if (Width2(e, 0) < p4 && Width2(e, 2) < p4 && Width2(e, 3) < p4 && Width2(e, 1) < p4)
        return 0;
    // Read backwards, the stop is narrow, narrow, wide, so the pair that supplies the threshold
    // begins at edge 3 instead of 4.
    const int64_t q4 = Distance(e[13], e[3]) / 4;
    if (Width2(e, 0) < q4 && Width2(e, 2) >= q4 && Width2(e, 1) < q4)
        return -200;
    return -2;
}

int CInterleaved2o5::NextQuietStart(const int32_t* e, int from, int last, int quiet) {
    const QuietZoneRule rule{-1, 0, 2, 0, 1, 2, 3, quiet, true, HoldsQuiet};
    return NextQuietZone(e, from, last, rule);
}

bool CInterleaved2o5::FindStart(CCrossPtList& list) {
    int current = FirstStart(list, false), other = 0;
    bool reversed = false;
    // Single steps pass the crossings without a quiet zone before them in blocks.
    const int quiet = m_searchQuiet[0];
    const bool blocks = m_step == 1 && quiet >= 0 && quiet < 16;
    while (list.m_count - current >= kMinEdges) {
        if (blocks && current > 0) {
            // Needs a crossing before the candidate, hence current > 0. When nothing is found it
            // returns one past the last index, which leaves 17 edges and ends the search.
            current = NextQuietStart(list.GetData(), current, list.m_count - kMinEdges, quiet);
            if (list.m_count - current < kMinEdges)
                break;
        }
        const int r = IsStartAt(list, current);
        if (r == 0) {
            list.m_start = current;
            return true;
        }
        if (r == -200) {
            if (list.Reverse() != 0)
                break;
            reversed = !reversed;
            // Each orientation keeps its own resume index. The one being left moves past the
            // reversed stop just seen, so turning back cannot meet it again and loop for ever.
            std::swap(current, other);
            other += m_step;
        } else {
            current += m_step;
        }
    }
    // A failed search hands the list back in the orientation it came in; a successful one leaves
    // it turned.
    if (reversed)
        list.Reverse();
    return false;
}

int CInterleaved2o5::Decode(CCrossPtList& list, CZORString& out) {
    out = "";
    if (!list.GetData())
        return -64;
    if (list.m_count < kMinEdges)
        return -2;
    if (!FindStart(list))
        return -11;
    const int b = list.m_start;
    const int32_t* start = list.GetData() + b;
    const int64_t n2 = (Width2(start, 0) + Width2(start, 1) + Width2(start, 2) + Width2(start, 3)) / 4;
    // n2 is twice the mean narrow width, matching Width2, so wmax stands for five narrow widths
    // and 8 * n2 below for eight.
    const int64_t wmax = 5 * n2;
    const int32_t* d = start + 4;
    const int s = list.m_count - b - 4;
    int p = 0;
    int64_t t = 0;
    if (list.m_count - b - 17 >= 0) {
        for (;;) {
            t = (Position(d[p + 10]) - Position(d[p])) / 4;
            int bars = 0, spaces = 0;
            bool ended = false;
            for (int k = 0; k < 10 && !ended; k += 2) {
                const int64_t bar = Width2(d, p + k);
                if (bar >= wmax)
                    return -2;
                // Wide adds a one bit, first element most significant: wide, narrow, narrow,
                // narrow, wide builds 10001, index 17.
                bars = bars * 2 + (bar < t ? 0 : 1);
                const int64_t space = Width2(d, p + k + 1);
                if (space < t) {
                    spaces *= 2;
                } else if (space < wmax) {
                    spaces = spaces * 2 + 1;
                } else {
                    // The trailing quiet zone ends the data; anything narrower is a broken pair.
                    if (space <= 8 * n2 || p == 0)
                        return -2;
                    ended = true;
                }
            }
            if (ended)
                break;
            // Only patterns with exactly two wide elements have a digit.
            if (kDigits[bars] == '.' || kDigits[spaces] == '.')
                return -2;
            out += kDigits[bars];
            out += kDigits[spaces];
            // Goes on only if crossing p + 12 exists after the step, which keeps the read of d[p +
            // 10] inside the list.
            if (!(p + 10 < s - 12)) {
                p += 10;
                break;
            }
            p += 10;
        }
    }
    // The stop: wide bar, narrow space, narrow bar, all four of its edges in the list.
    if (p + 4 > s || Width2(d, p) < t || Width2(d, p + 2) >= t || Width2(d, p + 1) >= t)
        return -2;
    // Tested only when an edge follows the stop; if the list ends there, no trailing space can be
    // measured.
    if (p < s - 4 && Width2(d, p + 3) <= (Width2(d, p + 2) + Width2(d, p + 1)) * m_searchQuiet[1] / 2)
        return -2;
    int result = 0;
    char idDigit = '0';
    if (m_checkDigit) {
        const char* digits = out;
        int sum = 0;
        // Weights run 3, 1 from the left. Digits come in pairs, so the check digit always weighs
        // 1: 1236 gives 3 + 2 + 9 + 6 = 20 and passes.
        for (int i = 0; digits[i]; ++i)
            sum += (digits[i] - '0') * (i % 2 == 0 ? 3 : 1);
        if (sum % 10 != 0)
            result = -4;
        if (m_transmitCheck) {
            idDigit = '1';
        } else {
            idDigit = '3';
            out = out.Left(out.GetLength() - 1);
        }
    }
    if (result == 0) {
        // Index of the stop's last edge; MeasureQuality subtracts 3 to get back to the end of the
        // data.
        list.m_end = b + 4 + p + 3;
        LearnPolarity(list, list.m_forward);
        if (m_identifierFlag) {
            const char id[4] = {']', 'I', idDigit, 0};
            CZORString prefixed(id);
            prefixed += out;
            out = prefixed;
        }
    }
    return result;
}

int CInterleaved2o5::Locate(CCrossPtList& list) {
    if (!list.GetData() || list.m_count < kMinEdges || !FindStart(list))
        return -2;
    CZORString scratch;
    return Decode(list, scratch);
}

int CInterleaved2o5::MeasureQuality(CCrossPtList& list) {
    if (!list.GetData() || list.m_start < 0 || list.m_end >= list.m_count)
        return -2;
    const int32_t* e = list.GetData();
    int64_t narrowCount[2] = {0, 0}, narrowSum[2] = {0, 0};
    float smallest = 1.0f;
    bool any = false;
    for (int i = list.m_start + 4; i < list.m_end - 3 && i + 10 < list.m_count; i += 10) {
        const int64_t a = 7 * Distance(e[i + 10], e[i]);
        int64_t wideCount = 0, wideSum = 0, wideSmallest = INT64_MAX;
        int64_t count = 0, sum = 0, largest = 0;
        for (int k = 0; k < 10; ++k) {
            const int64_t w = Distance(e[i + k + 1], e[i + k]);
            // Wide means more than 7/64 of the pair's span, compared in integers.
            if (64 * w > a) {
                ++wideCount;
                wideSum += w;
                wideSmallest = std::min(wideSmallest, w);
            } else {
                ++count;
                sum += w;
                largest = std::max(largest, w);
                const int kind = e[i + k] < 0 ? 0 : 1;
                ++narrowCount[kind];
                narrowSum[kind] += w;
            }
        }
        // Both grades compare the worst element's distance from the threshold with the mean's. For
        // a span of 180 and six narrow elements summing to 60, the largest 14, that is 2184 /
        // 3720, about 0.59. A zero divisor grades 1, which also keeps the INT64_MAX placeholder
        // out of the multiplication.
        const int64_t wd = 64 * wideSum - wideCount * a, nd = count * a - 64 * sum;
        const float wide =
            wd == 0 ? 1.0f : float(double(64 * wideSmallest - a) * double(wideCount) / double(wd));
        const float narrow = nd == 0 ? 1.0f : float(double(count) * double(a - 64 * largest) / double(nd));
        smallest = std::min({smallest, wide, narrow});
        any = true;
    }
    if (!any)
        return -2;
    m_decodability = smallest;
    double unit = 0;
    int kinds = 0;
    for (int k = 0; k < 2; ++k)
        if (narrowCount[k] > 0) {
            // Averages the mean narrow bar and the mean narrow space, so evenly thickened bars
            // cancel out: 12 and 8 give 10.
            unit += double(narrowSum[k]) / double(narrowCount[k]);
            ++kinds;
        }
    SetQuietRatios(list, kinds ? unit / kinds : 0.0);
    return 0;
}
