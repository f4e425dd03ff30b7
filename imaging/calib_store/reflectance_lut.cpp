// Building and applying the reflectance lookup tables. A table holds quarter grey levels: entry
// in x 4 of a fresh table carries the wanted value of input grey value `in`.
#include "imaging/calib_store/reflectance_cal.h"

#include "imaging/profile/smooth_line.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>

namespace {
constexpr int kTop = 4 * 256 - 1;

// Zero is excluded because a zero table entry means that no point was entered there.
bool InGreyRange(int v) {
    return v >= 1 && v <= 255;
}
} // namespace

// Outputs are stored unscaled at four times the input, so 100 -> 120 puts 120 in entry 400, and
// input 255 lands in entry 1020. Repeating an input replaces its point.
bool CReflectanceCal::SetCalibrationPoint(int in1, int in2, int in3, int out1, int out2, int out3) {
    if (!HasTables() || !InGreyRange(in1) || !InGreyRange(out1))
        return false;
    m_tables[0][in1 * 4] = static_cast<uint16_t>(out1);
    if (InGreyRange(in2) && InGreyRange(in3) && InGreyRange(out2) && InGreyRange(out3)) {
        m_color = 1;
        m_tables[1][in2 * 4] = static_cast<uint16_t>(out2);
        m_tables[2][in3 * 4] = static_cast<uint16_t>(out3);
    }
    return true;
}

bool CReflectanceCal::BuildLuts() {
    // Cleared first, so IsApplied is false while the tables are being rewritten.
    m_calibrated = 0;
    if (!HasTables())
        return false;
    bool ok = BuildLut(m_tables[0].get());
    if (ok && m_color)
        ok = BuildLut(m_tables[1].get()) && BuildLut(m_tables[2].get());
    m_calibrated = ok ? 1 : 0;
    return ok;
}

bool CReflectanceCal::BuildLut(uint16_t* table) const {
    const int size = m_tableSize;
    // With 1024 entries the shift is log2(1024 / 256) = 2, which turns an output of 120 into 480
    // quarter levels.
    const int shift = static_cast<int>(std::lround(std::log(static_cast<float>(size) / 256.0f) / std::log(2.0f)));
    // Check the order before touching the table, so a refused build leaves the points as entered.
    int count = 0, previous = -1, index = -1;
    for (int i = 0; i < size; ++i) {
        if (!table[i])
            continue;
        const int value = table[i] << shift;
        // Outputs may repeat but not fall as the input rises.
        if (value < previous)
            return false;
        previous = value;
        index = i;
        ++count;
    }
    if (count == 0)
        return false;
    for (int i = 0; i < size; ++i)
        table[i] = static_cast<uint16_t>(table[i] << shift);
    if (count > 1)
        return FindEquationOfSplineAndFillLUT(table, count);

    const int value = table[index];
    table[size - 1] = kTop;
    // The line runs from the point to the top entry. For 100 -> 120 the slope is (1023 - 480) /
    // (1023 - 400), about 0.87, so entry 1023 gets 1023 and entry 0 gets 132.
    const double slope = static_cast<double>(kTop - value) / static_cast<double>(kTop - index);
    auto put = [&](int i) {
        int v = static_cast<int>(slope * i + 0.5) + value;
        v = v < 0 ? 0 : v > kTop ? kTop : v;
        table[index + i] = static_cast<uint16_t>(v);
    };
    for (int i = 0; index + i < size; ++i)
        put(i);
    for (int i = -1; index + i >= 0; --i)
        put(i);
    return true;
}

bool CReflectanceCal::FindEquationOfSplineAndFillLUT(uint16_t* table, int n) const {
    if (n < 2)
        return false;
    std::unique_ptr<double[]> x(new (std::nothrow) double[n]), y(new (std::nothrow) double[n]),
        m(new (std::nothrow) double[n]), c2(new (std::nothrow) double[n]), c3(new (std::nothrow) double[n]);
    if (!x || !y || !m || !c2 || !c3) {
        std::fputs("CReflectanceCal::FindEquationOfSplineAndFillLUT(): Memory allocation failed.\n", stderr);
        return false;
    }
    // The points are copied out because the final loop overwrites the table they sit in.
    for (int i = 0, k = 0; i < m_tableSize && k < n; ++i)
        if (table[i]) {
            x[k] = i;
            y[k] = table[i];
            ++k;
        }
    // End tangents are the slopes to the only neighbour; inner ones are the slope between the
    // neighbours on both sides.
    m[0] = (y[1] - y[0]) / (x[1] - x[0]);
    m[n - 1] = (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]);
    for (int k = 1; k < n - 1; ++k)
        m[k] = (y[k + 1] - y[k - 1]) / (x[k + 1] - x[k - 1]);
    // Each cubic passes through both its end points with the tangents m[k] and m[k + 1], where d
    // is the straight slope between the points.
    for (int k = 0; k < n - 1; ++k) {
        const double h = x[k + 1] - x[k];
        const double d = (y[k + 1] - y[k]) / h;
        const double f = m[k] + m[k + 1] - 2 * d;
        c2[k] = (d - m[k] - f) / h;
        c3[k] = f / (h * h);
    }
    // The first interval is a straight line with the first tangent.
    c2[0] = c3[0] = 0;
    // Entries before the first point extend the first interval with negative t, and those past the
    // last point extend the last one. Points 200 -> 240 and 400 -> 480 give slope 1.2: entry 0
    // becomes 0, and entry 1023 would be 1227.6 but is held at 1023.
    for (int i = 0; i < m_tableSize; ++i) {
        int lo = n - 2;
        for (int k = 1; k <= n - 2; ++k)
            if (i < x[k]) {
                lo = k - 1;
                break;
            }
        const double t = i - x[lo];
        double v = y[lo] + m[lo] * t + c2[lo] * t * t + c3[lo] * t * t * t;
        v = v < 0 ? 0 : v > kTop ? kTop : v;
        table[i] = static_cast<uint16_t>(static_cast<int>(v + 0.5));
    }
    return true;
}

// Rounds to the nearest quarter level: 100 reads entry 400, and a stored 480 returns 120.0. The
// applied flag is not tested here, only in CorrectProfile.
double CReflectanceCal::Correct(int t, double v) const {
    const uint16_t* table = m_tables[t].get();
    if (!table)
        return v;
    // Values outside 0..255 (or NaN) take the nearest table end instead of reading past it.
    const double q = v * 4.0 + 0.5;
    const int last = m_tableSize - 1;
    const int i = !(q > 0) ? 0 : q >= last ? last : static_cast<int>(q);
    return table[i] / 4.0;
}

bool CReflectanceCal::CorrectProfile(ISmoothLine& profile) const {
    if (!IsApplied())
        return false;
    unsigned char* s = profile.GetData();
    for (int i = 0; i < profile.GetSize(); ++i)
        s[i] = static_cast<unsigned char>(static_cast<int>(CorrectMono(s[i])));
    return true;
}
