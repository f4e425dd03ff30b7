#pragma once
// The Flexible Flaw Detection tool: the flex-flaw engine learns a part from good images in the
// first region, finds it again by its contours in the second region and reports the pixels and
// contours that differ from the learned part beyond the tolerance.

#include "inspection/sensor/sensor.h"
#include "vision/flaw/flaw_engine.h"

#include <cstdint>
#include <memory>
#include <vector>

class CFlagArray;
class CZORImage;

struct CFlexFlawDetectionOuput : public CSensorOutput, public FFD_OUTPUT {
    CFlexFlawDetectionOuput();
    ~CFlexFlawDetectionOuput() override;
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;

    std::unique_ptr<CZORImage> display;
    // The anchored pose of the part (pixels) and the pose the engine located it at.
    CShapeOffset toolPose;
    CSimilarityPose locatedPose;
    bool located = false;
    int32_t matchX = 0, matchY = 0, matchAngle = 99999;
};

class CFlexFlawDetectionSensor : public CSensor {
public:
    static constexpr int kType = 26;
    // The longest working-point list a client may upload: a point for each pixel of a megapixel
    // level, far beyond what training or learning leaves at the working level; every point costs
    // six bytes in each save of the product.
    static constexpr int32_t kMaxUploadedPoints = 1 << 20;

    explicit CFlexFlawDetectionSensor(CSensorModule* module);
    ~CFlexFlawDetectionSensor() override;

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
    bool HasSecondRegion() override { return true; }
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    CFfdEngine* Engine() { return m_engine; }
    int32_t FlawMethod() const { return m_engine ? m_engine->mode : 2; }
    // The expected pose handed to the engine for a movement since learning (pixels).
    static CSimilarityPose ExpectedPose(const CShapeOffset& learnPose, const CShapeOffset& toolPose);

    uint8_t TeachInputBit = 255;
    CFfdTrainParams TrainParams;
    CFfdLocateParams LocateParams;
    CFfdFlawSettings FlawParams;
    uint8_t ShowFlawBoxes = 1;
    uint8_t ShowContourMarks = 1;
    uint8_t ShowMatchedMarks = 1;
    uint8_t DisplayOption = 0;
    int32_t WorkingLevel = 0;
    int32_t ReservedValue = -1;
    CShapeOffset m_learnPose;
    CShapeOffset m_anchorPose;
    int32_t m_uploadLevel = 0;

private:
    int LoadLocked(CZorIStream& stream, int tag);
    int ReceiveLocked(TMState* session, int command, bool& handled);
    int RunInspect(CInspectionContext& ctx, CFlexFlawDetectionOuput& out);
    void PoseStep(CInspectionContext& ctx, CFlexFlawDetectionOuput& out, bool trainingNow);
    void TakeEngineParams();
    void TakeLocateParams();
    int MorphMask(int how);
    void DrawMarks(CImageDraw* im, FfdMark* marks, int count);
    // Puts the chosen view (edge-mark flag beside it) in the image manager's working copy.
    int ShowModelView(CInspectionContext& ctx, CFlexFlawDetectionOuput& o, int& view, bool& mark);

    CFfdEngine* m_engine = nullptr;
    bool m_reanchor = true;
    bool m_firstSend = true;
    bool m_selectionChanged = false;
    bool m_levelSelection = false;
    std::unique_ptr<CFlagArray> m_selection;
    std::vector<uint8_t> m_accept;
    bool m_acceptPending = false;
};

void RegisterFlexFlawDetectionSensorModule();
