#pragma once
// Code 128 (with GS1-128's FNC1) and Code 93 (with its full-ASCII shift pairs): the
// edge-to-similar-edge family's constants, character tables and the meaning of the values read.

#include "codes/linear/composite_1d.h"
#include "codes/linear/one_d_reader.h"

class CCode128 : public CBarcode1D_F4L, public CComposite1D {
public:
    CCode128();
    int Setup(const CReaderSettings& settings);
    int Reset() override {
        Clear();
        return CComposite1D::Reset();
    }
    // Keeps the list for the placement of a linked symbol's component.
    int Decode(CCrossPtList& crossings, CZORString& out) override;

    bool IsStartValue(int value) const override { return value >= 103 && value <= 105; }
    const StartKeys* GetStartKeys() const override;
    int DecodeData(CZORString& out) override;
    int MinStartElements() const override { return 20; }
    int StopValue() const override { return 106; }
    int CharMargin(const int32_t* e, int64_t& widthSum) override;

    // m_linked is set by a symbol whose last character before the check changes the code set: a
    // 2-D component belongs to it, read as PDF417 for link type 1, else as MicroPDF417.
    int32_t m_linkType = 0;

private:
    // The component of a linked symbol placed from the symbol's first end: 0 or -11.
    int ReadComposite();
    const CCrossPtList* m_list = nullptr;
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
    const StartKeys* GetStartKeys() const override;
    int DecodeData(CZORString& out) override;
    int MinStartElements() const override { return 26; }
    int StopValue() const override { return 47; }
    int CharMargin(const int32_t* e, int64_t& widthSum) override;
};

// The width patterns, value by value (for tests and the generator of symbols).
const int* Code128Patterns(); // 107 entries
const int* Code93Patterns();  // 48 entries
