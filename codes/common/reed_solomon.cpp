#include "codes/common/reed_solomon.h"

#include <bit>
#include <cstddef>
#include <new>
#include <utility>

bool CReedSolomonCodec::Init(int m, int polynomial, int maxCheck) {
    if (m < 2 || m > 8)
        return false;
    const int size = 1 << m;
    if (maxCheck < 1 || maxCheck >= size)
        return false;
    m_fieldMax = size - 1;
    m_exp.assign(size, 0);
    m_log.assign(size, 0);
    m_index.assign(2 * m_fieldMax, 0);
    int a = 1;
    for (int i = 0; i < m_fieldMax; ++i) {
        m_exp[i] = a;
        m_log[a] = i;
        a <<= 1;
        if (a > m_fieldMax)
            a = (a ^ polynomial) & m_fieldMax;
    }
    m_exp[m_fieldMax] = 0;
    m_log[0] = m_fieldMax;
    for (int i = 0; i < 2 * m_fieldMax; ++i)
        m_index[i] = i < m_fieldMax ? i : i - m_fieldMax;
    m_maxCheck = maxCheck;
    m_correctedSymbols = 0;
    m_correctedBits = 0;
    return true;
}

bool CReedSolomonPGZ::Init(int m, int polynomial, int maxCheck) {
    if (!CReedSolomonCodec::Init(m, polynomial, maxCheck))
        return false;
    m_matrix.assign(static_cast<size_t>(maxCheck) * (maxCheck + 1), 0);
    m_syndromes.assign(maxCheck + 1, 0);
    m_locator.assign(maxCheck / 2 + 1, 0);
    m_roots.assign(maxCheck / 2 + 1, 0);
    m_values.assign(maxCheck / 2 + 1, 0);
    return true;
}

int CReedSolomonPGZ::Eliminate(int rows, int columns) {
    int rank = 0;
    for (int c = 0; c < columns && rank < rows; ++c) {
        int pivot = rank;
        while (pivot < rows && At(pivot, c) == 0)
            ++pivot;
        if (pivot == rows)
            continue;
        if (pivot != rank)
            for (int j = 0; j <= columns; ++j)
                std::swap(At(pivot, j), At(rank, j));
        const int inv = Inv(At(rank, c));
        for (int j = c; j <= columns; ++j)
            At(rank, j) = Mul(At(rank, j), inv);
        for (int r = rank + 1; r < rows; ++r) {
            const int f = At(r, c);
            if (f == 0)
                continue;
            for (int j = c; j <= columns; ++j)
                At(r, j) ^= Mul(f, At(rank, j));
        }
        ++rank;
    }
    return rank;
}

void CReedSolomonPGZ::BackSubstitute(int size, int* solution) const {
    for (int r = size - 1; r >= 0; --r) {
        int v = At(r, size);
        for (int c = r + 1; c < size; ++c)
            v ^= Mul(At(r, c), solution[c]);
        solution[r] = v;
    }
}

int CReedSolomonPGZ::Decode(uint8_t* codewords, int n, int k) {
    if (m_matrix.empty())
        return kNotReady;
    m_correctedSymbols = 0;
    m_correctedBits = 0;
    const int check = n - k;
    if (!codewords || k < 0 || check < 1 || check > m_maxCheck || n > m_fieldMax)
        return kNotReady;

    // S_j = sum of c_i alpha^(j (n - i)), j = 1..check.
    bool clean = true;
    for (int j = 1; j <= check; ++j) {
        int s = 0;
        for (int i = 0; i < n; ++i) {
            const int c = codewords[i] & m_fieldMax;
            if (c)
                s ^= m_exp[(m_log[c] + j * (n - i)) % m_fieldMax];
        }
        m_syndromes[j] = s;
        clean = clean && s == 0;
    }
    if (clean)
        return 0;

    // The Hankel matrix of the syndromes has the rank of the error count (up to t).
    const int t = check / 2;
    for (int r = 0; r < t; ++r)
        for (int c = 0; c <= t; ++c)
            At(r, c) = m_syndromes[r + c + 1];
    const int nu = Eliminate(t, t);
    // Syndromes that are not all zero with a null matrix are no error pattern this code can mend.
    if (nu == 0)
        return kTooFewRoots;

    // Locator Lambda(x) = 1 + L1 x + ... + Lnu x^nu from S_(j+nu) = sum L_i S_(j+nu-i).
    for (int r = 0; r < nu; ++r)
        for (int c = 0; c <= nu; ++c)
            At(r, c) = m_syndromes[r + c + 1];
    const bool full = nu == t;
    if (Eliminate(nu, nu) != nu)
        return full ? kTooFewRootsFull : kTooFewRoots;
    // Column c holds the coefficient of x^(nu - c).
    int solution[256];
    BackSubstitute(nu, solution);
    m_locator[0] = 1;
    for (int c = 0; c < nu; ++c)
        m_locator[nu - c] = solution[c];

    // Chien search: location L is a root when Lambda(alpha^-L) = 0.
    int roots = 0;
    for (int L = 1; L <= n; ++L) {
        const int xInvLog = m_index[m_fieldMax - L % m_fieldMax];
        int v = 0;
        for (int i = 0; i <= nu; ++i)
            if (m_locator[i])
                v ^= m_exp[(m_log[m_locator[i]] + i * xInvLog) % m_fieldMax];
        if (v == 0) {
            if (roots < nu)
                m_roots[roots] = L;
            ++roots;
        }
    }
    if (roots < nu)
        return full ? kTooFewRootsFull : kTooFewRoots;
    if (roots > nu)
        return full ? kTooManyRootsFull : kTooManyRoots;

    // Values: sum over l of X_l^j Y_l = S_j, j = 1..nu.
    for (int j = 1; j <= nu; ++j) {
        for (int l = 0; l < nu; ++l)
            At(j - 1, l) = m_exp[(j * m_roots[l]) % m_fieldMax];
        At(j - 1, nu) = m_syndromes[j];
    }
    if (Eliminate(nu, nu) != nu)
        return kValuesSingular;
    BackSubstitute(nu, solution);
    for (int l = 0; l < nu; ++l)
        m_values[l] = solution[l];
    // The values meet the first nu syndromes by construction; beyond t errors the others can
    // disagree, and applying them would hand out a word that is no codeword: refuse instead.
    for (int j = nu + 1; j <= check; ++j) {
        int s = 0;
        for (int l = 0; l < nu; ++l)
            s ^= Mul(m_values[l], m_exp[(j * m_roots[l]) % m_fieldMax]);
        if (s != m_syndromes[j])
            return kValuesSingular;
    }

    for (int l = 0; l < nu; ++l) {
        codewords[n - m_roots[l]] ^= static_cast<uint8_t>(m_values[l]);
        m_correctedBits += std::popcount(static_cast<unsigned>(m_values[l]));
    }
    m_correctedSymbols = nu;
    return nu;
}
