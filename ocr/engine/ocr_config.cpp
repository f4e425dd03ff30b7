/*
 * Holds the settings of a read or calibration and judges them as a whole. The setters store values
 * without checking them, so they may be called in any order, and CheckOcrConfig later returns the
 * code of the first rule that fails. The data is a heap block that may be missing after a failed
 * allocation; setters then do nothing, so a caller has to test Data() to notice.
 */
#include "ocr/engine/ocr_config.h"

#include "ocr/engine/ocr_adapter_codes.h"
#include "ocr/engine/ocr_field_layout.h"

#include <new>

namespace {

// Written so that NaN fails every range.
bool Within(float value, float low, float high) {
    return value >= low && value <= high;
}
bool Within(int32_t value, int32_t low, int32_t high) {
    return value >= low && value <= high;
}

int CheckPerformance(const OcrConfigData& c) {
    const int32_t* l = c.lPP;
    const float* f = c.fPP;
    // SetPerformanceParams does not touch lPP 0, 1, 6 and 7 or fPP 6 and 7, so values set through
    // it alone leave those at their defaults.
    const bool integers = Within(l[0], 1, 4) && l[1] > 0 && Within(l[2], -10, 10) && Within(l[3], -10, 10) &&
                          Within(l[4], 0, 5) && Within(l[5], 0, 5) && l[6] > 0 && Within(l[7], 0, 1);
    bool reals = Within(f[5], 0.0f, 90.0f) && f[6] == 0.0f && f[7] == 0.0f;
    for (int i = 0; i < 5; ++i)
        reals = reals && Within(f[i], 0.0f, 1.0f);
    return integers && reals ? 0 : kOcrErrPerformance;
}

} // namespace

int CheckOcrConfig(const OcrConfigData& c) {
    // Only the plain types pass. The calibrator adds the fielding and checksum bits after this
    // check, so a value that already contains them is refused.
    if (c.readType != 1 && c.readType != 2)
        return kOcrErrReadType;
    if (!Within(c.checksumFunction, 0, 5))
        return kOcrErrChecksumFunction;
    if (!Within(c.imageCondition, 0, 7))
        return kOcrErrImageCondition;
    // Parsed only to see whether it is valid; the result is dropped, and each parse error becomes
    // the same code.
    if (!c.fieldingLayout.IsEmpty()) {
        OcrParsedFieldLayout parsed;
        if (parsed.Parse(c.fieldingLayout) != 0)
            return kOcrErrFieldingLayout;
    }
    if (c.imageWidth < 0 || c.imageHeight < 0)
        return kOcrErrImageSize;
    // The comparisons with the image are strict: at a width of 640 the right edge may be at most
    // 639. A width or height of 0 passes the test above but leaves no box that fits, so it fails
    // here.
    if (!(0 <= c.trainingCharBoxTop && c.trainingCharBoxTop < c.trainingCharBoxBottom &&
          c.trainingCharBoxBottom < c.imageHeight && 0 <= c.trainingCharBoxLeft &&
          c.trainingCharBoxLeft < c.trainingCharBoxRight && c.trainingCharBoxRight < c.imageWidth))
        return kOcrErrTrainingBox;
    if (!Within(c.contrast, 0, 3))
        return kOcrErrContrast;
    // The image size caps the scale as well: at a width of 20 a column scale of 25 fails although
    // it lies within 0.3 to 40.
    if (!Within(c.colScale, 0.3f, 40.0f) || c.colScale > float(c.imageWidth))
        return kOcrErrScale;
    if (!Within(c.rowScale, 0.3f, 40.0f) || c.rowScale > float(c.imageHeight))
        return kOcrErrScale;
    return CheckPerformance(c);
}

OcrConfig::OcrConfig() : m_impl(new (std::nothrow) OcrConfigData) {}

OcrConfig::OcrConfig(const OcrConfig& other)
    : m_impl(other.m_impl ? new (std::nothrow) OcrConfigData(*other.m_impl) : nullptr) {}

// Existing data is overwritten in place; only an empty target allocates, and it stays empty if
// that fails. An empty source empties the target.
OcrConfig& OcrConfig::operator=(const OcrConfig& other) {
    if (this == &other)
        return *this;
    if (!other.m_impl)
        m_impl.reset();
    else if (m_impl)
        *m_impl = *other.m_impl;
    else
        m_impl.reset(new (std::nothrow) OcrConfigData(*other.m_impl));
    return *this;
}

OcrConfig::~OcrConfig() = default;

void OcrConfig::SetImageSize(int32_t width, int32_t height) {
    if (m_impl) {
        m_impl->imageWidth = width;
        m_impl->imageHeight = height;
    }
}
void OcrConfig::SetFontData(const OcrFontData& data) {
    if (m_impl)
        m_impl->fontData = data;
}
void OcrConfig::SetReadType(int32_t value) {
    if (m_impl)
        m_impl->readType = value;
}
void OcrConfig::SetFieldingLayout(const char* layout) {
    if (m_impl)
        m_impl->fieldingLayout = layout;
}
void OcrConfig::SetContrast(int32_t value) {
    if (m_impl)
        m_impl->contrast = value;
}
void OcrConfig::SetImageCondition(int32_t value) {
    if (m_impl)
        m_impl->imageCondition = value;
}
void OcrConfig::SetChecksumFunction(int32_t value) {
    if (m_impl)
        m_impl->checksumFunction = value;
}
void OcrConfig::SetScales(float column, float row) {
    if (m_impl) {
        m_impl->colScale = column;
        m_impl->rowScale = row;
    }
}
// The order is not by index: lPP4 comes before lPP3, and fPP5 before fPP0. Neighbouring arguments
// share a type, so a swapped pair would compile unnoticed.
void OcrConfig::SetPerformanceParams(int32_t lPP2, int32_t lPP4, int32_t lPP3, int32_t lPP5, float fPP5,
                                     float fPP0, float fPP1, float fPP2, float fPP3, float fPP4) {
    if (!m_impl)
        return;
    int32_t* l = m_impl->lPP;
    float* f = m_impl->fPP;
    l[2] = lPP2;
    l[4] = lPP4;
    l[3] = lPP3;
    l[5] = lPP5;
    f[5] = fPP5;
    f[0] = fPP0;
    f[1] = fPP1;
    f[2] = fPP2;
    f[3] = fPP3;
    f[4] = fPP4;
}
void OcrConfig::SetTrainingChar(uint8_t ch) {
    if (m_impl)
        m_impl->trainingChar = ch;
}
void OcrConfig::SetTrainingBox(int32_t top, int32_t left, int32_t bottom, int32_t right) {
    if (m_impl) {
        m_impl->trainingCharBoxTop = top;
        m_impl->trainingCharBoxLeft = left;
        m_impl->trainingCharBoxBottom = bottom;
        m_impl->trainingCharBoxRight = right;
    }
}
void OcrConfig::SetFontFilePath(const char* path) {
    if (m_impl)
        m_impl->fontFilePath = path;
}
void OcrConfig::SetTrainingString(const char* text) {
    if (m_impl)
        m_impl->trainingString = text;
}
bool OcrConfig::GetFontData(OcrFontData* data) const {
    if (!m_impl || !data)
        return false;
    *data = m_impl->fontData;
    return true;
}

int OcrConfig::Check() const {
    // Without data this answers 0, so callers test Data() first, as the calibrator's Configure
    // does.
    return m_impl ? CheckOcrConfig(*m_impl) : 0;
}
