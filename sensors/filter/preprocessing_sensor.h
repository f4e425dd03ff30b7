#pragma once
// The Filter tool: one filter step, or a chain of steps, over the bounding box of its region; the
// filtered image is its result 800, which a later tool naming it as image source inspects.

#include "imaging/image/zor_image.h"
#include "inspection/sensor/sensor.h"
#include "sensors/filter/filter_steps.h"

#include <cstdint>
#include <memory>
#include <vector>

class CZORImage;

struct CPreProcessingOutput : public CSensorOutput {
    CPreProcessingOutput() = default;
    ~CPreProcessingOutput() override { ReleaseImages(); }
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;

    void ReleaseImages();
    // A new empty filtered image of the kind, named; null without memory.
    CZORImage* CreateFilteredImage(bool colour, const char* name);
    bool AllocateHistograms(bool colour);

    std::unique_ptr<CZORImage> filtered;
    std::unique_ptr<CZORImage> stepImage;
    std::vector<std::vector<int32_t>> histograms;
};

class CPreProcessingSensor : public CSensor {
public:
    static constexpr int kType = 22;
    // Longest chain a record may carry: each step takes at least its type byte.
    class CFilterWithAggregation : public CFilterItem {
    public:
        bool Read(CZorIStream& s) override;
        bool Write(CZorOStream& s) override;
        std::vector<CFilterItem> chain;
    };

    explicit CPreProcessingSensor(CSensorModule* module);

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    // The histogram of a linear stretch or blob filter step: the selected chain step's bins kept by
    // the last client run, or a single step's computed now; kind 1 grey, 26..28 red, green, blue.
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    bool CollectReferences(CSensorIdList& list) override;
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    CFilterWithAggregation m_filter;
    int32_t SelectedStep = -1;

private:
    int LoadLocked(CZorIStream& s, int tag);
    int RunChain(CInspectionContext& ctx, CPreProcessingOutput& out, const CFilterWithAggregation& filter,
                 int32_t selected, CZORImage* source, uint32_t c0, uint32_t c1, bool colour);
};
