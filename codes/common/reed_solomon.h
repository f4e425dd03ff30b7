#pragma once
// Reed-Solomon correction over GF(2^m), m = 2..8, for any family whose symbols fit a byte.
// Codeword i of a block of n sits at the location alpha^(n - i); the check symbols are the last
// n - k and the generator's roots are alpha^1 .. alpha^(n - k).

#include <cstdint>
#include <vector>

class CReedSolomonCodec {
public:
    CReedSolomonCodec() = default;
    virtual ~CReedSolomonCodec() = default;
    CReedSolomonCodec(const CReedSolomonCodec&) = delete;
    CReedSolomonCodec& operator=(const CReedSolomonCodec&) = delete;

    // Builds the field for the primitive polynomial (its x^m bit included, e.g. 301) and room for
    // up to maxCheck check symbols per block; false for m outside 2..8 or a bad maximum.
    virtual bool Init(int m, int polynomial, int maxCheck);
    // Corrects codewords[0..n) in place: the number of corrected symbols, or a negative code with
    // the codewords unchanged.
    virtual int Decode(uint8_t* codewords, int n, int k) = 0;

    int GetCorrectedSymbols() const { return m_correctedSymbols; }
    int GetCorrectedBits() const { return m_correctedBits; }
    int GetFieldMax() const { return m_fieldMax; }

    int Exp(int i) const { return m_exp[i]; }
    int Log(int a) const { return m_log[a]; }
    int Mul(int a, int b) const { return a && b ? m_exp[m_index[m_log[a] + m_log[b]]] : 0; }
    int Inv(int a) const { return m_exp[m_index[m_fieldMax - m_log[a]]]; }

protected:
    int m_fieldMax = 0;       // 2^m - 1
    std::vector<int> m_exp;   // alpha^i for i < 2^m - 1, then 0
    std::vector<int> m_log;   // log 0 stored as 2^m - 1
    std::vector<int> m_index; // i and i + 2^m - 1 both give i: sums of two logs reduce without division
    int m_maxCheck = 0;
    int m_correctedSymbols = 0;
    int m_correctedBits = 0;
};

// Peterson-Gorenstein-Zierler: the error locator from the syndrome matrix by Gaussian elimination,
// its roots by a Chien search and the error values from a second linear system.
class CReedSolomonPGZ : public CReedSolomonCodec {
public:
    enum : int {
        kTooFewRootsFull = -1,
        kTooManyRootsFull = -2,
        kTooFewRoots = -3,
        kTooManyRoots = -4,
        kValuesSingular = -5, // no error values fit every syndrome
        kNotReady = -6,
    };
    bool Init(int m, int polynomial, int maxCheck) override;
    int Decode(uint8_t* codewords, int n, int k) override;

private:
    // Reduces rows x (columns + 1) of the work matrix to row-echelon form with unit pivots; its rank.
    int Eliminate(int rows, int columns);
    // Solves the reduced system of full rank size; solution[i] for the unknown of column i.
    void BackSubstitute(int size, int* solution) const;
    int& At(int r, int c) { return m_matrix[r * (m_maxCheck + 1) + c]; }
    int At(int r, int c) const { return m_matrix[r * (m_maxCheck + 1) + c]; }

    std::vector<int> m_matrix; // maxCheck x (maxCheck + 1)
    std::vector<int> m_syndromes;
    std::vector<int> m_locator;
    std::vector<int> m_roots;
    std::vector<int> m_values;
};
