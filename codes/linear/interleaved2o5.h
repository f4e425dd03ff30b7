#pragma once
// Interleaved 2 of 5: digit pairs whose first digit is in the five bars and second in the five
// spaces. The start search also recognises the stop read backwards, so a symbol lying the other
// way round is found in the same pass by turning the list round.

#include "codes/linear/one_d_reader.h"

class CInterleaved2o5 : public COneDReader {
public:
    CInterleaved2o5() : COneDReader(1) {
        m_measureQuiet[0] = m_measureQuiet[1] = 10;
        m_searchQuiet[0] = m_searchQuiet[1] = 10;
    }
    int Setup(const CReaderSettings& settings, int checkDigit);
    int Reset() {
        Clear();
        return 0;
    }

    int Decode(CCrossPtList& crossings, CZORString& out) override;
    int Locate(CCrossPtList& crossings) override;
    void SetShortQuietZone() override { m_searchQuiet[0] = m_searchQuiet[1] = 5; }
    int MeasureQuality(CCrossPtList& crossings) override;

    // 0 for a start at i, -200 for the stop read backwards, -2 otherwise.
    int IsStartAt(const CCrossPtList& crossings, int i);
    bool FindStart(CCrossPtList& crossings);

    uint8_t m_checkDigit = 1;
};
