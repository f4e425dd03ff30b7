#pragma once
// The wide/narrow family (Code 39, Codabar): each character is a fixed number of elements, each
// either narrow or wide, told apart by comparing it with a fraction of the character's width or
// of its widest element.

#include "codes/linear/one_d_reader.h"

class CBarcode1D_VCG : public COneDReader {
public:
    explicit CBarcode1D_VCG(int barsPerChar) : COneDReader(barsPerChar) {
        m_measureQuiet[0] = m_measureQuiet[1] = 10;
    }

    int Decode(CCrossPtList& crossings, CZORString& out) override;
    int Locate(CCrossPtList& crossings) override;
    void SetShortQuietZone() override { m_searchQuiet[0] = m_searchQuiet[1] = 5; }
    // Decodability: the smallest character margin; the unit of the quiet zones is the mean of
    // the average narrow bar and narrow space.
    int MeasureQuality(CCrossPtList& crossings) override;

    // Narrow elements of the two kinds (bars, spaces) seen so far.
    struct CNarrowStats {
        int64_t count[2] = {0, 0};
        int64_t sum[2] = {0, 0};
    };
    // The character at e: its margin into m_charMargin, its narrow elements into the statistics.
    // 0, or -2 for a pattern of no character.
    virtual int CharStats(const int32_t* e, CNarrowStats& stats) = 0;
    virtual int MinElements() const = 0;
    virtual bool IsStartAt(const CCrossPtList& crossings, int index) = 0;
    // The character of the edges from e; 0, or -2 with '!' for a pattern of no character.
    virtual int DecodeChar(const int32_t* e, char& c) = 0;
    virtual int DecodeData(CCrossPtList& crossings, CZORString& out) = 0;

    // 0 with the list's start index set; -11 in neither direction; -64 when it cannot reverse.
    int FindStart(CCrossPtList& crossings);
    // The first i in [from, last] (from >= 1, crossing last + 1 in e) where the element before i
    // and the bar from i together hold quiet times that bar (LeadingQuietZone's test); last + 1
    // when none does. quiet under 16.
    static int NextLeadingQuiet(const int32_t* e, int from, int last, int quiet);

protected:
    // A start character at i needs no gap at the first crossing, otherwise the element before it
    // and its first bar together must hold the quiet zone.
    bool LeadingQuietZone(const CCrossPtList& crossings, int i) const;
    // Decode's search through the reader as its class R: a symbology that fixes its start test
    // and data read (final) has them called directly at every crossing.
    template <class R> static int DecodeAs(R& reader, CCrossPtList& crossings, CZORString& out);
};

class CCode39 : public CBarcode1D_VCG {
public:
    CCode39() : CBarcode1D_VCG(5) {}
    int Setup(const CReaderSettings& settings, int fullAscii, int checkRequired);
    int Reset() {
        Clear();
        m_pendingShift = 0;
        return 0;
    }

    int Decode(CCrossPtList& crossings, CZORString& out) override;
    int MinElements() const final { return 30; }
    int CharStats(const int32_t* e, CNarrowStats& stats) override;
    bool IsStartAt(const CCrossPtList& crossings, int index) final;
    int DecodeChar(const int32_t* e, char& c) override;
    int DecodeData(CCrossPtList& crossings, CZORString& out) final;

    uint8_t m_fullAscii = 0;
    uint8_t m_pendingShift = 0;
    uint8_t m_checkRequired = 0;
};

class CCodabar : public CBarcode1D_VCG {
public:
    CCodabar() : CBarcode1D_VCG(4) {}
    int Setup(const CReaderSettings& settings);
    int Reset() {
        Clear();
        return 0;
    }

    int Decode(CCrossPtList& crossings, CZORString& out) override;
    int MinElements() const final { return 24; }
    int CharStats(const int32_t* e, CNarrowStats& stats) override;
    bool IsStartAt(const CCrossPtList& crossings, int index) final;
    int DecodeChar(const int32_t* e, char& c) override;
    int DecodeData(CCrossPtList& crossings, CZORString& out) final;
};

// The byte a full-ASCII pair stands for (shift one of "$%+/", then a letter); -1 for a pair the
// symbology rejects.
int Code39FullAscii(char shift, char letter);
