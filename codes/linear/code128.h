#pragma once
// Code 128 (with GS1-128's FNC1) and Code 93 (with its full-ASCII shift pairs): the
// edge-to-similar-edge family's constants, character tables and the meaning of the values read.

#include "codes/linear/one_d_reader.h"

class CCode128 : public CBarcode1D_F4L {
public:
    CCode128();
    int Setup(const CReaderSettings& settings);
    int Reset() {
        Clear();
        m_linked = 0;
        return 0;
    }

    bool IsStartValue(int value) const override { return value >= 103 && value <= 105; }
    int DecodeData(CZORString& out) override;
    int MinStartElements() const override { return 20; }
    int StopValue() const override { return 106; }
    int CharMargin(const int32_t* e, int64_t& widthSum) override;

    // Set by a symbol whose last character before the check changes the code set: a 2-D
    // component belongs to it.
    uint8_t m_linked = 0;
    int32_t m_linkType = 0;
    // Set by a caller that reads the 2-D component itself: a linked symbol then reads as its
    // linear part, m_linked telling the caller that the component must follow.
    uint8_t m_componentByCaller = 0;
};

class CCode93 : public CBarcode1D_F4L {
public:
    CCode93();
    int Setup(const CReaderSettings& settings);
    int Reset() {
        Clear();
        return 0;
    }

    bool IsStartValue(int value) const override { return value == 47; }
    int DecodeData(CZORString& out) override;
    int MinStartElements() const override { return 26; }
    int StopValue() const override { return 47; }
    int CharMargin(const int32_t* e, int64_t& widthSum) override;
};

// The width patterns, value by value (for tests and the generator of symbols).
const int* Code128Patterns(); // 107 entries
const int* Code93Patterns();  // 48 entries
