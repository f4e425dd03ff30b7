#pragma once
// The engine configuration of the adapter: every setting of a fixed-font read or calibration, with
// its defaults and the check that names the first bad setting by its adapter code.

#include "foundation/base/zor_string.h"
#include "ocr/engine/ocr_font_data.h"

#include <cstdint>
#include <memory>

struct OcrConfigData {
    int32_t readType = 0;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    int32_t imageCondition = 1;
    int32_t checksumFunction = 0;
    CZORString fieldingLayout;
    CZORString fontFilePath;
    uint8_t trainingChar = 0;
    CZORString trainingString;
    int32_t trainingCharBoxTop = 0, trainingCharBoxLeft = 0, trainingCharBoxBottom = 1,
            trainingCharBoxRight = 1;
    int32_t contrast = 0;
    float colScale = 1.0f, rowScale = 1.0f;
    int32_t lPP[8] = {1, 101, -2, -2, 2, 4, 1, 0};
    float fPP[8] = {0.05f, 0.09f, 0.09f, 0.09f, 0.85f, 0, 0, 0};
    OcrFontData fontData;
};

// 0 when every setting is valid, else the code of the first failure in the order read type,
// checksum function, image condition, fielding layout, image size, training box, contrast, column
// scale, row scale, performance parameters.
int CheckOcrConfig(const OcrConfigData& config);

class OcrConfig {
public:
    OcrConfig();
    OcrConfig(const OcrConfig& other);
    OcrConfig& operator=(const OcrConfig& other);
    ~OcrConfig();

    void SetImageSize(int32_t width, int32_t height);
    void SetFontData(const OcrFontData& data);
    void SetReadType(int32_t value);
    void SetFieldingLayout(const char* layout);
    void SetContrast(int32_t value);
    void SetImageCondition(int32_t value);
    void SetChecksumFunction(int32_t value);
    void SetScales(float column, float row);
    // The ten parameters the OCR tool exposes, in this argument order; the others stay.
    void SetPerformanceParams(int32_t lPP2, int32_t lPP4, int32_t lPP3, int32_t lPP5, float fPP5, float fPP0,
                              float fPP1, float fPP2, float fPP3, float fPP4);
    void SetTrainingChar(uint8_t ch);
    void SetTrainingBox(int32_t top, int32_t left, int32_t bottom, int32_t right);
    void SetFontFilePath(const char* path);
    void SetTrainingString(const char* text);
    bool GetFontData(OcrFontData* data) const;

    // 0 with no object.
    int Check() const;

    // Null when the object could not be created.
    const OcrConfigData* Data() const { return m_impl.get(); }
    OcrConfigData* Data() { return m_impl.get(); }

private:
    std::unique_ptr<OcrConfigData> m_impl;
};
