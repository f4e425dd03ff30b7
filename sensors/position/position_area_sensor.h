#pragma once
// The "2D Position" tool (type 42): finds an object in its search region (second region) by a
// model taught in its model region (first region), in one of three locate modes: 0 contour
// model, 1 intensity template, 2 blob. The base of "2D Counting" (type 51).
//
// The frame is handed to the base in pixels (the base derives the world frame); the object
// poses (pick points) are mapped to world units at the end of each inspection.

#include "inspection/sensor/sensor.h"
#include "sensors/position/area_params.h"
#include "sensors/position/position_area_output.h"
#include "vision/blob/blob_extract_params.h"
#include "vision/blob/blob_model.h"
#include "vision/contour/model_locator.h"
#include "vision/search/integral_image_correlation.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CDistanceMeasure;
class CModelLevel;
struct CSimilarityPose;
class CImageDraw;
class CPyramidMatcher;
class CMsgStream;
class CPort;

class CPositionAreaSensor : public CSensor {
public:
    enum Mode : uint8_t { kModeContour = 0, kModeTemplate = 1, kModeBlob = 2 };
    enum : int {
        kErrMode = -1,
        kErrNoCandidate = -2,
        kErrNoBlob = -3,
        kErrBlobScore = -5,
        kErrNothingToLearn = -6,
        kErrSmallModel = -7,
        kErrThreshold = -8,
        kErrTooFew = -11,
        kErrTooMany = -12,
        kErrModelUntrained = -77,
    };
    static constexpr int kLevels = 6;

    // Locator kind: 0 2D Position, 1 2D Counting, 2 Label Inspection.
    CPositionAreaSensor(CSensorModule* module, int kind);
    ~CPositionAreaSensor() override;

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& s) override;
    int SaveAll(CZorOStream& s) override;
    int Load(CZorIStream& s, int tag) override;
    int Save(CZorOStream& s, int tag) override;
    int ReceiveParam(TMState* session) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int SendData(CImageDraw* im, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    bool RebuildRoiOnLoad() override { return true; }
    bool HasSecondRegion() override { return true; }
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    int Inspect1(CInspectionContext& ctx, CPositionAreaOutput* output);
    int Inspect2(CInspectionContext& ctx, CPositionAreaOutput* output);
    int InspectOL(CInspectionContext& ctx, CPositionAreaOutput::CObjLocOutput& result);
    int InspectTemplate(CInspectionContext& ctx, CPositionAreaOutput::CIntensityTemplateOutput& result);
    int InspectBlob(CInspectionContext& ctx, CPositionAreaOutput::CBlobOutput& result);

    // One record from a client: codes 14, 15, 19, 20, 28, 31, else a tagged record.
    int ReceiveRecord(CMsgStream& in, int code);
    // The taught template rows (height rows of width bytes); empty without template.
    int TemplateWidth() const { return m_templateRows.GetSize() > 0 ? m_templateRows[0].GetSize() : 0; }
    int TemplateHeight() const { return m_templateRows.GetSize(); }
    const CRowSet& TemplateRows() const { return m_templateRows; }
    void ClearTallies();
    int TallyCount() const {
        std::lock_guard<std::mutex> lock(m_tallyLock);
        return m_tallyCount;
    }
    std::vector<int> Tally(int which) const {
        std::lock_guard<std::mutex> lock(m_tallyLock);
        return m_tallies[which];
    }

    bool m_counting;
    bool m_label = false;
    int32_t m_selectedLevel = 0;
    uint8_t m_mode = kModeBlob;
    int32_t m_lastSearchedImage = -1;
    int8_t m_trainInputBit = -1;
    CAreaBlobParams m_blobParams;
    CBlobExtractParams m_blobExtract;
    CBlobFeatureExtractor::CBlobFeatures m_blobModel;
    std::atomic<bool> m_blobTrainingBusy{false};
    CAreaTemplateParams m_templateParams;
    CIntegralImageCorrelationAlgorithm m_correlation{1, 1, 2};
    std::atomic<bool> m_templateTrainingBusy{false};
    std::atomic<bool> m_templateChanged{false};
    CAreaExtraParams m_extra;
    int32_t m_learningCountdown = 1;
    CShapeOffset m_taughtPose;
    bool m_regionReloaded = false;
    // Contour-model requests (tags 11, 12, 33), raised by command threads.
    std::atomic<bool> m_retrainRequest{false};
    std::atomic<bool> m_eraseRequest{false};
    std::atomic<bool> m_showModelEdgesOnce{false};
    // The contour model with its search settings; the matcher and distance measure that search it.
    CModelLocator m_locator;
    std::unique_ptr<CPyramidMatcher> m_matcher;
    std::unique_ptr<CDistanceMeasure> m_distance;
    std::vector<int8_t> m_contourFlags;
    // Set when a client sends level images; cleared once the model has been sent.
    bool m_modelChanged = false;

protected:
    // Tag 8: the locator's search settings.
    int LoadSearchSettings(CZorIStream& s);
    int LoadTemplateRecord(CZorIStream& s);
    int SaveTemplateRecord(CZorOStream& s) const;
    int ReceiveTemplateUpload(CMsgStream& in);
    int SendTemplate(TMState* session);
    // Records 14 and 15: the selected model level's edge or direction image from a client.
    int ReceiveLevelImage(TMState* session, int code);
    // The contour headers, the level headers with their images and, for the label tool, the
    // contour points of the working level.
    void SendModelLevels(TMState* session);
    void DropTemplate();
    // Hands the template rows to the engine; the engine's result.
    int SetTemplate(const CRowSet& rows);
    // Called with m_tallyLock held.
    void UpdateTallies(CInspectionContext& ctx, const CPositionAreaOutput::CPositionOutput& result);
    void DrawPositionMarker(CImageDraw& draw, double x, double y, double angle, uint8_t colour);
    // The contour model's matches on the overlay: the model painted at each match, its pick
    // point, and (when asked) the runs of live contour points the model misses.
    int DrawObjLocResult(CImageDraw& draw, CPositionAreaOutput::CObjLocOutput& res);
    // The working level's contours, the flagged ones brighter, as the display's work image; -75 when
    // they cannot be drawn.
    int ShowModelEdges(CImageDraw& draw);
    // The runs of live contour points that miss the model level at the pose: painted on the draw
    // when one is given, otherwise counted into the result's defects.
    int MarkMissedRuns(CPositionAreaOutput::CObjLocOutput& res, CModelLevel& level,
                       const CSimilarityPose& pose, CImageDraw* draw);
    // A position tally (data kinds 19 x, 20 y, 21 angle) as a series of its non-zero span.
    int SendTally(CImageDraw& im, CSensorOutput& output, int kind, TMState* session, CPort* to);
    // The located objects of a contour-model run to a client (data kind 10).
    int SendMatches(const CPositionAreaOutput::CObjLocOutput& res, int runValue, int image, CMsgStream* out,
                    CPort* to);

    CRowSet m_templateRows;
    // The inspection adds to the tallies while a display or a client reads them.
    mutable std::mutex m_tallyLock;
    std::vector<int> m_tallies[3];
    int32_t m_tallyCount = 0;
    int32_t m_lastTalliedImage = -1;
};
