#pragma once
// Error and erasure correction of PDF417 codeword sequences: Reed-Solomon over the prime field of
// the integers modulo 929, primitive element 3. A sequence c[0..n-1] is the polynomial
// sum c[j]·x^(n-j); index j has the location number n - j.

#include <cstdint>
#include <memory>

class CPDFReedSolomon {
public:
    CPDFReedSolomon();
    virtual ~CPDFReedSolomon() = default;
    CPDFReedSolomon(const CPDFReedSolomon&) = delete;
    CPDFReedSolomon& operator=(const CPDFReedSolomon&) = delete;

    // Corrects codewords[0..n-1] (values 0..928) in place, k of them check codewords, erasures the
    // e location numbers (1..n) of cells known to be wrong. 0 consistent (possibly unchanged), -26
    // uncorrectable (nothing changed), -64 memory exhausted.
    int Decode(int* codewords, int n, int k, const int* erasures, int e);

    int Mul(int a, int b) const { return a == 0 || b == 0 ? 0 : m_exp[(m_log[a] + m_log[b]) % 928]; }
    int Div(int a, int b) const { return a == 0 || b == 0 ? 0 : m_exp[(m_log[a] - m_log[b] + 928) % 928]; }
    int Exp(int j) const { return m_exp[((j % 928) + 928) % 928]; }

    int32_t m_capacity = -1;

private:
    int Size(int k);
    // Value of the polynomial p[0..degree] (p[0] the constant) at x.
    int Eval(const int* p, int degree, int x) const;

    std::unique_ptr<int[]> m_syndromes, m_locations, m_locator, m_values, m_scratch, m_correction,
        m_evaluator;
    std::unique_ptr<int[]> m_exp, m_log;
};
