#pragma once
// The Blob Identification tool: its region thresholded and split into blobs, each blob measured
// and scored against the shared blob models the tool names; blobs that reach the minimum score are
// identified, with a pick point each, and the best one names the part. It learns a blob into a
// shared model on its teach input or a client's request.

#include "inspection/sensor/sensor.h"
#include "sensors/ident/ident_params.h"
#include "vision/blob/blob_extract_params.h"
#include "vision/blob/blob_model.h"

#include <cstdint>
#include <memory>
#include <vector>

class CGlobalObjectMgr;

class CIdentificationOutput : public CSensorOutput {
public:
    class CIdentificationBaseOutput {
    public:
        virtual ~CIdentificationBaseOutput() = default;
        virtual int Save(CZorOStream& stream);
        virtual bool GetResult(CResultValue& value, int resultId, int index);

        int32_t kind = 0;
        uint16_t identifiedCount = 0;
        std::vector<CShapeOffset> pickPoints;
        CShapeOffset bestPose;
        CAlarmList* deadlines[2] = {nullptr, nullptr};
        uint16_t bestScore = 0;
        CZORString bestMatchType;
        std::vector<uint16_t> scores;
        std::vector<CZORString> matchTypes;
        std::vector<uint8_t> notIdentified;
        bool learned = false;
        CZORString learnedName;
    };

    class CBlobOutput : public CIdentificationBaseOutput {
    public:
        int Save(CZorOStream& stream) override;
        bool GetResult(CResultValue& value, int resultId, int index) override;
        int BlobCount() const { return extractor.BlobCount(); }
        // The label at report position i (a negative i: the best blob); 0 when there is none.
        int LabelAt(int i) const;

        CBlobFeatureExtractor::CBlobFeatures features;
        int32_t contrast = 0;
        int32_t threshold = 0;
        uint8_t angleKind = 3;
        uint16_t featureMask = 0;
        CBlobFeatureExtractor extractor;
        std::vector<uint16_t> order;
        std::vector<uint16_t> identified;
        uint16_t bestLabel = 1;
    };

    CIdentificationOutput() { m_frameValid = 1; }
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;

    std::unique_ptr<CIdentificationBaseOutput> record;
};

class CIdentificationSensor : public CSensor {
public:
    static constexpr int kType = 81;
    static constexpr int kLearnTag = 46;
    static constexpr int kIgnoredTag = 19;

    explicit CIdentificationSensor(CSensorModule* module);
    ~CIdentificationSensor() override;

    CSensorOutput* CreateOutput() override { return new (std::nothrow) CIdentificationOutput(); }
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int ReceiveParam(TMState* session) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    // Kind 1 the region's grey histogram, kind 3 the blob table.
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    uint8_t IdentKind = 0;
    uint8_t BlobTeachBit = 255;
    BlobIdentificationParams Params;
    CBlobExtractParams BlobParams;

private:
    int InspectBlob(CInspectionContext& ctx, CIdentificationOutput::CBlobOutput& res);
    int Learn(CInspectionContext& ctx, CIdentificationOutput::CBlobOutput& res, bool teach,
              const float* weights);
};

// The camera's shared blob models ("Model").
CGlobalObjectMgr& SharedBlobModels();
