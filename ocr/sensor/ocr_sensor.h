#pragma once
// The "OCR" tool: reads one line of printed text in its region (a rectangle, parallelogram or
// arc band, unwarped upright first) with an omni font of learned characters, learns characters
// on request from its learn string, and passes or fails by count, substitutes, match string
// and scores. With a fixed font it reads through the recognition engine's adapter instead, after
// calibrating the font's scales to the print on request.

#include "imaging/geometry/shape_point.h"
#include "imaging/shape/shape_opp_points.h"
#include "imaging/workimage/bordered_image.h"
#include "inspection/sensor/sensor.h"
#include "ocr/engine/ocr_reader_handle.h"
#include "ocr/engine/ocr_results.h"
#include "ocr/ocr_params.h"
#include "ocr/omnifont/ofo_reader.h"
#include "vision/threshold/threshold_mgr.h"

#include <cstdint>
#include <memory>
#include <vector>

inline constexpr int kOcrSensorType = 13;

// Registers the tool's type in the sensor registry (once).
void RegisterOCRSensorModule();

struct COmniFontCharInfo {
    virtual ~COmniFontCharInfo() = default;
    int32_t labelLength = 0;
    int16_t score = 0;
    int16_t threshold = 0;
    int16_t learnedIndex = -1;
    int32_t distance = 0;
    int16_t width = 0;
    int16_t height = 0;
    int16_t corners[4][2] = {};
    CZORString label;
};

struct CFixedFontCharInfo {
    virtual ~CFixedFontCharInfo() = default;
    uint8_t character = 0;
    float score = 0; // correlation, -100..100
    float confidence = 0;
    float testScore = 0;
    int32_t left = 0; // unwarped
    int16_t width = 0;
    int16_t height = 0;
    int16_t corners[4][2] = {}; // (left, bottom), (right, bottom), (right, top), (left, top) in the image
};

class COCRSensor : public CSensor {
public:
    class COCRSensorOutput : public CThresholdingSensorOutput {
    public:
        COCRSensorOutput();
        int Save(CZorOStream& stream) override;
        bool GetResult(CResultValue& value, int resultId, int secondId) override;
        void Clear() override;
        void Reset() override;

        // The region copied upright into the unwarped image; the region's kind decides how.
        int WarpRoi(CInspectionContext& ctx);
        // Corners of character i: in unwarped coordinates, or as mapped into the image.
        bool GetCharCorners(int i, int16_t corners[4][2], bool unwarped) const;
        uint8_t Contrast() const { return m_statistics.range; }

        uint8_t fontType = 0;
        const CShapeOPPpoints* region = nullptr; // the run's placed region, while it runs
        CBorderedImage unwarped;
        int16_t drawRect[4] = {}; // x0, y0, x1, y1
        CZORString string;
        int32_t characterCount = 0;
        std::vector<int32_t> thresholded;
        OfoCharResult results[kOfoMaxPositions];
        COfoReaderIntensityThresholding reader;
        std::vector<COmniFontCharInfo> omniRecords;
        bool haveOmniRecords = false;
        std::vector<uint8_t> display; // the reader's binary image, when shown
        // Fixed font: the records, shared by copies of the holder, and the engine's results.
        std::shared_ptr<std::vector<CFixedFontCharInfo>> fixedRecords;
        std::unique_ptr<OcrResults> engineResults;
        uint8_t imageConditionUsed = 1;
        uint8_t contrastUsed = 0;
        float colScaleUsed = 1.0f, rowScaleUsed = 1.0f;
        // Kept between runs: the engine reader is rebuilt only when what shapes it changes.
        OcrReaderHandle fixedReader;
    };

    explicit COCRSensor(CSensorModule* module);

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int SendData(CImageDraw* draw, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    void DescribeResults(CResultDescList& list) override;
    bool SetMatchString(const char* text) override;

    int FixedFontInspect(CInspectionContext& ctx, COCRSensorOutput& out);
    int OmniFontInspect(CInspectionContext& ctx, COCRSensorOutput& out);
    int ThresholdImage(CInspectionContext& ctx, COCRSensorOutput& out);
    int OcrSetup(CInspectionContext& ctx, COCRSensorOutput& out);
    int OmniFontReadCharacters(CInspectionContext& ctx, COCRSensorOutput& out);
    int OmniFontLearnCharacters(CInspectionContext& ctx, COCRSensorOutput& out);
    int GetOmniFontCharInfo(COCRSensorOutput& out);
    int CheckPass(CInspectionContext& ctx, COCRSensorOutput& out);
    int SendCharacterRecords(CImageDraw* draw, COCRSensorOutput& out, TMState* session, CPort* port);
    int ComputeDrawRect(CInspectionContext& ctx, COCRSensorOutput& out);
    int DrawFixedFontResults(CImageDraw* draw, const COCRSensorOutput& out);
    // Top, left, bottom and right of the learn region in unwarped coordinates; false without a warp.
    bool GetLearnRegionBox(const COCRSensorOutput& out, int32_t box[4]) const;

    CShapePoint LearnRegion[4];
    COCRFixedFontParams fixedFont;
    COCROmniFontParams omniFont;
    int32_t learnRequest = 0;
    COCRFieldStrings fields;
    COCRReaderParams readerParams;
    CZORString FontName;
    uint8_t fontType = 2;
    uint32_t drawingFlags = 4;
    uint8_t calibrationRequest = 0;

private:
    bool MayWrite(const CInspectionContext& ctx) const;
};
