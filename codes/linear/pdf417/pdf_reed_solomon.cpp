/*
 * Repairs a codeword sequence in place, with products and quotients looked up in logarithm tables
 * that the constructor fills once. Decode sizes the work arrays, computes one syndrome per check
 * codeword, grows an error locator that starts from the erasures, searches its roots among the
 * sequence's locations and derives the amount to subtract at each. Codewords are written only
 * after the last test has passed, so a refusal leaves them as they were. The work arrays are
 * members, so one object can serve only one decode at a time.
 */
#include "codes/linear/pdf417/pdf_reed_solomon.h"

#include <new>

namespace {
constexpr int kField = 929;
constexpr int kOrder = 928; // the multiplicative group's order: exponents are taken modulo it
} // namespace

CPDFReedSolomon::CPDFReedSolomon() {
    m_exp.reset(new (std::nothrow) int[kOrder]);
    m_log.reset(new (std::nothrow) int[kField]);
    if (!m_exp || !m_log)
        return;
    // Zero has no logarithm; this entry is a filler, as Mul and Div test for zero before looking
    // up.
    m_log[0] = 0;
    int v = 1;
    // 3 generates the whole group, so v takes each value from 1 to 928 once and no log entry stays
    // unset.
    for (int j = 0; j < kOrder; ++j) {
        m_exp[j] = v;
        m_log[v] = j;
        v = v * 3 % kField;
    }
}

int CPDFReedSolomon::Size(int k) {
    if (!m_exp || !m_log)
        return -64;
    if (k <= m_capacity)
        return 0;
    std::unique_ptr<int[]>* arrays[] = {&m_syndromes, &m_locations,  &m_locator,  &m_values,
                                        &m_scratch,   &m_correction, &m_evaluator};
    for (auto* a : arrays)
        a->reset();
    // Stays -1 until all the arrays exist, so a call after a failed allocation tries again instead
    // of using null arrays.
    m_capacity = -1;
    for (auto* a : arrays) {
        a->reset(new (std::nothrow) int[k + 1]);
        if (!*a) {
            for (auto* b : arrays)
                b->reset();
            return -64;
        }
    }
    m_capacity = k;
    return 0;
}

int CPDFReedSolomon::Eval(const int* p, int degree, int x) const {
    int sum = 0;
    for (int m = degree; m >= 0; --m)
        sum = (Mul(sum, x) + p[m]) % kField;
    return sum;
}

int CPDFReedSolomon::Decode(int* c, int n, int k, const int* erasures, int e) {
    if (Size(k) != 0)
        return -64;
    // Location numbers are exponents of distinct field elements only up to the group's order.
    if (!c || n < 1 || n > kOrder || k < 1 || k >= n || e < 0 || e > k)
        return -26;
    for (int j = 0; j < n; ++j)
        if (c[j] < 0 || c[j] >= kField)
            return -26;
    int* S = m_syndromes.get();
    bool clean = true;
    for (int s = 0; s < k; ++s) {
        const int a = m_exp[s + 1];
        int sum = 0;
        // Multiplying after the addition gives c[n-1] the factor a and c[0] the factor a^n, in
        // step with the location numbers.
        for (int j = 0; j < n; ++j)
            sum = Mul((sum + c[j]) % kField, a);
        S[s] = sum;
        clean = clean && sum == 0;
    }
    if (clean && e == 0)
        return 0;

    int* L = m_locator.get();
    int* B = m_correction.get();
    int* T = m_scratch.get();
    for (int m = 0; m <= k; ++m)
        L[m] = B[m] = 0;
    L[0] = B[0] = 1;
    int len = 0;
    for (int q = 0; q < e; ++q) {
        if (erasures[q] < 1 || erasures[q] > n)
            return -26;
        const int X = m_exp[erasures[q] % kOrder];
        // Multiplies L by (1 - X·x); running downwards reads L[m - 1] before it is overwritten.
        for (int m = len + 1; m >= 1; --m)
            L[m] = (L[m] - Mul(X, L[m - 1]) + kField) % kField;
        for (int m = 0; m <= k; ++m)
            B[m] = L[m];
        ++len;
    }
    // Berlekamp-Massey: the erasures already account for the first e steps, so the search for
    // unknown errors starts at r = e.
    for (int r = e; r < k; ++r) {
        int delta = 0;
        for (int m = 0; m <= len && m <= r; ++m)
            delta = (delta + Mul(L[m], S[r - m])) % kField;
        for (int m = k; m >= 1; --m)
            B[m] = B[m - 1];
        B[0] = 0;
        if (delta == 0)
            continue;
        for (int m = 0; m <= k; ++m)
            T[m] = (L[m] - Mul(delta, B[m]) + kField) % kField;
        // The locator grows only in the else branch: with e = 2, r = 2, len = 2, 4 > 4 fails and
        // len becomes 2 + 1 + 2 - 2 = 3, one error beside two erasures.
        if (2 * len > r + e) {
            for (int m = 0; m <= k; ++m)
                L[m] = T[m];
        } else {
            for (int m = 0; m <= k; ++m) {
                B[m] = Div(L[m], delta);
                L[m] = T[m];
            }
            len = r + 1 + e - len;
        }
    }
    int degree = 0;
    for (int m = 0; m <= k; ++m)
        if (L[m] != 0)
            degree = m;
    // With t errors besides the erasures this demands 2t + e <= k - 2, keeping two check codewords
    // in reserve: k = 8 without erasures corrects 3 errors, not 4.
    if (degree != len || 2 * len - e > k - 2)
        return -26;
    if (len == 0)
        return 0;

    int* roots = m_locations.get();
    int found = 0;
    for (int i = 1; i <= n && found < len; ++i)
        if (Eval(L, len, m_exp[kOrder - i]) == 0)
            roots[found++] = i;
    // Roots outside the sequence or repeated ones, as from an erasure listed twice, leave fewer
    // than len.
    if (found < len)
        return -26;

    int* W = m_evaluator.get();
    for (int m = 0; m < k; ++m) {
        int sum = 0;
        for (int t = 0; t <= m && t <= len; ++t)
            sum = (sum + Mul(L[t], S[m - t])) % kField;
        W[m] = sum;
    }
    int* Y = m_values.get();
    for (int q = 0; q < found; ++q) {
        const int xinv = m_exp[kOrder - roots[q]];
        // The formal derivative: coefficient j times j, the field's integer j.
        int sumDeriv = 0;
        int power = 1;
        for (int j = 1; j <= len; ++j) {
            sumDeriv = (sumDeriv + Mul(Mul(L[j], j % kField), power)) % kField;
            power = Mul(power, xinv);
        }
        const int omega = Eval(W, k - 1, xinv);
        Y[q] = sumDeriv == 0 ? 0 : (kField - Div(omega, sumDeriv)) % kField;
    }
    for (int q = 0; q < found; ++q) {
        const int j = n - roots[q];
        c[j] = ((c[j] - Y[q]) % kField + kField) % kField;
    }
    return 0;
}
