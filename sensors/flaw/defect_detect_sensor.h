#pragma once
// The Defect Detection tool: a model image and a tolerance (mask) image learned from good parts;
// every inspected region is compared with the model placed where the part lies, and the pixels
// whose difference exceeds the tolerance by more than a threshold form the defect blobs.

#include "inspection/sensor/sensor.h"
#include "vision/blob/blob_extract_params.h"
#include "vision/blob/blob_feature_extractor.h"
#include "vision/flaw/model_mask_images.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CZORImage;

struct CDefectDetectOutput : public CSensorOutput {
    CDefectDetectOutput() = default;
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;
    void ResetResults();

    int32_t defectCount = 0;
    double totalDefectArea = 0.0;
    int32_t remainingLearnImages = 0;
    bool colourCamera = false;
    // Defect box in image pixels (x0 < 0: none).
    CIntRect defectBox{-1, -1, -1, -1};
    std::unique_ptr<CZORImage> difference;
    std::unique_ptr<CZORImage> display;
    CBlobFeatureExtractor blobs;
    uint32_t histogram[256] = {};
    bool histogramValid = false;
    // The pose that, composed with the anchor pose, gives the run's pose (pixels).
    CShapeOffset pose;
};

class CDefectDetectSensor : public CSensor {
public:
    static constexpr int kType = 20;

    explicit CDefectDetectSensor(CSensorModule* module);

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int ReceiveParam(TMState* session) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    CModelMaskImages& Model() { return m_model; }
    int32_t RemainingLearnImages() const { return m_remaining; }

    int32_t MaskErodeSize = 0;
    int32_t LearnImageCount = 1;
    uint8_t BuildMask = 1;
    uint8_t DrawMode = 0;
    int32_t DisplayImage = 0;
    CBlobExtractParams DefectBlobParams;
    int32_t DefectThreshold = 26;
    uint8_t NormalizeBrightness = 0;
    uint8_t DifferenceMode = 0;
    int8_t RelearnInputBit = -1;
    int8_t ContinueLearnInputBit = -1;
    uint8_t CheckDefectCount = 1;
    uint8_t CheckDefectArea = 0;
    int32_t MaxDefectCount = 0;
    int32_t MaxDefectArea = 500;

    CShapeOffset m_learnPose;
    CShapeOffset m_anchorPose;

private:
    int LoadLocked(CZorIStream& stream, int tag);
    int RunInspect(CInspectionContext& ctx, CDefectDetectOutput& out);
    int Compare(CInspectionContext& ctx, CDefectDetectOutput& out, const CRunRegion& region, CZORImage* live,
                const CShapeOffset& movement, CAlarm* deadline);
    int MorphMask(bool erode);
    int RebuildMask();

    CModelMaskImages m_model;
    int32_t m_remaining = 0;
    // The image last learned from (its sequence identity), so one image widens the mask once.
    const void* m_lastLearned = nullptr;
    uint32_t m_lastLearnedStamp = 0;
    bool m_reanchor = true;
    bool m_modelChanged = true;
    bool m_maskChanged = true;
    bool m_firstSend = true;
    std::atomic<bool> m_training{false};
};
