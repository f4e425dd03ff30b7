/*
 * Sums bar values into a number, judging each bar against the mean space of the same line, so no
 * module width is needed. Setup fixes the width mode that Decode applies; the line's polarity is
 * learned only from a reading whose bars were all accepted.
 */
#include "codes/linear/pharma_code.h"

#include <cstdio>

namespace {

int64_t Position(int32_t c) {
    // Widened before negating, so that even INT32_MIN has a magnitude.
    return c < 0 ? -int64_t(c) : int64_t(c);
}
int64_t Width(const CCrossPtList& list, int k) {
    const int64_t d = Position(list[k + 1]) - Position(list[k]);
    return d < 0 ? -d : d;
}

// The symbology's largest value, 131070, has 16 bars; more would overflow the value.
constexpr int kMaxBars = 16;

} // namespace

int CPharmaCode::Setup(const CReaderSettings& settings, int widthMode) {
    m_widthMode = widthMode;
    if (settings.strictQuietZone)
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    return Configure(settings);
}

int CPharmaCode::Decode(CCrossPtList& list, CZORString& out) {
    out = "";
    if (!list.GetData())
        return -64;
    const int n = list.m_count;
    // Four edges, two bars, are the least that enclose a space; fewer would make the mean divide
    // by zero.
    if (n <= 3)
        return -2;
    if (n / 2 > kMaxBars)
        return -2;
    int64_t spaces = 0;
    for (int i = 1; i < n - 2; i += 2)
        spaces += Width(list, i);
    const int64_t mean = spaces / (n / 2 - 1);
    if (FirstStart(list, false) != 0)
        return -2;
    int result = 0;
    int64_t value = 0, weight = 1;
    for (int k = 0; k + 1 < n; k += 2, weight *= 2) {
        const int64_t w = Width(list, k);
        if (m_widthMode == 0) {
            value += w > mean ? 2 * weight : weight;
        } else if (m_widthMode == 1) {
            // With a mean of 80, widths 60 to 140 are wide, 10 to 59 narrow, and others refuse the
            // reading.
            if (8 * w >= 6 * mean && 8 * w <= 14 * mean)
                value += 2 * weight;
            else if (8 * w < mean || 8 * w > 6 * mean)
                result = -2;
            else
                value += weight;
        } else {
            result = -75;
        }
    }
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    out = text;
    if (result == 0)
        LearnPolarity(list, list.m_forward);
    return result;
}
