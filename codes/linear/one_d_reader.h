#pragma once
// The base of every linear reader: it decodes one symbol from the crossings of one scan profile,
// or fails. The edge-to-similar-edge family (Code 128, Code 93) measures each character of six
// elements by the distances between its edges of like sign, which no print growth disturbs.

#include "codes/linear/cross_pt_list.h"
#include "foundation/base/zor_string.h"

#include <cstdint>
#include <vector>

// Symbology codes: the index into the candidate tables and the bit in the enabled mask.
enum : int {
    BC_I2OF5 = 0,
    BC_CODE128 = 1,
    BC_CODE39 = 2,
    BC_UPCEAN = 3,
    BC_PHARMA = 4,
    BC_CODABAR = 5,
    BC_PDF417 = 6,
    BC_BC412 = 7,
    BC_BC412_FREE = 8,
    BC_AUTO = 9,
    BC_RSS14 = 13,
    BC_CODE93 = 14,
    BC_POSTNET = 15,
    BC_MICROPDF = 16,
    BC_RSS_LIMITED = 17,
    BC_RSS_EXPANDED = 18,
    BC_UPCEAN_COMPOSITE = 22,
    BC_CODE128_COMPOSITE = 23,
    BC_POSTNET_1 = 24,
    BC_CODE_COUNT = 25,
};

enum : int { BC_READ_OK = 0, BC_ERR_CHAR = -2, BC_ERR_NO_CODE = -11, BC_ERR_BAD_ARG = -75 };

struct CReaderSettings {
    int32_t strictQuietZone = 0;
    uint8_t identifierFlag = 0;
    uint8_t flag2 = 1;
    uint8_t transmitCheck = 1;
    int32_t polarity = 0;
};

class COneDReader {
public:
    explicit COneDReader(int elementsPerHalfChar) : m_elementsPerHalfChar(elementsPerHalfChar) {}
    virtual ~COneDReader() = default;
    COneDReader(const COneDReader&) = delete;
    COneDReader& operator=(const COneDReader&) = delete;

    virtual void Clear() {
        m_charMargin = 0;
        m_decodability = 0;
    }
    virtual int Configure(const CReaderSettings& settings);
    virtual int Decode(CCrossPtList& crossings, CZORString& out) = 0;
    virtual int MeasureQuality(CCrossPtList&) { return -2; }
    virtual int Locate(CCrossPtList&) { return -2; }
    virtual int MarginModules() { return 10; }
    virtual void SetMargin(int pixels) { m_margin = pixels; }
    virtual void SetShortQuietZone() {}

    // The quiet-zone ratios from a unit width (module or narrow element, in list units): the gap
    // before the start and after the end against the measuring quiet zones; a symbol that starts
    // or ends at the list's end has its full quiet zone there.
    void SetQuietRatios(const CCrossPtList& crossings, double unit);

    // 0 or 1: the first index whose edge sign fits the polarity (0 without one).
    int FirstStart(const CCrossPtList& crossings, bool reverse) const;
    void LearnPolarity(const CCrossPtList& crossings, int flag);

    uint8_t m_identifierFlag = 0;
    uint8_t m_flag2 = 1;
    uint8_t m_transmitCheck = 1;
    int32_t m_elementsPerHalfChar;
    float m_charMargin = 0;
    float m_decodability = 0;
    float m_quietRatio[2] = {1.0f, 1.0f};
    int32_t m_margin = 10;
    int32_t m_searchQuiet[2] = {10, 10};
    int32_t m_measureQuiet[2] = {0, 0};
    int32_t m_polarity = 0;
    int32_t m_strict = 1;
    int32_t m_step = 1;
};

class CBarcode1D_F4L : public COneDReader {
public:
    CBarcode1D_F4L() : COneDReader(3) { m_measureQuiet[0] = m_measureQuiet[1] = 10; }

    int Decode(CCrossPtList& crossings, CZORString& out) override;
    int Locate(CCrossPtList& crossings) override;
    // Decodability: the smallest character margin between start and end; module width from the
    // mean character width.
    int MeasureQuality(CCrossPtList& crossings) override;
    void SetShortQuietZone() override { m_searchQuiet[0] = m_searchQuiet[1] = 5; }

    // The margin of the character at e (into m_charMargin); its width is added to the sum.
    virtual int CharMargin(const int32_t* e, int64_t& widthSum) = 0;
    virtual bool IsStartValue(int value) const = 0;
    virtual int DecodeData(CZORString& out) = 0;
    virtual int MinStartElements() const = 0;
    virtual int StopValue() const = 0;
    virtual int ModulesPerChar() const { return m_modulesPerChar; }

    // Character value of seven crossings from the symbology's lookup; -1 when a distance is out of
    // range.
    int CharValue(const int32_t* edges);
    // The lookup keys of the start characters, digit by digit from the most significant, for the
    // table and base they were taken from.
    struct StartKeys {
        const uint8_t* table = nullptr;
        int base = 0;
        int count = 0;
        uint8_t digits[4][4] = {};
        int index[4] = {};
        // The digits in the order they are tested: first those every key shares (one range test
        // each, and for Code 128 they reject most positions), then the others.
        uint8_t order[4] = {0, 1, 2, 3};
        int shared = 0;
    };
    // The keys of the entries of a table (base^4 entries) whose value is a start; at most 4.
    static StartKeys FindStartKeys(const uint8_t* table, int base, bool (*isStart)(int));
    // Null when the class keeps none.
    virtual const StartKeys* GetStartKeys() const { return nullptr; }
    // CharValue where only a start character counts: -1 also for any other, known from the first
    // digit that begins no start key (m_charWidth set as CharValue sets it).
    int StartCharValue(const int32_t* edges, const StartKeys& keys);
    int FindStart(CCrossPtList& crossings);
    int FindStop(CCrossPtList& crossings);

    // What Decode asks of a position before it reads from it, as this reader is set up.
    struct StartRule {
        int modules = 0;
        int quiet = 0; // the search quiet zone before a start, in modules
        int minElements = 0;
        int base = 0;
        const uint8_t* table = nullptr;
        const StartKeys* keys = nullptr; // null: the plain character value
        bool isStart[256] = {};
    };
    StartRule GetStartRule() const;
    // Bit k set when Decode with rules[k] (at most 8) would try a start anywhere on the list, in
    // either direction: at a position with the quiet zone before it, or at the list's start, whose
    // character is a start. Every position counts, whatever the polarity: never fewer than Decode
    // tries. All bits for a list whose mirror is not exact in magnitude (a crossing beyond the
    // profile), which is left to the readers. extent: the list's Extent when known.
    static unsigned TriedStarts(const CCrossPtList& crossings, const StartRule* const* rules, int n,
                                const int32_t* extent = nullptr);

    int32_t m_modulesPerChar = 11;
    int32_t m_base = 6;
    int32_t m_startOffset = 0;
    int32_t m_charWidth = 0;
    std::vector<uint8_t> m_values;
    const uint8_t* m_table = nullptr;

protected:
    // From a start found at m_start: the stop, then the characters' meaning.
    int ReadFromStart(CCrossPtList& crossings, CZORString* out);
};

// The six-digit width pattern of a symbol character turned into its lookup key of similar-edge
// distances; -1 when a distance does not fit the base.
int PatternKey(int widths, int base);
