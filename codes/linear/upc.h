#pragma once
// UPC-A, EAN-13, UPC-E (number system 0) and EAN-8 with their two- and five-digit add-ons. The
// variant follows from the guard patterns; digits are told apart by similar-edge distances, with
// the bar widths settling the pairs those distances leave ambiguous; EAN-13's first digit and
// UPC-E's check digit come from the digits' parity patterns.

#include "codes/linear/composite_1d.h"
#include "codes/linear/one_d_reader.h"

// Its composite part's linked flag means that a composite is expected: the symbol then reads only
// with its 2-D component placed above it.
class CUPC : public CComposite1D, public COneDReader {
public:
    enum : int { EAN13 = 0, UPCE = 3, EAN8 = 6, UNKNOWN = 9 };

    CUPC() : COneDReader(1) { Init(); }
    int Setup(const CReaderSettings& settings);
    int Reset() override {
        Clear();
        const int r = CComposite1D::Reset();
        Init();
        return r;
    }
    void Init();

    int Decode(CCrossPtList& crossings, CZORString& out) override;
    int Locate(CCrossPtList& crossings) override;
    int MeasureQuality(CCrossPtList& crossings) override;
    void SetShortQuietZone() override {
        m_short = 1;
        m_searchQuiet[0] = m_searchQuiet[1] = 5;
    }

    // Left and right quiet zones in modules; -2 for a variant of no symbology.
    int QuietZones(bool shortFlag, int32_t& left, int32_t& right);
    // The digit of the four elements from edge i; its parity bit goes into the parity word.
    int DecodeDigit(int i);
    // 1 when the digit from edge i has an odd bar module count (left half; right: bars 0 and 2),
    // 0 even, -1 when an element is no module wide.
    int DigitParity(int i, bool right) const;
    bool IsLeftGuard(int i);
    // The first i in [from, last] (from >= 1, crossing last + 7 in e) whose space before it holds
    // the quiet zone IsLeftGuard asks of a guard there: 7 times that space at least quiet times the
    // width of the four elements from i + 3; last + 1 when none does. quiet under 16.
    static int NextGuardQuiet(const int32_t* e, int from, int last, int quiet);
    bool IsCentreGuard(int c) const;
    int IsEndGuard(int k);
    bool IsUpcEEndGuard(int k);
    bool IsAddOnGuard(int i) const;

    int32_t m_variant = UNKNOWN;
    int32_t m_strictFlag = 0;
    uint8_t m_leftQuietCheck = 1;
    uint8_t m_addOn = 1;
    uint8_t m_short = 0;
    // Guards too near the list's end for the shortest symbol are not tested (cleared: every
    // position is, the plain search).
    bool m_boundedSearch = true;
    uint32_t m_parity = 0;
    int32_t m_digits[12] = {};
    int32_t m_sum = 0;

private:
    int ReadDigits(int left, int right);
    int ReadAddOn(CZORString& out);
    int TryVariant(int variant, int i);
    int64_t W(int k) const;
    int64_t Dist(int a, int b) const;

    const CCrossPtList* m_list = nullptr;
};
