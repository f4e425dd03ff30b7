#pragma once
// The Spectrograph tool: a spectrum sampled from its region (image columns are wavelengths through
// the spectral calibration), optionally corrected by the field-of-view balance and averaged over
// the last images, with its peak and colour values, compared with a list of learned spectra; the
// nearest one names the sample, and limits on the peak changes, the score and the name pass or
// fail it. It also teaches the field-of-view background and gain reference.

#include "inspection/sensor/sensor.h"
#include "vision/spectral/spectro_data.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CZORImage;

using CSpectrumList = CLinkListMgr<CSpectroData>;

struct CSpectroOutput : public CSensorOutput {
    explicit CSpectroOutput(CSpectrumList* spectra) : list(spectra) { ResetResults(); }
    ~CSpectroOutput() override;
    int Save(CZorOStream& stream) override;
    bool GetResult(CResultValue& value, int resultId, int secondId) override;
    void Clear() override;
    void Reset() override;
    void ResetResults();

    int32_t peakIntensityChange = 0;
    int32_t peakLocationChange = 0;
    int32_t thirdChange = 0;
    int8_t matchIndex = -1;
    int32_t matchScore = 0;
    CZORString matchName;
    CSpectroData live;
    CSpectrumList* list;
    std::unique_ptr<CZORImage> corrected;
};

class CSpectroSensor : public CSensor {
public:
    static constexpr int kType = 19;

    explicit CSpectroSensor(CSensorModule* module);
    ~CSpectroSensor() override;

    CSensorOutput* CreateOutput() override { return new (std::nothrow) CSpectroOutput(&m_spectra); }
    int LoadAll(CZorIStream& stream) override;
    int SaveAll(CZorOStream& stream) override;
    int Load(CZorIStream& stream, int tag) override;
    int Save(CZorOStream& stream, int tag) override;
    int SendParams(TMState* session) override;
    int Inspect(CInspectionContext& ctx, CSensorOutput* output) override;
    // The live spectrum as a byte series over its wavelengths.
    int SendData(CImageDraw* image, CSensorOutput* output, int kind, TMState* session, CPort* port) override;
    int DrawResults(CInspectionContext& ctx, CSensorOutput* output) override;
    bool RoiMustFitImage() override { return false; }
    void DescribeResults(CResultDescList& list) override;

    CSpectrumList& Spectra() { return m_spectra; }
    bool IsLearning() const { return m_learning; }

    int8_t SpectrumTeachInputBit = -1;
    bool ApplyGainReference = false;
    bool NormalizePeak = false;
    bool UseFovBalance = true;
    uint8_t SmoothWidth = 1;
    uint8_t SmoothHeight = 1;
    uint32_t PeakWindow = 5;
    bool ComputeColor = false;
    uint8_t Illuminant = 0;
    uint8_t AverageCount = 1;
    int8_t ReferenceTeachInputBit = -1;
    int8_t BackgroundTeachInputBit = -1;
    bool SingleSpectrum = true;
    uint8_t PeakScaleTolerance = 20;
    bool UseCmc = false;
    int32_t MaxPeakIntensityChange = -1;
    int32_t MaxPeakLocationChange = -1;
    int32_t MaxMatchScore = -1;
    int32_t FourthLimit = -1;
    bool CheckSpectrumName = false;
    int8_t SpectrumNameTeachInputBit = -1;
    CZORString ExpectedSpectrumName;

private:
    int RunInspect(CInspectionContext& ctx, CSpectroOutput& o);
    int Sample(CInspectionContext& ctx, CSpectroOutput& o, const CIntRect& box, CAlarm* deadline);
    void Average(CSpectroData& live, bool changed);
    // A pending entry at the end of the list (the last one again when it is still pending).
    CSpectroData* NewEntry();
    void DeleteAt(int i);

    CSpectrumList m_spectra;
    CSpectrumList m_history;
    int32_t m_historyCounter = 0;
    int m_selected = -1;
    std::vector<uint8_t> m_selection;
    // Guards the history, the previous image index and the box: runs of both output buffers use them.
    std::mutex m_historyLock;
    int m_previousImage = -1;
    int16_t m_box[4] = {-1, -1, -1, -1};
    std::atomic<bool> m_learning{false};
};
