/*
 * Holds a copy of one result list and answers queries by index. Set takes the data and makes the
 * holder valid; the per-character accessors go through Entry, which turns an invalid holder or a
 * bad index into null, and they turn that into 0. SummariseResults works apart from the holder,
 * computing the means that are later passed to Set.
 */
#include "ocr/engine/ocr_results.h"

void OcrResults::Set(const OcrResultData& data, const OcrResultSummary& summary) {
    m_data = data;
    // Entry and String rely on this range to stay inside the array.
    if (m_data.count < 0)
        m_data.count = 0;
    if (m_data.count > kOcrResultCapacity)
        m_data.count = kOcrResultCapacity;
    m_summary = summary;
    m_valid = true;
}

// The pointer leads into the holder itself, so a later Set changes what it shows.
const OcrResultChar* OcrResults::Entry(int32_t i) const {
    if (!m_valid || i < 0 || i >= m_data.count)
        return nullptr;
    return &m_data.entries[i];
}

int32_t OcrResults::Count() const {
    return m_valid ? m_data.count : 0;
}

int32_t OcrResults::CharCode(int32_t i) const {
    const OcrResultChar* e = Entry(i);
    return e ? e->code : 0;
}

// Returns 1 when the entry exists and 0 otherwise, which tells a real all-zero box from a missing
// one. The four pointers must not be null.
int OcrResults::Box(int32_t i, int32_t* top, int32_t* left, int32_t* bottom, int32_t* right) const {
    *top = *left = *bottom = *right = 0;
    const OcrResultChar* e = Entry(i);
    if (!e)
        return 0;
    *top = e->box[0];
    *left = e->box[1];
    *bottom = e->box[2];
    *right = e->box[3];
    return 1;
}

float OcrResults::CorrelationScore(int32_t i) const {
    const OcrResultChar* e = Entry(i);
    return e ? e->correlation : 0;
}
float OcrResults::Confidence(int32_t i) const {
    const OcrResultChar* e = Entry(i);
    return e ? e->confidence : 0;
}
float OcrResults::TestScore(int32_t i) const {
    const OcrResultChar* e = Entry(i);
    return e ? e->testScore : 0;
}
int32_t OcrResults::FontIndex(int32_t i) const {
    const OcrResultChar* e = Entry(i);
    return e ? e->fontIndex : 0;
}
int OcrResults::Origin(int32_t i, int32_t* row, int32_t* col) const {
    *row = *col = 0;
    const OcrResultChar* e = Entry(i);
    if (!e)
        return 0;
    *row = e->row;
    *col = e->col;
    return 1;
}
int32_t OcrResults::SymbolSet(int32_t i) const {
    const OcrResultChar* e = Entry(i);
    return e ? e->symbolSet : 0;
}

// Blanks are kept, so position i matches CharCode(i). An invalid holder gives an empty string
// through Count.
CZORString OcrResults::String() const {
    CZORString text;
    for (int32_t i = 0; i < Count(); ++i)
        text += static_cast<char>(m_data.entries[i].code);
    return text;
}

void SummariseResults(const OcrResultData& data, OcrResultSummary* summary) {
    double confidence = 0, correlation = 0, score = 0;
    int32_t counted = 0;
    // Limits the count itself, since the data need not have passed through Set.
    const int32_t count = data.count < 0                    ? 0
                          : data.count > kOcrResultCapacity ? kOcrResultCapacity
                                                            : data.count;
    for (int32_t i = 0; i < count; ++i) {
        const OcrResultChar& e = data.entries[i];
        // Blanks count neither in the sums nor in the divisor: confidences 80, blank, 90 give 170
        // / 2 = 85.
        if (e.code == ' ')
            continue;
        confidence += e.confidence;
        correlation += e.correlation;
        score += e.testScore;
        ++counted;
    }
    summary->meanConfidence = counted ? float(confidence / counted) : 0;
    summary->meanCorrelation = counted ? float(correlation / counted) : 0;
    summary->meanTestScore = counted ? float(score / counted) : 0;
}
