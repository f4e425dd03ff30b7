#pragma once
// The Color Tool: a list of taught colours (each a cluster with a table of the colour values that
// belong to it), taught from the tool's region at the next inspection after a request, and counted
// in its second region; the matching colour and the counts pass or fail the part.

#include "inspection/sensor/sensor.h"
#include "vision/color/color_lists.h"

#include <atomic>
#include <cstdint>
#include <vector>

class CCSSensor;

struct CCSOutput : public CSensorOutput {
    explicit CCSOutput(CColorModel* colours) : list(colours) {}
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void ResetResults(bool colour);

    int32_t pixelPercent = 0;
    int32_t pixelCount = 0;
    int8_t matchIndex = -1;
    int32_t matchScore = 0;
    int32_t matchPixelCount = 0;
    CZORString matchName;
    uint8_t colorRun = 0;
    std::vector<int32_t> counts;
    int32_t colorCount = 0;
    CColorModel* list;
};

class CCSSensor : public CSensor {
public:
    static constexpr int kType = 17;
    static constexpr int kMaxNameLength = 20;

    explicit CCSSensor(CSensorModule* module);

    CSensorOutput* CreateOutput() override;
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    // Kind 1: the grey histogram of the run's inspection region, marked at the match index x 25.
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    bool HasSecondRegion() override { return true; }
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    // The taught colour at position i; null outside the list.
    CClusterData* GetColor(int i) const { return m_colors.GetAt(i); }
    CColorModel& Colors() { return m_colors; }
    int TeachState() const { return m_teachState; }

    int32_t ColorTolerance = 200;
    bool IncludeShades = false;
    int8_t DarkerLimit = 50;
    int8_t BrighterLimit = 50;
    bool IncludeHighlights = false;
    int8_t HighlightLimit = 80;
    int8_t MatchMode = 0;
    uint8_t TeachInputBit = 255;
    bool OnlyWhenTeaching = false;
    int32_t MinBinCount = 10;
    uint8_t TeachMode = 1;
    int32_t GreyLow = -1, GreyHigh = -1;
    int32_t MinPixelPercent = -1;
    int32_t MinPixelCount = -1;
    int32_t MaxPixelCount = -1;
    int32_t MaxDeviation = -1;
    bool CheckName = false;
    bool RestrictToName = false;
    uint8_t NameTeachInputBit = 255;
    CZORString ExpectedName;

private:
    int LoadLocked(CZorIStream& s, int tag);
    void NewEntry();
    void DeleteAt(int i);
    void DeleteAll();
    void ActOnTeachInput();
    int CopyFromTool(CZorIStream& s);
    int Match(CCSOutput& out, const std::vector<int64_t>& counts);
    bool ReadParams(CZorIStream& s);
    void WriteParams(CZorOStream& s) const;

    CColorModel m_colors;
    std::atomic<int32_t> m_target{-1};
    int8_t m_subMode = -1;
    std::atomic<int> m_teachState{0};
    std::vector<uint8_t> m_selection;
    bool m_countOnce = false;
    int64_t m_regionTotal = 0;
    int16_t m_tag2Value = 0;
};
