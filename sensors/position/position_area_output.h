#pragma once
// The output of the 2D Position family: the base frame, and a nested result of the locate mode
// of the run (contour model, intensity template or blob), replaced by every inspection.

#include "foundation/base/zor_array.h"
#include "imaging/image/image_buffer.h"
#include "inspection/sensor/sensor.h"
#include "vision/blob/blob_model.h"
#include "vision/contour/model_contour_list.h"
#include "vision/matcher/match_candidate.h"

#include <cstdint>
#include <memory>

class CAlarmList;

class CPositionAreaOutput : public CSensorOutput {
public:
    // The result of one locate mode. Poses are pick points: pixels during the inspection,
    // world units after it.
    class CPositionOutput {
    public:
        explicit CPositionOutput(uint8_t m) : mode(m) {}
        virtual ~CPositionOutput() = default;
        CPositionOutput(const CPositionOutput&) = delete;
        CPositionOutput& operator=(const CPositionOutput&) = delete;

        virtual int Save(CZorOStream& s, bool counting);
        virtual bool GetResult(CResultValue& v, int resultId, int index);

        uint8_t mode;
        CZorArray<CShapeOffset> poses;
        CShapeOffset bestPose;
        CAlarmList* sensorDeadlines = nullptr;
        CAlarmList* productDeadlines = nullptr;
        int32_t count = 0;
    };

    class CIntensityTemplateOutput : public CPositionOutput {
    public:
        CIntensityTemplateOutput() : CPositionOutput(1) {}
        int Save(CZorOStream& s, bool counting) override;
        bool GetResult(CResultValue& v, int resultId, int index) override;

        float bestScore = 0.0f;
        CZorArray<_IPOINT> positions; // counting only
        CZorArray<float> scores;
    };

    class CBlobOutput : public CPositionOutput {
    public:
        CBlobOutput() : CPositionOutput(2) {}
        int Save(CZorOStream& s, bool counting) override;
        bool GetResult(CResultValue& v, int resultId, int index) override;
        int BlobCount() const { return extractor.labelCount > 4 ? extractor.labelCount - 4 : 0; }

        CBlobFeatureExtractor::CBlobFeatures model;
        int32_t contrast = 0; // hundredths of a percent
        int32_t threshold = 0;
        uint8_t angleKind = 3;
        uint16_t featureMask = 0;
        CBlobFeatureExtractor extractor;
        CZorArray<uint8_t> rejectMarks; // per label
        CZorArray<uint8_t> insideMarks; // per label
        CZorArray<uint16_t> order;      // per sort position; 0..3 hold nothing
        uint16_t bestLabel = 1;         // 1: none
        float bestScore = 0.0f;
        CZorArray<double> positions; // two per object, counting only
        CZorArray<float> scores;     // per label
        CZorArray<uint16_t> labels;  // per object, counting only
    };

    // The contour-model result: the matcher's matches (positions, angles and scale in 1/16384)
    // and the label results.
    class CObjLocOutput : public CPositionOutput {
    public:
        CObjLocOutput() : CPositionOutput(0) {}
        int Save(CZorOStream& s, bool counting) override;
        bool GetResult(CResultValue& v, int resultId, int index) override;

        CZorArray<CMatchCandidate> matches;
        int32_t labelStatus = 0;
        double deltaX = 0, deltaY = 0, deltaAngle = 0;
        int32_t defectCount = 0;
        int32_t totalDefectSize = 0;
        // The search's distance measure as it left it, for the label check after the search.
        int32_t searchSegmentCount = 0;
        int32_t searchSegmentTotal = 0;
        // Ids 221 to 238: the active contour's edge pixels, corners and zero crossings.
        bool ContourResult(CResultValue& v, int resultId, int index);
        // The contours found in the image by the last search; the one the array queries read.
        CModelContourList liveContours;
        // The live edges of the last search (on level 0), which the display can show.
        CImageBuffer edgeImage;
        int32_t activeContour = -1;
    };

    CPositionAreaOutput(bool counting, bool label);
    ~CPositionAreaOutput() override;

    int Save(CZorOStream& s) override;
    bool GetResult(CResultValue& v, int resultId, int secondId) override;
    void Clear() override;
    CShapeOffset* GetNearestFrame(const CShapePoint& point) override;

    // Replaces the nested result by a new empty one of the mode; none for a mode outside 0..2
    // or when memory runs out.
    void SetMode(int mode);
    CPositionOutput* GetNested() const { return m_nested.get(); }
    // The pose nearest to (x, y) by the city-block distance when there are several, else the frame.
    CShapeOffset* FindNearestPose(float x, float y);

    bool m_counting;
    bool m_label;

private:
    std::unique_ptr<CPositionOutput> m_nested;
};
