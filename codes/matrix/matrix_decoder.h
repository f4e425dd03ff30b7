#pragma once
// The decoders of DataMatrix module matrices share this face: the finder hands a sampled matrix
// and copies the figures and the ECC type into its result.

#include <cstdint>

class CMatrixDecoder {
public:
    CMatrixDecoder() = default;
    virtual ~CMatrixDecoder() = default;
    CMatrixDecoder(const CMatrixDecoder&) = delete;
    CMatrixDecoder& operator=(const CMatrixDecoder&) = delete;

    // matrix: one byte per module, non-zero dark, row-major, in the decoder's current size.
    virtual int Decode(const uint8_t* matrix, int mirrored) = 0;

    int m_rows = 0;
    int m_columns = 0;
    int m_figure1 = 0; // corrected codewords (symbols)
    int m_figure2 = 0; // corrected bits
    int m_eccType = -1;
};
