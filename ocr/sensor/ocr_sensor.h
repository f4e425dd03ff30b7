#pragma once
// The "OCR" tool: reads one line of printed text in its region (a rectangle, parallelogram or
// arc band, unwarped upright first) with an omni font of learned characters, learns characters
// on request from its learn string, and passes or fails by count, substitutes, match string
// and scores. The fixed-font flow stops at the font look-up: the recognition engine that reads
// fixed fonts is not part of this program yet.

#include "imaging/geometry/shape_point.h"
#include "imaging/shape/shape_opp_points.h"
#include "imaging/workimage/bordered_image.h"
#include "inspection/sensor/sensor.h"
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
