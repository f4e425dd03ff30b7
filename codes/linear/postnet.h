#pragma once
// POSTNET and PLANET, read from a scan line that crosses only the full-height bars: the pitches
// between full bars give the bit string of full (1) and half (0) bars.

#include "codes/linear/one_d_reader.h"

class CPostnet : public COneDReader {
public:
    CPostnet() : COneDReader(1) { SelectSymbology(true); }
    int Setup(const CReaderSettings& settings, int planet);
    int Reset() {
        Clear();
        return 0;
    }
    int Decode(CCrossPtList& crossings, CZORString& out) override;

    int32_t m_fullBarsPerDigit = 3;
    const int8_t* m_table = nullptr;
    int32_t m_minEdges = 72;

private:
    void SelectSymbology(bool planet);
    // n digits and the check from edge b; -1 for no such symbol.
    int ReadDigits(const CCrossPtList& list, int b, int n, CZORString& out);
};
