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
    // The first i in [from, last] (from >= 1, crossing last + 3 in e) whose space before it holds
    // the quiet zone IsStartAt asks of a start there (quiet times the start's narrow bars); last + 1
    // when none does. quiet under 16.
    static int NextQuietStart(const int32_t* e, int from, int last, int quiet);

    uint8_t m_checkDigit = 1;
};
