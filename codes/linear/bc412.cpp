/*
 * Turns a list of bar and space edges into text, measuring each character between bar centres so
 * that bars thickened evenly on both sides still read the same. A framed symbol is first located
 * by its start and stop, and the list is reversed if it lies backwards; an unframed one is read
 * from the first edge. The character loop then advances eight edges at a time, gathering two
 * alternating sums that are tested after the last character. Centres are kept doubled, as the sum
 * of a bar's two edges, so no halves are lost.
 */
#include "codes/linear/bc412.h"

#include <cstring>

namespace {

// Indexed by 31·o + 6·u + q - 76 (o, u, q the bar-centre distances in modules).
constexpr char kChars[] = "01234.5678..9AB...CD....E......FGHI..JKL...MN....P............QRS...TU....V......."
                          "...........WX....Y........................Z";
constexpr char kOrderFree[] = "0123456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
constexpr char kOrderFramed[] = "0R9GLVHA8EZ4NTS1J2Q6C7DYKBUIX3FWP5M";
// The smallest triple 2, 2, 2 gives 62 + 12 + 2 - 76 = 0 and the largest, 6, 2, 2, gives 124: 125
// entries and the terminator.
static_assert(sizeof kChars == 126, "one entry a code from 76 to 200");

int64_t P(const CCrossPtList& list, int i) {
    const int32_t c = list[i];
    return c < 0 ? -int64_t(c) : int64_t(c);
}
int64_t Abs(int64_t v) {
    return v < 0 ? -v : v;
}
// Strictly between M/2 and 3M/2.
bool AboutOne(int64_t w, int64_t m) {
    // For m = 10 this accepts 6 to 14. For m = 0 it rejects everything, which is how both searches
    // drop positions too near the list's end to estimate a module.
    return 4 * w > 2 * m && 4 * w < 6 * m;
}

} // namespace

int CBC412::Setup(const CReaderSettings& settings, int framing) {
    m_framing = framing;
    if (settings.strictQuietZone)
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    return Configure(settings);
}

int CBC412::FindStart(const CCrossPtList& list, int& index, int& orientation) {
    for (int i = FirstStart(list, false); i < list.m_count - 3; i += m_step) {
        int64_t m = 0, a = 1;
        if (i + 11 < list.m_count) {
            // Two bars one character apart: their doubled centres differ by 2 * 12 = 24 modules.
            m = Abs(P(list, i + 10) + P(list, i + 11) - P(list, i + 2) - P(list, i + 3)) / 24;
            a = P(list, i + 2) - P(list, i + 1);
        }
        if (!AboutOne(P(list, i + 1) - P(list, i), m) || !AboutOne(P(list, i + 3) - P(list, i + 2), m))
            continue;
        // A space of 1.25 to 3 modules after the first bar marks the start; about one module means
        // the stop was met first, so the list runs backwards. The ranges overlap, and this test
        // wins by coming first.
        if (8 * a > 10 * m && 8 * a < 24 * m) {
            index = i;
            orientation = 1;
            return 0;
        }
        if (AboutOne(a, m)) {
            index = i;
            orientation = 0;
            return 0;
        }
    }
    return -2;
}

int CBC412::FindStop(const CCrossPtList& list, int& end) {
    for (int k = list.m_count - 4; k >= 4; --k) {
        const int64_t m = k < 9 ? 0 : Abs(P(list, k) + P(list, k + 1) - P(list, k - 8) - P(list, k - 7)) / 24;
        const int64_t a = P(list, k + 2) - P(list, k + 1);
        if (AboutOne(P(list, k + 1) - P(list, k), m) && AboutOne(P(list, k + 3) - P(list, k + 2), m) &&
            2 * a > m && 2 * a < 3 * m) {
            end = k + 3;
            return 0;
        }
    }
    return -2;
}

int CBC412::Decode(CCrossPtList& list, CZORString& out) {
    out = "";
    if (!list.GetData())
        return -64;
    if (list.m_count <= 55)
        return -2;
    int first = 0, end = 0;
    if (m_framing == 0) {
        int start = 0, orientation = 0, stopEnd = 0;
        if (FindStart(list, start, orientation) != 0)
            return -2;
        if (orientation == 0) {
            if (list.Reverse() != 0)
                return -64;
            if (FindStart(list, start, orientation) != 0 || orientation == 0)
                return -2;
        }
        // Two start edges and the stop's first edge leave stopEnd - start - 5 edges for
        // characters; fewer than eight hold none.
        if (FindStop(list, stopEnd) != 0 || stopEnd - start - 5 < 8)
            return -2;
        first = start + 2;
        end = stopEnd - 3;
        list.m_start = start;
        list.m_end = stopEnd;
    } else {
        // The last character is measured up to the first bar after it, so an unframed list needs a
        // closing bar too.
        end = list.m_count - 2;
        list.m_start = 0;
        list.m_end = list.m_count - 1;
    }
    const char* order = m_framing == 0 ? kOrderFramed : kOrderFree;
    int result = 0, position = 0, sums[2] = {0, 0};
    for (int i = first; i + 8 <= end && i + 9 < list.m_count; i += 8, ++position) {
        const int64_t l = Abs(P(list, i + 8) + P(list, i + 9) - P(list, i) - P(list, i + 1));
        if (l == 0) {
            out += '.';
            result = -2;
            continue;
        }
        // Rounds to whole modules against this character's own pitch, so a drifting scale does no
        // harm: with l = 240 (module 10) and a doubled distance of 43, (1032 + 240) / 480 gives 2.
        const int64_t o =
            (24 * (P(list, i + 2) + P(list, i + 3) - P(list, i + 1) - P(list, i)) + l) / (2 * l);
        const int64_t u =
            (24 * (P(list, i + 4) + P(list, i + 5) - P(list, i + 3) - P(list, i + 2)) + l) / (2 * l);
        const int64_t q =
            (24 * (P(list, i + 6) + P(list, i + 7) - P(list, i + 5) - P(list, i + 4)) + l) / (2 * l);
        const int64_t index = 31 * o + 6 * u + q - 76;
        if (index < 0 || index > 124 || kChars[index] == '.') {
            out += '.';
            result = -2;
            continue;
        }
        const char c = kChars[index];
        out += c;
        // Every character in kChars occurs in both orders, so strchr finds it. Unreadable
        // characters still advance position, which keeps the weights aligned.
        sums[position % 2] += static_cast<int>(std::strchr(order, c) - order);
    }
    if (position == 0)
        return -2;
    if (result != 0)
        return result;
    // Weights alternate 1, 2 from the first character: values 1 and 17 give 1 + 34 = 35 and pass.
    // On failure the text stays in out.
    if ((sums[0] + 2 * sums[1]) % 35 != 0)
        return -4;
    LearnPolarity(list, list.m_forward);
    return 0;
}
